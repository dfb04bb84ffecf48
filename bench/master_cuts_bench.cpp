// Speed of the banding kernels. The master-cuts phase for 40 raw features of 60
// cells with 120 pair tables and 8 factored order-3 effects, 60,000 selection
// rows and 20,000 pseudo rows (120 tasks), at pool widths 1 and 8 (the filed cut
// lists compared for equality); then prior_bands of a factored order-4 effect of
// 200 boxes on 50-cell axes cut into 9 bands each.
//   master_cuts_bench [widths...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "banding/band_maps.hpp"
#include "banding/block_priors.hpp"
#include "banding/master_cuts.hpp"
#include "parallel/parallel.hpp"

#include "bench_support.hpp"

using namespace vostrel;
using namespace vostrel::banding;

namespace {

using bench::best_of_three;
using bench::seconds_since;


}  // namespace

// Builds one synthetic problem from a fixed seed, runs master_cuts on it at each requested width
// and checks the cuts against the first width's, then times prior_bands on separately built boxes.
// The same generator feeds both parts, so adding or removing a draw in the first changes the data
// of the second.
int main(int argc, char** argv) {
  std::vector<std::size_t> widths;
  for (int i = 1; i < argc; ++i) widths.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
  if (widths.empty()) widths = {1, 8};

  constexpr std::uint64_t kRaw = 40, kCells = 60, kSel = 60000, kPseudo = 20000;
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> cell_counts(kRaw, kCells);
  std::vector<std::vector<std::uint32_t>> orders(kRaw);
  for (auto& o : orders) {
    o.resize(kCells);
    for (std::uint32_t c = 0; c < kCells; ++c) o[c] = c;
    // The shuffle starts at the second element, so cell 0 stays first in each axis order and cells
    // 1 to 59 are permuted behind it.
    std::shuffle(o.begin() + 1, o.end(), rng);
  }
  std::vector<BandSource> sources;
  for (std::uint64_t t = 0; t < 120; ++t) {
    // Joins feature a to the one 1, 8 or 15 places further on, wrapping at 40. For t = 40, a is 0
    // and b is (0 + 1 + 7) % 40 = 8. The 120 pairs are distinct and each feature falls in six of
    // them.
    const std::uint64_t a = t % kRaw, b = (a + 1 + t / kRaw * 7) % kRaw;
    BandSource s;
    // Keeps the ids ascending when b wraps: t = 39 gives a = 39 and b = 0, stored as {0, 39}.
    s.raw_ids = {std::min(a, b), std::max(a, b)};
    s.cells = {kCells, kCells};
    sources.push_back(s);
  }
  for (std::uint64_t t = 0; t < 8; ++t) {
    BandSource s;
    // Ascending and in range without wrapping: the last triple is {7, 17, 27}, below the 40
    // features.
    s.raw_ids = {t, t + 10, t + 20};
    s.cells = {kCells, kCells, kCells};
    sources.push_back(s);
  }
  BandRows sel, pseudo;
  sel.cells.assign(kRaw, std::vector<std::uint32_t>(kSel));
  pseudo.cells.assign(kRaw, std::vector<std::uint32_t>(kPseudo));
  for (auto& col : sel.cells)
    for (auto& c : col) c = static_cast<std::uint32_t>(rng() % kCells);
  for (auto& col : pseudo.cells)
    for (auto& c : col) c = static_cast<std::uint32_t>(rng() % kCells);
  std::uniform_real_distribution<double> w(0.1, 2.0);
  std::normal_distribution<float> v(0.0f, 1.0f);
  sel.weights.resize(kSel);
  for (auto& x : sel.weights) x = w(rng);
  // The pseudo rows carry zero weight of their own; their share and count go to the inputs
  // separately, as pseudo_share and pseudo_rows.
  pseudo.weights.assign(kPseudo, 0.0);
  std::vector<std::uint8_t> half(kSel);
  // Assigns each selection row at random to half 0 or half 1. The same vector goes to pass_weights
  // and to half_of, so both describe one split.
  for (auto& h : half) h = static_cast<std::uint8_t>(rng() % 2);
  // One value column per source, indexed like sources: 128 columns, pairs first and then triples.
  std::vector<std::vector<float>> sel_values(sources.size(), std::vector<float>(kSel));
  std::vector<std::vector<float>> pseudo_values(sources.size(), std::vector<float>(kPseudo));
  for (auto& t : sel_values)
    for (auto& x : t) x = v(rng);
  for (auto& t : pseudo_values)
    for (auto& x : t) x = v(rng);
  // Inverts the source list: for each raw feature, the tables that use it. A pair is entered twice
  // and a triple three times, 120 * 2 + 8 * 3 = 264 entries. The entries hold addresses into
  // sources, so sources must not grow or move from here on.
  std::vector<std::vector<RawTable>> raw_tables(kRaw);
  for (std::uint64_t t = 0; t < sources.size(); ++t)
    for (const auto r : sources[t].raw_ids) raw_tables[r].push_back({t, &sources[t]});
  const std::vector<CutTask> tasks = make_cut_tasks(raw_tables);

  MasterCutsInputs in;
  in.tasks = tasks;
  in.pass_weight = pass_weights(half, sel.weights);
  in.half_of = half;
  in.pseudo_share = 0.01;
  in.pseudo_rows = kPseudo;
  in.cell_counts = cell_counts;
  in.axis_orders = orders;
  in.raw_tables = raw_tables;
  in.selection_values = sel_values;
  in.pseudo_values = pseudo_values;
  // Passed by address, so sel and pseudo must stay alive and unchanged through all the timed runs.
  in.selection = &sel;
  in.pseudo = &pseudo;

  std::printf("master cuts: %zu tasks, %zu tables, %llu selection + %llu pseudo rows\n", tasks.size(),
              sources.size(), static_cast<unsigned long long>(kSel), static_cast<unsigned long long>(kPseudo));
  std::optional<MasterCuts> reference;
  for (const std::size_t width : widths) {
    auto pool = parallel::build_pool(width);
    if (!pool) return 1;
    MasterCuts got;
    const double s = best_of_three([&] {
      auto r = parallel::install(**pool, [&] { return master_cuts(in); });
      if (!r) return false;
      got = std::move(*r);
      return true;
    });
    // The first width on the command line sets the reference, whichever it is. Since got is
    // replaced by each successful run, the last such run at a width is the one compared.
    if (!reference) reference = got;
    if (got.by_pass != reference->by_pass) {
      std::fprintf(stderr, "cut lists differ at width %zu\n", width);
      return 1;
    }
    std::printf("  width %zu: %.3f s\n", width, s);
  }

  // prior_bands of a factored order-4 effect.
  constexpr std::uint64_t kAxisCells = 50, kBoxes = 200;
  std::vector<FactoredBox> boxes(kBoxes);
  std::uniform_real_distribution<double> p(-1.0, 1.0);
  for (auto& b : boxes) {
    // Sixteen values for an order-4 box, matching the 2^4 low or high combinations of its four
    // axis masks.
    b.p.resize(16);
    for (auto& x : b.p) x = p(rng);
    b.low.assign(4, std::vector<bool>(kAxisCells));
    for (auto& mask : b.low) {
      // The cut lies in 1 to 49, so a mask is never all low or all high. A remainder of 0 marks
      // just cell 0 as low; a remainder of 48 leaves just cell 49 high.
      const std::uint64_t cut = 1 + rng() % (kAxisCells - 1);
      for (std::uint64_t c = 0; c < kAxisCells; ++c) mask[c] = c < cut;
    }
  }
  BandSource fs;
  fs.raw_ids = {0, 1, 2, 3};
  fs.cells = {kAxisCells, kAxisCells, kAxisCells, kAxisCells};
  fs.boxes = &boxes;
  std::vector<std::vector<std::uint32_t>> maps;
  std::vector<std::uint64_t> counts;
  // A uniform measure: each axis has 50 cells of mass 0.02, which sum to 1.
  std::vector<std::vector<double>> measures(4, std::vector<double>(kAxisCells, 1.0 / kAxisCells));
  for (int k = 0; k < 4; ++k) {
    std::vector<std::uint32_t> order(kAxisCells), cuts;
    for (std::uint32_t c = 0; c < kAxisCells; ++c) order[c] = c;
    // The candidates are positions 2 to 49, 48 distinct values. Shuffling them gives the axes
    // different band layouts. The axis order is the identity, so position and cell number coincide
    // here.
    for (std::uint32_t c = 2; c < kAxisCells; ++c) cuts.push_back(c);
    std::shuffle(cuts.begin(), cuts.end(), rng);
    const auto m = axis_band_map(cuts, 7, order).value();
    maps.push_back(m.map);
    counts.push_back(m.count);
  }
  std::vector<double> out;
  const double s = best_of_three([&] {
    auto r = prior_bands(fs, maps, counts, measures);
    if (!r) return false;
    out = std::move(*r);
    return true;
  });
  std::printf("prior_bands: order 4, %llu boxes, %zu blocks: %.4f s\n", static_cast<unsigned long long>(kBoxes),
              out.size(), s);
  return 0;
}
