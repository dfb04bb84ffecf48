#pragma once
// Budget calibration: for a price λ per band cell every table takes the frontier
// point of least move + λ · cells; a sub-table is never left coarser than a
// table that contains it. The calibration searches the largest price whose
// choice keeps the combined move within the budget, and the loop around it
// deepens the frontiers whose end the choice leans on.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "banding/frontiers.hpp"
#include "banding/records.hpp"
#include "error/error.hpp"

namespace vostrel::banding {

// Per table, in table order, the ascending indices of its strict sub-tables.
using SubTableLattice = std::vector<std::vector<std::uint64_t>>;

Result<SubTableLattice> sub_table_lattice(std::span<const BandSource> tables);

struct StateChoice {
  std::vector<std::vector<std::uint8_t>> states;  // per table
  std::vector<std::uint8_t> at_end;               // per table: 1 when the last frontier point was chosen
};

Result<StateChoice> sub_table_states(std::span<const Frontier> frontiers, std::span<const BandSource> tables,
                                     const SubTableLattice& lattice, double price);

struct Calibration {
  StateChoice choice;
  double mse = 0.0;
  double price = 0.0;
  std::uint32_t rounds = 0;  // combined-move evaluations
};

// No value when even the finest price misses the budget. A move that is not a
// number never counts as within budget.
Result<std::optional<Calibration>> calibrate(std::span<const Frontier> frontiers, std::span<const BandSource> tables,
                                             const SubTableLattice& lattice, const BandingContext& ctx,
                                             double budget);

// The outcome of the calibration loop: with a calibration its choice; without
// one the finest choice (price 0) and its combined move, the number by which the
// budget is missed.
struct CalibrationOutcome {
  std::optional<Calibration> calibration;
  std::uint32_t rounds = 0;  // summed over every successful calibration
  StateChoice finest;
  double finest_mse = 0.0;
};

// The caps a frontier is deepened to: ×8 from `cap` while the cap is at most 1e9.
inline constexpr double kDeepestCap = 1e9;

// Calibrates, deepens the listed frontiers (unfinished and at the chosen end, or
// every unfinished one when nothing was feasible), and repeats. `frontiers` were
// built at `cap`; both they and their finished flags are replaced as they deepen.
// With `profile` the loop prints its lines to standard error.
Result<CalibrationOutcome> calibrate_with_deepening(const FrontierSettings& settings, Frontiers& frontiers,
                                                    const SubTableLattice& lattice, double budget, double cap,
                                                    bool profile);

}  // namespace vostrel::banding
