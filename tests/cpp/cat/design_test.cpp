/*
 * Fits designs that mix numeric columns with target-encoded label columns, then serves rows
 * through the fitted grids, provenance and encoders and compares bin codes. The fit yields a fit
 * matrix, a full-data matrix and one encoder per label channel; serving takes the full matrix's
 * grids and provenance plus a CatEncoderStore holding those encoders. Served columns may arrive as
 * labels per row, as distinct labels with indices, or as caller codes over a label list, with or
 * without prebuilt label maps, and the forms must agree. Failing inputs are checked by their exact
 * printed text.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cat/label_map.hpp"
#include "data/grid/fit_design.hpp"
#include "data/grid/serve_design.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

struct Labels {
  // The views point into these strings, so text must stay unchanged and alive while view is in
  // use. It is declared first because the constructor body fills view from it.
  std::vector<std::string> text;
  std::vector<std::string_view> view;
  explicit Labels(std::vector<std::string> t) : text(std::move(t)) { view.assign(text.begin(), text.end()); }
};

// The default threshold of 0 keeps every label as a level of its own; a positive one pools labels
// whose summed weight falls below it.
TsConfig kfold_config(float min_data = 0.0f) {
  TsConfig c;
  c.leakage = LeakageScheme::kfold(3);
  c.smooth = Smooth::fixed(1.0f);
  c.min_data_per_group = min_data;
  return c;
}

// Matches a level's own label, not its members, so a pooled label gives null. The pointer leads
// into e.levels and holds only while that vector is unchanged.
const CatLevel* level_named(const CatEncoder& e, std::string_view label) {
  for (const CatLevel& l : e.levels)
    if (l.label == label) return &l;
  return nullptr;
}

struct Design {
  // With the threshold of 2, "a" and "b" (four rows each) and "c" (exactly two) keep their levels,
  // while "p" and "q" (one row each) are pooled.
  Labels cat{{"a", "b", "a", "c", "b", "a", "p", "q", "a", "b", "c", "b"}};
  std::vector<float> x2{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<float> x5{0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  std::vector<float> y{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};
  FitDesign fit;
  Design() {
    // Raw ids 2 and 5 are numeric and raw 0 is categorical, so the order of the axes can be told
    // apart from the order of the ids.
    std::vector<NumericColumn> num{{x2, FeatureId{2}}, {x5, FeatureId{5}}};
    std::vector<CatColumn> cats{{cat.view, kfold_config(2.0f), FeatureId{0}, TsEncodingId{0}}};
    auto d = build_fit_columns_with_holdout(num, cats, y, std::nullopt, std::nullopt, BinningConfig{}, 9,
                                            std::nullopt);
    // An ASSERT macro returns from its function and cannot be used in a constructor, hence EXPECT.
    // The streamed text is evaluated only on failure, so error() is not called on a good result.
    EXPECT_TRUE(d.has_value()) << to_string(d.error());
    fit = std::move(*d);
  }
};

TEST(CategoricalDesign, CategoricalAxesFollowNumericOnes) {
  Design d;
  ASSERT_EQ(d.fit.fit.provenance.size(), 3u);
  EXPECT_EQ(d.fit.fit.provenance[0].raw, 2u);
  EXPECT_EQ(d.fit.fit.provenance[1].raw, 5u);
  // Raw 0 has the smallest id yet sits on axis 2, after both numeric axes, and the axis also
  // records which encoding channel produced it.
  EXPECT_EQ(d.fit.fit.provenance[2], (AxisProvenance{0, AxisKind::categorical_ts(TsEncodingId{0})}));
  EXPECT_EQ(axes_of_raw(d.fit.fit.provenance, 0), (std::vector<std::size_t>{2}));
  EXPECT_EQ(d.fit.full.provenance, d.fit.fit.provenance);
  // The fit and full matrices share their grids, which is what lets serving with the full grids
  // match codes learned on the fit matrix.
  EXPECT_EQ(d.fit.full.grids, d.fit.fit.grids);
  ASSERT_EQ(d.fit.encoders.size(), 1u);
  const CatLevel* rare = level_named(d.fit.encoders[0], kCatRareLabel);
  ASSERT_NE(rare, nullptr);
  EXPECT_EQ(rare->members, (std::vector<std::string>{"p", "q"}));
}

// Serving the training rows reproduces the full-data codes; unseen labels take
// the base's code and pooled members the rare level's.
TEST(CategoricalServe, LabelsAndCodesFormsAgreeWithFullColumn) {
  Design d;
  CatEncoderStore store{d.fit.encoders};
  // The numeric columns come in the reverse of the fitted order. Equality with the full matrix
  // therefore shows that serving binds columns by feature id, not by position.
  std::vector<NumericColumn> num{{d.x5, FeatureId{5}}, {d.x2, FeatureId{2}}};
  std::vector<CatLabelColumn> lab{{d.cat.view, FeatureId{0}, TsEncodingId{0}}};
  auto m = build_serve_columns(num, CatServeColumns::of_labels(lab), d.fit.full.grids, d.fit.full.provenance, store,
                               nullptr);
  ASSERT_TRUE(m.has_value()) << to_string(m.error());
  EXPECT_EQ(m->columns, d.fit.full.columns);

  // Codes form over a label list with an unseen label and a pooled member.
  std::vector<std::string_view> list{"zz", "p", "a", "__vostrel_rare__"};
  std::vector<std::uint32_t> codes(12);
  // Rows 0 to 3 meet "zz", "p", "a" and the rare label in turn. The cycle repeats up to twelve
  // rows because the codes must be as long as the numeric columns.
  for (std::size_t r = 0; r < 12; ++r) codes[r] = static_cast<std::uint32_t>(r % 4);
  std::vector<CatCodeColumn> cc{{codes, list, FeatureId{0}, TsEncodingId{0}}};
  auto c = build_serve_columns(num, CatServeColumns::of_codes(cc), d.fit.full.grids, d.fit.full.provenance, store,
                               nullptr);
  ASSERT_TRUE(c.has_value()) << to_string(c.error());
  const CatEncoder& e = d.fit.encoders[0];
  const BorderGrid& g = d.fit.full.grids[2];
  // Expected codes are computed by binning the encoder's own values with the categorical axis's
  // grid (axis 2), which is independent of the serving path.
  const std::uint8_t rare_code = *bin_of(level_named(e, kCatRareLabel)->encoding, g);
  EXPECT_EQ(c->columns[2][0], *bin_of(e.base, g));
  EXPECT_EQ(c->columns[2][1], rare_code);
  EXPECT_EQ(c->columns[2][2], *bin_of(level_named(e, "a")->encoding, g));
  // The rare level's own label binds to the rare level too, just as its members do.
  EXPECT_EQ(c->columns[2][3], rare_code);

  // Cached maps give the same matrix.
  auto maps = categorical_label_maps(d.fit.full.provenance, store);
  ASSERT_TRUE(maps.has_value());
  auto cached = build_serve_columns(num, CatServeColumns::of_labels(lab), d.fit.full.grids, d.fit.full.provenance,
                                    store, &*maps);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->columns, m->columns);
}

// A label column held as its distinct texts and row indices binds every row
// as the per-row form does (unseen and pooled labels included), with or
// without cached maps, and reports a wrong length in the same words.
TEST(CategoricalServe, CodedLabelsBindAsPerRowLabels) {
  Design d;
  CatEncoderStore store{d.fit.encoders};
  std::vector<NumericColumn> num{{d.x5, FeatureId{5}}, {d.x2, FeatureId{2}}};
  const Labels rows{{"zz", "p", "a", "__vostrel_rare__", "b", "zz", "c", "q", "a", "p", "b", "b"}};
  const Labels distinct{{"zz", "p", "a", "__vostrel_rare__", "b", "c", "q"}};
  // Each entry indexes distinct: row 5 has 0 and so reads "zz" again, and row 7 has 6 and reads
  // "q". Expanding the codes gives exactly the twelve labels in rows.
  const std::vector<std::uint32_t> codes{0, 1, 2, 3, 4, 0, 5, 6, 2, 1, 4, 4};
  const std::vector<CatLabelColumn> per_row{{rows.view, FeatureId{0}, TsEncodingId{0}}};
  // The coded form adds the row indices and a true flag to the three fields that the per-row form
  // sets.
  const std::vector<CatLabelColumn> coded{{distinct.view, FeatureId{0}, TsEncodingId{0}, codes, true}};
  auto maps = categorical_label_maps(d.fit.full.provenance, store);
  ASSERT_TRUE(maps.has_value());
  const CatServeMaps* cached = &*maps;
  // The cast gives both list elements one pointer type; a bare nullptr beside cached would stop
  // the loop's initializer list from being deduced.
  for (const CatServeMaps* m : {static_cast<const CatServeMaps*>(nullptr), cached}) {
    auto want = build_serve_columns(num, CatServeColumns::of_labels(per_row), d.fit.full.grids,
                                    d.fit.full.provenance, store, m);
    auto got = build_serve_columns(num, CatServeColumns::of_labels(coded), d.fit.full.grids, d.fit.full.provenance,
                                   store, m);
    ASSERT_TRUE(want.has_value() && got.has_value());
    EXPECT_EQ(got->columns, want->columns);
  }
  // Eleven indices against twelve numeric rows. A coded column's length is that of its indices,
  // not of its seven distinct labels.
  const std::vector<std::uint32_t> short_codes(codes.begin(), codes.end() - 1);
  const std::vector<CatLabelColumn> short_coded{{distinct.view, FeatureId{0}, TsEncodingId{0}, short_codes, true}};
  auto bad = build_serve_columns(num, CatServeColumns::of_labels(short_coded), d.fit.full.grids,
                                 d.fit.full.provenance, store, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(to_string(bad.error()), "shape mismatch: serve categorical columns have unequal lengths");
  // Its indices are the binding layer's own: one past its labels is a fault of that layer.
  std::vector<std::uint32_t> escaped = codes;
  // There are seven labels, so index 7 is the first outside them. The column still has twelve
  // rows, so the length check passes and the index check is reached. Caller-supplied codes that
  // fall outside their list are reported as invalid input instead.
  escaped.back() = static_cast<std::uint32_t>(distinct.view.size());
  const std::vector<CatLabelColumn> escaped_coded{{distinct.view, FeatureId{0}, TsEncodingId{0}, escaped, true}};
  auto out = build_serve_columns(num, CatServeColumns::of_labels(escaped_coded), d.fit.full.grids,
                                 d.fit.full.provenance, store, nullptr);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(to_string(out.error()), "internal bug: coded label column: a row's index escaped its labels");
}

struct ServeFailure {
  const char* name;
  int kind;  // 0 bad code, 1 missing column, 2 duplicate column, 3 wrong length, 4 missing encoder
  const char* text;
};

class CategoricalServeFailure : public ::testing::TestWithParam<ServeFailure> {};

TEST_P(CategoricalServeFailure, PrintsExactText) {
  // Raw 1 with three labels, channel 0.
  Labels cat({"u", "v", "w", "u", "v", "w"});
  std::vector<float> y{1, 2, 3, 4, 5, 6};
  std::vector<CatColumn> cats{{cat.view, kfold_config(), FeatureId{1}, TsEncodingId{0}}};
  auto d = build_fit_columns_with_holdout({}, cats, y, std::nullopt, std::nullopt, BinningConfig{}, 1, std::nullopt);
  ASSERT_TRUE(d.has_value());
  CatEncoderStore store{d->encoders};
  // The provenance still names the channel's axis, so serving looks for an encoder that is no
  // longer in the store.
  if (GetParam().kind == 4) store.encoders.clear();
  std::vector<std::string_view> list{"u", "v", "w"};
  // Code 3 is one past the three labels and stays in place for the other code-based cases. Their
  // messages therefore also show that missing columns, duplicate columns and missing encoders are
  // reported before a bad code.
  std::vector<std::uint32_t> codes{0, 1, 2, 3};
  std::vector<CatCodeColumn> cc{{codes, list, FeatureId{1}, TsEncodingId{0}}};
  // The axis needs channel 0 but only channel 1 is supplied. The message names the channel that
  // was needed, not the one that was given.
  if (GetParam().kind == 1) cc[0].encoding = TsEncodingId{1};
  if (GetParam().kind == 2) cc.push_back(cc[0]);
  std::vector<std::string_view> short_labels{"u"};
  std::vector<std::string_view> long_labels{"u", "v"};
  std::vector<CatLabelColumn> lc{{long_labels, FeatureId{1}, TsEncodingId{0}}};
  std::vector<NumericColumn> num;
  std::vector<float> x{1};
  CatServeColumns cols = CatServeColumns::of_codes(cc);
  if (GetParam().kind == 3) {
    num.push_back({x, FeatureId{9}});  // sets one row; the label column has two
    cols = CatServeColumns::of_labels(lc);
  }
  auto m = build_serve_columns(num, cols, d->full.grids, d->full.provenance, store, nullptr);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(to_string(m.error()), GetParam().text);
}

// The name field becomes part of the test's name, so it must be unique and made of characters
// gtest accepts. The text is compared whole, so any change of wording in the library has to be
// made here too.
INSTANTIATE_TEST_SUITE_P(
    Messages, CategoricalServeFailure,
    ::testing::Values(
        ServeFailure{"CodeOutside", 0, "invalid input: categorical raw FeatureId(1) code 3 outside its 3 labels"},
        ServeFailure{"Missing", 1, "shape mismatch: missing categorical raw/id column FeatureId(1)/TsEncodingId(0)"},
        ServeFailure{"Duplicate", 2,
                     "shape mismatch: duplicate categorical raw/id column FeatureId(1)/TsEncodingId(0)"},
        ServeFailure{"NoEncoder", 4,
                     "internal bug: categorical encoder TsEncodingId(0) for raw feature FeatureId(1) not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// Serial binding below 16384 rows and parallel binding from there give the same codes.
TEST(CategoricalServe, SerialAndParallelBindingAgree) {
  const std::size_t n = 16384;
  // The standard fixes the output of mt19937, so taking remainders of it directly gives the same
  // data on every platform.
  std::mt19937 rng(3);
  std::vector<std::string> t(n);
  for (auto& s : t) s = "k" + std::to_string(rng() % 300);
  Labels cat(t);
  std::vector<float> y(n), x(n);
  for (std::size_t r = 0; r < n; ++r) {
    y[r] = static_cast<float>(rng() % 100);
    x[r] = static_cast<float>(rng() % 1000);
  }
  std::vector<NumericColumn> num{{x, FeatureId{1}}};
  // Two channels read the same labels of raw feature 0 and differ in target and id, so serving
  // must tell them apart by the pair of raw id and encoding id.
  std::vector<CatColumn> cats{{cat.view, kfold_config(3.0f), FeatureId{0}, TsEncodingId{0}},
                              {cat.view, kfold_config(3.0f), FeatureId{0}, TsEncodingId{1}}};
  cats[1].config.target = CatTarget::count();
  auto d = build_fit_columns_with_holdout(num, cats, y, std::nullopt, std::nullopt, BinningConfig{}, 4, std::nullopt);
  ASSERT_TRUE(d.has_value()) << to_string(d.error());
  CatEncoderStore store{d->encoders};
  // The channels are listed in the reverse of the fitted order, while the smaller run below lists
  // them in order; neither may change the result.
  std::vector<CatLabelColumn> lab{{cat.view, FeatureId{0}, TsEncodingId{1}}, {cat.view, FeatureId{0}, TsEncodingId{0}}};
  auto big = build_serve_columns(num, CatServeColumns::of_labels(lab), d->full.grids, d->full.provenance, store, nullptr);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->columns, d->full.columns);
  // Dropping one row gives 16383, just under the threshold, so the same data now takes the serial
  // path.
  std::vector<NumericColumn> num_small{{std::span<const float>(x).first(n - 1), FeatureId{1}}};
  std::vector<CatLabelColumn> lab_small{{std::span<const std::string_view>(cat.view).first(n - 1), FeatureId{0}, TsEncodingId{0}},
                                        {std::span<const std::string_view>(cat.view).first(n - 1), FeatureId{0}, TsEncodingId{1}}};
  auto small = build_serve_columns(num_small, CatServeColumns::of_labels(lab_small), d->full.grids,
                                   d->full.provenance, store, nullptr);
  ASSERT_TRUE(small.has_value());
  for (std::size_t a = 0; a < big->columns.size(); ++a) {
    // The serial result is one row shorter, so the comparison runs over its length and leaves out
    // the last row of the parallel one.
    EXPECT_TRUE(std::equal(small->columns[a].begin(), small->columns[a].end(), big->columns[a].begin())) << a;
  }
}

}  // namespace
}  // namespace vostrel
