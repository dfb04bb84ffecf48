/*
 * Checks how a categorical encoder becomes a bin grid and how a store of encoders reports its
 * labels. Small builders make the input; a parameterised test feeds broken encoders to validation
 * and compares the whole error text, while others compare borders and bin counts. The label test
 * grows one store step by step, so its later expectations rest on what was added before and where.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cat/encoder_grid.hpp"
#include "cat/labels.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// An empty member list stands for an ordinary level whose only member is its label, so a level
// meant to have no members must be cleared after this call.
CatLevel level(std::string label, float enc, std::uint8_t bin, std::vector<std::string> members = {}) {
  CatLevel l;
  l.label = label;
  l.members = members.empty() ? std::vector<std::string>{label} : members;
  l.encoding = enc;
  l.bin = bin;
  l.weight = 1.0f;
  return l;
}

CatEncoder encoder(std::vector<CatLevel> levels, std::uint32_t raw = 3, std::uint8_t id = 1) {
  CatEncoder e;
  e.raw = FeatureId{raw};
  e.id = TsEncodingId{id};
  e.levels = std::move(levels);
  return e;
}

struct GridFailure {
  const char* name;
  CatEncoder enc;
  const char* text;
};

class GridFailureTest : public ::testing::TestWithParam<GridFailure> {};

TEST_P(GridFailureTest, PrintsExactText) {
  auto r = validate_cat_encoder(GetParam().enc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), GetParam().text);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Zero and minus zero compare equal, so bins 2 and 1 split a tie. BinZero passes raw 7 and id 0
// instead of the defaults, which shows that the message takes both from the encoder. In
// BinsDecrease the encoding rises from 0.5 to 0.7 while the bin falls from 2 to 1.
INSTANTIATE_TEST_SUITE_P(
    Messages, GridFailureTest,
    ::testing::Values(
        GridFailure{"SignedZerosSplit", encoder({level("a", 0.0f, 2), level("b", -0.0f, 1)}),
                    "invalid input: categorical encoder split tied encodings across bins"},
        GridFailure{"NaN", encoder({level("p", 0.5f, 1), level("q", kNaN, 2)}),
                    "invalid input: categorical encoder FeatureId(3)/TsEncodingId(1) has non-finite encoding for `q`"},
        GridFailure{"BinZero", encoder({level("p", 0.5f, 0)}, 7, 0),
                    "invalid input: categorical encoder FeatureId(7)/TsEncodingId(0) assigned reserved bin 0 to `p`"},
        GridFailure{"BinsDecrease", encoder({level("p", 0.5f, 2), level("q", 0.7f, 1)}),
                    "invalid input: categorical encoder bins must be non-decreasing in encoding order"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValidateCatEncoder, BordersFromMidpointsWithFallbackBelowUpper) {
  // Adjacent floats: the midpoint rounds onto one of them; the border is the lower one.
  const float lo = 1.0f, hi = std::nextafter(1.0f, 2.0f);
  // Levels go in highest first: read by position the bins 2, 1 would decrease, so success shows
  // that the order comes from the encodings.
  auto g = validate_cat_encoder(encoder({level("b", hi, 2), level("a", lo, 1)}));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->borders, (std::vector<float>{lo}));
  EXPECT_EQ(g->n_bins, 3);
  EXPECT_EQ(g->missing_bin, 0);
  // Upper encoding 0.0 just above the smallest negative subnormal: the border falls below 0.
  const float neg = -std::numeric_limits<float>::denorm_min();
  // Half of the smallest subnormal rounds to minus zero, which equals the upper encoding, so the
  // border falls back to the lower one and still separates the two.
  auto z = validate_cat_encoder(encoder({level("a", neg, 1), level("b", 0.0f, 2)}));
  ASSERT_TRUE(z.has_value());
  ASSERT_EQ(z->borders.size(), 1u);
  EXPECT_EQ(z->borders[0], neg);
  EXPECT_LT(z->borders[0], 0.0f);
  // Ordinary midpoints and a shared bin.
  auto m = validate_cat_encoder(encoder({level("c", 3.0f, 3), level("a", 1.0f, 1), level("b", 2.0f, 2),
                                         level("d", 3.5f, 3)}));
  ASSERT_TRUE(m.has_value());
  // Sorted, the encodings 1, 2, 3, 3.5 sit in bins 1, 2, 3, 3: borders fall at (1 + 2) / 2 and (2
  // + 3) / 2, and none between 3 and 3.5.
  EXPECT_EQ(m->borders, (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(m->n_bins, 4);
}

TEST(ValidateCatEncoder, OneBinGivesNoBorders) {
  auto g = validate_cat_encoder(encoder({level("a", 1.0f, 1), level("b", 2.0f, 1), level("c", 9.0f, 1)}));
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->borders.empty());
  EXPECT_EQ(g->n_bins, 2);
  auto empty = validate_cat_encoder(encoder({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->n_bins, 2);
}

TEST(KnownLabels, FirstAppearanceOrderAndRareMembers) {
  CatEncoderStore store;
  // The pooled level is reported through its members a and b, not by its own label.
  store.encoders.push_back(encoder({level("c", 0.1f, 1), level(std::string(kCatRareLabel), 0.2f, 2, {"a", "b"})}, 4, 0));
  auto known = store.known_labels();
  auto rare = store.rare_members();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[4], (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(rare[4], (std::vector<std::string>{"a", "b"}));

  // A second channel of the same feature adds only new labels; a rare level
  // without members adds nothing and the first channel with members decides.
  CatLevel bare = level(std::string(kCatRareLabel), 0.3f, 1);
  bare.members.clear();
  // Inserted in front, so d now leads: the order of the store counts here, not the ids, which run
  // 2, 0, 1.
  store.encoders.insert(store.encoders.begin(), encoder({bare, level("d", 0.4f, 2)}, 4, 2));
  store.encoders.push_back(encoder({level("a", 0.1f, 1), level("e", 0.2f, 2)}, 4, 1));
  store.encoders.push_back(encoder({level("z", 0.1f, 1)}, 1, 0));
  known = store.known_labels();
  rare = store.rare_members();
  EXPECT_EQ(known[4], (std::vector<std::string>{"d", "c", "a", "b", "e"}));
  EXPECT_EQ(known[1], (std::vector<std::string>{"z"}));
  EXPECT_EQ(rare[4], (std::vector<std::string>{"a", "b"}));
  // Feature 1 has no rare level, so it gets no entry at all instead of an empty list.
  EXPECT_FALSE(rare.contains(1));

  CatEncoderStore none;
  EXPECT_TRUE(none.known_labels().empty());
  EXPECT_TRUE(none.rare_members().empty());
}

}  // namespace
}  // namespace vostrel
