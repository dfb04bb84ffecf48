/*
 * Encodes label columns into bin codes for training and holdout rows, and looks labels up again
 * through label maps. Each encoding carries an encoder, a grid, a fit column and a full column;
 * the tests check how a holdout mask shapes these and that the thread pool's width does not. The
 * encoder learns from unmasked rows only, while masked rows still receive codes from its levels or
 * its base. The label map tests build small encoders by hand to fix which value wins when a label
 * occurs twice or is absent.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cat/encode_columns.hpp"
#include "cat/label_map.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

struct Column {
  std::vector<std::string> text;
  std::vector<std::string_view> view;
  // Both vectors are replaced together, because the views point into text and old ones would refer
  // to strings that are gone. A default-built Column can thus sit in a vector and be filled later.
  void set(std::vector<std::string> t) {
    text = std::move(t);
    view.assign(text.begin(), text.end());
  }
};

TsConfig config(LeakageScheme leak, Smooth smooth = Smooth::fixed(1.0f), float min_data = 0.0f) {
  TsConfig c;
  c.leakage = leak;
  c.smooth = smooth;
  c.min_data_per_group = min_data;
  return c;
}

const CatLevel* level_named(const CatEncoder& e, std::string_view label) {
  for (const CatLevel& l : e.levels)
    if (l.label == label) return &l;
  return nullptr;
}

// Dereferences the result of bin_of directly, so it is meant for values that are known to have a
// bin, such as finite encodings.
std::uint8_t code_of(float v, const BorderGrid& g) { return *bin_of(v, g); }

TEST(EncodeColumns, AllZeroMaskEqualsNoMask) {
  Column c;
  c.set({"a", "b", "a", "c", "b", "a", "d", "c"});
  std::vector<float> y{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::uint8_t> mask(8, 0);
  // Each leakage scheme is run because it assigns training encodings in its own way. Both calls
  // pass the same final argument, so the mask is the sole difference, and whole results are
  // compared.
  for (LeakageScheme leak : {LeakageScheme::kfold(3), LeakageScheme::ordered(2), LeakageScheme::leave_one_out()}) {
    CatColumn col{c.view, config(leak), FeatureId{0}, TsEncodingId{0}};
    auto a = encode_categorical_column(col, y, std::nullopt, std::nullopt, std::nullopt, 5);
    auto b = encode_categorical_column(col, y, std::nullopt, std::nullopt, std::span<const std::uint8_t>(mask), 5);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, *b);
  }
}

TEST(EncodeColumns, HoldoutRowsGetServingEncodings) {
  Column c;
  // "h" occurs only in holdout rows; "r1", "r2" are pooled; "r1" at row 6 is held out.
  c.set({"a", "b", "a", "b", "h", "r1", "r1", "r2", "a", "b", "h"});
  std::vector<float> y{1, 2, 3, 4, 50, 6, 70, 8, 9, 10, 110};
  // Rows 4, 6 and 10 are held out. "r1" then has one kept row, below the threshold of 2, and is
  // pooled; had row 6 counted it would have kept its level. "h" likewise has two rows but none
  // that count.
  std::vector<std::uint8_t> mask{0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1};
  CatColumn col{c.view, config(LeakageScheme::kfold(2), Smooth::fixed(1.0f), 2.0f), FeatureId{0}, TsEncodingId{0}};
  auto r = encode_categorical_column(col, y, std::nullopt, std::nullopt, std::span<const std::uint8_t>(mask), 3);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  const CatEncoder& e = r->encoder;
  // A label met only in holdout rows leaves no level, so rows 4 and 10 below fall back to the
  // base.
  EXPECT_EQ(level_named(e, "h"), nullptr);
  const CatLevel* rare = level_named(e, kCatRareLabel);
  ASSERT_NE(rare, nullptr);
  EXPECT_EQ(rare->members, (std::vector<std::string>{"r1", "r2"}));
  // The holdout targets (50, 70, 110) reach no statistic.
  EXPECT_EQ(e.base, 43.0f / 8.0f);
  const std::uint8_t base_code = code_of(e.base, r->grid);
  const std::uint8_t rare_code = code_of(rare->encoding, r->grid);
  EXPECT_EQ(r->fit_column[4], base_code);
  EXPECT_EQ(r->full_column[4], base_code);
  EXPECT_EQ(r->fit_column[10], base_code);
  // A held-out row of a pooled label takes the rare level's code in both columns, since its target
  // played no part in the fit.
  EXPECT_EQ(r->fit_column[6], rare_code);
  EXPECT_EQ(r->full_column[6], rare_code);
  EXPECT_EQ(r->full_column[5], rare_code);
  EXPECT_EQ(r->full_column[0], code_of(level_named(e, "a")->encoding, r->grid));
}

TEST(EncodeColumns, HoldoutFitNamesTheCallersRow) {
  Column c;
  c.set({"a", "b", "a", "b", "a", "b", "a", "b", "a"});
  std::vector<float> y(9, 1.0f), e(9, 1.0f);
  e[7] = 0.0f;
  // Rows 0, 2, 5, 6, 7 and 8 are kept, so the bad exposure in row 7 is the fifth value the encoder
  // sees. The message must still say 7, not 4.
  std::vector<std::uint8_t> mask{0, 1, 0, 1, 1, 0, 0, 0, 0};
  CatColumn col{c.view, config(LeakageScheme::kfold(2)), FeatureId{0}, TsEncodingId{0}};
  auto r = encode_categorical_column(col, y, std::nullopt, std::span<const float>(e),
                                     std::span<const std::uint8_t>(mask), 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "invalid input: categorical exposure[7] must be finite and > 0, got 0");
}

// Several columns, every scheme, identical results at every pool width.
TEST(EncodeColumns, SameResultsAtEveryPoolWidth) {
  std::mt19937 rng(12);
  const std::size_t n = 20000;
  std::vector<Column> cols(4);
  std::vector<float> y(n), w(n);
  std::vector<std::uint8_t> mask(n);
  for (std::size_t r = 0; r < n; ++r) {
    y[r] = static_cast<float>(rng() % 1000) / 100.0f;
    w[r] = 0.5f + static_cast<float>(rng() % 4);
    mask[r] = rng() % 5 == 0;
  }
  const std::uint32_t sizes[] = {5, 40, 700, 3000};
  for (int c = 0; c < 4; ++c) {
    std::vector<std::string> t(n);
    for (auto& s : t) s = "L" + std::to_string(rng() % sizes[c]);
    cols[c].set(std::move(t));
  }
  // The columns differ in scheme, smoothing, pooling and number of labels (up to 5, 40, 700 and
  // 3000). The last two share raw id 2 and are told apart by their encoding ids.
  std::vector<CatColumn> columns{
      {cols[0].view, config(LeakageScheme::kfold(5), Smooth::automatic(), 3.0f), FeatureId{0}, TsEncodingId{0}},
      {cols[1].view, config(LeakageScheme::ordered(2), Smooth::automatic()), FeatureId{1}, TsEncodingId{0}},
      {cols[2].view, config(LeakageScheme::leave_one_out(), Smooth::fixed(2.0f), 5.0f), FeatureId{2}, TsEncodingId{0}},
      {cols[3].view, config(LeakageScheme::ordered(1)), FeatureId{2}, TsEncodingId{1}}};
  columns[3].config.target = CatTarget::count();
  auto run = [&](std::size_t width) {
    auto pool = parallel::build_pool(width);
    EXPECT_TRUE(pool.has_value());
    // The encoding runs inside the given pool, so the width applies to whatever parallel work it
    // does. The pool lives until the result has been returned.
    return parallel::install(**pool, [&] {
      return encode_categorical_train_holdout(columns, y, std::span<const float>(w), std::nullopt,
                                              std::span<const std::uint8_t>(mask), 77);
    });
  };
  auto one = run(1);
  ASSERT_TRUE(one.has_value()) << to_string(one.error());
  ASSERT_EQ(one->size(), 4u);
  for (std::size_t width : {2u, 4u, 8u}) {
    auto other = run(width);
    ASSERT_TRUE(other.has_value());
    // Whole results are compared exactly with the run of width 1, so even a floating-point sum
    // taken in a different order would show.
    EXPECT_EQ(*one, *other) << width;
  }
  // The grid reproduces every level's own bin.
  for (const CatColumnEncoding& c : *one) {
    // Serving bins a level's encoding through the grid, so the grid has to give back the bin
    // stored with that level.
    for (const CatLevel& l : c.encoder.levels) EXPECT_EQ(code_of(l.encoding, c.grid), l.bin);
  }
}

TEST(LabelMap, LaterWinsAndCachedMapIsNotSupplemented) {
  CatEncoder e;
  e.base = -1.0f;
  // "a" is both a level of its own with 1 and a member of the rare level with 2. The rare level
  // lists neither itself nor its label among its members, yet its label must be found too.
  CatLevel a{"a", {"a"}, 1.0f, 1, 1.0f}, rare{std::string(kCatRareLabel), {"x", "a"}, 2.0f, 2, 1.0f};
  e.levels = {a, rare};
  LabelMap built = build_label_map(e);
  EXPECT_EQ(*built.find("a"), 2.0f);  // the later level's value
  EXPECT_EQ(*built.find("x"), 2.0f);
  EXPECT_EQ(*built.find(kCatRareLabel), 2.0f);
  LabelMap cached;
  cached.map.emplace("x", 5.0f);
  EXPECT_EQ(lookup_label_encoding("x", &cached, &built, e), 5.0f);
  // The cached map lacks "a". The lookup goes straight to the base, -1, although the built map
  // holds 2 for it: a cached map replaces the built one rather than adding to it.
  EXPECT_EQ(lookup_label_encoding("a", &cached, &built, e), -1.0f);
  EXPECT_EQ(lookup_label_encoding("a", nullptr, &built, e), 2.0f);
  EXPECT_EQ(lookup_label_encoding("zz", nullptr, &built, e), -1.0f);
}

TEST(LabelMap, AxisMapsAndChannelLookups) {
  CatEncoderStore store;
  CatEncoder e0, e2;
  e0.raw = FeatureId{4};
  e2.raw = FeatureId{4};
  e2.id = TsEncodingId{2};
  // The encoders are stored with channel 2 first, and the axes name them by raw id and encoding
  // id, so finding one does not depend on its place.
  store.encoders = {e2, e0};
  std::vector<AxisProvenance> prov{{4, AxisKind::categorical_ts(TsEncodingId{2})},
                                   {1, AxisKind::numeric()},
                                   {4, AxisKind::categorical_ts(TsEncodingId{0})}};
  auto maps = categorical_label_maps(prov, store);
  ASSERT_TRUE(maps.has_value());
  EXPECT_TRUE((*maps)[0].has_value());
  // The result has an entry for every axis, and a numeric axis holds an empty one, so axis numbers
  // can index it directly.
  EXPECT_FALSE((*maps)[1].has_value());
  auto axes = ts_axes_of_raw(prov, 4);
  ASSERT_EQ(axes.size(), 2u);
  EXPECT_EQ(axes[0].first, 2u);
  EXPECT_EQ(axes[1].first, 0u);
  // No encoder has channel 1 of raw 4. One unmatched axis fails the whole call instead of leaving
  // its entry empty.
  prov.push_back({4, AxisKind::categorical_ts(TsEncodingId{1})});
  auto missing = categorical_label_maps(prov, store);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(to_string(missing.error()),
            "internal bug: categorical encoder TsEncodingId(1) for raw feature FeatureId(4) not found");
}

}  // namespace
}  // namespace vostrel
