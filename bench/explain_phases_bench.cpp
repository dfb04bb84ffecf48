// The decomposition phases before shedding and the gates: merged grids, the
// plan and accumulation, build_weights, purify and fill_support, on synthetic
// models with 1M serve rows under Factored, at pool width 1 and 8. Aborts when
// the two widths differ in any bit of the bank.
//   (a) 1000 depth-3 trees over 20 raw features of 30 merged cells
//   (b) 500 depth-6 trees over 30 raw features of 30 merged cells
//   (c) SparseFallback: one sparse 3-way table of E^3 cells (E from argv[2], default 200),
//       from a tree of zero leaves: every cell is still visited by the tuple
//       path and by centring. Any non-zero content fails the density cap while
//       centring, as a centred marginal is non-zero on a whole slice.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "explain/accumulate.hpp"
#include "explain/correction_fold.hpp"
#include "explain/merged_grid.hpp"
#include "explain/purify.hpp"
#include "explain/support.hpp"
#include "explain/weights.hpp"
#include "parallel/parallel.hpp"

#include "bench_support.hpp"

using namespace vostrel;

namespace {

using bench::must;
using bench::Synthetic;
using bench::synthetic;

using Clock = std::chrono::steady_clock;



struct Times {
  double merge = 0, accumulate = 0, weights = 0, purify = 0, support = 0;
  std::uint64_t dense_cells = 0;  // cells touched by the dense path, summed over trees
  std::uint64_t tuple_cells = 0;  // tuples walked by the sparse tuple path
  TableBank bank;
};

double since(Clock::time_point& mark) {
  const auto now = Clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - mark).count();
  mark = now;
  return ms;
}

Times run(const Synthetic& s, const OverflowPolicy& policy) {
  Times t;
  auto mark = Clock::now();
  const MergedGrids grids = must(merge_model_grids(s.model), "merge_model_grids");
  t.merge = since(mark);
  const std::vector<FeatureSet> supports = must(tree_supports(s.model), "tree_supports");
  const DecompositionPlan plan = must(complete_decomposition_bank(s.model, grids, policy, supports), "plan");
  Accumulation acc = must(accumulate_tree_supports(s.model, grids, policy, supports, plan), "accumulate");
  t.accumulate = since(mark);
  const AxisWeights w = must(build_weights(s.serve, grids, RefMeasure::product_marginals(1.0f), std::nullopt),
                             "build_weights");
  t.weights = since(mark);
  t.bank = must(purify(acc.f0, std::move(acc.tables), w, grids, policy), "purify");
  t.purify = since(mark);
  must(fill_support(t.bank.tables, grids, s.serve, std::nullopt), "fill_support");
  t.support = since(mark);
  for (std::size_t i = 0; i < supports.size(); ++i) {
    // Trees of sparse tables take the tuple path and are not counted.
    const auto planned = plan.find(supports[i]);
    if (acc.factored_routes.contains(supports[i])) continue;
    std::uint64_t cells = 1;
    for (FeatureId id : supports[i]) cells *= merged_cell_count(grids.by_raw[id.value]);
    (planned != plan.end() && planned->second ? t.tuple_cells : t.dense_cells) += cells;
  }
  return t;
}

bool same_bits(const TableBank& a, const TableBank& b) {
  if (std::memcmp(&a.f0, &b.f0, sizeof(double)) != 0 || a.tables.size() != b.tables.size()) return false;
  for (std::size_t i = 0; i < a.tables.size(); ++i) {
    const auto va = *a.tables[i].values.to_dense();
    const auto vb = *b.tables[i].values.to_dense();
    if (va.size() != vb.size() || std::memcmp(va.data(), vb.data(), va.size() * sizeof(double)) != 0) return false;
    if (std::memcmp(&a.tables[i].variance, &b.tables[i].variance, sizeof(double)) != 0) return false;
    if (!(a.tables[i].support == b.tables[i].support)) return false;
  }
  return true;
}

void item(const char* name, const Synthetic& s, const OverflowPolicy& policy) {
  const std::size_t widths[2] = {1, 8};
  Times best[2];
  for (int i = 0; i < 2; ++i) {
    auto pool = parallel::build_pool(widths[i]);
    if (!pool) std::exit(1);
    parallel::install(**pool, [&] {
      for (int rep = 0; rep < 3; ++rep) {
        Times t = run(s, policy);
        if (rep == 0) {
          best[i] = std::move(t);
          continue;
        }
        auto keep = [](double& b, double v) { b = std::min(b, v); };
        keep(best[i].merge, t.merge);
        keep(best[i].accumulate, t.accumulate);
        keep(best[i].weights, t.weights);
        keep(best[i].purify, t.purify);
        keep(best[i].support, t.support);
      }
    });
  }
  if (!same_bits(best[0].bank, best[1].bank)) {
    std::fprintf(stderr, "BIT DIFFERENCE between widths in %s\n", name);
    std::exit(2);
  }
  std::size_t cells = 0;
  for (const EffectTable& t : best[0].bank.tables) cells += t.values.n_cells();
  std::printf("%s: %zu trees, %zu rows, %zu tables (%zu cells)\n", name, s.model.trees.size(),
              static_cast<std::size_t>(s.serve.n_rows), best[0].bank.tables.size(), cells);
  std::printf("  %-28s %10s %10s\n", "phase (best of 3, ms)", "w=1", "w=8");
  std::printf("  %-28s %10.2f %10.2f\n", "merge_model_grids", best[0].merge, best[1].merge);
  std::printf("  %-28s %10.2f %10.2f\n", "plan + accumulate", best[0].accumulate, best[1].accumulate);
  std::printf("  %-28s %10.2f %10.2f\n", "build_weights", best[0].weights, best[1].weights);
  std::printf("  %-28s %10.2f %10.2f\n", "purify", best[0].purify, best[1].purify);
  std::printf("  %-28s %10.2f %10.2f\n", "fill_support", best[0].support, best[1].support);
  std::printf("  accumulation (w=1): %llu dense cells, %llu sparse tuples, %.3e cells/s\n",
              static_cast<unsigned long long>(best[0].dense_cells), static_cast<unsigned long long>(best[0].tuple_cells),
              static_cast<double>(best[0].dense_cells + best[0].tuple_cells) / (best[0].accumulate / 1000.0));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t extent = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  OverflowPolicy factored;
  item("(a) depth 3, 20 raw x 30 cells", synthetic(20, 28, 1000, 3, rows, 1), factored);
  item("(b) depth 6, 30 raw x 30 cells", synthetic(30, 28, 500, 6, rows, 2), factored);

  // (c) one tree of zero leaves on three raw features.
  Synthetic s = synthetic(3, extent - 2, 0, 3, rows, 3);
  WeightedTree wt;
  wt.tree.depth = 3;
  for (std::uint32_t a = 0; a < 3; ++a) wt.tree.splits.push_back(Split{a, 1, false});
  wt.tree.leaves.assign(8, 0.0f);
  s.model.trees.push_back(wt);
  // Splits at every border keep all cells in the merged grids.
  for (std::uint32_t a = 0; a < 3; ++a)
    for (std::size_t b = 2; b <= extent - 2; ++b) {
      WeightedTree one;
      one.tree.depth = 1;
      one.tree.splits.push_back(Split{a, static_cast<std::uint8_t>(b), false});
      one.tree.leaves.assign(8, 0.0f);
      s.model.trees.push_back(one);
    }
  OverflowPolicy sparse;
  sparse.mode = OverflowPolicy::Mode::SparseFallback;
  char name[96];
  std::snprintf(name, sizeof name, "(c) SparseFallback, one %zu^3 sparse table", extent);
  item(name, s, sparse);
  return 0;
}
