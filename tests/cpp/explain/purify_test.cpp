// The purification cascade: order, closure, purity and exact reconstruction,
// the sparse density cap, and bit-identical banks at every pool width.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "explain/phases_fixture.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;
// Supports by their raw ids.
constexpr auto* fs = &test::support_of;
using test::grids_of;
using Mode = OverflowPolicy::Mode;

// Draws each raw feature's weights from [0.05, 1.0) and divides them by their own sum, so every
// axis sums to 1 up to rounding. The lower bound keeps each weight strictly positive, so no cell
// drops out of a weighted mean. The measure is only a label that purify copies into the bank's w;
// the weights are not derived from it.
AxisWeights random_weights(const MergedGrids& grids, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(0.05, 1.0);
  AxisWeights w;
  w.measure = RefMeasure::product_marginals(1.0f);
  for (const MergedGrid& g : grids.by_raw) {
    std::vector<double> v(merged_cell_count(g));
    double s = 0.0;
    for (double& x : v) s += (x = u(gen));
    for (double& x : v) x /= s;
    w.weights.push_back(std::move(v));
  }
  return w;
}

// Lays values out in row-major order, the last feature of u varying fastest, so values needs one
// entry per cell of the product grid. The grids must cover every id in u, because the lookups are
// dereferenced directly. With sparse set, the same cells are stored again in a sparse tensor.
RawTable raw_table(const MergedGrids& grids, const FeatureSet& u, std::vector<double> values, bool sparse = false) {
  RawTable t;
  t.support = u;
  std::vector<std::uint64_t> extents;
  for (FeatureId id : u) {
    t.axes.push_back(*merged_axis_id(grids, id.value));
    extents.push_back(merged_cell_count(grids.by_raw[id.value]));
  }
  t.values = *Tensor::from_values(extents, std::move(values));
  if (sparse) {
    Tensor s = *Tensor::sparse_zeros(extents);
    std::vector<std::uint64_t> coord(extents.size(), 0);
    const std::vector<double>& v = std::get<Tensor::Dense>(t.values.data).values;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Peels the coordinate off the flat index from the last axis backwards. With extents 3, 4, 5
      // and i = 37: 37 % 5 = 2, then 7 % 4 = 3, then 1 % 3 = 1, giving (1, 3, 2).
      std::size_t rem = i;
      for (std::size_t k = extents.size(); k-- > 0;) {
        coord[k] = rem % extents[k];
        rem /= extents[k];
      }
      EXPECT_TRUE(s.set(coord, v[i]));
    }
    // The dense storage is replaced only after the loop, because v refers into it until then.
    t.values = std::move(s);
  }
  return t;
}

std::vector<double> random_values(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(gen);
  return v;
}

// Largest |weighted sum along one axis| over every table, axis and slice.
double worst_impurity(const TableBank& bank, const AxisWeights& w) {
  double worst = 0.0;
  for (const EffectTable& t : bank.tables) {
    const std::vector<double> v = *t.values.to_dense();
    const std::vector<std::uint32_t>& shape = t.values.shape;
    for (std::size_t b = 0; b < shape.size(); ++b) {
      // Row-major strides around axis b: inner counts the cells behind it, outer those in front.
      // For shape 3, 4, 5 and b = 1 they are 5 and 3, and cell (2, 1, 3) sits at (2 * 4 + 1) * 5 +
      // 3 = 48.
      std::size_t inner = 1, outer = 1;
      for (std::size_t k = b + 1; k < shape.size(); ++k) inner *= shape[k];
      for (std::size_t k = 0; k < b; ++k) outer *= shape[k];
      // Weights are indexed by raw id, not by position in the table: axis 1 of {0, 2} reads the
      // weights of feature 2.
      const std::vector<double>& wb = w.weights[t.u[b].value];
      for (std::size_t a = 0; a < outer; ++a)
        for (std::size_t c = 0; c < inner; ++c) {
          double s = 0.0;
          for (std::size_t j = 0; j < shape[b]; ++j) s += wb[j] * v[(a * shape[b] + j) * inner + c];
          worst = std::max(worst, std::fabs(s));
        }
    }
  }
  return worst;
}

// Checks only the supports one feature smaller, which is enough because those are checked in turn:
// {0, 1, 2} demands {0, 1}, and {0, 1} demands {0}. Order-1 supports are skipped, since below them
// there is only the intercept f0.
bool closed_downwards(const TableBank& bank) {
  std::set<FeatureSet> have;
  for (const EffectTable& t : bank.tables) have.insert(t.u);
  for (const FeatureSet& u : have)
    for (std::size_t b = 0; u.size() > 1 && b < u.size(); ++b)
      if (!have.contains(support_without_axis(u, b))) return false;
  return true;
}

TEST(Purify, ASingleTripleBecomesSevenPureTablesWithTheSameSum) {
  const MergedGrids grids = grids_of({3, 4, 5});
  const AxisWeights w = random_weights(grids, 2);
  RawTables raw;
  raw.emplace(fs({0, 1, 2}), raw_table(grids, fs({0, 1, 2}), random_values(60, 3)));
  // purify consumes the raw tables, so this copy remains as the reference for the reconstruction
  // check at the end.
  const RawTables input = raw;
  auto bank = purify(0.5, std::move(raw), w, grids, std::nullopt);
  ASSERT_TRUE(bank) << to_string(bank.error());

  // Supports sort lexicographically and not by order, so the triple stands between {0, 1} and {0,
  // 2}. Tests that index bank.tables directly depend on this.
  std::vector<FeatureSet> order;
  for (const EffectTable& t : bank->tables) order.push_back(t.u);
  EXPECT_EQ(order, (std::vector<FeatureSet>{fs({0}), fs({0, 1}), fs({0, 1, 2}), fs({0, 2}), fs({1}), fs({1, 2}),
                                            fs({2})}));
  for (const EffectTable& t : bank->tables) {
    EXPECT_TRUE(t.values.is_dense());
    // In an effect table u names the features, while support is a tensor of masses. Purification
    // is given no masses here, so it must leave zeros in the shape of the values.
    EXPECT_TRUE(t.support.is_dense());
    EXPECT_EQ(t.support.shape, t.values.shape);
    for (double s : std::get<Tensor::Dense>(t.support.data).values) EXPECT_EQ(s, 0.0);
    EXPECT_EQ(t.variance, *table_variance(t.u, t.values, w));
    ASSERT_EQ(t.axes.size(), t.u.size());
    for (std::size_t k = 0; k < t.u.size(); ++k) EXPECT_EQ(t.axes[k], *merged_axis_id(grids, t.u[k].value));
    EXPECT_FALSE(t.se_band.has_value());
  }
  EXPECT_LE(worst_impurity(*bank, w), 1e-12);
  EXPECT_EQ(bank->merged_grids, *merged_grid_border_grids(grids));
  EXPECT_EQ(bank->w, w.measure);
  EXPECT_TRUE(bank->factored.empty());
  // The reference needs the same starting intercept, 0.5, as the purify call; otherwise every
  // tuple would be off by a constant.
  const Accumulation acc{0.5, input, {}};
  test::for_every_tuple(grids, [&](std::span<const std::uint32_t> x) {
    EXPECT_NEAR(test::bank_at(*bank, x), test::raw_sum_at(acc, x), 1e-12);
  });
}

TEST(Purify, APairOfItsFirstAxisAloneEndsAllZero) {
  const MergedGrids grids = grids_of({3, 4});
  const AxisWeights w = random_weights(grids, 5);
  const std::vector<double> a{1.0, -2.0, 3.5};
  std::vector<double> v;
  // Repeats each entry of a across the four cells of the second axis. The weighted row means are
  // then a itself, and subtracting them leaves nothing for the pair or for feature 1.
  for (double x : a)
    for (int j = 0; j < 4; ++j) v.push_back(x);
  RawTables raw;
  raw.emplace(fs({0, 1}), raw_table(grids, fs({0, 1}), v));
  auto bank = purify(0.0, std::move(raw), w, grids, std::nullopt);
  ASSERT_TRUE(bank);
  ASSERT_EQ(bank->tables.size(), 3u);
  // The tables are sorted {0}, {0, 1}, {1}, so index 1 is the pair and index 2 the second main
  // effect.
  for (double x : std::get<Tensor::Dense>(bank->tables[1].values.data).values) EXPECT_NEAR(x, 0.0, 1e-15);
  for (double x : std::get<Tensor::Dense>(bank->tables[2].values.data).values) EXPECT_NEAR(x, 0.0, 1e-15);
  const double mean = w.weights[0][0] * a[0] + w.weights[0][1] * a[1] + w.weights[0][2] * a[2];
  EXPECT_NEAR(bank->f0, mean, 1e-15);
  for (std::size_t c = 0; c < 3; ++c)
    EXPECT_NEAR(std::get<Tensor::Dense>(bank->tables[0].values.data).values[c], a[c] - mean, 1e-15);
}

TEST(Purify, MainEffectsOnlyMoveTheirMeansIntoTheInterceptInSupportOrder) {
  const MergedGrids grids = grids_of({3, 2, 4});
  const AxisWeights w = random_weights(grids, 8);
  RawTables raw;
  double want = 0.125;
  // want is built in ascending feature order from the same starting value because f0 is compared
  // exactly below. Floating-point addition is not associative, so another order, or adding the
  // products straight into want, could change the last bits.
  for (std::uint32_t r : {0u, 1u, 2u}) {
    const std::vector<double> v = random_values(merged_cell_count(grids.by_raw[r]), 20 + r);
    double mean = 0.0;
    for (std::size_t j = 0; j < v.size(); ++j) mean += v[j] * w.weights[r][j];
    want += mean;
    raw.emplace(fs({r}), raw_table(grids, fs({r}), v));
  }
  auto bank = purify(0.125, std::move(raw), w, grids, std::nullopt);
  ASSERT_TRUE(bank);
  EXPECT_EQ(bank->f0, want);
  // All-zero marginals still create the missing sub-supports and leave f0 alone.
  RawTables zero;
  // The 12 zeros fill the 3 x 4 grid of features 0 and 2. The three resulting tables are {0}, {0,
  // 2} and {2}; feature 1 appears in no raw table and gets none.
  zero.emplace(fs({0, 2}), raw_table(grids, fs({0, 2}), std::vector<double>(12, 0.0)));
  auto closed = purify(0.25, std::move(zero), w, grids, std::nullopt);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->tables.size(), 3u);
  EXPECT_EQ(closed->f0, 0.25);
}

// Sparse storage purifies to the dense result; under SparseFallback the cap
// on stored entries turns its densification into a budget error.
TEST(Purify, SparseTablesMatchDenseOnesUnlessTheDensityCapStopsThem) {
  const MergedGrids grids = grids_of({3, 4, 5});
  const AxisWeights w = random_weights(grids, 9);
  const std::vector<double> v = random_values(60, 10);
  // Rebuilds the input from the same v on each call, since purify consumes it, so runs differ only
  // in storage and policy.
  auto run = [&](bool sparse, std::optional<OverflowPolicy> p) {
    RawTables raw;
    raw.emplace(fs({0, 1, 2}), raw_table(grids, fs({0, 1, 2}), v, sparse));
    return purify(0.0, std::move(raw), w, grids, p);
  };
  auto dense = run(false, std::nullopt);
  ASSERT_TRUE(dense);
  // Neither a missing policy nor Error applies the density cap, so both must reproduce the dense
  // run exactly, down to the bits of f0 that == can see.
  for (std::optional<OverflowPolicy> p : {std::optional<OverflowPolicy>{}, std::optional{test::policy_of(Mode::Error)}}) {
    auto sparse = run(true, p);
    ASSERT_TRUE(sparse) << to_string(sparse.error());
    ASSERT_EQ(sparse->tables.size(), dense->tables.size());
    EXPECT_EQ(sparse->f0, dense->f0);
    for (std::size_t i = 0; i < dense->tables.size(); ++i) {
      const EffectTable& s = sparse->tables[i];
      EXPECT_EQ(*s.values.to_dense(), std::get<Tensor::Dense>(dense->tables[i].values.data).values);
      // A created sub-support is dense; the sparse input keeps its storage and an empty sparse support.
      EXPECT_EQ(s.values.is_sparse(), s.u.size() == 3);
      EXPECT_EQ(s.support.is_sparse(), s.u.size() == 3);
      EXPECT_EQ(s.variance, dense->tables[i].variance);
    }
  }
  // The reported 20 is 4 x 5, the grid of features 1 and 2 once feature 0 is summed out, and not
  // the 60 cells of the input.
  auto capped = run(true, test::policy_of(Mode::SparseFallback));
  ASSERT_FALSE(capped);
  EXPECT_EQ(to_string(capped.error()),
            "table budget exceeded: sparse decomposition density would materialize 20 cells (budget 2000000)");
}

TEST(Purify, CheckSparseDensity) {
  Tensor t = *Tensor::sparse_zeros(std::vector<std::uint64_t>{10, 10});
  OverflowPolicy p = test::policy_of(Mode::SparseFallback);
  for (std::uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(t.set(std::vector<std::uint64_t>{0, i}, 1.0));
  EXPECT_TRUE(check_sparse_density(t, p));  // 5 = floor(100 x 0.05)
  // The cap is inclusive: five stored entries in 100 cells pass, and this sixth one crosses it.
  ASSERT_TRUE(t.set(std::vector<std::uint64_t>{1, 0}, 1.0));
  auto err = check_sparse_density(t, p);
  ASSERT_FALSE(err);
  // The error carries the tensor's full cell count, not the six stored entries.
  EXPECT_EQ(err.error().cells, 100u);
  // The over-full tensor passes when no policy is given or the policy is not SparseFallback. A
  // dense tensor passes even under SparseFallback, although all its cells are materialized.
  EXPECT_TRUE(check_sparse_density(t, std::nullopt));
  EXPECT_TRUE(check_sparse_density(t, test::policy_of(Mode::Factored)));
  EXPECT_TRUE(check_sparse_density(*Tensor::zeros(std::vector<std::uint64_t>{10}), p));
}

TEST(Purify, MissingWeightsAndGridsAreInternal) {
  const MergedGrids grids = grids_of({3, 4});
  AxisWeights w = random_weights(grids, 1);
  // Removes the weights of feature 1 while its grid stays, so the weight lookup is the one that
  // fails.
  w.weights.pop_back();
  RawTables raw;
  raw.emplace(fs({0, 1}), raw_table(grids, fs({0, 1}), random_values(12, 1)));
  expect_error(purify(0.0, raw, w, grids, std::nullopt).error(), ErrorKind::Internal,
               "weight cache missing raw feature 1");
  // Here the weights cover both features and the grids stop at feature 0, so the grid lookup fails
  // instead. raw is still usable because the first call received a copy.
  const MergedGrids short_grids = grids_of({3});
  expect_error(purify(0.0, raw, random_weights(grids, 1), short_grids, std::nullopt).error(), ErrorKind::Internal,
               "merged grid missing raw feature 1");
}

// Compares bit patterns because == treats 0.0 and -0.0 as equal and would hide a difference
// between pool widths. Both banks must hold dense values, as std::get throws on sparse ones.
bool same_bits(const TableBank& a, const TableBank& b) {
  if (std::bit_cast<std::uint64_t>(a.f0) != std::bit_cast<std::uint64_t>(b.f0)) return false;
  if (a.tables.size() != b.tables.size()) return false;
  for (std::size_t i = 0; i < a.tables.size(); ++i) {
    const EffectTable& x = a.tables[i];
    const EffectTable& y = b.tables[i];
    if (x.u != y.u || std::bit_cast<std::uint64_t>(x.variance) != std::bit_cast<std::uint64_t>(y.variance))
      return false;
    const auto& xv = std::get<Tensor::Dense>(x.values.data).values;
    const auto& yv = std::get<Tensor::Dense>(y.values.data).values;
    // The sizes are compared first so that memcmp stays inside both buffers.
    if (xv.size() != yv.size() || std::memcmp(xv.data(), yv.data(), xv.size() * sizeof(double)) != 0) return false;
    if (!(x.support == y.support)) return false;
  }
  return a == b;
}

// A fitted model's bank: closed downwards, pure, reproducing the model at
// every tuple, and the same bits at pool widths 1, 2 and 4.
TEST(Purify, FittedModelBankIsPureExactAndWidthIndependent) {
  const test::Fitted f = test::fitted(3000, 4, 60, 3, 10, 21);
  std::vector<float> mass(f.data.design.n_rows);
  // Masses cycle through 0.5, 1.5, up to 6.5, so rows count unequally and none has zero mass.
  for (std::size_t r = 0; r < mass.size(); ++r) mass[r] = 0.5f + static_cast<float>(r % 7);
  for (const RefMeasure& measure :
       {RefMeasure::product_marginals(1.0f), RefMeasure::exposure_marginals(0.001f), RefMeasure::uniform()}) {
    auto run = [&](std::size_t width) {
      return test::at_width(width, [&] {
        return test::run_phases(f.model, f.data.design, measure, test::policy_of(Mode::Error), mass);
      });
    };
    auto one = run(1);
    ASSERT_TRUE(one) << to_string(one.error());
    const TableBank& bank = one->bank;
    EXPECT_TRUE(closed_downwards(bank));
    EXPECT_LE(worst_impurity(bank, one->weights), 1e-12);
    // Without a triple in the fitted model the checks would never exercise the third-order
    // cascade, so its presence is asserted.
    bool has_triple = false;
    for (const EffectTable& t : bank.tables) has_triple |= t.u.size() == 3;
    EXPECT_TRUE(has_triple);
    test::for_every_tuple(one->grids, [&](std::span<const std::uint32_t> x) {
      const double want = test::model_at(f.model, one->grids, x);
      // The tolerance grows with the prediction: for want = 9 it is 1e-9.
      EXPECT_NEAR(test::bank_at(bank, x), want, 1e-10 * (1.0 + std::fabs(want)));
    });
    for (std::size_t width : {2u, 4u}) {
      auto other = run(width);
      ASSERT_TRUE(other);
      EXPECT_TRUE(same_bits(other->bank, bank)) << width;
    }
  }
}

}  // namespace
}  // namespace vostrel
