// The quote path of the factored effects: fewer than eight rows read runs of
// up to four effects of one order from their bin forms side by side, and
// effects with few cell groups from their group tables. Every score must be
// the plain box walk's (f0, the tables, then each effect's boxes in box order)
// bit for bit, on random boxes of fixed seeds and on a fitted model's bank,
// through the call-built plan, a compiled bank without group tables and a
// compiled bank with them.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>

#include "explain/bank_scoring.hpp"
#include "explain/driver.hpp"
#include "explain/driver_fixture.hpp"
#include "explain/explain_fixtures.hpp"
#include "explain/phases_fixture.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::grid;
using test::plain_axis;
using test::support_of;

// Merged cells of raw features 0..10. Raws 0..7 have few cells, so every
// effect on them has few cell groups and gets a group table in a compiled
// bank; an effect on 8, 9 and 10 with a dozen boxes or more has too many
// groups for a table and is always read from its masks.
const std::vector<std::uint32_t> kCells{4, 5, 3, 6, 2, 7, 3, 4, 62, 62, 62};
constexpr std::size_t kMaxRows = 7;  // a quote: fewer rows than add_factored_bins reads side by side

struct EffectSpec {
  std::vector<std::uint32_t> raws;
  std::size_t boxes = 1;
  // Boxes 0..63 give cell 2k + 1 of every axis cell 2k's side, so the two
  // cells' mask rows agree on the first word and differ only in later ones.
  bool paired = false;
  bool tabled = false;  // given a group table by compile_bank's own budget
};

struct KernelCase {
  const char* name;
  std::vector<EffectSpec> effects;
  std::uint64_t seed = 1;
};

// Merged borders 0, 1, .., m - 3 (m cells with the missing one); the model
// grid adds the half steps between them, so a merged cell spans model bins.
BorderGrid merged_grid(std::uint32_t m) {
  std::vector<float> b;
  for (std::uint32_t i = 0; i + 2 < m; ++i) b.push_back(static_cast<float>(i));
  return grid(std::move(b));
}

BorderGrid model_grid(std::uint32_t m) {
  std::vector<float> b;
  for (std::uint32_t i = 0; i + 2 < m; ++i) {
    b.push_back(static_cast<float>(i) - 0.5f);
    b.push_back(static_cast<float>(i));
  }
  b.push_back(static_cast<float>(m) - 2.5f);
  return grid(std::move(b));
}

FactoredEffect effect_of(const EffectSpec& s, std::mt19937_64& gen) {
  std::vector<std::uint32_t> cells;
  for (const std::uint32_t r : s.raws) cells.push_back(kCells[r]);
  FactoredEffect e = test::random_effect(gen, s.raws, cells, s.boxes);
  if (s.paired) {
    for (std::size_t b = 0; b < std::min<std::size_t>(64, s.boxes); ++b) {
      for (std::vector<bool>& low : e.boxes[b].low) {
        for (std::size_t c = 1; c < low.size(); c += 2) low[c] = low[c - 1];
      }
    }
  }
  return e;
}

// Rows as the scorers see them (model bins) and as the box walk sees them
// (merged cells from binning the same values on the merged grids).
struct Rows {
  BinnedMatrix matrix;
  std::vector<std::vector<std::uint32_t>> cells;
};

Rows random_rows(std::size_t n, std::mt19937_64& gen) {
  Rows out;
  const std::size_t n_raw = kCells.size();
  out.matrix.n_rows = static_cast<std::uint32_t>(n);
  out.matrix.columns.assign(n_raw, std::vector<std::uint8_t>(n));
  for (std::uint32_t a = 0; a < n_raw; ++a) {
    out.matrix.grids.push_back(model_grid(kCells[a]));
    out.matrix.provenance.push_back({a, AxisKind::numeric()});
  }
  std::bernoulli_distribution missing(0.1);
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<std::uint32_t> cells(n_raw);
    for (std::size_t a = 0; a < n_raw; ++a) {
      std::uniform_real_distribution<float> value(-1.5f, static_cast<float>(kCells[a]) - 1.5f);
      const float x = missing(gen) ? std::numeric_limits<float>::quiet_NaN() : value(gen);
      out.matrix.columns[a][r] = bin_of(x, out.matrix.grids[a]).value();
      cells[a] = bin_of(x, merged_grid(kCells[a])).value();
    }
    out.cells.push_back(std::move(cells));
  }
  return out;
}

// The plain box walk: f0, every table, then every factored effect's boxes one
// by one, in the bank's order.
double box_walk(const TableBank& bank, std::span<const std::uint32_t> cells) {
  double s = bank.f0;
  for (const EffectTable& t : bank.tables) s += t.value_at_cells(cells).value();
  for (const FactoredEffect& e : bank.factored) s += e.value_at_cells(cells).value();
  return s;
}

// Empty when every score has the box walk's bits, else the rows that differ.
std::string differences(std::span<const double> got, std::span<const double> want) {
  if (got.size() == want.size() && std::memcmp(got.data(), want.data(), got.size() * sizeof(double)) == 0) return {};
  std::ostringstream s;
  s << std::hexfloat;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(double)) != 0) s << " row " << i << ": " << got[i] << " != " << want[i];
  }
  return s.str();
}

std::uint64_t total_boxes(const TableBank& bank) {
  std::uint64_t n = 0;
  for (const FactoredEffect& e : bank.factored) n += e.boxes.size();
  return n;
}

// The three ways a quote is scored, each compared with the box walk on every
// row count from 1 to 7: a plan made for the call (no effect has a table at
// so few rows), the compiled bank with no group table, and the compiled bank
// with its own group tables, holding `tabled_reads` box reads per row.
void expect_box_walk(const TableBank& bank, std::span<const CellMap> maps, std::size_t n_columns,
                     std::uint64_t tabled_reads, const std::function<Rows(std::size_t)>& rows_of) {
  const auto bare = compile_bank(bank, maps, n_columns, 0);
  ASSERT_TRUE(bare.has_value()) << to_string(bare.error());
  ASSERT_EQ(compiled_box_reads(bank, **bare), total_boxes(bank)) << "an effect kept a group table";
  const auto grouped = compile_bank(bank, maps, n_columns);
  ASSERT_TRUE(grouped.has_value()) << to_string(grouped.error());
  ASSERT_EQ(compiled_box_reads(bank, **grouped), tabled_reads) << "other effects than the case's have group tables";
  for (std::size_t n = 1; n <= kMaxRows; ++n) {
    const Rows rows = rows_of(n);
    std::vector<double> want(n);
    for (std::size_t i = 0; i < n; ++i) want[i] = box_walk(bank, rows.cells[i]);
    std::vector<double> plain(n, -1.0), masks(n, -1.0), tables(n, -1.0);
    const auto p = score_bank_with_cell_maps(bank, maps, rows.matrix, plain);
    ASSERT_TRUE(p.has_value()) << to_string(p.error());
    EXPECT_EQ(differences(plain, want), "") << "call-built plan, " << n << " row(s)";
    const auto m = score_compiled_bank(bank, **bare, maps, rows.matrix, masks);
    ASSERT_TRUE(m.has_value()) << to_string(m.error());
    EXPECT_EQ(differences(masks, want), "") << "compiled, no group table, " << n << " row(s)";
    const auto t = score_compiled_bank(bank, **grouped, maps, rows.matrix, tables);
    ASSERT_TRUE(t.has_value()) << to_string(t.error());
    EXPECT_EQ(differences(tables, want), "") << "compiled with group tables, " << n << " row(s)";
  }
}

void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class SideBySideKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(SideBySideKernel, QuotesEqualThePlainBoxWalk) {
  const KernelCase& c = GetParam();
  std::mt19937_64 gen(c.seed);
  TableBank bank;
  bank.f0 = std::uniform_real_distribution<double>(-1.0, 1.0)(gen);
  for (const std::uint32_t m : kCells) bank.merged_grids.push_back(merged_grid(m));
  // One table first, so the effects add onto a sum that is not f0 alone.
  std::vector<double> values(kCells[0] * kCells[1]);
  for (double& v : values) v = std::uniform_real_distribution<double>(-1.0, 1.0)(gen);
  EffectTable table;
  table.u = support_of({0, 1});
  table.axes = {plain_axis(0, kCells[0]), plain_axis(1, kCells[1])};
  table.values = Tensor::from_values(std::vector<std::uint64_t>{kCells[0], kCells[1]}, values).value();
  table.support = Tensor::from_values(std::vector<std::uint64_t>{kCells[0], kCells[1]}, values).value();
  bank.tables.push_back(std::move(table));
  std::uint64_t tabled_reads = 0;
  for (const EffectSpec& s : c.effects) {
    bank.factored.push_back(effect_of(s, gen));
    tabled_reads += s.tabled ? 1 : s.boxes;
  }
  Rows probe = random_rows(1, gen);
  const auto maps = build_cell_maps(bank.merged_grids, {}, probe.matrix.grids, probe.matrix.provenance);
  ASSERT_TRUE(maps.has_value()) << to_string(maps.error());
  expect_box_walk(bank, *maps, kCells.size(), tabled_reads, [&](std::size_t n) { return random_rows(n, gen); });
}

// Shorthands for the table: raws of each order on the few-cell features, and
// the many-cell ones.
const std::vector<std::uint32_t> kA3{0, 1, 2}, kB3{3, 4, 5}, kC3{1, 5, 7}, kD3{0, 3, 6};
const std::vector<std::uint32_t> kA4{0, 1, 2, 3}, kB4{2, 4, 5, 7}, kC4{1, 3, 5, 6};
const std::vector<std::uint32_t> kA8{0, 1, 2, 3, 4, 5, 6, 7};
const std::vector<std::uint32_t> kWide3{8, 9, 10}, kWide4{0, 8, 9, 10};
const std::vector<std::uint32_t> kWide8{0, 1, 2, 3, 4, 8, 9, 10};

EffectSpec few(std::vector<std::uint32_t> raws, std::size_t boxes) { return {std::move(raws), boxes, false, true}; }
EffectSpec wide(std::vector<std::uint32_t> raws, std::size_t boxes) { return {std::move(raws), boxes, false, false}; }
EffectSpec paired(std::vector<std::uint32_t> raws, std::size_t boxes) { return {std::move(raws), boxes, true, true}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, SideBySideKernel,
    ::testing::Values(
        // Four effects of one box each: one group, read side by side throughout.
        KernelCase{"FourOneBoxEffects", {few(kA3, 1), few(kB3, 1), few(kC3, 1), few(kD3, 1)}, 1},
        // 1 to 300 boxes: the side-by-side groups end with the smallest
        // effect, the rest run on alone, some over several mask words.
        KernelCase{"FourOf1To300Boxes", {few(kA3, 1), few(kB3, 300), few(kC3, 7), few(kD3, 129)}, 2},
        KernelCase{"FourAcrossGroupAndWordEnds", {few(kA4, 65), few(kB4, 64), few(kC4, 63), few(kA4, 9)}, 3},
        KernelCase{"FourEqualOddCounts", {few(kB4, 13), few(kC4, 13), few(kA4, 13), few(kB4, 13)}, 4},
        // Five and seven effects of one order: a run of four, then one or three.
        KernelCase{"FiveOfOneOrder", {few(kA3, 3), few(kB3, 17), few(kC3, 5), few(kD3, 300), few(kA3, 1)}, 5},
        KernelCase{"SevenOfOneOrder",
                   {few(kA3, 2), few(kB3, 3), few(kC3, 5), few(kD3, 7), few(kA3, 11), few(kB3, 13), few(kC3, 131)},
                   6},
        KernelCase{"SixOfOrder4", {few(kA4, 8), few(kB4, 1), few(kC4, 255), few(kA4, 2), few(kB4, 71), few(kC4, 3)},
                   7},
        KernelCase{"FourOfOrder8", {few(kA8, 1), few(kA8, 8), few(kA8, 15), few(kA8, 70)}, 8},
        // Runs cut where the order changes: 3 3 | 4 4 4 4 | 4 | 3 3 3 3 | 8.
        KernelCase{"OrdersInterleaved",
                   {few(kA3, 5), few(kB3, 1), few(kA4, 33), few(kB4, 2), few(kC4, 97), few(kA4, 1), few(kB4, 6),
                    few(kC3, 3), few(kD3, 200), few(kA3, 1), few(kB3, 9), few(kA8, 3)},
                   9},
        // Effects with too many cell groups for a table stay on their masks in
        // every compiled bank; the tabled ones between them cut the runs.
        KernelCase{"MaskEffectsBetweenGroupTables",
                   {wide(kWide3, 300), few(kA3, 4), wide(kWide3, 65), wide(kWide3, 12), wide(kWide3, 17),
                    wide(kWide3, 200), few(kB3, 31), wide(kWide3, 99), wide(kWide3, 23)},
                   10},
        KernelCase{"WideOfOrders4And8",
                   {wide(kWide4, 40), wide(kWide4, 13), wide(kWide4, 150), wide(kWide4, 64), wide(kWide8, 20),
                    wide(kWide8, 9), wide(kWide8, 65), wide(kWide8, 300)},
                   11},
        // Group tables whose cells differ only beyond the first mask word.
        KernelCase{"GroupsSpanningMaskWords",
                   {paired(kA3, 65), paired(kB4, 130), paired(kC3, 300), few(kD3, 40), paired(kA8, 129),
                    paired(kC4, 200)},
                   12}),
    [](const auto& info) { return std::string(info.param.name); });

// A fitted model's bank (effects of orders 3 to 6 shed from depth-6 trees),
// quoted on serve rows at several offsets.
TEST(SideBySideKernelFitted, QuotesOfAFittedBankEqualThePlainBoxWalk) {
  const test::Interacting f = test::interacting(1500, 7, 40, 6, 6, 12, 3);
  const auto bank = explain_model(f.model, f.data.design, RefMeasure::product_marginals(1.0f),
                                  test::policy_of(OverflowPolicy::Mode::Factored), false, std::nullopt);
  ASSERT_TRUE(bank.has_value()) << to_string(bank.error());
  ASSERT_GE(bank->factored.size(), 4u);
  const BinnedMatrix& x = f.data.design;
  const auto maps = build_cell_maps(bank->merged_grids, {}, x.grids, x.provenance);
  ASSERT_TRUE(maps.has_value()) << to_string(maps.error());
  const auto tabled = compile_bank(*bank, *maps, x.columns.size());
  ASSERT_TRUE(tabled.has_value()) << to_string(tabled.error());
  const auto rows_of = [&](std::size_t n) {
    const std::size_t lo = 211 * n;
    Rows out;
    out.matrix.grids = x.grids;
    out.matrix.provenance = x.provenance;
    out.matrix.n_rows = static_cast<std::uint32_t>(n);
    for (const std::vector<std::uint8_t>& column : x.columns) {
      out.matrix.columns.emplace_back(column.begin() + static_cast<std::ptrdiff_t>(lo),
                                      column.begin() + static_cast<std::ptrdiff_t>(lo + n));
    }
    for (std::size_t r = lo; r < lo + n; ++r) {
      std::vector<std::uint32_t> cells(maps->size());
      EXPECT_TRUE(row_cell_coords(x.columns, *maps, r, cells).has_value());
      out.cells.push_back(std::move(cells));
    }
    return out;
  };
  expect_box_walk(*bank, *maps, x.columns.size(), compiled_box_reads(*bank, **tabled), rows_of);
}

}  // namespace
}  // namespace vostrel
