// Support tensors from serve rows, table variances, Sobol shares, joint
// variances on aligned rows and per-row Shapley values.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>

#include "explain/bank_scoring.hpp"
#include "explain/phases_fixture.hpp"
#include "parallel/interrupt.hpp"
#include "support/interrupt_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;
// Supports by their raw ids.
constexpr auto* fs = &test::support_of;
using Mode = OverflowPolicy::Mode;

// One fitted bank shared by the tests below: 4 raw features, depth-3 trees,
// full closure (order-3 tables included).
struct FittedBank {
  test::Fitted fit = test::fitted(2500, 4, 50, 3, 10, 33);
  test::Phases phases;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the enclosing function
  // with a value a constructor cannot give. After a failed run the error text is reported and
  // phases stays default-constructed.
  FittedBank() {
    auto p = test::run_phases(fit.model, fit.data.design, RefMeasure::product_marginals(1.0f),
                              test::policy_of(Mode::Error));
    EXPECT_TRUE(p) << to_string(p.error());
    if (p) phases = std::move(*p);
  }
};

// Built on the first call and then kept for the whole test program, so the fit is paid for once.
// It is handed out const: tests that alter tables, rows or the measure copy them first.
const FittedBank& fitted_bank() {
  static const FittedBank b;
  return b;
}

// Linear search by feature set. ADD_FAILURE does not leave the function, so a miss still has to
// return something: the first table, which requires a bank with at least one table.
const EffectTable& table_of(const TableBank& bank, const FeatureSet& u) {
  for (const EffectTable& t : bank.tables)
    if (t.u == u) return t;
  ADD_FAILURE() << "no table " << to_string(u);
  return bank.tables.front();
}

// Goes through to_dense so that dense and sparse tensors sum alike. The result is dereferenced
// unchecked, so the tensor must be one that densifies.
double sum_of(const Tensor& t) {
  const std::vector<double> values = *t.to_dense();
  double s = 0.0;
  for (double v : values) s += v;
  return s;
}

TEST(FillSupport, SupportsCountRowsAndAgreeAcrossOrders) {
  const FittedBank& b = fitted_bank();
  const TableBank& bank = b.phases.bank;
  // With no mass given a row counts as 1, so supports are whole numbers that a double holds
  // exactly and the sums can be compared without a tolerance.
  const double n = b.fit.data.design.n_rows;
  for (const EffectTable& t : bank.tables) {
    EXPECT_TRUE(t.support.is_dense());
    EXPECT_EQ(sum_of(t.support), n) << to_string(t.u);
  }
  // A pair summed over its first axis is the second feature's main-effect support.
  for (const EffectTable& t : bank.tables) {
    if (t.u.size() != 2) continue;
    const std::vector<double> pair = *t.support.to_dense();
    const std::vector<double> main = *table_of(bank, fs({t.u[1].value})).support.to_dense();
    // Extent of the second axis, which is also the stride of the first in row-major order: in a
    // {2, 3} pair, cell (1, 2) sits at 1 * 3 + 2 = 5. The loops fix the second coordinate c and
    // add over the first.
    const std::size_t inner = t.support.shape[1];
    for (std::size_t c = 0; c < inner; ++c) {
      double s = 0.0;
      for (std::size_t a = 0; a < t.support.shape[0]; ++a) s += pair[a * inner + c];
      EXPECT_EQ(s, main[c]) << to_string(t.u);
    }
  }
}

TEST(FillSupport, MassChecksAndSparseValues) {
  const FittedBank& b = fitted_bank();
  const BinnedMatrix& x = b.fit.data.design;
  std::vector<EffectTable> tables = b.phases.bank.tables;
  std::vector<float> mass(x.n_rows, 1.0f);
  mass[3] = std::numeric_limits<float>::quiet_NaN();
  expect_error(fill_support(tables, b.phases.grids, x, mass).error(), ErrorKind::InvalidInput,
               "support mass row 3 must be finite and >= 0, got NaN");
  const std::vector<float> short_mass(x.n_rows - 1, 1.0f);
  expect_error(fill_support(tables, b.phases.grids, x, short_mass).error(), ErrorKind::ShapeMismatch,
               str_cat("support mass len ", x.n_rows - 1, " != n_rows ", x.n_rows));

  // Zero masses add nothing; the supports then hold the mass.
  for (std::size_t r = 0; r < mass.size(); ++r) mass[r] = r % 2 == 0 ? 0.5f : (r % 3 == 0 ? -0.0f : 0.0f);
  ASSERT_TRUE(fill_support(tables, b.phases.grids, x, mass));
  // The integer division counts the even rows: 5 rows have rows 0, 2 and 4, so (5 + 1) / 2 = 3 and
  // the mass is 1.5. Sums of halves are exact in a double, hence EXPECT_EQ.
  for (const EffectTable& t : tables) EXPECT_EQ(sum_of(t.support), 0.5 * ((x.n_rows + 1) / 2));

  // A sparse-valued table gets a dense support of its extents.
  std::vector<EffectTable> sparse{tables[0]};
  sparse[0].values = *Tensor::sparse_zeros(widen_u32_to_u64(sparse[0].values.shape));
  // The support starts out sparse as well, so the is_dense check below shows that the fill
  // replaces the storage it finds.
  sparse[0].support = sparse[0].values;
  ASSERT_TRUE(fill_support(sparse, b.phases.grids, x, std::nullopt));
  EXPECT_TRUE(sparse[0].support.is_dense());
  EXPECT_EQ(sparse[0].support.shape, sparse[0].values.shape);
  EXPECT_EQ(sum_of(sparse[0].support), x.n_rows);

  // No rows: all-zero dense supports.
  BinnedMatrix empty = x;
  for (auto& col : empty.columns) col.clear();
  // Row count and column lengths have to change together to keep the matrix consistent.
  empty.n_rows = 0;
  ASSERT_TRUE(fill_support(sparse, b.phases.grids, empty, std::nullopt));
  // The support still held the counts of the previous fill, so a zero sum also shows that a fill
  // starts afresh instead of adding to what is there.
  EXPECT_EQ(sum_of(sparse[0].support), 0.0);

  // A table on a raw feature the merged grids lack.
  sparse[0].u = fs({9});
  expect_error(fill_support(sparse, b.phases.grids, x, std::nullopt).error(), ErrorKind::Internal,
               "support row-cells missing raw feature");
}

// Several row blocks and task splits: every entry is the row-order sum of its
// rows' masses, at every pool width.
TEST(FillSupport, RowOrderSumsAtEveryWidth) {
  const FittedBank& b = fitted_bank();
  BinnedMatrix x = b.fit.data.design;
  for (auto& col : x.columns) {
    // The copy is needed: inserting a vector's own range into itself is not allowed, since growing
    // it invalidates the source iterators.
    const std::vector<std::uint8_t> once = col;
    for (int rep = 0; rep < 4; ++rep) col.insert(col.end(), once.begin(), once.end());
  }
  x.n_rows *= 5;
  std::mt19937_64 gen(4);
  // Fractional masses make the floating-point sums depend on the order of addition. With whole
  // counts a wrong order would go unnoticed.
  std::uniform_real_distribution<float> u(0.0f, 3.0f);
  std::vector<float> mass(x.n_rows);
  for (float& m : mass) m = u(gen);

  std::vector<EffectTable> want = b.phases.bank.tables;
  // Reference supports, built serially in ascending row order: one list of cells per axis of the
  // table, then one add per row at the coordinate those lists give. The mass is widened to double
  // before it is added, as the sums are kept in double.
  for (EffectTable& t : want) {
    std::vector<std::vector<std::uint32_t>> cells;
    for (FeatureId id : t.u) cells.push_back(*cell_for_every_row(b.phases.grids.by_raw[id.value], x));
    t.support = *Tensor::zeros(widen_u32_to_u64(t.values.shape));
    std::vector<std::uint64_t> coord(t.u.size());
    for (std::uint32_t r = 0; r < x.n_rows; ++r) {
      for (std::size_t i = 0; i < coord.size(); ++i) coord[i] = cells[i][r];
      ASSERT_TRUE(t.support.add_at(coord, static_cast<double>(mass[r])));
    }
  }
  // Tables are compared by exact equality, so a split of the rows that changed the rounding of a
  // single entry would fail here.
  for (std::size_t width : {1u, 3u, 8u}) {
    std::vector<EffectTable> got = b.phases.bank.tables;
    ASSERT_TRUE(test::at_width(width, [&] { return fill_support(got, b.phases.grids, x, mass); }));
    EXPECT_EQ(got, want) << width;
  }
}

// Each table's pass over the rows is a step of the long calls that count
// supports (table_supports, the keep-sets, pruning): a flag raised while one
// table is counted lets that table's count end and starts no further one (on
// one thread; on three, those the others had begun), the fill failing with the
// interrupted error; one never raised counts what is counted outside a call.
TEST(FillSupport, StopsWithinATableOfARaisedInterrupt) {
  const FittedBank& b = fitted_bank();
  const BinnedMatrix& x = b.fit.data.design;
  const std::vector<EffectTable>& full = b.phases.bank.tables;
  // Enough tables to leave some uncounted in the largest case below: 2 + 3 = 5 may be filled, and
  // there are at least 7.
  ASSERT_GT(full.size(), 6u);
  // The same tables with zero supports. A counted table then equals its partner in full and an
  // untouched one its partner in cleared; a partly counted table would match neither.
  std::vector<EffectTable> cleared = full;
  for (EffectTable& t : cleared) t.support = *Tensor::zeros(widen_u32_to_u64(t.support.shape));
  for (std::size_t width : {1u, 3u}) {
    for (std::size_t counted : {0u, 2u}) {
      std::vector<EffectTable> got = cleared;
      const auto run = test::at_width(width, [&] {
        return test::raising(test::at_step(counted),
                             [&] { return fill_support(got, b.phases.grids, x, std::nullopt); });
      });
      ASSERT_FALSE(run.result.has_value()) << width << " " << counted;
      EXPECT_EQ(to_string(run.result.error()), test::interrupted_text());
      // Each table is counted whole or not at all, and only those whose check passed.
      std::size_t filled = 0, passed = 0;
      for (std::size_t t = 0; t < got.size(); ++t) {
        EXPECT_TRUE(got[t] == full[t] || got[t] == cleared[t]) << t;
        filled += got[t] == full[t] ? 1 : 0;
      }
      // A check that did not see the flag let its table be counted, so the unraised checks must
      // number the same as the filled tables.
      for (const test::Check& c : run.observer->checks()) passed += c.raised ? 0 : 1;
      EXPECT_EQ(filled, passed) << width << " " << counted;
      EXPECT_LE(filled, counted + width) << width << " " << counted;
      // A single thread takes the tables in list order, and the table during which the flag goes
      // up is still finished: for counted = 2, tables 0, 1 and 2 are filled, which makes 3.
      if (width == 1) {
        EXPECT_EQ(filled, counted + 1);
        for (std::size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t] == full[t], t <= counted) << t;
      }
    }
  }
  // Control run under the same observer with a flag that stays down: the result must equal the
  // supports counted without one.
  std::vector<EffectTable> got = cleared;
  const auto run = test::at_width(3, [&] {
    return test::raising(test::never(), [&] { return fill_support(got, b.phases.grids, x, std::nullopt); });
  });
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(got, full);
}

TEST(TableVariance, IsTheWeightedSecondMomentLessTheSquaredMean) {
  const MergedGrids grids = test::grids_of({4, 3});
  AxisWeights w;
  // Weights are looked up by raw feature id: four cells for feature 0 and three for feature 1,
  // each list summing to 1.
  w.weights = {{0.1, 0.2, 0.3, 0.4}, {0.5, 0.25, 0.25}};
  const std::vector<double> v{1.5, -2.0, 0.25, 3.0};
  double s2 = 0.0, s1 = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    // Multiplying as (weight * value) * value fixes the rounding, which lets the comparison be
    // exact. Here s1 = 0.15 - 0.4 + 0.075 + 1.2 = 1.025 and s2 = 4.64375, so the variance is about
    // 4.64375 - 1.050625 = 3.593125.
    const double o = 1.0 * w.weights[0][k] * v[k];
    s2 += o * v[k];
    s1 += o;
  }
  const Tensor dense = *Tensor::from_values(std::vector<std::uint64_t>{4}, v);
  EXPECT_EQ(*table_variance(fs({0}), dense, w), s2 - s1 * s1);
  // The general path over sparse storage adds in the same order.
  Tensor sparse = *Tensor::sparse_zeros(std::vector<std::uint64_t>{4});
  for (std::uint64_t k = 0; k < 4; ++k) ASSERT_TRUE(sparse.set(std::vector{k}, v[k]));
  EXPECT_EQ(*table_variance(fs({0}), sparse, w), s2 - s1 * s1);

  const Tensor constant = *Tensor::from_values(std::vector<std::uint64_t>{4, 3}, std::vector<double>(12, 2.5));
  // Mathematically 6.25 - 6.25, but the products of weights round, so a tiny remainder is
  // tolerated. The scalar below has one cell of weight 1 and must cancel exactly.
  EXPECT_NEAR(*table_variance(fs({0, 1}), constant, w), 0.0, 1e-15);
  const Tensor scalar = *Tensor::from_values(std::vector<std::uint64_t>{}, std::vector<double>{7.25});
  EXPECT_EQ(*table_variance(fs({}), scalar, w), 0.0);
  // Three mismatches: feature 5 has no weight list, feature 1 has three weights for a tensor of
  // four cells, and one feature is paired with a tensor of two axes.
  expect_error(table_variance(fs({5}), dense, w).error(), ErrorKind::Internal, "weight cache missing raw feature 5");
  expect_error(table_variance(fs({1}), dense, w).error(), ErrorKind::Internal, "variance cell escaped axis weights");
  expect_error(table_variance(fs({0}), constant, w).error(), ErrorKind::Internal, "variance axis escaped support");
}

// Fills in just the feature set and the variance, which is enough for sobol_shares.
EffectTable table_with_variance(FeatureSet u, double variance) {
  EffectTable t;
  t.u = std::move(u);
  t.variance = variance;
  return t;
}

TEST(SobolShares, ZeroTotalsTiesAndJointBanks) {
  TableBank bank;
  bank.tables = {table_with_variance(fs({3}), 0.0), table_with_variance(fs({0, 2}), 0.0),
                 table_with_variance(fs({0, 1}), 0.0)};
  // A zero total must give shares of 0 rather than the NaN of 0 / 0, and the effects stay listed.
  const SobolList zero = sobol_shares(bank);
  ASSERT_EQ(zero.size(), 3u);
  for (const auto& [u, s] : zero) EXPECT_EQ(s, 0.0);

  bank.tables = {table_with_variance(fs({3}), 1.0), table_with_variance(fs({0, 2}), 1.0),
                 table_with_variance(fs({5}), 2.0), table_with_variance(fs({0, 1}), 1.0)};
  FactoredEffect f;
  f.u = fs({0, 1, 2});
  f.variance = 5.0;
  bank.factored = {f};
  // The total is 1 + 1 + 2 + 1 + 5 = 10, with the factored effect counted beside the tables.
  // Shares come in descending order, and the three ties at 0.1 fall back to feature-set order, not
  // to the order in the bank.
  EXPECT_EQ(sobol_shares(bank), (SobolList{{fs({0, 1, 2}), 0.5}, {fs({5}), 0.2}, {fs({0, 1}), 0.1},
                                           {fs({0, 2}), 0.1}, {fs({3}), 0.1}}));

  // Under the joint measure the denominator is the measured total, not the sum of the variances.
  // Without it there are no shares; with 4.0 the largest is 5 / 4 = 1.25, so a share may exceed 1.
  bank.w = RefMeasure::joint();
  EXPECT_TRUE(sobol_shares(bank).empty());
  bank.joint_total_variance = 4.0;
  EXPECT_EQ(sobol_shares(bank).front(), (std::pair{fs({0, 1, 2}), 1.25}));
}

TEST(JointVariance, MeasuresEveryEffectOnTheRows) {
  const FittedBank& b = fitted_bank();
  const BinnedMatrix& x = b.fit.data.design;
  const auto encoders = std::span<const CatEncoder>(b.fit.model.schema.cat_encoders.encoders);
  TableBank bank = b.phases.bank;
  bank.w = RefMeasure::joint();
  EXPECT_TRUE(sobol_shares(bank).empty());
  ASSERT_TRUE(measure_joint_variance(bank, encoders, x, std::nullopt));
  ASSERT_TRUE(bank.joint_total_variance.has_value());

  // Two-pass figures over the rows, each effect and the total.
  auto maps = build_cell_maps(bank.merged_grids, encoders, x.grids, x.provenance);
  ASSERT_TRUE(maps);
  // One list per table and a last one for the row totals. The total is the variance of the summed
  // effects, which includes their covariances and so need not equal the sum of the single
  // variances.
  std::vector<std::vector<double>> per(bank.tables.size() + 1);
  std::vector<std::uint32_t> cells(bank.merged_grids.size());
  for (std::uint32_t r = 0; r < x.n_rows; ++r) {
    ASSERT_TRUE(row_cell_coords(x.columns, *maps, r, cells));
    double total = 0.0;
    for (std::size_t k = 0; k < bank.tables.size(); ++k) {
      const double v = *bank.tables[k].value_at_cells(cells);
      per[k].push_back(v);
      total += v;
    }
    per.back().push_back(total);
  }
  // Population variance: the mean first, then the mean squared deviation, divided by the number of
  // rows and not by one less.
  auto variance = [](const std::vector<double>& v) {
    double m = 0.0, s = 0.0;
    for (double x : v) m += x;
    m /= static_cast<double>(v.size());
    for (double x : v) s += (x - m) * (x - m);
    return s / static_cast<double>(v.size());
  };
  for (std::size_t k = 0; k < bank.tables.size(); ++k)
    EXPECT_NEAR(bank.tables[k].variance, variance(per[k]), 1e-12) << to_string(bank.tables[k].u);
  EXPECT_NEAR(*bank.joint_total_variance, variance(per.back()), 1e-12);
  const SobolList shares = sobol_shares(bank);
  ASSERT_EQ(shares.size(), bank.tables.size());
  for (const auto& [u, s] : shares) EXPECT_EQ(s, table_of(bank, u).variance / *bank.joint_total_variance);
}

TEST(JointVariance, ZeroMassRowsAreSkippedAndFailuresChangeNothing) {
  const FittedBank& b = fitted_bank();
  const auto encoders = std::span<const CatEncoder>(b.fit.model.schema.cat_encoders.encoders);
  BinnedMatrix x = b.fit.data.design;
  const TableBank before = b.phases.bank;
  TableBank bank = before;
  std::vector<float> mass(x.n_rows, 0.0f);
  expect_error(measure_joint_variance(bank, encoders, x, mass).error(), ErrorKind::InvalidInput,
               "joint variance needs positive finite row mass");
  BinnedMatrix none = x;
  for (auto& c : none.columns) c.clear();
  none.n_rows = 0;
  expect_error(measure_joint_variance(bank, encoders, none, std::nullopt).error(), ErrorKind::InvalidInput,
               "joint variance needs positive finite row mass");
  // The masses now sum to -1, yet the error names the row, so the check of single rows comes
  // before the one on the total.
  mass[0] = -1.0f;
  expect_error(measure_joint_variance(bank, encoders, x, mass).error(), ErrorKind::InvalidInput,
               "joint variance mass row 0 must be finite and >= 0, got -1");
  // The span still begins with the negative mass, so this also shows that the length is checked
  // first.
  expect_error(measure_joint_variance(bank, encoders, x, std::span<const float>(mass).first(3)).error(),
               ErrorKind::ShapeMismatch, str_cat("joint variance mass len 3 != n_rows ", x.n_rows));

  // Row 1's bin lies outside every cell map; with mass 0 it is never evaluated.
  x.columns[0][1] = 250;
  std::fill(mass.begin(), mass.end(), 1.0f);
  mass[1] = 0.0f;
  EXPECT_TRUE(measure_joint_variance(bank, encoders, x, mass));
  // The successful call above rewrote the variances. Restoring the copy gives the failing call a
  // known state to be compared with.
  bank = before;
  mass[1] = 2.0f;
  ASSERT_FALSE(measure_joint_variance(bank, encoders, x, mass));
  EXPECT_EQ(bank, before);

  // A single evaluated row has no spread.
  std::fill(mass.begin(), mass.end(), 0.0f);
  // Row 1 keeps its bad bin, but the fill has set its mass back to 0, so it is skipped again.
  mass[7] = 3.0f;
  ASSERT_TRUE(measure_joint_variance(bank, encoders, x, mass));
  for (const EffectTable& t : bank.tables) EXPECT_EQ(t.variance, 0.0);
  EXPECT_EQ(bank.joint_total_variance, 0.0);
}

TEST(ShapRaw, SplitsEveryEffectEquallyAndSumsToTheScore) {
  const FittedBank& b = fitted_bank();
  const TableBank& bank = b.phases.bank;
  // Points into the shared bank, not into a copy, so it stays valid when alone gets a new table
  // list below.
  const EffectTable* triple = nullptr;
  for (const EffectTable& t : bank.tables)
    if (t.u.size() == 3) triple = &t;
  ASSERT_NE(triple, nullptr);
  // An ASSERT inside the lambda ends that one call; the remaining tuples are still visited.
  test::for_every_tuple(b.phases.grids, [&](std::span<const std::uint32_t> x) {
    auto phi = shap_raw(bank, x);
    ASSERT_TRUE(phi);
    ASSERT_EQ(phi->size(), bank.merged_grids.size());
    double sum = 0.0;
    for (double p : *phi) sum += p;
    EXPECT_NEAR(sum, test::bank_at(bank, x) - bank.f0, 1e-12);
  });
  // One order-3 effect alone: a third of its value to each feature.
  TableBank alone = bank;
  alone.tables = {*triple};
  std::vector<std::uint32_t> x(bank.merged_grids.size(), 1);
  const double v = *triple->value_at_cells(x);
  const std::vector<double> phi = *shap_raw(alone, x);
  for (std::size_t r = 0; r < phi.size(); ++r) {
    const bool in = std::find(triple->u.begin(), triple->u.end(), FeatureId{static_cast<std::uint32_t>(r)}) !=
                    triple->u.end();
    EXPECT_EQ(phi[r], in ? v / 3.0 : 0.0);
  }
  // phi has one slot per merged grid. Three distinct features include an id of at least 2, which
  // one slot cannot hold, so an error is due instead of a write past the end.
  alone.merged_grids.resize(1);
  expect_error(shap_raw(alone, x).error(), ErrorKind::Internal, "shap raw index escaped phi");
}

}  // namespace
}  // namespace vostrel
