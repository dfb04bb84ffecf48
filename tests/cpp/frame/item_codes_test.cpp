// The distinct-item table of the NumPy str buffer reader: every row's code
// is its item's label, labels numbered in the order first met; ordinary
// texts keep the table, however many (up to the labels it may hold); items
// solved to share the hash under a known key make it give up after a few
// hundred rows, not walk them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bind/item_codes.hpp"

namespace vostrel::py {
namespace VOSTREL_TEST_SCOPE {

// Rows read through the table before it gave up (all of them when it kept
// it), each row's code checked against its item's label.
template <std::size_t Fixed>
std::size_t rows_read_through(const std::vector<char>& rows, std::size_t bytes, const ItemKey& key) {
  ItemCodes<Fixed> seen(rows.data(), static_cast<std::ptrdiff_t>(bytes), bytes, key);
  std::unordered_map<std::string, std::uint32_t> labels;
  const std::size_t n = rows.size() / bytes;
  for (std::size_t i = 0; i < n; ++i) {
    const auto next = static_cast<std::uint32_t>(labels.size());
    const std::uint32_t code = seen.find_or_add(i, next);
    if (code == ItemCodes<Fixed>::kGivenUp) return i;
    const auto label = labels.try_emplace(std::string(rows.data() + i * bytes, bytes), next).first->second;
    if (code != label) {
      ADD_FAILURE() << "row " << i << ": code " << code << ", label " << label;
      return i;
    }
  }
  return n;
}

// `count` distinct items of `bytes` bytes (at least 16) sharing the hash's
// whole state under `key`: the first 8-byte word numbers the item, the last
// whole word is the state entering it xor a fixed value (so it leaves every
// item in one state), the rest are equal.
std::vector<char> colliding_items(std::size_t count, std::size_t bytes, const ItemKey& key) {
  const std::size_t words = (bytes + 7) / 8;
  const std::size_t chosen = bytes / 8 - 1;
  std::vector<char> rows(count * bytes);
  for (std::size_t j = 0; j < count; ++j) {
    std::vector<std::uint64_t> w(words, 0x5a5a5a5a5a5a5a5aull);
    w[0] = j;
    std::uint64_t h = key.start;
    for (std::size_t k = 0; k < chosen; ++k) h = key.next(h, w[k]);
    w[chosen] = h ^ 0x0123456789abcdefull;
    std::memcpy(rows.data() + j * bytes, w.data(), bytes);
  }
  return rows;
}

// Each row a text of UCS-4 code points, as NumPy's str buffer holds them.
std::vector<char> ucs4_rows(const std::vector<std::u32string>& texts, std::size_t chars) {
  std::vector<char> rows(texts.size() * chars * 4, 0);
  for (std::size_t i = 0; i < texts.size(); ++i)
    std::memcpy(rows.data() + i * chars * 4, texts[i].data(), texts[i].size() * 4);
  return rows;
}

template <std::size_t Fixed>
void expect_crafted_collisions_give_up(std::size_t bytes) {
  const ItemKey key = ItemKey::drawn();
  const std::size_t count = 8000;
  const std::vector<char> rows = colliding_items(count, bytes, key);
  ItemCodes<Fixed> probe(rows.data(), static_cast<std::ptrdiff_t>(bytes), bytes, key);
  for (std::size_t j = 1; j < count; ++j) ASSERT_EQ(probe.hash(&rows[j * bytes]), probe.hash(rows.data())) << j;
  // Walked to the end these would take count^2 / 2 = 3.2e7 slots.
  const std::size_t read = rows_read_through<Fixed>(rows, bytes, key);
  EXPECT_LT(read, 500u) << bytes << " bytes";
}

TEST(ItemCodes, ItemsSolvedToShareTheHashGiveTheTableUp) {
  expect_crafted_collisions_give_up<16>(16);
  expect_crafted_collisions_give_up<20>(20);
  expect_crafted_collisions_give_up<32>(32);
  expect_crafted_collisions_give_up<0>(44);
}

// Ordinary texts, all distinct and repeated, never overdraw the budget:
// numbered ids, texts that differ only in the high bits of their last code
// point (which a multiply-only word hash leaves out of the low bits that pick
// a slot), as many as the table may hold, and random texts drawn with repeats.
TEST(ItemCodes, OrdinaryTextsKeepTheTable) {
  const std::size_t n = 1 << 17;
  std::mt19937_64 draw(11);
  std::vector<std::u32string> ids, high_bits, random_texts, distinct;
  for (std::size_t j = 0; j < ItemCodes<32>::kMostLabels; ++j) {
    std::u32string id = U"c0000000";
    for (std::size_t k = 0, v = j; k < 7; ++k, v /= 10) id[7 - k] = U'0' + static_cast<char32_t>(v % 10);
    ids.push_back(id);
    high_bits.push_back(std::u32string{U'q', U'r', U's', U't', U'u', U'v', static_cast<char32_t>(0x100 + j / 16),
                                       static_cast<char32_t>((j % 16) << 16)});
  }
  for (std::size_t j = 0; j < 20000; ++j) {
    std::u32string t(8, U' ');
    for (char32_t& c : t) c = static_cast<char32_t>(0x20 + draw() % 0x3000);
    distinct.push_back(t);
  }
  for (std::size_t i = 0; i < n; ++i) random_texts.push_back(distinct[draw() % distinct.size()]);
  const ItemKey key = ItemKey::drawn();
  const std::size_t wide = ItemCodes<0>::most_labels(44);
  for (const auto* texts : {&ids, &high_bits, &random_texts}) {
    EXPECT_EQ(rows_read_through<32>(ucs4_rows(*texts, 8), 32, key), texts->size());
    const std::vector<std::u32string> first(texts->begin(), texts->begin() + std::min(texts->size(), wide));
    EXPECT_EQ(rows_read_through<0>(ucs4_rows(first, 11), 44, key), first.size());
  }
}

// Ids of octal digits drawn with repeats, under a key whose multiplier has
// long runs of equal bits (one in some thousands of draws is as weak): the
// states' low bits alone would crowd them into few slots.
TEST(ItemCodes, AWeakMultiplierKeepsTheTable) {
  const std::size_t n = 60000;
  std::mt19937_64 draw(5);
  std::vector<std::u32string> ids;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = draw() % 50000;
    std::u32string id = U"c0000000";
    for (std::size_t c = 1; c < 8; ++c) id[c] = U'0' + static_cast<char32_t>((v >> (3 * (7 - c))) & 7);
    ids.push_back(id);
  }
  const ItemKey weak{0xe833034d4701c46aull, 0xd8bbffff84b48bcfull};
  EXPECT_EQ(rows_read_through<32>(ucs4_rows(ids, 8), 32, weak), n);
}

// Every label twice in a row: half the rows new, which keeps_item_table
// accepts however long the column; the table is given up at the first label
// past most_labels instead, before its slots and items outgrow a core's
// cache: 65,536 of 8 characters, fewer of 11.
TEST(ItemCodes, LabelsInPairsGiveTheTableUpAtItsMostLabels) {
  const std::size_t most = ItemCodes<32>::most_labels(32);
  ASSERT_EQ(most, ItemCodes<32>::kMostLabels);
  const std::size_t wide = ItemCodes<0>::most_labels(44);
  ASSERT_LT(wide, most);
  std::vector<std::u32string> pairs;
  for (std::size_t j = 0; j < 2 * most; ++j) {
    std::u32string id = U"p0000000";
    for (std::size_t k = 0, v = j; k < 7; ++k, v /= 10) id[7 - k] = U'0' + static_cast<char32_t>(v % 10);
    pairs.push_back(id);
    pairs.push_back(id);
  }
  for (std::size_t rows = kJudgedRows; rows <= pairs.size(); rows += kJudgedRows)
    ASSERT_TRUE(keeps_item_table(rows / 2, rows)) << rows;
  const ItemKey key = ItemKey::drawn();
  EXPECT_EQ(rows_read_through<32>(ucs4_rows(pairs, 8), 32, key), 2 * most);
  EXPECT_EQ(rows_read_through<0>(ucs4_rows(pairs, 11), 44, key), 2 * wide);
}

TEST(ItemCodes, EachDrawOfTheKeyIsItsOwn) {
  const ItemKey a = ItemKey::drawn();
  const ItemKey b = ItemKey::drawn();
  EXPECT_TRUE(a.start != b.start || a.mul != b.mul);
}

}  // namespace VOSTREL_TEST_SCOPE
}  // namespace vostrel::py
