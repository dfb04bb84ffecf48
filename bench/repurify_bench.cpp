// Speed of re-purifying a banded dense bank: 40 raw features of 61 merged cells,
// each banded into 30 bands (the missing cell on its own), 200 pair tables of
// 30 x 30 bands plus the 40 main effects on the same bands, random values and
// supports. repurify_bank under Uniform (no mass) and under ProductMarginals
// with per-cell mass, best of three; the two pool widths give the same bank.
//   repurify_bench [pairs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "banding/repurify.hpp"
#include "parallel/parallel.hpp"

#include "bench_support.hpp"

using namespace vostrel;

namespace {

// Builds one random banded bank from a fixed seed and times repurify_bank on it under two
// reference measures, each at pool widths 1 and 8. main draws one cell-to-band map per raw feature
// and hands it to banded_axis; table_on then fills a table over one or two such axes, so the main
// and the pairs of a raw feature share the same bands. The bank and the masses come from a single
// generator, which makes the order of the drawing steps part of the input.
constexpr std::uint32_t kRaw = 40, kCells = 61, kBands = 30;

AxisId banded_axis(std::uint32_t raw, const std::vector<std::uint32_t>& band_of) {
  AxisId a;
  a.raw = raw;
  // 61 cells take 59 borders, 0.5 to 58.5: these part the 60 value cells, and the missing cell
  // needs none.
  for (std::uint32_t k = 0; k + 2 < kCells; ++k) a.borders.push_back(static_cast<float>(k) + 0.5f);
  a.cells = kBands;
  a.band_of = band_of;
  return a;
}

EffectTable table_on(std::vector<AxisId> axes, std::mt19937_64& rng) {
  EffectTable t;
  std::vector<std::uint64_t> ext;
  std::uint64_t n = 1;
  for (const AxisId& a : axes) {
    t.u.push_back(FeatureId{a.raw});
    ext.push_back(a.cells);
    // Extents count bands, not merged cells: a main gets 30 values, a pair 30 x 30 = 900.
    n *= a.cells;
  }
  std::normal_distribution<double> value(0.0, 0.3);
  std::uniform_real_distribution<double> mass(0.0, 50.0);
  std::vector<double> v(n), s(n);
  for (auto& x : v) x = value(rng);
  for (auto& x : s) x = mass(rng);
  t.axes = std::move(axes);
  t.values = bench::must(Tensor::from_values(ext, std::move(v)), "values");
  t.support = bench::must(Tensor::from_values(ext, std::move(s)), "support");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_pairs = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 200;
  std::mt19937_64 rng(3);
  std::vector<std::vector<std::uint32_t>> band_of(kRaw, std::vector<std::uint32_t>(kCells, 0));
  for (auto& map : band_of) {
    // 29 cut positions among cells 2..60: bands of uneven width, in cell order.
    std::vector<std::uint32_t> cells;
    for (std::uint32_t c = 2; c < kCells; ++c) cells.push_back(c);
    std::shuffle(cells.begin(), cells.end(), rng);
    // The kBands - 2 = 28 cuts split cells 1..60 into bands 1..29; with band 0, kept by cell 0
    // alone, that makes 30. Cell 1 is never a cut, so band 1 is not empty.
    std::set<std::uint32_t> cuts(cells.begin(), cells.begin() + (kBands - 2));
    std::uint32_t band = 1;
    for (std::uint32_t c = 1; c < kCells; ++c) {
      // A cut cell opens the next band: with cuts 3 and 5, cells 1 and 2 get band 1, cells 3 and 4
      // band 2, and cell 5 band 3.
      if (cuts.count(c)) ++band;
      map[c] = band;
    }
  }
  TableBank bank;
  bank.f0 = 0.1;
  bank.w = RefMeasure::product_marginals(1.0f);
  for (std::uint32_t r = 0; r < kRaw; ++r) {
    BorderGrid g;
    for (std::uint32_t k = 0; k + 2 < kCells; ++k) g.borders.push_back(static_cast<float>(k) + 0.5f);
    g.n_bins = kCells;
    bank.merged_grids.push_back(g);
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
  while (pairs.size() < n_pairs) {
    const std::uint32_t a = static_cast<std::uint32_t>(rng() % kRaw), b = static_cast<std::uint32_t>(rng() % kRaw);
    // Sorting the two ends makes (7, 3) and (3, 7) one entry, and the set drops repeats. 40 raw
    // features have 40 x 39 / 2 = 780 distinct pairs.
    if (a != b) pairs.insert({std::min(a, b), std::max(a, b)});
  }
  for (std::uint32_t r = 0; r < kRaw; ++r) bank.tables.push_back(table_on({banded_axis(r, band_of[r])}, rng));
  for (const auto& [a, b] : pairs)
    bank.tables.push_back(table_on({banded_axis(a, band_of[a]), banded_axis(b, band_of[b])}, rng));
  // Mass is given per merged cell (61 entries), not per band, and is at least 1.
  Marginals mass(kRaw, std::vector<double>(kCells));
  std::uniform_real_distribution<double> m(1.0, 100.0);
  for (auto& v : mass)
    for (auto& x : v) x = m(rng);

  std::printf("bank: %u raw features of %u cells in %u bands, %zu mains + %zu pairs\n", kRaw, kCells, kBands,
              std::size_t{kRaw}, pairs.size());
  struct Item {
    const char* name;
    RefMeasure measure;
    const Marginals* mass;
  };
  for (const Item& item : {Item{"Uniform, no mass", RefMeasure::uniform(), nullptr},
                           Item{"ProductMarginals, mass", RefMeasure::product_marginals(1.0f), &mass}}) {
    std::vector<TableBank> results;
    for (const std::size_t width : {std::size_t{1}, std::size_t{8}}) {
      auto pool = parallel::build_pool(width);
      if (!pool) {
        std::fprintf(stderr, "pool: %s\n", pool.error().c_str());
        return 1;
      }
      // Declared outside the timed body so that the last run's bank survives for the comparison.
      TableBank out;
      const double t = bench::best_of_three([&] {
        return parallel::install(**pool, [&] {
          auto r = banding::repurify_bank(bank, item.measure, item.mass);
          if (!r) {
            std::fprintf(stderr, "%s\n", to_string(r.error()).c_str());
            return false;
          }
          out = std::move(*r);
          return true;
        });
      });
      // The rate counts input tables, 240 by default, whatever number comes out.
      std::printf("%-26s width %zu: %8.2f ms  (%zu tables out, %.0f tables/s)\n", item.name, width, t * 1e3,
                  out.tables.size(), static_cast<double>(bank.tables.size()) / t);
      results.push_back(std::move(out));
    }
    if (!(results[0] == results[1])) {
      std::fprintf(stderr, "results differ between widths\n");
      return 1;
    }
  }
  return 0;
}
