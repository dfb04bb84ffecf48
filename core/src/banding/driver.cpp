#include "banding/driver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "banding/axis_templates.hpp"
#include "banding/band_construction.hpp"
#include "banding/band_maps.hpp"
#include "banding/band_tables.hpp"
#include "banding/block_means.hpp"
#include "banding/calibration.hpp"
#include "banding/distil.hpp"
#include "banding/frontiers.hpp"
#include "banding/master_cuts.hpp"
#include "banding/repurify.hpp"
#include "banding/row_draws.hpp"
#include "error/format.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel::banding {

namespace {

using Clock = std::chrono::steady_clock;

CoreError cell_count_overflow() { return internal_error("banding: cell count overflows u64"); }

Result<void> add_cells(std::map<std::uint8_t, std::uint64_t>& by_order, std::size_t order, std::uint64_t cells) {
  std::uint64_t& sum = by_order[static_cast<std::uint8_t>(std::min<std::size_t>(order, 255))];
  if (__builtin_add_overflow(sum, cells, &sum)) return fail(cell_count_overflow());
  return {};
}

Result<std::uint64_t> cell_product(std::span<const std::uint64_t> cells) {
  std::uint64_t n = 1;
  for (const std::uint64_t c : cells)
    if (__builtin_mul_overflow(n, c, &n)) return fail(cell_count_overflow());
  return n;
}

// Prints "[banding] {phase}: {seconds}s" and restarts the phase clock.
struct PhaseClock {
  bool on = false;
  Clock::time_point last = Clock::now();

  void line(const char* phase) {
    if (!on) return;
    const Clock::time_point now = Clock::now();
    std::fprintf(stderr, "[banding] %s: %.2fs\n", phase, std::chrono::duration<double>(now - last).count());
    last = now;
  }
};

Result<double> checked_budget(double sigma, double mse_cap, double tolerance) {
  const double noise = (sigma * tolerance) * (sigma * tolerance);
  double budget = std::isnan(noise) ? mse_cap : std::min(noise, mse_cap);
  if (std::isnan(sigma) || std::isnan(mse_cap) || !std::isfinite(budget) || budget < 0.0)
    return fail(CoreError::invalid_input(str_cat("banding needs a finite, non-negative budget (sigma ",
                                                 fmt_float(sigma), ", mse_cap ", fmt_float(mse_cap),
                                                 "): with no noise scale and no deviance cap nothing bounds the move")));
  return budget + 0.0;  // -0 reads as 0
}

// The bank's own measure, normalised. A bank whose only tables on some raw
// feature are banded (a banding's own result, when a purification re-created a
// main effect on a pair's bands) keeps no per-cell marginal in its supports;
// its marginals are then read off the rows' mass instead of failing.
Result<std::vector<std::vector<double>>> prior_measures(const TableBank& bank, const BandingInputs& in) {
  Result<std::vector<std::vector<double>>> own = normalised_axis_weights(bank, nullptr);
  if (own || own.error().kind != ErrorKind::InvalidInput) return own;
  Marginals mass;
  VOSTREL_CHECK(try_reserve(mass, bank.merged_grids.size(), "row marginals"));
  for (std::size_t r = 0; r < bank.merged_grids.size(); ++r) {
    std::vector<double> m;
    VOSTREL_CHECK(try_resize(m, bank.merged_grids[r].n_bins, "row marginals", 0.0));
    const std::vector<std::uint32_t>& column = in.cells[r];
    for (std::size_t i = 0; i < column.size(); ++i) {
      if (column[i] >= m.size()) return fail(banding_index_error("row cell"));
      m[column[i]] += in.mass[i];
    }
    mass.push_back(std::move(m));
  }
  return normalised_axis_weights(bank, &mass);
}

// Rows that would make every move 0/0 and band every table to its coarsest
// state; a negative tolerance, sigma or mass that the budget's square or the
// sums would pass silently.
Result<void> check_rows(const BandingInputs& in, const BandingOptions& options) {
  if (options.max_select_rows == 0) return fail(CoreError::invalid_input("banding needs max_select_rows >= 1"));
  VOSTREL_CHECK(check_band_tolerance(options.tolerance));
  // +inf stays: it is the noise scale of a model without bags, the budget then being mse_cap.
  if (in.sigma < 0.0)
    return fail(CoreError::invalid_input(str_cat("banding sigma must be >= 0, got ", fmt_float(in.sigma))));
  for (std::size_t i = 0; i < in.h.size(); ++i)
    if (!std::isfinite(in.h[i]) || in.h[i] < 0.0)
      return fail(CoreError::invalid_input(
          str_cat("banding h row ", i, " must be finite and >= 0, got ", fmt_float(in.h[i]))));
  for (std::size_t i = 0; i < in.mass.size(); ++i)
    if (!std::isfinite(in.mass[i]) || in.mass[i] < 0.0)
      return fail(CoreError::invalid_input(
          str_cat("banding mass row ", i, " must be finite and >= 0, got ", fmt_float(in.mass[i]))));
  for (std::size_t i = 0; i < in.target.size(); ++i)
    if (!std::isfinite(in.target[i]))
      return fail(CoreError::invalid_input(
          str_cat("banding target row ", i, " must be finite, got ", fmt_float(in.target[i]))));
  return {};
}

Result<std::vector<BandSource>> band_sources(const TableBank& bank, std::span<const std::uint64_t> cell_counts,
                                             BandingReport& report) {
  std::vector<BandSource> out;
  VOSTREL_CHECK(try_reserve(out, bank.tables.size() + bank.factored.size(), "band sources"));
  const auto add = [&](const FeatureSet& u, const std::vector<AxisId>& axes, const EffectTable* dense,
                       const std::vector<FactoredBox>* boxes) -> Result<void> {
    BandSource s;
    s.u = u;
    for (const FeatureId id : u) {
      s.raw_ids.push_back(id.value);
      s.cells.push_back(VOSTREL_TRY(banding_index(cell_counts, id.value, kCellCountName)).get());
    }
    s.axes = axes;
    s.dense = dense;
    s.boxes = boxes;
    VOSTREL_CHECK(add_cells(report.cells_before, u.size(), VOSTREL_TRY(cell_product(s.cells))));
    out.push_back(std::move(s));
    return {};
  };
  for (const EffectTable& t : bank.tables)
    if (t.u.size() >= 2) VOSTREL_CHECK(add(t.u, t.axes, &t, nullptr));
  for (const FactoredEffect& f : bank.factored) VOSTREL_CHECK(add(f.u, f.axes, nullptr, &f.boxes));
  return out;
}

Result<std::vector<std::optional<AxisId>>> axis_template_slots(const TableBank& bank,
                                                               std::span<const BandSource> sources,
                                                               std::size_t n_raw) {
  std::vector<std::optional<AxisId>> slots;
  VOSTREL_CHECK(try_resize(slots, n_raw, "axis templates"));
  for (const BandSource& s : sources) {
    const std::size_t n = std::min(s.raw_ids.size(), s.axes.size());
    for (std::size_t k = 0; k < n; ++k) {
      if (s.raw_ids[k] >= slots.size()) return fail(banding_index_error(kAxisTemplateName));
      std::optional<AxisId>& slot = slots[static_cast<std::size_t>(s.raw_ids[k])];
      if (!slot) slot = s.axes[k];
    }
  }
  for (const EffectTable& t : bank.tables) {
    if (t.u.size() != 1) continue;
    const std::uint64_t raw = t.u[0].value;
    if (raw >= slots.size()) return fail(banding_index_error("main effect raw"));
    if (t.axes.empty()) return fail(banding_index_error("main effect axis"));
    if (!slots[raw]) slots[raw] = t.axes[0];
  }
  return slots;
}

// Σ_t of each table's own mean squared move at its chosen states, in table order.
Result<double> selected_move(const BandingContext& ctx, std::span<const std::vector<std::uint8_t>> states) {
  const std::vector<double> moves = VOSTREL_TRY(parallel::collect(states.size(), [&](std::size_t t) -> Result<double> {
    VOSTREL_CHECK(parallel::check_interrupt());
    BlockScratch scratch;
    const std::vector<double> move = VOSTREL_TRY(build_bands(ctx, t, states[t], scratch));
    return mean_squared_move(ctx, move);
  }));
  double sum = 0.0;
  for (const double m : moves) sum += m;
  return sum;
}

// The banded tables: every main effect on its own band map (a main effect left
// banded by an earlier purification keeps its bands), then every banded record.
Result<BandTableMap> band_table_map(const TableBank& bank, std::span<const std::vector<double>> measures,
                                    std::vector<BandTable> banded) {
  BandTableMap map;
  for (const EffectTable& t : bank.tables) {
    if (t.u.size() != 1) continue;
    BandTable main = VOSTREL_TRY(effect_band_layout(t, measures));
    main.values = VOSTREL_TRY(dense_copy(t.values));
    map.insert_or_assign(t.u, std::move(main));
  }
  for (BandTable& t : banded) {
    FeatureSet key = t.u;
    map.insert_or_assign(std::move(key), std::move(t));
  }
  return map;
}

Result<std::vector<double>> band_supports(const BandTable& t, const BandingInputs& in) {
  const std::uint64_t n_cells = VOSTREL_TRY(checked_block_count(t.band_counts));
  std::vector<double> support;
  VOSTREL_CHECK(try_resize(support, static_cast<std::size_t>(n_cells), "support", 0.0));
  const std::uint64_t n_rows = in.mass.size();
  const std::vector<std::uint64_t> labels =
      VOSTREL_TRY(band_labels(BandLayout{t.raw_ids, t.band_maps, t.band_counts}, in.cells, n_rows));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] >= support.size()) return fail(banding_index_error("support"));
    support[static_cast<std::size_t>(labels[i])] += in.mass[i];
  }
  return support;
}


// The report's budget lines and the one budget every later step spends.
Result<BandingReport> budget_report(const BandingInputs& in, const BandingOptions& options) {
  BandingReport report;
  report.tolerance = options.tolerance;
  report.noise_budget = (in.sigma * options.tolerance) * (in.sigma * options.tolerance);
  report.deviance_budget = in.mse_cap;
  report.budget = VOSTREL_TRY(checked_budget(in.sigma, in.mse_cap, options.tolerance));
  return report;
}

// Row columns of one length and one cell column per raw feature of the bank,
// then the row values and the bank's feature sets.
Result<void> check_inputs(const TableBank& bank, const BandingInputs& in, const BandingOptions& options) {
  const std::uint64_t n_rows = in.h.size();
  bool consistent = in.mass.size() == n_rows && in.target.size() == n_rows;
  for (const auto& column : in.cells) consistent = consistent && column.size() == n_rows;
  if (!consistent) return fail(CoreError::shape_mismatch("banding row inputs have inconsistent lengths"));
  const std::size_t n_raw = bank.merged_grids.size();
  if (in.cells.size() != n_raw)
    return fail(CoreError::shape_mismatch(
        str_cat("banding cells has ", in.cells.size(), " raw features, bank ", n_raw)));
  VOSTREL_CHECK(check_rows(in, options));
  VOSTREL_CHECK(check_pseudo_rows(options.pseudo_rows));
  // Keyed by feature set, a later table would silently replace an earlier one.
  VOSTREL_CHECK(check_unique_feature_sets(bank));
  return {};
}

// The merged-cell count of every raw feature: the length of its measure.
Result<std::vector<std::uint64_t>> measure_cell_counts(std::span<const std::vector<double>> measures) {
  std::vector<std::uint64_t> cell_counts;
  VOSTREL_CHECK(try_reserve(cell_counts, measures.size(), kCellCountName));
  for (const auto& m : measures) cell_counts.push_back(m.size());
  return cell_counts;
}

// Every raw feature's cell order into the context; the report lists the
// features whose order is not the identity.
Result<void> fill_axis_orders(BandingContext& ctx, BandingReport& report, std::size_t n_raw,
                              std::span<const std::uint64_t> cell_counts,
                              std::span<const std::optional<AxisId>> templates, const BandingInputs& in) {
  VOSTREL_CHECK(try_reserve(ctx.axis_orders, n_raw, "axis orders"));
  for (std::size_t r = 0; r < n_raw; ++r) {
    std::vector<std::uint32_t> order = VOSTREL_TRY(build_axis_order(r, cell_counts, templates, in.cells, in.mass, in.target));
    for (std::size_t c = 0; c < order.size(); ++c) {
      if (order[c] != c) {
        report.reordered.push_back(static_cast<std::uint32_t>(r));
        break;
      }
    }
    ctx.axis_orders.push_back(std::move(order));
  }
  return {};
}

// The selection and pseudo rows; every move divides by their curvature total.
Result<RowDraws> checked_draws(const BandingInputs& in, std::uint64_t n_rows, std::span<const std::uint64_t> cell_counts,
                               std::span<const std::vector<double>> measures, const BandingOptions& options) {
  RowDraws draws = VOSTREL_TRY(draw_rows(in, n_rows, cell_counts, measures, options));
  if (!(draws.w > 0.0) || !std::isfinite(draws.w))
    return fail(CoreError::invalid_input(str_cat(
        "banding needs a positive, finite curvature total on its selection rows, got ", fmt_float(draws.w))));
  return draws;
}

// Every table's values on the selection and on the pseudo rows, the tables in parallel.
Result<void> fill_row_values(BandingContext& ctx, std::uint64_t n) {
  auto values = VOSTREL_TRY(parallel::collect(static_cast<std::size_t>(n), [&](std::size_t t)
                                                  -> Result<std::pair<std::vector<float>, std::vector<float>>> {
    VOSTREL_CHECK(parallel::check_interrupt());
    std::vector<float> selection = VOSTREL_TRY(table_row_values(ctx.sources[t], ctx.selection_set));
    std::vector<float> pseudo = VOSTREL_TRY(table_row_values(ctx.sources[t], ctx.pseudo_set));
    return std::pair{std::move(selection), std::move(pseudo)};
  }));
  VOSTREL_CHECK(try_reserve(ctx.selection_values, values.size(), "selection values"));
  VOSTREL_CHECK(try_reserve(ctx.pseudo_values, values.size(), "pseudo values"));
  for (auto& [selection, pseudo] : values) {
    ctx.selection_values.push_back(std::move(selection));
    ctx.pseudo_values.push_back(std::move(pseudo));
  }
  return {};
}

// The tables on every raw feature, each by its ordinal and source.
Result<std::vector<std::vector<RawTable>>> tables_by_raw(const BandingContext& ctx, std::size_t n_raw) {
  std::vector<std::vector<RawTable>> raw_tables(n_raw);
  for (std::size_t t = 0; t < ctx.sources.size(); ++t)
    for (const std::uint64_t raw : ctx.sources[t].raw_ids) {
      if (raw >= raw_tables.size()) return fail(banding_index_error(kCellCountName));
      raw_tables[static_cast<std::size_t>(raw)].push_back({t, &ctx.sources[t]});
    }
  return raw_tables;
}

// The master cuts of every pass (half 0, half 1, every row) over the selection rows.
Result<MasterCuts> run_master_cuts(const BandingContext& ctx, std::span<const std::vector<RawTable>> raw_tables,
                                   std::span<const std::uint64_t> cell_counts, const BandingOptions& options) {
  const std::vector<CutTask> tasks = make_cut_tasks(raw_tables);
  MasterCutsInputs cut_in;
  cut_in.tasks = tasks;
  cut_in.pass_weight = pass_weights(ctx.half_of, ctx.selection_set.weights);
  cut_in.half_of = ctx.half_of;
  cut_in.pseudo_share = options.pseudo_share;
  cut_in.pseudo_rows = options.pseudo_rows;
  cut_in.cell_counts = cell_counts;
  cut_in.axis_orders = ctx.axis_orders;
  cut_in.raw_tables = raw_tables;
  cut_in.selection_values = ctx.selection_values;
  cut_in.pseudo_values = ctx.pseudo_values;
  cut_in.selection = &ctx.selection_set;
  cut_in.pseudo = &ctx.pseudo_set;
  return master_cuts(cut_in);
}

// The rest of the context the frontiers read: a prefix cache per table, the
// two halves' cuts (the all-rows pass stays for the block means), the measures
// and the draws' weights.
Result<void> finish_context(BandingContext& ctx, MasterCuts& cuts, const std::vector<std::vector<double>>& measures,
                            const RowDraws& draws, std::uint64_t n) {
  VOSTREL_CHECK(try_reserve(ctx.prefix_caches, static_cast<std::size_t>(n), "prefix caches"));
  for (std::uint64_t t = 0; t < n; ++t) ctx.prefix_caches.push_back(std::make_unique<PrefixCacheCell>());
  ctx.master_cuts[0] = std::move(cuts.by_pass[0]);
  ctx.master_cuts[1] = std::move(cuts.by_pass[1]);
  ctx.measures = measures;
  ctx.pseudo_weight = draws.pseudo_weight;
  ctx.total_weight = draws.w;
  return {};
}

// The prior strength of the block means: pseudo_share times the total curvature.
double prior_strength(const BandingInputs& in, const BandingOptions& options) {
  double h_total = -0.0;
  for (const double v : in.h) h_total += v;
  return options.pseudo_share * h_total;
}

// Every table's block means at its chosen states over all training rows, then
// the map of banded tables with the main effects.
Result<BandTableMap> block_mean_map(const TableBank& bank, const BandingContext& ctx, const Calibration& chosen,
                                    const MasterCuts& cuts, std::span<const std::vector<double>> measures,
                                    const BandingInputs& in, double kappa, std::uint64_t n) {
  BlockMeanInputs block_in;
  block_in.sources = ctx.sources;
  block_in.states = chosen.choice.states;
  block_in.master_cuts = cuts.by_pass[2];
  block_in.axis_orders = ctx.axis_orders;
  block_in.measures = measures;
  block_in.row_cells = in.cells;
  block_in.row_weights = in.h;
  block_in.prior_strength = kappa;
  return band_table_map(bank, measures, VOSTREL_TRY(block_mass_pass(block_in, n)));
}

// The map's records in key order, each raw feature of each with an axis template.
Result<std::vector<const BandTable*>> templated_records(const BandTableMap& map,
                                                        std::span<const std::optional<AxisId>> templates) {
  std::vector<const BandTable*> records;
  VOSTREL_CHECK(try_reserve(records, map.size(), "banded tables"));
  for (const auto& [key, record] : map) {
    for (const std::uint64_t raw : record.raw_ids)
      if (raw >= templates.size() || !templates[static_cast<std::size_t>(raw)])
        return fail(internal_error("banding: missing axis template"));
    records.push_back(&record);
  }
  return records;
}

// Every record back as a dense effect table on its features' axis templates,
// with its support read off the rows' mass; the records in parallel.
Result<std::vector<EffectTable>> effect_tables(std::span<const BandTable* const> records,
                                               std::span<const std::optional<AxisId>> templates,
                                               const BandingInputs& in, std::span<const std::uint64_t> cell_counts,
                                               std::span<const std::vector<double>> measures) {
  return parallel::collect(records.size(), [&](std::size_t i) -> Result<EffectTable> {
    VOSTREL_CHECK(parallel::check_interrupt());
    const BandTable& record = *records[i];
    std::vector<double> support = VOSTREL_TRY(band_supports(record, in));
    std::vector<AxisId> axes;
    VOSTREL_CHECK(try_reserve(axes, record.raw_ids.size(), "axis templates"));
    for (const std::uint64_t raw : record.raw_ids) axes.push_back(*templates[static_cast<std::size_t>(raw)]);
    return axis_templates(record, axes, cell_counts, measures, std::move(support));
  });
}

// The report's cell counts after banding, by order, for the interaction records.
Result<void> count_cells_after(std::span<const BandTable* const> records, BandingReport& report) {
  for (const BandTable* record : records) {
    if (record->raw_ids.size() < 2) continue;
    const std::uint64_t cells = VOSTREL_TRY(cell_product(record->band_counts));
    VOSTREL_CHECK(add_cells(report.cells_after, record->raw_ids.size(), cells));
    report.largest_after = std::max(report.largest_after, cells);
  }
  return {};
}
}  // namespace

Result<void> check_band_tolerance(double tolerance) {
  if (std::isfinite(tolerance) && tolerance >= 0.0) return {};
  return fail(CoreError::invalid_input(str_cat("banding tolerance must be finite and >= 0, got ", fmt_float(tolerance))));
}

std::string exponent_text(double v) {
  if (!std::isfinite(v)) return fmt_float(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3e", v);
  std::string s(buf);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string exponent = s.substr(e + 1);
  bool negative = false;
  std::size_t i = 0;
  if (i < exponent.size() && (exponent[i] == '+' || exponent[i] == '-')) negative = exponent[i++] == '-';
  while (i + 1 < exponent.size() && exponent[i] == '0') ++i;
  return s.substr(0, e + 1) + (negative ? "-" : "") + exponent.substr(i);
}

// Every phase, and every table inside the phases, ends an interrupted call
// (parallel/interrupt.hpp).
Result<BandedModel> band_table_model(const TableModel& model, const BandingInputs& in, const BandingOptions& options) {
  const TableBank& bank = model.bank;
  // Set-up: the budget, the inputs' shapes and values, the measures and the sources.
  BandingReport report = VOSTREL_TRY(budget_report(in, options));
  const double budget = report.budget;
  VOSTREL_CHECK(check_inputs(bank, in, options));
  const std::uint64_t n_rows = in.h.size();
  const std::size_t n_raw = bank.merged_grids.size();

  const std::vector<std::vector<double>> measures = VOSTREL_TRY(prior_measures(bank, in));
  const std::vector<std::uint64_t> cell_counts = VOSTREL_TRY(measure_cell_counts(measures));

  BandingContext ctx;
  ctx.sources = VOSTREL_TRY(band_sources(bank, cell_counts, report));
  const std::uint64_t n = ctx.sources.size();
  report.tables = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
  if (n == 0) {
    report.cells_before.clear();
    return BandedModel{model, std::move(report)};
  }

  const std::vector<std::optional<AxisId>> templates = VOSTREL_TRY(axis_template_slots(bank, ctx.sources, n_raw));
  VOSTREL_CHECK(fill_axis_orders(ctx, report, n_raw, cell_counts, templates, in));
  RowDraws draws = VOSTREL_TRY(checked_draws(in, n_rows, cell_counts, measures, options));

  PhaseClock clock;
  clock.on = std::getenv("VOSTREL_PROFILE") != nullptr;
  clock.last = Clock::now();

  // The drawn rows and every table's values on them.
  ctx.selection_set = std::move(draws.selection);
  ctx.pseudo_set = std::move(draws.pseudo);
  ctx.half_of = std::move(draws.half_of);
  VOSTREL_CHECK(fill_row_values(ctx, n));
  const std::vector<std::vector<RawTable>> raw_tables = VOSTREL_TRY(tables_by_raw(ctx, n_raw));
  clock.line("setup + row values");
  VOSTREL_CHECK(parallel::check_interrupt());

  MasterCuts cuts = VOSTREL_TRY(run_master_cuts(ctx, raw_tables, cell_counts, options));
  clock.line("master cuts");
  VOSTREL_CHECK(parallel::check_interrupt());
  VOSTREL_CHECK(finish_context(ctx, cuts, measures, draws, n));

  // Frontiers of every table, then the calibration that spends the budget on them.
  const SubTableLattice lattice = VOSTREL_TRY(sub_table_lattice(ctx.sources));
  clock.line("sub-table lattice");
  VOSTREL_CHECK(parallel::check_interrupt());
  const FrontierSettings settings{&ctx, frontier_floor(budget, n)};
  Frontiers frontiers = VOSTREL_TRY(first_frontiers(settings, n, kFirstFrontierCap));
  clock.line("frontiers");
  VOSTREL_CHECK(parallel::check_interrupt());

  CalibrationOutcome outcome =
      VOSTREL_TRY(calibrate_with_deepening(settings, frontiers, lattice, budget, kFirstFrontierCap, clock.on));
  report.calibration_rounds = outcome.rounds;
  if (!outcome.calibration) {
    report.combined_mse = outcome.finest_mse;
    report.skipped = str_cat("banding cannot meet its fidelity budget (", exponent_text(outcome.finest_mse), " > ",
                             exponent_text(budget), ") even at the finest resolution; tables left unbanded");
    clock.line("calibration");
    return BandedModel{model, std::move(report)};
  }
  const Calibration& chosen = *outcome.calibration;
  report.combined_mse = chosen.mse;
  report.allocation_budget = chosen.price;
  report.selected_mse = VOSTREL_TRY(selected_move(ctx, chosen.choice.states));
  const double kappa = prior_strength(in, options);
  clock.line("calibration");
  VOSTREL_CHECK(parallel::check_interrupt());

  // Block means at the chosen states, then purify, distil and purify again.
  BandTableMap map = VOSTREL_TRY(block_mean_map(bank, ctx, chosen, cuts, measures, in, kappa, n));
  clock.line("block means");
  VOSTREL_CHECK(parallel::check_interrupt());

  double f0 = bank.f0;
  VOSTREL_CHECK(band_table(map, f0, measures));
  VOSTREL_CHECK(distil_bands(map, f0, in, measures, options));
  VOSTREL_CHECK(band_table(map, f0, measures));
  clock.line("purify + distil");
  VOSTREL_CHECK(parallel::check_interrupt());

  // Tail: the banded records back as the model's dense tables.
  const std::vector<const BandTable*> records = VOSTREL_TRY(templated_records(map, templates));
  std::vector<EffectTable> tables = VOSTREL_TRY(effect_tables(records, templates, in, cell_counts, measures));
  VOSTREL_CHECK(count_cells_after(records, report));
  BandedModel out{model, std::move(report)};
  out.model.bank.f0 = f0;
  out.model.bank.factored.clear();
  out.model.bank.tables = std::move(tables);
  return out;
}

}  // namespace vostrel::banding
