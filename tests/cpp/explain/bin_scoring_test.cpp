// The scorers' bin-code paths: a numeric-only bank (no joint axis), so every
// table, tabulated effect and mask-read effect is read from the bin codes, at
// row counts on both sides of the tabulation threshold; out-of-map bins keep
// the merged-cell path's error; and the one-pass scoring of several banks.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "explain/bank_scoring.hpp"
#include "explain_fixtures.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::grid;
using test::plain_axis;
using test::support_of;

// Runs f inside a pool of exactly this width and hands back whatever f returns. The pool is a
// local, so it outlives the work and is gone before the caller looks at the result.
template <class F>
auto at_width(std::size_t width, F&& f) {
  auto pool = parallel::build_pool(width);
  EXPECT_TRUE(pool.has_value());
  return parallel::install(**pool, f);
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ here, and a NaN
// equals only a NaN with the same bits.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Fills a table with uniform draws, one per cell: extents {4, 4, 5} give 80 values. The same
// numbers become both values and support, so the first from_values call must copy them and only
// the second may move them.
EffectTable dense_table(FeatureSet u, std::vector<AxisId> axes, std::vector<std::uint64_t> extents,
                        std::mt19937_64& gen) {
  std::uniform_real_distribution<double> v(-1.0, 1.0);
  std::uint64_t n = 1;
  for (auto e : extents) n *= e;
  std::vector<double> values(n);
  for (double& x : values) x = v(gen);
  EffectTable t;
  t.u = std::move(u);
  t.axes = std::move(axes);
  t.values = Tensor::from_values(extents, values).value();
  t.support = Tensor::from_values(extents, std::move(values)).value();
  return t;
}

// Raw 0..3 numeric on axes 0..3; merged grids coarser than the model grids.
struct NumericBank {
  // Each grid has two more bins than borders, counting the one for NaN, so the merged grids below
  // give 4, 4, 2 and 5 cells.
  std::vector<BorderGrid> model_grids{grid({-1, -0.5f, 0, 0.5f, 1}), grid({0, 1, 2}), grid({-2, 2}),
                                      grid({-1, 0, 1})};
  // These borders are a subset of the model's on each feature, so a model bin never straddles two
  // merged cells and a bin code alone decides its cell.
  std::vector<BorderGrid> merged{grid({-0.5f, 0.5f}), grid({0, 1}), grid({}), grid({-1, 0, 1})};
  TableBank bank;
  BinnedMatrix matrix;
  std::vector<std::vector<std::uint32_t>> ref_cells;

  // One generator supplies the tables, then the effects, then the rows, so moving or adding a draw
  // changes everything after it for a given seed.
  NumericBank(std::size_t n_rows, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    bank.f0 = -0.375;
    bank.merged_grids = merged;
    bank.tables.push_back(dense_table(support_of({0}), {plain_axis(0, 4)}, {4}, gen));
    bank.tables.push_back(dense_table(support_of({0, 1}), {plain_axis(0, 4), plain_axis(1, 4)}, {4, 4}, gen));
    bank.tables.push_back(dense_table(support_of({0, 1, 3}), {plain_axis(0, 4), plain_axis(1, 4), plain_axis(3, 5)},
                                      {4, 4, 5}, gen));
    AxisId banded = plain_axis(3, 3);
    // Merged cells 0, 1-2 and 3-4 of raw 3 collapse into bands 0, 1 and 2. The table below
    // therefore has extent 3 on this axis, although the merged grid has 5 cells.
    banded.band_of = std::vector<std::uint32_t>{0, 1, 1, 2, 2};
    bank.tables.push_back(dense_table(support_of({2, 3}), {plain_axis(2, 2), banded}, {2, 3}, gen));
    // 32, 160 and 80 tuples: tabulated or read from their masks by the row count.
    bank.factored.push_back(test::random_effect(gen, {0, 1, 2}, {4, 4, 2}, 70));
    bank.factored.push_back(test::random_effect(gen, {0, 1, 2, 3}, {4, 4, 2, 5}, 9));
    bank.factored.push_back(test::random_effect(gen, {1, 3}, {4, 5}, 131));
    std::normal_distribution<float> normal(0.0f, 1.2f);
    matrix.grids = model_grids;
    for (std::uint32_t a = 0; a < 4; ++a) matrix.provenance.push_back({a, AxisKind::numeric()});
    matrix.n_rows = static_cast<std::uint32_t>(n_rows);
    matrix.columns.assign(4, std::vector<std::uint8_t>(n_rows));
    for (std::size_t r = 0; r < n_rows; ++r) {
      std::vector<std::uint32_t> cells(4);
      for (std::size_t f = 0; f < 4; ++f) {
        // Feature f is NaN in the rows whose index leaves remainder f modulo 13: rows 0, 13 and 26
        // for feature 0, rows 3 and 16 for feature 3. Remainders 4 to 12 leave a row without NaN.
        const float x = r % 13 == f ? std::numeric_limits<float>::quiet_NaN() : normal(gen);
        matrix.columns[f][r] = bin_of(x, model_grids[f]).value();
        // The reference cell comes from the raw float and the merged grid, not from the bin code,
        // so it checks the bin-to-cell maps independently.
        cells[f] = bin_of(x, merged[f]).value();
      }
      ref_cells.push_back(std::move(cells));
    }
  }

  // Adds f0, then the tables, then the factored effects, each in bank order. The tests compare
  // bits and floating-point addition is not associative, so a scorer that sums in another order
  // can fail.
  double reference_score(std::size_t row) const {
    double s = bank.f0;
    for (const EffectTable& t : bank.tables) s += t.value_at_cells(ref_cells[row]).value();
    for (const FactoredEffect& e : bank.factored) s += e.value_at_cells(ref_cells[row]).value();
    return s;
  }
};

TEST(BinScoring, EveryPathEqualsTheReferenceSumAtEveryRowCountAndWidth) {
  // 1..77 rows read the factored effects from their masks; 5000 tabulate them.
  for (const std::size_t n_rows : {1u, 7u, 31u, 77u, 5000u}) {
    const NumericBank f(n_rows, 11 + n_rows);
    for (const std::size_t width : {1u, 4u}) {
      std::vector<double> out(n_rows, -1.0);
      auto r = at_width(width, [&] { return score_bank_into(f.bank, {}, f.matrix, out); });
      ASSERT_TRUE(r.has_value()) << to_string(r.error());
      for (std::size_t i = 0; i < n_rows; ++i) ASSERT_EQ(bits(out[i]), bits(f.reference_score(i))) << n_rows << " " << i;
    }
  }
}

TEST(BinScoring, BinOutsideItsMapKeepsTheMergedCellError) {
  NumericBank f(600, 5);
  // Column 2 has only two model borders, so code 200 lies far outside its map. The other 599 rows
  // stay valid.
  f.matrix.columns[2][433] = 200;
  const auto maps = build_cell_maps(f.bank.merged_grids, {}, f.matrix.grids, f.matrix.provenance).value();
  std::vector<std::uint32_t> x(4);
  // The expected error is produced by the merged-cell path on the same row instead of being
  // spelled out, so the test follows any change of that text.
  const auto want = row_cell_coords(f.matrix.columns, maps, 433, x);
  ASSERT_FALSE(want.has_value());
  std::vector<double> out(600);
  const auto got = at_width(4, [&] { return score_bank_with_cell_maps(f.bank, maps, f.matrix, out); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(to_string(got.error()), to_string(want.error()));
}

TEST(BinScoring, BanksInOnePassEqualEachBankScoredAlone) {
  const NumericBank a(3001, 21);
  NumericBank b(3001, 22);
  b.bank.merged_grids[0] = grid({0});  // its own maps
  // Only the banded table and the last two effects remain in b. The one-border grid gives raw 0
  // three cells, still within the extent of 4 that the remaining effect on raw 0 was built with.
  b.bank.tables.erase(b.bank.tables.begin(), b.bank.tables.begin() + 3);
  b.bank.factored.erase(b.bank.factored.begin());
  const auto maps_a = build_cell_maps(a.bank.merged_grids, {}, a.matrix.grids, a.matrix.provenance).value();
  // Both banks are scored on a's matrix, so b's maps are built from a's grids and provenance as
  // well.
  const auto maps_b = build_cell_maps(b.bank.merged_grids, {}, a.matrix.grids, a.matrix.provenance).value();
  std::vector<double> alone_a(3001), alone_b(3001);
  ASSERT_TRUE(score_bank_with_cell_maps(a.bank, maps_a, a.matrix, alone_a).has_value());
  ASSERT_TRUE(score_bank_with_cell_maps(b.bank, maps_b, a.matrix, alone_b).has_value());
  const std::vector<const TableBank*> banks{&a.bank, &b.bank};
  const std::vector<std::span<const CellMap>> maps{maps_a, maps_b};
  for (const std::size_t width : {1u, 4u}) {
    // Scores are interleaved by row: bank k of row i is at 2 * i + k, so row 3 fills slots 6 and
    // 7. Each must equal the bank's own double score rounded once to float.
    std::vector<float> out(2 * 3001, -1.0f);
    auto r = at_width(width, [&] { return score_banks_with_cell_maps(banks, maps, a.matrix, out); });
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    for (std::size_t i = 0; i < 3001; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[2 * i]), std::bit_cast<std::uint32_t>(static_cast<float>(alone_a[i])));
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[2 * i + 1]),
                std::bit_cast<std::uint32_t>(static_cast<float>(alone_b[i])));
    }
  }
  // Two banks over 3001 rows need 6002 slots, so a buffer of 5 must be refused.
  std::vector<float> short_out(5);
  EXPECT_FALSE(score_banks_with_cell_maps(banks, maps, a.matrix, short_out).has_value());
}

}  // namespace
}  // namespace vostrel
