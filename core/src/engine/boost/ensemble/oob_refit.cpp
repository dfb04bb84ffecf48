/*
 * Turns a fitted model and its out-of-bag gradients into the inputs of a cell refit, then scales
 * the correction that comes back. The supports are the axes and within-tree axis pairs the trees
 * split on; the row roles decide which rows carry Newton targets and which are held back to judge
 * the shrink. Roles must be set before newton_response reads them, and shrink_correction comes
 * last, once a correction exists and a lambda has been picked.
 */
#include "engine/boost/ensemble/oob_refit.hpp"

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <utility>

#include "util/alloc.hpp"
#include "util/rng.hpp"

namespace vostrel {
namespace {

constexpr std::uint32_t kGuardBuckets = 19;
constexpr double kMinHessian = 1e-12;

struct AxisSets {
  std::set<std::uint32_t> singles;
  std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
};

// The axes every tree splits on (first occurrence per tree) and their
// within-tree pairs, keeping only the axes `keep` accepts.
template <class Keep>
AxisSets realised_axis_sets(const Model& model, Keep&& keep) {
  AxisSets out;
  std::vector<std::uint32_t> axes;
  for (const WeightedTree& wt : model.trees) {
    axes.clear();
    for (const Split& s : wt.tree.splits) {
      // The search drops repeated axes: a tree splitting on 3, 1, 3 yields the singles 1 and 3 and
      // the one pair (1, 3).
      if (std::find(axes.begin(), axes.end(), s.axis) == axes.end() && keep(s.axis)) axes.push_back(s.axis);
    }
    for (std::size_t i = 0; i < axes.size(); ++i) {
      out.singles.insert(axes[i]);
      for (std::size_t j = i + 1; j < axes.size(); ++j)
        out.pairs.emplace(std::min(axes[i], axes[j]), std::max(axes[i], axes[j]));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::vector<std::uint32_t>>> refittable_supports(const Model& model) {
  try {
    std::map<std::uint32_t, std::uint32_t> axes_of_raw;
    for (const AxisProvenance& p : model.provenance) ++axes_of_raw[p.raw];
    // A raw feature of several channels merges into a joint axis, which has
    // no per-bin cell map to refit on.
    const AxisSets sets = realised_axis_sets(model, [&](std::uint32_t a) {
      // An axis past the provenance list is kept; the size test has to come first because it
      // guards the index behind it.
      return a >= model.provenance.size() || axes_of_raw[model.provenance[a].raw] == 1;
    });
    std::vector<std::vector<std::uint32_t>> out;
    out.reserve(sets.singles.size() + sets.pairs.size());
    for (const std::uint32_t a : sets.singles) out.push_back({a});
    for (const auto& [a, b] : sets.pairs) out.push_back({a, b});
    return out;
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("refittable supports"));
  }
}

Result<std::uint64_t> blocked_axis_sets(const Model& model, std::uint64_t n_supports) {
  if (model.provenance.empty()) return std::uint64_t{0};
  std::uint64_t max_raw = 0;
  for (const AxisProvenance& p : model.provenance) max_raw = std::max<std::uint64_t>(max_raw, p.raw);
  // With 4 axes and a highest raw id of 3 the counts agree and the trees are not walked; a fifth
  // axis would lead on to the count below.
  if (model.provenance.size() == max_raw + 1) return std::uint64_t{0};
  try {
    const AxisSets all = realised_axis_sets(model, [](std::uint32_t) { return true; });
    const std::uint64_t realised = all.singles.size() + all.pairs.size();
    // The subtraction is unsigned and would wrap if n_supports exceeded the realised sets, so that
    // case gives 0.
    return realised > n_supports ? realised - n_supports : 0;
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("refittable supports"));
  }
}

CellRefitSpec oob_refit_spec(const CellRefit& setting) {
  return CellRefitSpec{setting.base, setting.gamma, 30, 100, 1e-4, 1000000, 24};
}

OobRole oob_role(std::uint32_t oob_count, std::uint64_t row, std::optional<std::span<const std::uint32_t>> bag_groups) {
  if (oob_count == 0) return OobRole::Outside;
  const std::uint64_t key = bag_groups.has_value() && row < bag_groups->size() ? (*bag_groups)[row] : row;
  return rng::golden_bucket7(key) < kGuardBuckets ? OobRole::Guard : OobRole::Design;
}

Result<void> newton_response(const GradHess& gh, std::span<const OobRole> role, std::vector<double>& target,
                             std::vector<double>& weight) {
  const std::size_t n = role.size();
  if (gh.g.size() < n || gh.h.size() < n) return fail(internal_error("cell refit gradients escaped the rows"));
  VOSTREL_CHECK(try_resize(target, n, "cell_refit target", 0.0));
  VOSTREL_CHECK(try_resize(weight, n, "cell_refit weight", 0.0));
  for (std::size_t r = 0; r < n; ++r) {
    if (role[r] != OobRole::Design) continue;
    // The floor keeps the division finite at a zero hessian. With g = 0.5 and h = 0.25 the target
    // is -2 and the weight 0.25.
    const double h = std::max(static_cast<double>(gh.h[r]), kMinHessian);
    target[r] = -static_cast<double>(gh.g[r]) / h;
    weight[r] = h;
  }
  return {};
}

void shrink_correction(std::optional<CorrectionBank>& bank, double lambda) {
  if (!bank.has_value()) return;
  // Written as a negated test so that a NaN lambda also drops the bank instead of reaching the
  // scaling loop.
  if (!(lambda > 0.0)) {
    bank.reset();
    return;
  }
  if (lambda >= 1.0) return;
  for (CorrectionTable& t : bank->tables)
    for (double& v : t.values) v *= lambda;
}

}  // namespace vostrel
