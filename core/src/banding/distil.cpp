#include "banding/distil.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "banding/band_maps.hpp"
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

}  // namespace

Result<void> distil_bands(BandTableMap& tables, double& f0, const BandingInputs& rows,
                          std::span<const std::vector<double>> measures, const BandingOptions& options) {
  const std::span<const double> h = rows.h;
  const std::span<const double> target = rows.target;
  const std::uint64_t n_rows = h.size();
  double total = -0.0;
  for (const double v : h) total += v;

  std::vector<FeatureSet> keys;
  VOSTREL_CHECK(try_reserve(keys, tables.size(), "distil keys"));
  std::vector<BandTable*> by_position;
  VOSTREL_CHECK(try_reserve(by_position, tables.size(), "distil keys"));
  for (auto& [key, table] : tables) keys.push_back(key);
  for (const FeatureSet& key : keys) {
    const auto it = tables.find(key);
    if (it == tables.end()) return fail(missing_key());
    by_position.push_back(&it->second);
  }
  const std::size_t n_tables = keys.size();

  const std::vector<std::vector<std::uint64_t>> row_cells =
      VOSTREL_TRY(parallel::collect(n_tables, [&](std::size_t t) {
        const BandTable& table = *by_position[t];
        return band_labels(BandLayout{table.raw_ids, table.band_maps, table.band_counts}, rows.cells, n_rows);
      }));

  std::vector<double> predictions;
  VOSTREL_CHECK(try_resize(predictions, static_cast<std::size_t>(n_rows), "distil predictions", f0));
  VOSTREL_CHECK(parallel::chunked_for(predictions.size(), kDistilChunkRows,
                                      [&](std::size_t lo, std::size_t hi) -> Result<void> {
    for (std::size_t t = 0; t < n_tables; ++t) {
      if (row_cells[t].size() < hi) return fail(banding_index_error(kDistilIndexName));
      const std::vector<double>& values = by_position[t]->values;
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint64_t c = row_cells[t][i];
        if (c >= values.size()) return fail(banding_index_error(kDistilValueName));
        predictions[i] += values[static_cast<std::size_t>(c)];
      }
    }
    return {};
  }));

  // The priors only read the layouts, so the copies leave the values behind.
  std::vector<BandTable> layouts;
  VOSTREL_CHECK(try_reserve(layouts, n_tables, "distil prior"));
  for (const BandTable* table : by_position) {
    BandTable layout;
    layout.u = table->u;
    layout.raw_ids = table->raw_ids;
    layout.band_maps = table->band_maps;
    layout.band_counts = table->band_counts;
    layouts.push_back(std::move(layout));
  }
  const std::vector<std::vector<double>> priors =
      VOSTREL_TRY(band_cell_weights(layouts, measures, options.unit_factor * options.pseudo_share * total));
  layouts = {};
  std::vector<std::vector<double>> anchors;
  VOSTREL_CHECK(try_reserve(anchors, n_tables, "distil anchor"));
  for (const BandTable* table : by_position) {
    std::vector<double> copy;
    VOSTREL_CHECK(try_reserve(copy, table->values.size(), "distil anchor"));
    copy.assign(table->values.begin(), table->values.end());
    anchors.push_back(std::move(copy));
  }
  const std::vector<std::vector<double>> weights =
      VOSTREL_TRY(parallel::collect(n_tables, [&](std::size_t t) -> Result<std::vector<double>> {
        std::vector<double> w;
        VOSTREL_CHECK(try_resize(w, by_position[t]->values.size(), "distil weight", 0.0));
        const std::size_t n = std::min<std::size_t>(row_cells[t].size(), h.size());
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t c = row_cells[t][i];
          if (c >= w.size()) return fail(banding_index_error(kDistilWeightName));
          w[static_cast<std::size_t>(c)] += h[i];
        }
        return w;
      }));

  // Pairs before mains, each group in key order; higher orders are not refitted.
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (position, number of raw features)
  for (std::size_t t = 0; t < n_tables; ++t) {
    const std::size_t arity = keys[t].size();
    if (arity == 1 || arity == 2) order.emplace_back(t, arity);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  const bool profile = std::getenv("VOSTREL_PROFILE") != nullptr;
  const Clock::time_point start = Clock::now();
  double table_seconds = 0.0;
  double intercept_seconds = 0.0;

  std::optional<PendingChange> pending;
  bool shift_pending = false;  // the intercept shift has not reached the predictions yet
  double pending_shift = 0.0;
  std::vector<double> numerator;
  for (std::uint64_t sweep = 0; sweep < options.distil_sweeps; ++sweep) {
    for (const auto& [t, arity] : order) {
      const Clock::time_point t0 = profile ? Clock::now() : Clock::time_point{};
      const FeatureSet& key = VOSTREL_TRY(banding_index(keys, t, kDistilKeyName)).get();
      const std::vector<std::uint64_t>& cells = VOSTREL_TRY(banding_index(row_cells, t, kDistilIndexName)).get();
      const std::vector<double>& weight = VOSTREL_TRY(banding_index(weights, t, kDistilWeightName)).get();
      const std::vector<double>& prior = VOSTREL_TRY(banding_index(priors, t, kDistilPriorName)).get();
      const std::vector<double>& anchor = VOSTREL_TRY(banding_index(anchors, t, kDistilAnchorName)).get();
      const auto it = tables.find(key);
      if (it == tables.end()) return fail(missing_key());
      std::vector<double>& values = it->second.values;

      numerator.assign(values.size(), 0.0);
      std::size_t m = std::min({cells.size(), h.size(), target.size(), predictions.size()});
      const std::vector<std::uint64_t>* previous = nullptr;
      if (pending) {
        previous = &row_cells[pending->table];
        m = std::min(m, previous->size());
      }
      for (std::size_t i = 0; i < m; ++i) {
        if (previous != nullptr) {
          const std::uint64_t p = (*previous)[i];
          if (p >= pending->delta.size()) return fail(banding_index_error(kDistilValueName));
          predictions[i] += pending->delta[static_cast<std::size_t>(p)];
        } else if (shift_pending) {
          predictions[i] += pending_shift;
        }
        const std::uint64_t c = cells[i];
        if (c >= values.size()) return fail(banding_index_error(kDistilValueName));
        if (c >= numerator.size()) return fail(banding_index_error("distil numerator"));
        numerator[static_cast<std::size_t>(c)] += h[i] * ((target[i] - predictions[i]) + values[c]);
      }
      shift_pending = false;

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
      if (profile) table_seconds += seconds_between(t0, Clock::now());
    }

    const Clock::time_point t0 = profile ? Clock::now() : Clock::time_point{};
    if (shift_pending) {
      for (double& p : predictions) p += pending_shift;
      shift_pending = false;
    }
    if (pending) {
      const std::vector<std::uint64_t>& cells =
          VOSTREL_TRY(banding_index(row_cells, pending->table, kDistilIndexName)).get();
      VOSTREL_CHECK(apply_change(predictions, cells, pending->delta, std::min(cells.size(), predictions.size())));
      pending.reset();
    }
    const std::size_t n = std::min({target.size(), h.size(), predictions.size()});
    double residual = -0.0;
    for (std::size_t i = 0; i < n; ++i) residual += h[i] * (target[i] - predictions[i]);
    const double shift = residual / total;
    f0 += shift;
    pending_shift = shift;
    shift_pending = true;
    if (profile) intercept_seconds += seconds_between(t0, Clock::now());
  }
  if (profile)
    std::fprintf(stderr, "[banding-distil] %llu sweeps x %zu tables: %.1fs | table passes %.1fs intercept %.1fs\n",
                 static_cast<unsigned long long>(options.distil_sweeps), order.size(),
                 seconds_between(start, Clock::now()), table_seconds, intercept_seconds);
  return {};
}

}  // namespace vostrel::banding
