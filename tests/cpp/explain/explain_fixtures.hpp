/*
 * Builds small inputs for the explain tests, along with an error check they share. random_effect
 * draws a whole factored effect from the caller's generator, taking each axis from plain_axis, and
 * for_every_tuple walks cell tuples so a test can compare two ways of evaluating that effect. The
 * encoder and grid helpers assemble their inputs from literal values. No state is kept here: the
 * generator passed in holds the randomness, so results depend on its seed and on the order of
 * calls.
 */
#pragma once
// Random factored effects and small banks for the explain tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/border_grid.hpp"
#include "explain/bank.hpp"

namespace vostrel::test {

inline void expect_error(const CoreError& e, ErrorKind kind, const std::string& message) {
  EXPECT_EQ(e.kind, kind) << e.message;
  EXPECT_EQ(e.message, message);
}

inline FeatureSet support_of(std::initializer_list<std::uint32_t> raw) {
  FeatureSet s;
  for (const auto r : raw) s.push_back(FeatureId{r});
  return s;
}

inline BorderGrid grid(std::vector<float> borders) {
  BorderGrid g;
  // Read the size before the move below empties the vector; three borders give five bins.
  g.n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  g.borders = std::move(borders);
  return g;
}

inline CatLevel level(std::string label, float enc, std::uint8_t bin) {
  CatLevel l;
  l.label = label;
  l.members = {label};
  l.encoding = enc;
  l.bin = bin;
  return l;
}

inline CatEncoder encoder(std::uint32_t raw, std::uint8_t id, std::vector<CatLevel> levels, float base) {
  CatEncoder e;
  e.raw = FeatureId{raw};
  e.id = TsEncodingId{id};
  e.levels = std::move(levels);
  e.base = base;
  return e;
}

// Two channels (encodings 0 and 2) of categorical raw feature `raw` over the same four labels.
inline std::vector<CatEncoder> two_channel_encoders(std::uint32_t raw) {
  return {encoder(raw, 0, {level("p", 0.2f, 1), level("q", 0.8f, 2), level("r", 0.3f, 1), level("s", 0.9f, 2)},
                  0.1f),
          encoder(raw, 2, {level("p", 0.1f, 1), level("q", 0.2f, 1), level("r", 0.3f, 1), level("s", 1.0f, 2)},
                  1.0f)};
}

inline AxisId plain_axis(std::uint32_t raw, std::uint32_t cells) {
  AxisId a;
  a.raw = raw;
  a.cells = cells;
  return a;
}

// A factored effect on raw features raws[j] with cells[j] merged cells, random
// masks and coefficients, and positive weights summing to about 1 per axis.
inline FactoredEffect random_effect(std::mt19937_64& gen, const std::vector<std::uint32_t>& raws,
                                    const std::vector<std::uint32_t>& cells, std::size_t n_boxes) {
  std::uniform_real_distribution<double> coef(-2.0, 2.0);
  std::uniform_real_distribution<double> weight(0.05, 1.0);
  std::bernoulli_distribution side(0.5);
  FactoredEffect e;
  for (std::size_t j = 0; j < raws.size(); ++j) {
    e.u.push_back(FeatureId{raws[j]});
    e.axes.push_back(plain_axis(raws[j], cells[j]));
    std::vector<double> w(cells[j]);
    double sum = 0.0;
    // The inner assignment stores the draw while the outer one adds it. Draws are at least 0.05,
    // so a non-empty axis never divides by zero.
    for (double& v : w) sum += (v = weight(gen));
    for (double& v : w) v /= sum;
    e.per_axis_w.push_back(std::move(w));
  }
  // One coefficient per low/high combination of the axes: three raws give 8.
  const std::size_t corners = std::size_t{1} << raws.size();
  for (std::size_t b = 0; b < n_boxes; ++b) {
    FactoredBox box;
    for (std::size_t k = 0; k < corners; ++k) box.p.push_back(coef(gen));
    for (std::size_t j = 0; j < raws.size(); ++j) {
      std::vector<bool> mask(cells[j]);
      for (std::size_t c = 0; c < cells[j]; ++c) mask[c] = side(gen);
      box.low.push_back(std::move(mask));
    }
    e.boxes.push_back(std::move(box));
  }
  return e;
}

// Calls f(cells) for every tuple of merged cells of the given extents, last axis fastest.
template <class F>
void for_every_tuple(const std::vector<std::uint32_t>& extents, std::size_t n_raw,
                     const std::vector<std::uint32_t>& raws, F&& f) {
  // Counts like an odometer: extents {2, 3} give 00, 01, 02, 10, 11, 12. Extents must be at least
  // 1, since index 0 is visited before any bound is tested.
  std::vector<std::uint32_t> idx(extents.size(), 0);
  std::vector<std::uint32_t> x(n_raw, 0);
  while (true) {
    // x is indexed by raw feature, idx by axis. Raws must be below n_raw, and entries for unlisted
    // raws stay 0.
    for (std::size_t j = 0; j < raws.size(); ++j) x[raws[j]] = idx[j];
    f(x, idx);
    std::size_t k = extents.size();
    while (k > 0) {
      --k;
      if (++idx[k] < extents[k]) break;
      idx[k] = 0;
      if (k == 0) return;
    }
    // With no axes there is one empty tuple, so f runs once.
    if (extents.empty()) return;
  }
}

}  // namespace vostrel::test
