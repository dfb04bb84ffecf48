/*
 * Chooses a ladder state for every axis of every table by trading loss against cell count at one
 * price shared by the tables. The outer loop searches for that price, extends the frontiers that
 * limited the result, and searches again until nothing is left to extend or the cap has passed its
 * limit. A trial price first picks a point per table, then raises sub-tables to match the tables
 * containing them, and only then measures the combined move. Frontiers, tables, lattice and
 * choices are matched by table index, so they must share one order.
 */
#include "banding/calibration.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "banding/band_construction.hpp"
#include "error/format.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel::banding {

namespace {

// Compares ids by linear search, so neither list has to be sorted. An empty inner list counts as
// contained.
bool contains_all(std::span<const std::uint64_t> outer, std::span<const std::uint64_t> inner) {
  return std::all_of(inner.begin(), inner.end(),
                     [&](std::uint64_t r) { return std::find(outer.begin(), outer.end(), r) != outer.end(); });
}

}  // namespace

// The size test makes containment strict, so a table is not its own sub-table and two tables with
// equal id lists do not list each other. Ids {1, 4, 7} have {4} and {1, 7} as sub-tables, but not
// {1, 8}.
Result<SubTableLattice> sub_table_lattice(std::span<const BandSource> tables) {
  SubTableLattice lattice;
  VOSTREL_CHECK(try_resize(lattice, tables.size(), "sub tables"));
  for (std::size_t t = 0; t < tables.size(); ++t) {
    auto is_sub = [&](std::size_t u) {
      return tables[u].raw_ids.size() < tables[t].raw_ids.size() && contains_all(tables[t].raw_ids, tables[u].raw_ids);
    };
    std::size_t n_subs = 0;
    // Counting before filling lets try_reserve report a failed allocation; the later push_back
    // calls then fit the reserved space.
    for (std::size_t u = 0; u < tables.size(); ++u) n_subs += is_sub(u) ? 1 : 0;
    VOSTREL_CHECK(try_reserve(lattice[t], n_subs, "sub tables"));
    for (std::size_t u = 0; u < tables.size(); ++u)
      if (is_sub(u)) lattice[t].push_back(u);
  }
  return lattice;
}

// Choosing a point and raising states are separate steps. If a table over {1, 2} picks states {3,
// 1} and the table over {2} picks {0}, the latter is raised to {1}. The at_end flags describe the
// points picked before any raise.
Result<StateChoice> sub_table_states(std::span<const Frontier> frontiers, std::span<const BandSource> tables,
                                     const SubTableLattice& lattice, double price) {
  const std::size_t n = frontiers.size();
  StateChoice choice;
  VOSTREL_CHECK(try_resize(choice.states, n, "state choice"));
  VOSTREL_CHECK(try_resize(choice.at_end, n, "state choice", std::uint8_t{0}));
  for (std::size_t t = 0; t < n; ++t) {
    const Frontier& f = frontiers[t];
    // The state list stays empty here, and the raise step below fails if a containment involves
    // one of this table's axes.
    if (f.empty()) continue;
    // Strictly smaller only: ties keep the earlier, coarser point and a NaN cost never wins.
    std::size_t best = 0;
    // With points (move 10, cells 2), (4, 5) and (3, 9), price 1 gives costs 12, 9 and 12 and
    // picks the middle point; price 0.1 gives 10.2, 4.5 and 3.9 and picks the last, which sets
    // at_end.
    double best_cost = f[0].move + price * f[0].cells;
    for (std::size_t p = 1; p < f.size(); ++p) {
      const double cost = f[p].move + price * f[p].cells;
      if (cost < best_cost) {
        best = p;
        best_cost = cost;
      }
    }
    VOSTREL_CHECK(try_reserve(choice.states[t], f[best].states.size(), "state choice"));
    choice.states[t] = f[best].states;
    choice.at_end[t] = best + 1 == f.size() ? 1 : 0;
  }

  // Larger tables first, so a raise reaches a sub-table before it passes its own raises down.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::size_t> n_raw(n);
  for (std::size_t t = 0; t < n; ++t) n_raw[t] = VOSTREL_TRY(banding_index(tables, t, "table")).get().raw_ids.size();
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return n_raw[a] > n_raw[b]; });
  for (const std::size_t t : order) {
    const BandSource& big = VOSTREL_TRY(banding_index(tables, t, "table")).get();
    const std::vector<std::uint64_t>& subs = VOSTREL_TRY(banding_index(lattice, t, "sub tables")).get();
    VOSTREL_CHECK(banding_index(choice.states, t, "state"));
    for (const std::uint64_t s : subs) {
      VOSTREL_CHECK(banding_index(choice.states, s, "state"));
      const BandSource& small = VOSTREL_TRY(banding_index(tables, s, "table")).get();
      std::vector<std::uint8_t>& sub_states = choice.states[static_cast<std::size_t>(s)];
      const std::vector<std::uint8_t>& big_states = choice.states[t];
      for (std::size_t l = 0; l < small.raw_ids.size(); ++l) {
        const auto at = std::find(big.raw_ids.begin(), big.raw_ids.end(), small.raw_ids[l]);
        const auto m = static_cast<std::size_t>(at - big.raw_ids.begin());
        // The lattice promises that each id of the sub-table occurs in the larger one. A lattice
        // built from different tables, or a state list of the wrong length, ends here instead of
        // reading out of range.
        if (l >= sub_states.size() || at == big.raw_ids.end() || m >= big_states.size())
          return fail(banding_index_error("state axis"));
        // Taking the maximum can only raise a state, so several containing tables can act on the
        // same sub-table without undoing one another.
        sub_states[l] = std::max(sub_states[l], big_states[m]);
      }
    }
  }
  return choice;
}

namespace {

struct Priced {
  StateChoice choice;
  double mse = 0.0;
};

// The move is measured after the raises, so it belongs to the states that would really be used and
// not to the frontier points picked table by table.
Result<Priced> priced(std::span<const Frontier> frontiers, std::span<const BandSource> tables,
                      const SubTableLattice& lattice, const BandingContext& ctx, double price) {
  Priced p;
  p.choice = VOSTREL_TRY(sub_table_states(frontiers, tables, lattice, price));
  p.mse = VOSTREL_TRY(combined_move(ctx, p.choice.states, p.choice.states.size()));
  return p;
}

// The search starts with hi / lo = 2e12 and each step takes the square root of that ratio, so in
// normal floating-point range it falls below 1.05 after about ten steps. The step count is only an
// upper bound on the loop.
constexpr int kBisectionSteps = 24;
constexpr double kPriceRatio = 1.05;

}  // namespace

Result<std::optional<Calibration>> calibrate(std::span<const Frontier> frontiers, std::span<const BandSource> tables,
                                             const SubTableLattice& lattice, const BandingContext& ctx,
                                             double budget) {
  double s_max = 0.0;
  for (const Frontier& f : frontiers)
    for (std::size_t k = 1; k < f.size(); ++k) {
      // The move saved per added cell between neighbouring points: from 10 to 4 while cells grow
      // from 2 to 5 is a slope of 2. The floor of 1 keeps equal or falling cell counts from giving
      // a zero or negative divisor.
      const double slope = (f[k - 1].move - f[k].move) / std::max(f[k].cells - f[k - 1].cells, 1.0);
      if (slope > s_max) s_max = slope;  // a NaN slope is never larger
    }
  // Frontiers without any drop would leave the slope at 0 and the upper price with it; the
  // smallest normal double keeps that price positive.
  s_max = std::max(s_max, std::numeric_limits<double>::min());

  // Every feasibility test is "m <= budget", so a NaN move is never within budget.
  double lo = 1e-12 * s_max;
  Priced best = VOSTREL_TRY(priced(frontiers, tables, lattice, ctx, lo));
  if (!(best.mse <= budget)) return std::optional<Calibration>{};
  // Above the steepest slope, an added step costs more than it saves wherever cells grow by at
  // least one, so tables stay at their first point. If even that meets the budget, no search is
  // needed.
  double hi = 2.0 * s_max;
  Priced at_hi = VOSTREL_TRY(priced(frontiers, tables, lattice, ctx, hi));
  std::uint32_t rounds = 2;
  if (at_hi.mse <= budget) return std::optional<Calibration>{Calibration{std::move(at_hi.choice), at_hi.mse, hi, rounds}};
  // Throughout the loop lo met the budget and best is its choice, while hi did not. Only choices
  // that passed the test are kept, so the result is within budget even where the move does not
  // rise steadily with the price.
  for (int step = 0; step < kBisectionSteps; ++step) {
    // The geometric mean halves the bracket on a log scale, which suits a range of twelve decades:
    // lo 1e-12 and hi 2 give about 1.4e-6, where a plain average would stay near 1.
    const double price = std::sqrt(hi * lo);
    Priced at = VOSTREL_TRY(priced(frontiers, tables, lattice, ctx, price));
    ++rounds;
    if (at.mse <= budget) {
      lo = price;
      best = std::move(at);
      if (hi / lo < kPriceRatio) break;
    } else {
      if (price / lo < kPriceRatio) break;
      hi = price;
    }
  }
  return std::optional<Calibration>{Calibration{std::move(best.choice), best.mse, lo, rounds}};
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::uint64_t frontier_points(std::span<const Frontier> frontiers) {
  std::uint64_t n = 0;
  for (const Frontier& f : frontiers) n += f.size();
  return n;
}

// The tables to deepen, in table order: with a calibration the unfinished ones
// whose chosen point ends their frontier, without one every unfinished one.
Result<std::vector<std::uint64_t>> tables_to_deepen(const Frontiers& frontiers, const std::optional<Calibration>& cal) {
  std::vector<std::uint64_t> list;
  VOSTREL_CHECK(try_reserve(list, frontiers.frontiers.size(), "deepened frontiers"));
  for (std::size_t t = 0; t < frontiers.frontiers.size(); ++t) {
    if (VOSTREL_TRY(banding_index(frontiers.finished, t, kFrontierDoneName)).get()) continue;
    // A choice before the end had finer points available and declined them at this price, so its
    // frontier is not extended.
    if (cal && !VOSTREL_TRY(banding_index(cal->choice.at_end, t, "state")).get()) continue;
    list.push_back(t);
  }
  return list;
}

}  // namespace

// Each deepening is followed by a fresh calibration, so the returned choice belongs to the
// frontiers as they stand on return. The starting cap must be positive for the multiplication to
// end the loop.
Result<CalibrationOutcome> calibrate_with_deepening(const FrontierSettings& settings, Frontiers& frontiers,
                                                    const SubTableLattice& lattice, double budget, double cap,
                                                    bool profile) {
  const BandingContext& ctx = *settings.ctx;
  const std::span<const BandSource> tables = ctx.sources;
  CalibrationOutcome out;
  for (;;) {
    const auto t_cal = std::chrono::steady_clock::now();
    out.calibration = VOSTREL_TRY(calibrate(frontiers.frontiers, tables, lattice, ctx, budget));
    if (profile)
      std::fprintf(stderr, "[banding]   calibrate over %llu frontier points: %.2fs\n",
                   static_cast<unsigned long long>(frontier_points(frontiers.frontiers)), seconds_since(t_cal));
    if (out.calibration) out.rounds += out.calibration->rounds;

    const std::vector<std::uint64_t> list = VOSTREL_TRY(tables_to_deepen(frontiers, out.calibration));
    // The cap is tested before it grows, so the last deepening may go beyond the limit: 2e8
    // passes, becomes 1.6e9, and the loop stops after the next calibration.
    if (list.empty() || cap > kDeepestCap) break;
    cap *= 8.0;
    const auto t_deep = std::chrono::steady_clock::now();
    // Workers extend private copies and only read the shared frontiers. Results are moved in after
    // the parallel part has finished, so a failure or interrupt inside it leaves the previous
    // frontiers and flags in place.
    auto deepened = VOSTREL_TRY(parallel::collect(list.size(), [&](std::size_t i) -> Result<std::pair<Frontier, bool>> {
      VOSTREL_CHECK(parallel::check_interrupt());
      const std::uint64_t t = list[i];
      const Frontier& old = VOSTREL_TRY(banding_index(frontiers.frontiers, t, kFrontierName)).get();
      Frontier copy;
      VOSTREL_CHECK(try_reserve(copy, old.size(), "frontier copy"));
      copy.assign(old.begin(), old.end());
      const bool done = VOSTREL_TRY(band_schedule(settings, t, copy, cap));
      return std::pair{std::move(copy), done};
    }));
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::uint64_t t = list[i];
      VOSTREL_CHECK(banding_index(frontiers.finished, t, kFrontierDoneName));
      frontiers.frontiers[static_cast<std::size_t>(t)] = std::move(deepened[i].first);
      frontiers.finished[static_cast<std::size_t>(t)] = deepened[i].second ? 1 : 0;
    }
    if (profile)
      std::fprintf(stderr, "[banding]   deepened %zu frontiers to cap %s: %.2fs\n", list.size(),
                   fmt_float(cap).c_str(), seconds_since(t_deep));
  }
  if (!out.calibration) {
    // At price 0 the cell count drops out of the cost and each table takes its point of least
    // move. This runs after the loop so that it uses the deepest frontiers reached.
    out.finest = VOSTREL_TRY(sub_table_states(frontiers.frontiers, tables, lattice, 0.0));
    out.finest_mse = VOSTREL_TRY(combined_move(ctx, out.finest.states, out.finest.states.size()));
  }
  return out;
}

}  // namespace vostrel::banding
