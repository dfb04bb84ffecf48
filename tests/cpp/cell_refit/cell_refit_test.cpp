// The cell refit: coarse groups, the design, the fit-row cap, both stages of
// the solve, its errors, and bit-identity across pool widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cell_refit/cell_refit.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/rng.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

constexpr std::uint16_t kBins = 42;  // 40 borders

WeightedTree stump(std::uint32_t axis, std::uint8_t bin_le) {
  WeightedTree t;
  t.weight = 1.0f;
  t.tree.splits = {{axis, bin_le, false}};
  t.tree.depth = 1;
  // Both sides of the split hold the same value, so a stump matters here for the border it uses.
  t.tree.leaves.assign(leaf_slots(1), 0.125f);
  return t;
}

// Three numeric axes on 40 borders. Splits keep 28 borders of axis 0 (30
// merged cells), 2 of axis 1 (4 cells) and 1 of axis 2 (3 cells).
Model fixture_model() {
  Model m;
  m.f0 = 0.0f;
  for (std::uint32_t a = 0; a < 3; ++a) {
    BorderGrid g;
    // Two fewer borders than bins: 40 borders at 0 to 39 go with 42 bins.
    for (int b = 0; b < kBins - 2; ++b) g.borders.push_back(static_cast<float>(b));
    g.n_bins = kBins;
    m.grids.push_back(g);
    m.provenance.push_back({a, AxisKind::numeric()});
    m.schema.feature_names.push_back("x" + std::to_string(a));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  // Bin 0 forms a cell of its own. On axis 0 the cells are then bin 0, bins 1 to 28 one by one,
  // and bins 29 to 41 together, which makes 30. Axis 1 has bin 0, bins 1 to 3, 4 to 6 and 7 to 41.
  for (std::uint8_t b = 1; b <= 28; ++b) m.trees.push_back(stump(0, b));
  m.trees.push_back(stump(1, 3));
  m.trees.push_back(stump(1, 6));
  m.trees.push_back(stump(2, 10));
  m.schema_version = kHighestSchemaVersion;
  return m;
}

// The columns are indexed by axis first and row second; residual and weight run parallel to the
// rows.
struct Rows {
  std::vector<std::vector<std::uint8_t>> columns;  // per axis
  std::vector<double> residual;
  std::vector<double> weight;
};

Rows random_rows(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  // Both ends are inclusive, so bins 0 to 41 occur and none lies outside the grid.
  std::uniform_int_distribution<int> bin(0, kBins - 1);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.5, 2.0);
  Rows r;
  r.columns.assign(3, std::vector<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& c : r.columns) c[i] = static_cast<std::uint8_t>(bin(gen));
    // A systematic part on axes 0 and 1 plus noise.
    r.residual.push_back(0.05 * r.columns[0][i] - 0.3 * (r.columns[1][i] > 6) + 0.2 * normal(gen));
    // Weights lie between 0.5 and 2, so each row counts as active unless a test changes its
    // weight.
    r.weight.push_back(unit(gen));
  }
  return r;
}

// After base and gamma come 30 and 100 sweeps for the two stages, the tolerance 1e-4, the fit-row
// cap and the coarse width 24. Tests that call the design or the solver directly repeat these
// numbers, so a change here has to be made there too.
CellRefitSpec spec(double base = 1.0, double gamma = 2.0) { return CellRefitSpec{base, gamma, 30, 100, 1e-4, 1000000, 24}; }

// Tests list expected shapes in this order, and the tables of the bank follow it.
const std::vector<std::vector<std::uint32_t>> kSupports = {{0}, {1}, {2}, {0, 1}, {1, 2}};

Result<CorrectionBank> refit(const Model& m, const Rows& r, const CellRefitSpec& s,
                             const std::vector<std::vector<std::uint32_t>>& supports = kSupports) {
  return cell_refit(m, r.columns, r.residual, r.weight, supports, s);
}

// The scaffold of the fixture's supports: a refit without a positive weight.
CorrectionBank scaffold(const Model& m, const Rows& r, const std::vector<std::vector<std::uint32_t>>& supports) {
  std::vector<double> zero(r.residual.size(), 0.0);
  auto bank = cell_refit(m, r.columns, r.residual, zero, supports, spec());
  EXPECT_TRUE(bank.has_value());
  // On failure the expectation above has already recorded the error; an empty bank lets the caller
  // go on without dereferencing a missing result.
  return bank ? *bank : CorrectionBank{};
}

// The position in map is the cell and the value there its group. In these cases run lengths differ
// by at most one, longer runs first: 8 cells in 3 groups give lengths 3, 3 and 2.
struct GroupCase {
  std::uint32_t cells, groups;
  std::vector<std::uint32_t> map;
};

class CoarseGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(CoarseGroups, AreRunsOfNearlyEqualLength) {
  EXPECT_EQ(coarse_group_map(GetParam().cells, GetParam().groups), GetParam().map);
}

INSTANTIATE_TEST_SUITE_P(Cases, CoarseGroups,
                         ::testing::Values(GroupCase{8, 3, {0, 0, 0, 1, 1, 1, 2, 2}}, GroupCase{4, 4, {0, 1, 2, 3}},
                                           GroupCase{5, 1, {0, 0, 0, 0, 0}}, GroupCase{5, 2, {0, 0, 0, 1, 1}}));

TEST(CellRefitDesign, OneAxisKeepsEveryCellAndPairsGetAtMostTheCoarseWidth) {
  const Model m = fixture_model();
  const Rows r = random_rows(500, 1);
  const std::vector<std::vector<std::uint32_t>> supports = {{0}, {0, 1}, {0, 2}, {1, 2}};
  const CorrectionBank bank = scaffold(m, r, supports);
  ASSERT_EQ(bank.tables.size(), 4u);
  EXPECT_EQ(bank.tables[0].shape, (std::vector<std::uint32_t>{30}));
  EXPECT_EQ(bank.tables[1].shape, (std::vector<std::uint32_t>{30, 4}));
  for (const auto& t : bank.tables) ASSERT_EQ(t.bin_to_cell[0].size(), kBins);
  // Selecting all rows in order makes position i of a term's codes belong to row i.
  std::vector<std::uint32_t> rows(r.residual.size());
  for (std::uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
  struct Want {
    std::uint32_t width;
    std::vector<std::vector<std::uint32_t>> groups;
  };
  // Width 24 shrinks the 30 cells of axis 0 in pairs and leaves 4 and 3 alone. Width 0 acts like
  // 1, and the one-axis table keeps its 30 cells at each width.
  for (const Want& w : {Want{24, {{30}, {24, 4}, {24, 3}, {4, 3}}}, Want{2, {{30}, {2, 2}, {2, 2}, {2, 2}}},
                        Want{0, {{30}, {1, 1}, {1, 1}, {1, 1}}}}) {
    auto design = cell_refit_design(bank, r.columns, rows, w.width);
    ASSERT_TRUE(design.has_value()) << to_string(design.error());
    std::uint64_t offset = 0;
    for (std::size_t t = 0; t < 4; ++t) {
      const CellRefitTerm& term = design->terms[t];
      EXPECT_EQ(term.groups, w.groups[t]) << "width " << w.width << " table " << t;
      // The terms lie end to end in one coefficient vector. At width 24 they have 30, 96, 72 and
      // 12 columns, so the offsets are 0, 30, 126 and 198 and the total is 210.
      EXPECT_EQ(term.offset, offset);
      std::uint32_t cols = 1;
      for (auto g : term.groups) cols *= g;
      EXPECT_EQ(term.n_columns, cols);
      offset += cols;
      // The first axis is the most significant digit of a row's code.
      for (std::size_t i = 0; i < rows.size(); ++i) {
        std::uint32_t code = 0;
        for (std::size_t k = 0; k < term.groups.size(); ++k) {
          const std::uint32_t a = bank.tables[t].axes[k];
          // Each bin goes first to its merged cell and then to that cell's group. With groups {24,
          // 4}, groups 5 and 2 give 5 * 4 + 2 = 22.
          code = code * term.groups[k] + term.group_of[k][bank.tables[t].bin_to_cell[k][r.columns[a][i]]];
        }
        ASSERT_EQ(term.codes[i], code);
      }
    }
    EXPECT_EQ(design->n_columns, offset);
    EXPECT_EQ(design->column_term.size(), offset);
  }
}

struct ErrorCase {
  const char* name;
  int what;
  std::string error;
};

class CellRefitErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CellRefitErrors, RefuseWithTheirTexts) {
  const Model m = fixture_model();
  Rows r = random_rows(50, 2);
  CellRefitSpec s = spec();
  std::vector<std::vector<std::uint32_t>> supports = kSupports;
  // Each case spoils one input and leaves the others valid, so the text that comes back belongs to
  // that one check.
  switch (GetParam().what) {
    case 0: s.max_fit_rows = 0; break;
    case 1: r.weight.pop_back(); break;
    // Drops axis 2, which the supports still use.
    case 2: r.columns.pop_back(); break;
    case 3: r.columns[1].resize(10); break;
    // The fixture's axes are 0 to 2, so 7 has no provenance entry.
    case 4: supports = {{0}, {7}}; break;
    // Valid bins end at 41, so 42 is the first one outside. The row has a positive weight and is
    // therefore not skipped.
    case 5: r.columns[2][3] = kBins; break;
  }
  auto bank = refit(m, r, s, supports);
  ASSERT_FALSE(bank.has_value());
  EXPECT_EQ(to_string(bank.error()), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CellRefitErrors,
    ::testing::Values(
        ErrorCase{"zero_max_fit_rows", 0,
                  "invalid config: CellRefitSpec::max_fit_rows must be >= 1 (0 is not an 'unlimited' sentinel; omit "
                  "the cell-refit correction entirely to skip it)"},
        ErrorCase{"weight_length", 1, "shape mismatch: cell-refit sample_weight len 49 != residual len 50"},
        ErrorCase{"missing_column", 2, "shape mismatch: cell-refit: data has no axis 2"},
        ErrorCase{"short_column", 3, "shape mismatch: cell-refit: axis 1 column shorter than rows"},
        ErrorCase{"axis_outside_model", 4, "internal bug: correction scaffold axis 7 absent from provenance"},
        ErrorCase{"bin_outside_grid", 5, "invalid input: cell-refit: bin 42 outside bin_to_cell axis 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CellRefit, NoSupportsGiveAnEmptyBankAndNoPositiveWeightTheZeroScaffold) {
  const Model m = fixture_model();
  Rows r = random_rows(50, 3);
  // No supports is a valid request that yields no tables, not an error.
  auto empty = refit(m, r, spec(), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->tables.empty());
  // Zero, negative and NaN weights all fail a test for being above zero, so no row is left to fit.
  for (std::size_t i = 0; i < r.weight.size(); ++i)
    r.weight[i] = i % 3 == 0 ? 0.0 : (i % 3 == 1 ? -1.0 : std::numeric_limits<double>::quiet_NaN());
  auto zero = refit(m, r, spec());
  ASSERT_TRUE(zero.has_value());
  ASSERT_EQ(zero->tables.size(), kSupports.size());
  const std::vector<std::vector<std::uint32_t>> shapes = {{30}, {4}, {3}, {30, 4}, {4, 3}};
  for (std::size_t t = 0; t < shapes.size(); ++t) {
    EXPECT_EQ(zero->tables[t].axes, kSupports[t]);
    EXPECT_EQ(zero->tables[t].shape, shapes[t]);
    std::uint32_t cells = 1;
    for (auto e : shapes[t]) cells *= e;
    ASSERT_EQ(zero->tables[t].values.size(), cells);
    for (double v : zero->tables[t].values) EXPECT_EQ(v, 0.0);
  }
  // The zero bank must also pass validation against the bin count of each axis, as a fitted one
  // would.
  EXPECT_TRUE(validate_corrections(*zero, std::vector<std::uint16_t>(3, kBins)).has_value());
}

TEST(CellRefit, CappedFitRowsDependOnlyOnTheirIndices) {
  std::vector<double> w(2000, 0.0);
  // Every fourth row gets weight 0, which leaves 1500 of the 2000 active. A cap of 1500 further
  // down is therefore just large enough to keep them all.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = i % 4 == 0 ? 0.0 : 1.0 + static_cast<double>(i % 7);
  auto rows = cell_refit_fit_rows(w, 300);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 300u);
  EXPECT_TRUE(std::is_sorted(rows->begin(), rows->end()));
  // The 300 smallest SplitMix64 hashes among the active rows.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  // The key is a hash of the row index alone, with the index itself as tie-break, so the weight
  // decides whether a row competes but not its rank.
  for (std::uint32_t i = 0; i < w.size(); ++i)
    if (w[i] > 0.0) keyed.emplace_back(rng::splitmix_output(i), i);
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> want;
  for (std::size_t i = 0; i < 300; ++i) want.push_back(keyed[i].second);
  // The rows were picked in hash order, while the function returns them by ascending index.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*rows, want);
  // Permuting the positive weights among the active rows keeps the set.
  std::vector<double> permuted = w;
  std::vector<double> active;
  for (double v : w)
    if (v > 0.0) active.push_back(v);
  // Reversing the active weights moves the values around, yet the same rows stay positive, so the
  // chosen set must not move.
  std::reverse(active.begin(), active.end());
  for (std::size_t i = 0, j = 0; i < permuted.size(); ++i)
    if (permuted[i] > 0.0) permuted[i] = active[j++];
  EXPECT_EQ(*cell_refit_fit_rows(permuted, 300), *rows);
  // Uncapped: every active row.
  EXPECT_EQ(cell_refit_fit_rows(w, 1500)->size(), 1500u);

  // The capped refit is the refit of exactly those rows.
  const Model m = fixture_model();
  Rows r = random_rows(2000, 4);
  r.weight = w;
  CellRefitSpec s = spec();
  s.max_fit_rows = 300;
  auto capped = refit(m, r, s);
  std::vector<double> only(w.size(), 0.0);
  // Rows that were not chosen get weight 0 and drop out by themselves, so the default cap, far
  // above 300, leaves exactly the same fit rows. The two banks must then be equal to the last bit.
  for (auto i : *rows) only[i] = w[i];
  r.weight = only;
  auto chosen = refit(m, r, spec());
  ASSERT_TRUE(capped.has_value() && chosen.has_value());
  EXPECT_EQ(*capped, *chosen);
}

TEST(CellRefit, StagesFollowGammaAndTheMeanScale) {
  const Model m = fixture_model();
  const Rows r = random_rows(3000, 5);
  // gamma 0 (either sign) is the pilot: an adaptive stage of no sweep.
  CellRefitSpec no_final = spec(2.0, 2.0);
  no_final.final_sweeps = 0;
  const CorrectionBank pilot = *refit(m, r, no_final);
  EXPECT_EQ(*refit(m, r, spec(2.0, 0.0)), pilot);
  EXPECT_EQ(*refit(m, r, spec(2.0, -0.0)), pilot);
  // This difference shows that the final stage does change the result here, so the equalities
  // above are not met by accident.
  const CorrectionBank adaptive = *refit(m, r, spec(2.0, 2.0));
  EXPECT_NE(adaptive, pilot);

  // A NaN mean scale gives every column the uniform penalty base.
  const CorrectionBank nan_gamma = *refit(m, r, spec(2.0, std::numeric_limits<double>::quiet_NaN()));
  const CorrectionBank sc = scaffold(m, r, kSupports);
  std::vector<std::uint32_t> rows(r.residual.size());
  for (std::uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
  const CellRefitDesign design = *cell_refit_design(sc, r.columns, rows, 24);
  // Rebuilds both stages by hand. Here g holds the summed row weight of each column.
  std::vector<double> g(design.n_columns, 0.0);
  for (const auto& term : design.terms)
    for (std::size_t i = 0; i < rows.size(); ++i) g[term.offset + term.codes[i]] += r.weight[i];
  // The uniform penalty equals the base of 2.0 given to the refit.
  const std::vector<double> p(design.n_columns, 2.0);
  const auto b1 = *solve_cell_refit(design, r.weight, r.residual, g, p, std::nullopt, 30, 1e-4);
  // The second stage starts from the first stage's coefficients instead of from nothing, with up
  // to 100 sweeps. As the penalty is the same in both, a NaN scale must reduce to exactly these
  // two calls.
  const auto b2 = *solve_cell_refit(design, r.weight, r.residual, g, p, std::span<const double>(b1), 100, 1e-4);
  for (std::size_t t = 0; t < sc.tables.size(); ++t) {
    const auto& table = nan_gamma.tables[t];
    const auto& term = design.terms[t];
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The same row is addressed twice: flat indexes the table over merged cells, code the
      // columns over coarse groups. Several cells can share one column and then hold the same
      // value. Cells without a row are not compared.
      std::uint32_t flat = 0, code = 0;
      for (std::size_t k = 0; k < table.axes.size(); ++k) {
        const std::uint32_t cell = table.bin_to_cell[k][r.columns[table.axes[k]][i]];
        flat = flat * table.shape[k] + cell;
        code = code * term.groups[k] + term.group_of[k][cell];
      }
      ASSERT_EQ(table.values[flat], b2[term.offset + code]);
    }
  }
}

TEST(CellRefit, ColumnsWithoutRowsGetZero) {
  const Model m = fixture_model();
  Rows r = random_rows(400, 6);
  // No row in merged cells 0 and 5 of axis 0 (bins 0 and 5).
  for (auto& b : r.columns[0])
    if (b == 0 || b == 5) b = 9;
  // With base 0 a column without rows has neither weight nor penalty to divide by, and its value
  // must still be 0.
  for (const double base : {0.0, 1.0}) {
    auto bank = refit(m, r, spec(base), {{0}});
    ASSERT_TRUE(bank.has_value());
    EXPECT_EQ(bank->tables[0].values[0], 0.0);
    EXPECT_EQ(bank->tables[0].values[5], 0.0);
    // A cell that does hold rows gets a nonzero value, so the zeros above do not come from a refit
    // that did nothing.
    EXPECT_NE(bank->tables[0].values[9], 0.0);
  }
}

TEST(CellRefit, RecoversASumOfGroupEffects) {
  const Model m = fixture_model();
  Rows r = random_rows(4000, 7);
  std::mt19937_64 gen(8);
  std::normal_distribution<double> normal(0.0, 1.0);
  // The pair effects have one value for each of the 24 coarse groups of axis 0 and 4 cells of axis
  // 1, matching the design's columns, so the model can represent the target without error.
  std::vector<double> e0(30), e1(4), e01(24 * 4);
  for (auto* e : {&e0, &e1, &e01})
    for (double& v : *e) v = normal(gen);
  const auto g0 = coarse_group_map(30, 24);
  for (std::size_t i = 0; i < r.residual.size(); ++i) {
    const std::uint32_t c0 = std::min<std::uint32_t>(r.columns[0][i], 29);  // bins 0..29 are cells 0..29
    // These bounds repeat the merged cells made by the fixture's splits at 3 and 6 on axis 1;
    // changing those splits means changing this line.
    const std::uint32_t c1 = r.columns[1][i] == 0 ? 0 : (r.columns[1][i] <= 3 ? 1 : (r.columns[1][i] <= 6 ? 2 : 3));
    // Bins 29 to 41 share the last cell, so writing 29 back does not move a row to another cell.
    r.columns[0][i] = static_cast<std::uint8_t>(c0);
    // Replaces the noisy residual by the pure sum of effects, so what is left over measures the
    // solver alone.
    r.residual[i] = e0[c0] + e1[c1] + e01[g0[c0] * 4 + c1];
  }
  const std::vector<std::vector<std::uint32_t>> supports = {{0}, {1}, {0, 1}};
  // A penalty of 1e-12 makes shrinkage negligible, and 2000 sweeps at tolerance 1e-15 keep an
  // early stop from hiding behind the 1e-9 bound.
  CellRefitSpec s{1e-12, 2.0, 2000, 2000, 1e-15, 1000000, 24};
  auto bank = refit(m, r, s, supports);
  ASSERT_TRUE(bank.has_value()) << to_string(bank.error());
  double worst = 0.0;
  for (std::size_t i = 0; i < r.residual.size(); ++i) {
    const std::vector<std::uint8_t> row = {r.columns[0][i], r.columns[1][i], r.columns[2][i]};
    // Only the summed correction is compared: a constant can move between the overlapping supports
    // without changing any row's total, so single coefficients are not determined.
    worst = std::max(worst, std::fabs(*correction_for_row(*bank, row) - r.residual[i]));
  }
  EXPECT_LT(worst, 1e-9);
  // One support alone is identified: its cell values are the effects.
  for (std::size_t i = 0; i < r.residual.size(); ++i) r.residual[i] = e0[r.columns[0][i]];
  auto single = refit(m, r, s, {{0}});
  for (std::size_t c = 0; c < 30; ++c) EXPECT_NEAR(single->tables[0].values[c], e0[c], 1e-9) << c;
}

// The text of a step's error, or "" when it succeeded.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string() : to_string(r.error());
}

// The design and every sweep of the solve are steps of the long calls that
// refit (the keep-set rebalance runs seconds of sweeps on a large book): under
// a raised interrupt flag each stops with the interrupted error, and with the
// flag down the same calls succeed and the refit is the one made outside any call.
TEST(CellRefit, EachStepStopsOnARaisedInterrupt) {
  const Model m = fixture_model();
  const Rows r = random_rows(3000, 10);
  const CorrectionBank sc = scaffold(m, r, kSupports);
  std::vector<std::uint32_t> rows(r.residual.size());
  for (std::uint32_t i = 0; i < rows.size(); ++i) rows[i] = i;
  const CellRefitDesign design = *cell_refit_design(sc, r.columns, rows, 24);
  // Arbitrary positive values are enough, since the solver calls here are checked for stopping or
  // succeeding, not for their coefficients.
  const std::vector<double> g(design.n_columns, 1.0), p(design.n_columns, 2.0);
  const CorrectionBank outside = *refit(m, r, spec());
  // Computed before the interrupt scope opens, so the final solve has a valid start whatever the
  // flag does later.
  const std::vector<double> pilot = *solve_cell_refit(design, r.weight, r.residual, g, p, std::nullopt, 30, 1e-4);
  const struct {
    const char* step;
    std::function<std::string()> run;
  } steps[] = {
      {"design", [&] { return error_text(cell_refit_design(sc, r.columns, rows, 24)); }},
      {"pilot solve",
       [&] { return error_text(solve_cell_refit(design, r.weight, r.residual, g, p, std::nullopt, 30, 1e-4)); }},
      {"final solve",
       [&] {
         return error_text(
             solve_cell_refit(design, r.weight, r.residual, g, p, std::span<const double>(pilot), 100, 1e-4));
       }},
      {"whole refit", [&] { return error_text(refit(m, r, spec())); }},
  };
  // Declared before the scope that takes its address, so the flag is destroyed after it.
  std::atomic<bool> flag{false};
  const parallel::InterruptScope scope(&flag);
  for (const auto& s : steps) {
    flag.store(true);
    EXPECT_EQ(s.run(), "internal bug: the call was interrupted") << s.step;
    flag.store(false);
    // The second run shows that a stopped step leaves nothing behind that would make the next call
    // fail.
    EXPECT_EQ(s.run(), "") << s.step;
  }
  EXPECT_EQ(*refit(m, r, spec()), outside);
}

TEST(CellRefit, IsBitIdenticalAtEveryPoolWidth) {
  const Model m = fixture_model();
  const Rows r = random_rows(30000, 9);
  std::vector<CorrectionBank> banks;
  for (const std::size_t width : {1, 2, 8}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    // A failed assertion inside this lambda leaves only the lambda, not the test. The count of
    // banks is therefore asserted after the loop, before they are indexed.
    parallel::install(**pool, [&] {
      auto bank = refit(m, r, spec(0.5, 2.0));
      ASSERT_TRUE(bank.has_value());
      banks.push_back(std::move(*bank));
    });
  }
  ASSERT_EQ(banks.size(), 3u);
  // The comparison has no tolerance, so sums split over several threads must come out in the same
  // bits as at width 1.
  EXPECT_EQ(banks[0], banks[1]);
  EXPECT_EQ(banks[0], banks[2]);
}

}  // namespace
}  // namespace vostrel
