/*
 * Checks values, block means and block sums of banded effects against hand-worked numbers and
 * against each other. The central idea is a twin: the same random effect is held as boxes and as a
 * dense table, so the direct route and the prefix route must give the same answer for every block.
 * Band maps turn into cells per band, which block_prior_mean averages by measure, while
 * prior_bands gives the sums before division. The prefix route also fills a cache in the context,
 * which concurrent callers share and which must stay empty after a failed fill.
 */
#include "banding/block_priors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "banding/band_maps.hpp"
#include "banding_fixtures.hpp"
#include "parallel/parallel.hpp"

namespace vostrel::banding {
namespace VOSTREL_TEST_SCOPE {

using test::expect_internal;
using test::index_error;

// Cells marked low take y, which is p[1], and the others take x, which is p[0].
FactoredBox one_axis_box(double x, double y, std::vector<bool> low) {
  FactoredBox b;
  b.p = {x, y};
  b.low = {std::move(low)};
  return b;
}

TEST(SourceValueAt, DenseSparseBandedAndFactored) {
  // A banded dense table: merged cells 0..3 map onto coordinates 0,0,1,1.
  EffectTable banded = test::dense_table({0}, {2}, {10.0, 20.0});
  banded.axes[0].band_of = std::vector<std::uint32_t>{0, 0, 1, 1};
  const BandSource bs = test::dense_source(banded);
  const double want[] = {10.0, 10.0, 20.0, 20.0};
  // The query is a merged cell, which goes through band_of before the table is read: cell 2 maps
  // to coordinate 1 and reads 20.
  for (std::uint64_t c = 0; c < 4; ++c) EXPECT_EQ(source_value_at(bs, std::vector<std::uint64_t>{c}).value(), want[c]);
  expect_internal(source_value_at(bs, std::vector<std::uint64_t>{4}).error(), index_error("existing band map"));

  // A sparse table reads 0 where no entry is stored.
  EffectTable sparse = test::dense_table({0, 1}, {3, 2}, std::vector<double>(6, 0.0));
  // Entries pair a flat row-major index with a value. In a 3 by 2 table, index 1 is (0, 1) and
  // index 4 is (2, 0).
  sparse.values.data = Tensor::Sparse{{{1, 1.5}, {4, -2.0}}};
  const BandSource ss = test::dense_source(sparse);
  const std::vector<double> sparse_want = {0.0, 1.5, 0.0, 0.0, -2.0, 0.0};
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 2; ++j)
      EXPECT_EQ(source_value_at(ss, std::vector<std::uint64_t>{i, j}).value(), sparse_want[i * 2 + j]);
  // Beyond an extent, or the wrong rank: 0, not an error.
  EXPECT_EQ(source_value_at(ss, std::vector<std::uint64_t>{3, 0}).value(), 0.0);
  EXPECT_EQ(source_value_at(ss, std::vector<std::uint64_t>{1}).value(), 0.0);

  // One box on one axis: corner 1 (bit 0 set) is the low side.
  const std::vector<FactoredBox> boxes = {one_axis_box(2.0, 7.0, {true, false, true})};
  const BandSource fs = test::factored_source({0}, {3}, boxes);
  // Cell 0 is low and reads p[1] = 7, cell 1 is not and reads p[0] = 2. Cell 3 lies beyond the
  // mask, which is an error here, unlike an index beyond a sparse table's extent.
  EXPECT_EQ(source_value_at(fs, std::vector<std::uint64_t>{0}).value(), 7.0);
  EXPECT_EQ(source_value_at(fs, std::vector<std::uint64_t>{1}).value(), 2.0);
  expect_internal(source_value_at(fs, std::vector<std::uint64_t>{3}).error(), index_error("box mask"));
}

TEST(BlockPriorMean, OneBoxIsTheLowAndHighSideMix) {
  const double x = 2.0, y = 7.0;
  const std::vector<FactoredBox> boxes = {one_axis_box(x, y, {true, false, true, true, false})};
  BandingContext ctx = test::context_for({test::factored_source({0}, {5}, boxes)}, {5});
  ctx.measures[0] = {0.1, 0.2, 0.3, 0.15, 0.25};
  // The entry for cell c is its position on the axis: cell 3 sits at position 4 and cell 2 at
  // position 1.
  ctx.axis_orders[0] = {0, 3, 1, 4, 2};
  // Positions 0 | 1..2 | 3..4: cells {0}, {2, 4}, {1, 3}.
  const auto m = axis_band_map(std::vector<std::uint32_t>{3}, UINT64_MAX, ctx.axis_orders[0]).value();
  const std::vector<std::vector<std::uint32_t>> maps = {m.map};
  const auto bands = band_ranges_and_cells(ctx, 0, maps).value();
  const double mean1 = block_prior_mean(ctx, 0, std::vector<std::uint64_t>{1}, bands).value();
  // Block 1 holds cell 2 (low, mass 0.3, value 7) and cell 4 (mass 0.25, value 2), so the mean is
  // 2.6 / 0.55, about 4.73.
  EXPECT_NEAR(mean1, (y * 0.3 + x * 0.25) / 0.55, 1e-15);
  const double mean2 = block_prior_mean(ctx, 0, std::vector<std::uint64_t>{2}, bands).value();
  // Block 2 holds cell 3 (low, mass 0.15, value 7) and cell 1 (mass 0.2, value 2), so the mean is
  // 1.45 / 0.35, about 4.14.
  EXPECT_NEAR(mean2, (y * 0.15 + x * 0.2) / 0.35, 1e-15);

  // A block of massless cells has prior mean 0; so does a band beyond the ranges.
  ctx.measures[0] = {0.1, 0.2, 0.0, 0.15, 0.0};
  // The calls above used ctx with the old measure, and its prefix cache is filled only once. A new
  // context starts with an empty cache and so sees the new measure.
  BandingContext fresh = test::context_for({test::factored_source({0}, {5}, boxes)}, {5});
  fresh.measures = ctx.measures;
  fresh.axis_orders = ctx.axis_orders;
  EXPECT_EQ(block_prior_mean(fresh, 0, std::vector<std::uint64_t>{1}, bands).value(), 0.0);
  EXPECT_EQ(block_prior_mean(fresh, 0, std::vector<std::uint64_t>{9}, bands).value(), 0.0);
  const auto t = test::dense_table({0}, {5}, {1.0, 2.0, 3.0, 4.0, 5.0});
  BandingContext dense = test::context_for({test::dense_source(t)}, {5});
  dense.measures = ctx.measures;
  dense.axis_orders = ctx.axis_orders;
  EXPECT_EQ(block_prior_mean(dense, 0, std::vector<std::uint64_t>{1}, bands).value(), 0.0);
  // The context has a single source and therefore a single cache, so source 1 is out of range.
  expect_internal(block_prior_mean(dense, 1, std::vector<std::uint64_t>{1}, bands).error(), index_error("prefix cache"));
}

// A random factored effect and the same values as a dense table, on shuffled
// axis orders, random measures and random band maps.
struct Twin {
  std::vector<FactoredBox> boxes;
  EffectTable dense;
  // Its sources point at dense and boxes above, so they must stay alive as long as this context,
  // or any context given copies of its sources, is in use.
  BandingContext ctx;
  std::vector<std::vector<std::uint32_t>> maps;
  std::vector<std::uint64_t> counts;
};

Twin make_twin(std::size_t order, std::mt19937_64& rng) {
  Twin tw;
  std::vector<std::uint32_t> raws, cells32;
  std::vector<std::uint64_t> cells, raw_cells;
  for (std::size_t k = 0; k < order; ++k) {
    raws.push_back(static_cast<std::uint32_t>(k));
    // Between 2 and 7 cells per axis, so every axis has at least one cell besides cell 0.
    const std::uint64_t n = 2 + rng() % 6;
    cells.push_back(n);
    cells32.push_back(static_cast<std::uint32_t>(n));
    raw_cells.push_back(n);
  }
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  const std::size_t n_boxes = 1 + rng() % 4;
  for (std::size_t b = 0; b < n_boxes; ++b) {
    FactoredBox box;
    // One value for each low or high choice per axis, hence 2^order corners: 8 for three axes.
    // Some are set to 0 to include corners that add nothing.
    for (std::size_t c = 0; c < (std::size_t{1} << order); ++c) box.p.push_back(rng() % 5 == 0 ? 0.0 : u(rng));
    for (std::size_t k = 0; k < order; ++k) {
      std::vector<bool> low(cells[k]);
      // Elements of vector<bool> are proxies, so auto&& is needed to write through them.
      for (auto&& f : low) f = rng() % 2 == 0;
      box.low.push_back(low);
    }
    tw.boxes.push_back(box);
  }
  const BandSource fs = test::factored_source(raws, cells, tw.boxes);
  std::uint64_t total = 1;
  for (const auto n : cells) total *= n;
  std::vector<double> values;
  std::vector<std::uint64_t> at(order, 0);
  for (std::uint64_t i = 0; i < total; ++i) {
    // Splits the flat index into one cell per axis, last axis first, to match the row-major layout
    // of dense_table. With cells {2, 3}, index 5 becomes (1, 2).
    std::uint64_t rest = i;
    for (std::size_t k = order; k-- > 0;) {
      at[k] = rest % cells[k];
      rest /= cells[k];
    }
    // The dense values are read from the boxes cell by cell, so the two forms hold identical
    // numbers and later differences come from the averaging routes alone.
    values.push_back(source_value_at(fs, at).value());
  }
  tw.dense = test::dense_table(raws, cells32, values);
  // Source 0 is the dense form and source 1 the factored one; the tests below rely on this order.
  tw.ctx = test::context_for({test::dense_source(tw.dense), test::factored_source(raws, cells, tw.boxes)}, raw_cells);
  std::uniform_real_distribution<double> m(0.0, 1.0);
  for (std::size_t k = 0; k < order; ++k) {
    tw.ctx.axis_orders[k] = test::shuffled_order(static_cast<std::uint32_t>(cells[k]), rng);
    // About one cell in six has no mass, and the measures are not normalised, so the routes must
    // also agree when the total is not 1.
    for (auto& w : tw.ctx.measures[k]) w = rng() % 6 == 0 ? 0.0 : m(rng);
    std::vector<std::uint32_t> cuts;
    // Cuts start at position 2 because position 0 already forms a band of its own. The shuffle
    // hands them over unsorted.
    for (std::uint32_t p = 2; p < cells[k]; ++p) cuts.push_back(p);
    std::shuffle(cuts.begin(), cuts.end(), rng);
    const auto bm = axis_band_map(cuts, rng() % 4, tw.ctx.axis_orders[k]).value();
    tw.maps.push_back(bm.map);
    tw.counts.push_back(bm.count);
  }
  return tw;
}

// Relative tolerance with a floor of 1, so values close to zero are compared absolutely: 1e-12 for
// small numbers, 1e-9 around 1000.
void expect_close(double a, double b) {
  EXPECT_LE(std::abs(a - b), 1e-12 * std::max({1.0, std::abs(a), std::abs(b)})) << a << " vs " << b;
}

TEST(BlockPriorMean, DirectAndPrefixRoutesAgree) {
  std::mt19937_64 rng(2024);
  for (int trial = 0; trial < 40; ++trial) {
    // Cycles through orders 2, 3 and 4.
    const std::size_t order = 2 + static_cast<std::size_t>(trial % 3);
    Twin tw = make_twin(order, rng);
    const auto dense_bands = band_ranges_and_cells(tw.ctx, 0, tw.maps).value();
    const auto fact_bands = band_ranges_and_cells(tw.ctx, 1, tw.maps).value();
    const auto dense_prior = prior_bands(tw.ctx.sources[0], tw.maps, tw.counts, tw.ctx.measures).value();
    const auto fact_prior = prior_bands(tw.ctx.sources[1], tw.maps, tw.counts, tw.ctx.measures).value();
    ASSERT_EQ(dense_prior.size(), fact_prior.size());
    std::vector<std::uint64_t> block(order, 0);
    for (std::uint64_t label = 0; label < dense_prior.size(); ++label) {
      // Splits the label into one band per axis, last axis fastest, the order in which prior_bands
      // lays out its sums.
      std::uint64_t rest = label;
      for (std::size_t k = order; k-- > 0;) {
        block[k] = rest % tw.counts[k];
        rest /= tw.counts[k];
      }
      const double direct = block_prior_mean(tw.ctx, 0, block, dense_bands).value();
      const double prefix = block_prior_mean(tw.ctx, 1, block, fact_bands).value();
      expect_close(direct, prefix);
      expect_close(dense_prior[label], fact_prior[label]);
      // The block sum is the prior mean times the block's prior mass.
      double mass = 1.0;
      for (std::size_t k = 0; k < order; ++k) {
        double band_mass = 0.0;
        for (const auto c : dense_bands.cells[k][block[k]]) band_mass += tw.ctx.measures[k][c];
        mass *= band_mass;
      }
      // Also holds for a block without mass, where the mean is defined as 0 and the sum is 0 too.
      expect_close(dense_prior[label], direct * mass);
    }
  }
}

TEST(BlockPriorMean, BandedDenseTableIsAddressedByMergedCell) {
  // Coordinates 0,1 over merged cells 0..3: the direct route reads through band_of.
  EffectTable banded = test::dense_table({0}, {2}, {10.0, 20.0});
  banded.axes[0].band_of = std::vector<std::uint32_t>{0, 0, 1, 1};
  BandingContext ctx = test::context_for({test::dense_source(banded)}, {4});
  ctx.measures[0] = {0.25, 0.25, 0.1, 0.4};
  const std::vector<std::vector<std::uint32_t>> maps = {{0, 1, 1, 1}};
  const auto bands = band_ranges_and_cells(ctx, 0, maps).value();
  // Band 1 holds merged cells 1, 2 and 3: 0.25 * 10 + 0.1 * 20 + 0.4 * 20 = 12.5, divided by the
  // mass 0.75.
  EXPECT_NEAR(block_prior_mean(ctx, 0, std::vector<std::uint64_t>{1}, bands).value(), (2.5 + 2.0 + 8.0) / 0.75, 1e-13);
  const auto prior = prior_bands(ctx.sources[0], maps, std::vector<std::uint64_t>{2}, ctx.measures).value();
  EXPECT_NEAR(prior[0], 2.5, 1e-15);
  // The same 12.5 as in the mean above, but not divided by the mass.
  EXPECT_NEAR(prior[1], 2.5 + 2.0 + 8.0, 1e-13);
}

TEST(PrefixCache, FilledOnceAndSharedByConcurrentWorkers) {
  std::mt19937_64 rng(5);
  Twin tw = make_twin(4, rng);
  const auto bands = band_ranges_and_cells(tw.ctx, 1, tw.maps).value();
  const std::uint64_t n_blocks = checked_block_count(tw.counts).value();
  // The block depends only on the call number i, so the serial and the parallel run ask the same
  // question at the same index.
  auto mean_of = [&](BandingContext& ctx, std::size_t i) -> Result<double> {
    std::uint64_t rest = (i * 7919) % n_blocks;
    std::vector<std::uint64_t> block(tw.counts.size());
    for (std::size_t k = block.size(); k-- > 0;) {
      block[k] = rest % tw.counts[k];
      rest /= tw.counts[k];
    }
    return block_prior_mean(ctx, 1, block, bands);
  };
  const std::size_t calls = 400;
  std::vector<double> serial;
  {
    // Uses a context of its own, so the reference values come from a cache filled by one thread.
    // The empty cell list leaves orders and measures to be copied from the twin.
    BandingContext one = test::context_for(tw.ctx.sources, {});
    one.axis_orders = tw.ctx.axis_orders;
    one.measures = tw.ctx.measures;
    for (std::size_t i = 0; i < calls; ++i) serial.push_back(mean_of(one, i).value());
  }
  auto pool = parallel::build_pool(8);
  ASSERT_TRUE(pool.has_value());
  for (int round = 0; round < 5; ++round) {
    // Each round needs an untouched cache: with one that is already filled, the workers would no
    // longer compete for the first fill.
    BandingContext shared = test::context_for(tw.ctx.sources, {});
    shared.axis_orders = tw.ctx.axis_orders;
    shared.measures = tw.ctx.measures;
    const auto got = parallel::install(**pool, [&] {
      return parallel::collect(calls, [&](std::size_t i) { return mean_of(shared, i); });
    });
    ASSERT_TRUE(got.has_value());
    // Exact equality, because whichever worker fills the cache, every call must read the same
    // numbers as in the serial run.
    EXPECT_EQ(*got, serial);
    EXPECT_TRUE(shared.prefix_caches[1]->filled());
  }

  // A measure one entry short: the fill fails, stores nothing, and fails again.
  BandingContext broken = test::context_for(tw.ctx.sources, {});
  broken.axis_orders = tw.ctx.axis_orders;
  broken.measures = tw.ctx.measures;
  // The twin has four axes, so axis 2 is in use and its last cell now has no mass to read.
  broken.measures[2].pop_back();
  // The second attempt shows that an error is not remembered as a filled cache; the fill is tried
  // again and fails in the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    expect_internal(mean_of(broken, 0).error(), index_error("measure"));
    EXPECT_FALSE(broken.prefix_caches[1]->filled());
  }
}

TEST(PriorBands, Failures) {
  const auto t = test::dense_table({0, 1}, {2, 2}, {1.0, 2.0, 3.0, 4.0});
  const BandSource s = test::dense_source(t);
  const std::vector<std::vector<std::uint32_t>> maps = {{0, 1}, {0, 1}};
  const std::vector<std::uint64_t> counts = {2, 2};
  const std::vector<std::vector<double>> short_measure = {{0.5, 0.5}, {0.5}};
  expect_internal(prior_bands(s, maps, counts, short_measure).error(), index_error("prior measure"));
  const std::vector<std::vector<double>> measures = {{0.5, 0.5}, {0.5, 0.5}};
  const std::vector<std::vector<std::uint32_t>> short_map = {{0, 1}, {0}};
  expect_internal(prior_bands(s, short_map, counts, measures).error(), index_error("prior band"));
  const std::vector<std::vector<std::uint32_t>> wide_map = {{0, 1}, {0, 2}};
  // Band 2 lies outside a count of 2. The dense source reports this as "prior block", while the
  // factored source below reports the same mistake as "prior band mass".
  expect_internal(prior_bands(s, wide_map, counts, measures).error(), index_error("prior block"));
  const std::vector<FactoredBox> boxes = {one_axis_box(1.0, 2.0, {true, false})};
  const std::vector<std::vector<std::uint32_t>> map1 = {{0, 2}};
  expect_internal(prior_bands(test::factored_source({0}, {2}, boxes), map1, std::vector<std::uint64_t>{2}, measures)
                      .error(),
                  index_error("prior band mass"));
  // 2^40 * 2^30 is 2^70, too large for 64 bits, so the product has to be rejected before it is
  // used as a size.
  const std::vector<std::uint64_t> huge = {std::uint64_t{1} << 40, std::uint64_t{1} << 30};
  expect_internal(prior_bands(s, maps, huge, measures).error(), "banding: block count exceeds 64 bits");
}

}  // namespace
}  // namespace vostrel::banding
