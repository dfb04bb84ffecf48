#pragma once
// What the engine benches share: exits on a failed step, best-of-three timing
// and the synthetic numeric model the decomposition benches time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "engine/mod/model.hpp"
#include "engine/mod/tree.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"

namespace vostrel::bench {

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, to_string(r.error()).c_str());
    std::exit(1);
  }
  return std::move(*r);
}

inline void must(Result<void> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, to_string(r.error()).c_str());
    std::exit(1);
  }
}

// The axis of raw feature `raw` on its merged grid.
inline AxisId axis_of(std::uint32_t raw, const BorderGrid& merged) {
  AxisId a;
  a.raw = raw;
  a.borders = merged.borders;
  a.cells = merged.n_bins;
  return a;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best wall time of three runs; a run that returns false ends the bench.
template <class F>
double best_of_three(F&& f) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!f()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

struct Synthetic {
  Model model;
  BinnedMatrix serve;
};

// n_raw numeric axes of n_borders borders; trees of the given depth on random
// axes; every border used by some split so the merged grids keep them all.
inline Synthetic synthetic(std::size_t n_raw, std::size_t n_borders, std::size_t n_trees, std::size_t depth,
                           std::size_t n_rows, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  Synthetic s;
  Model& m = s.model;
  m.f0 = 0.5f;
  for (std::uint32_t r = 0; r < n_raw; ++r) {
    BorderGrid g;
    for (std::size_t k = 0; k < n_borders; ++k) g.borders.push_back(static_cast<float>(k) + 0.5f);
    g.n_bins = static_cast<std::uint16_t>(n_borders + 2);
    m.grids.push_back(g);
    m.provenance.push_back(AxisProvenance{r, AxisKind::numeric()});
    m.schema.feature_names.push_back("x" + std::to_string(r));
    m.schema.feature_kinds.push_back(AxisKind::numeric());
  }
  std::uniform_real_distribution<float> leaf(-0.1f, 0.1f);
  for (std::size_t t = 0; t < n_trees; ++t) {
    WeightedTree wt;
    wt.weight = 1.0f;
    wt.tree.depth = static_cast<std::uint8_t>(depth);
    for (std::size_t j = 0; j < depth; ++j) {
      Split sp;
      sp.axis = static_cast<std::uint32_t>(gen() % n_raw);
      sp.bin_le = static_cast<std::uint8_t>(1 + (t * depth + j) % n_borders);
      sp.missing_left = (gen() & 1u) != 0;
      wt.tree.splits.push_back(sp);
    }
    wt.tree.leaves.resize(leaf_slots(static_cast<std::uint32_t>(depth)));
    for (float& v : wt.tree.leaves) v = leaf(gen);
    m.trees.push_back(std::move(wt));
  }
  s.serve.grids = m.grids;
  s.serve.provenance = m.provenance;
  s.serve.n_rows = static_cast<std::uint32_t>(n_rows);
  for (std::size_t r = 0; r < n_raw; ++r) {
    std::vector<std::uint8_t> col(n_rows);
    for (auto& b : col) b = static_cast<std::uint8_t>(gen() % (n_borders + 2));
    s.serve.columns.push_back(std::move(col));
  }
  return s;
}

}  // namespace vostrel::bench
