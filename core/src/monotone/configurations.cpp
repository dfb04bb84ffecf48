// Partner configurations: family tables that share a partner feature are
// minimised jointly, since one row fixes that partner's cell for all of them.
#include <algorithm>
#include <cmath>
#include <limits>

#include "monotone/monotone.hpp"
#include "monotone/monotone_internal.hpp"
#include "parallel/interrupt.hpp"
#include "util/alloc.hpp"

namespace vostrel {

using monotone_detail::repair_error;
using monotone_detail::sat_add;
using monotone_detail::sat_mul;

namespace {

// Upper limit on configurations times steps times summed record cost for one component; above it
// the separate floors are added instead.
constexpr std::uint64_t kConfigurationBudget = 50'000'000;

// Tests direct sharing only; enumerate_configurations extends it to chains of records through its
// labels.
bool share_partner(const FamilyTableSteps& a, const FamilyTableSteps& b) {
  for (const std::uint32_t p : a.partners) {
    if (std::find(b.partners.begin(), b.partners.end(), p) != b.partners.end()) return true;
  }
  return false;
}

// Steps past the end of the record's floor list are left as they are.
void add_floor(std::vector<double>& per_step, const FamilyTableSteps& rec) {
  const std::size_t n = std::min(per_step.size(), rec.floor.size());
  for (std::size_t j = 0; j < n; ++j) per_step[j] += rec.floor[j];
}

// Where one partner of a record reads the joint configuration.
struct Position {
  std::size_t union_index = 0;
  // Turns the partner's cell into this record's own coordinate, so two records may use different
  // coordinates for the same cell. Points into the record, which must outlive the plan.
  const std::vector<std::uint64_t>* map = nullptr;
  std::uint64_t stride = 1;
};

struct RecordPlan {
  const FamilyTableSteps* rec = nullptr;
  std::vector<Position> positions;
  // Product of the partner extents, and so the distance between the same configuration in two
  // consecutive steps.
  std::uint64_t configs = 1;  // T_m
};

// Adds to per_step, for each step, the smallest sum of the members' steps over all joint
// configurations. Needs partners sorted, radix parallel to it and without zeros, and known steps
// in every member.
Result<void> enumerate_component(std::uint64_t n_steps, std::span<const FamilyTableSteps* const> members,
                                 std::span<const std::uint32_t> partners, std::span<const std::uint64_t> radix,
                                 std::vector<double>& per_step) {
  std::vector<RecordPlan> plans;
  VOSTREL_CHECK(try_reserve(plans, members.size(), "configuration plans"));
  for (const FamilyTableSteps* rec : members) {
    if (!rec->steps) return fail(repair_error("known steps"));
    RecordPlan plan;
    plan.rec = rec;
    for (const std::uint64_t e : rec->partner_extents) plan.configs = sat_mul(plan.configs, e);
    // A record without extents has one configuration, 0.
    const std::size_t n =
        rec->partner_extents.empty() ? 0 : std::min(rec->partners.size(), rec->partner_maps.size());
    for (std::size_t k = 0; k < n; ++k) {
      const auto at = std::lower_bound(partners.begin(), partners.end(), rec->partners[k]);
      if (at == partners.end() || *at != rec->partners[k]) return fail(repair_error("cfg"));
      Position pos;
      pos.union_index = static_cast<std::size_t>(at - partners.begin());
      pos.map = &rec->partner_maps[k];
      // Row-major layout, the last partner varying fastest. Extents {3, 4} give strides 4 and 1,
      // so coordinates (2, 1) are configuration 9; with 12 configurations, step 2 is read at slot
      // 9 + 2 * 12 = 33.
      for (std::size_t i = k + 1; i < rec->partner_extents.size(); ++i) {
        pos.stride = sat_mul(pos.stride, rec->partner_extents[i]);
      }
      plan.positions.push_back(pos);
    }
    plans.push_back(std::move(plan));
  }
  std::vector<double> best;
  VOSTREL_CHECK(try_resize(best, n_steps, "configuration best", std::numeric_limits<double>::infinity()));
  std::vector<std::uint64_t> config;
  VOSTREL_CHECK(try_resize(config, partners.size(), "configuration", std::uint64_t{0}));
  std::vector<std::uint64_t> at;
  VOSTREL_CHECK(try_resize(at, plans.size(), "configuration index", std::uint64_t{0}));
  for (std::uint64_t visited = 0;; ++visited) {
    // Up to the configuration budget: an interrupted call stops every 4096.
    if (visited % 4096 == 0) VOSTREL_CHECK(parallel::check_interrupt());
    for (std::size_t r = 0; r < plans.size(); ++r) {
      std::uint64_t c = 0;
      for (const Position& pos : plans[r].positions) {
        if (pos.union_index >= config.size()) return fail(repair_error("cfg cell"));
        const std::uint64_t cell = config[pos.union_index];
        if (cell >= pos.map->size()) return fail(repair_error("cfg coord"));
        // Saturating arithmetic keeps an overflowing index huge instead of letting it wrap to a
        // valid slot, so the range check below catches it.
        c = sat_add(c, sat_mul(pos.stride, (*pos.map)[cell]));
      }
      at[r] = c;
    }
    for (std::uint64_t j = 0; j < n_steps; ++j) {
      double sum = 0.0;
      for (std::size_t r = 0; r < plans.size(); ++r) {
        const std::vector<double>& steps = *plans[r].rec->steps;
        const std::uint64_t slot = sat_add(at[r], sat_mul(j, plans[r].configs));
        if (slot >= steps.size()) return fail(repair_error("enum step"));
        sum += steps[slot];
      }
      // A NaN sum compares false and never becomes the minimum.
      if (sum < best[j]) best[j] = sum;
    }
    // Odometer, the smallest raw id turning fastest.
    std::size_t k = 0;
    for (; k < config.size(); ++k) {
      // With radix {2, 3} the order is (0,0), (1,0), (0,1), (1,1), (0,2), (1,2).
      if (++config[k] < radix[k]) break;
      config[k] = 0;
    }
    // Every digit has wrapped to zero, so all configurations were visited. Without partners this
    // holds after the first pass, which covers the single empty configuration.
    if (k == config.size()) break;
  }
  for (std::uint64_t j = 0; j < n_steps; ++j) {
    // A step whose sums were all NaN still holds infinity and adds nothing.
    if (std::isfinite(best[j])) per_step[j] += best[j];
  }
  return {};
}

}  // namespace

// Records linked by shared partners form a component. Components have no partner in common, so
// their minima can be found separately and added.
Result<FamilyBound> enumerate_configurations(std::uint64_t n_steps, std::span<const FamilyTableSteps> records) {
  FamilyBound bound;
  VOSTREL_CHECK(try_resize(bound.per_step, n_steps, "family bound", 0.0));
  const std::size_t n = records.size();
  std::vector<std::size_t> label;
  VOSTREL_CHECK(try_reserve(label, n, "component labels"));
  for (std::size_t i = 0; i < n; ++i) label.push_back(i);
  for (std::size_t j = 1; j < n; ++j) {
    for (std::size_t k = 0; k < j; ++k) {
      if (!share_partner(records[j], records[k])) continue;
      const std::size_t lo = std::min(label[j], label[k]);
      const std::size_t hi = std::max(label[j], label[k]);
      // Moves the whole higher group, not just one record. If records 0 and 1 each share a partner
      // only with record 2, the labels go from 0,1,2 to 0,1,0 and then to 0,0,0.
      for (std::size_t& l : label) {
        if (l == hi) l = lo;
      }
    }
  }
  std::vector<const FamilyTableSteps*> members;
  std::vector<std::uint32_t> partners;
  std::vector<std::uint64_t> radix;
  for (std::size_t c = 0; c < n; ++c) {
    members.clear();
    for (std::size_t i = 0; i < n; ++i) {
      // A group carries the smallest index among its members, so the other values of c find no
      // members and are skipped.
      if (label[i] == c) members.push_back(&records[i]);
    }
    if (members.empty()) continue;
    // A lone record has nothing to be combined with, so its own floor is used and the bound stays
    // exact. One without known steps goes on to the fallback below.
    if (members.size() == 1 && members[0]->steps) {
      add_floor(bound.per_step, *members[0]);
      continue;
    }
    partners.clear();
    bool all_known = true;
    std::uint64_t cost = 0;
    for (const FamilyTableSteps* rec : members) {
      all_known = all_known && rec->steps.has_value();
      cost = sat_add(cost, rec->cost);
      partners.insert(partners.end(), rec->partners.begin(), rec->partners.end());
    }
    // The sorted, duplicate-free order is what the binary search in enumerate_component depends
    // on.
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    radix.clear();
    std::uint64_t n_configs = 1;
    for (const std::uint32_t p : partners) {
      std::optional<std::uint64_t> r;
      for (const FamilyTableSteps* rec : members) {
        const std::size_t len = std::min(rec->partners.size(), rec->partner_maps.size());
        for (std::size_t k = 0; k < len && !r; ++k) {
          // The first member that has the partner sets its cell count; a shorter map in another
          // member makes the enumeration fail on its range check.
          if (rec->partners[k] == p) r = rec->partner_maps[k].size();
        }
        if (r) break;
      }
      if (!r) return fail(repair_error("component partner"));
      radix.push_back(*r);
      n_configs = sat_mul(n_configs, *r);
    }
    // A zero cost would leave the budget blind to the configuration count.
    const std::uint64_t work = sat_mul(sat_mul(n_configs, n_steps), std::max<std::uint64_t>(cost, 1));
    if (all_known && work <= kConfigurationBudget) {
      // With no step or no configuration there is nothing to minimise.
      if (n_steps > 0 && n_configs > 0) {
        VOSTREL_CHECK(enumerate_component(n_steps, members, partners, radix, bound.per_step));
      }
    } else {
      // Separate minima can only add up to the joint minimum or less, so the result is still a
      // lower bound. Steps of (-0.4, 0.1) and (0.2, -0.3) over the same two cells have a joint
      // minimum of -0.2, but their floors add up to -0.7.
      for (const FamilyTableSteps* rec : members) add_floor(bound.per_step, *rec);
      bound.exact = false;
    }
  }
  return bound;
}

}  // namespace vostrel
