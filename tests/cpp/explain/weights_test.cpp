// Reference-measure validation, axis weights from serve rows and masses, and
// the fold of cell corrections into the raw tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "explain/phases_fixture.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;
// Supports by their raw ids.
constexpr auto* fs = &test::support_of;
using test::grids_of;
using test::serve_of;

// Non-finite and extreme inputs shared by the cases: infinity and NaN have to be refused wherever
// a finite value is required.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The smallest positive float. Accepting it shows that the bound is exactly "above zero", not "at
// least the smallest normal float".
constexpr float kSubnormal = std::numeric_limits<float>::denorm_min();

struct MeasureCase {
  RefMeasure measure;
  const char* error;  // nullptr: accepted
};

TEST(RefMeasureCheck, ParametersMustBeFiniteAndPositive) {
  const char* laplace = "ProductMarginals laplace must be finite and > 0";
  const char* floor = "ExposureMarginals floor must be finite and > 0";
  const std::vector<MeasureCase> cases{
      {RefMeasure::product_marginals(1.0f), nullptr},
      {RefMeasure::product_marginals(kSubnormal), nullptr},
      {RefMeasure::product_marginals(0.0f), laplace},
      {RefMeasure::product_marginals(-0.0f), laplace},
      {RefMeasure::product_marginals(kNaN), laplace},
      {RefMeasure::product_marginals(kInf), laplace},
      {RefMeasure::product_marginals(-2.0f), laplace},
      {RefMeasure::exposure_marginals(0.001f), nullptr},
      {RefMeasure::exposure_marginals(kSubnormal), nullptr},
      {RefMeasure::exposure_marginals(kInf), floor},
      {RefMeasure::exposure_marginals(kNaN), floor},
      {RefMeasure::exposure_marginals(0.0f), floor},
      {RefMeasure::uniform(), nullptr},
      {RefMeasure::joint(),
       "Joint reference measure is a v1.5 fork; v1 supports ProductMarginals/ExposureMarginals/Uniform"},
  };
  for (const MeasureCase& c : cases) {
    auto r = validate_ref_measure(c.measure);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << to_string(r.error());
      // The parameter sits in a different field for each tag. Joint never gets here, as its case
      // carries an error, and Uniform has no parameter to compare.
      const float p = c.measure.tag == RefMeasure::Tag::ExposureMarginals ? c.measure.floor : c.measure.laplace;
      if (c.measure.tag != RefMeasure::Tag::Uniform) {
        // Exact equality is right here: widening a float to double loses nothing, so the check
        // must hand back the very value it was given.
        EXPECT_EQ(r->parameter, static_cast<double>(p));
      }
    } else {
      ASSERT_FALSE(r);
      expect_error(r.error(), ErrorKind::InvalidConfig, c.error);
    }
  }
}

// Runs the whole path from cell counts and per-feature columns to weights. An absent mass stays
// distinct from a present one, so tests can reach both the row-count and the row-mass branch.
Result<AxisWeights> weights_for(const RefMeasure& m, std::vector<std::uint64_t> cells,
                                std::vector<std::vector<std::uint8_t>> columns,
                                std::optional<std::vector<float>> mass = std::nullopt) {
  const MergedGrids grids = grids_of(std::move(cells));
  const BinnedMatrix x = serve_of(grids, std::move(columns));
  std::optional<std::span<const float>> view;
  // The span borrows from the by-value parameter, which lives until this function returns, so the
  // view is valid throughout build_weights.
  if (mass) view = std::span<const float>(*mass);
  return build_weights(x, grids, m, view);
}

TEST(BuildWeights, ProductMarginalsMixEmpiricalAndUniformShares) {
  // Laplace 1, every row in cell 1 of two: (1 x 1 + 1/2) / 2 and (0 + 1/2) / 2.
  auto w = weights_for(RefMeasure::product_marginals(1.0f), {2}, {{1, 1, 1, 1}});
  ASSERT_TRUE(w) << to_string(w.error());
  // Cell 0 holds no row and still gets 0.25 from the uniform part. Both figures are exact in
  // binary, which allows plain equality.
  EXPECT_EQ(w->weights, (std::vector<std::vector<double>>{{0.25, 0.75}}));
  EXPECT_EQ(w->measure, RefMeasure::product_marginals(1.0f));

  // Without mass the shares follow row counts; laplace 3 weighs them 3 : 1 against uniform.
  auto counts = weights_for(RefMeasure::product_marginals(3.0f), {3, 2}, {{0, 1, 2, 2}, {1, 1, 1, 0}});
  ASSERT_TRUE(counts);
  const double third = 1.0 / 3.0;
  const std::vector<double> shares{0.25, 0.25, 0.5};
  // Feature 0 has 1, 1 and 2 of the four rows in its cells. Cell 0 therefore gets (3 x 0.25 + 1/3)
  // / 4, about 0.2708. Thirds are inexact, hence the tolerance.
  for (std::size_t c = 0; c < 3; ++c)
    EXPECT_NEAR(counts->weights[0][c], (3.0 * shares[c] + third) / 4.0, 1e-16);
  EXPECT_NEAR(counts->weights[1][0], (3.0 * 0.25 + 0.5) / 4.0, 1e-16);

  // A row mass replaces the counts.
  auto massed = weights_for(RefMeasure::product_marginals(1.0f), {2}, {{0, 1, 1}}, std::vector<float>{3.0f, 0.5f, 0.5f});
  ASSERT_TRUE(massed);
  // Row 0 carries 3 of the total mass 4, a share of 0.75, so the weight is 0.625. Row counts would
  // have given a share of 1/3 and a weight near 0.4167.
  EXPECT_NEAR(massed->weights[0][0], (0.75 + 0.5) / 2.0, 1e-16);
}

TEST(BuildWeights, ExposureFloorKeepsEmptyCellsPositiveFromTheFloat32Parameter) {
  // Of the four cells, cell 0 gets no row, cells 1 and 2 one row and cell 3 two, which gives
  // shares 0, 0.25, 0.25 and 0.5 before the floor is mixed in.
  auto w = weights_for(RefMeasure::exposure_marginals(0.001f), {4}, {{1, 2, 3, 3}});
  ASSERT_TRUE(w) << to_string(w.error());
  // The expected value must start from the float and then widen it. 0.001f lies about 4.7e-11
  // above 0.001, a gap that double arithmetic still resolves.
  const double p = static_cast<double>(0.001f);
  EXPECT_DOUBLE_EQ(w->weights[0][0], p * 0.25 / (1.0 + p));
  EXPECT_NEAR(w->weights[0][0], 2.4975e-4, 1e-8);
  // Not the figure of a float64 floor.
  EXPECT_NE(w->weights[0][0], 0.001 / 4.0 / 1.001);
  EXPECT_DOUBLE_EQ(w->weights[0][3], (0.5 + p * 0.25) / (1.0 + p));
}

TEST(BuildWeights, NoRowsOrNoMassGiveUniformWeights) {
  for (const RefMeasure& m : {RefMeasure::product_marginals(2.0f), RefMeasure::exposure_marginals(0.5f),
                              RefMeasure::uniform()}) {
    auto empty = weights_for(m, {4, 2}, {{}, {}});
    ASSERT_TRUE(empty) << to_string(empty.error());
    EXPECT_EQ(empty->weights, (std::vector<std::vector<double>>{{0.25, 0.25, 0.25, 0.25}, {0.5, 0.5}}));
    // Negative zero passes as a zero mass. The total is then zero, so no share can be formed by
    // dividing, and the weights fall back to uniform although rows exist.
    auto zero = weights_for(m, {4, 2}, {{1, 1, 2}, {0, 1, 1}}, std::vector<float>{0.0f, -0.0f, 0.0f});
    ASSERT_TRUE(zero) << to_string(zero.error());
    EXPECT_EQ(zero->weights, empty->weights);
  }
}

TEST(BuildWeights, TheMeasureThenTheMassAreChecked) {
  const std::vector<std::vector<std::uint8_t>> rows{{0, 1, 1, 0}};
  struct Case {
    RefMeasure measure;
    std::vector<float> mass;
    ErrorKind kind;
    const char* message;
  };
  // Uniform still refuses a bad mass. In the last case both inputs are wrong, a mass of length 1
  // for four rows and a zero laplace, and the measure's error is the one reported.
  const std::vector<Case> cases{
      {RefMeasure::uniform(), {1.0f, 1.0f, -1.0f, 1.0f}, ErrorKind::InvalidInput,
       "weight mass row 2 must be finite and >= 0, got -1"},
      {RefMeasure::uniform(), {1.0f, kNaN, 1.0f, 1.0f}, ErrorKind::InvalidInput,
       "weight mass row 1 must be finite and >= 0, got NaN"},
      {RefMeasure::product_marginals(1.0f), {1.0f, 1.0f, 1.0f, kInf}, ErrorKind::InvalidInput,
       "weight mass row 3 must be finite and >= 0, got inf"},
      {RefMeasure::uniform(), {1.0f, 1.0f, 1.0f}, ErrorKind::ShapeMismatch, "weight mass len 3 != n_rows 4"},
      {RefMeasure::product_marginals(0.0f), {1.0f}, ErrorKind::InvalidConfig,
       "ProductMarginals laplace must be finite and > 0"},
  };
  for (const Case& c : cases) {
    auto w = weights_for(c.measure, {2}, rows, c.mass);
    ASSERT_FALSE(w);
    expect_error(w.error(), c.kind, c.message);
  }
  // Zero and negative zero are valid row masses as long as they stand beside positive ones.
  EXPECT_TRUE(weights_for(RefMeasure::uniform(), {2}, rows, std::vector<float>{1.0f, -0.0f, 0.0f, 2.0f}));
}

// Raw features 0, 1, 2 with 3, 4 and 5 merged cells.
struct FoldFixture {
  MergedGrids grids = grids_of({3, 4, 5});
  // The position in this list is the axis index that a correction names; the first member of an
  // entry is the raw feature it maps to. Here the two numbers coincide, and some tests change
  // that.
  std::vector<AxisProvenance> provenance{{0, AxisKind::numeric()}, {1, AxisKind::numeric()}, {2, AxisKind::numeric()}};
};

// Values run 0.5, 1.5, 2.5 and so on, so each entry reveals its flat position. The value count is
// separate from the shape, which lets a test build a table whose two sizes disagree.
CorrectionTable correction(std::vector<std::uint32_t> axes, std::vector<std::uint32_t> shape, std::size_t n_values) {
  CorrectionTable t;
  t.axes = std::move(axes);
  t.shape = std::move(shape);
  for (std::size_t i = 0; i < n_values; ++i) t.values.push_back(0.5 + static_cast<double>(i));
  return t;
}

TEST(FoldCorrections, AnUnrealisedSupportGetsADenseTableOfTheCorrectionAlone) {
  FoldFixture f;
  RawTables raw;
  // Axes are named as 2, 0 but the shape is 3 x 5: extents follow the ascending raw ids of the
  // support, not the order in which the axes are listed.
  const CorrectionTable t = correction({2, 0}, {3, 5}, 15);
  ASSERT_TRUE(fold_correction_tables(f.provenance, f.grids, std::vector{t}, raw));
  ASSERT_EQ(raw.size(), 1u);
  const RawTable& table = raw.at(fs({0, 2}));
  EXPECT_EQ(table.support, fs({0, 2}));
  ASSERT_EQ(table.axes.size(), 2u);
  EXPECT_EQ(table.axes[1], *merged_axis_id(f.grids, 2));
  ASSERT_TRUE(table.values.is_dense());
  EXPECT_EQ(table.values.shape, (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(std::get<Tensor::Dense>(table.values.data).values, t.values);

  // A second fold adds on top, in place.
  ASSERT_TRUE(fold_correction_tables(f.provenance, f.grids, std::vector{t}, raw));
  // The last of the 15 values is 14.5, so after two folds the entry holds 29.
  EXPECT_EQ(std::get<Tensor::Dense>(raw.at(fs({0, 2})).values.data).values[14], 2.0 * 14.5);
}

TEST(FoldCorrections, TwoAxesOfOneRawFeatureFoldIntoItsMainEffect) {
  FoldFixture f;
  // Axes 0 and 1 are two encodings of raw feature 0. A correction on both has the support {0} and
  // needs a single extent of 3, that feature's merged cell count.
  f.provenance = {{0, AxisKind::categorical_ts({0})}, {0, AxisKind::categorical_ts({1})}, {1, AxisKind::numeric()}};
  RawTables raw;
  ASSERT_TRUE(fold_correction_tables(f.provenance, f.grids, std::vector{correction({0, 1}, {3}, 3)}, raw));
  ASSERT_TRUE(raw.contains(fs({0})));
  EXPECT_EQ(std::get<Tensor::Dense>(raw.at(fs({0})).values.data).values, (std::vector<double>{0.5, 1.5, 2.5}));
  // Its shape must then have one entry.
  auto err = fold_correction_tables(f.provenance, f.grids, std::vector{correction({0, 1}, {3, 3}, 9)}, raw);
  ASSERT_FALSE(err);
  expect_error(err.error(), ErrorKind::Internal,
               "correction shape [3, 3] != merged extents [3] for FeatureSet([FeatureId(0)])");
}

TEST(FoldCorrections, FailuresAreInternal) {
  FoldFixture f;
  RawTables raw;
  struct Case {
    CorrectionTable table;
    const char* message;
  };
  // In turn: feature 2 has 5 cells, not 4; axis 7 lies beyond the three in provenance; and a
  // correct extent of 4 comes with 3 values, so flat index 3 has nothing to read.
  const std::vector<Case> cases{
      {correction({0, 2}, {3, 4}, 12),
       "correction shape [3, 4] != merged extents [3, 5] for FeatureSet([FeatureId(0), FeatureId(2)])"},
      {correction({7}, {3}, 3), "correction axis 7 absent from provenance"},
      {correction({1}, {4}, 3), "correction flat index escaped values during fold"},
  };
  for (const Case& c : cases) {
    auto r = fold_correction_tables(f.provenance, f.grids, std::vector{c.table}, raw);
    ASSERT_FALSE(r);
    expect_error(r.error(), ErrorKind::Internal, c.message);
  }
  // Axis 3 now resolves through provenance, to raw feature 9, but the grids cover features 0 to 2.
  // This reaches the grid lookup behind the provenance check.
  f.provenance.push_back({9, AxisKind::numeric()});
  expect_error(fold_correction_tables(f.provenance, f.grids, std::vector{correction({3}, {2}, 2)}, raw).error(),
               ErrorKind::Internal, "merged grid missing raw feature 9");
}

}  // namespace
}  // namespace vostrel
