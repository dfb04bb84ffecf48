#include "banding/distil.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "banding/band_maps.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel::banding {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

CoreError missing_key() { return internal_error("banding: distil key missing from the bank"); }

// A change of one table waiting to reach the predictions: added to every row at
// its cell in that table, in the next pass over the rows.
struct PendingChange {
  std::size_t table = 0;
  std::vector<double> delta;
};

Result<void> apply_change(std::vector<double>& predictions, std::span<const std::uint64_t> cells,
                          std::span<const double> delta, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t c = cells[i];
    if (c >= delta.size()) return fail(banding_index_error(kDistilValueName));
    predictions[i] += delta[static_cast<std::size_t>(c)];
  }
  return {};
}

// The map's tables by position (key order) and each one's cell at every row.
struct DistilLayout {
  std::vector<FeatureSet> keys;
  std::vector<BandTable*> by_position;
  std::vector<std::vector<std::uint64_t>> row_cells;  // [position][row]
};

// Per table and cell, what a refit weighs: the rows' curvature, the prior's
// weight and the anchor value the prior pulls towards.
struct CellTerms {
  std::vector<std::vector<double>> priors;
  std::vector<std::vector<double>> anchors;
  std::vector<std::vector<double>> weights;
};

// What the sweeps carry from one step to the next.
struct SweepState {
  std::vector<double> predictions;
  std::optional<PendingChange> pending;
  bool shift_pending = false;  // the intercept shift has not reached the predictions yet
  double pending_shift = 0.0;
  std::vector<double> numerator;  // one table's, reused
};

// The positions of the map's tables and their row cells, the tables in parallel.
Result<DistilLayout> distil_layout(BandTableMap& tables, const BandingInputs& rows, std::uint64_t n_rows) {
  DistilLayout layout;
  VOSTREL_CHECK(try_reserve(layout.keys, tables.size(), "distil keys"));
  VOSTREL_CHECK(try_reserve(layout.by_position, tables.size(), "distil keys"));
  for (auto& [key, table] : tables) layout.keys.push_back(key);
  for (const FeatureSet& key : layout.keys) {
    const auto it = tables.find(key);
    if (it == tables.end()) return fail(missing_key());
    layout.by_position.push_back(&it->second);
  }
  const std::size_t n_tables = layout.keys.size();

  const std::vector<BandTable*>& by_position = layout.by_position;
  layout.row_cells = VOSTREL_TRY(parallel::collect(n_tables, [&](std::size_t t) {
    const BandTable& table = *by_position[t];
    return band_labels(BandLayout{table.raw_ids, table.band_maps, table.band_counts}, rows.cells, n_rows);
  }));
  return layout;
}

// f0 plus every table's value at each row, in fixed row chunks, the tables in position order.
Result<std::vector<double>> first_predictions(const DistilLayout& layout, double f0, std::uint64_t n_rows) {
  const std::size_t n_tables = layout.keys.size();
  const std::vector<std::vector<std::uint64_t>>& row_cells = layout.row_cells;
  std::vector<double> predictions;
  VOSTREL_CHECK(try_resize(predictions, static_cast<std::size_t>(n_rows), "distil predictions", f0));
  VOSTREL_CHECK(parallel::chunked_for(predictions.size(), kDistilChunkRows,
                                      [&](std::size_t lo, std::size_t hi) -> Result<void> {
    for (std::size_t t = 0; t < n_tables; ++t) {
      if (row_cells[t].size() < hi) return fail(banding_index_error(kDistilIndexName));
      const std::vector<double>& values = layout.by_position[t]->values;
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint64_t c = row_cells[t][i];
        if (c >= values.size()) return fail(banding_index_error(kDistilValueName));
        predictions[i] += values[static_cast<std::size_t>(c)];
      }
    }
    return {};
  }));
  return predictions;
}

// The prior of every table's cells at the given strength.
Result<std::vector<std::vector<double>>> layout_priors(const DistilLayout& layout,
                                                      std::span<const std::vector<double>> measures, double strength) {
  // The priors only read the layouts, so the copies leave the values behind.
  std::vector<BandTable> layouts;
  VOSTREL_CHECK(try_reserve(layouts, layout.keys.size(), "distil prior"));
  for (const BandTable* table : layout.by_position) {
    BandTable copy;
    copy.u = table->u;
    copy.raw_ids = table->raw_ids;
    copy.band_maps = table->band_maps;
    copy.band_counts = table->band_counts;
    layouts.push_back(std::move(copy));
  }
  return band_cell_weights(layouts, measures, strength);
}

// The values before any sweep: the anchors the priors pull towards.
Result<std::vector<std::vector<double>>> value_anchors(const DistilLayout& layout) {
  std::vector<std::vector<double>> anchors;
  VOSTREL_CHECK(try_reserve(anchors, layout.keys.size(), "distil anchor"));
  for (const BandTable* table : layout.by_position) {
    std::vector<double> copy;
    VOSTREL_CHECK(try_reserve(copy, table->values.size(), "distil anchor"));
    copy.assign(table->values.begin(), table->values.end());
    anchors.push_back(std::move(copy));
  }
  return anchors;
}

// Every table's curvature per cell, summed over the rows in row order, the tables in parallel.
Result<std::vector<std::vector<double>>> cell_curvatures(const DistilLayout& layout, std::span<const double> h) {
  const std::vector<std::vector<std::uint64_t>>& row_cells = layout.row_cells;
  return parallel::collect(layout.keys.size(), [&](std::size_t t) -> Result<std::vector<double>> {
    VOSTREL_CHECK(parallel::check_interrupt());
    std::vector<double> w;
    VOSTREL_CHECK(try_resize(w, layout.by_position[t]->values.size(), "distil weight", 0.0));
    const std::size_t n = std::min<std::size_t>(row_cells[t].size(), h.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t c = row_cells[t][i];
      if (c >= w.size()) return fail(banding_index_error(kDistilWeightName));
      w[static_cast<std::size_t>(c)] += h[i];
    }
    return w;
  });
}

// Pairs before mains, each group in key order; higher orders are not refitted.
std::vector<std::pair<std::size_t, std::size_t>> refit_order(std::span<const FeatureSet> keys) {
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (position, number of raw features)
  for (std::size_t t = 0; t < keys.size(); ++t) {
    const std::size_t arity = keys[t].size();
    if (arity == 1 || arity == 2) order.emplace_back(t, arity);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return order;
}

// One table's refit: the pass over the rows first brings the previous step's
// change into the predictions, then sums each cell's partial residual; every
// cell then moves to its prior-weighted mean and the move waits as the next
// pending change.
Result<void> refit_table(BandTableMap& tables, const DistilLayout& layout, const CellTerms& terms, std::size_t t,
                         std::span<const double> h, std::span<const double> target, SweepState& s) {
  std::vector<double>& predictions = s.predictions;
  std::optional<PendingChange>& pending = s.pending;
  std::vector<double>& numerator = s.numerator;
  const FeatureSet& key = VOSTREL_TRY(banding_index(layout.keys, t, kDistilKeyName)).get();
  const std::vector<std::uint64_t>& cells = VOSTREL_TRY(banding_index(layout.row_cells, t, kDistilIndexName)).get();
  const std::vector<double>& weight = VOSTREL_TRY(banding_index(terms.weights, t, kDistilWeightName)).get();
  const std::vector<double>& prior = VOSTREL_TRY(banding_index(terms.priors, t, kDistilPriorName)).get();
  const std::vector<double>& anchor = VOSTREL_TRY(banding_index(terms.anchors, t, kDistilAnchorName)).get();
  const auto it = tables.find(key);
  if (it == tables.end()) return fail(missing_key());
  std::vector<double>& values = it->second.values;

  numerator.assign(values.size(), 0.0);
  std::size_t m = std::min({cells.size(), h.size(), target.size(), predictions.size()});
  const std::vector<std::uint64_t>* previous = nullptr;
  if (pending) {
    previous = &layout.row_cells[pending->table];
    m = std::min(m, previous->size());
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (previous != nullptr) {
      const std::uint64_t p = (*previous)[i];
      if (p >= pending->delta.size()) return fail(banding_index_error(kDistilValueName));
      predictions[i] += pending->delta[static_cast<std::size_t>(p)];
    } else if (s.shift_pending) {
      predictions[i] += s.pending_shift;
    }
    const std::uint64_t c = cells[i];
    if (c >= values.size()) return fail(banding_index_error(kDistilValueName));
    if (c >= numerator.size()) return fail(banding_index_error("distil numerator"));
    numerator[static_cast<std::size_t>(c)] += h[i] * ((target[i] - predictions[i]) + values[c]);
  }
  s.shift_pending = false;

  PendingChange change{t, {}};
  VOSTREL_CHECK(try_resize(change.delta, values.size(), "distil change", 0.0));
  for (std::size_t c = 0; c < values.size(); ++c) {
    const double w = VOSTREL_TRY(banding_index(weight, c, kDistilWeightName)).get();
    const double p = VOSTREL_TRY(banding_index(prior, c, kDistilPriorName)).get();
    const double a = VOSTREL_TRY(banding_index(anchor, c, kDistilAnchorName)).get();
    const double denominator = w + p;
    if (!(denominator > 0.0)) continue;
    const double next = (p * a + numerator[c]) / denominator;
    change.delta[c] = next - values[c];
    values[c] = next;
  }
  pending = std::move(change);
  return {};
}

// The sweep's closing step: every pending change into the predictions, then
// the intercept moves by the curvature-weighted mean residual; that shift
// reaches the predictions in the next table's pass.
Result<void> shift_intercept(const DistilLayout& layout, std::span<const double> h, std::span<const double> target,
                             double total, double& f0, SweepState& s) {
  std::vector<double>& predictions = s.predictions;
  if (s.shift_pending) {
    for (double& p : predictions) p += s.pending_shift;
    s.shift_pending = false;
  }
  if (s.pending) {
    const std::vector<std::uint64_t>& cells =
        VOSTREL_TRY(banding_index(layout.row_cells, s.pending->table, kDistilIndexName)).get();
    VOSTREL_CHECK(apply_change(predictions, cells, s.pending->delta, std::min(cells.size(), predictions.size())));
    s.pending.reset();
  }
  const std::size_t n = std::min({target.size(), h.size(), predictions.size()});
  double residual = -0.0;
  for (std::size_t i = 0; i < n; ++i) residual += h[i] * (target[i] - predictions[i]);
  const double shift = residual / total;
  f0 += shift;
  s.pending_shift = shift;
  s.shift_pending = true;
  return {};
}

}  // namespace

Result<void> distil_bands(BandTableMap& tables, double& f0, const BandingInputs& rows,
                          std::span<const std::vector<double>> measures, const BandingOptions& options) {
  const std::span<const double> h = rows.h;
  const std::span<const double> target = rows.target;
  const std::uint64_t n_rows = h.size();
  double total = -0.0;
  for (const double v : h) total += v;

  // Set-up: positions and row cells, the starting predictions, each cell's terms and the refit order.
  const DistilLayout layout = VOSTREL_TRY(distil_layout(tables, rows, n_rows));
  SweepState state;
  state.predictions = VOSTREL_TRY(first_predictions(layout, f0, n_rows));
  CellTerms terms;
  terms.priors = VOSTREL_TRY(layout_priors(layout, measures, options.unit_factor * options.pseudo_share * total));
  terms.anchors = VOSTREL_TRY(value_anchors(layout));
  terms.weights = VOSTREL_TRY(cell_curvatures(layout, h));
  const std::vector<std::pair<std::size_t, std::size_t>> order = refit_order(layout.keys);

  const bool profile = std::getenv("VOSTREL_PROFILE") != nullptr;
  const Clock::time_point start = Clock::now();
  double table_seconds = 0.0;
  double intercept_seconds = 0.0;

  // Each sweep refits every table in order, then the intercept.
  for (std::uint64_t sweep = 0; sweep < options.distil_sweeps; ++sweep) {
    for (const auto& [t, arity] : order) {
      // A table's refit is a pass over every row: a step of the long call
      // (the sweeps of a million-row book run for seconds).
      VOSTREL_CHECK(parallel::check_interrupt());
      const Clock::time_point t0 = profile ? Clock::now() : Clock::time_point{};
      VOSTREL_CHECK(refit_table(tables, layout, terms, t, h, target, state));
      if (profile) table_seconds += seconds_between(t0, Clock::now());
    }
    const Clock::time_point t0 = profile ? Clock::now() : Clock::time_point{};
    VOSTREL_CHECK(shift_intercept(layout, h, target, total, f0, state));
    if (profile) intercept_seconds += seconds_between(t0, Clock::now());
  }
  if (profile)
    std::fprintf(stderr, "[banding-distil] %llu sweeps x %zu tables: %.1fs | table passes %.1fs intercept %.1fs\n",
                 static_cast<unsigned long long>(options.distil_sweeps), order.size(),
                 seconds_between(start, Clock::now()), table_seconds, intercept_seconds);
  return {};
}

}  // namespace vostrel::banding
