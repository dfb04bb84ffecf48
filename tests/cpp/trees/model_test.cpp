/*
 * Checks that models, single and multiclass, are validated and scored as promised, and that a
 * binned matrix is matched against its model first. The tests start from the small valid model of
 * base_model; those that need rows take a random matrix from matrix_for, which copies the model's
 * grids and provenance so the two agree. The table-driven rejection tests break that agreement
 * with an edit and compare the whole error text, which pins both the wording and which rule
 * reports first. The scoring tests compare exact floats between two routes to the same score, with
 * a small tolerance just for probability sums.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "engine/mod/model.hpp"
#include "fixtures.hpp"
#include "scoring/multiclass.hpp"
#include "scoring/predict.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_trees;

// Borders run 0, 0.5, 1.0 and so on, so they ascend strictly and are exact in binary. The bin
// count is two above the border count: grid_with(3) has borders 0, 0.5, 1.0 and 5 bins.
BorderGrid grid_with(std::size_t n_borders) {
  BorderGrid g;
  for (std::size_t i = 0; i < n_borders; ++i) g.borders.push_back(static_cast<float>(i) * 0.5f);
  g.n_bins = static_cast<std::uint16_t>(n_borders + 2);
  return g;
}

// Three numeric axes with 3, 4 and 5 bins; one depth-3 tree over raw 0..2.
Model base_model() {
  Model m;
  m.f0 = 0.25f;
  m.grids = {grid_with(1), grid_with(2), grid_with(3)};
  for (std::uint32_t a = 0; a < 3; ++a) {
    m.provenance.push_back(AxisProvenance{a, AxisKind::numeric()});
    m.schema.feature_names.push_back("f" + std::to_string(a));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  WeightedTree wt;
  wt.weight = 0.5f;
  // Depth, splits and leaves must change together: three splits, one per level, and 2^3 = 8
  // leaves.
  wt.tree.depth = 3;
  // Each split names a grid, the highest bin of its lower side and the side for missing values.
  // The bins 1, 2 and 3 stay below the grids' 3, 4 and 5 bins.
  wt.tree.splits = {{0, 1, false}, {1, 2, true}, {2, 3, false}};
  wt.tree.leaves = {0.1f, -0.2f, 0.3f, 0.4f, -0.5f, 0.6f, 0.7f, -0.8f};
  m.trees.push_back(wt);
  // The lowest version accepted for these contents; adding a depth-4 tree raises the minimum to 3.
  m.schema_version = 2;
  return m;
}

// Codes are drawn modulo the grid's bin count, so each lies inside its grid, and a given seed
// repeats the same matrix. A grid with zero bins would divide by zero here, and one with more than
// 256 would have its codes cut to a byte. The grids are copies, so a test can edit the matrix
// without touching the model.
BinnedMatrix matrix_for(const Model& m, std::size_t n, std::uint64_t seed) {
  BinnedMatrix x;
  x.grids = m.grids;
  x.provenance = m.provenance;
  x.n_rows = static_cast<std::uint32_t>(n);
  std::mt19937_64 rng(seed);
  for (const BorderGrid& g : m.grids) {
    std::vector<std::uint8_t> c(n);
    for (auto& v : c) v = static_cast<std::uint8_t>(rng() % g.n_bins);
    x.columns.push_back(std::move(c));
  }
  return x;
}

// One broken model: edit receives a fresh valid model and text is the complete expected message.
// The name becomes part of the test name, so it must be unique in the table and use just letters,
// digits and underscores.
struct ValidateCase {
  const char* name;
  std::function<void(Model&)> edit;
  const char* text;
};

class ModelValidate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ModelValidate, FirstFailureWithItsKindAndText) {
  Model m = base_model();
  // Proves the starting model valid, so the failure below can come from the edit alone.
  ASSERT_TRUE(validate(m).has_value());
  GetParam().edit(m);
  auto r = validate(m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), GetParam().text);
}

// Where an edit would trip several rules, the expected text shows which one reports first.
// Changing the order of checks in validate can therefore fail a case even though the model is
// still rejected.
INSTANTIATE_TEST_SUITE_P(
    Rules, ModelValidate,
    ::testing::Values(
        ValidateCase{"version8", [](Model& m) { m.schema_version = 8; },
                     "serialization: model schema_version 8 outside 2..=7 for this model's contents"},
        ValidateCase{"depth4_needs_3",
                     [](Model& m) {
                       WeightedTree t;
                       t.tree.depth = 4;
                       // The fourth split returns to grid 0, so the tree is one level deeper but
                       // still uses three distinct features and stays within the feature budget.
                       t.tree.splits = {{0, 1, false}, {1, 1, false}, {2, 1, false}, {0, 0, true}};
                       t.tree.leaves.assign(16, 0.0f);
                       m.trees.push_back(t);
                       m.f0 = NAN;  // never reached: the version rule comes first
                     },
                     "serialization: model schema_version 2 outside 3..=7 for this model's contents"},
        ValidateCase{"f0", [](Model& m) { m.f0 = INFINITY; }, "invalid input: model f0 must be finite, got inf"},
        ValidateCase{"prov_len", [](Model& m) { m.provenance.pop_back(); },
                     "shape mismatch: model grids len 3 != provenance len 2"},
        ValidateCase{"names", [](Model& m) { m.schema.feature_names.pop_back(); },
                     "shape mismatch: schema feature_names len 2 != grid count 3"},
        ValidateCase{"link", [](Model& m) { m.link = Link::Log; },
                     "invalid input: schema objective link does not match model link"},
        ValidateCase{"kind",
                     [](Model& m) { m.schema.feature_kinds[1] = AxisKind::categorical_ts(TsEncodingId{1}); },
                     "shape mismatch: schema feature_kinds[1] CategoricalTS { encoding: TsEncodingId(1) } != "
                     "provenance kind Numeric"},
        ValidateCase{"encoder",
                     [](Model& m) {
                       // Provenance and schema take the same new kind; otherwise the kind
                       // comparison would fail before the encoder lookup is reached.
                       m.provenance[2] = AxisProvenance{4, AxisKind::categorical_ts(TsEncodingId{0})};
                       m.schema.feature_kinds[2] = m.provenance[2].kind;
                     },
                     "invalid input: categorical axis 2 references missing encoder FeatureId(4)/TsEncodingId(0)"},
        ValidateCase{"grid_consistency", [](Model& m) { m.grids[0].n_bins = 2; },
                     "invalid input: grid 0 n_bins 2 inconsistent with 1 borders"},
        ValidateCase{"borders_equal", [](Model& m) { m.grids[2].borders[1] = m.grids[2].borders[0]; },
                     "invalid input: grid 2 borders must be strictly ascending"},
        ValidateCase{"alpha", [](Model& m) { m.trees[0].weight = NAN; },
                     "invalid input: tree 0 alpha must be finite, got NaN"},
        ValidateCase{"bin_le", [](Model& m) { m.trees[0].tree.splits[0].bin_le = 3; },
                     "invalid input: tree 0 split bin_le 3 outside grid 0 n_bins 3"},
        ValidateCase{"budget", [](Model& m) { m.trees[0].tree.splits.pop_back(); },
                     "invariant violated: FeatureBudget (I1: depth-3, \u22643 distinct raw features)"},
        ValidateCase{"leaf", [](Model& m) { m.trees[0].tree.leaves[5] = -INFINITY; },
                     "invalid input: tree 0 leaf 5 must be finite, got -inf"},
        ValidateCase{"correction_axes",
                     [](Model& m) {
                       // The axes 2, 1 descend. The sizes agree otherwise: the bin maps have 5 and
                       // 4 entries, as grids 2 and 1 have bins, and the 2 x 2 table has 4 values.
                       m.correction = CorrectionBank{
                           {CorrectionTable{{2, 1}, {2, 2}, {{0, 0, 1, 1, 1}, {0, 1, 1, 0}}, {0, 0, 0, 0}}}};
                     },
                     "invalid input: correction table 0 axes not strictly ascending"}),
    [](const auto& i) { return std::string(i.param.name); });

// A grid without borders may have a single bin, although the usual count of borders plus two would
// give 2. The grid, provenance, name and kind lists grow together, since a length mismatch would
// be rejected.
TEST(ModelValidate, EmptySingleBinGridIsAccepted) {
  Model m = base_model();
  m.grids.push_back(BorderGrid{{}, 1, 0});
  m.provenance.push_back(AxisProvenance{3, AxisKind::numeric()});
  m.schema.feature_names.push_back("f3");
  m.schema.feature_kinds.push_back(AxisKind::numeric());
  EXPECT_TRUE(validate(m).has_value());
}

// Counterpart of ValidateCase in which the model stays intact and edit damages the matrix instead.
struct MatchCase {
  const char* name;
  std::function<void(BinnedMatrix&)> edit;
  const char* text;
};

class MatrixCheck : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatrixCheck, ReportsTheFirstMismatch) {
  const Model m = base_model();
  // The cases rely on 20 rows: they edit rows 7 and 9, and dropping one code must give the
  // reported length 19.
  BinnedMatrix x = matrix_for(m, 20, 1);
  GetParam().edit(x);
  auto r = check_matrix_matches_model(m, x);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), GetParam().text);
}

// Grid comparison has no tolerance: moving border 1 from 0.5 to the next float above it is already
// a mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixCheck,
    ::testing::Values(
        MatchCase{"column_fewer",
                  [](BinnedMatrix& x) {
                    // Provenance keeps three entries, yet the expected message is about the column
                    // count, so that rule has to report first.
                    x.columns.pop_back();
                    x.grids.pop_back();
                  },
                  "shape mismatch: matrix has 2 columns, model has 3 features"},
        MatchCase{"border_ulp", [](BinnedMatrix& x) { x.grids[1].borders[1] = std::nextafter(0.5f, 1.0f); },
                  "shape mismatch: matrix grids do not match model grids"},
        MatchCase{"provenance", [](BinnedMatrix& x) { x.provenance[0].raw = 9; },
                  "shape mismatch: matrix provenance does not match model provenance"},
        MatchCase{"bin_eq_nbins",
                  [](BinnedMatrix& x) {
                    // Grid 2 has 5 bins, so its valid codes are 0 to 4. Both rows are out of
                    // range, and the lower one, row 7 with bin 5, must be the one reported.
                    x.columns[2][7] = 5;
                    x.columns[2][9] = 6;
                  },
                  "invalid input: column 2 row 7 bin 5 outside grid n_bins 5"},
        MatchCase{"column_len", [](BinnedMatrix& x) { x.columns[1].pop_back(); },
                  "shape mismatch: column 1 len 19 != n_rows 20"}),
    [](const auto& i) { return std::string(i.param.name); });

// The two zeros differ in their bits but compare equal as floats, so borders must be compared by
// value and not by bytes.
TEST(MatrixCheck, NegativeZeroBorderMatches) {
  Model m = base_model();
  m.grids[0].borders[0] = 0.0f;
  BinnedMatrix x = matrix_for(m, 5, 2);
  x.grids[0].borders[0] = -0.0f;
  EXPECT_TRUE(check_matrix_matches_model(m, x).has_value());
}

struct LinkCase {
  Link link;
  float raw;
  float want;
};

class PredictLink : public ::testing::TestWithParam<LinkCase> {};

// A model without trees scores f0; the inverse link clamps at +-30.
TEST_P(PredictLink, InverseLinkOfTheRawScore) {
  Model m = base_model();
  // Without trees the random bin codes have no influence, and each row's raw score is exactly f0.
  m.trees.clear();
  m.f0 = GetParam().raw;
  m.link = GetParam().link;
  // validate rejects a model whose schema names another link, so the two are changed together.
  m.schema.objective.link = m.link;
  const BinnedMatrix x = matrix_for(m, 3, 3);
  auto p = predict_matrix(m, x, std::nullopt);
  ASSERT_TRUE(p.has_value());
  for (float v : *p) EXPECT_EQ(v, GetParam().want);
}

// Raw 31 and -31 lie just past the clamp and must give exp(30) and exp(-30). Logit turns 0 into 1
// / (1 + 1) = 0.5, and Identity returns -2.5 unchanged.
INSTANTIATE_TEST_SUITE_P(Links, PredictLink,
                         ::testing::Values(LinkCase{Link::Log, 31.0f, std::exp(30.0f)},
                                           LinkCase{Link::Log, -31.0f, std::exp(-30.0f)},
                                           LinkCase{Link::Logit, 0.0f, 0.5f},
                                           LinkCase{Link::Identity, -2.5f, -2.5f}));

// Float sums depend on the order of addition, so equal bits at each width mean the split of work
// does not change that order. The row-list scorer is then held to the same values.
TEST(PredictMatrix, BitIdenticalAcrossWidthsAndEqualToRowsScorer) {
  Model m = base_model();
  std::mt19937_64 rng(4);
  for (int t = 0; t < 50; ++t) {
    WeightedTree wt;
    // Weights cycle through seven steps from 0.1 to 0.7; tree 8, for example, gets 0.1 * (1 + 1) =
    // 0.2.
    wt.weight = 0.1f * static_cast<float>(1 + t % 7);
    wt.tree.depth = 3;
    for (int l = 0; l < 3; ++l) wt.tree.splits.push_back(Split{static_cast<std::uint32_t>(l), 1, (rng() & 1) != 0});
    wt.tree.leaves = uniform(8, rng(), -1, 1);
    m.trees.push_back(wt);
  }
  const BinnedMatrix x = matrix_for(m, 30000, 5);
  std::vector<float> base;
  for (std::size_t width : kWidths) {
    auto p = in_pool(width, [&] { return predict_matrix(m, x, std::nullopt); });
    ASSERT_TRUE(p.has_value());
    // The first width supplies the reference, and later widths are compared with it.
    if (base.empty()) base = *p;
    // Comparing bytes, four per float, also tells 0.0 from -0.0, which == would treat as equal.
    EXPECT_EQ(std::memcmp(p->data(), base.data(), base.size() * 4), 0) << width;
  }
  std::vector<float> rows_out(x.n_rows);
  const auto rows = iota_rows(x.n_rows);
  ASSERT_TRUE(score_trees_rows(m, x, rows, rows_out).has_value());
  EXPECT_EQ(rows_out, base);  // identity link
}

// ---- multiclass ----

TEST(MultiClass, ValidateOrderAndVersion) {
  MultiClassModel mc;
  Model deep = base_model();
  WeightedTree t;
  t.tree.depth = 4;
  t.tree.splits = {{0, 1, false}, {1, 1, false}, {2, 1, false}, {0, 0, true}};
  t.tree.leaves.assign(16, 0.0f);
  deep.trees.push_back(t);
  // The class itself carries the version its depth-4 tree needs, so the version error below comes
  // from the multiclass model's own field.
  deep.schema_version = 3;
  // A single class breaks the class-count rule too; the expected version message shows that the
  // version is checked first.
  mc.classes = {deep};
  mc.class_labels = {"a"};
  mc.schema_version = 2;
  EXPECT_EQ(required_schema_version(mc), 3u);
  EXPECT_EQ(to_string(validate(mc).error()),
            "serialization: multiclass schema_version 2 outside 3..=7 for this model's contents");
  MultiClassModel one;
  one.classes = {base_model()};
  one.class_labels = {"a"};
  one.schema_version = 2;
  EXPECT_EQ(to_string(validate(one).error()), "invalid input: multiclass model must have >= 2 classes, got 1");
  // Copies the single label along with the class, so adding a second class leaves the labels one
  // short.
  MultiClassModel two = one;
  two.classes.push_back(base_model());
  EXPECT_EQ(to_string(validate(two).error()), "shape mismatch: multiclass class_labels len 1 != class count 2");
  two.class_labels.push_back("b");
  EXPECT_TRUE(validate(two).has_value());
  // Borders -1, 0.5, 1 still ascend, so class 1 remains valid alone and just the comparison with
  // class 0 fails.
  two.classes[1].grids[2].borders[0] = -1.0f;
  EXPECT_EQ(to_string(validate(two).error()), "shape mismatch: multiclass class 1 grids differ from class 0");
}

TEST(MultiClass, RawScoresAreClassScoresAndProbaSumsToOne) {
  MultiClassModel mc;
  for (int k = 0; k < 3; ++k) {
    Model m = base_model();
    // Base scores of -1, 0 and 1 and weights of 0.5, 1 and 1.5 set the classes apart, so mixed-up
    // classes would show in the scores.
    m.f0 = static_cast<float>(k) - 1.0f;
    m.trees[0].weight = 0.5f * static_cast<float>(k + 1);
    mc.classes.push_back(m);
    mc.class_labels.push_back(std::to_string(k));
  }
  // One matrix serves the three classes because their grids and provenance are equal.
  const BinnedMatrix x = matrix_for(mc.classes[0], 100, 7);
  auto raw = multiclass_predict_raw(mc, x);
  ASSERT_TRUE(raw.has_value());
  for (int k = 0; k < 3; ++k) {
    std::vector<float> one(x.n_rows);
    ASSERT_TRUE(score_trees_prevalidated(mc.classes[k], x, std::nullopt, one).has_value());
    // Raw scores are stored row by row with the classes side by side: row 2, class 1 is at 2 * 3 +
    // 1 = 7.
    for (std::size_t r = 0; r < x.n_rows; ++r) ASSERT_EQ((*raw)[r * 3 + k], one[r]);
  }
  auto p = multiclass_predict_proba(mc, x);
  ASSERT_TRUE(p.has_value());
  for (std::size_t r = 0; r < x.n_rows; ++r) EXPECT_NEAR((*p)[r * 3] + (*p)[r * 3 + 1] + (*p)[r * 3 + 2], 1.0f, 1e-6f);
  BinnedMatrix bad = x;
  bad.columns.pop_back();
  EXPECT_EQ(to_string(multiclass_predict_raw(mc, bad).error()),
            "shape mismatch: matrix has 2 columns, model has 3 features");
  // A model with no classes yields an empty success, even for the matrix that the three-class
  // model has just rejected.
  MultiClassModel none;
  auto empty = multiclass_predict_proba(none, bad);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Kept class layouts give the bits and the errors of layouts built per call,
// on every call; they belong to one model, and a copy starts empty.
TEST(MultiClass, KeptClassLayoutsScoreAsFreshOnes) {
  MultiClassModel mc;
  for (int k = 0; k < 3; ++k) {
    Model m = base_model();
    m.f0 = 0.25f * static_cast<float>(k);
    m.trees[0].weight = 0.75f * static_cast<float>(k + 1);
    mc.classes.push_back(m);
    mc.class_labels.push_back(std::to_string(k));
  }
  const BinnedMatrix x = matrix_for(mc.classes[0], 300, 3);
  const ClassLayoutCaches layouts;
  const auto raw = multiclass_predict_raw(mc, x).value();
  const auto proba = multiclass_predict_proba(mc, x).value();
  // The first call starts from unused layouts and the second from what the first one kept; both
  // must equal the results computed without them.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(multiclass_predict_raw(mc, layouts, x).value(), raw);
    EXPECT_EQ(multiclass_predict_proba(mc, layouts, x).value(), proba);
  }
  // Taken after layouts has served mc. Were the tie to mc copied as well, scoring the two-class
  // model through the copy would fail below.
  ClassLayoutCaches copy = layouts;
  MultiClassModel two = mc;
  two.classes.pop_back();
  two.class_labels.pop_back();
  const auto wrong = multiclass_predict_raw(two, layouts, x);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(to_string(wrong.error()), "internal bug: multiclass tree layouts belong to another model");
  EXPECT_TRUE(multiclass_predict_raw(two, copy, x).has_value());

  // A bad tree in the last class fails alike on every call, after the
  // classes before it built their layouts.
  MultiClassModel broken = mc;
  // A reference into broken, which is a copy, so mc keeps its valid tree.
  auto& deep = broken.classes[2].trees[0].tree;
  deep.splits.push_back({0, 2, false});
  deep.depth = 4;  // 8 leaves of the 16 a depth-4 tree needs
  const ClassLayoutCaches failing;
  const auto fresh = multiclass_predict_raw(broken, x);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(to_string(fresh.error()), "internal bug: tree leaf table shorter than 2^depth");
  // The second call must repeat the error, so a failed build may not leave behind a layout that
  // later passes as usable.
  for (int call = 0; call < 2; ++call) {
    const auto kept = multiclass_predict_raw(broken, failing, x);
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(to_string(kept.error()), to_string(fresh.error()));
  }
}

}  // namespace
}  // namespace vostrel
