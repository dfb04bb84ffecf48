#pragma once
// The distinct-item table of the NumPy str buffer reader (bind/convert.cpp):
// equal items of a buffer hold equal bytes, so each distinct item is made
// text once and found again by its bytes. Python-free, so the C++ tests
// reach it without an interpreter.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "util/rng.hpp"

namespace vostrel::py {

// The key of the table's hash. Label texts come from outside: with a fixed
// hash a caller could solve for texts that share one slot and make every
// look-up walk all of them. Drawn once per process, it leaves no text a
// caller can aim; a fork's child keeps its parent's, which the caller does
// not learn either.
struct ItemKey {
  std::uint64_t start = 0;
  std::uint64_t mul = 0;

  // The hash's state after one more 8-byte word: the word xor the state,
  // multiplied by `mul` to 128 bits and its halves folded, so every bit of
  // the word reaches the state's low bits and high ones alike.
  std::uint64_t next(std::uint64_t h, std::uint64_t word) const {
    const unsigned __int128 p = static_cast<unsigned __int128>(h ^ word) * mul;
    return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
  }

  static ItemKey drawn() {
    std::uint64_t w[2] = {};
    try {
      std::random_device source;
      for (std::uint64_t& x : w) x = (std::uint64_t{source()} << 32) ^ source();
    } catch (...) {
      // No entropy source: the clock and this frame's address (moved by
      // address-space randomisation), still unknown to the caller.
      const auto clock = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      w[0] = clock ^ reinterpret_cast<std::uintptr_t>(&w);
      w[1] = w[0] * 0x9e3779b97f4a7c15ull + clock;
    }
    // Odd, the product's low half is a bijection of the word; its top bit
    // set, every bit of the word reaches the high half.
    return ItemKey{w[0], w[1] | (std::uint64_t{1} << 63) | 1};
  }
};

// Rows read through the table between judgements of it.
inline constexpr std::size_t kJudgedRows = std::size_t{1} << 14;

// Whether the table is kept once `rows` rows gave `labels` labels, asked at
// the end of each stretch of kJudgedRows. A new item costs its slot and hash
// on top of its text, about as much again as reading it per row; a repeated
// one costs a look-up instead of its text and a label of its own. So the
// table is kept while the new rows so far outnumber the repeated ones by
// less than a stretch: no more than about half the rows new, with a
// stretch's slack for the first stretches of a column of many labels, mostly
// new while its labels are first met. D labels drawn evenly peak at an excess
// of D (1 - ln 2), so up to about 53,000 keep it; a first stretch all new
// still ends it. How large the table may grow is ItemCodes::kMostLabels'.
constexpr bool keeps_item_table(std::size_t labels, std::size_t rows) { return 2 * labels < rows + kJudgedRows; }

// An open-addressed table of (hash, label index) slots, 8 bytes each, and
// each label's item. `Fixed`, when not 0, is the item's byte count known when
// compiled: short items, the common case, are then hashed and compared
// inline. The slots a look-up walks past its first, and those grow's moves
// walk past, are counted against a budget of kStepsPerRow a row (and
// kSlackSteps): a walk that overdraws it gives the table up, so however the
// texts fall (the key known or not) the look-ups cost a few slots a row. Keyed
// at random, the table at most half full, a look-up walks past 0.5 slots on
// average when it finds its item and 1.5 when the item is new: the budget is
// not overdrawn by chance. The table holds most_labels(item bytes) at most:
// no more than kMostLabels, whose slots come to 1 MB, and no more than
// kMostItemBytes of the items it compares, so that its look-ups stay in a
// core's cache, where a look-up costs less than reading the row's text. Past
// that a new item's slot and a repeated one's item are each a miss of the
// cache, and a long item's hash costs more than its text: every label coming
// twice in a row kept a table of a label per two rows, 1.8 times a list's
// time at 4,000,000 rows, and 50,000 distinct ids of 66 characters drawn
// evenly 2.2 times. The table is then given up as when its budget is
// overdrawn.
template <std::size_t Fixed>
class ItemCodes {
 public:
  // The same value as an empty slot's kEmpty, which is safe: neither is ever a
  // label index (those lie below the rows read, a count that fits a uint32,
  // so below its maximum), and each is asked of its own field only: kGivenUp
  // of find_or_add's result, kEmpty of a slot's code.
  static constexpr std::uint32_t kGivenUp = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::int64_t kStepsPerRow = 4;
  static constexpr std::int64_t kSlackSteps = 4096;
  static constexpr std::size_t kMostLabels = std::size_t{1} << 16;
  static constexpr std::size_t kMostItemBytes = std::size_t{1} << 21;
  static constexpr std::size_t most_labels(std::size_t bytes) {
    return std::min(kMostLabels, kMostItemBytes / std::max<std::size_t>(bytes, 1));
  }

  ItemCodes(const char* base, std::ptrdiff_t stride, std::size_t bytes, const ItemKey& key)
      : base_(base), stride_(stride), bytes_(Fixed != 0 ? Fixed : bytes), most_(most_labels(size())), key_(key) {
    slots_.resize(kFirstSlots);
  }

  // The label index of row i's item, or `next` (then taken) when it is new;
  // labels are taken in order, so `next` is the count taken so far (below
  // kGivenUp). kGivenUp once the budget is overdrawn or row i's item would be
  // a label past most_labels: the table is then not asked again, and row i
  // and the rest are read without it.
  std::uint32_t find_or_add(std::size_t i, std::uint32_t next) {
    const char* item = at(i);
    const std::uint32_t h = hash(item);
    budget_ += kStepsPerRow;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = h & mask;; k = (k + 1) & mask) {
      Slot& s = slots_[k];
      if (s.code == kEmpty) {
        if (count_ == most_) return kGivenUp;
        s = Slot{h, next};
        keep(item, i);
        if (++count_ * 2 > slots_.size() && !grow()) return kGivenUp;
        return next;
      }
      if (s.hash == h && std::memcmp(item_of(s.code), item, size()) == 0) return s.code;
      if (--budget_ < 0) return kGivenUp;
    }
  }

  // An item's hash, as its slot keeps it.
  std::uint32_t hash(const char* p) const {
    std::uint64_t h = key_.start;
    for (std::size_t k = 0; k < size(); k += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p + k, std::min<std::size_t>(8, size() - k));
      h = key_.next(h, w);
    }
    // The fold's low bits are weak in some multipliers (long runs of equal
    // bits) for items that differ in a few bits of each code point, as
    // numbered ids do: the finaliser leaves every slot bit a mix of all 64.
    return static_cast<std::uint32_t>(rng::mix(h));
  }

 private:
  static constexpr std::size_t kFirstSlots = 64;
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t code = kEmpty;
  };

  const char* at(std::size_t i) const { return base_ + static_cast<std::ptrdiff_t>(i) * stride_; }
  std::size_t size() const { return Fixed != 0 ? Fixed : bytes_; }

  void keep(const char* item, std::size_t i) {
    if constexpr (Fixed != 0)
      items_.insert(items_.end(), item, item + Fixed);
    else
      firsts_.push_back(static_cast<std::uint32_t>(i));
  }

  const char* item_of(std::uint32_t code) const {
    if constexpr (Fixed != 0)
      return items_.data() + std::size_t{code} * Fixed;
    else
      return at(firsts_[code]);
  }

  bool grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.code == kEmpty) continue;
      std::size_t k = s.hash & mask;
      while (slots_[k].code != kEmpty) {
        k = (k + 1) & mask;
        if (--budget_ < 0) return false;
      }
      slots_[k] = s;
    }
    return true;
  }

  const char* base_;
  std::ptrdiff_t stride_;
  const std::size_t bytes_;
  const std::size_t most_;  // most_labels(size())
  const ItemKey key_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;  // labels taken
  // Each label's item as the look-ups compare it: a short one copied, in
  // label order, so a look-up reads memory as compact as the labels rather
  // than a row anywhere in the column read so far; a wider one at its first
  // row, whose copy would cost more than its text.
  std::vector<char> items_;
  std::vector<std::uint32_t> firsts_;
  std::int64_t budget_ = kSlackSteps;
};

}  // namespace vostrel::py
