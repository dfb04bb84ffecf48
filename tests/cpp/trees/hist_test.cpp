#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "engine/hist/fold.hpp"
#include "engine/hist/histogram.hpp"
#include "engine/hist/level.hpp"
#include "engine/hist/quant.hpp"
#include "fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_trees;

// Plain per-row reference: cell (leaf, pos, bin) sums over the rows in order.
LevelHistogram reference(const Design& d, const HistRows& in, std::span<const std::uint32_t> axes) {
  std::uint64_t nb = 0;
  for (auto a : axes) nb = std::max<std::uint64_t>(nb, d.n_bins[a]);
  LevelHistogram out;
  out.n_leaves = in.n_leaves;
  out.n_axes = axes.size();
  out.n_bins = nb;
  const std::size_t cells = in.n_leaves * axes.size() * nb;
  out.g.assign(cells, 0.0);
  out.h.assign(cells, 0.0);
  out.wsum.assign(cells, 0.0);
  out.count.assign(cells, 0);
  for (std::uint32_t r : in.rows) {
    for (std::size_t p = 0; p < axes.size(); ++p) {
      const std::size_t c = (in.leaf_of_row[r] * axes.size() + p) * nb + d.cols[axes[p]][r];
      out.g[c] += in.g[r];
      out.h[c] += in.h[r];
      out.count[c] += 1;
      out.wsum[c] += in.wsum_from_counts ? 0.0 : static_cast<double>(in.weights[r]);
    }
  }
  if (in.wsum_from_counts)
    for (std::size_t i = 0; i < cells; ++i) out.wsum[i] = out.count[i];
  return out;
}

bool bit_equal(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}
bool bit_equal(const LevelHistogram& a, const LevelHistogram& b) {
  return bit_equal(a.g, b.g) && bit_equal(a.h, b.h) && bit_equal(a.wsum, b.wsum) && a.count == b.count &&
         a.n_leaves == b.n_leaves && a.n_axes == b.n_axes && a.n_bins == b.n_bins;
}

struct BuildCase {
  std::size_t n_rows;
  std::uint64_t n_leaves;
  std::size_t n_axes;
  bool from_counts;
};

class AssembleHistograms : public ::testing::TestWithParam<BuildCase> {};

// Exact (dyadic) sums must equal the per-row reference whatever the chunking,
// the axis grouping (8-axis and general kernels) or the pool width.
TEST_P(AssembleHistograms, MatchesPerRowReferenceAtEveryWidth) {
  const BuildCase c = GetParam();
  std::vector<std::uint16_t> bins;
  for (std::size_t a = 0; a < c.n_axes + 1; ++a) bins.push_back(a % 3 == 0 ? 255 : (a % 3 == 1 ? 3 : 5));
  const Design d = random_design(c.n_rows + 5, bins, 11);
  const auto g = dyadic(d.n_rows, 1), h = dyadic(d.n_rows, 2, 0.0f), w = dyadic(d.n_rows, 3, 0.0f);
  std::vector<std::uint8_t> leaf(d.n_rows);
  for (std::size_t r = 0; r < leaf.size(); ++r) leaf[r] = static_cast<std::uint8_t>((r * 7 + r / 3) % c.n_leaves);
  std::vector<std::uint32_t> rows;
  for (std::size_t r = 0; r < c.n_rows; ++r) rows.push_back(static_cast<std::uint32_t>((r * 5) % d.n_rows));
  std::vector<std::uint32_t> axes;
  for (std::size_t a = 0; a < c.n_axes; ++a) axes.push_back(static_cast<std::uint32_t>(c.n_axes - a));  // reversed
  const HistRows in{g, h, w, rows, leaf, c.n_leaves, c.from_counts};
  const LevelHistogram want = reference(d, in, axes);
  for (std::size_t width : kWidths) {
    auto got = in_pool(width, [&] { return assemble_histograms(d.view(), in, axes); });
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    EXPECT_TRUE(bit_equal(*got, want)) << "width " << width;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AssembleHistograms,
                         ::testing::Values(BuildCase{0, 1, 3, false}, BuildCase{1000, 1, 8, false},
                                           BuildCase{1000, 4, 15, true}, BuildCase{32767, 1, 8, true},
                                           BuildCase{32768, 2, 7, false}, BuildCase{40000, 8, 9, false},
                                           BuildCase{40000, 1, 1, true}, BuildCase{70000, 64, 8, true}));

TEST(AssembleHistograms, RandomFloatSumsAreBitIdenticalAcrossWidths) {
  const Design d = random_design(100000, std::vector<std::uint16_t>(12, 200), 5);
  const auto g = uniform(d.n_rows, 1, -1, 1), h = uniform(d.n_rows, 2, 0, 1), w = uniform(d.n_rows, 3, 0, 2);
  std::vector<std::uint8_t> leaf(d.n_rows);
  for (std::size_t r = 0; r < leaf.size(); ++r) leaf[r] = static_cast<std::uint8_t>(r % 16);
  const auto rows = iota_rows(d.n_rows);
  std::vector<std::uint32_t> axes(12);
  for (std::uint32_t a = 0; a < 12; ++a) axes[a] = a;
  for (bool from_counts : {false, true}) {
    const HistRows in{g, h, w, rows, leaf, 16, from_counts};
    auto base = in_pool(1, [&] { return assemble_histograms(d.view(), in, axes); });
    ASSERT_TRUE(base.has_value());
    for (std::size_t width : kWidths) {
      auto got = in_pool(width, [&] { return assemble_histograms(d.view(), in, axes); });
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(bit_equal(*got, *base)) << "width " << width;
    }
  }
}

// The fixed order of a cell's float sums: each 8192-row chunk of the row list
// sums its rows in list order from zero, and the chunk sums are added in chunk
// order (lists below the chunking threshold are one run).
LevelHistogram chunk_order_reference(const Design& d, const HistRows& in, std::span<const std::uint32_t> axes) {
  LevelHistogram out = reference(d, HistRows{in.g, in.h, in.weights, {}, in.leaf_of_row, in.n_leaves, true}, axes);
  const std::size_t chunk = in.rows.size() < kHistChunkedFrom ? in.rows.size() : kHistChunkRows;
  for (std::size_t lo = 0; lo < in.rows.size(); lo += chunk) {
    HistRows run = in;
    run.rows = in.rows.subspan(lo, std::min(chunk, in.rows.size() - lo));
    const LevelHistogram part = reference(d, run, axes);
    for (std::size_t i = 0; i < out.g.size(); ++i) {
      out.g[i] += part.g[i];
      out.h[i] += part.h[i];
      out.wsum[i] += part.wsum[i];
      out.count[i] += part.count[i];
    }
  }
  return out;
}

// Random (non-dyadic) sums pin the order itself: shallow levels, whose chunks
// count into their own cells merged wave by wave (pools of one or two
// threads) or into scratch copied out as touched cells (wider pools), and deep
// levels, whose chunks are counted leaf by leaf, must all give every cell the
// chunk-order sum. At 32 leaves the chunk cells are the widest still held per
// chunk; at 300 (leaf ids are bytes, so the upper leaves stay empty) a chunk's
// cells are large enough that the wave's memory bound, not the pool width,
// sets how many chunks a wave holds.
TEST(AssembleHistograms, RandomFloatSumsFollowTheChunkOrder) {
  const Design d = random_design(90000, {255, 3, 255, 17, 255, 255, 64, 255, 255, 2, 255}, 9);
  // Magnitudes over 2^-40..2^40, so float64 sums round and their order shows.
  auto spread = [](std::vector<float> v) {
    for (std::size_t r = 0; r < v.size(); ++r) v[r] = std::ldexp(v[r], static_cast<int>((r * 37) % 81) - 40);
    return v;
  };
  const auto g = spread(uniform(d.n_rows, 1, -1, 1)), h = spread(uniform(d.n_rows, 2, 0, 1)),
             w = spread(uniform(d.n_rows, 3, 0, 2));
  std::vector<std::uint32_t> axes(11);
  for (std::uint32_t a = 0; a < 11; ++a) axes[a] = 10 - a;
  for (std::uint64_t n_leaves : {1u, 2u, 16u, 32u, 128u, 300u}) {
    std::vector<std::uint8_t> leaf(d.n_rows);
    for (std::size_t r = 0; r < leaf.size(); ++r) leaf[r] = static_cast<std::uint8_t>((r * 2654435761u >> 7) % n_leaves);
    // Every third row, in order, so the list is sparse like a smaller sibling's;
    // then all rows, and a short list below the chunking threshold.
    const std::vector<std::uint32_t> sparse = [&] {
      std::vector<std::uint32_t> out;
      for (std::uint32_t r = 0; r < d.n_rows; r += 3) out.push_back(r);
      return out;
    }();
    const std::vector<std::uint32_t> all = iota_rows(d.n_rows);
    const std::vector<std::uint32_t> short_list(all.begin(), all.begin() + 20000);
    // The rows of the lower half of the leaves only, as a smaller child's
    // list leaves the other half empty; and all rows grouped by leaf, so most
    // chunks hold one or two leaves.
    const std::vector<std::uint32_t> lower = [&] {
      std::vector<std::uint32_t> out;
      for (std::uint32_t r : all)
        if (leaf[r] < std::max<std::uint64_t>(1, n_leaves / 2)) out.push_back(r);
      return out;
    }();
    const std::vector<std::uint32_t> grouped = [&] {
      std::vector<std::uint32_t> out = all;
      std::stable_sort(out.begin(), out.end(), [&](std::uint32_t a, std::uint32_t b) { return leaf[a] < leaf[b]; });
      return out;
    }();
    for (const std::vector<std::uint32_t>* rows : {&sparse, &all, &short_list, &lower, &grouped}) {
      for (bool from_counts : {false, true}) {
        const HistRows in{g, h, w, *rows, leaf, n_leaves, from_counts};
        const LevelHistogram want = chunk_order_reference(d, in, axes);
        for (std::size_t width : kWidths) {
          auto got = in_pool(width, [&] { return assemble_histograms(d.view(), in, axes); });
          ASSERT_TRUE(got.has_value()) << to_string(got.error());
          EXPECT_TRUE(bit_equal(*got, want))
              << "leaves " << n_leaves << " rows " << rows->size() << " counts " << from_counts << " width " << width;
        }
      }
    }
  }
}

// Passes of one or a few axes over one or two leaves holding rows are cut by
// chunk ranges on wide pools; the later ranges keep each chunk's sums apart
// until the ordered merge. Every cell must still get the chunk-order sum,
// weighted or from counts, on a full list, a sparse one and a smaller
// child's (one of two leaves empty).
TEST(AssembleHistograms, FewAxesCutByChunksFollowTheChunkOrder) {
  const Design d = random_design(120000, {255, 3, 255, 17}, 11);
  auto spread = [](std::vector<float> v) {
    for (std::size_t r = 0; r < v.size(); ++r) v[r] = std::ldexp(v[r], static_cast<int>((r * 37) % 81) - 40);
    return v;
  };
  const auto g = spread(uniform(d.n_rows, 4, -1, 1)), h = spread(uniform(d.n_rows, 5, 0, 1)),
             w = spread(uniform(d.n_rows, 6, 0, 2));
  for (std::uint64_t n_leaves : {1u, 2u, 4u}) {
    std::vector<std::uint8_t> leaf(d.n_rows);
    for (std::size_t r = 0; r < leaf.size(); ++r) leaf[r] = static_cast<std::uint8_t>((r * 2654435761u >> 9) % n_leaves);
    const std::vector<std::uint32_t> all = iota_rows(d.n_rows);
    std::vector<std::uint32_t> sparse;
    std::vector<std::uint32_t> lower;
    for (std::uint32_t r : all) {
      if (r % 5 != 2) sparse.push_back(r);
      if (leaf[r] < std::max<std::uint64_t>(1, n_leaves / 2)) lower.push_back(r);
    }
    const std::vector<std::vector<std::uint32_t>> axis_sets = {{1}, {3, 0}, {2, 1, 0}};
    for (const std::vector<std::uint32_t>& axes : axis_sets) {
      const std::vector<std::uint32_t>* lists[] = {&all, &sparse, &lower};
      for (const std::vector<std::uint32_t>* rows : lists) {
        for (bool from_counts : {false, true}) {
          const HistRows in{g, h, w, *rows, leaf, n_leaves, from_counts};
          const LevelHistogram want = chunk_order_reference(d, in, axes);
          for (std::size_t width : kWidths) {
            // Twice on one pool: the second pass reuses the cleared chunk cells.
            for (int pass = 0; pass < 2; ++pass) {
              auto got = in_pool(width, [&] { return assemble_histograms(d.view(), in, axes); });
              ASSERT_TRUE(got.has_value()) << to_string(got.error());
              EXPECT_TRUE(bit_equal(*got, want)) << "leaves " << n_leaves << " axes " << axes.size() << " rows "
                                                 << rows->size() << " counts " << from_counts << " width " << width;
            }
          }
        }
      }
    }
  }
}

// On a pool, a thread with no task left to start takes part of a running
// task: the upper leaves of a deep level's task from its next chunk on, or the
// upper half of the chunks left to a later range of a chunk cut. With splits
// forced (any rows left to hand over), every cell must still get the
// chunk-order sum, over lists where some leaves are empty and one holds a
// third of the rows.
// Splits of running tasks forced (every idle thread takes part of a running
// task), with a pause of the first splitter of each pass when asked.
struct ForcedSplits {
  explicit ForcedSplits(HistSplitPause at = HistSplitPause::None) {
    hist_split_rows_for_testing(1);
    hist_split_pause_for_testing(at);
  }
  ~ForcedSplits() {
    hist_split_rows_for_testing(0);
    hist_split_pause_for_testing(HistSplitPause::None);
  }
};

// Rows whose float sums round (magnitudes 2^-40..2^40), so a cell added out
// of chunk order or twice shows in its bits; leaf maps of 1 and 2 leaves (the
// chunk cuts) and 32, some empty and one holding a third of the rows (by leaves).
struct SplitRows {
  Design d = random_design(200000, {255, 3, 255, 17, 255, 255, 64, 255, 255, 2, 255, 255}, 21);
  std::vector<float> g = spread(uniform(d.n_rows, 7, -1, 1)), h = spread(uniform(d.n_rows, 8, 0, 1)),
                     w = spread(uniform(d.n_rows, 9, 0, 2));
  std::vector<std::uint32_t> all = iota_rows(d.n_rows);
  std::vector<std::uint32_t> axes = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

  static std::vector<float> spread(std::vector<float> v) {
    for (std::size_t r = 0; r < v.size(); ++r) v[r] = std::ldexp(v[r], static_cast<int>((r * 37) % 81) - 40);
    return v;
  }
  std::vector<std::uint8_t> leaves(std::uint64_t n_leaves) const {
    std::vector<std::uint8_t> leaf(d.n_rows);
    for (std::size_t r = 0; r < leaf.size(); ++r) {
      const std::uint32_t l = static_cast<std::uint32_t>((r * 2654435761u >> 11) % n_leaves);
      leaf[r] = static_cast<std::uint8_t>(n_leaves < 32 ? l : (r % 3 == 0 ? 5 : (l % 4 == 3 ? l - 1 : l)));
    }
    return leaf;
  }
};

TEST(AssembleHistograms, SplitRunningTasksFollowTheChunkOrder) {
  ForcedSplits forced;
  const SplitRows f;
  std::vector<std::uint32_t> sparse;
  for (std::uint32_t r : f.all)
    if (r % 7 != 3) sparse.push_back(r);
  const std::vector<std::uint32_t>* lists[] = {&f.all, &sparse};
  for (std::uint64_t n_leaves : {1u, 2u, 32u}) {
    const std::vector<std::uint8_t> leaf = f.leaves(n_leaves);
    // Every axis, and three (few-axis passes are cut by chunks more finely).
    const std::vector<std::vector<std::uint32_t>> axis_sets = {f.axes, {2, 0, 5}};
    const HistSplitCounts before = hist_split_counts_for_testing();
    for (const std::vector<std::uint32_t>& axes : axis_sets) {
      for (const std::vector<std::uint32_t>* rows : lists) {
        for (bool from_counts : {false, true}) {
          const HistRows in{f.g, f.h, f.w, *rows, leaf, n_leaves, from_counts};
          const LevelHistogram want = chunk_order_reference(f.d, in, axes);
          for (std::size_t width : kWidths) {
            for (int pass = 0; pass < 3; ++pass) {
              auto got = in_pool(width, [&] { return assemble_histograms(f.d.view(), in, axes); });
              ASSERT_TRUE(got.has_value()) << to_string(got.error());
              EXPECT_TRUE(bit_equal(*got, want)) << "leaves " << n_leaves << " axes " << axes.size() << " rows "
                                                 << rows->size() << " counts " << from_counts << " width " << width
                                                 << " pass " << pass;
            }
          }
        }
      }
    }
    // One and two leaves are cut by chunks (on wide pools), 32 are split by
    // leaves. Splits need a thread
    // that runs out of tasks while others count, which a loaded machine may
    // not give in those passes: more passes until one does.
    const bool by_chunks = n_leaves < 32;
    auto splits = [&] {
      const HistSplitCounts now = hist_split_counts_for_testing();
      return by_chunks ? now.chunk - before.chunk : now.leaf - before.leaf;
    };
    const HistRows in{f.g, f.h, f.w, f.all, leaf, n_leaves, false};
    const LevelHistogram want = chunk_order_reference(f.d, in, f.axes);
    for (int pass = 0; splits() == 0 && pass < 1000; ++pass) {
      auto got = in_pool(pass % 2 == 0 ? 3 : 16, [&] { return assemble_histograms(f.d.view(), in, f.axes); });
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      EXPECT_TRUE(bit_equal(*got, want)) << "leaves " << n_leaves << " pass " << pass;
    }
    EXPECT_GT(splits(), 0u) << "leaves " << n_leaves;
  }
}

// A splitter stalled while the task it read ends, and (before its count) while
// that task's group finishes and closes: the split must find the task moved
// on, count nothing into a closed group, and leave every cell its sum. Both
// precisions, chunk cuts and splits by leaves; the quantized sums against the
// one-thread pass, which never splits.
TEST(AssembleHistograms, StalledSplittersCloseEveryGroupOnce) {
  const SplitRows f;
  struct Case {
    HistSplitPause at;
    std::uint64_t n_leaves;
  };
  for (const Case c : {Case{HistSplitPause::BeforeCount, 1}, Case{HistSplitPause::BeforeSwap, 1},
                       Case{HistSplitPause::BeforeCount, 32}, Case{HistSplitPause::BeforeSwap, 32}}) {
    const std::vector<std::uint8_t> leaf = f.leaves(c.n_leaves);
    const HistRows in{f.g, f.h, f.w, f.all, leaf, c.n_leaves, false};
    const LevelHistogram want = chunk_order_reference(f.d, in, f.axes);
    QuantGradHess q = *quantize_grad_hess(f.g, f.h, 5, 2);
    auto quant = [&] { return assemble_quant_histograms(f.d.view(), q, in, f.axes); };
    const LevelHistogram want_quant = *in_pool(1, quant);
    for (bool quantized : {false, true}) {
      ForcedSplits forced(c.at);
      const HistSplitCounts before = hist_split_counts_for_testing();
      // The stalled splitter's way out: a refused count where it stalled
      // before counting into a chunk cut, else a failed swap.
      auto way_out = [&] {
        const HistSplitCounts now = hist_split_counts_for_testing();
        return c.at == HistSplitPause::BeforeCount && c.n_leaves == 1 ? now.refused - before.refused
                                                                       : now.failed - before.failed;
      };
      for (int pass = 0; way_out() == 0 && pass < 200; ++pass) {
        const std::size_t width = pass % 2 == 0 ? 3 : 16;
        auto got = quantized ? in_pool(width, quant)
                             : in_pool(width, [&] { return assemble_histograms(f.d.view(), in, f.axes); });
        ASSERT_TRUE(got.has_value()) << to_string(got.error()) << " quantized " << quantized;
        EXPECT_TRUE(bit_equal(*got, quantized ? want_quant : want))
            << "leaves " << c.n_leaves << " pause " << static_cast<int>(c.at) << " quantized " << quantized;
      }
      EXPECT_GT(way_out(), 0u) << "leaves " << c.n_leaves << " pause " << static_cast<int>(c.at) << " quantized "
                               << quantized;
      EXPECT_GT(hist_split_counts_for_testing().paused, before.paused);
    }
  }
}

// A leaf split waits for its owner's next step blocked, not spinning: on a
// pool wider than its CPUs the owner's thread may be waiting for the CPU a
// spinner holds. The owner of each pass's first leaf split holds that step
// 20 ms; the split's own CPU clock over that wait tells a blocked wait (well
// under a millisecond) from a spin of any kind, which takes most of the CPU
// it is given: idle or at half a core, far above the tenth of the hold
// allowed. Both precisions, and the sums still those of the chunk order.
TEST(AssembleHistograms, LeafSplitsBlockWhileTheirOwnerIsHeld) {
  const SplitRows f;
  const std::vector<std::uint8_t> leaf = f.leaves(32);
  const HistRows in{f.g, f.h, f.w, f.all, leaf, 32, false};
  const LevelHistogram want = chunk_order_reference(f.d, in, f.axes);
  QuantGradHess q = *quantize_grad_hess(f.g, f.h, 5, 2);
  auto quant = [&] { return assemble_quant_histograms(f.d.view(), q, in, f.axes); };
  const LevelHistogram want_quant = *in_pool(1, quant);
  const std::size_t width = std::max(16u, 2 * std::thread::hardware_concurrency());
  for (bool quantized : {false, true}) {
    ForcedSplits forced(HistSplitPause::OwnerStep);
    const HistSplitCounts before = hist_split_counts_for_testing();
    for (int pass = 0; hist_split_counts_for_testing().held_waits == before.held_waits && pass < 200; ++pass) {
      auto got = quantized ? in_pool(width, quant)
                           : in_pool(width, [&] { return assemble_histograms(f.d.view(), in, f.axes); });
      ASSERT_TRUE(got.has_value()) << to_string(got.error()) << " quantized " << quantized;
      EXPECT_TRUE(bit_equal(*got, quantized ? want_quant : want)) << "quantized " << quantized;
    }
    const HistSplitCounts after = hist_split_counts_for_testing();
    EXPECT_GT(after.held_waits, before.held_waits) << "quantized " << quantized;
    EXPECT_LT(after.most_held_wait_cpu_ns, 2'000'000u) << "quantized " << quantized;
  }
}

// Passes that share their row grouping give the sums of their own passes,
// and a pass over other rows or leaves groups them afresh.
TEST(AssembleHistograms, SharedRowGroupingKeepsEachPassSums) {
  const Design d = random_design(100000, {255, 3, 255, 17, 255}, 17);
  const auto g = uniform(d.n_rows, 7, -1, 1), h = uniform(d.n_rows, 8, 0, 1), w = uniform(d.n_rows, 9, 0, 2);
  std::vector<std::uint8_t> leaf(d.n_rows), other(d.n_rows);
  for (std::size_t r = 0; r < leaf.size(); ++r) {
    leaf[r] = static_cast<std::uint8_t>((r * 2654435761u >> 9) % 4);
    other[r] = static_cast<std::uint8_t>((r * 40503u >> 5) % 4);
  }
  const std::vector<std::uint32_t> all = iota_rows(d.n_rows);
  std::vector<std::uint32_t> sparse;
  for (std::uint32_t r : all)
    if (r % 3 != 1) sparse.push_back(r);
  struct Pass {
    const std::vector<std::uint32_t>* rows;
    const std::vector<std::uint8_t>* leaf;
    std::uint64_t n_leaves;
    std::vector<std::uint32_t> axes;
  };
  const Pass passes[] = {{&all, &leaf, 4, {0, 2, 4}}, {&all, &leaf, 4, {1, 3}},   {&sparse, &leaf, 4, {0}},
                         {&sparse, &other, 4, {3}},   {&sparse, &other, 8, {2}}, {&all, &leaf, 4, {4, 1}}};
  for (std::size_t width : kWidths) {
    hist_fold::ScanShare share;
    for (const Pass& p : passes) {
      const HistRows in{g, h, w, *p.rows, *p.leaf, p.n_leaves, false};
      auto got = in_pool(width, [&] { return assemble_histograms(d.view(), in, p.axes, &share); });
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      EXPECT_TRUE(bit_equal(*got, chunk_order_reference(d, in, p.axes)))
          << "rows " << p.rows->size() << " leaves " << p.n_leaves << " width " << width;
    }
  }
}

// The root pass over several gradient sets must give every set the record its
// own one-leaf pass gives, bit for bit: counted one set at a time, in blocks
// of sets (set counts past one block), weighted or from counts, on a full,
// a sparse and a short list, at every width. A bad code fails the pass.
TEST(RootHistograms, EverySetMatchesItsOwnPass) {
  const Design d = random_design(90000, {255, 3, 255, 17, 2, 255, 64}, 13);
  auto spread = [](std::vector<float> v) {
    for (std::size_t r = 0; r < v.size(); ++r) v[r] = std::ldexp(v[r], static_cast<int>((r * 37) % 81) - 40);
    return v;
  };
  const auto w = spread(uniform(d.n_rows, 3, 0, 2));
  std::vector<std::vector<float>> gs, hs;
  for (std::uint64_t k = 0; k < 13; ++k) {
    gs.push_back(spread(uniform(d.n_rows, 10 + 2 * k, -1, 1)));
    hs.push_back(spread(uniform(d.n_rows, 11 + 2 * k, 0, 1)));
  }
  const std::vector<std::uint8_t> leaf(d.n_rows, 0);
  const std::vector<std::uint32_t> all = iota_rows(d.n_rows);
  std::vector<std::uint32_t> sparse;
  for (std::uint32_t r : all)
    if (r % 3 != 1) sparse.push_back(r);
  const std::vector<std::uint32_t> short_list(all.begin() + 5, all.begin() + 20000);
  const std::vector<std::uint32_t> axes = {6, 0, 4, 3, 2, 1, 5};
  for (std::size_t n_sets : {1u, 2u, 6u, 7u, 13u}) {
    std::vector<std::span<const float>> g(gs.begin(), gs.begin() + n_sets), h(hs.begin(), hs.begin() + n_sets);
    const std::vector<std::uint32_t>* lists[] = {&all, &sparse, &short_list};
    for (const std::vector<std::uint32_t>* rows : lists) {
      for (bool from_counts : {false, true}) {
        for (std::size_t width : kWidths) {
          auto got = in_pool(width, [&] {
            return assemble_root_histograms(d.view(), g, h, w, *rows, axes, from_counts);
          });
          ASSERT_TRUE(got.has_value()) << to_string(got.error());
          ASSERT_EQ(got->size(), n_sets);
          for (std::size_t k = 0; k < n_sets; ++k) {
            const HistRows in{g[k], h[k], w, *rows, leaf, 1, from_counts};
            auto want = in_pool(width, [&] { return assemble_histograms(d.view(), in, axes); });
            ASSERT_TRUE(want.has_value());
            EXPECT_TRUE(bit_equal((*got)[k], *want)) << "sets " << n_sets << " set " << k << " rows " << rows->size()
                                                     << " counts " << from_counts << " width " << width;
          }
        }
      }
    }
  }
  Design bad = d;
  bad.cols[3][777] = 200;  // past the axis's 17 bins
  for (std::size_t a = 0; a < bad.cols.size(); ++a) bad.views[a] = bad.cols[a];
  std::vector<std::span<const float>> g(gs.begin(), gs.begin() + 7), h(hs.begin(), hs.begin() + 7);
  auto got = assemble_root_histograms(bad.view(), g, h, w, all, axes, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "bin id out of histogram range");
}

// Chunked levels report a bad code or leaf id with the texts of a short list,
// both at a shallow level and at a deep one (counted leaf by leaf).
TEST(HistogramErrors, ChunkedLevelsReportRowFaults) {
  struct Fault {
    std::uint64_t n_leaves;
    std::uint8_t leaf;
    std::uint8_t code;
    const char* text;
  };
  for (const Fault& f : {Fault{8, 1, 255, "internal bug: bin id out of histogram range"},
                         Fault{8, 9, 1, "internal bug: leaf id out of histogram range"},
                         Fault{128, 100, 255, "internal bug: bin id out of histogram range"},
                         Fault{128, 200, 1, "internal bug: leaf id out of histogram range"}}) {
    Design d = random_design(40000, {255, 255, 255, 255}, 3);
    std::vector<std::uint8_t> leaf(d.n_rows);
    for (std::size_t r = 0; r < leaf.size(); ++r) leaf[r] = static_cast<std::uint8_t>(r % f.n_leaves);
    leaf[39000] = f.leaf;
    d.cols[1][39000] = f.code;
    const auto g = dyadic(d.n_rows, 1), h = dyadic(d.n_rows, 2);
    const auto rows = iota_rows(d.n_rows);
    const std::vector<std::uint32_t> axes{0, 1, 2, 3};
    for (std::size_t width : kWidths) {
      auto got = in_pool(width, [&] {
        return assemble_histograms(d.view(), HistRows{g, h, {}, rows, leaf, f.n_leaves, true}, axes);
      });
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(to_string(got.error()), f.text) << "leaves " << f.n_leaves << " width " << width;
    }
  }
}

struct ErrorCase {
  const char* name;
  std::uint64_t n_leaves;
  std::uint32_t row;        // an extra row appended to rows 0..9
  std::uint8_t leaf_of_extra;
  std::uint8_t code_of_extra;
  std::uint32_t axis;
  const char* text;
};

class HistogramErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(HistogramErrors, ReportsTheFirstFaultWithItsText) {
  const ErrorCase c = GetParam();
  Design d = random_design(20, {5, 5}, 3);
  std::vector<std::uint8_t> leaf(20, 0);
  if (c.row < 20) {
    leaf[c.row] = c.leaf_of_extra;
    d.cols[1][c.row] = c.code_of_extra;
  }
  const auto g = dyadic(20, 1), h = dyadic(20, 2);
  std::vector<std::uint32_t> rows = iota_rows(10);
  rows.push_back(c.row);
  rows.push_back(3);
  const std::vector<std::uint32_t> axes{0, c.axis};
  const HistRows in{g, h, {}, rows, leaf, c.n_leaves, true};
  auto got = assemble_histograms(d.view(), in, axes);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(to_string(got.error()), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HistogramErrors,
    ::testing::Values(ErrorCase{"root_leaf_1", 1, 12, 1, 2, 1, "internal bug: leaf id out of histogram range"},
                      ErrorCase{"two_leaves_ok_but_code", 2, 12, 1, 5, 1, "internal bug: bin id out of histogram range"},
                      ErrorCase{"code_eq_nbins", 1, 12, 0, 5, 1, "internal bug: bin id out of histogram range"},
                      ErrorCase{"row_past_map", 1, 20, 0, 0, 1, "internal bug: row out of leaf map"},
                      ErrorCase{"leaf_out_of_range", 2, 12, 2, 1, 1, "internal bug: leaf id out of histogram range"},
                      ErrorCase{"axis_without_grid", 1, 12, 0, 1, 7, "internal bug: axis has no grid"}),
    [](const auto& info) { return std::string(info.param.name); });

// At the root, a bad leaf id is reported only after the pass, so an earlier
// row's own fault (here a row past the leaf map) wins even when it comes later.
TEST(HistogramErrors, RootLeafFaultComesAfterOtherRowFaults) {
  Design d = random_design(20, {5}, 3);
  std::vector<std::uint8_t> leaf(20, 0);
  leaf[2] = 1;
  const auto g = dyadic(20, 1), h = dyadic(20, 2);
  const std::vector<std::uint32_t> rows{0, 2, 25};
  const std::vector<std::uint32_t> axes{0};
  auto got = assemble_histograms(d.view(), HistRows{g, h, {}, rows, leaf, 1, true}, axes);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(to_string(got.error()), "internal bug: row out of leaf map");
}

TEST(AssembleHistograms, WsumFromCountsIgnoresWeights) {
  const Design d = random_design(500, {7, 9}, 4);
  const auto g = dyadic(500, 1), h = dyadic(500, 2), w = uniform(500, 3, 2, 3);
  const std::vector<std::uint8_t> leaf(500, 0);
  const auto rows = iota_rows(500);
  const std::vector<std::uint32_t> axes{0, 1};
  auto got = assemble_histograms(d.view(), HistRows{g, h, w, rows, leaf, 1, true}, axes);
  ASSERT_TRUE(got.has_value());
  for (std::size_t i = 0; i < got->count.size(); ++i) EXPECT_EQ(got->wsum[i], static_cast<double>(got->count[i]));
  EXPECT_EQ(got->n_bins, 9u);
  // Bins 7 and 8 of the 7-bin axis stay zero.
  EXPECT_EQ(got->count[7], 0u);
  EXPECT_EQ(got->count[8], 0u);
}

// Passes started side by side on one pool (as a softmax round grows its trees)
// wait for their own tasks while running the others' on the same threads: no
// pass may see another's rows or cells.
TEST(AssembleHistograms, PassesSideBySideOnOnePoolKeepTheirBits) {
  const Design d = random_design(300000, {255, 31, 255, 7, 255, 255}, 13);
  const auto g = uniform(d.n_rows, 1, -1, 1), h = uniform(d.n_rows, 2, 0, 1), w = uniform(d.n_rows, 3, 0, 2);
  const std::vector<std::uint64_t> leaves{1, 4, 32, 8, 64, 2, 16, 128, 4, 32, 1, 8, 2, 64, 16, 128};
  std::vector<std::vector<std::uint8_t>> maps;
  std::vector<std::vector<std::uint32_t>> lists;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    std::vector<std::uint8_t> leaf(d.n_rows);
    for (std::size_t r = 0; r < leaf.size(); ++r)
      leaf[r] = static_cast<std::uint8_t>(((r + i) * 2654435761u >> 9) % leaves[i]);
    maps.push_back(std::move(leaf));
    std::vector<std::uint32_t> rows;
    for (std::uint32_t r = static_cast<std::uint32_t>(i); r < d.n_rows; r += 1 + (r % (i + 2) == 0)) rows.push_back(r);
    lists.push_back(std::move(rows));
  }
  const std::vector<std::uint32_t> axes{5, 0, 3, 1, 2, 4};
  auto pass = [&](std::size_t i) {
    return assemble_histograms(d.view(), HistRows{g, h, w, lists[i], maps[i], leaves[i], i % 2 == 0}, axes);
  };
  std::vector<LevelHistogram> want;
  for (std::size_t i = 0; i < leaves.size(); ++i) want.push_back(*in_pool(1, [&] { return pass(i); }));
  for (int repeat = 0; repeat < 3; ++repeat) {
    auto got = in_pool(3, [&] { return parallel::collect(leaves.size(), pass); });
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    for (std::size_t i = 0; i < leaves.size(); ++i)
      EXPECT_TRUE(bit_equal((*got)[i], want[i])) << "pass " << i << " repeat " << repeat;
  }
}

// ---- quantization ----

struct QuantCase {
  std::vector<float> g;
  std::vector<float> h;
  std::uint32_t round;
  float g_scale;
  std::vector<std::int32_t> qg;
};

class Quantize : public ::testing::TestWithParam<QuantCase> {};

TEST_P(Quantize, KnownScalesAndRoundings) {
  const QuantCase& c = GetParam();
  auto q = quantize_grad_hess(c.g, c.h, 0, c.round);
  ASSERT_TRUE(q.has_value()) << to_string(q.error());
  EXPECT_EQ(q->g_scale, c.g_scale);
  EXPECT_EQ(q->g, c.qg);
}

constexpr float kTiny = 0x1p-30f;
INSTANTIATE_TEST_SUITE_P(
    Cases, Quantize,
    ::testing::Values(QuantCase{{0, 2.0f, 0}, {1, 1, 1}, 0, 536870912.0f, {0, 1073741824, 0}},
                      QuantCase{{3.0f, 1.0f}, {1, 1}, 0, 357913952.0f, {1073741856, 357913952}},
                      QuantCase{{1073741824.0f, -2.4f, -2.6f}, {1, 1, 1}, 0, 1.0f, {1073741824, -2, -3}},
                      QuantCase{{0, 0}, {1, 1}, 0, 1.0f, {0, 0}},
                      QuantCase{{2.0f, kTiny, kTiny, kTiny, kTiny, kTiny}, std::vector<float>(6, 1.0f), 0,
                                536870912.0f, {1073741824, 0, 1, 0, 1, 0}},
                      QuantCase{{2.0f, kTiny, kTiny, kTiny, kTiny, kTiny}, std::vector<float>(6, 1.0f), 1,
                                536870912.0f, {1073741824, 0, 1, 1, 0, 1}}));

TEST(Quantize, HessiansOfOneMapToTwoToThe30) {
  const std::vector<float> g{2.0f, kTiny, kTiny}, h(3, 1.0f);
  auto q = quantize_grad_hess(g, h, 0, 0);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->h_scale, 1073741824.0f);
  EXPECT_EQ(q->h, std::vector<std::int32_t>(3, 1073741824));
}

TEST(Quantize, RejectsNonFiniteRowsAndLengthMismatch) {
  std::vector<float> g(10, 0.5f), h(10, 1.0f);
  h[7] = std::nanf("");
  g[9] = INFINITY;
  auto q = quantize_grad_hess(g, h, 0, 0);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(to_string(q.error()), "invalid input: GradHess row 7 must be finite before quantization");
  auto m = quantize_grad_hess(std::vector<float>(3), std::vector<float>(2), 0, 0);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(to_string(m.error()), "shape mismatch: GradHess g len 3 != h len 2");
}

// The serial steps of the quantization, for the pool's chunked passes to match:
// floor, fraction, and a coin for an exact half.
std::vector<std::int32_t> serial_quantized(std::span<const float> x, float scale, std::uint64_t seed,
                                           std::uint32_t round, std::uint32_t parity) {
  std::vector<std::int32_t> out;
  for (std::size_t r = 0; r < x.size(); ++r) {
    const double v = static_cast<double>(x[r]) * static_cast<double>(scale);
    const double f = std::floor(v);
    const double frac = v - f;
    const std::uint32_t key = static_cast<std::uint32_t>(2 * r) + parity;
    const bool up = frac > 0.5 || (frac == 0.5 && quant_coin(seed, round, key) < 0.5);
    out.push_back(static_cast<std::int32_t>(up ? f + 1.0 : f));
  }
  return out;
}

// Several chunks of rows, exact halves of both signs among random values, an
// odd row count (the last row alone) and a spare of stale storage: every
// value is the serial one at every width.
TEST(Quantize, ChunkedPassesMatchTheSerialSteps) {
  const std::size_t n = 3 * kHistChunkRows + 1001;
  auto g = uniform(n, 4, -3, 3), h = uniform(n, 5, 0, 2);
  g[17] = 4.0f;  // the largest gradient: scale 2^28, so m / 2^29 lands on a half
  for (std::size_t r = 100; r < n; r += 97) g[r] = static_cast<float>((static_cast<int>(r % 41) - 20) * 0x1p-29);
  h[n - 1] = 0.0f;
  std::optional<QuantGradHess> first;
  for (std::size_t width : kWidths) {
    QuantGradHess spare;
    spare.g.assign(width * 1000, -7);
    spare.h.assign(n + 5, 9);
    auto q = in_pool(width, [&] { return quantize_grad_hess(g, h, 11, 4, std::move(spare)); });
    ASSERT_TRUE(q.has_value()) << to_string(q.error());
    if (!first) {
      first = *q;
      EXPECT_EQ(q->g_scale, 268435456.0f);
      EXPECT_EQ(q->g, serial_quantized(g, q->g_scale, 11, 4, 0));
      EXPECT_EQ(q->h, serial_quantized(h, q->h_scale, 11, 4, 1));
    }
    EXPECT_EQ(q->g, first->g) << "width " << width;
    EXPECT_EQ(q->h, first->h) << "width " << width;
    EXPECT_EQ(q->h_scale, first->h_scale);
  }
  std::size_t ties = 0;
  for (std::size_t r = 100; r < n; r += 97) ties += (r % 41) % 2 == 1;
  EXPECT_GT(ties, 100u);
}

// The first bad row of a serial pass: the lowest, whichever chunk finds one
// first, a non-finite hessian counting like a gradient, in a chunk's body or
// in the rows past its last group of four.
TEST(Quantize, ReportsTheLowestNonFiniteRowAtEveryWidth) {
  struct Bad {
    bool hessian;
    std::size_t row;
    float value;
  };
  struct Case {
    std::size_t n;
    std::vector<Bad> bad;
    std::size_t first;
  };
  const std::size_t c = kHistChunkRows;
  const std::vector<Case> cases{
      {5 * c, {{false, 4 * c + 3, -INFINITY}, {true, 2 * c + 9, std::nanf("")}, {false, 2 * c + 700, NAN}}, 2 * c + 9},
      {4 * c + 7, {{true, 4 * c + 6, INFINITY}}, 4 * c + 6},
      {3, {{false, 2, NAN}}, 2}};
  for (const Case& k : cases) {
    std::vector<float> g(k.n, 0.25f), h(k.n, 1.0f);
    for (const Bad& b : k.bad) (b.hessian ? h : g)[b.row] = b.value;
    for (std::size_t width : kWidths) {
      auto q = in_pool(width, [&] { return quantize_grad_hess(g, h, 0, 0); });
      ASSERT_FALSE(q.has_value());
      EXPECT_EQ(to_string(q.error()),
                str_cat("invalid input: GradHess row ", k.first, " must be finite before quantization"))
          << "rows " << k.n << " width " << width;
    }
  }
}

// Every cell of a quantized record: the integer sum of its rows' quantized
// values times the reciprocal scale, the count, and the weight sum of the
// full pass (the same chunk order), whatever the task cut or pool width. The
// shapes reach the chunk-range tasks (one or two leaves, few axes), short
// runs (many leaves over few rows), the root, and axes narrower than the level.
struct QuantBuildCase {
  std::size_t n_rows;
  std::uint64_t n_leaves;
  std::size_t n_axes;
  bool from_counts;
};

class QuantHistograms : public ::testing::TestWithParam<QuantBuildCase> {};

TEST_P(QuantHistograms, MatchTheIntegerSumsAtEveryWidth) {
  const QuantBuildCase c = GetParam();
  std::vector<std::uint16_t> bins;
  for (std::size_t a = 0; a < c.n_axes + 1; ++a) bins.push_back(a % 3 == 0 ? 255 : (a % 3 == 1 ? 3 : 17));
  const Design d = random_design(c.n_rows + 5, bins, 13);
  const auto g = uniform(d.n_rows, 1, -2, 2), h = uniform(d.n_rows, 2, 0, 1), w = uniform(d.n_rows, 3, 0, 2);
  std::vector<std::uint8_t> leaf(d.n_rows);
  for (std::size_t r = 0; r < leaf.size(); ++r) leaf[r] = static_cast<std::uint8_t>((r * 7 + r / 3) % c.n_leaves);
  std::vector<std::uint32_t> rows;
  for (std::size_t r = 0; r < c.n_rows; ++r) rows.push_back(static_cast<std::uint32_t>((r * 5) % d.n_rows));
  std::vector<std::uint32_t> axes;
  for (std::size_t a = 0; a < c.n_axes; ++a) axes.push_back(static_cast<std::uint32_t>(c.n_axes - a));
  auto q = quantize_grad_hess(g, h, 3, 1);
  ASSERT_TRUE(q.has_value());
  const HistRows in{g, h, w, rows, leaf, c.n_leaves, c.from_counts};
  auto full = in_pool(1, [&] { return assemble_histograms(d.view(), in, axes); });
  ASSERT_TRUE(full.has_value());
  std::vector<std::int64_t> sg(full->g.size(), 0), sh(full->g.size(), 0);
  for (std::uint32_t r : rows)
    for (std::size_t p = 0; p < axes.size(); ++p) {
      const std::size_t cell = (leaf[r] * axes.size() + p) * full->n_bins + d.cols[axes[p]][r];
      sg[cell] += q->g[r];
      sh[cell] += q->h[r];
    }
  const double inv_g = 1.0 / static_cast<double>(q->g_scale), inv_h = 1.0 / static_cast<double>(q->h_scale);
  std::vector<double> want_g(sg.size()), want_h(sh.size());
  for (std::size_t i = 0; i < sg.size(); ++i) {
    want_g[i] = static_cast<double>(sg[i]) * inv_g;
    want_h[i] = static_cast<double>(sh[i]) * inv_h;
  }
  for (std::size_t width : kWidths) {
    auto got = in_pool(width, [&] { return assemble_quant_histograms(d.view(), *q, in, axes); });
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    EXPECT_EQ(got->count, full->count) << "width " << width;
    EXPECT_TRUE(bit_equal(got->wsum, full->wsum)) << "width " << width;
    EXPECT_TRUE(bit_equal(got->g, want_g)) << "width " << width;
    EXPECT_TRUE(bit_equal(got->h, want_h)) << "width " << width;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, QuantHistograms,
                         ::testing::Values(QuantBuildCase{0, 1, 3, false}, QuantBuildCase{1000, 1, 5, true},
                                           QuantBuildCase{300, 64, 4, false}, QuantBuildCase{40000, 1, 1, false},
                                           QuantBuildCase{40000, 2, 3, true}, QuantBuildCase{50000, 4, 3, false},
                                           QuantBuildCase{70000, 64, 8, true}, QuantBuildCase{90000, 16, 20, false}));

// The quantized passes' row faults, in chunked lists at every width: a code at
// or above the level's bin count (the bound of every axis there, so a code
// past its own axis's bins but inside the level's is counted), a leaf past
// the level, a row past the design or the quantized pairs.
TEST(QuantHistograms, ReportRowFaultsWithTheirTexts) {
  struct Fault {
    const char* name;
    std::uint64_t n_leaves;
    std::uint8_t leaf;  // of row 39000
    std::uint8_t code;  // of row 39000 on the narrow axis (3 bins; the level has 17)
    std::size_t pairs;  // quantized pairs kept
    std::uint32_t extra_row;  // appended to the list (0: none)
    const char* text;
  };
  const std::size_t n = 40000;
  const char* range = "internal bug: leaf or bin id out of quant histogram range";
  for (const Fault& f : {Fault{"code_of_the_level", 4, 1, 16, n, 0, nullptr},
                         Fault{"code_past_the_level", 4, 1, 17, n, 0, range},
                         Fault{"root_code", 1, 0, 200, n, 0, range}, Fault{"root_leaf", 1, 1, 1, n, 0, range},
                         Fault{"leaf_past_the_level", 8, 8, 1, n, 0, range},
                         Fault{"row_past_the_design", 4, 1, 1, n, n + 3, "internal bug: quant row out of column"},
                         Fault{"pairs_short", 4, 1, 1, n - 100, 0, "internal bug: qgh.g"}}) {
    Design d = random_design(n, {17, 3, 255}, 8);
    std::vector<std::uint8_t> leaf(n);
    for (std::size_t r = 0; r < n; ++r) leaf[r] = static_cast<std::uint8_t>(r % f.n_leaves);
    leaf[39000] = f.leaf;
    d.cols[1][39000] = f.code;
    const auto g = uniform(n, 1, -1, 1), h = uniform(n, 2, 0, 1);
    QuantGradHess q = *quantize_grad_hess(g, h, 0, 0);
    q.g.resize(f.pairs);
    std::vector<std::uint32_t> rows = iota_rows(n);
    if (f.extra_row != 0) rows.push_back(f.extra_row);
    const std::vector<std::uint32_t> axes{0, 1};
    for (std::size_t width : kWidths) {
      auto got = in_pool(width, [&] {
        return assemble_quant_histograms(d.view(), q, HistRows{g, h, {}, rows, leaf, f.n_leaves, true}, axes);
      });
      if (f.text == nullptr) {
        ASSERT_TRUE(got.has_value()) << f.name << ": " << to_string(got.error());
        const std::size_t cell = (1 * 2 + 1) * 17 + f.code;  // leaf 1, axis position 1
        EXPECT_EQ(got->count[cell], 1u) << f.name << " width " << width;
        continue;
      }
      ASSERT_FALSE(got.has_value()) << f.name;
      EXPECT_EQ(to_string(got.error()), f.text) << f.name << " width " << width;
    }
  }
}

// The quantized level record is the integer sums times the reciprocal scale,
// and its counts equal the full-precision counts.
TEST(QuantHistograms, CountsMatchFullAndSumsDequantizeExactly) {
  const Design d = random_design(50000, {255, 17, 3}, 9);
  const auto g = uniform(d.n_rows, 1, -2, 2), h = uniform(d.n_rows, 2, 0, 1), w = uniform(d.n_rows, 3, 0, 1);
  std::vector<std::uint8_t> leaf(d.n_rows);
  for (std::size_t r = 0; r < leaf.size(); ++r) leaf[r] = static_cast<std::uint8_t>(r % 4);
  const auto rows = iota_rows(d.n_rows);
  const std::vector<std::uint32_t> axes{2, 0, 1};
  auto q = quantize_grad_hess(g, h, 7, 3);
  ASSERT_TRUE(q.has_value());
  const HistRows in{g, h, w, rows, leaf, 4, false};
  auto full = assemble_histograms(d.view(), in, axes);
  ASSERT_TRUE(full.has_value());
  std::optional<LevelHistogram> first;
  for (std::size_t width : kWidths) {
    auto qh = in_pool(width, [&] { return assemble_quant_histograms(d.view(), *q, in, axes); });
    ASSERT_TRUE(qh.has_value()) << to_string(qh.error());
    EXPECT_EQ(qh->count, full->count);
    EXPECT_TRUE(bit_equal(qh->wsum, full->wsum));  // same chunk order for the float sums
    if (!first) first = *qh;
    EXPECT_TRUE(bit_equal(*qh, *first)) << "width " << width;
  }
  // Cell of leaf 1, axis position 1 (axis 0), bin 10, recomputed by hand.
  std::int64_t sg = 0;
  for (std::uint32_t r : rows)
    if (leaf[r] == 1 && d.cols[0][r] == 10) sg += q->g[r];
  const std::size_t cell = (1 * 3 + 1) * 255 + 10;
  EXPECT_EQ(first->g[cell], static_cast<double>(sg) * (1.0 / static_cast<double>(q->g_scale)));
}

// ---- level builds and subtraction ----

struct LevelCase {
  bool quantized;
  bool weighted;
  std::size_t n_rows;
};

class LevelHistograms : public ::testing::TestWithParam<LevelCase> {};

// Four levels with and without subtraction: equal counts, derived + counted
// sibling equal to the parent, and bit-identical records across widths.
TEST_P(LevelHistograms, SubtractionAgreesWithCounting) {
  const LevelCase c = GetParam();
  const Design d = random_design(c.n_rows, {40, 255, 9, 2}, 21);
  const auto g = uniform(d.n_rows, 1, -1, 1), h = uniform(d.n_rows, 2, 0.1f, 1), w = uniform(d.n_rows, 3, 0, 1);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = 0; r < d.n_rows; r += (r % 3 == 0 ? 2 : 1)) rows.push_back(r);
  auto q = quantize_grad_hess(g, h, 1, 0);
  ASSERT_TRUE(q.has_value());
  std::vector<std::uint8_t> leaf(d.n_rows, 0);
  std::mt19937_64 rng(5);
  std::vector<std::uint8_t> bits(d.n_rows);
  for (auto& b : bits) b = static_cast<std::uint8_t>(rng());
  const std::vector<std::uint32_t> axes{0, 1, 2, 3};
  std::optional<LevelHistogram> parent;
  for (std::uint64_t level = 0; level < 4; ++level) {
    for (std::uint32_t r : rows) leaf[r] = static_cast<std::uint8_t>(bits[r] & ((1u << level) - 1));
    const HistRows in{g, h, w, rows, leaf, 1, !c.weighted};
    std::optional<LevelHistogram> with_sub;
    for (std::size_t width : kWidths) {
      LevelBuild lb{level, axes, std::nullopt, true, &*q, c.quantized};
      if (parent) lb.parent = ParentLevel{&*parent, axes};
      auto got = in_pool(width, [&] { return build_level_histograms(d.view(), in, lb); });
      ASSERT_TRUE(got.has_value()) << to_string(got.error());
      if (!with_sub) with_sub = *got;
      EXPECT_TRUE(bit_equal(*got, *with_sub)) << "level " << level << " width " << width;
    }
    if (level > 0) {
      // Leaf counts handed over by the partition, and the smaller children
      // grouped as they are written: the same record, and the grouping the
      // level's own scan would make.
      const std::size_t n_ids = std::size_t{1} << level;
      ChunkLeafCounts counts{{}, n_ids, rows, leaf};
      counts.counts.assign(((rows.size() + kHistChunkRows - 1) / kHistChunkRows) * n_ids, 0);
      for (std::size_t i = 0; i < rows.size(); ++i) ++counts.counts[(i / kHistChunkRows) * n_ids + leaf[rows[i]]];
      for (std::size_t width : kWidths) {
        std::optional<SiblingRows> sib;
        hist_fold::ScanShare share;
        LevelBuild fused{level, axes, std::nullopt, true, &*q, c.quantized, &sib, &share};
        fused.parent = ParentLevel{&*parent, axes};
        fused.counts = &counts;
        auto got = in_pool(width, [&] { return build_level_histograms(d.view(), in, fused); });
        ASSERT_TRUE(got.has_value()) << to_string(got.error());
        EXPECT_TRUE(bit_equal(*got, *with_sub)) << "handed-over counts, level " << level << " width " << width;
        ASSERT_TRUE(sib.has_value());
        const std::size_t chunk = hist_fold::chunk_rows_for(sib->rows.size());
        hist_fold::PassBuffers* kept_buf = nullptr;
        auto kept = share.scan(sib->rows, leaf, chunk, n_ids, kept_buf);
        hist_fold::PassBuffers fresh_buf;
        auto fresh = hist_fold::scan_rows(sib->rows, leaf, chunk, n_ids, fresh_buf);
        ASSERT_TRUE(kept.has_value() && fresh.has_value());
        ASSERT_TRUE(std::equal(kept->ix.bounds.begin(), kept->ix.bounds.end(), fresh->ix.bounds.begin(),
                               fresh->ix.bounds.end()));
        EXPECT_TRUE(std::equal(kept_buf->grouped.begin(), kept_buf->grouped.begin() + sib->rows.size(),
                               fresh_buf.grouped.begin()));
        EXPECT_EQ(kept->max_row, fresh->max_row);
        EXPECT_EQ(kept->max_leaf, fresh->max_leaf);
      }
    }
    LevelBuild off{level, axes, std::nullopt, false, &*q, c.quantized};
    if (parent) off.parent = ParentLevel{&*parent, axes};
    auto counted = build_level_histograms(d.view(), in, off);
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(with_sub->count, counted->count) << "level " << level;
    if (parent) {
      const std::uint64_t half = 1u << (level - 1), na = 4, nb = with_sub->n_bins;
      for (std::uint64_t j = 0; j < half; ++j)
        for (std::uint64_t p = 0; p < na; ++p)
          for (std::uint64_t b = 0; b < nb; ++b)
            ASSERT_EQ(with_sub->count[(j * na + p) * nb + b] + with_sub->count[((j + half) * na + p) * nb + b],
                      parent->count[(j * na + p) * nb + b]);
    }
    parent = *with_sub;
  }
}

INSTANTIATE_TEST_SUITE_P(Precisions, LevelHistograms,
                         ::testing::Values(LevelCase{false, false, 40000}, LevelCase{false, true, 40000},
                                           LevelCase{false, false, 150000}, LevelCase{true, false, 150000},
                                           LevelCase{true, false, 40000}, LevelCase{true, true, 3000}));

TEST(SubtractSibling, ShapeTextsAreExact) {
  auto parent = alloc_histograms(4, 2, 3);
  auto child = alloc_histograms(6, 2, 3);
  ASSERT_TRUE(parent && child);
  const std::vector<std::uint64_t> map{0, 1};
  auto r = subtract_sibling_into(*child, *parent, {}, map);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), "shape mismatch: subtract_sibling_into: child n_leaves 6 != 2\u00b7parent 4");
  auto child8 = alloc_histograms(8, 2, 4);
  auto r2 = subtract_sibling_into(*child8, *parent, {}, std::vector<std::uint64_t>{0});
  EXPECT_EQ(to_string(r2.error()), "shape mismatch: subtract_sibling_into: child n_axes 2 != axis_map len 1");
  auto r3 = subtract_sibling_into(*child8, *parent, {}, map);
  EXPECT_EQ(to_string(r3.error()), "shape mismatch: subtract_sibling_into: child n_bins 4 > parent n_bins 3");
}

}  // namespace
}  // namespace vostrel
