#include "cat/training_prior/training_prior.hpp"

#include <algorithm>
#include <cmath>

#include "cat/hash_mix.hpp"
#include "util/alloc.hpp"
#include "util/float_key.hpp"

namespace vostrel {

namespace {

constexpr double kTiny = 1e-12;
constexpr double kMaxStrength = 1000000.0;

CoreError escaped() { return internal_error("prior index escaped"); }

// Search key: own mean in total order, then node index.
bool key_less(const TrainingPrior& p, std::uint32_t a, std::uint32_t b) {
  const std::uint64_t ka = total_key(p.nodes[a].mean), kb = total_key(p.nodes[b].mean);
  if (ka != kb) return ka < kb;
  return a < b;
}

// Heap order: the smaller (priority, index) pair is nearer the root.
bool heap_before(const TrainingPrior& p, std::uint32_t a, std::uint32_t b) {
  const std::uint64_t pa = p.nodes[a].priority, pb = p.nodes[b].priority;
  return pa != pb ? pa < pb : a < b;
}

PriorMoments own_term(const PriorNode& n) {
  PriorMoments t;
  t.weight = n.weight;
  t.mean = n.mean;
  t.between = 0.0;
  t.within = n.m2;
  t.count = 1;
  t.min_mean = t.max_mean = n.mean;
  t.min_weight = t.max_weight = n.weight;
  return t;
}

bool in_range(const TrainingPrior& p, std::uint32_t i) {
  return i != kNoPriorNode && i < p.nodes.size();
}

}  // namespace

PriorMoments merge_moments(const PriorMoments& a, const PriorMoments& b) {
  if (a.count == 0) return b;
  if (b.count == 0) return a;
  PriorMoments out;
  out.weight = a.weight + b.weight;
  if (!(out.weight > 0.0)) {
    out.weight = 0.0;
    out.mean = 0.0;
    out.between = 0.0;
  } else {
    const double delta = b.mean - a.mean;
    out.mean = a.mean + delta * b.weight / out.weight;
    out.between = a.between + b.between + a.weight * (delta * delta) * b.weight / out.weight;
  }
  out.within = a.within + b.within;
  out.count = a.count + b.count;
  out.min_mean = std::fmin(a.min_mean, b.min_mean);
  out.max_mean = std::fmax(a.max_mean, b.max_mean);
  out.min_weight = std::fmin(a.min_weight, b.min_weight);
  out.max_weight = std::fmax(a.max_weight, b.max_weight);
  return out;
}

Result<TrainingPrior> make_training_prior(std::uint64_t n_levels) {
  // Node indices are 32-bit; one value is kept back as the empty link.
  if (n_levels > kNoPriorNode) return fail(CoreError::invalid_input("too many categorical levels"));
  TrainingPrior p;
  VOSTREL_CHECK(try_resize(p.nodes, static_cast<std::size_t>(n_levels), "training prior nodes"));
  for (std::uint64_t i = 0; i < n_levels; ++i) p.nodes[i].priority = cat_hash::node_priority(i);
  return p;
}

void training_prior_reset(TrainingPrior& prior) {
  prior.root = kNoPriorNode;
  for (PriorNode& n : prior.nodes) {
    const std::uint64_t pr = n.priority;
    n = PriorNode{};
    n.priority = pr;
  }
}

Result<PriorNode*> prior_node(TrainingPrior& prior, std::uint32_t index) {
  if (!in_range(prior, index)) return fail(escaped());
  return &prior.nodes[index];
}

Result<void> prior_pull(TrainingPrior& prior, std::uint32_t index) {
  if (!in_range(prior, index)) return fail(escaped());
  PriorNode& n = prior.nodes[index];
  PriorMoments m;
  if (n.left != kNoPriorNode) {
    if (!in_range(prior, n.left)) return fail(escaped());
    m = prior.nodes[n.left].moments;
  }
  if (n.weight > 0.0) m = merge_moments(m, own_term(n));
  if (n.right != kNoPriorNode) {
    if (!in_range(prior, n.right)) return fail(escaped());
    m = merge_moments(m, prior.nodes[n.right].moments);
  }
  n.moments = m;
  return {};
}

Result<PriorSplit> prior_split(TrainingPrior& prior, std::uint32_t subtree, std::uint32_t key_node) {
  if (subtree == kNoPriorNode) return PriorSplit{};
  if (!in_range(prior, subtree) || !in_range(prior, key_node)) return fail(escaped());
  if (key_less(prior, subtree, key_node)) {
    PriorSplit s = VOSTREL_TRY(prior_split(prior, prior.nodes[subtree].right, key_node));
    prior.nodes[subtree].right = s.below;
    VOSTREL_CHECK(prior_pull(prior, subtree));
    return PriorSplit{subtree, s.rest};
  }
  PriorSplit s = VOSTREL_TRY(prior_split(prior, prior.nodes[subtree].left, key_node));
  prior.nodes[subtree].left = s.rest;
  VOSTREL_CHECK(prior_pull(prior, subtree));
  return PriorSplit{s.below, subtree};
}

Result<std::uint32_t> prior_merge(TrainingPrior& prior, std::uint32_t x, std::uint32_t y) {
  if (x == kNoPriorNode) return y;
  if (y == kNoPriorNode) return x;
  if (!in_range(prior, x) || !in_range(prior, y)) return fail(escaped());
  if (heap_before(prior, x, y)) {
    const std::uint32_t r = VOSTREL_TRY(prior_merge(prior, prior.nodes[x].right, y));
    prior.nodes[x].right = r;
    VOSTREL_CHECK(prior_pull(prior, x));
    return x;
  }
  const std::uint32_t l = VOSTREL_TRY(prior_merge(prior, x, prior.nodes[y].left));
  prior.nodes[y].left = l;
  VOSTREL_CHECK(prior_pull(prior, y));
  return y;
}

Result<std::uint32_t> prior_remove(TrainingPrior& prior, std::uint32_t subtree, std::uint32_t node) {
  if (!in_range(prior, subtree) || !in_range(prior, node)) return fail(escaped());
  if (subtree == node) {
    const PriorNode& n = prior.nodes[node];
    return prior_merge(prior, n.left, n.right);
  }
  if (key_less(prior, node, subtree)) {
    const std::uint32_t l = VOSTREL_TRY(prior_remove(prior, prior.nodes[subtree].left, node));
    prior.nodes[subtree].left = l;
  } else {
    const std::uint32_t r = VOSTREL_TRY(prior_remove(prior, prior.nodes[subtree].right, node));
    prior.nodes[subtree].right = r;
  }
  VOSTREL_CHECK(prior_pull(prior, subtree));
  return subtree;
}

Result<void> training_prior_update(TrainingPrior& prior, std::uint64_t level, double weight, double mean,
                                   double m2) {
  if (level >= prior.nodes.size()) return fail(escaped());
  const std::uint32_t i = static_cast<std::uint32_t>(level);
  if (prior.nodes[i].weight > 0.0) {
    prior.root = VOSTREL_TRY(prior_remove(prior, prior.root, i));
  }
  PriorNode& n = prior.nodes[i];
  n.weight = weight;
  n.mean = mean;
  n.m2 = m2;
  n.left = kNoPriorNode;
  n.right = kNoPriorNode;
  n.moments = weight > 0.0 ? own_term(n) : PriorMoments{};
  if (weight > 0.0) {
    PriorSplit s = VOSTREL_TRY(prior_split(prior, prior.root, i));
    const std::uint32_t low = VOSTREL_TRY(prior_merge(prior, s.below, i));
    prior.root = VOSTREL_TRY(prior_merge(prior, low, s.rest));
  }
  return {};
}

Result<PriorMoments> training_prior_range(const TrainingPrior& prior, std::uint32_t subtree, double center,
                                          double radius2) {
  if (subtree == kNoPriorNode) return PriorMoments{};
  if (!in_range(prior, subtree)) return fail(escaped());
  const PriorNode& n = prior.nodes[subtree];
  const PriorMoments& s = n.moments;
  const double g = std::max(std::fabs(s.min_mean - center), std::fabs(s.max_mean - center));
  if (radius2 >= g * g * s.max_weight) return PriorMoments{};
  const double h = std::max({s.min_mean - center, center - s.max_mean, 0.0});
  if (radius2 < h * h * s.min_weight) return s;
  PriorMoments out = VOSTREL_TRY(training_prior_range(prior, n.left, center, radius2));
  if (n.weight > 0.0) {
    const double d = n.mean - center;
    if (radius2 < n.weight * (d * d)) out = merge_moments(out, own_term(n));
  }
  const PriorMoments right = VOSTREL_TRY(training_prior_range(prior, n.right, center, radius2));
  return merge_moments(out, right);
}

Result<PriorQuery> training_prior_query(const TrainingPrior& prior, bool smooth_is_auto, float fixed_m) {
  if (prior.root == kNoPriorNode) return PriorQuery{};
  if (!in_range(prior, prior.root)) return fail(escaped());
  const PriorMoments& s = prior.nodes[prior.root].moments;
  if (s.count == 0) return PriorQuery{};
  PriorQuery q;
  q.prior = static_cast<float>(s.mean);
  const double c = q.prior;
  if (!smooth_is_auto) {
    q.strength = fixed_m;
    return q;
  }
  double m = 0.0;
  const double n = static_cast<double>(s.count);
  if (s.count >= 3) {
    const double sigma2 = s.within / std::max(s.weight - n, kTiny);
    if (sigma2 <= kTiny) {
      m = 0.0;
    } else {
      const PriorMoments r = VOSTREL_TRY(training_prior_range(prior, prior.root, c, 9.0 * sigma2));
      if (r.weight <= 0.0) {
        m = kMaxStrength;
      } else {
        const double d = r.mean - c;
        const double big_m =
            r.between + r.weight * (d * d) - (0.0266 * n + static_cast<double>(r.count)) * sigma2;
        if (big_m / r.weight <= kTiny) {
          m = kMaxStrength;
        } else {
          m = std::min(sigma2 * r.weight / big_m, kMaxStrength);
        }
      }
    }
  } else {
    const double sigma2 = s.within / s.weight;
    const double d = s.mean - c;
    const double tau2 = (s.between + s.weight * (d * d)) / s.weight;
    if (tau2 <= kTiny) {
      m = sigma2 > kTiny ? kMaxStrength : 0.0;
    } else {
      m = std::min(sigma2 / tau2, kMaxStrength);
    }
  }
  q.strength = static_cast<float>(m);
  if (!std::isfinite(q.strength) || q.strength < 0.0f) {
    return fail(CoreError::invalid_input("Smooth::Auto produced a non-finite shrinkage strength"));
  }
  return q;
}

}  // namespace vostrel
