// Save times of a large dense tables model (validation included): encode_tables_json
// and encode_tables_bytes, best of five, with the document sizes; and the same for
// a hand-built tree model of 1000 depth-8 trees.
//   bench/run.sh documents_bench [n_raw] [borders]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "serialize/save.hpp"
#include "table_model/table_model.hpp"

using namespace vostrel;

namespace {

// Keeps the fastest of five runs, since interference from the rest of the system can only add
// time. The huge starting value makes the first run always replace it.
template <class F>
double best_ms(F&& f) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto t = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  return best;
}

// The third field must equal the extent that large_tables gives the tensor along this axis: 62
// borders make 64 cells.
AxisId axis(std::uint32_t raw, const std::vector<float>& borders) {
  return {raw, borders, static_cast<std::uint32_t>(borders.size() + 2), std::nullopt, std::nullopt};
}

// An empty shape would give one cell, as the product starts at 1. With seed 1.0 the values run
// from 0.75 to 1.726, so the second tensor of each table stays positive.
Tensor dense(std::vector<std::uint32_t> shape, double seed) {
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<double> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = seed + 1e-3 * static_cast<double>(i % 977) - 0.25;
  return {std::move(shape), Tensor::Dense{std::move(v)}};
}

// Every main effect and every pair over n_raw numeric raws of `nb` borders each.
TableModel large_tables(std::uint32_t n_raw, std::uint32_t nb) {
  Model src;
  std::vector<float> borders(nb);
  for (std::uint32_t i = 0; i < nb; ++i) borders[i] = -1.0f + 2.0f * static_cast<float>(i) / static_cast<float>(nb);
  BorderGrid g{borders, static_cast<std::uint16_t>(nb + 2), 0};
  TableBank bank;
  bank.f0 = 0.125;
  for (std::uint32_t r = 0; r < n_raw; ++r) {
    // The source model and the bank receive the same grid for each feature, which keeps
    // merged_grids in step with the axes built from the same borders.
    src.grids.push_back(g);
    src.provenance.push_back({r, AxisKind::numeric()});
    src.schema.feature_names.push_back("x" + std::to_string(r));
    src.schema.feature_kinds.push_back(AxisKind::numeric());
    bank.merged_grids.push_back(g);
  }
  // n features give n + n(n - 1)/2 tables, so the default of 20 makes 20 mains and 190 pairs, 210
  // in all.
  for (std::uint32_t a = 0; a < n_raw; ++a) {
    EffectTable t{{FeatureId{a}}, {axis(a, borders)}, dense({nb + 2}, a), dense({nb + 2}, 1.0), std::nullopt, 0.5};
    bank.tables.push_back(std::move(t));
    for (std::uint32_t b = a + 1; b < n_raw; ++b) {
      EffectTable p{{FeatureId{a}, FeatureId{b}}, {axis(a, borders), axis(b, borders)},
                    dense({nb + 2, nb + 2}, b), dense({nb + 2, nb + 2}, 1.0), std::nullopt, 0.25};
      bank.tables.push_back(std::move(p));
    }
  }
  return build_table_model(src, std::move(bank));
}

Model deep_trees(std::uint32_t n_trees) {
  Model m;
  for (std::uint32_t a = 0; a < 8; ++a) {
    m.grids.push_back({{0.0f, 1.0f}, 4, 0});
    m.provenance.push_back({a, AxisKind::numeric()});
    m.schema.feature_names.push_back("x" + std::to_string(a));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  for (std::uint32_t t = 0; t < n_trees; ++t) {
    WeightedTree w;
    w.weight = 1.0f;
    // Level d splits on axis d, so a path tests each of the eight axes once. The second field
    // alternates between 1 and 2 with t + d, so neighbouring trees differ in every split.
    for (std::uint32_t d = 0; d < 8; ++d) w.tree.splits.push_back({d, static_cast<std::uint8_t>(1 + (t + d) % 2), d % 2 == 0});
    w.tree.depth = 8;
    // Leaf values lie between -0.5 and 0.499. In tree 0, leaf 1 is -0.463 and leaf 28 wraps round
    // (1036 % 1000 = 36) to -0.464.
    for (std::uint32_t l = 0; l < 256; ++l) w.tree.leaves.push_back(0.001f * static_cast<float>((l * 37 + t) % 1000) - 0.5f);
    m.trees.push_back(std::move(w));
  }
  m.schema_version = 5;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t n_raw = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 20;
  const std::uint32_t nb = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 62;
  const TableModel t = large_tables(n_raw, nb);
  std::uint64_t cells = 0;
  // With the defaults this is 20 * 64 + 190 * 4096 = 779,520 cells. The second tensor of each
  // table has the same shape, hence "per tensor kind" in the report.
  for (const EffectTable& e : t.bank.tables) cells += e.values.n_cells();
  std::size_t json_size = 0, bin_size = 0;
  // The encoded document is a temporary that dies inside the timed body, so the figure includes
  // freeing it; only its size is kept.
  const double j = best_ms([&] { json_size = encode_tables_json(t)->size(); });
  const double b = best_ms([&] { bin_size = encode_tables_bytes(t)->size(); });
  // Validation is timed on its own to show how much of the two save times it accounts for.
  const double v = best_ms([&] { (void)t.validate(); });
  std::printf("tables model: %zu tables, %llu cells per tensor kind; validate %.1f ms; to_json %.1f ms (%.1f MB); "
              "to_bytes %.1f ms (%.1f MB)\n",
              t.bank.tables.size(), static_cast<unsigned long long>(cells), v, j, json_size / 1e6, b, bin_size / 1e6);
  const Model m = deep_trees(1000);
  // The size variables are reused here, so the tables report above has to be printed first.
  const double mj = best_ms([&] { json_size = encode_model_json(m)->size(); });
  const double mb = best_ms([&] { bin_size = encode_model_bytes(m)->size(); });
  std::printf("tree model: 1000 depth-8 trees; to_json %.1f ms (%.1f MB); to_bytes %.1f ms (%.1f MB)\n", mj,
              json_size / 1e6, mb, bin_size / 1e6);
  return 0;
}
