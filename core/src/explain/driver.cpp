/*
 * Runs the decomposition from a model and its binned rows to a finished table bank. Tree supports
 * are first accumulated into raw tables or routed to factored effects; corrections are folded into
 * the raw tables, and the factored orders are then shed from high to low. Purification takes the
 * raw tables over, so whatever writes or checks them has to run earlier. Support counts and the
 * factored effects join the bank afterwards, and the remaining checks read that bank. A failing
 * phase ends the build at once, and interrupts are polled between phases.
 */
#include "explain/driver.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "explain/accumulate.hpp"
#include "explain/correction_fold.hpp"
#include "explain/gates.hpp"
#include "explain/merged_grid.hpp"
#include "explain/phase_clock.hpp"
#include "explain/purify.hpp"
#include "explain/row_mass.hpp"
#include "explain/shed.hpp"
#include "explain/support.hpp"
#include "explain/weights.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace {

constexpr std::size_t kHighestShedOrder = 8;
constexpr std::size_t kLowestShedOrder = 3;

Result<void> check_exact(const Model& model) {
  if (!model.mode.exact) return fail(CoreError::exactness_firewall(model.mode.reason));
  return {};
}

// The serve matrix must be binned on the model's own grids and provenance.
Result<void> check_serve_matrix(const Model& model, const BinnedMatrix& serve) {
  const std::size_t n = model.provenance.size();
  if (serve.columns.size() != n)
    return fail(CoreError::shape_mismatch(
        str_cat("serve matrix has ", serve.columns.size(), " columns, model has ", n, " features")));
  if (serve.grids.size() != n)
    return fail(CoreError::shape_mismatch(
        str_cat("serve matrix has ", serve.grids.size(), " grids, model has ", n, " features")));
  if (serve.provenance.size() != n)
    return fail(CoreError::shape_mismatch(
        str_cat("serve matrix has ", serve.provenance.size(), " provenance entries, model has ", n, " features")));
  // BorderGrid equality compares the borders as numbers, so a NaN border never matches.
  if (model.grids.size() != n || !(serve.grids == model.grids))
    return fail(CoreError::shape_mismatch("serve matrix grids do not match model grids"));
  if (!(serve.provenance == model.provenance))
    return fail(CoreError::shape_mismatch("serve matrix provenance does not match model provenance"));
  // Checks each bin against the model's grid so that a bad cell is reported by column and row. The
  // bin count is 16 bits wide and can be 256, in which case every byte value passes.
  for (std::size_t c = 0; c < n; ++c) {
    const std::vector<std::uint8_t>& col = serve.columns[c];
    if (col.size() != serve.n_rows)
      return fail(CoreError::shape_mismatch(
          str_cat("serve column ", c, " len ", col.size(), " != n_rows ", serve.n_rows)));
    if (c >= model.grids.size()) return fail(internal_error("model grid disappeared during serve validation"));
    const std::uint16_t n_bins = model.grids[c].n_bins;
    for (std::size_t r = 0; r < col.size(); ++r)
      if (col[r] >= n_bins)
        return fail(CoreError::invalid_input(
            str_cat("serve column ", c, " row ", r, " bin ", col[r], " outside model grid n_bins ", n_bins)));
  }
  return {};
}

// One line per finished phase while profiling; no clock is read otherwise.
class PhaseLines {
 public:
  // Only the presence of the variable counts, so an empty value turns profiling on as well.
  PhaseLines() : on_(std::getenv("VOSTREL_PROFILE") != nullptr) {
    if (on_) mark_ = PhaseClock::now();
  }
  // Reports the time since the previous call, or since construction for the first phase. The clock
  // is read before printing, so the cost of the print falls into the next phase.
  void done(const char* phase) {
    if (!on_) return;
    const PhaseClock::time_point now = PhaseClock::now();
    std::fprintf(stderr, "[explain] %s: %.1f ms\n", phase, elapsed_ms(now - mark_));
    mark_ = now;
  }

 private:
  bool on_;
  PhaseClock::time_point mark_{};
};

using TreeGrouping = std::map<FeatureSet, std::vector<std::size_t>>;

// Orders 8 down to 3: every support of the order with trees or deposits, in
// FeatureSet order, shed into one factored effect.
Result<std::vector<FactoredEffect>> shed_high_orders(const Model& model, const TreeGrouping& grouping,
                                                     const MergedGrids& grids, const AxisWeights& weights,
                                                     RawTables& raw) {
  std::vector<FactoredEffect> effects;
  DepositMap deposits;
  const std::vector<std::size_t> no_trees;
  // Descends so that boxes deposited for a lower order are in place before that order is visited.
  // The unsigned counter ends at 2 and cannot wrap.
  for (std::size_t q = kHighestShedOrder; q >= kLowestShedOrder; --q) {
    // The supports are copied into a set first because factored_shed receives the deposit map for
    // writing, which must not change under an iteration. The set also merges a support that has
    // both trees and deposits into one visit.
    std::set<FeatureSet> visit;
    for (const auto& [u, trees] : grouping)
      if (u.size() == q) visit.insert(u);
    for (const auto& [u, boxes] : deposits)
      if (u.size() == q) visit.insert(u);
    for (const FeatureSet& u : visit) {
      VOSTREL_CHECK(parallel::check_interrupt());
      std::vector<FactoredBox> taken;
      // Taking the entry out of the map marks it as delivered; whatever is still there after the
      // loop was never picked up.
      if (auto node = deposits.extract(u)) taken = std::move(node.mapped());
      const auto it = grouping.find(u);
      // A support known only from deposits has no trees, and the shared empty vector lets both
      // cases bind by reference without a copy.
      const std::vector<std::size_t>& trees = it == grouping.end() ? no_trees : it->second;
      effects.push_back(
          VOSTREL_TRY(factored_shed(model, u, trees, grids, weights, raw, std::move(taken), deposits)));
    }
  }
  // Catches deposits for orders outside the loop's range or for supports whose turn had already
  // passed; dropping them would lose part of the model's value.
  if (!deposits.empty())
    return fail(internal_error(
        str_cat("factored shed left an undelivered deposit for ", to_string(deposits.begin()->first))));
  return effects;
}

}  // namespace

// Exactness is checked before the grids are merged, so an approximate model reports its own reason
// and not a merge error.
Result<TableBank> explain_model(const Model& model, const BinnedMatrix& serve, const RefMeasure& measure,
                                const OverflowPolicy& policy, bool gated,
                                std::optional<std::span<const float>> row_mass) {
  VOSTREL_CHECK(check_exact(model));
  const MergedGrids grids = VOSTREL_TRY(merge_model_grids(model));
  return build_bank(model, serve, measure, policy, gated, grids, row_mass);
}

Result<TableBank> build_bank(const Model& model, const BinnedMatrix& serve, const RefMeasure& measure,
                             const OverflowPolicy& policy, bool gated, const MergedGrids& grids,
                             std::optional<std::span<const float>> row_mass) {
  // Repeated here because callers that merge their own grids enter at this function.
  VOSTREL_CHECK(check_exact(model));
  VOSTREL_CHECK(check_serve_matrix(model, serve));
  VOSTREL_CHECK(validate_row_mass(row_mass, serve.n_rows, "explain"));
  PhaseLines lines;

  const std::vector<FeatureSet> supports = VOSTREL_TRY(tree_supports(model));
  const DecompositionPlan plan = VOSTREL_TRY(complete_decomposition_bank(model, grids, policy, supports));
  Accumulation acc = VOSTREL_TRY(accumulate_tree_supports(model, grids, policy, supports, plan));
  TreeGrouping grouping;
  // Entry t of supports belongs to tree t, so the index doubles as the tree number. Only supports
  // routed to factored effects are grouped for shedding.
  for (std::size_t t = 0; t < supports.size(); ++t)
    if (acc.factored_routes.contains(supports[t])) grouping[supports[t]].push_back(t);
  lines.done("accumulate");
  VOSTREL_CHECK(parallel::check_interrupt());

  // Corrections must be in the raw tables before purify consumes them, and before verify_raw
  // compares those tables with the model.
  if (model.correction)
    VOSTREL_CHECK(fold_correction_tables(model.provenance, grids, model.correction->tables, acc.tables));
  const AxisWeights weights = VOSTREL_TRY(build_weights(serve, grids, measure, row_mass));
  lines.done("build_weights");
  VOSTREL_CHECK(parallel::check_interrupt());

  std::vector<FactoredEffect> factored =
      VOSTREL_TRY(shed_high_orders(model, grouping, grids, weights, acc.tables));
  lines.done("factored_shed");
  VOSTREL_CHECK(parallel::check_interrupt());

  // Each task only reads its own effect. The results come back by index and are stored afterwards
  // in a plain loop, so no effect is written while tasks run.
  const std::vector<double> variances =
      VOSTREL_TRY(parallel::collect(factored.size(), [&](std::size_t i) -> Result<double> {
        VOSTREL_CHECK(parallel::check_interrupt());
        return factored[i].compute_variance();
      }));
  for (std::size_t i = 0; i < factored.size(); ++i) factored[i].variance = variances[i];
  lines.done("factored_variance");
  VOSTREL_CHECK(parallel::check_interrupt());

  // Asked for only by a gate that fails at the plain tolerance, then shared.
  ScoreScale scale(model);
  if (gated) {
    // This is the last point where the raw tables can be checked, as the next step moves them
    // away.
    VOSTREL_CHECK(verify_raw(model, acc.f0, acc.tables, factored, grids, &scale));
    lines.done("verify_raw");
  }

  TableBank bank = VOSTREL_TRY(purify(acc.f0, std::move(acc.tables), weights, grids, policy));
  lines.done("purify");
  VOSTREL_CHECK(parallel::check_interrupt());

  VOSTREL_CHECK(fill_support(bank.tables, grids, serve, row_mass));
  lines.done("fill_support");
  VOSTREL_CHECK(parallel::check_interrupt());

  // The effects move in after purify has created the bank and before check_purity, so that this
  // gate sees tables and effects together. The local vector is not used again.
  bank.factored = std::move(factored);

  VOSTREL_CHECK(check_purity(model, bank, weights, &scale));
  lines.done("check_purity");
  VOSTREL_CHECK(parallel::check_interrupt());

  if (gated) {
    VOSTREL_CHECK(check_mass_conservation(model, bank.f0, weights, &scale));
    lines.done("check_mass_conservation");
    VOSTREL_CHECK(parallel::check_interrupt());
    // One sweep settles both tuple gates when they pass (the usual case);
    // otherwise each runs on its own, in order, to name its fault.
    const bool both_pass = reconstruction_and_three_way_pass(model, bank, &scale);
    if (!both_pass) VOSTREL_CHECK(check_reconstruction(model, bank, &scale));
    lines.done("check_reconstruction");
    VOSTREL_CHECK(parallel::check_interrupt());
    VOSTREL_CHECK(check_variance_sum(model, bank, weights));
    lines.done("check_variance_sum");
    VOSTREL_CHECK(parallel::check_interrupt());
    // Kept after the variance check so that faults surface in a fixed order: reconstruction,
    // variance sum, then three-way equality.
    if (!both_pass) VOSTREL_CHECK(check_three_way_equal(model, bank, &scale));
    lines.done("check_three_way_equal");
  }
  return bank;
}

// Runs the complete build just to read the supports, so it costs as much as an ungated explanation
// and can fail in the same ways. The set drops a support that occurs both as a table and as a
// factored effect.
Result<std::vector<FeatureSet>> model_table_supports(const Model& model, const BinnedMatrix& serve,
                                                     const RefMeasure& measure, const OverflowPolicy& policy) {
  const TableBank bank = VOSTREL_TRY(explain_model(model, serve, measure, policy, false, std::nullopt));
  std::set<FeatureSet> supports;
  for (const EffectTable& t : bank.tables) supports.insert(t.u);
  for (const FactoredEffect& e : bank.factored) supports.insert(e.u);
  return std::vector<FeatureSet>(supports.begin(), supports.end());
}

}  // namespace vostrel
