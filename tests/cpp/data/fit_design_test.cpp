/*
 * Tests how raw columns become a fit design of border grids, code columns and provenance, for
 * plain numeric input and for input with a holdout mask and categorical channels. Expected designs
 * are not stored as constants but rebuilt by a second route, such as column by column, on a pool
 * of one worker or from another memory layout, and then compared. Columns reach the builders as
 * spans, so the vectors that own the data have to outlive the calls. The error tables compare
 * message text, and an input that breaks several rules at once shows which check runs first.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/grid/fit_design.hpp"
#include "grid_test_util.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_grid;

using Col = std::span<const float>;

TEST(FitColumns, EmptyDesigns) {
  // With no columns the row count is 0, so three weights fail on their length, while the same call
  // without weights succeeds and gives an empty design.
  const std::vector<float> w = {1, 1, 1};
  EXPECT_EQ(error_text(build_fit_columns({}, Col(w), binning(), 0)), "shape mismatch: weight len 3 != n_rows 0");
  auto m = build_fit_columns({}, std::nullopt, binning(), 0);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->columns.empty() && m->grids.empty() && m->provenance.empty());
  EXPECT_EQ(m->n_rows, 0u);
}

// Some cases break several rules at once, so the text they expect fixes the order of the checks:
// config, equal column lengths, weight length, then weight values. The first case has max_bin 255
// and also columns of 3 and 2 rows, yet it reports only max_bin.
TEST(FitColumns, CheckOrderAndTexts) {
  const std::vector<float> a = {1, 2, 3}, b = {1, 2}, empty = {}, w2 = {1, 1};
  const std::vector<Col> unequal = {a, b};
  // Two columns of zero rows are a valid design without weights, but an empty weight vector has a
  // total mass of 0 and is rejected.
  const std::vector<Col> zero_rows = {empty, empty};
  struct Case {
    std::vector<Col> cols;
    std::optional<Col> w;
    BinningConfig cfg;
    std::string expected;
  };
  const Case cases[] = {
      {unequal, Col(w2), binning(255), "invalid config: max_bin must be <= 254, got 255"},
      {unequal, Col(w2), binning(), "shape mismatch: feature columns have unequal lengths"},
      {{a}, Col(w2), binning(), "shape mismatch: weight len 2 != n_rows 3"},
      {zero_rows, Col(empty), binning(),
       "invalid input: sample weights must be finite, nonnegative, and have positive total mass"},
      {zero_rows, std::nullopt, binning(), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(build_fit_columns(c.cols, c.w, c.cfg, 0)), c.expected);
}

TEST(FitColumns, RowLimitIsInclusive) {
  // 4294967295 is 2^32 - 1, the largest row count a u32 can hold, and one more is refused. Calling
  // the check by itself avoids allocating columns of that size.
  EXPECT_TRUE(check_row_limit(4294967295ULL));
  EXPECT_EQ(error_text(check_row_limit(4294967296ULL)),
            "invalid input: more than u32::MAX rows is out of scope for v1");
}

TEST(FitColumns, AxesFollowColumnsAndGridsAreSeededByPosition) {
  std::vector<std::vector<float>> data;
  for (int j = 0; j < 3; ++j) data.push_back(make_column(3000, 100 + j, 0.05, 0));
  const std::vector<Col> cols(data.begin(), data.end());
  const auto cfg = binning(16, 200);
  auto m = build_fit_columns(cols, std::nullopt, cfg, 77);
  ASSERT_TRUE(m);
  expect_matrix_invariants(*m);
  ASSERT_EQ(m->columns.size(), 3u);
  for (std::uint32_t j = 0; j < 3; ++j) {
    EXPECT_EQ(m->provenance[j], (AxisProvenance{j, AxisKind::numeric()}));
    // The separate build passes the column position j as its last argument, so the design has to
    // seed column 1 with 1 and column 2 with 2, whichever worker handles them.
    auto g = build_border_grid(cols[j], std::nullopt, cfg, 77, j);
    ASSERT_TRUE(g);
    EXPECT_EQ(bits_of(m->grids[j].borders), bits_of(g->borders));
    EXPECT_EQ(m->columns[j], *bin_column(cols[j], *g));
  }
}

// Determinism: identical grids and codes on every pool width.
TEST(FitColumns, IdenticalOnEveryPoolWidth) {
  std::vector<std::vector<float>> data;
  // Columns 0, 3 and 6 take at most 40 distinct values and the other six are continuous, so tied
  // and untied data go through the same build.
  for (int j = 0; j < 9; ++j) data.push_back(make_column(20000, j, 0.05, j % 3 == 0 ? 40 : 0));
  data.push_back(std::vector<float>(1000, 0.0f));
  for (int i = 0; i < 1000; ++i) data.back()[i] = static_cast<float>(i);  // 1000 distinct values
  // The resize only appends, which leaves numbers in rows 0 to 999 and NaN in the 19000 rows after
  // them.
  data.back().resize(20000, kNaN);
  const std::vector<Col> cols(data.begin(), data.end());
  const auto w = make_weights(20000, 5);
  for (const bool weighted : {false, true}) {
    const auto cfg = binning(32, 100);
    const std::optional<Col> ws = weighted ? std::optional<Col>(Col(w)) : std::nullopt;
    auto ref = on_pool(1, [&] { return build_fit_columns(cols, ws, cfg, 123); });
    ASSERT_TRUE(ref);
    expect_matrix_invariants(*ref);
    // 31 is the limit of max_bin - 1 borders for max_bin 32. Just 5% of this column's rows hold
    // numbers, so 100 rows sampled without regard to NaN would give about 5 values, far too few
    // for 31 borders.
    EXPECT_EQ(ref->grids.back().borders.size(), 31u);
    for (std::size_t width : {2, 4, 16}) {
      auto m = on_pool(width, [&] { return build_fit_columns(cols, ws, cfg, 123); });
      ASSERT_TRUE(m);
      EXPECT_EQ(m->columns, ref->columns) << width;
      for (std::size_t a = 0; a < m->grids.size(); ++a) {
        EXPECT_EQ(bits_of(m->grids[a].borders), bits_of(ref->grids[a].borders)) << width << " axis " << a;
      }
    }
  }
}

TEST(FitColumns, InPlaceMatchesOwnedColumnsForEveryLayout) {
  // Row-major (stride = column count) and column-major (stride 1) views of
  // the same matrix give the owned columns' design, weighted or not, at any
  // pool width.
  const std::size_t n = 30000, k = 5;
  std::vector<std::vector<float>> data;
  for (std::size_t j = 0; j < k; ++j) data.push_back(make_column(n, 40 + j, 0.03, j == 2 ? 300 : 0));
  // An all-NaN column leaves no values to place borders between, and it must still yield an axis
  // that matches in every layout.
  data[4].assign(n, kNaN);
  const std::vector<Col> cols(data.begin(), data.end());
  // Cell (i, j) is at i * k + j in the first buffer and at j * n + i in the second: row 2 of
  // column 3 is at 13 and at 90002.
  std::vector<float> row_major(n * k), col_major(n * k);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < k; ++j) row_major[i * k + j] = col_major[j * n + i] = data[j][i];
  std::vector<StridedColumn> by_row, by_col;
  for (std::size_t j = 0; j < k; ++j) {
    // A strided column is a pointer to its first value plus a step counted in elements. Column 3
    // of the row-major buffer starts at index 3 and steps by 5 to 8 and 13; in the column-major
    // buffer it starts at 90000 and steps by 1.
    by_row.push_back(StridedColumn{row_major.data() + j, k});
    by_col.push_back(StridedColumn{col_major.data() + j * n, 1});
  }
  const auto w = make_weights(n, 9);
  const auto cfg = binning(254, 8000);
  for (const bool weighted : {false, true}) {
    const std::optional<Col> ws = weighted ? std::optional<Col>(Col(w)) : std::nullopt;
    auto ref = on_pool(1, [&] { return build_fit_columns(cols, ws, cfg, 31); });
    ASSERT_TRUE(ref);
    for (const auto* view : {&by_row, &by_col}) {
      for (std::size_t width : {1, 4}) {
        // The views carry no length, so n is passed beside them. The reference comes from the
        // owned vectors on one worker, so layout and width are tested together.
        auto m = on_pool(width, [&] { return build_fit_columns_in_place(*view, n, ws, cfg, 31); });
        ASSERT_TRUE(m) << error_text(m);
        expect_matrix_invariants(*m);
        EXPECT_EQ(m->columns, ref->columns) << weighted << " " << width;
        EXPECT_EQ(m->provenance, ref->provenance);
        for (std::size_t a = 0; a < k; ++a) EXPECT_EQ(bits_of(m->grids[a].borders), bits_of(ref->grids[a].borders));
      }
    }
  }
  // The weight length is compared with the n argument, since strided views have no size of their
  // own to compare with.
  EXPECT_EQ(error_text(build_fit_columns_in_place(by_row, n, Col(w).first(10), cfg, 0)),
            "shape mismatch: weight len 10 != n_rows 30000");
}

TEST(FitColumns, AxesOfRaw) {
  const std::vector<AxisProvenance> p = {
      {2, AxisKind::numeric()}, {5, AxisKind::numeric()}, {0, AxisKind::categorical_ts(TsEncodingId{0})},
      {0, AxisKind::categorical_ts(TsEncodingId{1})}};
  // The result lists axis positions, not raw ids, in ascending order. Raw 0 owns axes 2 and 3
  // through two encoders, raw 5 owns axis 1, and a raw id without an axis gives an empty list, not
  // an error.
  EXPECT_EQ(axes_of_raw(p, 0), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(axes_of_raw(p, 5), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(axes_of_raw(p, 7).empty());
}

// Holds valid input of ten rows, which the cases below combine with parts that break a rule.
// Columns and cases keep spans into these vectors, so the object must live until the last case has
// run.
struct HoldoutInputs {
  std::vector<float> y = std::vector<float>(10, 1.0f);
  std::vector<float> x3 = make_column(10, 1, 0.1, 0);
  std::vector<float> x1 = make_column(10, 2, 0.0, 0);
  std::vector<float> w = std::vector<float>(10, 1.0f);
  std::vector<float> exposure = std::vector<float>(10, 1.0f);
  // A nonzero entry marks a held-out row, so this default holds out none.
  std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(10, 0);
  std::vector<std::string_view> labels = std::vector<std::string_view>(10, "a");
};

TEST(FitColumnsWithHoldout, CheckOrderAndTexts) {
  HoldoutInputs in;
  const std::vector<float> short9(9, 1.0f);
  const std::vector<std::uint8_t> all_held(10, 1), mask9(9, 0), none_mask;
  const std::vector<std::string_view> labels2(2, "a");
  const NumericColumn good{in.x3, FeatureId{3}};
  const NumericColumn bad_len{short9, FeatureId{3}};
  // cat4 and cat4_1 encode the same raw feature under different encoder ids, which is allowed.
  // cat_short repeats the feature and encoder id of cat4 but has only 2 labels, so next to cat4 it
  // breaks the length rule and the duplicate rule together.
  const CatColumn cat4{in.labels, {}, FeatureId{4}, TsEncodingId{0}};
  const CatColumn cat4_1{in.labels, {}, FeatureId{4}, TsEncodingId{1}};
  const CatColumn cat_short{labels2, {}, FeatureId{4}, TsEncodingId{0}};
  struct Case {
    std::vector<NumericColumn> num;
    std::vector<CatColumn> cat;
    std::optional<Col> w;
    std::optional<Col> exposure;
    std::optional<std::span<const std::uint8_t>> mask;
    std::span<const float> y;
    BinningConfig cfg;
    std::string expected;
  };
  const std::string no_train = "invalid input: holdout mask leaves no train-proper rows";
  // Config comes first, then the mask length, then whether the mask leaves training rows, and only
  // then the weight length: the first three cases carry 9 weights for 10 rows, yet none reports
  // them. Zero rows with an empty mask also count as no training rows. A categorical column has
  // its length checked before the duplicate rule, since cat_short is reported for its 2 labels
  // although cat4 stands before it.
  const Case cases[] = {
      {{good}, {}, Col(short9), std::nullopt, all_held, in.y, binning(1), "invalid config: max_bin must be >= 2, got 1"},
      {{good}, {}, Col(short9), std::nullopt, std::span(mask9), in.y, binning(),
       "shape mismatch: holdout mask len 9 != n_rows 10"},
      {{good}, {}, Col(short9), std::nullopt, std::span(all_held), in.y, binning(), no_train},
      {{}, {}, std::nullopt, std::nullopt, std::span(none_mask), {}, binning(), no_train},
      {{good}, {}, Col(short9), std::nullopt, std::span(in.mask), in.y, binning(),
       "shape mismatch: weight len 9 != n_rows 10"},
      {{good}, {}, Col(in.w), Col(short9), std::span(in.mask), in.y, binning(),
       "shape mismatch: exposure len 9 != n_rows 10"},
      {{good, bad_len}, {}, std::nullopt, std::nullopt, std::nullopt, in.y, binning(),
       "shape mismatch: numeric raw FeatureId(3) len 9 != n_rows 10"},
      {{good}, {cat4, cat_short}, std::nullopt, std::nullopt, std::nullopt, in.y, binning(),
       "shape mismatch: categorical raw FeatureId(4) len 2 != n_rows 10"},
      {{good}, {cat4, cat4_1, cat4}, std::nullopt, std::nullopt, std::nullopt, in.y, binning(),
       "invalid config: duplicate categorical encoder TsEncodingId(0) for raw FeatureId(4)"},
      // A duplicate is found before a later column's length is looked at.
      {{}, {cat4, cat4, cat_short}, std::nullopt, std::nullopt, std::nullopt, in.y, binning(),
       "invalid config: duplicate categorical encoder TsEncodingId(0) for raw FeatureId(4)"},
      {{good}, {}, std::nullopt, std::nullopt, std::nullopt, in.y, binning(), "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(build_fit_columns_with_holdout(c.num, c.cat, c.y, c.w, c.exposure, c.cfg, 0, c.mask)),
              c.expected);
  }
}

TEST(FitColumnsWithHoldout, NumericGridsIgnoreMaskAndExposureAndAreSeededByRaw) {
  const std::size_t n = 5000;
  const auto y = make_column(n, 50, 0.0, 0);
  const auto x = make_column(n, 51, 0.05, 0);
  const auto z = make_column(n, 52, 0.05, 7);
  const auto w = make_weights(n, 53);
  std::vector<float> exposure(n, 2.0f);
  std::vector<std::uint8_t> mask(n, 0);
  // Rows 0, 3, 6 and so on are held out, a third of the data, and their values still count towards
  // the numeric grids.
  for (std::size_t i = 0; i < n; i += 3) mask[i] = 1;
  // Raw ids 5 and 2 differ from positions 0 and 1 and are not ascending, so a mix-up of id and
  // position, or a sort by id, would show in the provenance below.
  const std::vector<NumericColumn> num = {{x, FeatureId{5}}, {z, FeatureId{2}}};
  const auto cfg = binning(32, 500);
  auto with_mask = build_fit_columns_with_holdout(num, {}, y, Col(w), Col(exposure), cfg, 9, std::span(mask));
  // Leaves out both mask and exposure, so equality with the first design covers the two at once.
  auto without = build_fit_columns_with_holdout(num, {}, y, Col(w), std::nullopt, cfg, 9, std::nullopt);
  ASSERT_TRUE(with_mask && without);
  expect_matrix_invariants(with_mask->fit);
  expect_matrix_invariants(with_mask->full);
  EXPECT_EQ(with_mask->fit, without->fit);
  // Without categorical axes nothing in the design depends on which rows are held out, so the full
  // matrix equals the fit one.
  EXPECT_EQ(with_mask->full, with_mask->fit);
  EXPECT_TRUE(with_mask->encoders.empty());
  EXPECT_EQ(with_mask->fit.provenance,
            (std::vector<AxisProvenance>{{5, AxisKind::numeric()}, {2, AxisKind::numeric()}}));
  // The grid of raw 5 is seeded with 5, not with its position 0.
  auto g5 = build_border_grid(x, Col(w), cfg, 9, 5);
  auto g0 = build_border_grid(x, Col(w), cfg, 9, 0);
  ASSERT_TRUE(g5 && g0);
  EXPECT_EQ(bits_of(with_mask->fit.grids[0].borders), bits_of(g5->borders));
  // Shows that the seed index matters on this data, with a subsample of 500 for 5000 rows. If both
  // indexes gave the same grid, the match with g5 could not tell the raw id from the position.
  EXPECT_NE(bits_of(g5->borders), bits_of(g0->borders));
}

TEST(FitColumnsWithHoldout, IdenticalOnEveryPoolWidth) {
  const std::size_t n = 30000;
  std::vector<std::vector<float>> data;
  std::vector<NumericColumn> num;
  for (std::uint32_t j = 0; j < 6; ++j) data.push_back(make_column(n, 200 + j, 0.05, j % 2 ? 0 : 300));
  // Raw ids fall from 10 to 5 as positions rise from 0 to 5, so the axes are again out of id
  // order.
  for (std::uint32_t j = 0; j < 6; ++j) num.push_back({data[j], FeatureId{10 - j}});
  const auto y = make_column(n, 1, 0.0, 0);
  const auto cfg = binning(64, 2000);
  // One worker gives the reference. The loop then covers fewer workers than the 6 columns, with 3,
  // and more workers than columns, with 8.
  auto ref = on_pool(1, [&] { return build_fit_columns_with_holdout(num, {}, y, std::nullopt, std::nullopt, cfg, 4,
                                                                    std::nullopt); });
  ASSERT_TRUE(ref);
  for (std::size_t width : {3, 8}) {
    auto d = on_pool(width, [&] {
      return build_fit_columns_with_holdout(num, {}, y, std::nullopt, std::nullopt, cfg, 4, std::nullopt);
    });
    ASSERT_TRUE(d);
    EXPECT_EQ(d->fit.columns, ref->fit.columns);
    for (std::size_t a = 0; a < num.size(); ++a) EXPECT_EQ(bits_of(d->fit.grids[a].borders), bits_of(ref->fit.grids[a].borders));
  }
}

}  // namespace
}  // namespace vostrel

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_grid;

// Returns the settings by value, so a caller can change one field, as the count channel below does
// with target, without touching the config of another column.
TsConfig test_ts() {
  TsConfig t;
  t.leakage = LeakageScheme::kfold(3);
  t.smooth = Smooth::fixed(1.0f);
  t.target = CatTarget::mean();
  t.target_borders = 16;
  t.one_hot_max_size = 0;
  t.min_data_per_group = 0.0f;
  return t;
}

TEST(FitColumnsWithHoldout, AssemblesNumericAxesFirstThenCategoricalChannels) {
  const std::size_t n = 400;
  const auto y = make_column(n, 61, 0.0, 0);
  const auto x2 = make_column(n, 62, 0.05, 0);
  const auto x5 = make_column(n, 63, 0.05, 9);
  static const char* const kLabels[] = {"a", "b", "c", "d", "e"};
  std::vector<std::string_view> labels(n);
  // Hashing the row number spreads five labels over the rows in the same way on each run. The
  // views point at string literals, which live as long as the program.
  for (std::size_t i = 0; i < n; ++i) labels[i] = kLabels[rng::mix(i) % 5];
  std::vector<std::uint8_t> mask(n, 0);
  // Holds out rows 0, 4, 8 and so on: 100 of 400, which leaves 300 for training.
  for (std::size_t i = 0; i < n; i += 4) mask[i] = 1;
  const std::vector<NumericColumn> num = {{x2, FeatureId{2}}, {x5, FeatureId{5}}};
  TsConfig count = test_ts();
  count.target = CatTarget::count();
  // The same raw feature with two channels makes two axes.
  const std::vector<CatColumn> cat = {{labels, test_ts(), FeatureId{0}, TsEncodingId{0}},
                                      {labels, count, FeatureId{0}, TsEncodingId{1}}};
  auto d = build_fit_columns_with_holdout(num, cat, y, std::nullopt, std::nullopt, binning(), 8, std::span(mask));
  ASSERT_TRUE(d) << error_text(d);
  expect_matrix_invariants(d->fit);
  expect_matrix_invariants(d->full);
  // Numeric axes keep the order in which they were given, and each categorical channel then adds
  // one axis. Raw 0 therefore comes last although it is the lowest id.
  const std::vector<AxisProvenance> want = {{2, AxisKind::numeric()},
                                            {5, AxisKind::numeric()},
                                            {0, AxisKind::categorical_ts(TsEncodingId{0})},
                                            {0, AxisKind::categorical_ts(TsEncodingId{1})}};
  EXPECT_EQ(d->fit.provenance, want);
  EXPECT_EQ(d->full.provenance, want);
  // Equal grids mean that a code stands for the same interval in the fit matrix and in the full
  // one. The codes of the categorical axes are not compared between the two here.
  EXPECT_EQ(d->fit.grids, d->full.grids);
  EXPECT_EQ(axes_of_raw(d->fit.provenance, 0), (std::vector<std::size_t>{2, 3}));
  ASSERT_EQ(d->encoders.size(), 2u);
  // Encoders follow the order of the categorical columns, one for each channel, so encoders[i]
  // belongs to axis 2 + i in this design.
  EXPECT_EQ(d->encoders[0].raw, FeatureId{0});
  EXPECT_EQ(d->encoders[0].id, TsEncodingId{0});
  EXPECT_EQ(d->encoders[1].id, TsEncodingId{1});
  // Numeric code columns are equal in both matrices and equal to the numeric-only design.
  for (std::size_t a = 0; a < 2; ++a) EXPECT_EQ(d->fit.columns[a], d->full.columns[a]);
  // Drops the categorical channels and the mask together, as neither may change a numeric axis.
  auto numeric_only = build_fit_columns_with_holdout(num, {}, y, std::nullopt, std::nullopt, binning(), 8, std::nullopt);
  ASSERT_TRUE(numeric_only);
  for (std::size_t a = 0; a < 2; ++a) {
    EXPECT_EQ(d->fit.columns[a], numeric_only->fit.columns[a]);
    EXPECT_EQ(d->fit.grids[a], numeric_only->fit.grids[a]);
  }
  // The whole design is the same on another pool width.
  auto wide = on_pool(4, [&] {
    // The first design was built outside on_pool, so this compares a pool of 4 with whatever pool
    // the test runs on by default.
    return build_fit_columns_with_holdout(num, cat, y, std::nullopt, std::nullopt, binning(), 8, std::span(mask));
  });
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->fit, d->fit);
  EXPECT_EQ(wide->full, d->full);
  EXPECT_EQ(wide->encoders, d->encoders);
}

}  // namespace
}  // namespace vostrel
