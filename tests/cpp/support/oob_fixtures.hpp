#pragma once
// Constructed out-of-bag evidence for the out-of-bag cell refits: a two-axis
// soup (one stump per axis, three merged cells each), bag memberships in
// which every row is out of exactly one bag except the first ten (in every
// bag), and a design whose bins can follow each row's design/guard role.
#include <cstdint>
#include <vector>

#include "engine/boost/ensemble/oob_refit.hpp"
#include "support/tree_fixtures.hpp"

namespace vostrel::test {

constexpr std::size_t kOobRows = 600;
constexpr std::uint32_t kOobBags = 3;
constexpr std::size_t kInEveryBag = 10;

inline bool in_bag(std::size_t r, std::uint32_t b) { return r < kInEveryBag || (r + b) % kOobBags != 0; }

inline std::vector<std::vector<std::uint8_t>> oob_memberships() {
  std::vector<std::vector<std::uint8_t>> out(kOobBags, std::vector<std::uint8_t>(kOobRows, 0));
  for (std::uint32_t b = 0; b < kOobBags; ++b)
    for (std::size_t r = 0; r < kOobRows; ++r) out[b][r] = in_bag(r, b) ? 1 : 0;
  return out;
}

inline OobRole oob_fixture_role(std::size_t r) { return oob_role(r < kInEveryBag ? 0 : 1, r, std::nullopt); }

// Bins of both axes: 1 for every row, or, split by role, 1 for design rows
// and 2 for guard rows (so that the guard rows fall in cells no design row
// informs and their corrections are 0).
inline BinnedMatrix oob_design(const Model& m, bool split_by_role) {
  BinnedMatrix x;
  x.grids = m.grids;
  x.provenance = m.provenance;
  x.n_rows = static_cast<std::uint32_t>(kOobRows);
  x.columns.assign(m.grids.size(), std::vector<std::uint8_t>(kOobRows, 1));
  if (split_by_role) {
    for (auto& col : x.columns)
      for (std::size_t r = 0; r < kOobRows; ++r) col[r] = oob_fixture_role(r) == OobRole::Guard ? 2 : 1;
  }
  return x;
}

}  // namespace vostrel::test
