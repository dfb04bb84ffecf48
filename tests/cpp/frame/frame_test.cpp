/*
 * Checks the path from caller input to what the table model consumes: float columns and category
 * labels or codes become binned designs, and option text becomes measures, policies and monotone
 * maps. Bin codes come from sorted borders, with code 0 for missing values, and the column coder
 * has to agree with the single-value search. Categorical features expand into several channel
 * axes, so the schema tests follow one numbering through plans, names, monotone signs and encoder
 * settings. The closing tests cover which bank an export uses and which inputs that choice
 * demands. Refusals are mostly compared by full message text, so rewording an error breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/common/feature_schema.hpp"
#include "lib/common/keywords.hpp"
#include "lib/booster/option_text.hpp"
#include "cat/label_map.hpp"
#include "lib/common/categorical_args.hpp"
#include "lib/common/serve_design.hpp"
#include "table_model/rating_levels.hpp"
#include "parallel/parallel.hpp"
#include "support/table_fixtures.hpp"

namespace vostrel::py {
namespace VOSTREL_TEST_SCOPE {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// A design with no label columns.
constexpr const std::vector<std::vector<std::string>>* kNoLabels = nullptr;

// Two borders make four bins: bin 0 for missing values and bins 1 to 3 for the intervals. The size
// has to be read before the borders are moved out.
BorderGrid grid_of(std::vector<float> borders) {
  BorderGrid g;
  g.n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  g.borders = std::move(borders);
  g.missing_bin = 0;
  return g;
}

struct BinCase {
  float value;
  std::uint8_t bin;
};

class BinIndex : public ::testing::TestWithParam<BinCase> {};

// The bin is 1 plus the number of borders strictly below the value. With borders 1 and 2, the
// value 1.0 has none below it and gets bin 1, while 1.5 has one and gets bin 2. NaN goes to the
// missing bin.
TEST_P(BinIndex, CountsBordersStrictlyBelow) {
  const BorderGrid g = grid_of({1.0f, 2.0f});
  EXPECT_EQ(*bin_index_of(GetParam().value, g), GetParam().bin);
  const std::vector<float> col{GetParam().value};
  // A one-row column sends the same value through the column coder, so the two routes are held to
  // the same edge cases.
  EXPECT_EQ((*bin_x_column(col, g, 0, 1))[0], GetParam().bin);
}

INSTANTIATE_TEST_SUITE_P(Borders, BinIndex,
                         ::testing::Values(BinCase{-kInf, 1}, BinCase{0.5f, 1}, BinCase{1.0f, 1}, BinCase{1.5f, 2},
                                           BinCase{2.0f, 2}, BinCase{2.5f, 3}, BinCase{kInf, 3},
                                           BinCase{kNaN, 0}));

TEST(BinIndex, ColumnCoderAgreesWithSearchOnFullGrid) {
  std::vector<float> borders;
  // 253 borders in half steps from -20 to 106 give 255 bins, so the codes come close to the top of
  // the u8 range.
  for (int i = 0; i < 253; ++i) borders.push_back(static_cast<float>(i) * 0.5f - 20.0f);
  const BorderGrid g = grid_of(borders);
  std::vector<float> values;
  // The step of 0.17 does not line up with the half-step borders, so the values fall at varied
  // places between them. They start at -42, well below the first border; the two end borders and
  // NaN are added by hand.
  for (int i = -100; i < 700; ++i) values.push_back(static_cast<float>(i) * 0.17f - 25.0f);
  values.push_back(borders.front());
  values.push_back(borders.back());
  values.push_back(kNaN);
  const auto codes = *bin_x_column(values, g, 0, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(codes[i], *bin_index_of(values[i], g)) << values[i];
  // The second last value is the last border, 106. It has 252 borders strictly below it, hence
  // code 253 and not 254.
  EXPECT_EQ(codes[values.size() - 2], 253);
}

TEST(BinIndex, ColumnLengthChecked) {
  const std::vector<float> col(3, 1.0f);
  // The 2 is the column index that the message names, and 4 is the expected row count.
  auto r = bin_x_column(col, grid_of({1.0f}), 2, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "shape mismatch: x column 2 len 3 != n_rows 4");
}

// Every axis gets one border at 0, so code 1 means at or below zero and code 2 above it. No
// encoders or feature names are filled in, so such a model only serves paths that do not need
// them.
Model model_with_axes(std::vector<AxisProvenance> prov) {
  Model m;
  m.provenance = std::move(prov);
  for (std::size_t i = 0; i < m.provenance.size(); ++i) m.grids.push_back(grid_of({0.0f}));
  return m;
}

TEST(BinnedDesign, CategoricalModelNeedsLabels) {
  const Model m = model_with_axes({{0, AxisKind::numeric()},
                                   {1, AxisKind::categorical_ts(TsEncodingId{0})},
                                   {1, AxisKind::categorical_ts(TsEncodingId{1})}});
  // The one numeric column matches the one numeric axis, which leaves the absent labels as the
  // reason for the refusal.
  const std::vector<std::vector<float>> x{{1.0f, 2.0f}};
  auto r = build_binned_design(m, x, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()),
            "invalid input: model was fit with 2 native categorical column(s); pass cat_x with the raw category "
            "labels");
  // Raw feature 1 is read by two encoder axes and yields a code for each; the numeric feature 0
  // yields none.
  EXPECT_EQ(categorical_channel_codes(m.provenance, 1), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_TRUE(categorical_channel_codes(m.provenance, 0).empty());
}

TEST(BinnedDesign, NumericColumnsAndCountChecks) {
  const Model m = model_with_axes({{0, AxisKind::numeric()}, {1, AxisKind::numeric()}});
  const std::vector<std::vector<float>> one{{1.0f}};
  auto r = build_binned_design(m, one, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "shape mismatch: x has 1 columns, model has 2 features");
  // The row count comes from the first column, so the second one is reported as the ragged one.
  const std::vector<std::vector<float>> ragged{{1.0f, -1.0f}, {1.0f}};
  r = build_binned_design(m, ragged, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "shape mismatch: x column 1 len 1 != n_rows 2");
  const std::vector<std::vector<float>> good{{1.0f, -1.0f}, {kNaN, 0.0f}};
  // Label columns of a model without categorical axes are ignored.
  const std::vector<std::vector<std::string>> labels{{"a"}};
  // The label column has one row against two in x. Success shows that not even its length is
  // looked at.
  auto d = build_binned_design(m, good, &labels);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->n_rows, 2u);
  // 1 lies above the border at 0 and gets code 2, -1 gets code 1. In the next column NaN gets 0,
  // and 0.0, sitting on the border, gets 1.
  EXPECT_EQ(d->columns[0], (std::vector<std::uint8_t>{2, 1}));
  EXPECT_EQ(d->columns[1], (std::vector<std::uint8_t>{0, 1}));
}

// Columns of n rows over the fixture's three numeric raws, borders included.
std::vector<std::vector<float>> fixture_rows(std::size_t n) {
  const float pattern[] = {-2.0f, 0.0f, 0.5f, 1.0f, kNaN, 3.0f, -1.0f, kInf};
  std::vector<std::vector<float>> x(3, std::vector<float>(n));
  // Column j steps through the pattern by j + 3. Steps 3 and 5 share no factor with 8 and visit
  // every entry, while step 4 alternates between -2 and NaN. Row 0 is -2 in all three columns.
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t r = 0; r < n; ++r) x[j][r] = pattern[(r * (j + 3)) % 8];
  return x;
}

// With label or code columns the numeric count is checked before any column
// is looked for, for tree and tables models alike.
TEST(BinnedDesign, CategoricalCallsNameTheNumericCount) {
  // Four axes but two numeric features: the expected count leaves out both encoder axes of raw
  // feature 2.
  const Model m = model_with_axes({{0, AxisKind::numeric()},
                                   {1, AxisKind::numeric()},
                                   {2, AxisKind::categorical_ts(TsEncodingId{0})},
                                   {2, AxisKind::categorical_ts(TsEncodingId{1})}});
  const std::vector<std::vector<std::string>> labels{{"a", "b"}};
  struct Case {
    std::size_t n_columns;
    const char* message;  // nullptr: passes the count (this bare model then lacks its encoders)
  };
  const Case cases[] = {
      {3, "shape mismatch: x has 3 columns, model has 2 numeric features"},
      {1, "shape mismatch: x has 1 columns, model has 2 numeric features"},
      {0, "shape mismatch: x has 0 columns, model has 2 numeric features"},
      {2, nullptr},
  };
  for (const Case& c : cases) {
    const std::vector<std::vector<float>> x(c.n_columns, std::vector<float>{1.0f, -1.0f});
    auto r = build_binned_design(m, x, &labels);
    // Two columns pass the count, and the next obstacle is the encoder lookup. That different
    // error proves the count check came first and was satisfied.
    if (c.message == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(to_string(r.error()),
                "internal bug: categorical encoder TsEncodingId(0) for raw feature FeatureId(2) not found");
    } else {
      ASSERT_FALSE(r) << c.n_columns;
      EXPECT_EQ(to_string(r.error()), c.message);
    }
  }
  test::TableFixtureOptions opt;
  opt.joint = true;
  const TableModel t = test::fixture_table_model(opt);
  auto x = fixture_rows(6);
  // A fourth column is one more than the fixture's three numeric features. The labels and codes
  // below are well formed, so the count is the only thing to refuse.
  x.push_back(x[0]);
  CategoricalArgs by_labels;
  by_labels.labels.emplace(1, per_row_labels({"a", "b", "zz", "b", "a", "a"}));
  CategoricalArgs by_codes;
  by_codes.form = CategoricalArgs::Form::Codes;
  // A code is an index into the column's own dictionary: 1 is "a", 2 is "b" and 0 is "zz". The
  // rows therefore read a, b, zz, b, a, a, the same as the label form above.
  by_codes.codes.push_back(CodedColumn{{1, 2, 0, 2, 1, 1}, {"zz", "a", "b"}});
  for (const CategoricalArgs* cats : {&by_labels, &by_codes}) {
    auto r = build_serve_design(t, x, *cats, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "shape mismatch: x has 4 columns, tables model has 3 numeric features");
  }
}

TEST(TablesDesign, NumericBinningIsOneCodeAtEveryRowCountAndWidth) {
  const TableModel m = test::fixture_table_model();
  // Covers no rows, a few rows, and the counts just below and exactly at kServeParallelRows, so a
  // switch of method at that constant cannot change the codes unnoticed.
  for (std::size_t n : {std::size_t{0}, std::size_t{7}, kServeParallelRows - 1, kServeParallelRows}) {
    const auto x = fixture_rows(n);
    for (std::size_t width : {1, 4}) {
      auto pool = parallel::build_pool(width);
      ASSERT_TRUE(pool);
      // Running inside the installed pool makes the width apply to the binning. Both widths read
      // the same x and have to give the same codes.
      auto d = parallel::install(**pool, [&] { return marshal_design(m, x, kNoLabels, nullptr); });
      ASSERT_TRUE(d) << to_string(d.error());
      EXPECT_EQ(d->n_rows, n);
      EXPECT_EQ(d->grids, m.grids);
      EXPECT_EQ(d->provenance, m.provenance);
      for (std::size_t j = 0; j < 3; ++j) {
        // The expected codes come from binning one whole column in a single call, a reference that
        // does not depend on how marshal_design divides its work.
        auto want = bin_x_column(x[j], m.grids[j], j, n);
        ASSERT_TRUE(want);
        EXPECT_EQ(d->columns[j], *want) << "n " << n << " column " << j;
      }
    }
  }
}

TEST(TablesDesign, CountChecksNameTheTablesModel) {
  const TableModel m = test::fixture_table_model();
  auto x = fixture_rows(10);
  x.pop_back();
  auto r = marshal_design(m, x, kNoLabels, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "shape mismatch: x has 2 columns, tables model has 3 features");
  // The column dropped above must be restored first, or the column count would be refused before
  // the short column is reached.
  x = fixture_rows(10);
  x[2].pop_back();
  r = marshal_design(m, x, kNoLabels, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "shape mismatch: x column 2 len 9 != n_rows 10");
  // Label and code columns of a model without categorical axes are ignored unread.
  const std::vector<std::vector<std::string>> labels{{"z"}};
  CategoricalArgs codes;
  codes.form = CategoricalArgs::Form::Codes;
  // Code 7 points into an empty dictionary, and the label and code columns have one row against
  // ten. Reading either would fail, so equal designs prove they were left alone.
  codes.codes.push_back(CodedColumn{{7}, {}});
  x = fixture_rows(10);
  auto plain = marshal_design(m, x, kNoLabels, nullptr);
  auto with_labels = marshal_design(m, x, &labels, nullptr);
  auto with_codes = build_serve_design(m, x, codes, nullptr);
  ASSERT_TRUE(plain && with_labels && with_codes);
  EXPECT_EQ(with_labels->columns, plain->columns);
  EXPECT_EQ(with_codes->columns, plain->columns);
}

TEST(TablesDesign, LabelsAndCodesBindAlike) {
  test::TableFixtureOptions opt;
  opt.joint = true;
  const TableModel m = test::fixture_table_model(opt);
  const auto x = fixture_rows(6);
  // Without labels the tables model gives the same refusal text as build_binned_design does for
  // its model.
  auto bare = marshal_design(m, x, kNoLabels, nullptr);
  ASSERT_FALSE(bare);
  EXPECT_EQ(to_string(bare.error()),
            "invalid input: model was fit with 2 native categorical column(s); pass cat_x with the raw category "
            "labels");
  CategoricalArgs labels;
  labels.labels.emplace(1, per_row_labels({"a", "b", "zz", "b", "a", "a"}));
  CategoricalArgs codes;
  codes.form = CategoricalArgs::Form::Codes;
  codes.codes.push_back(CodedColumn{{1, 2, 0, 2, 1, 1}, {"zz", "a", "b"}});
  // The maps are built once here and passed by pointer below, so this result has to outlive the
  // loop that uses them.
  const auto maps = categorical_label_maps(m.provenance, m.schema.cat_encoders);
  ASSERT_TRUE(maps);
  auto by_labels = build_serve_design(m, x, labels, nullptr);
  ASSERT_TRUE(by_labels) << to_string(by_labels.error());
  // Three numeric columns come first, followed by one column for each of the two encoder channels,
  // at positions 3 and 4.
  ASSERT_EQ(by_labels->columns.size(), 5u);
  const CatServeMaps* none = nullptr;
  // Null means that no prepared maps are handed over. Both label forms are tried with and without
  // them, and the four designs have to equal the first.
  for (const CatServeMaps* serve_maps : {none, &*maps}) {
    for (const CategoricalArgs* cats : {&labels, &codes}) {
      auto d = build_serve_design(m, x, *cats, serve_maps);
      ASSERT_TRUE(d) << to_string(d.error());
      EXPECT_EQ(d->columns, by_labels->columns);
    }
  }
  // Both channels read one column: the unseen label takes the base on each.
  EXPECT_EQ(by_labels->columns[3][2], by_labels->columns[4][2]);
  // The dictionary has three entries, so 3 is the first code out of range. The change is made in
  // place and must stay after the comparisons above.
  codes.codes[0].codes[0] = 3;
  auto bad = build_serve_design(m, x, codes, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
}

TEST(Gathers, OutOfRangeAndRepeats) {
  const std::vector<float> col{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The column has ten rows, so row 10 is one past the end. The same index list serves both
  // gathers, whose errors differ in kind and wording.
  const std::vector<std::uint32_t> bad{10};
  auto r = gather_rows_f32(col, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "internal bug: fold gather row 10 out of range (len 10)");
  const std::vector<std::uint32_t> ids(10, 3);
  auto g = gather_bag_groups(ids, bad);
  ASSERT_FALSE(g);
  EXPECT_EQ(to_string(g.error()), "shape mismatch: bag_groups len 10 has no row 10");
  // Repeated rows are copied again and the requested order is kept; 9 is the last valid row.
  const std::vector<std::uint32_t> rows{2, 2, 9};
  EXPECT_EQ(*gather_rows_f32(col, rows), (std::vector<float>{2, 2, 9}));
  const std::vector<std::string> s{"a", "b", "c"};
  // Row 1 exists and row 3 does not. One bad index fails the whole gather instead of giving a
  // shorter result.
  const std::vector<std::uint32_t> srows{1, 3};
  EXPECT_FALSE(gather_rows_str(s, srows));
  const std::vector<std::uint8_t> u{7, 8};
  const std::vector<std::uint32_t> urows{1, 0, 1};
  EXPECT_EQ(*gather_rows_u8(u, urows), (std::vector<std::uint8_t>{8, 7, 8}));
}

struct TextCase {
  const char* in;
  bool ok;
  const char* message;  // the refusal, or nullptr
};

TEST(Keywords, ReferenceMeasure) {
  // Both parameters are passed on every call and the name picks one: product marginals take the
  // first, here 2, and exposure marginals the second, here 0.5. Letter case does not matter.
  auto p = parse_ref_measure("Product-Marginals", 2.0f, 0.5f);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, RefMeasure::product_marginals(2.0f));
  EXPECT_EQ(*parse_ref_measure("EXPOSURE", 2.0f, 0.5f), RefMeasure::exposure_marginals(0.5f));
  // With no name given, the measure is product marginals with the first parameter.
  EXPECT_EQ(*parse_ref_measure(std::nullopt, 3.0f, 0.5f), RefMeasure::product_marginals(3.0f));
  EXPECT_EQ(*parse_ref_measure("Joint", 1.0f, 0.5f), RefMeasure::joint());
  // A space does not stand in for the hyphen, and the refusal quotes the text it was given.
  auto bad = parse_ref_measure("product marginals", 1.0f, 0.5f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(to_string(bad.error()), "invalid config: unknown reference measure `product marginals`");
  // Measures compare their float parameter by value, so NaN makes a measure unequal to itself. The
  // export bank test further down relies on this.
  EXPECT_FALSE(RefMeasure::product_marginals(kNaN) == RefMeasure::product_marginals(kNaN));
}

TEST(Keywords, BasisJson) {
  // There are two layers here: the outer result says whether parsing worked and the inner optional
  // whether a basis was given. Absent text is a success without a basis, while empty text is a
  // parse error.
  auto none = parse_basis_json(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto basis = parse_basis_json(R"({"reference":[{"feature_set":[0,1],"coord":[2,0]}]})");
  ASSERT_TRUE(basis);
  EXPECT_EQ(**basis, (RatingBasis{{RatingReference{{0, 1}, {2, 0}}}}));
  // The position belongs to the message. The last text is complete after 16 characters, so the
  // extra bracket is reported at column 17; empty text is reported at column 0.
  for (const auto& [text, message] : std::vector<std::pair<const char*, const char*>>{
           {"", "could not parse RatingBasis JSON: EOF while parsing a value at line 1 column 0"},
           {"{}", "could not parse RatingBasis JSON: missing field `reference` at line 1 column 2"},
           {R"({"reference":[]}])", "could not parse RatingBasis JSON: trailing characters at line 1 column 17"}}) {
    auto bad = parse_basis_json(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().kind, ErrorKind::Serialization);
    EXPECT_EQ(bad.error().message, message);
  }
}

TEST(Keywords, Overflow) {
  // The underscore spelling is accepted in mixed case, while the hyphenated one further down is
  // refused, unlike the hyphen in the measure names.
  auto p = parse_overflow("Sparse_Fallback");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, OverflowPolicy::Mode::SparseFallback);
  // These limits are the defaults, since the text sets nothing but the mode. Changing a default
  // has to be matched here.
  EXPECT_EQ(p->density_threshold, 0.05);
  EXPECT_EQ(p->max_table_cells, 2000000u);
  EXPECT_EQ(p->max_bank_cells, 32000000u);
  EXPECT_EQ(parse_overflow(std::nullopt)->mode, OverflowPolicy::Mode::Factored);
  // "hard" is another spelling for the error mode, although the refusal text does not list it.
  EXPECT_EQ(parse_overflow("HARD")->mode, OverflowPolicy::Mode::Error);
  auto bad = parse_overflow("sparse-fallback");
  ASSERT_FALSE(bad);
  EXPECT_EQ(to_string(bad.error()),
            "invalid config: overflow must be 'factored', 'error', or 'sparse', got `sparse-fallback`");
}

TEST(Keywords, SupportAndLabels) {
  // Unsorted ids with a repeated 3 come out as 1, 2, 3, so two spellings of one support compare
  // equal.
  const std::vector<std::uint32_t> ids{3, 1, 3, 2};
  const FeatureSet s = canonical_support(ids);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].value, 1u);
  EXPECT_EQ(s[2].value, 3u);
  EXPECT_EQ(*class_label_index(0.0f, 3), 0u);
  EXPECT_EQ(*class_label_index(2.0f, 3), 2u);
  // Negative zero equals zero and names class 0. Fractions such as 2.5 are refused, not truncated,
  // and the upper bound 3 is excluded.
  EXPECT_EQ(*class_label_index(-0.0f, 3), 0u);
  EXPECT_EQ(class_label_index(3.0f, 3).error(), "label 3 not in 0..3");
  EXPECT_EQ(class_label_index(2.5f, 3).error(), "label 2.5 not in 0..3");
  EXPECT_EQ(class_label_index(kNaN, 3).error(), "label NaN not in 0..3");
  EXPECT_EQ(class_label_index(kInf, 3).error(), "label inf not in 0..3");
  // This check refuses the same sorts of value but with one fixed message that does not name the
  // label.
  for (float bad : {3.0f, 1.5f, -1.0f, kNaN, kInf}) {
    auto r = check_multiclass_target(bad, 3);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(to_string(r.error()), "invalid input: invalid multiclass target index");
  }
  EXPECT_EQ(*check_multiclass_target(-0.0f, 3), 0u);
}

TEST(Schema, MonotoneParse) {
  EXPECT_TRUE(parse_monotone(std::nullopt, 3)->empty());
  auto m = parse_monotone(std::vector<std::int8_t>{1, 0, -1}, 3);
  ASSERT_TRUE(m);
  // Three signs leave two entries: a zero means no constraint and is not stored, so "f1" is absent
  // from the map.
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("f0"), MonotoneDirection::Increasing);
  EXPECT_EQ(m->at("f2"), MonotoneDirection::Decreasing);
  auto len = parse_monotone(std::vector<std::int8_t>{1, 0, -1, 0}, 3);
  EXPECT_EQ(to_string(len.error()), "shape mismatch: monotone len 4 != n_features 3");
  // The message gives the position in the list and the value as passed, so a caller can find the
  // entry.
  auto v = parse_monotone(std::vector<std::int8_t>{1, -7, 0}, 3);
  EXPECT_EQ(to_string(v.error()), "invalid config: monotone[1] must be -1, 0, or 1, got -7");
}

TEST(Schema, MonotoneFansOutOverChannels) {
  // Twelve numeric features: keys "f10" and "f2" sort as text.
  std::vector<std::int8_t> signs(14, 0);
  signs[2] = 1;
  signs[10] = -1;
  signs[13] = -1;  // the second categorical feature
  const MonotoneMap by_raw = *parse_monotone(signs, 14);
  // The two categorical features are raw 12 and 13. Two channels put the first on axes 12 and 13,
  // and three channels put the second on axes 14 to 16.
  const std::vector<std::vector<std::uint8_t>> plans{{0, 1}, {0, 1, 2}};
  const MonotoneMap by_axis = *monotone_by_axis(by_raw, 12, plans);
  std::vector<std::string> keys;
  for (const auto& [k, d] : by_axis) keys.push_back(k);
  // The sign of raw 13 is copied to axes 14, 15 and 16. Numeric signs keep their index, and raw 12
  // has a zero sign, so its axes get no key. The map orders its keys as text, which places "f2"
  // last.
  EXPECT_EQ(keys, (std::vector<std::string>{"f10", "f14", "f15", "f16", "f2"}));
  EXPECT_EQ(by_axis.at("f15"), MonotoneDirection::Decreasing);
  // A categorical feature without channels is refused even when there is no sign to spread, since
  // every later axis number depends on the plan.
  const std::vector<std::vector<std::uint8_t>> empty_plan{{}};
  EXPECT_EQ(to_string(monotone_by_axis({}, 1, empty_plan).error()),
            "internal bug: categorical raw feature emitted no channel axis");
}

TEST(Schema, NameWalk) {
  const std::vector<std::string> names{"age", "power", "region", "brand"};
  const std::vector<std::vector<std::uint8_t>> plans{{0, 1}, {2, 3}};
  // The first channel of a feature keeps the bare name and later ones add a suffix for their code:
  // 1 gives "#count", and 3 gives "#cls1" because class codes start at 2.
  EXPECT_EQ(*walk_feature_names(names, 2, plans),
            (std::vector<std::string>{"age", "power", "region", "region#count", "brand", "brand#cls1"}));
  const std::vector<std::vector<std::uint8_t>> one{{1, 0}};
  const std::vector<std::string> three{"a", "b", "c"};
  // With the plan reversed, the count channel comes first and takes the bare name, and the mean
  // gets the suffix. The bare name follows position, not code.
  EXPECT_EQ(*walk_feature_names(three, 2, one), (std::vector<std::string>{"a", "b", "c", "c#mean"}));
  EXPECT_EQ(to_string(walk_feature_names(three, 2, plans).error()),
            "shape mismatch: feature_names len 3 != n_input_features 4 (2 numeric + 2 categorical)");
}

TEST(Schema, ChannelPlans) {
  std::vector<std::string> owned;
  for (int i = 0; i < 100; ++i) owned.push_back(std::string(1, static_cast<char>('a' + i % 5)));
  // The views point into the strings of owned, which therefore must not change while labels is in
  // use.
  const std::vector<std::string_view> labels(owned.begin(), owned.end());
  PyBooster b;
  b.ts.min_data_per_group = 0.0f;
  EXPECT_EQ(*plan_categorical_channels(b, labels, std::nullopt, std::nullopt, false, 0),
            (std::vector<std::uint8_t>{0}));
  b.channels = CatChannels{true, true, false};
  // The labels have five levels, a to e. A minimum of 3 admits the count channel, code 1, and the
  // minimum of 50 set next drops it.
  b.cat_count_min_levels = 3;
  EXPECT_EQ(*plan_categorical_channels(b, labels, std::nullopt, std::nullopt, false, 0),
            (std::vector<std::uint8_t>{0, 1}));
  b.cat_count_min_levels = 50;
  EXPECT_EQ(*plan_categorical_channels(b, labels, std::nullopt, std::nullopt, false, 0),
            (std::vector<std::uint8_t>{0}));
  // Class frequency alone, in a multiclass fit.
  b.channels = CatChannels{false, false, true};
  // Three classes give codes 2, 3 and 4, one for each class. The mean was not asked for and is not
  // added.
  EXPECT_EQ(*plan_categorical_channels(b, labels, std::nullopt, std::nullopt, true, 3),
            (std::vector<std::uint8_t>{2, 3, 4}));
  // Outside a multiclass fit class frequency does not apply. The plan would then be empty, so the
  // mean, code 0, takes its place.
  EXPECT_EQ(*plan_categorical_channels(b, labels, std::nullopt, std::nullopt, false, 3),
            (std::vector<std::uint8_t>{0}));
  // Class k is stored as code k + 2 in a u8, so the last one that fits is class 253 with code 255,
  // which makes 254 classes the limit.
  auto many = plan_categorical_channels(b, labels, std::nullopt, std::nullopt, true, 255);
  EXPECT_EQ(to_string(many.error()),
            "invalid config: cat_channels=['class_freq'] supports at most 254 classes (encoder ids are u8), got 255");
  b.cat_class_freq_min_levels = 6;  // too few levels: the dropped channel leaves the mean
  EXPECT_EQ(*plan_categorical_channels(b, labels, std::nullopt, std::nullopt, true, 3),
            (std::vector<std::uint8_t>{0}));
}

TEST(Schema, MulticlassPlansCountOnlyTrainingRows) {
  // Levels a..e, but e appears only in held-out rows.
  std::vector<std::string> owned;
  std::vector<std::uint8_t> holdout;
  for (int i = 0; i < 100; ++i) {
    owned.push_back(std::string(1, static_cast<char>('a' + i % 4)));
    holdout.push_back(0);
  }
  for (int i = 0; i < 20; ++i) {
    owned.push_back("e");
    // A mask value of 1 marks a held-out row, and the masked call must not count that row's level.
    holdout.push_back(1);
  }
  const std::vector<std::vector<std::string_view>> labels{{owned.begin(), owned.end()}};
  PyBooster b;
  b.ts.min_data_per_group = 0.0f;
  b.channels = CatChannels{true, true, false};
  b.count_ts = b.ts;
  b.count_ts->target = CatTarget::count();
  // The minimum is set to the full level count: five levels with "e" included just pass, and the
  // four seen in training just fail.
  b.cat_count_min_levels = 5;
  EXPECT_EQ(*collect_channel_plans(b, labels, std::nullopt, std::nullopt),
            (std::vector<std::vector<std::uint8_t>>{{0, 1}}));
  const std::span<const std::uint8_t> mask(holdout);
  EXPECT_EQ(*collect_channel_plans_multiclass(b, labels, std::nullopt, mask, 3),
            (std::vector<std::vector<std::uint8_t>>{{0}}));
  // Without a mask the multiclass planner counts every row and admits the count channel again, so
  // the mask alone made the difference.
  EXPECT_EQ(*collect_channel_plans_multiclass(b, labels, std::nullopt, std::nullopt, 3),
            (std::vector<std::vector<std::uint8_t>>{{0, 1}}));
}

TEST(Schema, FlattenGivesEachChannelItsSettings) {
  std::vector<std::string> owned{"a", "b"};
  const std::vector<std::vector<std::string_view>> labels{{owned.begin(), owned.end()}, {owned.begin(), owned.end()}};
  PyBooster b;
  b.count_ts = b.ts;
  b.count_ts->target = CatTarget::count();
  // Two classes give settings for classes 0 and 1, which codes 2 and 3 refer to.
  const std::vector<TsConfig> classes = *class_ts_config(b.ts, 2);
  const std::vector<std::vector<std::uint8_t>> plans{{0, 1}, {2, 3}};
  const auto cols = *flatten_channel_plans(b, labels, plans, 3, classes);
  // The two plans flatten in order into four columns. Raw ids start at 3, the numeric count passed
  // in, so features 3 and 4 own two columns each, while encoder ids run on across features from 0
  // to 3.
  ASSERT_EQ(cols.size(), 4u);
  EXPECT_EQ(cols[0].raw.value, 3u);
  EXPECT_EQ(cols[1].config.target, CatTarget::count());
  EXPECT_EQ(cols[2].raw.value, 4u);
  EXPECT_EQ(cols[3].id.value, 3u);
  // Code 3 means class 1, as codes 0 and 1 are taken by the mean and the count.
  EXPECT_EQ(cols[3].config.target, CatTarget::class_freq(1));
  EXPECT_EQ(cols[3].labels.size(), 2u);
  // A fresh booster has no count settings, so the plan's count channel has nothing to use and is
  // refused instead of borrowing the mean's settings.
  PyBooster bare;
  EXPECT_EQ(to_string(flatten_channel_plans(bare, labels, plans, 3, classes).error()),
            "internal bug: count channel admitted without a count config");
  const std::vector<std::vector<std::uint8_t>> cls{{2}};
  EXPECT_EQ(to_string(flatten_channel_plans(bare, labels, cls, 3, {}).error()),
            "internal bug: class-frequency channel 2 has no config");
  // Code 4 needs the settings of class 2, but the list holds two entries. The index is checked
  // against the list that was passed, even when that list is not empty.
  const std::vector<std::vector<std::uint8_t>> three{{2, 3, 4}};
  EXPECT_EQ(to_string(flatten_channel_plans(bare, labels, three, 3, classes).error()),
            "internal bug: class-frequency channel 4 has no config");
}

TEST(Schema, ClassSettingsStopAtTheLastClassACodeCanName) {
  const TsConfig base = default_booster_ts_config();
  const auto three = *class_ts_config(base, 3);
  ASSERT_EQ(three.size(), 3u);
  // Each entry is the base settings with nothing but the target replaced.
  for (std::uint32_t k = 0; k < 3; ++k) {
    TsConfig want = base;
    want.target = CatTarget::class_freq(k);
    EXPECT_EQ(three[k], want);
  }
  // A caller's huge class count must not size anything: no code names more.
  const auto huge = *class_ts_config(base, 10'000'000'000ull);
  // A u8 code has room for classes 0 to 253 after the two codes for mean and count, so the list
  // stops at 254 entries whatever count is asked for.
  ASSERT_EQ(huge.size(), 254u);
  EXPECT_EQ(huge.back().target, CatTarget::class_freq(253));
  EXPECT_TRUE(class_ts_config(base, 0)->empty());
  TsConfig bad = base;
  // The base settings are validated too: zero target borders make the whole call fail.
  bad.target_borders = 0;
  EXPECT_FALSE(class_ts_config(bad, 2).has_value());
}

TEST(OptionText, NormaliseAndQuote) {
  // The leading character is the ideographic space, so trimming covers Unicode whitespace,
  // although lower-casing is limited to ASCII.
  EXPECT_EQ(normalize_option_text("\u3000 Fast\t\n"), "fast");
  EXPECT_EQ(normalize_option_text("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // only ASCII lower-cased
  EXPECT_EQ(normalize_option_text("  "), "");
  // Objective names are lower-cased and have hyphens turned into underscores, but they are not
  // trimmed: the leading space stays.
  EXPECT_EQ(normalize_objective_name(" Binary-LogLoss"), " binary_logloss");
  EXPECT_EQ(quote_text("fast"), "\"fast\"");
  // The explicit length of 11 is needed because the text contains a NUL, at which a plain C string
  // would end. Control characters without a short escape are written by their hexadecimal code.
  EXPECT_EQ(quote_text(std::string("a\"b\\c\n\r\t\0\x01\x7f", 11)), "\"a\\\"b\\\\c\\n\\r\\t\\0\\u{1}\\u{7f}\"");
  EXPECT_EQ(quote_text("\xC3\xA9"), "\"\xC3\xA9\"");
}

// ---- the bank an export reads ---------------------------------------------------

std::string error_of(const Result<std::optional<TableBank>>& r) { return r ? "ok" : to_string(r.error()); }

TEST(ExportBank, KeepsTheStoredBankOrRefusesBeforeAnyWork) {
  const TableModel m = test::fixture_table_model();
  auto d = marshal_design(m, fixture_rows(8), kNoLabels, nullptr);
  ASSERT_TRUE(d) << to_string(d.error());
  const std::vector<float> mass(8, 1.0f);
  const std::span<const float> some(mass);
  const std::optional<RefMeasure> stored = RefMeasure::product_marginals(1.0f);
  // Nothing given, or the stored measure with the same parameter: no new bank, rows or not.
  const BinnedMatrix* row_choices[] = {nullptr, &*d};
  const std::optional<RefMeasure> measure_choices[] = {std::nullopt, stored};
  // All four pairings must succeed with an empty optional, which tells the export to keep the
  // stored bank.
  for (const BinnedMatrix* rows : row_choices) {
    for (const std::optional<RefMeasure>& m_call : measure_choices) {
      auto r = check_joint_export_rows(m, rows, std::nullopt, m_call, 0.001f);
      ASSERT_TRUE(r) << to_string(r.error());
      EXPECT_FALSE(r->has_value());
    }
  }
  struct Case {
    std::optional<RefMeasure> measure;
    bool mass;
    const char* message;
  };
  const char* kMassNeedsRows = "invalid input: a call-time weight or exposure needs the rows it weights";
  const char* kJointNeedsRows = "invalid input: a joint export requires aligned rows";
  // Rows are absent in each case. When both a joint measure and a mass are given, the joint
  // refusal is the one reported.
  const Case cases[] = {Case{std::nullopt, true, kMassNeedsRows}, Case{RefMeasure::uniform(), true, kMassNeedsRows},
                        Case{RefMeasure::joint(), false, kJointNeedsRows},
                        Case{RefMeasure::joint(), true, kJointNeedsRows}};
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(check_joint_export_rows(m, nullptr, c.mass ? std::optional(some) : std::nullopt, c.measure,
                                               0.001f)),
              c.message);
  }
  // A stored joint bank needs rows even when the call names no measure.
  TableModel joint = m;
  joint.bank.w = RefMeasure::joint();
  EXPECT_EQ(error_of(check_joint_export_rows(joint, nullptr, std::nullopt, std::nullopt, 0.001f)), kJointNeedsRows);
  // A NaN parameter never equals the stored one: the bank is recomputed.
  auto nan = check_joint_export_rows(m, nullptr, std::nullopt, RefMeasure::product_marginals(kNaN), 0.001f);
  // A refusal and a new bank both pass. What this rules out is a success with an empty optional,
  // which would treat NaN as a match for the stored parameter.
  EXPECT_TRUE(!nan || nan->has_value());
}

// The bank choice the exposure refusal reads: given rows, every bank but the
// stored one built under a measure that weighs rows by exposure requires it,
// the one re-weighted from the stored supports too; without rows none does.
TEST(ExportBank, RequiresExposureGivenRowsUnlessTheBankIsStoredOrNotUnderExposure) {
  using Kind = ExportBankPlan::Kind;
  const RefMeasure product = RefMeasure::product_marginals(1.0f);
  const RefMeasure exposure = RefMeasure::exposure_marginals(0.001f);
  // One row of the decision table: the stored measure, the measure and mass of the call, and the
  // expected bank kind with the measure it is built under.
  struct Case {
    const char* name;
    RefMeasure stored;
    std::optional<RefMeasure> measure;
    bool mass;
    Kind kind;
    RefMeasure built;
    bool requires_exposure;  // given rows
  };
  // A joint measure, named or stored, decides the kind first, even beside a mass. A mass comes
  // next and recentres the bank, then a measure that differs from the stored one reweights it, and
  // otherwise the stored bank stays. A differing floor alone counts as a different measure.
  const Case cases[] = {
      {"nothing", product, std::nullopt, false, Kind::Stored, product, false},
      {"stored exposure", exposure, std::nullopt, false, Kind::Stored, exposure, false},
      {"the stored exposure again", exposure, exposure, false, Kind::Stored, exposure, false},
      {"exposure", product, exposure, false, Kind::Reweighted, exposure, true},
      {"another floor", exposure, RefMeasure::exposure_marginals(0.05f), false, Kind::Reweighted,
       RefMeasure::exposure_marginals(0.05f), true},
      {"uniform", product, RefMeasure::uniform(), false, Kind::Reweighted, RefMeasure::uniform(), false},
      {"mass", product, std::nullopt, true, Kind::Recentred, product, false},
      {"mass, stored exposure", exposure, std::nullopt, true, Kind::Recentred, exposure, true},
      {"exposure with mass", product, exposure, true, Kind::Recentred, exposure, true},
      {"joint", product, RefMeasure::joint(), false, Kind::Joint, RefMeasure::exposure_marginals(0.25f), true},
      {"stored joint, mass", RefMeasure::joint(), std::nullopt, true, Kind::Joint,
       RefMeasure::exposure_marginals(0.25f), true},
  };
  for (const Case& c : cases) {
    // The floor of 0.25 differs from the floors in the table, so its presence in the joint cases
    // shows that it came from this argument.
    const ExportBankPlan plan = plan_export_bank(c.stored, c.measure, c.mass, 0.25f);
    EXPECT_EQ(plan.kind, c.kind) << c.name;
    EXPECT_EQ(plan.measure, c.built) << c.name;
    EXPECT_EQ(export_requires_exposure(plan, true), c.requires_exposure) << c.name;
    // Without rows no row is read: the stored bank, its supports re-weighted, or a refusal for want of rows.
    EXPECT_FALSE(export_requires_exposure(plan, false)) << c.name;
  }
  // A joint measure is replaced by exposure marginals with the given floor; any floor is ignored
  // for the product measure, which passes through unchanged.
  EXPECT_EQ(export_build_measure(RefMeasure::joint(), 0.25f), RefMeasure::exposure_marginals(0.25f));
  EXPECT_EQ(export_build_measure(product, 0.25f), product);
}

TEST(RawFeatureNames, OnePerMergedGridFromTheFirstAxis) {
  TableModel m = test::fixture_table_model();
  auto names = raw_feature_display_names(m);
  ASSERT_TRUE(names) << to_string(names.error());
  ASSERT_EQ(names->size(), m.bank.merged_grids.size());
  // A raw id need not equal its axis index, so the name is looked up through the feature's first
  // axis in provenance.
  for (std::uint32_t r = 0; r < names->size(); ++r) {
    EXPECT_EQ((*names)[r], m.schema.feature_names[*axis_of_raw_feature(m.provenance, r)]);
  }
  TableModel short_names = m;
  // Removing the last name leaves the axis of raw feature 2 without one. The grids are untouched,
  // so the refusal comes from the name lookup.
  short_names.schema.feature_names.pop_back();
  auto missing = raw_feature_display_names(short_names);
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()), "shape mismatch: schema missing feature name for raw 2");
  TableModel extra = m;
  // Three grids become four, and raw feature 3 then has no axis that could supply a name.
  extra.bank.merged_grids.push_back(extra.bank.merged_grids.back());
  auto orphan = raw_feature_display_names(extra);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(to_string(orphan.error()), "shape mismatch: raw feature 3 has no axis in provenance");
}

}  // namespace
}  // namespace vostrel::py
