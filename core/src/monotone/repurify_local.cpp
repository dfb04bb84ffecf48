// Local re-purification after clipping: the clipped tables and every table
// under them re-purified as a bank of their own, then merged back by feature set.
#include <algorithm>
#include <utility>

#include "banding/repurify.hpp"
#include "monotone/monotone_internal.hpp"
#include "monotone/projection.hpp"
#include "util/alloc.hpp"

namespace vostrel {

using monotone_detail::repair_error;

namespace {

bool covered_by(const FeatureSet& u, std::span<const FeatureSet> supports) {
  return std::any_of(supports.begin(), supports.end(), [&](const FeatureSet& s) {
    return std::all_of(u.begin(), u.end(), [&](FeatureId id) {
      return std::find(s.begin(), s.end(), id) != s.end();
    });
  });
}

}  // namespace

Result<void> repurify_modified_tables(TableBank& bank, std::span<const std::uint64_t> modified) {
  std::vector<FeatureSet> supports;
  VOSTREL_CHECK(try_reserve(supports, modified.size(), "modified supports"));
  for (const std::uint64_t t : modified) {
    if (t >= bank.tables.size()) return fail(repair_error("modified table"));
    supports.push_back(bank.tables[t].u);
  }
  TableBank sub;
  sub.merged_grids = bank.merged_grids;
  sub.w = bank.w;
  for (const EffectTable& table : bank.tables) {
    if (covered_by(table.u, supports)) sub.tables.push_back(table);
  }
  TableBank pure = VOSTREL_TRY(banding::repurify_bank(sub, sub.w, nullptr));

  VOSTREL_CHECK(try_reserve(bank.tables, bank.tables.size() + pure.tables.size(), "repurified tables"));
  // Nothing below fails: the bank changes only once the purification succeeded.
  bank.f0 += pure.f0;
  for (EffectTable& r : pure.tables) {
    const auto found = std::find_if(bank.tables.begin(), bank.tables.end(),
                                    [&](const EffectTable& e) { return e.u == r.u; });
    if (found == bank.tables.end()) {
      bank.tables.push_back(std::move(r));
      continue;
    }
    std::optional<SeBand> band;
    if (found->values.shape == r.values.shape) band = std::move(found->se_band);
    *found = std::move(r);
    found->se_band = std::move(band);
  }
  return {};
}

}  // namespace vostrel
