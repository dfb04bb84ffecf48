#pragma once
// Band-state frontiers: per table, a greedy list of ladder-state assignments of
// rising resolution, each step the axis raise that buys the most move reduction
// per added band cell. A frontier stopped at a cell cap resumes exactly where it
// stopped when extended with a larger cap.
#include <cstdint>
#include <span>
#include <vector>

#include "banding/records.hpp"
#include "error/error.hpp"

namespace vostrel::banding {

inline constexpr std::uint8_t kLadderStates = static_cast<std::uint8_t>(kBandLadder.size());
inline constexpr double kFirstFrontierCap = 4096.0;

struct FrontierPoint {
  std::vector<std::uint8_t> states;  // one ladder state per axis
  double move = 0.0;                 // the table's own mean squared move at these states
  double cells = 0.0;                // band cells shown by these states
};

using Frontier = std::vector<FrontierPoint>;

// Shared read-only by every table of a run.
struct FrontierSettings {
  const BandingContext* ctx = nullptr;
  double floor = 0.0;  // a table whose move is at most this is not refined
};

// The per-table floor: budget / (10 · max(n, 1)).
double frontier_floor(double budget, std::uint64_t n_tables);

// Π over the first min(states, axes) axes of min(c_k, ladder[s_k] + 2).
Result<double> state_cells(std::span<const std::uint64_t> cells, std::span<const std::uint8_t> states);

// Extends the frontier of table t (starting it at all states 0 when empty) until
// it is finished (true) or its last point shows more than `cap` cells (false).
Result<bool> band_schedule(const FrontierSettings& settings, std::uint64_t table, Frontier& frontier, double cap);

struct Frontiers {
  std::vector<Frontier> frontiers;      // per table, in table order
  std::vector<std::uint8_t> finished;   // per table: 1 when no refinement is left
};

// The first frontier of every table at `cap`, one job per table on the current pool.
Result<Frontiers> first_frontiers(const FrontierSettings& settings, std::uint64_t n_tables, double cap);

}  // namespace vostrel::banding
