// The factored shedding over every support (orders 8 down to 3, deposits
// consumed as their support comes), the purity gate and the raw
// reconstruction gate, on synthetic models under Factored at pool widths 1
// and 8. Aborts when the two widths differ in any bit of the effects.
//   (a) 1000 depth-3 trees over 20 raw features of 30 merged cells
//   (b) 1000 depth-6 trees of the same shape
// Optional arguments: the number of trees (default 1000) and of repeats (best of, default 3).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "explain/accumulate.hpp"
#include "explain/correction_fold.hpp"
#include "explain/gates.hpp"
#include "explain/merged_grid.hpp"
#include "explain/purify.hpp"
#include "explain/shed.hpp"
#include "explain/weights.hpp"
#include "parallel/parallel.hpp"

#include "bench_support.hpp"

using namespace vostrel;

namespace {

using bench::must;

using Clock = std::chrono::steady_clock;



// Takes the grids and provenance from the model, so column i is binned by grid i of the model. The
// modulo keeps each bin below n_bins, and a given seed reproduces the same rows.
BinnedMatrix serve_rows(const Model& m, std::size_t n_rows, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  BinnedMatrix x;
  x.grids = m.grids;
  x.provenance = m.provenance;
  x.n_rows = static_cast<std::uint32_t>(n_rows);
  for (const BorderGrid& g : m.grids) {
    std::vector<std::uint8_t> col(n_rows);
    for (auto& b : col) b = static_cast<std::uint8_t>(gen() % g.n_bins);
    x.columns.push_back(std::move(col));
  }
  return x;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Times are in milliseconds. The effects are kept so that the caller can compare them between
// widths.
struct Run {
  double shed = 0, purity = 0, verify = 0;
  std::size_t supports = 0, boxes = 0;
  std::vector<FactoredEffect> effects;
};

// Prepares grids, plan, tables and weights untimed, then times the shedding, the raw
// reconstruction and the purity gate separately. The purify call between the two gates is in none
// of the figures.
Run run(const Model& m, const BinnedMatrix& serve) {
  const OverflowPolicy policy;  // Factored
  const MergedGrids grids = must(merge_model_grids(m), "merge_model_grids");
  const std::vector<FeatureSet> supports = must(tree_supports(m), "tree_supports");
  const DecompositionPlan plan = must(complete_decomposition_bank(m, grids, policy, supports), "plan");
  Accumulation acc = must(accumulate_tree_supports(m, grids, policy, supports, plan), "accumulate");
  const AxisWeights w = must(build_weights(serve, grids, RefMeasure::product_marginals(1.0f), std::nullopt),
                             "build_weights");
  // Groups the indices of the trees on the factored route by support, in ascending tree order.
  // Trees on other routes are left out.
  std::map<FeatureSet, std::vector<std::size_t>> trees_of;
  for (std::size_t t = 0; t < supports.size(); ++t)
    if (acc.factored_routes.contains(supports[t])) trees_of[supports[t]].push_back(t);

  Run r;
  auto t0 = Clock::now();
  DepositMap deposits;
  // Larger supports go first because shedding them adds deposits that smaller supports must take
  // up when their turn comes. In ascending order those deposits would arrive too late.
  for (std::size_t q = 8; q >= 3; --q) {
    // Collects the supports of this order before any is shed, since factored_shed receives the
    // deposit map while the loop below runs. The set also merges the two sources, so a support
    // with both trees and deposits is visited once.
    std::set<FeatureSet> visit;
    for (const auto& [u, ts] : trees_of)
      if (u.size() == q) visit.insert(u);
    for (const auto& [u, b] : deposits)
      if (u.size() == q) visit.insert(u);
    for (const FeatureSet& u : visit) {
      std::vector<FactoredBox> given;
      // Extracting removes the entry and hands over its boxes without a copy, so they are used
      // once. A support without deposits starts from an empty list.
      if (auto node = deposits.extract(u)) given = std::move(node.mapped());
      const auto it = trees_of.find(u);
      // Serves as the tree list of a support that is reached through deposits alone.
      const std::vector<std::size_t> none;
      r.effects.push_back(must(factored_shed(m, u, it == trees_of.end() ? none : it->second, grids, w, acc.tables,
                                             std::move(given), deposits),
                               "factored_shed"));
    }
  }
  r.shed = ms_since(t0);
  r.supports = r.effects.size();
  for (const FactoredEffect& e : r.effects) r.boxes += e.boxes.size();

  t0 = Clock::now();
  // Must run before purify, which takes over acc.tables by move.
  must(verify_raw(m, acc.f0, acc.tables, r.effects, grids), "verify_raw");
  r.verify = ms_since(t0);

  TableBank bank = must(purify(acc.f0, std::move(acc.tables), w, grids, policy), "purify");
  // Copied rather than moved, because r still has to return the effects. They must be in the bank
  // before check_purity for the gate to see them.
  bank.factored = r.effects;
  t0 = Clock::now();
  must(check_purity(m, bank, w), "check_purity");
  r.purity = ms_since(t0);
  return r;
}

// Takes the minimum of each phase on its own, so the three times may come from different repeats.
// Counts and effects are those of the first repeat, and zero repeats return an empty Run.
Run best_of(const Model& m, const BinnedMatrix& serve, std::size_t width, int repeats) {
  auto pool = parallel::build_pool(width);
  if (!pool) std::exit(1);
  Run best;
  for (int i = 0; i < repeats; ++i) {
    Run r = parallel::install(**pool, [&] { return run(m, serve); });
    // The first run replaces the zero-initialised times; a minimum against those zeros would stay
    // at zero.
    if (i == 0) {
      best = std::move(r);
      continue;
    }
    best.shed = std::min(best.shed, r.shed);
    best.purity = std::min(best.purity, r.purity);
    best.verify = std::min(best.verify, r.verify);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_trees = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  // Line buffering shows each row as soon as it is measured, even when the output goes to a file.
  // It has to be set before the first print.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("model | width | supports | boxes | factored_shed ms | check_purity ms | verify_raw ms\n");
  for (const std::size_t depth : {3u, 6u}) {
    // 28 borders: 30 merged cells per axis once every border is used.
    const Model m = bench::synthetic(20, 28, n_trees, depth, 0, 7 + depth).model;
    const BinnedMatrix serve = serve_rows(m, 100000, 3);
    Run one;
    for (const std::size_t width : {1u, 8u}) {
      Run r = best_of(m, serve, width, repeats);
      std::printf("%s depth %zu | %zu | %zu | %zu | %.1f | %.1f | %.1f\n", depth == 3 ? "(a)" : "(b)", depth, width,
                  r.supports, r.boxes, r.shed, r.purity, r.verify);
      // Width 1 comes first in the list, so its effects are stored before width 8 is compared with
      // them. The move comes after the print, which still needs r.
      if (width == 1) {
        one = std::move(r);
      } else if (!(one.effects == r.effects)) {
        std::fprintf(stderr, "effects differ between widths 1 and 8\n");
        return 1;
      }
    }
  }
  return 0;
}
