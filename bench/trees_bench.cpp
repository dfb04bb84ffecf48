// Histogram and growth throughput on a synthetic design, at pool width 1 and
// at the machine's CPU count; aborts when the two widths differ in any bit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "engine/hist/histogram.hpp"
#include "engine/hist/level.hpp"
#include "engine/hist/quant.hpp"
#include "engine/split/grow.hpp"
#include "parallel/parallel.hpp"
#include "scoring/tree_layout.hpp"

using namespace vostrel;

namespace {

// Times histogram building, level growth, gradient quantizing and tree scoring on one random
// design. make fills a Data whose views point into its own columns, and view() hands these to the
// engine calls. In main, the report lambda runs each item at both widths, checks the two outputs
// with the comparer given for that item, and prints rates and speedup. The items go from single
// histogram passes through a chain of levels to whole trees, then to prediction.
struct Data {
  std::vector<std::vector<std::uint8_t>> cols;
  // Spans into cols. They stay valid when a Data is moved, because a moved vector keeps its
  // buffer, but a copy's views would still point into the original.
  std::vector<std::span<const std::uint8_t>> views;
  std::vector<std::uint16_t> n_bins;
  std::vector<float> g, h, w;
  std::vector<std::uint32_t> rows;
  // A leaf in 0..63 for each row; its low bits serve as the leaves of shallower levels.
  std::vector<std::uint8_t> leaf6;
  std::vector<FeatureId> raw;
  std::vector<std::uint32_t> axes;
  std::size_t n = 0;
  HistDesign view() const { return HistDesign{views, n_bins, n}; }
};

// The seed is fixed, so the same n and n_axes give the same design. Bins run over 0..254, matching
// n_bins of 255, and h stays positive, as the curvature of a loss would.
Data make(std::size_t n, std::size_t n_axes) {
  Data d;
  d.n = n;
  std::mt19937_64 rng(42);
  for (std::size_t a = 0; a < n_axes; ++a) {
    std::vector<std::uint8_t> c(n);
    for (auto& v : c) v = static_cast<std::uint8_t>(rng() % 255);
    d.cols.push_back(std::move(c));
    d.n_bins.push_back(255);
    d.raw.push_back(FeatureId{static_cast<std::uint32_t>(a)});
    d.axes.push_back(static_cast<std::uint32_t>(a));
  }
  for (auto& c : d.cols) d.views.emplace_back(c);
  std::uniform_real_distribution<float> u(-1, 1), p(0.01f, 1), wd(0.5f, 2);
  d.g.resize(n);
  d.h.resize(n);
  d.w.resize(n);
  d.leaf6.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    d.g[r] = u(rng);
    d.h[r] = p(rng);
    d.w[r] = wd(rng);
    d.leaf6[r] = static_cast<std::uint8_t>(rng() % 64);
    d.rows.push_back(static_cast<std::uint32_t>(r));
  }
  return d;
}

// Unwraps a result or aborts with its message, so the benchmark bodies need no error paths of
// their own.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, to_string(r.error()).c_str());
    std::abort();
  }
  return std::move(*r);
}

// The counterpart of must for calls that return no value.
void check(Result<void> r) {
  if (!r) {
    std::fprintf(stderr, "score failed: %s\n", to_string(r.error()).c_str());
    std::abort();
  }
}

// The sums are compared as bytes, which is stricter than ==: 0.0 against -0.0 fails. Counts are
// integers, so == is exact for them.
bool same(const LevelHistogram& a, const LevelHistogram& b) {
  auto eq = [](const std::vector<double>& x, const std::vector<double>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * 8) == 0;
  };
  return eq(a.g, b.g) && eq(a.h, b.h) && eq(a.wsum, b.wsum) && a.count == b.count;
}

struct Timed {
  double secs;
};

// Keeps the shortest of reps runs, the one least disturbed by other load. f is run again each
// time, so it must not depend on what an earlier run left behind.
template <class F>
double time_best(F&& f, int reps = 3) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  // hardware_concurrency may return 0 when the count is unknown, so at least one thread is asked
  // for.
  const std::size_t wide = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const Data d = make(n, 20);
  // Puts every row in leaf 0, which makes a pass over it a root level.
  const std::vector<std::uint8_t> leaf0(n, 0);
  const std::size_t widths[2] = {1, wide};
  std::printf("rows %zu, axes 20 x 255 bins, widths 1 and %zu\n", n, wide);
  std::printf("%-40s %14s %14s %8s\n", "item", "rows/s (w=1)", "rows/s (w=N)", "speedup");

  // For each width, run() is called once untimed for its output, which also warms the caches, and
  // then three times for the clock. rows is the work of one call and only scales the printed rate.
  // run must return a value that can be default-constructed and that does not change from call to
  // call.
  auto report = [&](const char* name, double rows, auto&& run, auto&& cmp) {
    double secs[2];
    decltype(run()) out[2];
    for (int i = 0; i < 2; ++i) {
      auto pool = parallel::build_pool(widths[i]);
      if (!pool) std::abort();
      parallel::install(**pool, [&] {
        out[i] = run();
        secs[i] = time_best([&] { (void)run(); });
        return 0;
      });
    }
    if (!cmp(out[0], out[1])) {
      std::fprintf(stderr, "BIT DIFFERENCE between widths in %s\n", name);
      std::abort();
    }
    std::printf("%-40s %14.3e %14.3e %8.2f\n", name, rows / secs[0], rows / secs[1], secs[0] / secs[1]);
  };
  auto cmp_hist = [](const LevelHistogram& a, const LevelHistogram& b) { return same(a, b); };

  {
    // The root level of a softmax round's 5 class trees: each tree's own pass
    // against one pass for all five (rows/s counts rows x sets).
    constexpr std::size_t kSets = 5;
    std::vector<std::vector<float>> gs(kSets), hs(kSets);
    for (std::size_t k = 0; k < kSets; ++k) {
      gs[k].resize(n);
      hs[k].resize(n);
      for (std::size_t r = 0; r < n; ++r) {
        // Each set is the base gradient rotated by its own offset, so the sets differ but hold the
        // same values. With n = 1,000,000 and k = 2, row 990,000 reads 1,005,838 mod n = 5,838. h
        // is rotated by another step, so the pairs of g and h change too.
        gs[k][r] = d.g[(r + 7919 * k) % n];
        hs[k][r] = d.h[(r + 104729 * k) % n];
      }
    }
    // Views of gs and hs, which must not be resized from here on.
    const std::vector<std::span<const float>> g(gs.begin(), gs.end()), h(hs.begin(), hs.end());
    auto one_by_one = [&] {
      std::vector<LevelHistogram> out;
      for (std::size_t k = 0; k < kSets; ++k)
        out.push_back(must(assemble_histograms(d.view(), HistRows{g[k], h[k], d.w, d.rows, leaf0, 1, true}, d.axes),
                           "hist"));
      return out;
    };
    auto cmp_sets = [](const std::vector<LevelHistogram>& a, const std::vector<LevelHistogram>& b) {
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k)
        if (!same(a[k], b[k])) return false;
      return true;
    };
    // The reference from separate passes. The shared pass has to match it bit for bit before
    // either is timed, as a faster pass with other sums would be no fair rival.
    const std::vector<LevelHistogram> want = one_by_one();
    auto shared = [&] { return must(assemble_root_histograms(d.view(), g, h, d.w, d.rows, d.axes, true), "root"); };
    if (!cmp_sets(shared(), want)) {
      std::fprintf(stderr, "BIT DIFFERENCE between the root pass and the passes of each set\n");
      std::abort();
    }
    // Both items count kSets x n rows, so their rates compare directly.
    report("full level0, 5 sets one by one", kSets * n, one_by_one, cmp_sets);
    report("full level0, 5 sets in one pass", kSets * n, shared, cmp_sets);
  }

  for (bool quant : {false, true}) {
    // Made in the full round as well, because the level sequence below passes &q whichever
    // precision is used.
    const QuantGradHess q = must(quantize_grad_hess(d.g, d.h, 7, 0), "quantize");
    // One entry for both precisions, so every item below is timed in the same way for each.
    auto level_build = [&](const HistRows& in, std::span<const std::uint32_t> axes) {
      return quant ? must(assemble_quant_histograms(d.view(), q, in, axes), "qhist")
                   : must(assemble_histograms(d.view(), in, axes), "hist");
    };
    const char* tag = quant ? "quant" : "full";
    char name[128];
    std::snprintf(name, sizeof name, "%s level0 wsum_from_counts", tag);
    // The last flag, true here, takes the weight sums from the row counts; the next item passes
    // false and sums the weights themselves. name can be reused between items because report is
    // done with it on return.
    report(name, n, [&] { return level_build(HistRows{d.g, d.h, d.w, d.rows, leaf0, 1, true}, d.axes); }, cmp_hist);
    std::snprintf(name, sizeof name, "%s level0 weighted", tag);
    report(name, n, [&] { return level_build(HistRows{d.g, d.h, d.w, d.rows, leaf0, 1, false}, d.axes); }, cmp_hist);
    // Few axes over every row, as the used-feature candidates of a shallow
    // tree: the pass must still spread over the pool.
    for (std::size_t n_few : {std::size_t{1}, std::size_t{3}}) {
      const std::vector<std::uint32_t> few(d.axes.begin(), d.axes.begin() + n_few);
      std::snprintf(name, sizeof name, "%s level0 %zu axis%s", tag, n_few, n_few == 1 ? "" : "es");
      report(name, n, [&] { return level_build(HistRows{d.g, d.h, d.w, d.rows, leaf0, 1, true}, few); }, cmp_hist);
    }
    std::snprintf(name, sizeof name, "%s level6 (64 leaves)", tag);
    report(name, n, [&] { return level_build(HistRows{d.g, d.h, d.w, d.rows, d.leaf6, 64, true}, d.axes); },
           cmp_hist);
    // Level sequence 0..5 with subtraction over a nested random partition.
    std::snprintf(name, sizeof name, "%s levels 0-5 with subtraction", tag);
    // Best time by width slot and level; 0 means not measured yet.
    double level_secs[2][6] = {};
    int width_slot = 0;
    // One run passes over all n rows at six levels, hence 6.0 * n.
    report(name, 6.0 * n,
           [&] {
             std::vector<std::uint8_t> leaf(n, 0);
             std::optional<LevelHistogram> parent;
             std::vector<LevelHistogram> all;
             for (std::uint64_t level = 0; level < 6; ++level) {
               // Keeping the low bits nests the levels: a row of leaf p at one level lands in p or
               // p + 2^level at the next. Leaf 45 (binary 101101) goes through 0, 1, 1, 5, 13, 13
               // at levels 0 to 5.
               if (level > 0)
                 for (std::size_t r = 0; r < n; ++r) leaf[r] = d.leaf6[r] & ((1u << level) - 1);
               LevelBuild lb{level, d.axes, std::nullopt, true, &q, quant};
               // Level 0 has no parent. Later levels point at the histogram of the level before,
               // built over the same axes, so that subtraction can be used.
               if (parent) lb.parent = ParentLevel{&*parent, d.axes};
               const auto t0 = std::chrono::steady_clock::now();
               auto hist = must(build_level_histograms(d.view(), HistRows{d.g, d.h, d.w, d.rows, leaf, 1, true}, lb),
                                "level");
               const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
               // The same lambda serves both widths, so the pool it runs in tells which slot to
               // fill. Only the build is timed here, while the item's own time also includes the
               // leaf maps and the copies.
               double& slot = level_secs[parallel::current_num_threads() == 1 ? 0 : 1][level];
               // report calls the sequence four times per width, once untimed, so this is the best
               // of four.
               slot = slot == 0.0 ? dt : std::min(slot, dt);
               // Copied before the move below empties hist; the next level still needs it as its
               // parent.
               parent = hist;
               all.push_back(std::move(hist));
             }
             return all;
           },
           [](const auto& a, const auto& b) {
             for (std::size_t i = 0; i < a.size(); ++i)
               if (!same(a[i], b[i])) return false;
             return true;
           });
    (void)width_slot;
    for (int level = 0; level < 6; ++level)
      std::printf("  %s level %d                                %14.3e %14.3e %8.2f\n", tag, level,
                  n / level_secs[0][level], n / level_secs[1][level], level_secs[0][level] / level_secs[1][level]);
    std::snprintf(name, sizeof name, "%s grow_tree max_depth 6", tag);
    GrowParams gp;
    gp.max_depth = 6;
    gp.hist_precision = quant ? 1 : 0;
    // The growers must agree on the tree and on the leaf of every row; an empty result on either
    // side counts as a difference.
    report(name, n,
           [&] {
             return must(grow_tree(d.view(), d.raw, d.g, d.h, d.rows, d.axes, gp, {}, std::nullopt), "grow");
           },
           [](const auto& a, const auto& b) { return a && b && a->tree == b->tree && a->leaf_of_row == b->leaf_of_row; });
  }
  report("quantize_grad_hess", n, [&] { return must(quantize_grad_hess(d.g, d.h, 7, 0), "quantize"); },
         [](const QuantGradHess& a, const QuantGradHess& b) { return a.g == b.g && a.h == b.h; });
  // Predict throughput: 1000 depth-3 trees (Packed), 1000 depth-6 (Arena),
  // 200 depth-6 trees over a 300-axis design of 100000 rows (Wide).
  auto make_trees = [](std::size_t count, std::uint8_t depth, std::uint32_t n_axes, std::uint32_t force_axis) {
    // Seeded anew in each call, so equal arguments give equal trees.
    std::mt19937_64 rng(5);
    std::vector<WeightedTree> trees;
    for (std::size_t i = 0; i < count; ++i) {
      WeightedTree wt;
      wt.weight = 1.0f;
      wt.tree.depth = depth;
      for (std::uint8_t l = 0; l < depth; ++l)
        wt.tree.splits.push_back(Split{static_cast<std::uint32_t>(rng() % n_axes),
                                       static_cast<std::uint8_t>(1 + rng() % 250), (rng() & 1) != 0});
      // Puts the first split of the first tree on a chosen axis, as random draws might miss it;
      // 299 makes sure the last of 300 axes is used. 0 leaves the draw alone.
      if (i == 0 && force_axis > 0) wt.tree.splits[0].axis = force_axis;
      wt.tree.leaves.resize(leaf_slots(depth));
      // Fills the 2^depth real leaves, 8 at depth 3 and 64 at depth 6; leaf_slots sets the size of
      // the array and must be no smaller.
      for (std::size_t s = 0; s < (std::size_t{1} << depth); ++s) wt.tree.leaves[s] = float(rng() % 1000) / 1000.0f;
      trees.push_back(std::move(wt));
    }
    return trees;
  };
  auto cmp_out = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
  };
  {
    // The layout is built once outside the timed body, so only scoring is measured.
    const auto packed = must(build_tree_layout(make_trees(1000, 3, 20, 0)), "layout");
    report("predict 1000 depth-3 trees (Packed)", n, [&] {
      // A new buffer for each run keeps runs independent; its allocation is part of the time.
      std::vector<float> out(n);
      check(score_layout(packed, nullptr, d.view(), 0.5f, std::nullopt, out));
      return out;
    }, cmp_out);
    const auto arena = must(build_tree_layout(make_trees(1000, 6, 20, 0)), "layout");
    report("predict 1000 depth-6 trees (Arena)", n, [&] {
      std::vector<float> out(n);
      check(score_layout(arena, nullptr, d.view(), 0.5f, std::nullopt, out));
      return out;
    }, cmp_out);
    // A design of its own with a fixed 100,000 rows, whatever argv says, so the rate below is
    // given that count instead of n.
    const Data wide_d = make(100000, 300);
    const auto wide = must(build_tree_layout(make_trees(200, 6, 300, 299)), "layout");
    report("predict 200 depth-6 trees x 300 axes (Wide)", 100000, [&] {
      std::vector<float> out(100000);
      check(score_layout(wide, nullptr, wide_d.view(), 0.5f, std::nullopt, out));
      return out;
    }, cmp_out);
  }
  return 0;
}
