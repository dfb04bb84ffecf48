// Timings of the monotone projection's kernels, each on the calling thread:
// shifted_pava on 10^6 positions (random values, every floor present),
// project_family of a dense 254 x 254 pair (252 steps), enumerate_configurations
// on one component at the 50,000,000 budget (tables (f, B, C) and (f, C, D),
// 100 cells per partner, 25 steps), aggregate_measure_rows of a 64 x 64 pair over
// 10^6 rows, and project_on_axis of a 254 x 254 pair.
// Each line gives the best wall time of five runs and that run's thread CPU time.
//   monotone_kernels_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "monotone/monotone.hpp"

using namespace vostrel;

namespace {

// Uses the steady clock, so adjustments of the system time during a run cannot distort the result.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of the calling thread alone. Work done on other threads would not show up here, which
// is why the kernels are measured on this one.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Best wall time of five runs; the thread's CPU time of that run goes to `cpu`
// (on a loaded machine the wall time overstates the work).
template <class F>
double best_of_five(F&& f, double& cpu) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    // A failed run ends the program at once, because the time of a run that stopped early would
    // look like a fast one.
    if (!f()) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
    const double wall = seconds_since(t0);
    // The first run always beats 1e300, so cpu is set on return. On a tie the earlier run is kept,
    // and cpu belongs to the same run as the wall time, not to the lowest CPU reading.
    if (wall < best) {
      best = wall;
      cpu = thread_cpu_seconds() - c0;
    }
  }
  return best;
}

void report(const char* what, double wall, double cpu) {
  std::printf("%-80s wall %8.2f ms  cpu %8.2f ms\n", what, wall * 1e3, cpu * 1e3);
}

// Gives a grid two fewer borders than cells: 254 cells get the borders 0 to 251, 252 in all.
// Writing the test as b + 2 < cells avoids an unsigned wrap, so 2 cells or fewer simply get no
// borders.
BorderGrid grid_of(std::uint16_t cells) {
  BorderGrid g;
  g.n_bins = cells;
  for (std::uint16_t b = 0; b + 2 < cells; ++b) g.borders.push_back(static_cast<float>(b));
  return g;
}

// Builds a dense square table with values in [-1, 1). The feature set and the axes are both filled
// in the order a, b, so axis 0 belongs to a.
EffectTable random_pair(std::uint32_t a, std::uint32_t b, std::uint32_t cells, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> v(-1.0, 1.0);
  EffectTable t;
  t.u = {FeatureId{a}, FeatureId{b}};
  for (const std::uint32_t r : {a, b}) {
    AxisId axis;
    axis.raw = r;
    axis.cells = cells;
    t.axes.push_back(axis);
  }
  // Widened to 64 bits before multiplying, so the product is not computed in 32 bits.
  std::vector<double> values(std::uint64_t{cells} * cells);
  for (double& x : values) x = v(gen);
  const std::vector<std::uint64_t> shape = {cells, cells};
  t.values = Tensor::from_values(shape, std::move(values)).value();
  return t;
}

// A record over two partners of `cells` merged cells each, identity maps.
FamilyTableSteps random_record(std::uint32_t p, std::uint32_t q, std::uint64_t cells, std::uint64_t n_steps,
                               std::mt19937_64& gen) {
  std::uniform_real_distribution<double> v(-1.0, 1.0);
  FamilyTableSteps r;
  r.partners = {p, q};
  r.partner_extents = {cells, cells};
  std::vector<std::uint64_t> map(cells);
  for (std::uint64_t c = 0; c < cells; ++c) map[c] = c;
  r.partner_maps = {map, map};
  std::vector<double> steps(n_steps * cells * cells);
  for (double& x : steps) x = v(gen);
  // Each floor is the smallest value in its step's block, but never above 0 because the minimum
  // starts from 0. A block whose values are all positive would keep the floor 0.
  r.floor.assign(n_steps, 0.0);
  for (std::uint64_t j = 0; j < n_steps; ++j) {
    // Steps are stored block after block, cells * cells values per step: with 100 cells, step 2
    // and offset 5 lie at 2 * 10,000 + 5 = 20,005.
    for (std::uint64_t c = 0; c < cells * cells; ++c) r.floor[j] = std::min(r.floor[j], steps[j * cells * cells + c]);
  }
  // Moved last, because the floor loop above still reads the local vector.
  r.steps = std::move(steps);
  return r;
}

}  // namespace

// Runs the kernels one after another on data from a single generator. Changing the draws of one
// block shifts the data of those after it, so timings are comparable just between builds that draw
// alike.
int main() {
  std::mt19937_64 gen(41);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  {
    const std::size_t n = 1'000'000;
    std::vector<double> values(n), weights(n);
    // One floor per gap between neighbouring positions, hence n - 1 for n values.
    std::vector<std::optional<double>> floors(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
      values[i] = unit(gen) * 2.0 - 1.0;
      weights[i] = 0.1 + unit(gen);
    }
    for (auto& f : floors) f = unit(gen) * 1e-6;
    double cpu = 0;
    const double t = best_of_five([&] { return shifted_pava(values, weights, floors, true).has_value(); }, cpu);
    report("shifted_pava, 10^6 positions, every floor present", t, cpu);
  }

  // Declared outside the blocks because both project_family and project_on_axis below work on this
  // one table.
  TableBank bank;
  bank.merged_grids = {grid_of(254), grid_of(254)};
  bank.tables.push_back(random_pair(0, 1, 254, gen));
  {
    FeatureFamily f;
    f.dense = {0};
    // The step count equals the number of borders that grid_of(254) makes, 254 - 2, so the two
    // must be changed together.
    f.n_steps = 252;
    f.raw = 0;
    double cpu = 0;
    const double t = best_of_five([&] { return project_family(f, bank).has_value(); }, cpu);
    report("project_family, dense 254 x 254 pair, 252 steps", t, cpu);
  }
  {
    const std::uint64_t n_steps = 25;
    // The records share partner 2, which ties partners 1, 2 and 3 into one component. That gives
    // 100^3 = 1,000,000 joint configurations, and over 25 steps and two records a cost of
    // 50,000,000.
    const std::vector<FamilyTableSteps> recs = {random_record(1, 2, 100, n_steps, gen),
                                                random_record(2, 3, 100, n_steps, gen)};
    bool exact = false;
    double cpu = 0;
    const double t = best_of_five([&] {
      auto b = enumerate_configurations(n_steps, recs);
      // Success alone does not show that the enumeration was exact, so the flag is kept for the
      // printed label. A larger problem that fell back would otherwise be reported under the wrong
      // name.
      exact = b && b->exact;
      return b.has_value();
    }, cpu);
    report(exact ? "enumerate_configurations, 10^6 configurations x 25 steps x cost 2 = 5e7, exact"
                 : "enumerate_configurations: NOT exact", t, cpu);
  }
  {
    TableBank small;
    small.merged_grids = {grid_of(64), grid_of(64)};
    small.tables.push_back(random_pair(0, 1, 64, gen));
    const std::size_t n_rows = 1'000'000;
    // Two columns of cell numbers, one per axis of the pair; the draws below stay under 64 to
    // match the table's extent.
    std::vector<std::vector<std::uint32_t>> columns(2, std::vector<std::uint32_t>(n_rows));
    std::vector<double> weights(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) {
      columns[0][i] = static_cast<std::uint32_t>(gen() % 64);
      columns[1][i] = static_cast<std::uint32_t>(gen() % 64);
      weights[i] = unit(gen);
    }
    std::vector<std::vector<double>> marginals(2, std::vector<double>(64, 1.0 / 64));
    MeasureRows rows;
    rows.cells = {columns[0], columns[1]};
    rows.weights = weights;
    double cpu = 0;
    const double t = best_of_five(
        [&] { return aggregate_measure_rows(small.tables[0], small, marginals, rows, 1e6).has_value(); }, cpu);
    report("aggregate_measure_rows, 64 x 64 pair, 10^6 rows", t, cpu);
  }
  {
    // Converted to dense form once, outside the clock, so the timing covers the projection and not
    // the conversion.
    const std::vector<double> values = bank.tables[0].values.to_dense().value();
    std::vector<double> measure(values.size());
    // Lies in [0.1, 1.1), so no cell has zero mass.
    for (double& m : measure) m = 0.1 + unit(gen);
    // All 252 entries are present with value 0, as opposed to empty optionals. The count again
    // follows the 252 borders of the 254-cell grid.
    const std::vector<std::optional<double>> floors(252, 0.0);
    double cpu = 0;
    const double t = best_of_five([&] {
      return project_on_axis(bank.tables[0], values, measure, 0, true, floors, bank.merged_grids).has_value();
    }, cpu);
    report("project_on_axis, 254 x 254 pair", t, cpu);
  }
  return 0;
}
