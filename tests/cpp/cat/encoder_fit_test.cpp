/*
 * Fits categorical encoders on small hand-made inputs and compares levels, encodings, bins and
 * error texts with values worked out by hand. A fit turns rows into weighted terms, groups labels
 * into levels with light ones pooled, shrinks each level's statistic toward the base, and ranks
 * the encodings into bins. The tests drive both the complete fit through fit_cat_encoder and the
 * single steps, such as shrink_statistic, fisher_rank_bins, group_levels and
 * estimate_smooth_strength. Expected floats are mostly compared exactly, so a change in precision
 * or in the order of arithmetic can fail a test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cat/encoder_fit.hpp"
#include "cat/level_bins.hpp"
#include "cat/schemes.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// The views point into the caller's strings, so the argument must be a named vector that outlives
// them, not a temporary.
std::vector<std::string_view> views(const std::vector<std::string>& s) {
  return std::vector<std::string_view>(s.begin(), s.end());
}

// The defaults switch off both pooling (min_data 0) and the direct encoding of few levels (one_hot
// 0), so a test turns on just what it examines.
TsConfig config_of(CatTarget target, float min_data = 0.0f, std::uint32_t one_hot = 0,
                   LeakageScheme leak = LeakageScheme::kfold(5), Smooth smooth = Smooth::fixed(1.0f)) {
  TsConfig c;
  c.leakage = leak;
  c.smooth = smooth;
  c.target = target;
  c.min_data_per_group = min_data;
  c.one_hot_max_size = one_hot;
  return c;
}

// Finds a level by its own label. A pooled label gives null because it is listed only among the
// members of the rare level.
const CatLevel* level_named(const CatEncoder& e, std::string_view label) {
  for (const CatLevel& l : e.levels)
    if (l.label == label) return &l;
  return nullptr;
}

// ---- Fit failures: input -> exact printed text -------------------------------------------

struct FitFailure {
  const char* name;
  std::vector<std::string> labels;
  std::vector<float> y;
  // An empty pair of braces leaves the optional absent, which the fit treats as no vector at all.
  // A vector of the wrong length is an error instead.
  std::optional<std::vector<float>> weight;
  std::optional<std::vector<float>> exposure;
  TsConfig config;
  // When present, entry i is the caller's row number for position i, and errors use it in place of
  // i.
  std::optional<std::vector<std::uint64_t>> row_numbers;
  const char* text;
};

class FitFailureTest : public ::testing::TestWithParam<FitFailure> {};

TEST_P(FitFailureTest, PrintsExactText) {
  const FitFailure& c = GetParam();
  auto labels = views(c.labels);
  CatFitInput in;
  in.config = c.config;
  // Optional inputs are set only where the case has them, and they are spans into the parameter,
  // which outlives the call.
  if (c.weight) in.weight = std::span<const float>(*c.weight);
  if (c.exposure) in.exposure = std::span<const float>(*c.exposure);
  if (c.row_numbers) in.row_numbers = std::span<const std::uint64_t>(*c.row_numbers);
  auto r = fit_cat_encoder(labels, c.y, in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), c.text);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Some cases hold two faults to fix the order of checks. RowBeforeExposure has y=inf and exposure
// 0 in row 0, and the row check speaks first; ExposureBeforeLogMean has exposure -1 and y=0, and
// the exposure check does. The count channel ignores targets, so CountBadWeight has NaN in both
// but blames only the weight of row 1. In RowNumbersExposure the fault is at position 2, which the
// row numbers turn into 7. ReservedRare needs a positive threshold, as the label is an ordinary
// one without pooling.
INSTANTIATE_TEST_SUITE_P(
    Messages, FitFailureTest,
    ::testing::Values(
        FitFailure{"NoRowsMean", {}, {}, {}, {}, config_of(CatTarget::mean()), {},
                   "invalid input: categorical base rate denominator Σw·e must be > 0"},
        FitFailure{"NoRowsCount", {}, {}, {}, {}, config_of(CatTarget::count()), {},
                   "invalid input: categorical count channel requires positive total weight"},
        FitFailure{"ZeroWeightsMean", {"a", "b"}, {1, 2}, std::vector<float>{0, 0}, {},
                   config_of(CatTarget::mean()), {},
                   "invalid input: categorical base rate denominator Σw·e must be > 0"},
        FitFailure{"ZeroWeightsCount", {"a", "b"}, {1, 2}, std::vector<float>{0, 0}, {},
                   config_of(CatTarget::count()), {},
                   "invalid input: categorical count channel requires positive total weight"},
        FitFailure{"ZeroWeightsLogMean", {"a"}, {1}, std::vector<float>{0}, {},
                   config_of(CatTarget::log_mean()), {},
                   "invalid input: categorical log-mean denominator Σw must be > 0"},
        FitFailure{"ZeroWeightsClassFreq", {"a"}, {1}, std::vector<float>{0}, {},
                   config_of(CatTarget::class_freq(1)), {},
                   "invalid input: categorical class-frequency denominator Σw·e must be > 0"},
        FitFailure{"LogMeanZero", {"a", "b", "a", "c"}, {1, 2, 3, 0}, {}, {},
                   config_of(CatTarget::log_mean()), {},
                   "invalid input: cat_target='log_mean' requires y[3] > 0, got 0"},
        FitFailure{"LabelsVsY", {"a", "b"}, {1}, {}, {}, config_of(CatTarget::mean()), {},
                   "shape mismatch: categorical fit: levels=2, y=1"},
        FitFailure{"WeightLength", {"a", "b"}, {1, 2}, std::vector<float>{1}, {},
                   config_of(CatTarget::mean()), {}, "shape mismatch: categorical fit: y=2, weight=1"},
        FitFailure{"ExposureLength", {"a", "b"}, {1, 2}, {}, std::vector<float>{1, 1, 1},
                   config_of(CatTarget::mean()), {}, "shape mismatch: categorical fit: y=2, exposure=3"},
        FitFailure{"CountExposureLength", {"a", "b"}, {1, 2}, {}, std::vector<float>{1},
                   config_of(CatTarget::count()), {},
                   "shape mismatch: categorical count fit: levels=2, exposure=1"},
        FitFailure{"BadY", {"a", "b"}, {1, kNaN}, {}, {}, config_of(CatTarget::mean()), {},
                   "invalid input: invalid categorical row 1: y=NaN, weight=1"},
        FitFailure{"NegativeWeight", {"a", "b"}, {1, 2}, std::vector<float>{1, -0.5f}, {},
                   config_of(CatTarget::mean()), {},
                   "invalid input: invalid categorical row 1: y=2, weight=-0.5"},
        FitFailure{"RowBeforeExposure", {"a", "b"}, {kInf, 2}, {}, std::vector<float>{0, 1},
                   config_of(CatTarget::mean()), {},
                   "invalid input: invalid categorical row 0: y=inf, weight=1"},
        FitFailure{"ExposureZero", {"a", "b"}, {1, 2}, {}, std::vector<float>{1, 0},
                   config_of(CatTarget::mean()), {},
                   "invalid input: categorical exposure[1] must be finite and > 0, got 0"},
        FitFailure{"ExposureBeforeLogMean", {"a"}, {0}, {}, std::vector<float>{-1},
                   config_of(CatTarget::log_mean()), {},
                   "invalid input: categorical exposure[0] must be finite and > 0, got -1"},
        FitFailure{"CountBadWeight", {"a", "b"}, {kNaN, kNaN}, std::vector<float>{1, kNaN}, {},
                   config_of(CatTarget::count()), {},
                   "invalid input: invalid categorical count row 1: weight=NaN"},
        FitFailure{"CountExposure", {"a", "b"}, {0, 0}, {}, std::vector<float>{1, kInf},
                   config_of(CatTarget::count()), {},
                   "invalid input: categorical count exposure[1] must be finite and > 0, got inf"},
        // Kept rows of a holdout fit name the caller's row.
        FitFailure{"RowNumbersExposure", {"a", "b", "c"}, {1, 2, 3}, {}, std::vector<float>{1, 1, 0},
                   config_of(CatTarget::mean()), std::vector<std::uint64_t>{0, 4, 7},
                   "invalid input: categorical exposure[7] must be finite and > 0, got 0"},
        FitFailure{"RowNumbersCount", {"a", "b"}, {0, 0}, std::vector<float>{1, -1}, {},
                   config_of(CatTarget::count()), std::vector<std::uint64_t>{2, 9},
                   "invalid input: invalid categorical count row 9: weight=-1"},
        FitFailure{"RowNumbersLogMean", {"a", "b"}, {1, -2}, {}, {}, config_of(CatTarget::log_mean()),
                   std::vector<std::uint64_t>{3, 5},
                   "invalid input: cat_target='log_mean' requires y[5] > 0, got -2"},
        FitFailure{"ReservedRare", {"x", "__vostrel_rare__"}, {1, 2}, {}, {},
                   config_of(CatTarget::mean(), 0.5f), {},
                   "invalid input: categorical label `__vostrel_rare__` is reserved for rare buckets"},
        FitFailure{"KFoldK", {"a"}, {1}, {}, {},
                   config_of(CatTarget::mean(), 0, 0, LeakageScheme::kfold(1)), {},
                   "invalid config: KFold target statistics require k >= 2, got 1"},
        FitFailure{"OrderedPerms", {"a"}, {1}, {}, {},
                   config_of(CatTarget::mean(), 0, 0, LeakageScheme::ordered(0)), {},
                   "invalid config: Ordered target statistics require n_perms > 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Shrinkage -----------------------------------------------------------------------------

struct ShrinkCase {
  double sum_wy, sum_w;
  float base;
  Smooth smooth;
  // Holds the expected result, or is empty when the call must fail with text.
  std::optional<float> value;
  const char* text;
};

class ShrinkTest : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrinkTest, ValueOrExactText) {
  const ShrinkCase& c = GetParam();
  // The statistic is (sum_wy + m * base) / (sum_w + m): a larger m pulls the result toward base,
  // and m = 0 leaves the plain ratio.
  auto r = shrink_statistic(c.sum_wy, c.sum_w, c.base, c.smooth);
  if (c.value) {
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    EXPECT_EQ(*r, *c.value);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), c.text);
  }
}

// With sums 3 and 2, base 1 and m = 2 the result is (3 + 2) / (2 + 2) = 1.25, and with m = 0 it is
// 1.5. At m = 1e30 the data vanish beside the base, giving 7. An automatic strength is refused
// here because it has to be estimated from the levels first. A zero sum_w with m = 0 has no
// denominator, and 1e300 / 1e-300 exceeds what a double can hold, so the result is checked as well
// as the inputs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShrinkTest,
    ::testing::Values(
        ShrinkCase{3, 2, 1, Smooth::fixed(2), 1.25f, ""},
        ShrinkCase{3, 2, 1, Smooth::fixed(0), 1.5f, ""},
        ShrinkCase{3, 2, 7, Smooth::fixed(1e30f), 7.0f, ""},
        ShrinkCase{std::nan(""), 2, 1, Smooth::fixed(2), {},
                   "invalid input: invalid categorical shrinkage inputs: sum_wy=NaN, sum_w=2, base=1"},
        ShrinkCase{1, -1, 0.5f, Smooth::fixed(2), {},
                   "invalid input: invalid categorical shrinkage inputs: sum_wy=1, sum_w=-1, base=0.5"},
        // Bad inputs are refused before the strength is looked at.
        ShrinkCase{1, 1, kInf, Smooth::automatic(), {},
                   "invalid input: invalid categorical shrinkage inputs: sum_wy=1, sum_w=1, base=inf"},
        ShrinkCase{1, 1, 0, Smooth::automatic(), {},
                   "invalid config: Smooth::Auto requires the full encoder-fit variance estimator"},
        ShrinkCase{1, 1, 0, Smooth::fixed(-0.5f), {},
                   "invalid config: Smooth::Fixed m must be finite and >= 0, got -0.5"},
        ShrinkCase{1, 0, 0, Smooth::fixed(0), {},
                   "invalid input: categorical shrinkage denominator sum_w + m must be > 0"},
        ShrinkCase{1e300, 1e-300, 0, Smooth::fixed(0), {},
                   "invalid input: categorical shrinkage output is not finite"}));

// ---- Fisher-rank bins ----------------------------------------------------------------------

std::vector<CatLevel> levels_of(const std::vector<float>& enc) {
  std::vector<CatLevel> out;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    CatLevel l;
    char buf[32];
    // Padding with zeros makes the order of labels the same as the order of the input, so l00002
    // sorts before l00010 and ties can be predicted.
    std::snprintf(buf, sizeof buf, "l%05zu", i);
    l.label = buf;
    l.encoding = enc[i];
    out.push_back(l);
  }
  return out;
}

TEST(FisherRankBins, SmallCasesAndSignedZeros) {
  auto lv = levels_of({0.9f, 0.5f, 0.2f, 0.5f});
  // The levels are sorted in place by encoding, so positions after the call no longer match the
  // input.
  ASSERT_TRUE(fisher_rank_bins(lv).has_value());
  std::vector<float> enc;
  std::vector<int> bins;
  for (auto& l : lv) {
    enc.push_back(l.encoding);
    bins.push_back(l.bin);
  }
  EXPECT_EQ(enc, (std::vector<float>{0.2f, 0.5f, 0.5f, 0.9f}));
  // Bins count distinct encodings from 1, so the two levels at 0.5 share bin 2 and 0.9 takes bin
  // 3, not 4.
  EXPECT_EQ(bins, (std::vector<int>{1, 2, 2, 3}));
  // Equal encodings keep label order.
  EXPECT_EQ(lv[1].label, "l00001");
  EXPECT_EQ(lv[2].label, "l00003");

  // Negative zero is sorted ahead of positive zero even though the two compare equal, and as one
  // distinct value they share bin 1. The signs have to be read with signbit, since == cannot see
  // the order.
  auto z = levels_of({0.0f, -0.0f});
  ASSERT_TRUE(fisher_rank_bins(z).has_value());
  EXPECT_TRUE(std::signbit(z[0].encoding));
  EXPECT_FALSE(std::signbit(z[1].encoding));
  EXPECT_EQ(z[0].bin, 1);
  EXPECT_EQ(z[1].bin, 1);

  // NaN has no place in a sorted order, so the call must fail and name the level that holds it.
  auto bad = levels_of({1.0f, kNaN});
  auto r = fisher_rank_bins(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "invalid input: categorical level `l00001` has non-finite encoding");
}

TEST(FisherRankBins, ManyDistinctEncodingsSpreadOverBins) {
  // The three sizes stand at the limit of 254 bins, one past it and at twice the limit.
  for (int d : {254, 255, 508}) {
    std::vector<float> enc;
    // Encodings are added from largest to smallest, so the ranks come out right only if the
    // function sorts. Multiples of 0.25 are exact in a float and therefore stay distinct.
    for (int i = d - 1; i >= 0; --i) enc.push_back(static_cast<float>(i) * 0.25f);
    auto lv = levels_of(enc);
    ASSERT_TRUE(fisher_rank_bins(lv).has_value());
    for (int r = 0; r < d; ++r) {
      const int bin = lv[r].bin;
      // These values equal r * 254 / d + 1 in integer division. With 255 encodings, ranks 0 and 1
      // share bin 1 and rank 254 gets bin 254; with 508, each bin takes two neighbouring ranks.
      const int want = d == 254 ? r + 1 : d == 255 ? (r == 0 ? 1 : r) : r / 2 + 1;
      EXPECT_EQ(bin, want) << d << " " << r;
      if (r > 0) {
        EXPECT_GE(bin, lv[r - 1].bin);
      }
    }
    // The highest encoding has to reach the last bin, so the whole range is used as soon as there
    // are enough distinct values.
    EXPECT_EQ(lv.back().bin, 254);
  }
}

// ---- Channels --------------------------------------------------------------------------------

TEST(CountChannel, LogOfScaledShareWithBinsByRank) {
  std::vector<std::string> labels{"a", "a", "b", "c"};
  auto lv = views(labels);
  CatFitInput in;
  in.config = config_of(CatTarget::count());
  // Targets of NaN would fail the row check of any channel that looked at them.
  std::vector<float> y{kNaN, kNaN, kNaN, kNaN};  // the count channel never reads targets
  auto r = fit_cat_encoder(lv, y, in);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  const CatEncoder& e = r->encoder;
  EXPECT_EQ(e.base, 0.0f);
  EXPECT_EQ(e.config, in.config);
  // Levels are ordered by encoding and then by label, so "b" and "c" come before the more frequent
  // "a".
  ASSERT_EQ(e.levels.size(), 3u);
  EXPECT_EQ(e.levels[0].label, "b");
  EXPECT_EQ(e.levels[1].label, "c");
  EXPECT_EQ(e.levels[2].label, "a");
  // An encoding is log1p of the level's share of the weight times the number of rows. For "a" that
  // is log1p(2/4 * 4) = ln 3, and for "b" and "c" log1p(1/4 * 4) = ln 2.
  EXPECT_EQ(level_named(e, "a")->encoding, 1.0986123f);
  EXPECT_EQ(level_named(e, "b")->encoding, 0.6931472f);
  EXPECT_EQ(level_named(e, "c")->encoding, 0.6931472f);
  EXPECT_EQ(level_named(e, "a")->bin, 2);
  EXPECT_EQ(level_named(e, "b")->bin, 1);
  EXPECT_EQ(level_named(e, "c")->bin, 1);
  EXPECT_EQ(level_named(e, "a")->weight, 2.0f);
  // Each training row gets its level's own value, with nothing left out, since no target could
  // leak through a count.
  EXPECT_EQ(r->train_encodings, (std::vector<float>{1.0986123f, 1.0986123f, 0.6931472f, 0.6931472f}));
}

TEST(CountChannel, PoolingWeighsExposureButEncodingOnlyWeight) {
  std::vector<std::string> labels{"big", "small", "small", "small"};
  std::vector<float> w{0.5f, 1, 1, 1}, e{10, 1, 1, 1}, y(4, 0.0f);
  auto lv = views(labels);
  CatFitInput in;
  in.config = config_of(CatTarget::count(), 4.0f);
  in.weight = std::span<const float>(w);
  in.exposure = std::span<const float>(e);
  auto r = fit_cat_encoder(lv, y, in);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  // "big" has w*e = 5 >= 4 and keeps its level; "small" sums 3 and is pooled.
  ASSERT_NE(level_named(r->encoder, "big"), nullptr);
  const CatLevel* rare = level_named(r->encoder, kCatRareLabel);
  ASSERT_NE(rare, nullptr);
  EXPECT_EQ(rare->members, (std::vector<std::string>{"small"}));
  // The share is 0.5 of a total weight of 3.5, times 4 rows. Had exposure entered the encoding,
  // the share would have been 5/8.
  EXPECT_EQ(level_named(r->encoder, "big")->encoding, static_cast<float>(std::log1p(0.5 / 3.5 * 4)));
  EXPECT_EQ(level_named(r->encoder, "big")->weight, 0.5f);
}

TEST(MeanChannel, PoolingKeepsEqualThresholdAndPoolsBelow) {
  std::vector<std::string> labels{"x", "z", "x", "y", "y", "y"};
  // "x" sums to exactly 2 and is kept, because only a sum below the threshold is pooled. "z" stops
  // at 1.99 and goes to the rare level.
  std::vector<float> y{1, 2, 3, 4, 5, 6}, w{1, 1.99f, 1, 1, 1, 1};
  auto lv = views(labels);
  CatFitInput in;
  in.config = config_of(CatTarget::mean(), 2.0f);
  in.weight = std::span<const float>(w);
  auto r = fit_cat_encoder(lv, y, in);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_NE(level_named(r->encoder, "x"), nullptr);
  EXPECT_EQ(level_named(r->encoder, "x")->members, (std::vector<std::string>{"x"}));
  EXPECT_EQ(level_named(r->encoder, "z"), nullptr);
  const CatLevel* rare = level_named(r->encoder, kCatRareLabel);
  ASSERT_NE(rare, nullptr);
  EXPECT_EQ(rare->members, (std::vector<std::string>{"z"}));
  // "x", "y" and the rare level remain; "z" survives only as a member.
  EXPECT_EQ(r->encoder.levels.size(), 3u);
}

TEST(MeanChannel, ReservedLabelIsOrdinaryWithoutPooling) {
  // With a threshold of 0 no rare level is made, so this label cannot clash with one and is fitted
  // like any other. With a positive threshold the same label is refused.
  std::vector<std::string> labels{"__vostrel_rare__", "a"};
  std::vector<float> y{1, 2};
  auto lv = views(labels);
  CatFitInput in;
  in.config = config_of(CatTarget::mean(), 0.0f);
  auto r = fit_cat_encoder(lv, y, in);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  const CatLevel* l = level_named(r->encoder, kCatRareLabel);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->members, (std::vector<std::string>{"__vostrel_rare__"}));
}

TEST(MeanChannel, EveryLabelRareGivesOnePooledLevel) {
  std::vector<std::string> labels{"q", "p", "q", "r"};
  std::vector<float> y{1, 2, 3, 4};
  auto lv = views(labels);
  CatFitInput in;
  // The total weight is 4, so no label can reach 10.
  in.config = config_of(CatTarget::mean(), 10.0f);
  auto r = fit_cat_encoder(lv, y, in);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->encoder.levels.size(), 1u);
  EXPECT_EQ(r->encoder.levels[0].label, kCatRareLabel);
  // Members are listed in label order, although "q" appears first in the rows.
  EXPECT_EQ(r->encoder.levels[0].members, (std::vector<std::string>{"p", "q", "r"}));
  EXPECT_EQ(r->encoder.levels[0].bin, 1);
}

TEST(MeanChannel, DirectEncoderUsesPlainRatiosAndTwoLevelsAreNever) {
  std::vector<std::string> labels{"a", "b", "c", "a", "b", "c", "a"};
  std::vector<float> y{1, 2, 3, 4, 5, 7, 10}, w{1, 1, 1, 1, 2, 1, 0};
  auto lv = views(labels);
  CatFitInput in;
  // The three levels fit within the limit of 16, so they are encoded directly: neither the
  // leave-one-out scheme nor the strength of 5 is applied.
  in.config = config_of(CatTarget::mean(), 0, 16, LeakageScheme::leave_one_out(), Smooth::fixed(5.0f));
  in.weight = std::span<const float>(w);
  auto r = fit_cat_encoder(lv, y, in);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  // The stored strength becomes 0 to match the unshrunk values, so the encoder's config differs
  // here from the one passed in.
  EXPECT_EQ(r->encoder.config.smooth, Smooth::fixed(0.0f));
  // "a" is (1 + 4) / 2, as its third row has weight 0. "b" is (1*2 + 2*5) / 3 = 4 and "c" is (3 +
  // 7) / 2 = 5. The row of zero weight still receives the value of "a".
  const float a = 2.5f, b = static_cast<float>(12.0 / 3.0), c = 5.0f;
  EXPECT_EQ(r->train_encodings, (std::vector<float>{a, b, c, a, b, c, a}));
  EXPECT_EQ(level_named(r->encoder, "b")->encoding, b);

  // Two levels: the leakage scheme runs and the configured strength is stored.
  std::vector<std::string> two{"a", "b", "a", "b"};
  auto lv2 = views(two);
  std::vector<float> y2{1, 2, 3, 4};
  // The weights belong to the seven rows above and would not match the length of these four.
  in.weight.reset();
  auto r2 = fit_cat_encoder(lv2, y2, in);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->encoder.config.smooth, Smooth::fixed(5.0f));
  // Leaving out a row's own target makes its training value differ from the level's served value,
  // which shows that the scheme was used.
  EXPECT_NE(r2->train_encodings[0], level_named(r2->encoder, "a")->encoding);
}

TEST(MeanChannel, ZeroWeightLabelEncodesAsBaseWithoutPooling) {
  std::vector<std::string> labels{"a", "b", "a", "c", "c"};
  // "b" has one row of weight 0, so its target counts for nothing in the base either: (1 + 3 + 4 +
  // 6) / 4 = 3.5.
  std::vector<float> y{1, 2, 3, 4, 6}, w{1, 0, 1, 1, 1};
  auto lv = views(labels);
  CatFitInput in;
  in.config = config_of(CatTarget::mean(), 0.0f, 0, LeakageScheme::kfold(2), Smooth::fixed(1.0f));
  in.weight = std::span<const float>(w);
  auto r = fit_cat_encoder(lv, y, in);
  ASSERT_TRUE(r.has_value());
  const CatLevel* b = level_named(r->encoder, "b");
  ASSERT_NE(b, nullptr);
  // With no weight of its own the level is shrunk fully to the base: (0 + 1 * 3.5) / (0 + 1). A
  // strength above 0 is what keeps this from dividing by zero.
  EXPECT_EQ(b->encoding, r->encoder.base);
  EXPECT_EQ(b->weight, 0.0f);
  EXPECT_EQ(r->encoder.base, 3.5f);
}

TEST(ClassFreq, CountsExactClassMatchesOnly) {
  std::vector<std::string> labels{"a", "a", "a", "a"};
  // 2.5 is there to show that targets are compared with the class as they are; rounding or cutting
  // it to 2 would count it as a match.
  std::vector<float> y{2.0f, 2.5f, 2.0f, 1.0f};
  auto terms = categorical_row_terms(y, std::nullopt, std::nullopt, CatTarget::class_freq(2));
  ASSERT_TRUE(terms.has_value());
  EXPECT_EQ((*terms)[0].num, 1.0);
  EXPECT_EQ((*terms)[1].num, 0.0);
  EXPECT_EQ((*terms)[3].num, 0.0);
  // The count channel has no target terms, so asking for them is a mistake in the calling code and
  // is reported as an internal bug, not as bad input.
  auto r = categorical_row_terms(y, std::nullopt, std::nullopt, CatTarget::count());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()),
            "internal bug: categorical_row_terms called with target-free CatTarget::Count");
}

TEST(LevelIds, NumberedByFirstAppearance) {
  std::vector<std::string> labels{"b", "a", "b", "c", "a"};
  auto lv = views(labels);
  auto ids = assign_level_ids(lv);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->ids, (std::vector<std::uint32_t>{0, 1, 0, 2, 1}));
  EXPECT_EQ(ids->labels, (std::vector<std::string_view>{"b", "a", "c"}));
  std::vector<RowTerm> terms(5, RowTerm{1, 1});
  // Every term weighs 1, so "b" and "a" reach the threshold of 2 with two rows each, and "c" with
  // one row becomes the rare level at index 2.
  auto g = group_levels(lv, terms, 2.0f);  // a and b kept, c pooled
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->row_level, (std::vector<std::uint32_t>{0, 1, 0, 2, 1}));
  EXPECT_EQ(g->level_labels[2], kCatRareLabel);
}

TEST(PostPoolingLevelCount, CountsLevelsAfterPooling) {
  std::vector<std::string> labels{"a", "b", "a", "c", "d", "a"};
  auto lv = views(labels);
  // Without pooling the four labels count as four levels. At a threshold of 2 only "a", with three
  // rows, is kept, and "b", "c" and "d" together add one rare level.
  EXPECT_EQ(*post_pooling_level_count(lv, std::nullopt, std::nullopt, CatTarget::mean(), 0.0f), 4u);
  EXPECT_EQ(*post_pooling_level_count(lv, std::nullopt, std::nullopt, CatTarget::mean(), 2.0f), 2u);
  std::vector<float> w{1, 1};
  auto r = post_pooling_level_count(lv, std::span<const float>(w), std::nullopt, CatTarget::mean(), 0.0f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "shape mismatch: post_pooling_level_count: levels=6, weight=2");
  // The row terms of the count channel do not exist, so the error of the step that builds them
  // comes back unchanged.
  auto c = post_pooling_level_count(lv, std::nullopt, std::nullopt, CatTarget::count(), 0.0f);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(to_string(c.error()),
            "internal bug: categorical_row_terms called with target-free CatTarget::Count");
}

// ---- Automatic strength --------------------------------------------------------------------

struct StrengthCase {
  const char* name;
  // Each entry is a level's weight followed by its mean. The spread within levels is given apart
  // from them as ssw, and center is the value the means are compared with.
  std::vector<LevelStat> levels;
  double ssw, center;
  float m;
};

class StrengthTest : public ::testing::TestWithParam<StrengthCase> {};

TEST_P(StrengthTest, Estimate) {
  const StrengthCase& c = GetParam();
  auto r = estimate_smooth_strength(c.levels, c.ssw, c.center);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, c.m);
}

// The strength is the variance within levels divided by the variance between them, capped at 1e6.
// Without any spread within levels it is 0; with spread but no difference between levels it
// reaches the cap. In ThreeOneOutlier the last level gives 10 * 25 / (6/27) = 1125, far beyond the
// noise, while the middle one gives only 0.45 and adds nothing after 1 is subtracted. The expected
// strength is then about 0.0089, so such clearly separate levels are hardly shrunk.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrengthTest,
    ::testing::Values(
        StrengthCase{"ThreeSameMeanNoSpread", {{2, 1}, {3, 1}, {4, 1}}, 0.0, 1.0, 0.0f},
        StrengthCase{"ThreeWithinBand", {{2, 1}, {3, 1.1}, {4, 0.9}}, 10.0, 1.0, 1000000.0f},
        StrengthCase{"TwoAtCentreNoSpread", {{2, 1}, {3, 1}}, 0.0, 1.0, 0.0f},
        StrengthCase{"TwoAtCentreSpread", {{2, 1}, {3, 1}}, 4.0, 1.0, 1000000.0f},
        // within = 1, between = (1*1 + 1*1) / 2 = 1.
        StrengthCase{"TwoRatio", {{1, 0}, {1, 2}}, 2.0, 1.0, 1.0f},
        // sigma2 = 6/(30-3) ; one level far out.
        StrengthCase{"ThreeOneOutlier", {{10, 0}, {10, 0.1}, {10, 5}}, 6.0, 0.0,
                     static_cast<float>(std::min(
                         (6.0 / 27.0) / ((((10 * 25.0) / (6.0 / 27.0) - 1) - 0.0266 * 3) * (6.0 / 27.0) / 10),
                         1e6))}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel
