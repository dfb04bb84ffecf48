// The rating export and the joint projection, timed on the calling thread:
//   (a) build_rating_export of the bank of 1000 depth-3 trees over 20 raw features of
//       30 merged cells (200,000 serve rows), beside that bank's decomposition at width 8;
//   (b) build_rating_export of a bank of 20 factored order-3 effects of 100 boxes whose
//       masks change 1-3 times per axis (several threshold pieces per axis);
//   (c) joint_project of a bank of 11 main effects of 250 cells and 50 pairs.
// Each item runs three times; the best time is printed, and the results of the runs
// are compared (the program aborts when two runs differ).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "explain/accumulate.hpp"
#include "explain/merged_grid.hpp"
#include "explain/purify.hpp"
#include "explain/support.hpp"
#include "explain/weights.hpp"
#include "joint/joint_project.hpp"
#include "parallel/parallel.hpp"
#include "table_model/rating_export.hpp"

#include "bench_support.hpp"

using namespace vostrel;

namespace {

using bench::must;
using bench::Synthetic;
using bench::synthetic;

using Clock = std::chrono::steady_clock;


// Calls f three times and returns the shortest time in milliseconds, since outside disturbance
// mostly adds time. The start value of 1e300 is replaced by the first run. Side effects of f
// happen three times, so callers must reset counters or overwrite their results.
template <class F>
double best_ms(F&& f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}


// Takes the model to a purified bank in a fixed order. The merged grids and the tree supports come
// first because the plan is built from both, and accumulation then follows that plan. The weights
// come from the serve rows and the same grids. Support is filled last, on the tables that purify
// returns.
TableBank decompose(const Synthetic& s) {
  OverflowPolicy policy;
  const MergedGrids grids = must(merge_model_grids(s.model), "merge_model_grids");
  const std::vector<FeatureSet> supports = must(tree_supports(s.model), "tree_supports");
  const DecompositionPlan plan = must(complete_decomposition_bank(s.model, grids, policy, supports), "plan");
  // Not const, because its tables are moved into purify below; only f0 may be read from it after
  // that.
  Accumulation acc = must(accumulate_tree_supports(s.model, grids, policy, supports, plan), "accumulate");
  const AxisWeights w =
      must(build_weights(s.serve, grids, RefMeasure::product_marginals(1.0f), std::nullopt), "build_weights");
  TableBank bank = must(purify(acc.f0, std::move(acc.tables), w, grids, policy), "purify");
  must(fill_support(bank.tables, grids, s.serve, std::nullopt), "fill_support");
  return bank;
}

// Builds an axis with cells - 2 borders at 0.5, 1.5 and so on: 30 cells give 28 borders, the last
// at 27.5. Writing k + 2 < cells rather than k < cells - 2 keeps the unsigned arithmetic from
// wrapping when cells is 0 or 1.
AxisId axis_of(std::uint32_t raw, std::uint32_t cells) {
  AxisId a;
  a.raw = raw;
  a.cells = cells;
  for (std::uint32_t k = 0; k + 2 < cells; ++k) a.borders.push_back(static_cast<float>(k) + 0.5f);
  return a;
}

// A mask over `cells` cells that changes `changes` times along cells 1..n-1.
std::vector<bool> mask_of(std::mt19937_64& gen, std::uint32_t cells, int changes) {
  std::vector<bool> m(cells);
  // Cell 0 gets its own random side and takes no part in the changes, which run from cell 1 on.
  m[0] = (gen() & 1u) != 0;
  bool side = (gen() & 1u) != 0;
  std::vector<std::uint32_t> at;
  // Positions lie in 2 to cells - 1, so every change has a cell before it within 1 to n-1. The
  // modulo needs cells to be greater than 2.
  for (int c = 0; c < changes; ++c) at.push_back(2 + static_cast<std::uint32_t>(gen() % (cells - 2)));
  for (std::uint32_t c = 1; c < cells; ++c) {
    // Each matching position flips the side once, so a position drawn twice cancels out: positions
    // 5, 5 and 9 leave a single change, at 9.
    for (std::uint32_t a : at)
      if (a == c) side = !side;
    m[c] = side;
  }
  return m;
}

// Appends to schema and provenance as well as returning the bank, so both must be empty on entry
// for raw feature r to sit at index r. The fixed seed gives the same bank on every run.
TableBank factored_bank(std::size_t n_effects, std::size_t n_boxes, ModelSchema& schema,
                        std::vector<AxisProvenance>& provenance) {
  std::mt19937_64 gen(9);
  std::uniform_real_distribution<double> coef(-1.0, 1.0);
  TableBank bank;
  const std::uint32_t n_raw = 12;
  const std::uint32_t cells = 30;
  for (std::uint32_t r = 0; r < n_raw; ++r) {
    provenance.push_back(AxisProvenance{r, AxisKind::numeric()});
    schema.feature_names.push_back("x" + std::to_string(r));
    BorderGrid g;
    g.borders = axis_of(r, cells).borders;
    g.n_bins = static_cast<std::uint16_t>(cells);
    bank.merged_grids.push_back(g);
  }
  for (std::size_t e = 0; e < n_effects; ++e) {
    FactoredEffect fe;
    // The triple is a, a + 1, a + 2 with a from 0 to 9, so the highest feature is 11 and stays
    // inside the 12 declared. Effect 13 uses features 3, 4 and 5; with 20 effects each triple
    // occurs twice.
    const std::uint32_t a = static_cast<std::uint32_t>(e % 10);
    for (std::uint32_t r : {a, a + 1, a + 2}) {
      fe.u.push_back(FeatureId{r});
      fe.axes.push_back(axis_of(r, cells));
      // Equal weights that add up to one along each axis.
      fe.per_axis_w.push_back(std::vector<double>(cells, 1.0 / cells));
    }
    for (std::size_t b = 0; b < n_boxes; ++b) {
      FactoredBox box;
      // Eight coefficients go with three two-sided masks, as 2^3 = 8.
      for (int k = 0; k < 8; ++k) box.p.push_back(coef(gen));
      // The number of changes, 1 to 3, is drawn before mask_of starts, so it precedes the mask's
      // own draws from the shared generator.
      for (int j = 0; j < 3; ++j) box.low.push_back(mask_of(gen, cells, 1 + static_cast<int>(gen() % 3)));
      fe.boxes.push_back(std::move(box));
    }
    fe.variance = 0.01;
    bank.factored.push_back(std::move(fe));
  }
  return bank;
}

// Makes one main effect per raw feature, then pairs in the order (0,1), (0,2) and so on until
// n_pairs is reached. If n_pairs exceeds the number of possible pairs, all pairs are made and the
// bank is simply smaller. Supports are drawn from 0 to 10 separately from the values.
TableBank pair_bank(std::uint32_t n_raw, std::size_t n_pairs, std::uint32_t cells) {
  std::mt19937_64 gen(13);
  std::uniform_real_distribution<double> value(-0.5, 0.5);
  std::uniform_real_distribution<double> mass(0.0, 10.0);
  TableBank bank;
  for (std::uint32_t r = 0; r < n_raw; ++r) {
    EffectTable t;
    t.u.push_back(FeatureId{r});
    t.axes.push_back(axis_of(r, cells));
    std::vector<double> v(cells), s(cells);
    for (auto& x : v) x = value(gen);
    for (auto& x : s) x = mass(gen);
    const std::uint64_t ext[1] = {cells};
    t.values = must(Tensor::from_values(ext, v), "values");
    t.support = must(Tensor::from_values(ext, s), "support");
    bank.tables.push_back(std::move(t));
  }
  std::size_t made = 0;
  for (std::uint32_t i = 0; i < n_raw && made < n_pairs; ++i) {
    // With 11 features and a limit of 50, the 55 possible pairs are cut off after (7,8).
    for (std::uint32_t j = i + 1; j < n_raw && made < n_pairs; ++j, ++made) {
      EffectTable t;
      t.u = FeatureSet{FeatureId{i}, FeatureId{j}};
      t.axes = {axis_of(i, cells), axis_of(j, cells)};
      // Widening cells to size_t first makes the product a 64-bit one on 64-bit platforms instead
      // of a 32-bit one.
      std::vector<double> v(std::size_t{cells} * cells), s(v.size());
      for (auto& x : v) x = value(gen);
      for (auto& x : s) x = mass(gen);
      const std::uint64_t ext[2] = {cells, cells};
      t.values = must(Tensor::from_values(ext, v), "values");
      t.support = must(Tensor::from_values(ext, s), "support");
      bank.tables.push_back(std::move(t));
    }
  }
  return bank;
}

}  // namespace

int main() {
  // (a)
  const Synthetic s = synthetic(20, 28, 1000, 3, 200000, 1);
  TableBank bank;
  auto pool8 = parallel::build_pool(8);
  if (!pool8) {
    std::fprintf(stderr, "pool failed\n");
    return 1;
  }
  // Only the decomposition runs inside the pool; the export below is called outside it. bank keeps
  // the result of the third run, which the export then uses.
  const double decompose_ms = best_ms([&] { bank = parallel::install(**pool8, [&] { return decompose(s); }); });
  std::size_t cells = 0;
  for (const EffectTable& t : bank.tables) cells += t.values.n_cells();
  RatingExport first;
  const double export_ms = best_ms([&] {
    RatingExport e = must(build_rating_export(bank, Link::Log, s.model.mode, s.model.schema, s.model.provenance,
                                              s.model.schema.cat_encoders, std::nullopt),
                          "export");
    // The first run stores its export and later runs are checked against it. The check is inside
    // the timed body, so its cost is part of the printed time, while the copy into first is made
    // only once.
    if (first.tables.empty()) first = e;
    if (!(e == first)) {
      std::fprintf(stderr, "two exports differ\n");
      std::exit(1);
    }
  });
  std::printf("(a) 1000 depth-3 trees: %zu tables, %zu cells; decomposition (width 8) %.1f ms; export %.2f ms\n",
              bank.tables.size(), cells, decompose_ms, export_ms);

  // (b)
  ModelSchema schema;
  std::vector<AxisProvenance> provenance;
  // This call fills schema and provenance, which the export below reads, so it must come first.
  const TableBank boxes = factored_bank(20, 100, schema, provenance);
  std::size_t exported = 0;
  const double boxes_ms = best_ms([&] {
    RatingExport e = must(build_rating_export(boxes, Link::Identity, ExactnessMode{}, schema, provenance,
                                              schema.cat_encoders, std::nullopt),
                          "export");
    // The body runs three times, so without the reset the count would be three times too high.
    exported = 0;
    for (const RatingFactored& f : e.factored) exported += f.boxes.size();
  });
  std::printf("(b) 20 factored effects x 100 boxes: %zu exported boxes; export %.2f ms\n", exported, boxes_ms);

  // (c)
  const TableBank pairs = pair_bank(11, 50, 250);
  TableBank projected;
  const double joint_ms = best_ms([&] {
    TableBank p = must(joint_project(pairs, kExportJointOptions), "joint_project");
    // Same scheme as in (a): the first projection is kept as the reference and the later ones must
    // equal it exactly.
    if (projected.tables.empty()) projected = p;
    if (!(p == projected)) {
      std::fprintf(stderr, "two projections differ\n");
      std::exit(1);
    }
  });
  std::printf("(c) joint_project, 50 pairs of 250 x 250 cells (N = 503 per pair): %.1f ms\n", joint_ms);
  return 0;
}
