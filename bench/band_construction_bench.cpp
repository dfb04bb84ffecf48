// Speed of band construction: build_bands on pair tables of 60 x 60 merged cells
// at mid ladder states (7 and 6: 23 and 15 cuts) with 60,000 selection rows and
// 20,000 pseudo rows, on one thread; then combined_move over 200 such tables at
// the given widths (results compared bit for bit).
//   band_construction_bench [widths...]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "banding/band_construction.hpp"
#include "banding/block_priors.hpp"
#include "parallel/parallel.hpp"

#include "bench_support.hpp"

using namespace vostrel;
using namespace vostrel::banding;

// Builds fixed-seed random inputs, then times two calls on them. Each table covers two raw
// features and is wrapped in a source that points back to it; the value each selection and pseudo
// row takes from each table is looked up before timing starts. The first timing runs build_bands
// over the tables on a one-thread pool, the second runs combined_move at each requested width. The
// first width's result is the reference, and a width whose bits differ ends the run with exit code
// 1.
int main(int argc, char** argv) {
  std::vector<std::size_t> widths;
  for (int i = 1; i < argc; ++i) widths.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
  if (widths.empty()) widths = {1, 8};

  constexpr std::uint64_t kRaw = 40, kCells = 60, kSel = 60000, kPseudo = 20000, kTables = 200;
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);

  // Sized once here and not grown later, because each source keeps a pointer to its element; a
  // reallocation would leave those pointers dangling.
  std::vector<EffectTable> tables(kTables);
  std::vector<BandSource> sources;
  for (std::uint64_t t = 0; t < kTables; ++t) {
    const std::uint32_t a = static_cast<std::uint32_t>(t % kRaw);
    // The offset from a is 1, 8, 15, 22 or 29 as t passes each multiple of 40, so b differs from a
    // and no unordered pair repeats. For t = 40, a is 0 and b is 8; for t = 199, a is 39 and b is
    // (39 + 1 + 28) % 40 = 28.
    const std::uint32_t b = static_cast<std::uint32_t>((a + 1 + t / kRaw * 7) % kRaw);
    EffectTable& table = tables[t];
    // The smaller raw id comes first, so axis 0 of the table is the lower feature even when b
    // wraps below a.
    for (const std::uint32_t r : {std::min(a, b), std::max(a, b)}) {
      AxisId axis;
      axis.raw = r;
      axis.cells = kCells;
      table.axes.push_back(axis);
      table.u.push_back(FeatureId{r});
    }
    std::vector<double> values(kCells * kCells);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.05 * static_cast<double>(i)) + 0.2 * unit(rng);
    table.values = bench::must(Tensor::from_values(std::vector<std::uint64_t>{kCells, kCells}, std::move(values)),
                               "table values");
    BandSource s;
    s.raw_ids = {table.axes[0].raw, table.axes[1].raw};
    s.cells = {kCells, kCells};
    s.axes = table.axes;
    s.dense = &table;
    s.u = table.u;
    sources.push_back(s);
  }

  BandingContext ctx;
  for (std::uint64_t t = 0; t < kTables; ++t) ctx.prefix_caches.push_back(std::make_unique<PrefixCacheCell>());
  ctx.sources = sources;
  for (std::uint64_t r = 0; r < kRaw; ++r) {
    std::vector<std::uint32_t> order(kCells);
    for (std::uint32_t c = 0; c < kCells; ++c) order[c] = c;
    // Cell 0 keeps the first place; just the other 59 cells are permuted.
    std::shuffle(order.begin() + 1, order.end(), rng);
    ctx.axis_orders.push_back(order);
    ctx.measures.push_back(std::vector<double>(kCells, 1.0 / kCells));
    // Each half gets its own shuffle of the 58 cut positions 2 to 59 for this raw feature.
    for (auto& half : ctx.master_cuts) {
      std::vector<std::uint32_t> cuts;
      for (std::uint32_t p = 2; p < kCells; ++p) cuts.push_back(p);
      std::shuffle(cuts.begin(), cuts.end(), rng);
      half.push_back(cuts);
    }
  }
  // Cells are stored by raw feature first and row second, which is the order values_at indexes
  // them in.
  auto fill_rows = [&](BandRows& rows, std::uint64_t n) {
    rows.cells.assign(kRaw, std::vector<std::uint32_t>(n));
    for (auto& col : rows.cells)
      for (auto& c : col) c = static_cast<std::uint32_t>(rng() % kCells);
  };
  fill_rows(ctx.selection_set, kSel);
  fill_rows(ctx.pseudo_set, kPseudo);
  std::uniform_real_distribution<double> curvature(0.1, 2.0);
  ctx.selection_set.weights.resize(kSel);
  for (auto& w : ctx.selection_set.weights) w = curvature(rng);
  ctx.half_of.resize(kSel);
  for (std::uint64_t p = 0; p < kSel; ++p) ctx.half_of[p] = p >= kSel / 2 ? 1 : 0;
  double w0 = 0.0, w1 = 0.0;
  for (std::uint64_t p = 0; p < kSel; ++p) (ctx.half_of[p] ? w1 : w0) += ctx.selection_set.weights[p];
  ctx.total_weight = w0 + w1;
  // The pseudo rows together carry 1% of each half's selection weight, spread evenly over the
  // 20,000 rows.
  ctx.pseudo_weight = {0.01 * w0 / kPseudo, 0.01 * w1 / kPseudo};
  ctx.pseudo_set.weights.assign(kPseudo, 0.01 * ctx.total_weight / kPseudo);
  // Looks up a table's value at each row's pair of cells and narrows it to float, keeping row
  // order.
  auto values_at = [&](const BandSource& s, const BandRows& rows) {
    std::vector<float> out(rows.n_rows());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint64_t cells[] = {rows.cells[s.raw_ids[0]][i], rows.cells[s.raw_ids[1]][i]};
      out[i] = static_cast<float>(bench::must(source_value_at(s, cells), "row value"));
    }
    return out;
  };
  for (const BandSource& s : ctx.sources) {
    ctx.selection_values.push_back(values_at(s, ctx.selection_set));
    ctx.pseudo_values.push_back(values_at(s, ctx.pseudo_set));
  }
  const std::vector<std::vector<std::uint8_t>> states(kTables, std::vector<std::uint8_t>{7, 6});

  // One thread: every table once per run, one reused scratch.
  auto one_pool = parallel::build_pool(1);
  if (!one_pool) return 1;
  parallel::Pool* one = one_pool->get();
  BlockScratch scratch;
  const double s_bands = bench::best_of_three([&] {
    return parallel::install(*one, [&] {
      for (std::uint64_t t = 0; t < kTables; ++t)
        if (!build_bands(ctx, t, states[t], scratch)) return false;
      return true;
    });
  });
  std::printf("build_bands: 60 x 60 pair at states (7, 6), %llu selection + %llu pseudo rows: %.3f ms per call\n",
              static_cast<unsigned long long>(kSel), static_cast<unsigned long long>(kPseudo),
              1e3 * s_bands / kTables);

  double reference = 0.0;
  bool first = true;
  for (const std::size_t width : widths) {
    auto built = parallel::build_pool(width);
    if (!built) return 1;
    parallel::Pool* pool = built->get();
    double got = 0.0;
    const double s = bench::best_of_three([&] {
      auto r = parallel::install(*pool, [&] { return combined_move(ctx, states, kTables); });
      if (!r) return false;
      got = *r;
      return true;
    });
    if (first) reference = got;
    first = false;
    // Compares bits rather than using ==, which would accept 0.0 against -0.0 and reject a NaN
    // against itself.
    if (std::memcmp(&got, &reference, sizeof got) != 0) {
      std::fprintf(stderr, "combined_move differs at width %zu\n", width);
      return 1;
    }
    std::printf("combined_move: %llu tables, width %zu: %.1f ms (value %.6g)\n",
                static_cast<unsigned long long>(kTables), width, 1e3 * s, got);
  }
  return 0;
}
