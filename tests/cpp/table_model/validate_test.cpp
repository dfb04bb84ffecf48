/*
 * Pins down what validation of a tables model accepts, what it refuses and with which exact text,
 * and which schema version a model needs. The core is a table of mutations: each one starts from a
 * fixture that validates, damages it in a lambda and has the resulting error compared in full, so
 * the wording and the order of the checks are both part of the contract. Smaller tests call the
 * grid, axis and tensor checks directly at their borderline sizes. The last tests cover the
 * version rules and models of several classes, which must be valid one by one and also agree with
 * each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "support/table_fixtures.hpp"
#include "table_model/multiclass_tables.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::fixture_table_model;
using test::TableFixtureOptions;

// Success becomes the text "ok", so accepted and refused models go through the same string
// comparison and a failure prints the actual error.
std::string error_text(const Result<void>& r) { return r ? std::string("ok") : to_string(r.error()); }

// The four options are independent, so all 16 combinations are built. The mutation cases rely on
// this: a fixture that failed by itself would hide the error they look for.
TEST(TableModelFixture, EveryVariantValidates) {
  for (int bits = 0; bits < 16; ++bits) {
    // Each bit of the counter sets one option in the order the struct declares them: 5 is binary
    // 0101 and turns on the first and the third.
    const TableFixtureOptions opt{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    EXPECT_EQ(error_text(fixture_table_model(opt).validate()), "ok") << "variant " << bits;
  }
}

// The stamped version acts as a floor and not as a constant: a source at 5 is raised to 7, a
// source at 9 keeps its 9.
TEST(BuildTableModel, CopiesTheSourceAndStampsSeven) {
  Model m = test::fixture_source_model(false);
  m.schema_version = 5;
  // A mode set by hand here, so that the comparison below shows it was carried over from this
  // source.
  m.mode = ExactnessMode{false, "soup"};
  TableModel t = build_table_model(m, test::fixture_bank({}));
  EXPECT_EQ(t.schema_version, 7u);
  EXPECT_EQ(t.mode, m.mode);
  EXPECT_EQ(t.grids, m.grids);
  EXPECT_EQ(t.provenance, m.provenance);
  EXPECT_EQ(t.schema.feature_names, m.schema.feature_names);
  // A source already above 7 must not be lowered, as its number may stand for more than 7 does.
  m.schema_version = 9;
  EXPECT_EQ(build_table_model(m, test::fixture_bank({})).schema_version, 9u);
}

// No features, no tables and a finite f0 make a valid model: the length checks compare zero with
// zero and the loops over grids and effects have nothing to refuse.
TEST(TableModelValidate, EmptyModelPasses) {
  TableModel t;
  t.bank.f0 = 1.0;
  EXPECT_EQ(error_text(t.validate()), "ok");
}

// One way to damage a valid model. The options pick a fixture that contains the part to be
// damaged, for example a banded one when the case edits a band map, since the lambdas index and
// dereference without checking.
struct Mutation {
  const char* name;
  TableFixtureOptions opt;
  std::function<void(TableModel&)> mutate;
  // The whole text of the first error reported. A case that breaks several rules at once therefore
  // also fixes which check runs first.
  std::string expected;
};

// Overwrites one cell by its flat index, leaving the shape and length alone. The tensor must be
// dense, as std::get throws on a sparse one, and the index is not range-checked.
void set_dense(Tensor& t, std::size_t i, double v) { std::get<Tensor::Dense>(t.data).values[i] = v; }

// The cases name tables by position, so they depend on the fixture's order: 0 is {0}, 1 is {0,1},
// 2 is {1}, 3 is {1,2}, the banded one at 4 is {2}, and the joint option adds {3} at 5. Reordering
// the fixture's tables changes both the edits and the expected texts.
const std::vector<Mutation>& mutations() {
  // Being constexpr, it can be used by value inside the lambdas without a capture.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  static const std::vector<Mutation> cases = {
      {"version", {}, [](TableModel& t) { t.schema_version = 6; },
       "serialization: tables model schema_version 6 outside 7..=7"},
      {"f0", {}, [](TableModel& t) { t.bank.f0 = INFINITY; },
       "invalid input: tables model bank.f0 must be finite, got inf"},
      {"grids len", {}, [](TableModel& t) { t.provenance.pop_back(); },
       "shape mismatch: tables model grids len 3 != provenance len 2"},
      {"merged len", {}, [](TableModel& t) { t.bank.merged_grids.pop_back(); },
       "shape mismatch: tables model bank merged_grids len 2 != raw feature count 3"},
      {"names", {}, [](TableModel& t) { t.schema.feature_names.pop_back(); },
       "shape mismatch: tables model feature_names len 2 != feature count 3"},
      {"kinds", {}, [](TableModel& t) { t.schema.feature_kinds.pop_back(); },
       "shape mismatch: tables model feature_kinds len 2 != feature count 3"},
      {"link", {}, [](TableModel& t) { t.link = Link::Log; },
       "invalid input: tables model schema objective link does not match model link"},
      {"kind vs provenance", {}, [](TableModel& t) { t.schema.feature_kinds[1] = AxisKind::missing(); },
       "shape mismatch: tables model schema feature_kinds[1] Missing != provenance kind Numeric"},
      {"missing encoder", {.joint = true}, [](TableModel& t) { t.schema.cat_encoders.encoders.pop_back(); },
       "invalid input: tables model categorical axis 4 references missing encoder FeatureId(3)/TsEncodingId(1)"},
      {"level bin", {.joint = true}, [](TableModel& t) { t.schema.cat_encoders.encoders[1].levels[1].bin = 3; },
       "invalid input: tables model encoder 1 level 1 bin 3 outside grid 4 n_bins 3"},
      {"serve missing_bin", {}, [](TableModel& t) { t.grids[1].missing_bin = 2; },
       "invalid input: serve grid 1 missing_bin must be 0, got 2"},
      {"serve n_bins 0", {}, [](TableModel& t) { t.grids[0].n_bins = 0; },
       "invalid input: serve grid 0 n_bins must be in 1..=255, got 0"},
      {"serve n_bins 3 no borders", {},
       [](TableModel& t) { t.grids[1].borders.clear(); t.grids[1].n_bins = 3; },
       "invalid input: serve grid 1 n_bins 3 inconsistent with 0 borders"},
      {"serve NaN border before order", {}, [](TableModel& t) { t.grids[2].borders = {1.0f, NAN, 0.0f}; },
       "invalid input: serve grid 2 border 1 must be finite"},
      {"serve descending", {}, [](TableModel& t) { t.grids[2].borders = {1.0f, 0.0f, 2.0f}; },
       "invalid input: serve grid 2 borders must be strictly ascending"},
      {"merged grid", {}, [](TableModel& t) { t.bank.merged_grids[0].n_bins = 5; },
       "invalid input: bank merged grid 0 n_bins 5 inconsistent with 2 borders"},
      {"joint missing_bin", {.joint = true}, [](TableModel& t) { t.bank.merged_grids[3].missing_bin = 1; },
       "invalid input: bank merged joint grid 3 missing_bin must be 0, got 1"},
      {"joint n_bins", {.joint = true}, [](TableModel& t) { t.bank.merged_grids[3].n_bins = 1; },
       "invalid input: bank merged joint grid 3 n_bins must be >= 2, got 1"},
      {"joint borders", {.joint = true}, [](TableModel& t) { t.bank.merged_grids[3].borders = {0.5f}; },
       "invalid input: bank merged joint grid 3 must have empty borders (P1 multi-channel placeholder), got 1 "
       "border(s)"},
      {"variance", {}, [](TableModel& t) { t.bank.tables[1].variance = kNaN; },
       "invalid input: table 1 FeatureSet([FeatureId(0), FeatureId(1)]) variance must be finite, got NaN"},
      {"axis count", {}, [](TableModel& t) { t.bank.tables[0].axes.push_back(test::fixture_axis(1)); },
       "shape mismatch: table 0 FeatureSet([FeatureId(0)]) has 2 axes but feature_set order 1"},
      {"feature set order", {},
       [](TableModel& t) {
         // The axes still run over raws 1 and 2, so the set names the right features in the wrong
         // order. Having the same members is not enough.
         auto& tb = t.bank.tables[3];
         tb.u = {FeatureId{2}, FeatureId{1}};
       },
       "shape mismatch: table 3 FeatureSet([FeatureId(2), FeatureId(1)]) feature set does not match its ordered raw "
       "axes"},
      {"feature set [1,3] on axes 3,1", {.joint = true},
       [](TableModel& t) {
         // The mirror of the case above: here the set is ascending and the axes are swapped. Set
         // and axes are matched position by position, so {1,3} over axes 3,1 is refused as well.
         auto& tb = t.bank.tables[3];
         tb.u = {FeatureId{1}, FeatureId{3}};
         tb.axes = {test::fixture_joint_axis(), test::fixture_axis(1)};
       },
       "shape mismatch: table 3 FeatureSet([FeatureId(1), FeatureId(3)]) feature set does not match its ordered raw "
       "axes"},
      {"axis cells", {}, [](TableModel& t) { t.bank.tables[2].axes[0].cells = 4; },
       "shape mismatch: table 2 FeatureSet([FeatureId(1)]) axis 0 cells 4 inconsistent with 1 borders"},
      {"band map empty", {.banded = true}, [](TableModel& t) { t.bank.tables[4].axes[0].band_of->clear(); },
       "invalid input: table 4 FeatureSet([FeatureId(2)]) axis 0 band map must be non-empty"},
      {"band out of range", {.banded = true}, [](TableModel& t) { (*t.bank.tables[4].axes[0].band_of)[2] = 3; },
       "invalid input: table 4 FeatureSet([FeatureId(2)]) axis 0 band 3 >= band count 3"},
      {"band unused", {.banded = true}, [](TableModel& t) { *t.bank.tables[4].axes[0].band_of = {0, 2, 2, 2, 2}; },
       "invalid input: table 4 FeatureSet([FeatureId(2)]) axis 0 band map leaves a band unused"},
      {"missing cell shares a band", {.banded = true},
       [](TableModel& t) { *t.bank.tables[4].axes[0].band_of = {0, 1, 1, 0, 2}; },
       "invalid input: table 4 FeatureSet([FeatureId(2)]) axis 0 missing cell must be its own band"},
      {"joint axis borders", {.joint = true}, [](TableModel& t) { t.bank.tables[5].axes[0].borders = {1.0f}; },
       "invalid input: table 5 FeatureSet([FeatureId(3)]) axis 0 is P1 multi-channel but has 1 non-empty border(s)"},
      {"values shape", {}, [](TableModel& t) { t.bank.tables[0].values.shape = {5}; },
       "shape mismatch: table 0 FeatureSet([FeatureId(0)]) values tensor shape [5] != axes cells [4]"},
      {"support shape", {}, [](TableModel& t) { t.bank.tables[0].support.shape = {2, 2}; },
       "shape mismatch: table 0 FeatureSet([FeatureId(0)]) support tensor shape != values tensor shape"},
      {"dense length", {},
       [](TableModel& t) { std::get<Tensor::Dense>(t.bank.tables[0].values.data).values.pop_back(); },
       "shape mismatch: table 0 FeatureSet([FeatureId(0)]) values data length 3 != shape product 4"},
      {"dense NaN", {}, [](TableModel& t) { set_dense(t.bank.tables[1].values, 5, kNaN); },
       "invalid input: table 1 FeatureSet([FeatureId(0), FeatureId(1)]) values cell 5 must be finite, got NaN"},
      {"support inf", {}, [](TableModel& t) { set_dense(t.bank.tables[0].support, 2, -INFINITY); },
       "invalid input: table 0 FeatureSet([FeatureId(0)]) support cell 2 must be finite, got -inf"},
      {"se_band shape", {.joint = true}, [](TableModel& t) { t.bank.tables[5].se_band->per_cell.shape = {3}; },
       "shape mismatch: table 5 FeatureSet([FeatureId(3)]) se_band tensor shape != values tensor shape"},
      {"se_band NaN", {.joint = true}, [](TableModel& t) { set_dense(t.bank.tables[5].se_band->per_cell, 0, kNaN); },
       "invalid input: table 5 FeatureSet([FeatureId(3)]) se_band cell 0 must be finite, got NaN"},
      {"sparse index outside", {.sparse = true},
       [](TableModel& t) { std::get<Tensor::Sparse>(t.bank.tables[3].values.data).entries[2].index = 15; },
       "shape mismatch: table 3 FeatureSet([FeatureId(1), FeatureId(2)]) values data length 0 != shape product 15"},
      {"sparse NaN at smallest index", {.sparse = true},
       [](TableModel& t) {
         // Entry 1 sits at cell 7 and entry 2 at a later cell. Both are made non-finite to show
         // that the error names the smaller cell, with NaN and not inf.
         auto& e = std::get<Tensor::Sparse>(t.bank.tables[3].values.data).entries;
         e[1].value = kNaN;
         e[2].value = INFINITY;
       },
       "invalid input: table 3 FeatureSet([FeatureId(1), FeatureId(2)]) values cell 7 must be finite, got NaN"},
      {"sparse descending", {.sparse = true},
       [](TableModel& t) {
         // With the largest index now in front, a lookup that relies on ascending entries misses
         // cell 2 and gives 0, while writing the entries out one by one still puts 0.5 there. That
         // difference is how the check detects bad order.
         auto& e = std::get<Tensor::Sparse>(t.bank.tables[3].values.data).entries;
         std::swap(e[0], e[2]);
       },
       "invalid input: table 3 FeatureSet([FeatureId(1), FeatureId(2)]) values cell 2 sparse lookup (0) disagrees "
       "with materialized value (0.5); corrupt or unsorted sparse entries"},
      {"sparse duplicate", {.sparse = true},
       [](TableModel& t) { std::get<Tensor::Sparse>(t.bank.tables[3].values.data).entries[1].index = 2; },
       "invalid input: table 3 FeatureSet([FeatureId(1), FeatureId(2)]) values cell 2 sparse lookup (0.5) disagrees "
       "with materialized value (-1.5); corrupt or unsorted sparse entries"},
      {"factored variance", {.factored = true}, [](TableModel& t) { t.bank.factored[0].variance = INFINITY; },
       "invalid input: factored 0 FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) variance must be finite, "
       "got inf"},
      {"factored axis", {.factored = true}, [](TableModel& t) { t.bank.factored[0].axes[2].borders[0] = 5.0f; },
       "invalid input: factored 0 FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) axis 2 borders must be "
       "strictly ascending"},
      {"factored own check", {.factored = true}, [](TableModel& t) { t.bank.factored[0].boxes[0].p.pop_back(); },
       "shape mismatch: factored effect [FeatureId(0), FeatureId(1), FeatureId(2)] box 0: 7 corners / 3 masks, "
       "expected 8 / 3"},
      // Mends: an axis must agree with its raw feature's merged grid.
      {"axis one more cell than merged", {},
       [](TableModel& t) {
         // The axis is enlarged consistently: 3 borders, 5 cells (borders + 2), and values and
         // support of shape [5]. The checks within the table then pass, and what remains to fail
         // is the comparison with merged grid 0, which still has 2 borders.
         auto& a = t.bank.tables[0].axes[0];
         a.borders.push_back(2.0f);
         a.cells = 5;
         t.bank.tables[0].values = test::fixture_dense({5});
         t.bank.tables[0].support = test::fixture_dense({5}, 1.0);
       },
       "shape mismatch: table 0 FeatureSet([FeatureId(0)]) axis 0 disagrees with bank merged grid 0"},
      {"axis borders differ", {.factored = true}, [](TableModel& t) { t.bank.factored[0].axes[1].borders = {0.25f}; },
       "shape mismatch: factored 0 FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) axis 1 disagrees with "
       "bank merged grid 1"},
      {"joint channel not of the raw", {.joint = true},
       [](TableModel& t) { (*t.bank.tables[5].axes[0].joint_channels)[1] = 7; },
       "shape mismatch: table 5 FeatureSet([FeatureId(3)]) axis 0 disagrees with bank merged grid 3"},
      {"duplicate tables", {},
       [](TableModel& t) { t.bank.tables.push_back(t.bank.tables[2]); },
       "invalid input: table 5 FeatureSet([FeatureId(1)]) duplicates the feature set of table 2 "
       "FeatureSet([FeatureId(1)])"},
      {"table and factored share a set", {.factored = true},
       [](TableModel& t) {
         // A table over the same three raws as the factored effect. Tables and factored effects
         // share one space of feature sets; the table counts as the first holder and the factored
         // effect is reported as the duplicate.
         EffectTable e = test::fixture_table({0, 1, 2}, {test::fixture_axis(0), test::fixture_axis(1),
                                                          test::fixture_axis(2)});
         t.bank.tables.push_back(std::move(e));
       },
       "invalid input: factored 0 FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)]) duplicates the feature set "
       "of table 5 FeatureSet([FeatureId(0), FeatureId(1), FeatureId(2)])"},
  };
  // The vector is a function-local static, so the cases are built once, on the first call, and the
  // returned reference stays valid afterwards.
  return cases;
}

// Each case gets a fixture of its own, so no edit carries over into the next.
TEST(TableModelValidate, EachMutationGivesItsMessage) {
  for (const Mutation& c : mutations()) {
    TableModel t = fixture_table_model(c.opt);
    // Checked before the edit, so that the error below can come from the mutation alone. As an
    // ASSERT it ends the whole test at the first fixture that is invalid by itself.
    ASSERT_EQ(error_text(t.validate()), "ok") << c.name;
    c.mutate(t);
    EXPECT_EQ(error_text(t.validate()), c.expected) << c.name;
  }
}

// Without borders a grid may have 1 or 2 bins. With 3 it exceeds borders + 2, here 0 + 2, and is
// refused.
TEST(TableModelValidate, GridEdgeCases) {
  BorderGrid g;
  g.n_bins = 1;
  EXPECT_EQ(error_text(validate_border_grid("serve", 0, g)), "ok");
  g.n_bins = 2;
  EXPECT_EQ(error_text(validate_border_grid("serve", 0, g)), "ok");
  g.n_bins = 3;
  EXPECT_EQ(error_text(validate_border_grid("serve", 0, g)),
            "invalid input: serve grid 0 n_bins 3 inconsistent with 0 borders");
}

TEST(TableModelValidate, JointGridOfOneChannelFeatureIsAnOrdinaryGrid) {
  // Raw 3 with one categorical channel only: its 4-bin grid without borders is
  // then checked as an ordinary grid and refused.
  TableModel t = fixture_table_model({.joint = true});
  // The last entry is dropped from all four per-axis lists, which keeps their lengths equal;
  // otherwise a length mismatch would be reported first. Raw 3 keeps one channel, so there are
  // still four raw features for the four merged grids.
  t.grids.pop_back();
  t.provenance.pop_back();
  t.schema.feature_names.pop_back();
  t.schema.feature_kinds.pop_back();
  EXPECT_EQ(error_text(t.validate()), "invalid input: bank merged grid 3 n_bins 4 inconsistent with 0 borders");
}

// For a banded axis, cells counts the bands while the band map has one entry per merged cell. Four
// borders give 4 + 2 = 6 merged cells, whatever the number of bands.
TEST(TableModelValidate, BandedNumericAxisNeedsSixEntriesForFourBorders) {
  AxisId a;
  a.raw = 0;
  a.borders = {0.0f, 1.0f, 2.0f, 3.0f};
  a.cells = 2;
  // Merged cell 0, the missing cell, has band 0 to itself and the other five share band 1, which
  // makes the 2 bands that cells states.
  a.band_of = std::vector<std::uint32_t>{0, 1, 1, 1, 1, 1};
  EXPECT_EQ(error_text(validate_effect_axis("t", 0, a)), "ok");
  // Five entries are left for four borders. The count in the error is the length of the map, 5,
  // not the 2 bands.
  a.band_of->pop_back();
  EXPECT_EQ(error_text(validate_effect_axis("t", 0, a)), "shape mismatch: t axis 0 cells 5 inconsistent with 4 borders");
  // One entry and no borders: the map would need 0 + 2 entries. A border grid with a single bin
  // passes its own check, but this axis does not.
  a.band_of = std::vector<std::uint32_t>{0};
  a.cells = 1;
  a.borders.clear();
  EXPECT_EQ(error_text(validate_effect_axis("t", 0, a)), "shape mismatch: t axis 0 cells 1 inconsistent with 0 borders");
}

TEST(TableModelValidate, SparseCellCountOverflowIsRefusedAtOnce) {
  // Three joint axes of 2^32 - 1 cells: no allocation, the overflow text.
  TableModel t = fixture_table_model({.joint = true});
  EffectTable& tb = t.bank.tables[5];
  AxisId a = test::fixture_joint_axis();
  // The cube of 2^32 - 1 is close to 2^96 and does not fit in 64 bits. Its square is 2^64 - 2^33 +
  // 1, which just does, so the two shapes below lie on either side of the limit.
  a.cells = std::numeric_limits<std::uint32_t>::max();
  tb.values = test::fixture_sparse({a.cells, a.cells, a.cells}, {{1, 1.0}});
  EXPECT_EQ(error_text(validate_tensor_cells("big", tb.values)), "shape mismatch: big shape cell count overflows u64");
  // Index 2^60 is inside the nearly 2^64 cells, so the tensor passes. Writing out that many cells
  // is impossible, so the check has to work from the entries.
  tb.values = test::fixture_sparse({a.cells, a.cells}, {{std::uint64_t{1} << 60, 1.0}});
  EXPECT_EQ(error_text(validate_tensor_cells("wide", tb.values)), "ok");
}

// A zero extent makes the product 0: there are no cells to compare, and the entry at index 1 is
// let through. An empty shape has product 1, the empty product, so index 0 is its one valid cell
// and index 1 is refused. An entry out of range is reported as data length 0.
TEST(TableModelValidate, SparseZeroExtentPassesLikeAnEmptyDensification) {
  EXPECT_EQ(error_text(validate_tensor_cells("z", test::fixture_sparse({3, 0}, {{1, 1.0}}))), "ok");
  EXPECT_EQ(error_text(validate_tensor_cells("z", test::fixture_sparse({}, {{0, 2.0}}))), "ok");
  EXPECT_EQ(error_text(validate_tensor_cells("z", test::fixture_sparse({}, {{1, 2.0}}))),
            "shape mismatch: z data length 0 != shape product 1");
}

// The rules run from the most demanding down, and the first that applies decides: bands need 7,
// exposure marginals 6, a table of five features 5, a factored effect or a table of four features
// 4, and the plain fixture 2.
TEST(TableModelRequirement, RulesInOrder) {
  TableModel banded = fixture_table_model({.banded = true});
  // Both the band rule and the exposure rule apply here, which shows that 7 wins over 6. The
  // export version is taken from the bank and does not count bands, so it stays at 6.
  banded.bank.w = RefMeasure::exposure_marginals(0.001f);
  EXPECT_EQ(banded.required_schema_version(), 7u);
  EXPECT_EQ(export_schema_version(banded.bank), 6u);

  TableModel exposure = fixture_table_model();
  exposure.bank.w = RefMeasure::exposure_marginals(0.001f);
  EXPECT_EQ(exposure.required_schema_version(), 6u);

  EXPECT_EQ(fixture_table_model({.factored = true}).required_schema_version(), 4u);
  EXPECT_EQ(fixture_table_model().required_schema_version(), 2u);
  EXPECT_EQ(export_schema_version(fixture_table_model({.banded = true}).bank), 2u);

  TableModel wide = fixture_table_model();
  // Only the feature set is filled in. The version follows from the number of features in it, so
  // the table needs no axes or values and the model is not validated here.
  EffectTable t5;
  for (std::uint32_t r = 0; r < 5; ++r) t5.u.push_back(FeatureId{r});
  wide.bank.tables.push_back(t5);
  EXPECT_EQ(wide.required_schema_version(), 5u);
  // Shrinks the set from five features to four, which lowers the requirement from 5 to 4.
  wide.bank.tables.back().u.pop_back();
  EXPECT_EQ(wide.required_schema_version(), 4u);

  // With no effects at all the answer is still the lowest version, 2.
  TableModel empty;
  EXPECT_EQ(empty.required_schema_version(), 2u);
}

// The classes are equal copies of one fixture with distinct labels c0, c1 and so on, so the model
// is valid for k of 2 or more and a mutation introduces the first difference between classes.
MultiClassTableModel fixture_multiclass(std::size_t k) {
  MultiClassTableModel mc;
  for (std::size_t c = 0; c < k; ++c) {
    mc.classes.push_back(fixture_table_model());
    mc.class_labels.push_back("c" + std::to_string(c));
  }
  return mc;
}

// Several cases break more than one rule to fix the order: clearing the classes also sets a bad
// version and leaves three labels, yet the class count is what gets reported.
TEST(MultiClassTableModelValidate, ChecksInOrder) {
  struct Case {
    std::function<void(MultiClassTableModel&)> mutate;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](MultiClassTableModel&) {}, "ok"},
      {[](MultiClassTableModel& m) { m.schema_version = 6; },
       "serialization: multiclass tables schema_version 6 outside 7..=7"},
      {[](MultiClassTableModel& m) { m.classes.clear(); m.schema_version = 3; },
       "invalid input: multiclass tables model must have >= 2 classes, got 0"},
      {[](MultiClassTableModel& m) { m.classes.pop_back(); m.classes.pop_back(); },
       "invalid input: multiclass tables model must have >= 2 classes, got 1"},
      {[](MultiClassTableModel& m) { m.class_labels.pop_back(); },
       "shape mismatch: multiclass tables class_labels len 2 != class count 3"},
      {[](MultiClassTableModel& m) { m.class_labels = {"a", "a", "b"}; },
       "invalid input: duplicate class label `a`"},
      {[](MultiClassTableModel& m) { m.classes[0].bank.f0 = NAN; },
       "invalid input: tables model bank.f0 must be finite, got NaN"},
      {[](MultiClassTableModel& m) { m.classes[2].schema_version = 5; },
       "serialization: tables model schema_version 5 outside 7..=7"},
      {[](MultiClassTableModel& m) {
         // The border is moved in the serve grid, the merged grid and each table axis on raw 0, so
         // class 1 stays valid by itself. Changing only one of them would give that class's own
         // error before the comparison with class 0 is reached.
         m.classes[1].grids[0].borders[1] = 2.0f;
         m.classes[1].bank.merged_grids[0].borders[1] = 2.0f;
         for (EffectTable& t : m.classes[1].bank.tables)
           for (AxisId& a : t.axes)
             if (a.raw == 0) a.borders[1] = 2.0f;
       },
       "shape mismatch: multiclass tables class 1 grids differ from class 0"},
      {[](MultiClassTableModel& m) {
         // Classes 1 and 2 both change, and the error names the first that differs. Schema kinds
         // are edited along with the provenance because the two must agree within a class; the
         // grids stay equal, so the grid comparison passes first.
         for (TableModel& c : m.classes) {
           if (&c == &m.classes[0]) continue;
           c.provenance[2].kind = AxisKind::missing();
           c.schema.feature_kinds[2] = AxisKind::missing();
         }
       },
       "shape mismatch: multiclass tables class 1 provenance differ from class 0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Three classes, so that removing two leaves 1, still too few, and a difference can be placed
    // in a class other than the last.
    MultiClassTableModel mc = fixture_multiclass(3);
    cases[i].mutate(mc);
    EXPECT_EQ(error_text(mc.validate()), cases[i].expected) << "case " << i;
  }
}

}  // namespace
}  // namespace vostrel
