/*
 * Keeps per-level moments in a treap ordered by level mean, and derives from it the overall
 * weighted mean and a shrinkage strength. Each tree node stores the merged moments of its whole
 * subtree, so the root answers for all levels and a range walk can settle whole subtrees at once.
 * A prior is filled in bulk by a rebuild or level by level through updates; both give the same
 * tree shape for the same data. Updates change links and then recompute moments from the changed
 * node up to the root, clearing the memos that the range walk relies on. Between a mark and a
 * rollback, every node is logged before its first change so the former state can be put back.
 */
#include "cat/training_prior/training_prior.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cat/hash_mix.hpp"
#include "util/alloc.hpp"
#include "util/float_key.hpp"

namespace vostrel {

namespace {

// Variances at or below this count as zero, and it also keeps a divisor positive.
constexpr double kTiny = 1e-12;
// Cap on the computed strength; it is also the result when no spread between levels is found,
// where the ratio would have no finite value.
constexpr double kMaxStrength = 1000000.0;

// Shared error for an index outside the node array or a link that should lead to a node and does
// not.
CoreError escaped() { return internal_error("prior index escaped"); }

// Search key: own mean in total order, then node index.
bool key_less(const TrainingPrior& p, std::uint32_t a, std::uint32_t b) {
  const std::uint64_t ka = total_key(p.nodes[a].mean), kb = total_key(p.nodes[b].mean);
  if (ka != kb) return ka < kb;
  // The index breaks ties, so levels with equal means still have distinct keys and one fixed
  // order.
  return a < b;
}

// Heap order: the smaller (priority, index) pair is nearer the root.
bool heap_before(const TrainingPrior& p, std::uint32_t a, std::uint32_t b) {
  // With ties settled by index, any set of nodes has exactly one possible root. That is why a
  // rebuild and a series of updates end in the same shape, and so in the same order of
  // floating-point merges.
  const std::uint64_t pa = p.nodes[a].priority, pb = p.nodes[b].priority;
  return pa != pb ? pa < pb : a < b;
}

// Moments of one level seen as a set of size one: there is no spread between levels yet, and its
// own m2 is the within part. Callers use it only for nodes of positive weight.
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

// Keeps node i and its memo as they stand before their first change since the
// mark; a full log only stops the rollback.
void undo_touch(TrainingPrior& p, std::uint32_t i) {
  // The stamp equals the epoch once a node is logged, so each node is logged at most once per mark
  // and the log holds its oldest state.
  if (!p.undo.recording || i >= p.undo.stamp.size() || p.undo.stamp[i] == p.undo.epoch) return;
  // Testing the capacity first means push_back never reallocates here, so logging cannot fail on
  // memory during an update.
  if (p.undo.log.size() == p.undo.log.capacity()) {
    p.undo.overflow = true;
    return;
  }
  p.undo.stamp[i] = p.undo.epoch;
  p.undo.log.push_back({i, p.nodes[i], i < p.memo.size() ? p.memo[i] : RangeMemo{}});
}

// Room for one root-to-node path; a deeper path (or a prior built by hand
// without it) takes the general update.
constexpr std::size_t kMaxPriorDepth = 256;
// Log space reserved by the mark. Once the log is full, touching one more distinct node sets
// overflow and training_prior_rollback returns false.
constexpr std::size_t kUndoEntries = 4096;
std::uint32_t* prior_path_scratch(TrainingPrior& p) {
  return p.path.size() >= kMaxPriorDepth ? p.path.data() : nullptr;
}

}  // namespace

namespace {

// Chan's merge of b into a, in place; a and b are disjoint sets of levels.
[[gnu::always_inline]] inline void merge_into(PriorMoments& a, const PriorMoments& b) {
  // Emptiness is judged by count, and an empty side is skipped entirely so its placeholder minimum
  // and maximum never mix with real ones.
  if (a.count == 0) {
    a = b;
    return;
  }
  if (b.count == 0) return;
  const double w = a.weight + b.weight;
  // Written as a negated test so that a NaN total also lands here instead of spreading through the
  // division.
  if (!(w > 0.0)) {
    a.mean = 0.0;
    a.between = 0.0;
    a.weight = 0.0;
  } else {
    const double delta = b.mean - a.mean;
    const double mean = a.mean + delta * b.weight / w;
    // The spread grows by the distance between the two means. Merging weight 2 at mean 1 with
    // weight 2 at mean 3 gives mean 2 and adds 2 * 4 * 2 / 4 = 4. This needs the old a.weight, so
    // the weight is written last.
    a.between = a.between + b.between + a.weight * (delta * delta) * b.weight / w;
    a.mean = mean;
    a.weight = w;
  }
  a.within = a.within + b.within;
  a.count = a.count + b.count;
  a.min_mean = std::fmin(a.min_mean, b.min_mean);
  a.max_mean = std::fmax(a.max_mean, b.max_mean);
  a.min_weight = std::fmin(a.min_weight, b.min_weight);
  a.max_weight = std::fmax(a.max_weight, b.max_weight);
}

}  // namespace

// Copying form of merge_into for callers that must keep both inputs. Keep the arguments in key
// order, since rounding depends on the order of merges.
PriorMoments merge_moments(const PriorMoments& a, const PriorMoments& b) {
  PriorMoments out = a;
  merge_into(out, b);
  return out;
}

// Allocates everything the later updates need apart from the undo log, which the first mark sets
// up. All levels start outside the tree.
Result<TrainingPrior> make_training_prior(std::uint64_t n_levels) {
  // Node indices are 32-bit; one value is kept back as the empty link.
  if (n_levels > kNoPriorNode) return fail(CoreError::invalid_input("too many categorical levels"));
  TrainingPrior p;
  VOSTREL_CHECK(try_resize(p.nodes, static_cast<std::size_t>(n_levels), "training prior nodes"));
  VOSTREL_CHECK(try_resize(p.memo, static_cast<std::size_t>(n_levels), "training prior nodes"));
  VOSTREL_CHECK(try_resize(p.path, kMaxPriorDepth, "training prior nodes"));
  // The priority depends on the index alone, so tree shape does not depend on the order in which
  // levels arrive.
  for (std::uint64_t i = 0; i < n_levels; ++i) p.nodes[i].priority = cat_hash::node_priority(i);
  return p;
}

// Empties the tree but keeps its storage, so one prior can be refilled without allocating again.
void training_prior_reset(TrainingPrior& prior) {
  prior.undo.recording = false;
  prior.root = kNoPriorNode;
  for (PriorNode& n : prior.nodes) {
    // Assigning a fresh PriorNode would wipe the priority, which is set only at creation and must
    // outlive a reset.
    const std::uint64_t pr = n.priority;
    n = PriorNode{};
    n.priority = pr;
  }
  for (RangeMemo& m : prior.memo) m.valid = false;
}

// Gives direct access to a node. Writes through the pointer are not logged for rollback and do not
// refresh any moments, so the caller must pull the node and its ancestors afterwards.
Result<PriorNode*> prior_node(TrainingPrior& prior, std::uint32_t index) {
  if (!in_range(prior, index)) return fail(escaped());
  return &prior.nodes[index];
}

// Recomputes a node's subtree moments from its children, which must already be up to date; callers
// therefore work from the bottom up.
Result<void> prior_pull(TrainingPrior& prior, std::uint32_t index) {
  if (!in_range(prior, index)) return fail(escaped());
  undo_touch(prior, index);
  PriorNode& n = prior.nodes[index];
  if (n.left != kNoPriorNode && !in_range(prior, n.left)) return fail(escaped());
  if (n.right != kNoPriorNode && !in_range(prior, n.right)) return fail(escaped());
  PriorMoments m;
  // The order is left, own term, right, which is key order. The range walks merge in the same
  // order, so a subtree taken level by level gives the same result as its stored moments.
  if (n.left != kNoPriorNode) m = prior.nodes[n.left].moments;
  if (n.weight > 0.0) merge_into(m, own_term(n));
  if (n.right != kNoPriorNode) merge_into(m, prior.nodes[n.right].moments);
  n.moments = m;
  // The memo describes the subtree's former contents, so any recomputation makes it stale.
  if (index < prior.memo.size()) prior.memo[index].valid = false;
  return {};
}

// Cuts a subtree in two: below gets the nodes with keys less than key_node, rest gets the others.
// Only nodes on the search path are relinked and pulled, and heap order holds in both halves.
Result<PriorSplit> prior_split(TrainingPrior& prior, std::uint32_t subtree, std::uint32_t key_node) {
  if (subtree == kNoPriorNode) return PriorSplit{};
  if (!in_range(prior, subtree) || !in_range(prior, key_node)) return fail(escaped());
  // The subtree root and its left side belong below the key, so only the right side can still be
  // mixed.
  if (key_less(prior, subtree, key_node)) {
    PriorSplit s = VOSTREL_TRY(prior_split(prior, prior.nodes[subtree].right, key_node));
    undo_touch(prior, subtree);
    prior.nodes[subtree].right = s.below;
    VOSTREL_CHECK(prior_pull(prior, subtree));
    return PriorSplit{subtree, s.rest};
  }
  PriorSplit s = VOSTREL_TRY(prior_split(prior, prior.nodes[subtree].left, key_node));
  undo_touch(prior, subtree);
  prior.nodes[subtree].left = s.rest;
  VOSTREL_CHECK(prior_pull(prior, subtree));
  return PriorSplit{s.below, subtree};
}

// Joins two trees where every key in x precedes every key in y; this is not checked. The root that
// comes first in heap order stays on top and the other tree sinks into its facing side.
Result<std::uint32_t> prior_merge(TrainingPrior& prior, std::uint32_t x, std::uint32_t y) {
  if (x == kNoPriorNode) return y;
  if (y == kNoPriorNode) return x;
  if (!in_range(prior, x) || !in_range(prior, y)) return fail(escaped());
  if (heap_before(prior, x, y)) {
    const std::uint32_t r = VOSTREL_TRY(prior_merge(prior, prior.nodes[x].right, y));
    undo_touch(prior, x);
    prior.nodes[x].right = r;
    VOSTREL_CHECK(prior_pull(prior, x));
    return x;
  }
  const std::uint32_t l = VOSTREL_TRY(prior_merge(prior, x, prior.nodes[y].left));
  undo_touch(prior, y);
  prior.nodes[y].left = l;
  VOSTREL_CHECK(prior_pull(prior, y));
  return y;
}

// Finds the node by its key, so its stored mean must still be the one it was inserted with.
// Returns the new root of the subtree; reaching an empty link means the node was not there and is
// an error.
Result<std::uint32_t> prior_remove(TrainingPrior& prior, std::uint32_t subtree, std::uint32_t node) {
  if (!in_range(prior, subtree) || !in_range(prior, node)) return fail(escaped());
  if (subtree == node) {
    const PriorNode& n = prior.nodes[node];
    // The removed node keeps its old links; training_prior_update clears them before the node is
    // used again.
    return prior_merge(prior, n.left, n.right);
  }
  if (key_less(prior, node, subtree)) {
    const std::uint32_t l = VOSTREL_TRY(prior_remove(prior, prior.nodes[subtree].left, node));
    undo_touch(prior, subtree);
    prior.nodes[subtree].left = l;
  } else {
    const std::uint32_t r = VOSTREL_TRY(prior_remove(prior, prior.nodes[subtree].right, node));
    undo_touch(prior, subtree);
    prior.nodes[subtree].right = r;
  }
  VOSTREL_CHECK(prior_pull(prior, subtree));
  return subtree;
}

namespace {

// Inserts node i (no children, own moments set) into a subtree by descent:
// the node goes where its heap order puts it and the subtree below is split
// by its key. The tree is the unique one for the keys and priorities.
Result<std::uint32_t> insert_node(TrainingPrior& prior, std::uint32_t subtree, std::uint32_t i) {
  if (subtree == kNoPriorNode) return i;
  if (!in_range(prior, subtree)) return fail(escaped());
  if (heap_before(prior, i, subtree)) {
    // Everything in this subtree comes after i in heap order, so i takes its place and the two
    // halves become its children.
    const PriorSplit s = VOSTREL_TRY(prior_split(prior, subtree, i));
    undo_touch(prior, i);
    prior.nodes[i].left = s.below;
    undo_touch(prior, i);
    prior.nodes[i].right = s.rest;
    VOSTREL_CHECK(prior_pull(prior, i));
    return i;
  }
  if (key_less(prior, i, subtree)) {
    const std::uint32_t l = VOSTREL_TRY(insert_node(prior, prior.nodes[subtree].left, i));
    undo_touch(prior, subtree);
    prior.nodes[subtree].left = l;
  } else {
    const std::uint32_t r = VOSTREL_TRY(insert_node(prior, prior.nodes[subtree].right, i));
    undo_touch(prior, subtree);
    prior.nodes[subtree].right = r;
  }
  VOSTREL_CHECK(prior_pull(prior, subtree));
  return subtree;
}

// Search key of a node's term with a mean it does not hold yet.
bool key_less_than(const TrainingPrior& p, std::uint64_t mean_key, std::uint32_t i, std::uint32_t b) {
  const std::uint64_t kb = total_key(p.nodes[b].mean);
  if (mean_key != kb) return mean_key < kb;
  return i < b;
}
bool key_greater_than(const TrainingPrior& p, std::uint64_t mean_key, std::uint32_t i, std::uint32_t b) {
  const std::uint64_t kb = total_key(p.nodes[b].mean);
  if (mean_key != kb) return mean_key > kb;
  return i > b;
}

// When node i (in the tree) keeps its place between its in-order neighbours
// under a new mean, the tree keeps its shape: the term is rewritten and the
// nodes from i up to the root are recomputed. Reports whether it applied.
Result<bool> update_in_place(TrainingPrior& prior, std::uint32_t i, double weight, double mean, double m2) {
  std::uint32_t* path = prior_path_scratch(prior);
  if (path == nullptr) return false;
  std::size_t depth = 0;
  // Nearest neighbours of i in key order. Each left turn in the descent gives a closer upper one
  // and each right turn a closer lower one.
  std::uint32_t below = kNoPriorNode, above = kNoPriorNode;
  std::uint32_t at = prior.root;
  while (at != i) {
    // Nothing has been written yet, so returning false here or below lets the caller fall back to
    // removal and insertion.
    if (!in_range(prior, at) || depth >= kMaxPriorDepth) return false;
    path[depth++] = at;
    if (key_less(prior, i, at)) {
      above = at;
      at = prior.nodes[at].left;
    } else {
      below = at;
      at = prior.nodes[at].right;
    }
  }
  const PriorNode& n = prior.nodes[i];
  // A child subtree lies closer in key order than any ancestor, so its extreme node replaces the
  // neighbour found on the way down.
  if (n.left != kNoPriorNode) {
    below = n.left;
    while (prior.nodes[below].right != kNoPriorNode) below = prior.nodes[below].right;
  }
  if (n.right != kNoPriorNode) {
    above = n.right;
    while (prior.nodes[above].left != kNoPriorNode) above = prior.nodes[above].left;
  }
  const std::uint64_t k = total_key(mean);
  // With neighbours at means 0.2 and 0.5, a new mean of 0.4 keeps its place, while 0.6 would break
  // the key order and returns false.
  if (below != kNoPriorNode && !key_greater_than(prior, k, i, below)) return false;
  if (above != kNoPriorNode && !key_less_than(prior, k, i, above)) return false;
  undo_touch(prior, i);
  PriorNode& m = prior.nodes[i];
  m.weight = weight;
  m.mean = mean;
  m.m2 = m2;
  VOSTREL_CHECK(prior_pull(prior, i));
  // The path is walked from the deepest ancestor to the root, because each pull reads the moments
  // of the child just refreshed.
  for (std::size_t j = depth; j-- > 0;) VOSTREL_CHECK(prior_pull(prior, path[j]));
  return true;
}

}  // namespace

// Sets a level's moments; a weight that is not positive takes the level out of the tree. A small
// move is done in place, anything else by removal and fresh insertion.
Result<void> training_prior_update(TrainingPrior& prior, std::uint64_t level, double weight, double mean,
                                   double m2) {
  if (level >= prior.nodes.size()) return fail(escaped());
  const std::uint32_t i = static_cast<std::uint32_t>(level);
  if (prior.nodes[i].weight > 0.0) {
    if (weight > 0.0) {
      const bool done = VOSTREL_TRY(update_in_place(prior, i, weight, mean, m2));
      if (done) return {};
    }
    // Removal searches by the old mean, so it must come before the new values are written.
    prior.root = VOSTREL_TRY(prior_remove(prior, prior.root, i));
  }
  undo_touch(prior, i);
  PriorNode& n = prior.nodes[i];
  n.weight = weight;
  n.mean = mean;
  n.m2 = m2;
  n.left = kNoPriorNode;
  n.right = kNoPriorNode;
  // insert_node may hang this node as a leaf without pulling it, so its moments must be complete
  // beforehand.
  n.moments = weight > 0.0 ? own_term(n) : PriorMoments{};
  if (i < prior.memo.size()) prior.memo[i].valid = false;
  if (weight > 0.0) prior.root = VOSTREL_TRY(insert_node(prior, prior.root, i));
  return {};
}

namespace {

// Recomputes a whole subtree with children before parents, as prior_pull requires.
Result<void> pull_subtree(TrainingPrior& prior, std::uint32_t i) {
  if (i == kNoPriorNode) return {};
  if (!in_range(prior, i)) return fail(escaped());
  VOSTREL_CHECK(pull_subtree(prior, prior.nodes[i].left));
  VOSTREL_CHECK(pull_subtree(prior, prior.nodes[i].right));
  return prior_pull(prior, i);
}

}  // namespace

// Replaces all levels at once: sort by key, link in one pass, then pull every node. Only levels of
// positive weight enter the tree.
Result<void> training_prior_rebuild(TrainingPrior& prior, std::span<const LevelMoments> levels) {
  if (levels.size() != prior.nodes.size()) return fail(escaped());
  prior.undo.recording = false;
  std::vector<std::uint32_t> order;
  VOSTREL_CHECK(try_reserve(order, levels.size(), "training prior nodes"));
  for (std::size_t i = 0; i < levels.size(); ++i) {
    PriorNode& n = prior.nodes[i];
    n.weight = levels[i].weight;
    n.mean = levels[i].mean;
    n.m2 = levels[i].m2;
    n.left = kNoPriorNode;
    n.right = kNoPriorNode;
    n.moments = n.weight > 0.0 ? own_term(n) : PriorMoments{};
    if (n.weight > 0.0) order.push_back(static_cast<std::uint32_t>(i));
  }
  for (RangeMemo& m : prior.memo) m.valid = false;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return key_less(prior, a, b); });
  // The right spine of the tree built so far, in key order: each node takes
  // the nodes it precedes in heap order as its left subtree.
  std::vector<std::uint32_t> spine;
  VOSTREL_CHECK(try_reserve(spine, order.size(), "training prior nodes"));
  for (std::uint32_t x : order) {
    std::uint32_t last = kNoPriorNode;
    // For priorities 5, 3, 8 in key order, 3 pops 5 and takes it as left child, then 8 stays
    // behind 3 and becomes its right child, leaving 3 as root. Each node is pushed once and popped
    // at most once.
    while (!spine.empty() && heap_before(prior, x, spine.back())) {
      last = spine.back();
      spine.pop_back();
    }
    prior.nodes[x].left = last;
    // This overwrites the link to the nodes just popped, which now hang to the left of x.
    if (!spine.empty()) prior.nodes[spine.back()].right = x;
    spine.push_back(x);
  }
  prior.root = spine.empty() ? kNoPriorNode : spine.front();
  return pull_subtree(prior, prior.root);
}

// Starts a new recording from the current state and forgets the previous one. Storage is allocated
// only when the number of nodes differs from the stamps.
Result<void> training_prior_mark(TrainingPrior& prior) {
  PriorUndo& u = prior.undo;
  if (u.stamp.size() != prior.nodes.size()) {
    VOSTREL_CHECK(try_resize(u.stamp, prior.nodes.size(), "training prior nodes", std::uint32_t{0}));
    VOSTREL_CHECK(try_reserve(u.log, kUndoEntries, "training prior nodes"));
    u.epoch = 0;
  }
  // Raising the epoch outdates all stamps without touching them. When the counter wraps to 0 the
  // stamps are cleared, as an old one could otherwise match; 0 is never a live epoch.
  if (++u.epoch == 0) {
    std::fill(u.stamp.begin(), u.stamp.end(), std::uint32_t{0});
    u.epoch = 1;
  }
  u.log.clear();
  u.root = prior.root;
  u.overflow = false;
  u.recording = true;
  return {};
}

// Restores the state at the mark. On false the nodes keep their changed values, so the caller has
// to recover the earlier state in another way.
bool training_prior_rollback(TrainingPrior& prior) {
  PriorUndo& u = prior.undo;
  u.recording = false;
  if (u.overflow) return false;
  for (const PriorUndoEntry& e : u.log) {
    prior.nodes[e.index] = e.node;
    // Restoring the memo is sound because it was logged before the node's subtree first changed. A
    // memo written later on an untouched node still fits, since any change below would have
    // touched that node.
    if (e.index < prior.memo.size()) prior.memo[e.index] = e.memo;
  }
  prior.root = u.root;
  u.log.clear();
  return true;
}

// Copies the tree and memos but not the undo record, so a mark on the source cannot be rolled back
// on the copy. The path is scratch space and only needs its size.
Result<TrainingPrior> copy_training_prior(const TrainingPrior& prior) {
  TrainingPrior out;
  VOSTREL_CHECK(try_resize(out.nodes, prior.nodes.size(), "training prior nodes"));
  VOSTREL_CHECK(try_resize(out.memo, prior.memo.size(), "training prior nodes"));
  VOSTREL_CHECK(try_resize(out.path, prior.path.size(), "training prior nodes"));
  std::copy(prior.nodes.begin(), prior.nodes.end(), out.nodes.begin());
  std::copy(prior.memo.begin(), prior.memo.end(), out.memo.begin());
  out.root = prior.root;
  return out;
}

// Merges the levels whose weight * (mean - center)^2 is strictly greater than radius2, descending
// only where the subtree's extremes leave the answer open.
Result<PriorMoments> training_prior_range(const TrainingPrior& prior, std::uint32_t subtree, double center,
                                          double radius2) {
  if (subtree == kNoPriorNode) return PriorMoments{};
  if (!in_range(prior, subtree)) return fail(escaped());
  const PriorNode& n = prior.nodes[subtree];
  const PriorMoments& s = n.moments;
  // g is the largest distance of a mean from the center and h the smallest. With center 0, means 2
  // to 4 and weights 1 to 10, radius2 = 200 takes nothing as 16 * 10 = 160, radius2 = 3 takes all
  // as 4 * 1 = 4, and 50 needs the walk.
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

namespace {

// Relative and absolute slack that cover the rounding of the distance bounds;
// they only make a memo give way sooner, never keep a wrong one.
constexpr double kSlack = 1e-9;
constexpr double kFloor = 1e-150;

// Maximum and minimum that keep a NaN, so that a NaN bound is never trusted.
double keep_nan_max(double a, double b) { return (std::isnan(a) || a > b) ? a : b; }
// A NaN in b makes the comparison false, so b is returned and the NaN survives from either side;
// std::fmin would drop it.
double keep_nan_min(double a, double b) { return (std::isnan(a) || a < b) ? a : b; }

// Gap around the cut for one walk, in square-root units. While the radius stays inside the gap, no
// level changes sides.
struct DistanceBounds {
  double out_bound = 0.0;  // levels left out: sqrt(w) |mean - center| <= out_bound
  double in_bound = std::numeric_limits<double>::infinity();  // levels taken: >= in_bound
};

// The plain range walk, reusing the memo of any subtree whose levels cannot
// have changed sides since it was recorded; records the memo of every subtree
// it walks into. The merges happen in the same places as in the plain walk.
Result<PriorMoments> memo_range(TrainingPrior& prior, std::uint32_t subtree, double center, double radius2,
                                DistanceBounds& bounds) {
  bounds = DistanceBounds{};
  if (subtree == kNoPriorNode) return PriorMoments{};
  if (!in_range(prior, subtree)) return fail(escaped());
  const PriorNode& n = prior.nodes[subtree];
  const PriorMoments& s = n.moments;
  const double g = std::max(std::fabs(s.min_mean - center), std::fabs(s.max_mean - center));
  if (radius2 >= g * g * s.max_weight) {
    bounds.out_bound = g * std::sqrt(s.max_weight) * (1.0 + kSlack) + kFloor;
    return PriorMoments{};
  }
  const double h = std::max({s.min_mean - center, center - s.max_mean, 0.0});
  if (radius2 < h * h * s.min_weight) {
    bounds.out_bound = 0.0;
    bounds.in_bound = h * std::sqrt(s.min_weight) * (1.0 - kSlack) - kFloor;
    return s;
  }
  RangeMemo& memo = prior.memo[subtree];
  if (memo.valid) {
    // Moving the center by x changes sqrt(w) * |mean - center| by at most sqrt(w) * x, so the
    // largest weight bounds the shift for every level in the subtree.
    const double drift = std::sqrt(s.max_weight) * std::fabs(center - memo.center) * (1.0 + kSlack);
    const double out_now = (memo.out_bound + drift) * (1.0 + kSlack) + kFloor;
    const double in_now = (memo.in_bound - drift) * (1.0 - kSlack) - kFloor;
    // With maximum weight 4 and a center moved by 0.1 the drift is 0.2, so bounds 2.5 and 3.5
    // become 2.7 and 3.3. Apart from slack, the memo then holds for radius2 from 7.29 up to 10.89.
    const bool out_stays = radius2 >= out_now * out_now * (1.0 + kSlack);
    // The sign test matters because squaring a negative bound would make it look large.
    const bool in_stays = in_now > 0.0 && radius2 * (1.0 + kSlack) + kFloor < in_now * in_now;
    if (out_stays && in_stays) {
      // The parent gets the widened bounds for the current center, while the memo keeps its own
      // center and bounds, so repeated hits do not add up drift in it.
      bounds.out_bound = out_now;
      bounds.in_bound = in_now;
      return memo.result;
    }
  }
  DistanceBounds left_bounds, right_bounds;
  const std::uint32_t left = n.left, right = n.right;
  PriorMoments out = VOSTREL_TRY(memo_range(prior, left, center, radius2, left_bounds));
  const PriorNode& again = prior.nodes[subtree];
  double own_out = 0.0;
  double own_in = std::numeric_limits<double>::infinity();
  if (again.weight > 0.0) {
    const double d = again.mean - center;
    const double e = again.weight * (d * d);
    const double root_e = std::sqrt(e);
    if (radius2 < e) {
      out = merge_moments(out, own_term(again));
      own_in = root_e * (1.0 - kSlack) - kFloor;
    } else {
      own_out = root_e * (1.0 + kSlack) + kFloor;
    }
  }
  const PriorMoments right_part = VOSTREL_TRY(memo_range(prior, right, center, radius2, right_bounds));
  out = merge_moments(out, right_part);
  bounds.out_bound = keep_nan_max(keep_nan_max(left_bounds.out_bound, right_bounds.out_bound), own_out);
  bounds.in_bound = keep_nan_min(keep_nan_min(left_bounds.in_bound, right_bounds.in_bound), own_in);
  RangeMemo& slot = prior.memo[subtree];
  slot.result = out;
  slot.center = center;
  slot.out_bound = bounds.out_bound;
  slot.in_bound = bounds.in_bound;
  // A NaN bound or center proves nothing about later queries, so such a result is returned but not
  // reused.
  slot.valid = !std::isnan(bounds.out_bound) && !std::isnan(bounds.in_bound) && !std::isnan(center);
  return out;
}

}  // namespace

// Returns the prior mean and the strength, either fixed_m unchanged or an estimate: noise within
// levels divided by spread between them. An empty tree gives a default PriorQuery. It is not const
// because the walk records memos.
Result<PriorQuery> training_prior_query(TrainingPrior& prior, bool smooth_is_auto, float fixed_m) {
  if (prior.root == kNoPriorNode) return PriorQuery{};
  if (!in_range(prior, prior.root)) return fail(escaped());
  const PriorMoments& s = prior.nodes[prior.root].moments;
  if (s.count == 0) return PriorQuery{};
  PriorQuery q;
  q.prior = static_cast<float>(s.mean);
  // Distances are measured from the prior after rounding to float, the value the caller receives,
  // not from the exact mean.
  const double c = q.prior;
  if (!smooth_is_auto) {
    q.strength = fixed_m;
    return q;
  }
  double m = 0.0;
  const double n = static_cast<double>(s.count);
  if (s.count >= 3) {
    const double sigma2 = s.within / std::max(s.weight - n, kTiny);
    // Without noise inside the levels their own means need no shrinking.
    if (sigma2 <= kTiny) {
      m = 0.0;
    } else {
      PriorMoments r;
      // Without a memo for each node the plain walk is used; it applies the same cut and merge
      // order.
      if (prior.memo.size() == prior.nodes.size()) {
        DistanceBounds bounds;
        r = VOSTREL_TRY(memo_range(prior, prior.root, c, 9.0 * sigma2, bounds));
      } else {
        r = VOSTREL_TRY(training_prior_range(prior, prior.root, c, 9.0 * sigma2));
      }
      if (r.weight <= 0.0) {
        m = kMaxStrength;
      } else {
        const double d = r.mean - c;
        // The first two terms give the weighted squared distance of the taken levels from c, since
        // between is measured around r.mean. The rest is subtracted as a share of sigma2.
        const double big_m =
            r.between + r.weight * (d * d) - (0.0266 * n + static_cast<double>(r.count)) * sigma2;
        if (big_m / r.weight <= kTiny) {
          m = kMaxStrength;
        } else {
          // With sigma2 = 2, r.weight = 100 and big_m = 50, the spread per unit of weight is 0.5
          // and m is 2 / 0.5 = 4.
          m = std::min(sigma2 * r.weight / big_m, kMaxStrength);
        }
      }
    }
  } else {
    const double sigma2 = s.within / s.weight;
    const double d = s.mean - c;
    // Two levels of weight 10 at means 0 and 1 have between = 5 and tau2 = 0.25; with within = 4,
    // sigma2 is 0.2 and m is 0.8. Here d is only the float rounding of the prior.
    const double tau2 = (s.between + s.weight * (d * d)) / s.weight;
    if (tau2 <= kTiny) {
      m = sigma2 > kTiny ? kMaxStrength : 0.0;
    } else {
      m = std::min(sigma2 / tau2, kMaxStrength);
    }
  }
  q.strength = static_cast<float>(m);
  // std::min keeps a NaN given as its first argument, so a NaN from the steps above arrives here
  // and is reported as invalid input.
  if (!std::isfinite(q.strength) || q.strength < 0.0f) {
    return fail(CoreError::invalid_input("Smooth::Auto produced a non-finite shrinkage strength"));
  }
  return q;
}

}  // namespace vostrel
