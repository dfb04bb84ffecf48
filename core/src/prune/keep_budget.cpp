/*
 * Thins a keep list under a limit on boxes or on tables, and cuts a bank down to the supports that
 * survive. The per-support maps summed from banks feed the budgets: both build candidates, rank
 * them, split them into kept and dropped, then run the cascade over the kept set. That order
 * matters, since the cascade reads the dropped list and the after-counts are taken from what it
 * leaves. When the table budget thins the box budget's survivors, the box report has to be
 * recounted over the final list.
 */
#include "prune/keep_budget.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "error/format.hpp"
#include "util/float_key.hpp"

namespace vostrel {

namespace {

bool in_keep(const FeatureSet& u, std::span<const FeatureSet> keep) {
  return std::find(keep.begin(), keep.end(), u) != keep.end();
}

// b has fewer ids than a and each of them is in a (both ascending).
bool strictly_contains(const FeatureSet& a, const FeatureSet& b) {
  // Equal sets must be rejected here because std::includes accepts them: {1,2} strictly contains
  // {1} but not {1,2}.
  if (b.size() >= a.size()) return false;
  return std::includes(a.begin(), a.end(), b.begin(), b.end());
}

// Repeated passes over the kept set, in ascending order, removing every support
// that strictly contains a dropped or cascade-dropped one.
void cascade(std::set<FeatureSet>& kept, const std::vector<FeatureSet>& dropped,
             std::vector<FeatureSet>& cascade_dropped) {
  for (;;) {
    // Removals are gathered first because erasing inside the range-for would invalidate its
    // iterator. With {1} dropped, {1,2} and {1,2,3} leave in one pass while {2,3} stays; the next
    // pass finds nothing and ends the loop.
    std::vector<FeatureSet> pass;
    for (const FeatureSet& k : kept) {
      const auto contains = [&](const FeatureSet& d) { return strictly_contains(k, d); };
      if (std::any_of(dropped.begin(), dropped.end(), contains) ||
          std::any_of(cascade_dropped.begin(), cascade_dropped.end(), contains))
        pass.push_back(k);
    }
    if (pass.empty()) return;
    for (const FeatureSet& k : pass) {
      kept.erase(k);
      cascade_dropped.push_back(k);
    }
  }
}

template <class V>
V value_or_zero(const std::map<FeatureSet, V>& map, const FeatureSet& u) {
  const auto it = map.find(u);
  return it == map.end() ? V{} : it->second;
}

// Descending by both keys in IEEE total order, then ascending support.
struct Candidate {
  FeatureSet u;
  std::uint64_t cost = 0;
  double first = 0.0;
  double second = 0.0;
};

void rank(std::vector<Candidate>& candidates) {
  // Comparing integer keys keeps the ordering strict even when a score is NaN, which a plain
  // double comparison would not, and std::stable_sort needs that. Repeated supports tie on both
  // keys and keep their input order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const std::uint64_t a1 = total_key(a.first), b1 = total_key(b.first);
    if (a1 != b1) return a1 > b1;
    const std::uint64_t a2 = total_key(a.second), b2 = total_key(b.second);
    if (a2 != b2) return a2 > b2;
    return a.u < b.u;
  });
}

void count_arity(std::span<const FeatureSet> supports, std::array<std::uint32_t, 8>& counts) {
  counts = {};
  for (const FeatureSet& u : supports) {
    if (u.empty() || u.size() > 8) continue;
    std::uint32_t& c = counts[u.size() - 1];
    // Stops at the maximum instead of wrapping to 0, which would make a huge list look within
    // budget.
    if (c < std::numeric_limits<std::uint32_t>::max()) ++c;
  }
}

// Needs m of at least 1, since arity a sits at index a - 1. With counts {4, 3, 1} and zeros after,
// m = 2 gives 4.
std::uint64_t tables_in_range(const std::array<std::uint32_t, 8>& counts, std::uint8_t m) {
  std::uint64_t sum = 0;
  for (std::size_t a = m; a <= 8; ++a) sum += counts[a - 1];
  return sum;
}

template <class Visit>
void each_factored(std::span<const TableBank* const> banks, Visit&& visit) {
  for (const TableBank* bank : banks)
    for (const FactoredEffect& e : bank->factored) visit(e);
}

}  // namespace

Result<void> check_keep_ids(std::span<const FeatureSet> keep, std::uint64_t n_raw) {
  for (const FeatureSet& u : keep) {
    for (const FeatureId id : u) {
      if (id.value < n_raw) continue;
      std::string ids;
      for (const FeatureId v : u) ids += str_cat(ids.empty() ? "" : ", ", v.value);
      return fail(CoreError::invalid_input(str_cat("keep-set support [", ids, "] names raw feature ", id.value,
                                                   ", but the model has ", n_raw, " raw features")));
    }
  }
  return {};
}

TableBank retain_supports(const TableBank& bank, std::span<const FeatureSet> keep) {
  TableBank out;
  out.f0 = bank.f0;
  out.merged_grids = bank.merged_grids;
  out.w = bank.w;
  for (const EffectTable& t : bank.tables)
    if (in_keep(t.u, keep)) out.tables.push_back(t);
  for (const FactoredEffect& e : bank.factored)
    if (in_keep(e.u, keep)) out.factored.push_back(e);
  return out;
}

std::map<FeatureSet, std::uint64_t> support_box_counts(std::span<const TableBank* const> banks) {
  std::map<FeatureSet, std::uint64_t> out;
  each_factored(banks, [&](const FactoredEffect& e) { out[e.u] += e.boxes.size(); });
  return out;
}

std::map<FeatureSet, double> support_factored_variances(std::span<const TableBank* const> banks) {
  std::map<FeatureSet, double> out;
  each_factored(banks, [&](const FactoredEffect& e) { out[e.u] += e.variance; });
  return out;
}

std::map<FeatureSet, double> support_variances(std::span<const TableBank* const> banks) {
  std::map<FeatureSet, double> out;
  for (const TableBank* bank : banks) {
    for (const EffectTable& t : bank->tables) out[t.u] += t.variance;
    for (const FactoredEffect& e : bank->factored) out[e.u] += e.variance;
  }
  return out;
}

Budgeted<BoxBudgetReport> apply_box_budget(std::span<const FeatureSet> keep,
                                           const std::map<FeatureSet, std::uint64_t>& box_counts,
                                           const std::map<FeatureSet, double>& factored_variances,
                                           std::uint64_t max_boxes, const BoxRanking& box_rank) {
  Budgeted<BoxBudgetReport> out;
  BoxBudgetReport& r = out.report;
  r.max_boxes = max_boxes;
  for (const FeatureSet& u : keep) {
    const std::uint64_t k = value_or_zero(box_counts, u);
    r.boxes_before += k;
    if (k > 0) ++r.effects_before;
  }
  // An exact fit counts as within budget. This path returns the list untouched, repeats included,
  // whereas the engaged path rebuilds it from a set.
  if (max_boxes == 0 || max_boxes >= r.boxes_before) {
    out.kept.assign(keep.begin(), keep.end());
    r.boxes_after = r.boxes_before;
    r.effects_after = r.effects_before;
    return out;
  }
  std::set<FeatureSet> kept;
  std::vector<Candidate> candidates;
  for (const FeatureSet& u : keep) {
    const std::uint64_t k = value_or_zero(box_counts, u);
    // A support without boxes costs nothing and skips the ranking, yet the cascade can still
    // remove it if it contains a dropped one.
    if (k == 0) {
      kept.insert(u);
      continue;
    }
    // k is at least 1 here, so both divisions are defined. A gain of 6 over 3 boxes scores 2 and
    // outranks a gain of 8 over 8 boxes, which scores 1.
    const double n = static_cast<double>(k);
    candidates.push_back({u, k, value_or_zero(box_rank, u) / n, value_or_zero(factored_variances, u) / n});
  }
  rank(candidates);
  std::uint64_t spent = 0;
  for (const Candidate& c : candidates) {
    // spent never exceeds max_boxes, so the unsigned subtraction can't wrap. A candidate that
    // doesn't fit is passed over without ending the loop: with a budget of 10 and ranked costs 6,
    // 5, 4, the 6 and the 4 are kept and the 5 is dropped.
    if (c.cost <= max_boxes - spent) {
      kept.insert(c.u);
      spent += c.cost;
    } else {
      r.dropped.push_back(c.u);
    }
  }
  cascade(kept, r.dropped, r.cascade_dropped);
  out.kept.assign(kept.begin(), kept.end());
  for (const FeatureSet& u : out.kept) {
    const std::uint64_t k = value_or_zero(box_counts, u);
    r.boxes_after += k;
    if (k > 0) ++r.effects_after;
  }
  r.engaged = true;
  return out;
}

Budgeted<TableBudgetReport> apply_table_budget(std::span<const FeatureSet> keep,
                                               const std::map<FeatureSet, double>& variances,
                                               std::uint64_t max_tables, std::uint8_t min_arity,
                                               const BoxRanking& box_rank) {
  Budgeted<TableBudgetReport> out;
  TableBudgetReport& r = out.report;
  // Clamped to 1..8 so that the arity sums stay inside the eight counts; 0 becomes 1 and 12
  // becomes 8.
  const std::uint8_t m = min_arity == 0 ? 1 : std::min<std::uint8_t>(min_arity, 8);
  r.max_tables = max_tables;
  r.min_arity = m;
  count_arity(keep, r.arity_before);
  r.tables_before = tables_in_range(r.arity_before, m);
  if (max_tables == 0 || r.tables_before <= max_tables) {
    out.kept.assign(keep.begin(), keep.end());
    r.arity_after = r.arity_before;
    r.tables_after = r.tables_before;
    return out;
  }
  std::set<FeatureSet> kept;
  std::vector<Candidate> candidates;
  for (const FeatureSet& u : keep) {
    // Supports outside the range bypass the ranking. Those below m are also out of the cascade's
    // reach, as every dropped support has at least m ids, but one with more than 8 ids can still
    // be cascaded away.
    if (u.size() < m || u.size() > 8) {
      kept.insert(u);
      continue;
    }
    candidates.push_back({u, 1, value_or_zero(box_rank, u), value_or_zero(variances, u)});
  }
  rank(candidates);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i < max_tables) {
      kept.insert(candidates[i].u);
    } else {
      r.dropped.push_back(candidates[i].u);
    }
  }
  cascade(kept, r.dropped, r.cascade_dropped);
  out.kept.assign(kept.begin(), kept.end());
  count_arity(out.kept, r.arity_after);
  r.tables_after = tables_in_range(r.arity_after, m);
  r.engaged = true;
  return out;
}

void recount_box_budget(BoxBudgetReport& report, std::span<const FeatureSet> kept,
                        const std::map<FeatureSet, std::uint64_t>& box_counts) {
  // Reset first, because the fields already hold totals from the box budget alone; max_boxes,
  // engaged and the drop lists stay as that step left them.
  report.boxes_after = 0;
  report.effects_after = 0;
  for (const FeatureSet& u : kept) {
    const auto it = box_counts.find(u);
    if (it == box_counts.end() || it->second == 0) continue;
    report.boxes_after += it->second;
    ++report.effects_after;
  }
}

}  // namespace vostrel
