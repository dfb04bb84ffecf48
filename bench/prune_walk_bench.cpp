// The held-out selection walk on a synthetic bank of 1200 dense pair tables
// (every pair but 25 over 50 numeric raw features, 18 merged cells per axis),
// so the drop is chosen lazily in blocks; 5 folds of held-out rows with
// Poisson responses drawn from a few of the pairs. prune_bank runs at each pool
// width; the reports and retained banks must be equal, else the program fails.
//   prune_walk_bench [rows per fold] [widths...]
#include <chrono>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "loss/loss.hpp"
#include "parallel/parallel.hpp"
#include "prune/prune_bank.hpp"

#include "bench_support.hpp"

using namespace vostrel;

namespace {

// 50 features have 50 x 49 / 2 = 1225 pairs; the cap of 1200 below leaves out the last 25.
constexpr std::uint32_t kRaw = 50;
constexpr std::size_t kFolds = 5;

using bench::axis_of;

}  // namespace

// The first argument is the number of rows per fold and the rest are pool widths. The exit code is
// 1 when a pool cannot be built or when a width's result differs from the first.
int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8000;
  std::vector<std::size_t> widths;
  for (int i = 2; i < argc; ++i) widths.push_back(std::strtoull(argv[i], nullptr, 10));
  if (widths.empty()) widths = {1, 8};

  // One generator feeds the tables, the bins and the responses in turn, so an added or removed
  // draw changes everything drawn after it.
  std::mt19937_64 gen(36);
  std::vector<BorderGrid> grids;
  TableBank bank;
  bank.f0 = -0.2;
  for (std::uint32_t r = 0; r < kRaw; ++r) {
    BorderGrid g;
    // 16 borders from -2.0 to 1.75 cut the line into 17 intervals; the bin count of 18 is one more
    // than that.
    for (int k = 0; k < 16; ++k) g.borders.push_back(static_cast<float>(k) * 0.25f - 2.0f);
    g.n_bins = 18;
    grids.push_back(g);
    // The bank gets the same grid as the binned data, so a bin number from 0 to 17 is also the
    // cell number on a table axis.
    bank.merged_grids.push_back(g);
  }
  std::normal_distribution<double> noise(0.0, 0.02);
  std::uniform_real_distribution<double> big(-0.3, 0.3);
  std::size_t made = 0;
  const std::vector<std::uint64_t> extents{18, 18};
  struct Signal {
    std::uint32_t a, b;
    std::vector<double> values;
  };
  std::vector<Signal> signals;
  // Both loops test made: the inner test stops at table 1200 and the outer one then ends the
  // search.
  for (std::uint32_t a = 0; a < kRaw && made < 1200; ++a)
    for (std::uint32_t b = a + 1; b < kRaw && made < 1200; ++b, ++made) {
      EffectTable t;
      t.u = FeatureSet{FeatureId{a}, FeatureId{b}};
      t.axes = {axis_of(a, grids[a]), axis_of(b, grids[b])};
      // A few pairs carry signal; the rest is small noise the walk should shed.
      const bool signal = made % 97 == 0;
      std::vector<double> v(18 * 18);
      for (double& x : v) x = signal ? big(gen) : noise(gen);
      // v is copied here because the next statement moves it away. Multiples of 97 below 1200 give
      // 13 signal pairs, numbers 0, 97 and so on up to 1164.
      if (signal) signals.push_back({a, b, v});
      t.values = Tensor::from_values(extents, std::move(v)).value();
      t.support = Tensor::zeros(extents).value();
      t.variance = 0.0;
      bank.tables.push_back(std::move(t));
    }

  std::uniform_int_distribution<int> bin(0, 17);
  // Sized before filling, because the folds hold pointers to these elements and a growing vector
  // would move them.
  std::vector<BinnedMatrix> matrices(kFolds);
  std::vector<std::vector<float>> ys(kFolds), ws(kFolds);
  std::vector<HeldOutFold> folds;
  for (std::size_t f = 0; f < kFolds; ++f) {
    BinnedMatrix& m = matrices[f];
    m.n_rows = static_cast<std::uint32_t>(rows);
    m.grids = grids;
    for (std::uint32_t r = 0; r < kRaw; ++r) {
      m.provenance.push_back({r, AxisKind::numeric()});
      std::vector<std::uint8_t> col(rows);
      // Bins are drawn directly instead of binning raw values, uniformly over all 18 cells and
      // independently per feature.
      for (auto& c : col) c = static_cast<std::uint8_t>(bin(gen));
      m.columns.push_back(std::move(col));
    }
    std::vector<double> raw(rows, bank.f0);
    // Only the signal tables enter the true score, so the small values in the other tables have no
    // relation to the responses. The cell index lets the bin of b run fastest: bins 2 and 5 give 2
    // x 18 + 5 = 41.
    for (const Signal& sig : signals)
      for (std::size_t i = 0; i < rows; ++i) raw[i] += sig.values[m.columns[sig.a][i] * 18 + m.columns[sig.b][i]];
    for (std::size_t i = 0; i < rows; ++i) {
      // The score is the log of the Poisson mean, so f0 = -0.2 alone gives a rate of about 0.82.
      // The rate differs by row, so the distribution is built anew each time.
      std::poisson_distribution<int> pois(std::exp(raw[i]));
      ys[f].push_back(static_cast<float>(pois(gen)));
      ws[f].push_back(1.0f);
    }
  }
  // Each fold points at its matrix, so matrices must outlive all the prune_bank calls.
  for (std::size_t f = 0; f < kFolds; ++f) folds.push_back({&matrices[f], ys[f], ws[f], std::nullopt});

  const ObjectiveTable objectives(1.5f);
  const Objective& poisson = objectives.select(SingleOutputLoss::Poisson);
  std::printf("candidates %zu, folds %zu x %zu rows, load %.1f\n", bank.tables.size(), kFolds, rows,
              [] {
                // The one-minute load average, or -1 when the system cannot supply it. Other work
                // on the machine distorts the timings, so the load is printed with them.
                double l[1] = {0};
                return getloadavg(l, 1) == 1 ? l[0] : -1.0;
              }());
  std::optional<PrunedBank> first;
  double t1 = 0;
  for (const std::size_t w : widths) {
    auto pool = parallel::build_pool(w);
    if (!pool) return 1;
    const auto t0 = std::chrono::steady_clock::now();
    PrunedBank r = bench::must(
        parallel::install(**pool, [&] { return prune_bank(bank, grids, {}, folds, poisson, PruneParams{}); }),
        "prune_bank");
    const double s = bench::seconds_since(t0);
    // Speed-ups are relative to the first width listed, whether or not that is 1.
    if (w == widths.front()) t1 = s;
    std::printf("width %2zu: prune_bank %.3f s (speed-up %.2f), path %zu steps, kept %zu\n", w, s, t1 / s,
                r.report.path.size(), r.report.kept.size());
    if (!first) {
      // r is moved from here, so the line that prints its path and kept counts has to come before
      // this.
      first = std::move(r);
    } else if (!(r.report == first->report) || !(r.bank == first->bank)) {
      std::fprintf(stderr, "width %zu differs from width %zu\n", w, widths.front());
      return 1;
    }
  }
  // Reached only if no width differed, as a mismatch has already returned 1.
  std::printf("reports identical across widths: yes\n");
  return 0;
}
