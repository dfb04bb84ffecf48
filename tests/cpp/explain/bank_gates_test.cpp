// The gated checks of a finished bank: mass conservation (with its factored
// tree mass against the tuple-by-tuple oracle), reconstruction, variance sum
// and the three-way agreement, on fitted and hand-made models, each failing
// on a corrupted bank.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "explain/driver.hpp"
#include "explain/driver_fixture.hpp"
#include "explain/gate_runner.hpp"
#include "explain/gates.hpp"
#include "explain/shed_fixture.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A serve matrix on the model's own grids with random codes.
BinnedMatrix random_serve(const Model& m, std::size_t n_rows, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  BinnedMatrix x;
  x.n_rows = static_cast<std::uint32_t>(n_rows);
  x.grids = m.grids;
  x.provenance = m.provenance;
  for (const BorderGrid& g : m.grids) {
    std::uniform_int_distribution<int> bin(0, g.n_bins - 1);
    std::vector<std::uint8_t> col(n_rows);
    for (auto& c : col) c = static_cast<std::uint8_t>(bin(gen));
    x.columns.push_back(std::move(col));
  }
  return x;
}

// The model's mass computed as written: every tuple of each tree's raw
// features' merged cells, leaf x (1.0 x w_0 x w_1 x ...).
double brute_force_mass(const Model& m, const AxisWeights& w) {
  const MergedGrids grids = merge_model_grids(m).value();
  double total = static_cast<double>(m.f0);
  for (const WeightedTree& wt : m.trees) {
    const FeatureSet support = support_of_splits(m.provenance, wt.tree.splits).value();
    std::vector<std::uint32_t> raws, n, cells(support.size(), 0);
    for (FeatureId id : support) {
      raws.push_back(id.value);
      n.push_back(static_cast<std::uint32_t>(merged_cell_count(grids.by_raw[id.value])));
    }
    double sum = 0.0;
    for (;;) {
      const std::uint32_t leaf = tree_leaf_of_cells(m.provenance, wt.tree.splits, grids, raws, cells).value();
      double r = 1.0;
      for (std::size_t i = 0; i < raws.size(); ++i) r *= w.weights[raws[i]][cells[i]];
      sum += static_cast<double>(wt.tree.leaves[leaf]) * r;
      std::size_t k = cells.size();
      while (k-- > 0) {
        if (++cells[k] < n[k]) break;
        cells[k] = 0;
      }
      if (k == static_cast<std::size_t>(-1)) break;
    }
    total += sum * static_cast<double>(wt.weight);
  }
  return total;
}

// n raw features of `cells` merged cells each and one depth-d tree splitting
// each of the first d features once.
Model one_deep_tree(std::size_t n_raw, std::size_t cells, std::size_t depth, std::uint64_t seed) {
  Model m = test::bare_model(n_raw, cells - 2);
  std::mt19937_64 gen(seed);
  std::vector<Split> splits;
  for (std::size_t l = 0; l < depth; ++l)
    splits.push_back({static_cast<std::uint32_t>(l), static_cast<std::uint8_t>(1 + gen() % (cells - 2)),
                      (gen() & 1u) != 0});
  m.trees.push_back(test::tree_of(std::move(splits), gen, 0.5f));
  return m;
}

TEST(MassGate, FactoredTreeMassAgreesWithTheTupleOracle) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Model m = test::bare_model(4, 5);
    std::mt19937_64 gen(seed);
    test::add_random_trees(m, 25, 6, gen);  // repeats of one feature in a tree included
    const MergedGrids grids = merge_model_grids(m).value();
    const AxisWeights w = test::random_weights(grids, gen);
    const double oracle = brute_force_mass(m, w);
    double factored = static_cast<double>(m.f0);
    for (const WeightedTree& wt : m.trees)
      factored += tree_mass(m, wt, grids, w).value() * static_cast<double>(wt.weight);
    EXPECT_LE(std::fabs(factored - oracle), 1e-12 * std::max(1.0, std::fabs(oracle)));
    EXPECT_TRUE(check_mass_conservation(m, oracle, w));
  }
}

// Eight features of 30 merged cells under one depth-8 tree: 6.6e11 tuples
// as written, a few hundred cells and leaves in factored form.
TEST(MassGate, DeepWideTreeInFactoredForm) {
  const Model big = one_deep_tree(8, 30, 8, 5);
  const MergedGrids grids = merge_model_grids(big).value();
  std::mt19937_64 gen(6);
  const AxisWeights w = test::random_weights(grids, gen);
  const double mass = tree_mass(big, big.trees[0], grids, w).value();
  EXPECT_TRUE(std::isfinite(mass));
  EXPECT_TRUE(check_mass_conservation(big, static_cast<double>(big.f0) + mass * 0.5, w));
  // The same tree on a twin of 4 cells per feature, against the oracle.
  const Model twin = one_deep_tree(8, 4, 8, 5);
  const MergedGrids tg = merge_model_grids(twin).value();
  const AxisWeights tw = test::random_weights(tg, gen);
  const double oracle = brute_force_mass(twin, tw);
  const double got = static_cast<double>(twin.f0) + tree_mass(twin, twin.trees[0], tg, tw).value() * 0.5;
  EXPECT_LE(std::fabs(got - oracle), 1e-12 * std::max(1.0, std::fabs(oracle)));
}

TEST(MassGate, EdgeCasesAndTexts) {
  Model m = test::bare_model(3, 3, 0.25f);
  const MergedGrids grids = merge_model_grids(m).value();
  AxisWeights w;
  w.weights = {{0.2, 0.3, 0.5}, {0.5, 0.5}, {1.0}};
  const double tol = gate_tolerance(m);
  // No trees and no corrections: M = f0; exactly tol away passes, more fails.
  EXPECT_TRUE(check_mass_conservation(m, 0.25, w));
  EXPECT_TRUE(check_mass_conservation(m, 0.25 + tol, w));
  for (const double off : {0.25 + 2.0 * tol, kNaN, std::numeric_limits<double>::infinity()}) {
    auto r = check_mass_conservation(m, off, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvariantViolated);
    EXPECT_EQ(r.error().invariant, Invariant::MassConservation);
  }
  // One tree on raw 0 splitting twice: M = f0 + alpha x sum_c w[c] leaf(c).
  std::mt19937_64 gen(3);
  m.trees.push_back(test::tree_of({{0, 1, false}, {0, 2, true}}, gen, 0.5f));
  const MergedGrids g2 = merge_model_grids(m).value();
  ASSERT_EQ(merged_cell_count(g2.by_raw[0]), 4u);
  w.weights[0] = {0.1, 0.2, 0.3, 0.4};
  double want = 0.0;
  const std::vector<std::uint32_t> support = {0};
  for (std::uint32_t c = 0; c < 4; ++c) {
    const std::uint32_t cell[] = {c};
    want += w.weights[0][c] *
            static_cast<double>(m.trees[0].tree.leaves[tree_leaf_of_cells(m.provenance, m.trees[0].tree.splits, g2,
                                                                          support, cell)
                                                           .value()]);
  }
  EXPECT_TRUE(check_mass_conservation(m, 0.25 + 0.5 * want, w));
  EXPECT_FALSE(check_mass_conservation(m, 0.25 + 0.5 * want + 2.0 * gate_tolerance(m), w));

  struct Case {
    const char* what;
    std::function<void(Model&, AxisWeights&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"weights missing", [](Model&, AxisWeights& w) { w.weights.resize(0); }, "weight cache missing raw feature 0"},
      {"weights short", [](Model&, AxisWeights& w) { w.weights[0].pop_back(); }, "mass cell escaped axis weights"},
      {"leaves short", [](Model& m, AxisWeights&) { m.trees[0].tree.leaves.resize(2); },
       "mass: oblivious leaf index 2 escaped 0..2"},
      {"correction axis", [](Model& m, AxisWeights&) { m.correction = CorrectionBank{{CorrectionTable{{7}, {2}, {}, {1, 2}}}}; },
       "correction mass axis 7 absent from provenance"},
      {"correction values", [](Model& m, AxisWeights&) { m.correction = CorrectionBank{{CorrectionTable{{1}, {2}, {}, {1}}}}; },
       "correction mass flat index escaped values"},
      {"correction cell", [](Model& m, AxisWeights&) { m.correction = CorrectionBank{{CorrectionTable{{1}, {3}, {}, {1, 2, 3}}}}; },
       "correction mass cell escaped axis weights"},
      {"correction rank", [](Model& m, AxisWeights&) { m.correction = CorrectionBank{{CorrectionTable{{1}, {}, {}, {1}}}}; },
       "correction mass tuple shorter than support"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model mm = m;
    AxisWeights ww = w;
    c.edit(mm, ww);
    expect_error(check_mass_conservation(mm, 0.0, ww).error(), ErrorKind::Internal, c.message);
  }
  // A correction table adds sum weight x value over its cells, mean zero or not;
  // an empty shape adds its one value.
  Model mc = m;
  mc.correction = CorrectionBank{{CorrectionTable{{0, 1}, {4, 2}, {}, {1, 2, 3, 4, 5, 6, 7, 8}},
                                  CorrectionTable{{}, {}, {}, {0.125}}}};
  double corr = 0.0;
  for (std::uint32_t a = 0; a < 4; ++a)
    for (std::uint32_t b = 0; b < 2; ++b) corr += w.weights[0][a] * w.weights[1][b] * (1.0 + a * 2 + b);
  EXPECT_TRUE(check_mass_conservation(mc, 0.25 + 0.5 * want + corr + 0.125, w));
  EXPECT_FALSE(check_mass_conservation(mc, 0.25 + 0.5 * want, w));
}

struct Built {
  TableBank bank;
  AxisWeights weights;
};

Built build(const Model& m, const BinnedMatrix& x, bool gated = false) {
  auto bank = explain_model(m, x, RefMeasure::product_marginals(1.0f), test::policy_of(OverflowPolicy::Mode::Factored),
                            gated, std::nullopt);
  EXPECT_TRUE(bank) << to_string(bank.error());
  const MergedGrids grids = merge_model_grids(m).value();
  Built b{bank ? std::move(*bank) : TableBank{}, build_weights(x, grids, RefMeasure::product_marginals(1.0f), std::nullopt).value()};
  return b;
}

const test::Interacting& f1() {
  static const test::Interacting f = test::interacting(2000, 5, 60, 4, 4, 8, 1);
  return f;
}

using test::Gate;
using test::run_gate;

struct CorruptCase {
  const char* name;
  // tol: the tuple gates' tolerance at the model's scale; vtol: the variance
  // gate's, 16 x the gate tolerance x the bank's variance.
  std::function<void(TableBank&, double tol, double vtol)> edit;
  std::vector<Gate> fail;  // the others pass
};

// Each corruption of a passing fitted bank fails exactly the gates listed.
TEST(BankGates, CorruptedFittedBanksFail) {
  const test::Interacting& f = f1();
  const Built b = build(f.model, f.data.design);
  ASSERT_FALSE(b.bank.factored.empty());
  const double tol = gate_tolerance(f.model) * score_scale(f.model).value();
  double x = 0.0;
  for (const EffectTable& t : b.bank.tables) x += t.variance;
  for (const FactoredEffect& e : b.bank.factored) x += e.variance;
  const double vtol = 16.0 * gate_tolerance(f.model) * std::fmax(1.0, x);
  const std::vector<CorruptCase> cases = {
      {"intact", [](TableBank&, double, double) {}, {}},
      {"f0 by 2 tol", [](TableBank& bank, double t, double) { bank.f0 += 2.0 * t; },
       {Gate::Mass, Gate::Reconstruction, Gate::ThreeWay}},
      {"f0 NaN", [](TableBank& bank, double, double) { bank.f0 = kNaN; },
       {Gate::Mass, Gate::Reconstruction, Gate::ThreeWay}},
      {"one table cell", [](TableBank& bank, double t, double) {
         std::get<Tensor::Dense>(bank.tables[1].values.data).values[1] += 4.0 * t;
       }, {Gate::Reconstruction, Gate::ThreeWay}},
      {"NaN table cell", [](TableBank& bank, double, double) {
         std::get<Tensor::Dense>(bank.tables.back().values.data).values[0] = kNaN;
       }, {Gate::Reconstruction, Gate::ThreeWay}},
      {"one box corner", [](TableBank& bank, double t, double) { bank.factored[0].boxes[0].p[0] += 4.0 * t; },
       {Gate::Reconstruction, Gate::ThreeWay}},
      {"stored variance", [](TableBank& bank, double, double v) { bank.tables[0].variance += 17.0 / 16.0 * v; },
       {Gate::Variance}},
      {"factored variance", [](TableBank& bank, double, double v) { bank.factored[0].variance -= 17.0 / 16.0 * v; },
       {Gate::Variance}},
      {"NaN variance", [](TableBank& bank, double, double) { bank.tables[2].variance = kNaN; }, {Gate::Variance}},
      {"variance within 16 tol", [](TableBank& bank, double, double v) { bank.tables[0].variance += 0.25 * v; }, {}},
  };
  // Indexed by Gate.
  const Invariant names[] = {Invariant::Decomposability, Invariant::MassConservation, Invariant::Reconstruction,
                             Invariant::VarianceSum, Invariant::ThreeWayEqual};
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    TableBank bank = b.bank;
    c.edit(bank, tol, vtol);
    for (const Gate g : {Gate::Mass, Gate::Reconstruction, Gate::Variance, Gate::ThreeWay}) {
      SCOPED_TRACE(static_cast<int>(g));
      const Result<void> r = run_gate(g, f.model, bank, b.weights);
      const bool should_fail = std::find(c.fail.begin(), c.fail.end(), g) != c.fail.end();
      EXPECT_EQ(!r, should_fail);
      if (!r) {
        EXPECT_EQ(r.error().kind, ErrorKind::InvariantViolated);
        EXPECT_EQ(r.error().invariant, names[static_cast<int>(g)]);
        EXPECT_TRUE(r.error().message.empty());
      }
    }
  }
}

// A treeless model's bank has no effects: W = S = f0 at every tuple.
TEST(BankGates, BankWithoutEffectsComparesTheIntercept) {
  Model m = test::bare_model(2, 3, 0.75f);
  const BinnedMatrix x = random_serve(m, 50, 1);
  const Built b = build(m, x);
  EXPECT_TRUE(b.bank.tables.empty());
  for (const Gate g : {Gate::Mass, Gate::Reconstruction, Gate::Variance, Gate::ThreeWay})
    EXPECT_TRUE(run_gate(g, m, b.bank, b.weights));
  TableBank off = b.bank;
  off.f0 += 1e-3;
  EXPECT_FALSE(check_reconstruction(m, off));
  EXPECT_FALSE(check_three_way_equal(m, off));
}

// Six features of 11 merged cells: 1.8e6 tuples, so the variance is sampled
// and a discrepancy within 5% of |v| + |X| passes.
TEST(BankGates, SampledVarianceAllowsFivePercent) {
  Model m = test::bare_model(6, 9);
  std::mt19937_64 gen(8);
  for (std::uint32_t a = 0; a < 6; ++a)
    for (std::uint8_t b = 1; b <= 9; ++b) m.trees.push_back(test::tree_of({{a, b, false}}, gen, 0.2f));
  const BinnedMatrix x = random_serve(m, 400, 2);
  const Built b = build(m, x, true);
  ASSERT_EQ(sweep_tuple_product(sweep_cell_counts(gate_raw_features(m, b.bank.tables).value(),
                                                  merge_model_grids(m).value())
                                    .value()),
            1771561u);
  for (const auto& [scale, passes] : {std::pair{1.02, true}, std::pair{0.98, true}, std::pair{1.25, false},
                                      std::pair{0.75, false}}) {
    SCOPED_TRACE(scale);
    TableBank bank = b.bank;
    for (EffectTable& t : bank.tables) t.variance *= scale;
    EXPECT_EQ(check_variance_sum(m, bank, b.weights).has_value(), passes);
  }
  // NaN and negative weights are never drawn: the same as zero weights there.
  AxisWeights w = b.weights;
  AxisWeights z = b.weights;
  w.weights[2][1] = kNaN;
  w.weights[4][3] = -0.5;
  z.weights[2][1] = 0.0;
  z.weights[4][3] = 0.0;
  for (const double scale : {1.0, 1.25}) {
    TableBank bank = b.bank;
    for (EffectTable& t : bank.tables) t.variance *= scale;
    EXPECT_EQ(check_variance_sum(m, bank, w).has_value(), check_variance_sum(m, bank, z).has_value());
  }
  // Zero weight on every cell of an axis cannot be sampled.
  w = b.weights;
  std::fill(w.weights[3].begin(), w.weights[3].end(), 0.0);
  expect_error(check_variance_sum(m, b.bank, w).error(), ErrorKind::Internal,
               "variance sampler: axis has non-positive total weight");
}

TEST(BankGates, VarianceExactModeTexts) {
  const test::Interacting& f = f1();
  const Built b = build(f.model, f.data.design);
  AxisWeights w = b.weights;
  EXPECT_TRUE(check_variance_sum(f.model, b.bank, w));
  // Zero-weight tuples are skipped; with every tuple at zero no weight is left.
  std::fill(w.weights[1].begin(), w.weights[1].end(), 0.0);
  expect_error(check_variance_sum(f.model, b.bank, w).error(), ErrorKind::Internal,
               "variance check accumulated non-positive total weight");
  w = b.weights;
  w.weights.resize(2);
  expect_error(check_variance_sum(f.model, b.bank, w).error(), ErrorKind::Internal,
               "weight cache missing raw feature 2");
  w = b.weights;
  w.weights[4].pop_back();
  expect_error(check_variance_sum(f.model, b.bank, w).error(), ErrorKind::Internal,
               "joint-weight cell escaped axis weights");
}

// A hand-built model with cell corrections: F includes them, the bank
// carries them in its tables, and the gated build passes at every width.
TEST(BankGates, CellCorrectionModelPassesGated) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    Model m = test::bare_model(4, 4);
    std::mt19937_64 gen(seed);
    test::add_random_trees(m, 12, 4, gen);
    const MergedGrids grids = merge_model_grids(m).value();
    m.correction = CorrectionBank{{test::merged_correction(m, grids, {0, 2}, gen),
                                   test::merged_correction(m, grids, {1, 2, 3}, gen)}};
    const BinnedMatrix x = random_serve(m, 300, seed);
    auto run = [&] {
      return explain_model(m, x, RefMeasure::product_marginals(1.0f),
                           test::policy_of(OverflowPolicy::Mode::Factored), true, std::nullopt);
    };
    const auto one = test::at_width(1, run);
    ASSERT_TRUE(one) << to_string(one.error());
    const auto four = test::at_width(4, run);
    ASSERT_TRUE(four);
    EXPECT_TRUE(*one == *four);
    // Without the corrections the same bank no longer reconstructs the model.
    Model bare = m;
    bare.correction.reset();
    EXPECT_FALSE(check_reconstruction(bare, *one));
    EXPECT_FALSE(check_mass_conservation(bare, one->f0, build_weights(x, grids, RefMeasure::product_marginals(1.0f),
                                                                      std::nullopt)
                                                           .value()));
  }
}

}  // namespace
}  // namespace vostrel
