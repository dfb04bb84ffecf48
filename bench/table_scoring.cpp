// Tables-only serving against tree serving: a model of depth-6 trees on 20 raw
// features is explained into its bank and scored both ways on the same rows,
// at pool width 1 and 8, with and without cell maps; the contributions are
// timed beside them. Aborts when two widths differ in any bit.
//   bench/run.sh table_scoring [rows] [trees]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.hpp"
#include "explain/driver.hpp"
#include "parallel/parallel.hpp"
#include "scoring/predict.hpp"
#include "table_model/table_model.hpp"

using namespace vostrel;
using namespace vostrel::bench;

namespace {

// Explains a synthetic tree model into tables and measures what scoring costs through the trees,
// through the tables, and through the tables with prebuilt cell maps. run fills one Figures per
// pool width, holding the best times beside the outputs that produced them. main then uses the
// outputs twice: to require the same bits at both widths, and to report how far table scores stray
// from tree scores.
struct Figures {
  double trees = 0, tables = 0, tables_maps = 0, effects = 0, features = 0;
  std::vector<float> tree_scores, table_scores;
  std::vector<double> effect_values, feature_values;
};

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  // The size test comes first, so memcmp reads no further than either vector reaches.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The first n rows of a matrix.
BinnedMatrix head(const BinnedMatrix& m, std::size_t n) {
  BinnedMatrix h = m;
  // Clamped to the rows there are: asking for 10000 of 2000 gives 2000, and the resize below then
  // only shortens columns.
  h.n_rows = static_cast<std::uint32_t>(std::min<std::size_t>(n, m.n_rows));
  for (auto& c : h.columns) c.resize(h.n_rows);
  return h;
}

// Contributions hold n_rows x n_effects doubles, so they are timed on fewer rows.
Figures run(const Model& model, const TableModel& tm, const CellMaps& maps, const BinnedMatrix& rows,
            const BinnedMatrix& contribution_rows) {
  // Must be called inside an installed pool, whose width is what the figures measure. Each output
  // kept is that of the last repetition.
  Figures f;
  f.trees = best_of_three([&] {
    f.tree_scores = must(predict_matrix(model, rows, std::nullopt), "predict_matrix");
    return true;
  });
  f.tables = best_of_three([&] {
    f.table_scores = must(tm.predict_raw(rows, std::nullopt), "predict_raw");
    return true;
  });
  // Needs table_scores from the step above: cell maps may change the speed but not a single bit of
  // the scores, and the body returns false if they do. The comparison is part of the timed body.
  f.tables_maps = best_of_three([&] {
    auto s = must(tm.predict_raw(rows, std::nullopt, &maps), "predict_raw with cell maps");
    return same_bits(s, f.table_scores);
  });
  f.effects = best_of_three([&] {
    f.effect_values = must(tm.effect_contributions(contribution_rows), "effect_contributions");
    return true;
  });
  f.features = best_of_three([&] {
    f.feature_values = must(tm.feature_contributions(tm.bank, contribution_rows), "feature_contributions");
    return true;
  });
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t n_trees = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  Synthetic s = synthetic(20, 30, n_trees, 6, n_rows, 7);

  const auto t0 = std::chrono::steady_clock::now();
  TableBank bank = must(explain_model(s.model, s.serve, RefMeasure::product_marginals(1.0f), OverflowPolicy{},
                                      false, std::nullopt),
                        "explain_model");
  const double explain_s = seconds_since(t0);
  // The cells and table counts are taken now because the bank is moved into the table model below.
  std::size_t cells = 0;
  for (const EffectTable& t : bank.tables) cells += t.values.n_cells();
  const std::size_t n_dense = bank.tables.size(), n_factored = bank.factored.size();
  const TableModel tm = build_table_model(s.model, std::move(bank));
  must(tm.validate(), "validate");
  // Built once, outside the timings, so the figures with cell maps leave out the cost of making
  // them.
  const CellMaps maps = must(tm.build_cell_maps(), "build_cell_maps");
  std::printf("%zu trees of depth 6 on 20 raw features, %zu rows: %zu dense tables (%zu cells), %zu factored effects; "
              "explained in %.2f s\n",
              n_trees, n_rows, n_dense, cells, n_factored, explain_s);

  const BinnedMatrix contribution_rows = head(s.serve, 10000);
  const std::size_t widths[2] = {1, 8};
  Figures fig[2];
  // Slot 0 holds width 1 and slot 1 width 8; the pool is built before run starts its clocks.
  for (int i = 0; i < 2; ++i) {
    auto pool = parallel::build_pool(widths[i]);
    if (!pool) std::exit(1);
    parallel::install(**pool, [&] { fig[i] = run(s.model, tm, maps, s.serve, contribution_rows); });
  }
  // The scores with cell maps are missing here because run already checks them against
  // table_scores.
  if (!same_bits(fig[0].tree_scores, fig[1].tree_scores) || !same_bits(fig[0].table_scores, fig[1].table_scores) ||
      !same_bits(fig[0].effect_values, fig[1].effect_values) ||
      !same_bits(fig[0].feature_values, fig[1].feature_values)) {
    std::fprintf(stderr, "BIT DIFFERENCE between widths\n");
    return 2;
  }
  // Trees and tables add up different terms, so their scores are not held to equal bits; the
  // largest gap is only reported. Width 1 stands for both, as the widths have just been found
  // equal.
  double worst = 0;
  for (std::size_t r = 0; r < n_rows; ++r)
    worst = std::max(worst, std::abs(static_cast<double>(fig[0].tree_scores[r]) - fig[0].table_scores[r]));

  std::printf("  %-34s %12s %12s %14s\n", "best of 3, seconds", "w=1", "w=8", "rows/s (w=8)");
  // The rate uses the width-8 time b: 1,000,000 rows in 0.05 s print as 2.000e+07.
  auto line = [&](const char* what, double a, double b) {
    std::printf("  %-34s %12.4f %12.4f %14.3e\n", what, a, b, static_cast<double>(n_rows) / b);
  };
  line("trees (predict_matrix)", fig[0].trees, fig[1].trees);
  line("tables (predict_raw)", fig[0].tables, fig[1].tables);
  line("tables with cell maps", fig[0].tables_maps, fig[1].tables_maps);
  std::printf("  contributions on the first %u rows:\n", contribution_rows.n_rows);
  // Same layout as line, but the rate counts the shortened matrix, since only those rows were
  // worked on.
  auto cline = [&](const char* what, double a, double b) {
    std::printf("  %-34s %12.4f %12.4f %14.3e\n", what, a, b, static_cast<double>(contribution_rows.n_rows) / b);
  };
  cline("effect_contributions", fig[0].effects, fig[1].effects);
  cline("feature_contributions", fig[0].features, fig[1].features);
  // Tree time over table time, so above 1 the tables are faster: 0.8 s against 0.2 s prints 4.00x.
  std::printf("  trees / tables: %.2fx (w=1), %.2fx (w=8); with cell maps %.2fx (w=1), %.2fx (w=8)\n",
              fig[0].trees / fig[0].tables, fig[1].trees / fig[1].tables, fig[0].trees / fig[0].tables_maps,
              fig[1].trees / fig[1].tables_maps);
  std::printf("  largest |trees - tables| over the rows: %.3e\n", worst);
  return 0;
}
