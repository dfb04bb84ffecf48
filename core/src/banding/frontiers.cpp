/*
 * Refines each table one axis step at a time: from state 0 on every axis, it scores each possible
 * single-axis raise and keeps the one with the largest drop in move per added cell.
 * first_frontiers runs band_schedule once per table in parallel and records which tables are
 * finished. The frontier itself is the only resume state, so a later call with a larger cap reads
 * the last point and goes on from there. Points are only appended, so earlier ones stay as they
 * were.
 */
#include "banding/frontiers.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "banding/band_construction.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel::banding {

double frontier_floor(double budget, std::uint64_t n_tables) {
  // If all n tables stop exactly at the floor, their moves add up to a tenth of the budget: 0.5
  // over 5 tables gives 0.01 each.
  return budget / (10.0 * static_cast<double>(std::max<std::uint64_t>(n_tables, 1)));
}

Result<double> state_cells(std::span<const std::uint64_t> cells, std::span<const std::uint8_t> states) {
  const std::size_t k_axes = std::min(cells.size(), states.size());
  double product = 1.0;
  for (std::size_t k = 0; k < k_axes; ++k) {
    if (states[k] >= kLadderStates) return fail(banding_index_error("schedule state"));
    const std::uint64_t cuts = kBandLadder[states[k]];
    // An axis of 10 cells with 3 cuts counts as 5, one of 4 cells as 4; c < 2 is tested first
    // because c - 2 would wrap.
    const std::uint64_t c = cells[k];
    // ladder + 2 wraps at the last state: take c whenever the cuts already show every cell.
    const std::uint64_t shown = c < 2 || cuts >= c - 2 ? c : cuts + 2;
    product *= static_cast<double>(shown);
  }
  return product;
}

namespace {

Result<FrontierPoint> evaluate(const BandingContext& ctx, const BandSource& source, std::uint64_t table,
                               std::vector<std::uint8_t> states, BlockScratch& scratch) {
  // One candidate banding: a frontier walks many, so an interrupted call stops here.
  VOSTREL_CHECK(parallel::check_interrupt());
  FrontierPoint p;
  p.cells = VOSTREL_TRY(state_cells(source.cells, states));
  const std::vector<double> moves = VOSTREL_TRY(build_bands(ctx, table, states, scratch));
  p.move = mean_squared_move(ctx, moves);
  p.states = std::move(states);
  return p;
}

}  // namespace

Result<bool> band_schedule(const FrontierSettings& settings, std::uint64_t table, Frontier& frontier, double cap) {
  const BandingContext& ctx = *settings.ctx;
  const BandSource& source = VOSTREL_TRY(banding_index(ctx.sources, table, "table")).get();
  BlockScratch scratch;
  if (frontier.empty()) {
    std::vector<std::uint8_t> zero;
    VOSTREL_CHECK(try_resize(zero, source.raw_ids.size(), "frontier states", std::uint8_t{0}));
    FrontierPoint first = VOSTREL_TRY(evaluate(ctx, source, table, std::move(zero), scratch));
    VOSTREL_CHECK(try_reserve(frontier, 8, "frontier"));
    frontier.push_back(std::move(first));
  }
  for (;;) {
    if (frontier.empty()) return fail(internal_error("banding: empty frontier"));
    const FrontierPoint& last = frontier.back();
    if (settings.floor >= last.move) return true;
    // The point that crosses the cap stays in the frontier, and a call with a larger cap builds on
    // it.
    if (last.cells > cap) return false;
    const std::size_t k_axes = std::min({last.states.size(), source.raw_ids.size(), source.cells.size()});
    std::optional<FrontierPoint> best;
    double best_slope = 0.0;
    for (std::size_t k = 0; k < k_axes; ++k) {
      const std::uint8_t s = last.states[k];
      if (s + 1 >= kLadderStates || kBandLadder[s] >= source.cells[k]) continue;
      std::vector<std::uint8_t> raised = last.states;
      raised[k] = static_cast<std::uint8_t>(s + 1);
      FrontierPoint cand = VOSTREL_TRY(evaluate(ctx, source, table, std::move(raised), scratch));
      // An axis can be raised until its cuts reach its cell count, so going on from 8 cuts on 10
      // cells adds no cell; the minimum of 1 keeps the division defined.
      const double slope = (last.move - cand.move) / std::max(cand.cells - last.cells, 1.0);
      // Ties keep the lower axis.
      if (!best || slope > best_slope) {
        // The first candidate is taken whatever its slope, so a step is recorded even when no
        // raise lowers the move.
        best_slope = slope;
        best = std::move(cand);
      }
    }
    if (!best) return true;
    if (frontier.size() == frontier.capacity())
      VOSTREL_CHECK(try_reserve(frontier, 2 * frontier.size() + 1, "frontier"));
    frontier.push_back(std::move(*best));
  }
}

Result<Frontiers> first_frontiers(const FrontierSettings& settings, std::uint64_t n_tables, double cap) {
  auto built = VOSTREL_TRY(parallel::collect(static_cast<std::size_t>(n_tables), [&](std::size_t t) -> Result<std::pair<Frontier, bool>> {
    VOSTREL_CHECK(parallel::check_interrupt());
    Frontier f;
    const bool done = VOSTREL_TRY(band_schedule(settings, t, f, cap));
    return std::pair{std::move(f), done};
  }));
  Frontiers out;
  VOSTREL_CHECK(try_reserve(out.frontiers, built.size(), "frontiers"));
  VOSTREL_CHECK(try_reserve(out.finished, built.size(), "frontiers"));
  for (auto& [f, done] : built) {
    out.frontiers.push_back(std::move(f));
    out.finished.push_back(done ? 1 : 0);
  }
  return out;
}

}  // namespace vostrel::banding
