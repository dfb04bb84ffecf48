/*
 * Checks that scoring a bank over a binned matrix gives, bit for bit, the plain sum of f0, effect
 * tables and factored effects. The fixture bins one set of raw values twice: on the model grids to
 * fill the matrix, and on the merged grids to get reference cells. The scorer must get from the
 * first to the second through its cell maps, while the expected scores read the reference cells
 * directly. Scoring is repeated at several pool widths, since the number of threads must not
 * change a result. The failure tests damage a fresh fixture and compare error kind and message.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "cat/joint_axis.hpp"
#include "explain/bank_scoring.hpp"
#include "explain_fixtures.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;
using test::grid;
using test::plain_axis;
using test::support_of;
using Extents = std::vector<std::uint64_t>;
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Stricter than comparing with ==, which takes -0.0 and 0.0 as equal and a NaN as different from
// itself. Different lengths count as unequal.
bool same_bits(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// Runs f inside a pool made for this call and returns what f returned, so a test can repeat one
// scoring call at several widths and compare the outputs.
template <class F>
auto at_width(std::size_t width, F&& f) {
  auto pool = parallel::build_pool(width);
  EXPECT_TRUE(pool.has_value());
  return parallel::install(**pool, f);
}

Tensor dense(Extents extents, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> v(-1.0, 1.0);
  // The product starts at 1, so an empty extent list gives one value, as a rank 0 tensor needs.
  std::uint64_t n = 1;
  for (auto e : extents) n *= e;
  std::vector<double> values(n);
  for (double& x : values) x = v(gen);
  return Tensor::from_values(extents, std::move(values)).value();
}

// Keeps flat indices 0, keep_every, 2 * keep_every and so on, in ascending order, and drops the
// rest. A 4 x 2 tensor with keep_every 3 keeps 0, 3 and 6. The input must be dense, or std::get
// throws.
Tensor sparse_of(const Tensor& t, std::size_t keep_every) {
  Tensor s = Tensor::sparse_zeros(widen_u32_to_u64(t.shape)).value();
  const auto& values = std::get<Tensor::Dense>(t.data).values;
  for (std::size_t i = 0; i < values.size(); i += keep_every) {
    std::get<Tensor::Sparse>(s.data).entries.push_back({i, values[i]});
  }
  return s;
}

// Stores the parts as given, without checking that axes, values and support agree, which lets a
// caller combine dense values with a sparse support and the reverse.
EffectTable table(FeatureSet u, std::vector<AxisId> axes, Tensor values, Tensor support) {
  EffectTable t;
  t.u = std::move(u);
  t.axes = std::move(axes);
  t.values = std::move(values);
  t.support = std::move(support);
  return t;
}

// Raw 0..2 numeric on axes 0..2, raw 3 categorical on axes 3 and 4 (a joint axis).
struct Fixture {
  // Model grids are indexed by axis and merged grids by raw feature, so there are five here but
  // four in merged. The borders of the merged numeric grids must also occur in the model grid of
  // their axis, or scoring refuses the bank.
  std::vector<BorderGrid> model_grids{grid({-1, -0.5f, 0, 0.5f, 1}), grid({0, 1, 2}), grid({-2, 2}),
                                      grid({0.5f}), grid({0.5f, 1.5f})};
  std::vector<AxisProvenance> provenance{{0, AxisKind::numeric()},
                                         {1, AxisKind::numeric()},
                                         {2, AxisKind::numeric()},
                                         {3, AxisKind::categorical_ts(TsEncodingId{0})},
                                         {3, AxisKind::categorical_ts(TsEncodingId{2})}};
  std::vector<CatEncoder> encoders = test::two_channel_encoders(3);
  JointCategoricalAxis joint;
  std::vector<BorderGrid> merged;
  TableBank bank;
  BinnedMatrix matrix;
  std::vector<std::vector<std::uint32_t>> ref_cells;  // per row, one cell per raw feature

  explicit Fixture(std::size_t n_rows) {
    // The joint axis has to be built first: its cell count sets the size of the last merged grid,
    // of the table over raw 3 and of the second factored effect.
    joint = build_joint_categorical_axis(FeatureId{3}, {{3, TsEncodingId{0}}, {4, TsEncodingId{2}}}, model_grids,
                                         encoders)
                .value();
    const std::uint32_t jc = joint.n_cells;
    merged = {grid({-0.5f, 0.5f}), grid({0, 1}), grid({}), BorderGrid{{}, static_cast<std::uint16_t>(jc), 0}};
    // One generator with a fixed seed feeds the tables, the effects and the rows in turn, so
    // adding or moving a draw changes everything drawn after it. Expected scores are computed from
    // the same fixture and do not depend on particular values.
    std::mt19937_64 gen(77);
    bank.f0 = 0.125;
    bank.merged_grids = merged;
    bank.tables.push_back(table(support_of({0}), {plain_axis(0, 4)}, dense({4}, gen), dense({4}, gen)));
    Tensor t1 = dense({4, 4}, gen);
    // Values and supports use different storage in this table and the next, so scoring has to
    // handle dense and sparse values whatever the support uses.
    bank.tables.push_back(table(support_of({0, 1}), {plain_axis(0, 4), plain_axis(1, 4)}, t1, sparse_of(t1, 2)));
    Tensor t2 = sparse_of(dense({4, 2}, gen), 3);
    bank.tables.push_back(table(support_of({1, 2}), {plain_axis(1, 4), plain_axis(2, 2)}, t2, dense({4, 2}, gen)));
    AxisId joint_axis = plain_axis(3, jc);
    // The channels match the two encodings of raw 3 in the provenance, 0 and 2.
    joint_axis.joint_channels = std::vector<std::uint8_t>{0, 2};
    bank.tables.push_back(table(support_of({3}), {joint_axis}, dense({jc}, gen), dense({jc}, gen)));
    AxisId banded = plain_axis(0, 3);
    // Merged cells 1 and 2 of raw 0 share band 1, so four cells read three values. The bank now
    // holds two tables over {0} with different axes, and both must be added.
    banded.band_of = std::vector<std::uint32_t>{0, 1, 1, 2};
    bank.tables.push_back(table(support_of({0}), {banded}, dense({3}, gen), dense({3}, gen)));
    bank.factored.push_back(test::random_effect(gen, {0, 1, 2}, {4, 4, 2}, 70));
    FactoredEffect uncompiled = test::random_effect(gen, {0, 1, 3}, {4, 4, jc}, 5);
    // Mask 2 belongs to the third feature, raw 3. The effect can still be evaluated cell by cell,
    // as the reference score does, so the scorer must give the same bits for it.
    uncompiled.boxes[3].low[2].push_back(true);  // boxes disagree on a mask length
    bank.factored.push_back(std::move(uncompiled));

    // Rows from raw values: model bins by the model grids, reference cells by
    // binning the same values on the merged grids.
    std::normal_distribution<float> normal(0.0f, 1.2f);
    std::uniform_int_distribution<std::uint32_t> joint_cell(0, jc - 1);
    matrix.grids = model_grids;
    matrix.provenance = provenance;
    matrix.n_rows = static_cast<std::uint32_t>(n_rows);
    matrix.columns.assign(5, std::vector<std::uint8_t>(n_rows));
    for (std::size_t r = 0; r < n_rows; ++r) {
      std::vector<std::uint32_t> cells(4);
      for (std::size_t f = 0; f < 3; ++f) {
        // Rows 0, 17, 34 and so on have NaN for raw 0, the rows after them for raw 1 and the next
        // for raw 2, so a row misses at most one value. A NaN row takes no draw from the
        // generator.
        const float x = r % 17 == f ? kNaNf : normal(gen);
        matrix.columns[f][r] = bin_of(x, model_grids[f]).value();
        cells[f] = bin_of(x, merged[f]).value();
      }
      const std::uint32_t c = joint_cell(gen);
      const auto& tuple = joint.cell_to_tuple[c];
      // Works backwards for the categorical feature: a joint cell is drawn and turned into the
      // pair of channel bins that must lead back to it. Cell 0 is written as bin 0 on both
      // channels instead of from its tuple.
      matrix.columns[3][r] = c == 0 ? 0 : tuple[0];
      matrix.columns[4][r] = c == 0 ? 0 : tuple[1];
      cells[3] = c;
      ref_cells.push_back(std::move(cells));
    }
  }

  // Adds f0, then the tables, then the factored effects, each in bank order. Floating-point
  // addition depends on order, so the comparison by bits holds only while the scorer adds in the
  // same sequence.
  double reference_score(const TableBank& b, std::size_t row) const {
    double s = b.f0;
    for (const EffectTable& t : b.tables) s += t.value_at_cells(ref_cells[row]).value();
    for (const FactoredEffect& e : b.factored) s += e.value_at_cells(ref_cells[row]).value();
    return s;
  }
};

TEST(EffectTableValueAtCells, DenseSparseBandedAndTheirErrors) {
  std::mt19937_64 gen(1);
  Tensor values = dense({3, 2}, gen);
  EffectTable t = table(support_of({1, 4}), {plain_axis(1, 3), plain_axis(4, 2)}, values, Tensor{});
  // Coordinates are indexed by raw feature. Raw 1 is at cell 2 and raw 4 at cell 1, so the flat
  // index is 2 * 2 + 1 = 5. The 9s belong to features the table does not use and would be out of
  // range if they were read.
  const std::vector<std::uint32_t> x{9, 2, 9, 9, 1};
  EXPECT_EQ(t.value_at_cells(x).value(), std::get<Tensor::Dense>(values.data).values[5]);
  // Four coordinates cover raw 0 to 3 only, so raw 4 has none. This is reported as a shape
  // mismatch, unlike a coordinate that exists but is too large.
  expect_error(t.value_at_cells(std::vector<std::uint32_t>{0, 0, 0, 0}).error(), ErrorKind::ShapeMismatch,
               "x_cells missing raw feature 4 for table eval");
  expect_error(t.value_at_cells(std::vector<std::uint32_t>{0, 3, 0, 0, 0}).error(), ErrorKind::Internal,
               "effect-table coordinate out of range");
  // Sparse values read their entry or 0.0, NaN included.
  EffectTable s = t;
  s.values = Tensor::sparse_zeros(Extents{3, 2}).value();
  // The stored entry is NaN, so the read must return it as it is. The lookup at cell (1, 0) below
  // has no entry and gives 0.0.
  ASSERT_TRUE(s.values.set(std::vector<std::uint64_t>{2, 1}, std::numeric_limits<double>::quiet_NaN()).has_value());
  EXPECT_TRUE(std::isnan(s.value_at_cells(x).value()));
  EXPECT_EQ(s.value_at_cells(std::vector<std::uint32_t>{0, 1, 0, 0, 0}).value(), 0.0);
  // A banded axis reads the band of the cell.
  EffectTable banded = t;
  // Five merged cells map to three bands. Cell 4 is outside the axis of 3 but lands in band 2, and
  // with raw 4 at cell 0 the flat index is 2 * 2 + 0 = 4. Cell 5 has no band and is an error.
  banded.axes[0].band_of = std::vector<std::uint32_t>{0, 2, 1, 1, 2};
  EXPECT_EQ(banded.value_at_cells(std::vector<std::uint32_t>{0, 4, 0, 0, 0}).value(),
            std::get<Tensor::Dense>(values.data).values[4]);
  expect_error(banded.value_at_cells(std::vector<std::uint32_t>{0, 5, 0, 0, 0}).error(), ErrorKind::Internal,
               "effect-table merged cell outside its band map");
  // Axes and rank that disagree; dense data shorter than the shape.
  EffectTable short_axes = t;
  // One axis is left for a tensor of rank 2, which must be reported and not read with a partial
  // index.
  short_axes.axes.pop_back();
  expect_error(short_axes.value_at_cells(x).error(), ErrorKind::Internal, "effect-table coordinate out of range");
  EffectTable short_data = t;
  // The shape still promises six values but five are stored. The coordinates are valid and point
  // to flat index 5, so only a check against the data length catches this.
  std::get<Tensor::Dense>(short_data.values.data).values.pop_back();
  expect_error(short_data.value_at_cells(x).error(), ErrorKind::Internal, "effect-table coordinate out of range");
  // No axes: flat index 0.
  EffectTable scalar;
  scalar.values = Tensor::from_values(Extents{}, {2.5}).value();
  EXPECT_EQ(scalar.value_at_cells({}).value(), 2.5);
  scalar.values = Tensor::sparse_zeros(Extents{}).value();
  EXPECT_EQ(scalar.value_at_cells({}).value(), 0.0);
}

TEST(BankScoring, ScoresEqualTheReferenceSumAtEveryPoolWidth) {
  const Fixture f(20000);
  std::vector<double> want(f.matrix.n_rows);
  // The expected scores are computed once, without a pool, and serve for all widths.
  for (std::size_t r = 0; r < want.size(); ++r) want[r] = f.reference_score(f.bank, r);
  for (const std::size_t width : {1u, 2u, 4u, 7u}) {
    // The buffer starts at -1.0 and not zero, so a row that was skipped stands out in the
    // comparison.
    std::vector<double> out(f.matrix.n_rows, -1.0);
    auto r = at_width(width, [&] { return score_bank_into(f.bank, f.encoders, f.matrix, out); });
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_TRUE(same_bits(out, want)) << width;
  }
  // Cell maps and cell-index columns agree with the reference cells.
  const auto maps = build_cell_maps(f.bank.merged_grids, f.encoders, f.matrix.grids, f.matrix.provenance).value();
  ASSERT_EQ(maps.size(), 4u);
  EXPECT_TRUE(maps[3].is_joint());
  const auto columns = at_width(4, [&] { return cell_index_columns(maps, f.matrix.columns, f.matrix.n_rows); });
  ASSERT_TRUE(columns.has_value());
  std::vector<std::uint32_t> x(4);
  // Since 97 and 17 share no factor, the sampled rows run through all remainders modulo 17 and
  // include rows with a NaN in each numeric feature.
  for (std::size_t r = 0; r < f.matrix.n_rows; r += 97) {
    ASSERT_TRUE(row_cell_coords(f.matrix.columns, maps, r, x).has_value());
    EXPECT_EQ(x, f.ref_cells[r]) << r;
    // The columns are indexed by raw feature first and then by row, the other way round from
    // ref_cells.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ((*columns)[k][r], f.ref_cells[r][k]);
  }
}

TEST(BankScoring, BankWithoutEffectsScoresF0AndSparseAbsentCellsAddZero) {
  Fixture f(300);
  TableBank empty;
  empty.f0 = -3.5;
  empty.merged_grids = f.merged;
  std::vector<double> out(300);
  ASSERT_TRUE(score_bank_into(empty, f.encoders, f.matrix, out).has_value());
  for (double v : out) EXPECT_EQ(v, -3.5);
  // One sparse table with a single entry: every other row scores f0 exactly.
  TableBank one = empty;
  // Raw 2 has no merged borders, so its numbers share cell 1 and cell 0 holds the NaN rows. Only
  // those rows meet the entry, and -3.5 + 1.0 = -2.5 is exact, so plain equality is enough.
  one.tables.push_back(table(support_of({2}), {plain_axis(2, 2)}, Tensor::sparse_zeros(Extents{2}).value(),
                             Tensor::zeros(Extents{2}).value()));
  ASSERT_TRUE(one.tables[0].values.set(std::vector<std::uint64_t>{0}, 1.0).has_value());
  ASSERT_TRUE(score_bank_into(one, f.encoders, f.matrix, out).has_value());
  for (std::size_t r = 0; r < 300; ++r) EXPECT_EQ(out[r], f.ref_cells[r][2] == 0 ? -2.5 : -3.5) << r;
  std::vector<double> short_out(299);
  expect_error(score_bank_into(one, f.encoders, f.matrix, short_out).error(), ErrorKind::ShapeMismatch,
               "out len 299 != n_rows 300");
}

TEST(BankScoring, ScoreBanksRowsMatchesEachBankAtEveryPoolWidth) {
  const Fixture f(3000);
  TableBank second = f.bank;
  // The second bank differs in f0 and in one table value, so reading a score from the wrong bank
  // or the wrong output slot shows up.
  second.f0 = -1.0;
  std::get<Tensor::Dense>(second.tables[0].values.data).values[1] += 0.75;
  // Banks are compared border by border as numbers, where -0.0 equals 0.0. The match between
  // merged and model borders is stricter: NegativeZeroAgainstZero below has the same edit refused.
  second.merged_grids[1].borders[0] = -0.0f;  // equal as a number: still the shared grid
  std::mt19937_64 gen(4);
  std::uniform_int_distribution<std::uint32_t> row(0, f.matrix.n_rows - 1);
  // Drawing 5000 ids from 3000 rows must repeat some, and they come in no order, so results have
  // to follow positions in the list and not row ids.
  std::vector<std::uint32_t> rows(5000);
  for (auto& r : rows) r = row(gen);
  const std::vector<const TableBank*> banks{&f.bank, &second};
  std::vector<double> want(rows.size() * 2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Output is grouped by listed row, with one slot per bank: position i and bank b go to 2 * i +
    // b.
    want[2 * i] = f.reference_score(f.bank, rows[i]);
    want[2 * i + 1] = f.reference_score(second, rows[i]);
  }
  for (const std::size_t width : {1u, 2u, 7u}) {
    std::vector<double> out(want.size(), -1.0);
    auto r = at_width(width, [&] { return score_banks_rows(banks, f.encoders, f.matrix, rows, out); });
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_TRUE(same_bits(out, want)) << width;
  }
  std::vector<double> none;
  // An empty row list with an empty output is a success, not an error.
  EXPECT_TRUE(score_banks_rows(banks, f.encoders, f.matrix, {}, none).has_value());
  // Fewer rows than the factored effect has cell tuples: scored from its masks.
  const std::span<const std::uint32_t> few = std::span(rows).first(21);
  std::vector<double> few_out(42);
  ASSERT_TRUE(score_banks_rows(banks, f.encoders, f.matrix, few, few_out).has_value());
  EXPECT_TRUE(same_bits(few_out, std::span(want).first(42)));

  // Errors: output length first, then the shared grid, then row ids.
  std::vector<double> short_out(want.size() - 1);
  expect_error(score_banks_rows(banks, f.encoders, f.matrix, rows, short_out).error(), ErrorKind::ShapeMismatch,
               "score_banks_rows out len 9999 != rows 5000 x banks 2");
  TableBank other = f.bank;
  // Moves a border of raw 0 from 0.5 to 0.25. The bank stands at index 2, behind one that passes
  // the grid check, so the message must name 2.
  other.merged_grids[0].borders[1] = 0.25f;
  const std::vector<const TableBank*> differing{&f.bank, &second, &other};
  std::vector<double> out3(rows.size() * 3);
  expect_error(score_banks_rows(differing, f.encoders, f.matrix, rows, out3).error(), ErrorKind::ShapeMismatch,
               "score_banks_rows bank 2 does not share the first bank's grid");
  // Row 3000 is the first id past the end. The output has the right size, 3 rows times 2 banks, so
  // the length check passes and the row check is reached.
  std::vector<std::uint32_t> bad_rows{0, 1, 3000};
  std::vector<double> out_bad(6);
  expect_error(score_banks_rows(banks, f.encoders, f.matrix, bad_rows, out_bad).error(), ErrorKind::InvalidInput,
               "score_banks_rows row 3000 escapes 3000 rows");
  // No banks: success without reading the matrix.
  BinnedMatrix broken;
  // Three columns without grids or provenance would be refused if the layout were checked. The
  // output length is right, since 5000 rows times 0 banks is 0.
  broken.columns.resize(3);
  std::vector<double> empty_out;
  EXPECT_TRUE(score_banks_rows({}, f.encoders, broken, rows, empty_out).has_value());
}

// One way to damage a valid fixture, with the error it must cause. The name becomes the suffix of
// the test name, so it must be unique and hold only characters that GoogleTest accepts there.
struct MapFailure {
  const char* name;
  std::function<void(Fixture&)> edit;
  ErrorKind kind;
  std::string message;
};

class CellMapFailures : public ::testing::TestWithParam<MapFailure> {};

TEST_P(CellMapFailures, ScoreBankIntoReportsTheBindingError) {
  // Each case builds its own fixture, so an edit cannot leak into another one. The edit has to run
  // before scoring, because the cell maps are made inside that call.
  Fixture f(50);
  GetParam().edit(f);
  std::vector<double> out(f.matrix.n_rows);
  auto r = score_bank_into(f.bank, f.encoders, f.matrix, out);
  ASSERT_FALSE(r.has_value());
  expect_error(r.error(), GetParam().kind, GetParam().message);
}

// An edit must get past the checks that come before its target. RawGap moves axis 2 to raw 3, so
// the highest raw feature stays 3 and the count of four still fits, while raw 2 has no axis left.
// BinOutsideCellMap writes bin 9 on an axis with 5 bins, and CellBeyondMergedBins leaves only cell
// 0 while model bin 1 still maps to cell 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CellMapFailures,
    ::testing::Values(
        MapFailure{"LayoutCounts", [](Fixture& f) { f.matrix.grids.pop_back(); }, ErrorKind::ShapeMismatch,
                   "matrix has 5 data column(s), 4 grid(s), 5 provenance entries \xe2\x80\x94 all three must be "
                   "axis-indexed and equal"},
        MapFailure{"ColumnLength", [](Fixture& f) { f.matrix.columns[2].pop_back(); }, ErrorKind::ShapeMismatch,
                   "matrix column 2 len 49 != n_rows 50"},
        MapFailure{"MergedGridCount", [](Fixture& f) { f.bank.merged_grids.push_back(grid({})); },
                   ErrorKind::ShapeMismatch,
                   "table bank has 5 merged grid(s), matrix provenance implies 4 raw feature(s)"},
        MapFailure{"BorderOneUlpAway",
                   [](Fixture& f) { f.bank.merged_grids[0].borders[1] = std::nextafter(0.5f, 1.0f); },
                   ErrorKind::InvalidInput, "merged border 0.50000006 for axis 0 is absent from model grid"},
        MapFailure{"NegativeZeroAgainstZero", [](Fixture& f) { f.bank.merged_grids[1].borders[0] = -0.0f; },
                   ErrorKind::InvalidInput, "merged border -0 for axis 1 is absent from model grid"},
        MapFailure{"MissingBin", [](Fixture& f) { f.bank.merged_grids[2].missing_bin = 1; },
                   ErrorKind::InvalidInput, "axis 2 missing_bin must be 0 for table scoring"},
        MapFailure{"ZeroBins", [](Fixture& f) { f.bank.merged_grids[2].n_bins = 0; }, ErrorKind::InvalidInput,
                   "axis 2 has zero bins"},
        MapFailure{"CellBeyondMergedBins", [](Fixture& f) { f.bank.merged_grids[2].n_bins = 1; },
                   ErrorKind::InvalidInput, "axis 2 model bin 1 maps to merged cell 1, outside 1"},
        MapFailure{"RawGap", [](Fixture& f) { f.matrix.provenance[2].raw = 3; }, ErrorKind::Internal,
                   "raw feature 2 has no axis"},
        MapFailure{"BinOutsideCellMap", [](Fixture& f) { f.matrix.columns[1][7] = 9; }, ErrorKind::InvalidInput,
                   "raw feature 1 bin 9 outside cell map"},
        MapFailure{"JointRowUnseen",
                   [](Fixture& f) {
                     // Both channels of row 4 change, because the joint axis looks up the pair.
                     // The error therefore names the combination in channel order and not one bin.
                     f.matrix.columns[3][4] = 3;
                     f.matrix.columns[4][4] = 3;
                   },
                   ErrorKind::InvalidInput,
                   "joint categorical axis: bin combination [3, 3] was never seen at fit time"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BankScoring, CellMapsOfCountsAndAShortMapList) {
  Fixture f(10);
  // The provenance is cut to four entries while five grids remain. This message counts only those
  // two, since no data columns are passed.
  auto grids_vs_prov = build_cell_maps(f.bank.merged_grids, f.encoders, f.matrix.grids,
                                       std::span(f.matrix.provenance).first(4));
  expect_error(grids_vs_prov.error(), ErrorKind::ShapeMismatch,
               "5 grid(s) but 4 provenance entries \xe2\x80\x94 both must be axis-indexed and equal");
  auto maps = build_cell_maps(f.bank.merged_grids, f.encoders, f.matrix.grids, f.matrix.provenance).value();
  // A merged grid equal to the model grid maps every bin to itself.
  EXPECT_EQ(build_cell_maps(std::vector<BorderGrid>{f.model_grids[0]}, {}, std::span(f.model_grids).first(1),
                            std::span(f.provenance).first(1))
                .value()[0]
                .bin_to_cell,
            (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  // The model grid has borders -2 and 2, so 4 bins, and the merged grid has none. Bin 0 stays in
  // cell 0, and the other three fall together into cell 1.
  EXPECT_EQ(maps[2].bin_to_cell, (std::vector<std::uint32_t>{0, 1, 1, 1}));
  maps.pop_back();
  std::vector<double> out(10);
  expect_error(score_bank_with_cell_maps(f.bank, maps, f.matrix, out).error(), ErrorKind::ShapeMismatch,
               "3 cell map(s) for a bank of 4 raw feature(s)");
  // The 77s mark slots that were not written. There is room for two cells while three maps are
  // left, so filling stops at the shorter of the two and still succeeds.
  std::vector<std::uint32_t> x(2, 77);
  ASSERT_TRUE(row_cell_coords(f.matrix.columns, maps, 0, x).has_value());  // fills only what both reach
  EXPECT_EQ(x, (std::vector<std::uint32_t>{f.ref_cells[0][0], f.ref_cells[0][1]}));
  // With the outer arguments fixed, lowering the middle one from 71 to 12 raises the chunk from
  // 256 to 1365 rows.
  EXPECT_EQ(bank_chunk_rows(1000000, 71, 8), 256u);
  EXPECT_EQ(bank_chunk_rows(1000000, 12, 8), 1365u);
  // A small first argument takes the chunk below 256, down to one row, so 256 is not a lower bound
  // for every input.
  EXPECT_EQ(bank_chunk_rows(10, 100000, 8), 1u);
}

}  // namespace
}  // namespace vostrel
