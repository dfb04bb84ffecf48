/*
 * Builds small inputs for the banding tests by hand and checks the errors they provoke. Tables
 * come first, sources are then wrapped around tables or boxes, and a context is made from the
 * sources. A source only points at its table or boxes, so those must outlive the source and any
 * context that holds it.
 */
#pragma once
// Hand-made band sources and contexts for the banding kernel tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "banding/records.hpp"
#include "explain/bank.hpp"

namespace vostrel::banding::test {

// Both checks are non-fatal, so a test goes on after a mismatch and reports its later cases too.
inline void expect_internal(const CoreError& e, const std::string& message) {
  EXPECT_EQ(e.kind, ErrorKind::Internal) << e.message;
  EXPECT_EQ(e.message, message);
}

inline std::string index_error(const std::string& name) { return "banding: " + name + " index out of range"; }

inline FeatureSet features(std::initializer_list<std::uint32_t> raw) {
  FeatureSet s;
  for (const auto r : raw) s.push_back(FeatureId{r});
  return s;
}

inline AxisId axis(std::uint32_t raw, std::uint32_t cells) {
  AxisId a;
  a.raw = raw;
  a.cells = cells;
  return a;
}

// A dense effect table on merged cells with the given values (row-major).
inline EffectTable dense_table(const std::vector<std::uint32_t>& raws, const std::vector<std::uint32_t>& cells,
                               std::vector<double> values) {
  EffectTable t;
  std::vector<std::uint64_t> ext;
  for (std::size_t k = 0; k < raws.size(); ++k) {
    t.u.push_back(FeatureId{raws[k]});
    t.axes.push_back(axis(raws[k], cells[k]));
    ext.push_back(cells[k]);
  }
  t.values = Tensor::from_values(ext, std::move(values)).value();
  t.support = Tensor::zeros(ext).value();
  return t;
}

inline BandSource dense_source(const EffectTable& t) {
  BandSource s;
  for (const AxisId& a : t.axes) {
    s.raw_ids.push_back(a.raw);
    // On a banded axis the source counts merged cells, not coordinates: a band_of of {0, 0, 1, 1}
    // over 2 coordinates gives 4.
    s.cells.push_back(a.band_of ? a.band_of->size() : a.cells);
  }
  s.axes = t.axes;
  s.dense = &t;
  s.u = t.u;
  return s;
}

// Needs one cell count per raw id. Only the address of boxes is kept, so do not pass a temporary
// that dies before the source is used.
inline BandSource factored_source(const std::vector<std::uint32_t>& raws, const std::vector<std::uint64_t>& cells,
                                  const std::vector<FactoredBox>& boxes) {
  BandSource s;
  for (std::size_t k = 0; k < raws.size(); ++k) {
    s.raw_ids.push_back(raws[k]);
    s.cells.push_back(cells[k]);
    s.axes.push_back(axis(raws[k], static_cast<std::uint32_t>(cells[k])));
    s.u.push_back(FeatureId{raws[k]});
  }
  s.boxes = &boxes;
  return s;
}

// A context over the given sources, with identity axis orders and uniform
// measures unless the caller replaces them.
inline BandingContext context_for(std::vector<BandSource> sources, const std::vector<std::uint64_t>& raw_cells) {
  BandingContext ctx;
  // Each source gets its own empty prefix cache. This has to come before the move below, which
  // gives up the contents of sources.
  for (std::size_t i = 0; i < sources.size(); ++i) ctx.prefix_caches.push_back(std::make_unique<PrefixCacheCell>());
  ctx.sources = std::move(sources);
  // An empty raw_cells leaves orders and measures empty for the caller to assign.
  for (const std::uint64_t n : raw_cells) {
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t c = 0; c < n; ++c) order[c] = c;
    ctx.axis_orders.push_back(order);
    ctx.measures.push_back(std::vector<double>(n, n == 0 ? 0.0 : 1.0 / static_cast<double>(n)));
  }
  return ctx;
}

// A random permutation of 0..n-1 as an axis order keeping cell 0 at position 0.
inline std::vector<std::uint32_t> shuffled_order(std::uint32_t n, std::mt19937_64& rng) {
  std::vector<std::uint32_t> pos(n);
  for (std::uint32_t c = 0; c < n; ++c) pos[c] = c;
  // With two cells or fewer there is nothing to permute once cell 0 is fixed, and for n = 0
  // begin() + 1 would be invalid.
  if (n > 2) std::shuffle(pos.begin() + 1, pos.end(), rng);
  return pos;
}

}  // namespace vostrel::banding::test
