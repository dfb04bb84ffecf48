// Cost of the boosting refinements:
//   1. fit time with leaf_refine_steps 0/2/4 under squared error, Poisson
//      (closed-form route) and logistic (fused route);
//   2. one ridge-refit iteration at several tree counts: the whole call, the
//      packed factorisation alone, and the working-set bytes.
//   refine_bench [fit_rows] [fit_trees] [refit_rows] [width]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "config/binning_config.hpp"
#include "data/grid/fit_design.hpp"
#include "engine/boost/fit.hpp"
#include "engine/boost/ridge/ridge_refit.hpp"
#include "loss/loss.hpp"
#include "parallel/parallel.hpp"

using namespace vostrel;

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Linux reports ru_maxrss in KiB, hence the division by 1024. It is the peak of the whole process
// so far and never falls, so a later reading includes whatever earlier steps needed.
long max_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// One binned design with a response for each loss: y is continuous for squared error, yp holds
// counts for Poisson and yb holds 0 or 1 for logistic. All three come from the same score.
struct Data {
  BinnedMatrix design;
  std::vector<float> y, yp, yb;
};

// Needs p of at least 4, since the score reads columns 0 to 3. The seed is fixed, so equal sizes
// give equal data. The raw features live only until the return; the caller keeps the binned design
// and the responses.
Data make(std::size_t n, std::size_t p) {
  std::mt19937_64 gen(20261215);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> x(p, std::vector<float>(n));
  Data d;
  d.y.resize(n);
  d.yp.resize(n);
  d.yb.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < p; ++j) x[j][r] = normal(gen);
    // The product of columns 2 and 3 is an interaction that no sum of single-feature effects can
    // reproduce.
    const double eta = 0.4 * x[0][r] - 0.3 * x[1][r] + 0.2 * x[2][r] * x[3][r];
    d.y[r] = static_cast<float>(eta + 0.5 * normal(gen));
    // The log of the mean is shifted down by 1, so a score of 0 gives a rate of about 0.37 and
    // many zero counts.
    std::poisson_distribution<int> pois(std::exp(eta - 1.0));
    d.yp[r] = static_cast<float>(pois(gen));
    // A uniform draw below the logistic function of eta gives 1, so eta = 0 gives even odds.
    d.yb[r] = std::uniform_real_distribution<double>(0, 1)(gen) < 1.0 / (1.0 + std::exp(-eta)) ? 1.0f : 0.0f;
  }
  std::vector<std::span<const float>> cols(x.begin(), x.end());
  BinningConfig bc;
  d.design = *build_fit_columns(cols, std::nullopt, bc, 0);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t fit_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::uint32_t fit_trees = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 20;
  const std::size_t refit_rows = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200000;
  const std::size_t width = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 4;
  auto pool = parallel::build_pool(width);
  if (!pool) return 1;
  // Declared outside the lambda because the fits keep pointers to objectives inside it; it must
  // outlive them.
  const ObjectiveTable table(1.5f);

  // Data generation and both parts run inside this one pool, so all the figures belong to a single
  // width.
  parallel::install(**pool, [&] {
    // Only the presence of the variable counts: even an empty value skips the first part.
    const bool fits = std::getenv("REFINE_BENCH_REFIT_ONLY") == nullptr;
    // When the fits are skipped, ten rows are enough to keep d valid at little cost.
    const Data d = make(fits ? fit_rows : 10, 6);
    std::printf("leaf refinement: %zu rows, 6 features, %u trees, depth 6, width %zu\n", fit_rows, fit_trees, width);
    const std::pair<const char*, SingleOutputLoss> losses[] = {{"squared_error", SingleOutputLoss::SquaredError},
                                                               {"poisson", SingleOutputLoss::Poisson},
                                                               {"logistic", SingleOutputLoss::Logistic}};
    for (const auto& [name, loss] : losses) {
      if (!fits) break;
      // Pairs each loss with its own response, by reference, so nothing is copied before the timed
      // fit.
      const std::vector<float>& y =
          loss == SingleOutputLoss::SquaredError ? d.y : (loss == SingleOutputLoss::Poisson ? d.yp : d.yb);
      for (std::uint8_t steps : {0, 2, 4}) {
        BoostConfig c;
        c.n_trees = fit_trees;
        c.learning_rate = 0.1f;
        c.leaf_refine_steps = steps;
        FitInputs in;
        in.objective = &table.select(loss);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = run_booster(c, d.design, y, in);
        const double s = since(t0);
        // A failed setting is printed and skipped, and the other settings still run.
        if (!r) {
          std::printf("  %s steps=%u failed: %s\n", name, steps, to_string(r.error()).c_str());
          continue;
        }
        // Divides by the number of trees in the result, not by the number requested.
        std::printf("  %-14s leaf_refine_steps=%u  %.3f s  (%.1f ms/tree)\n", name, steps, s,
                    1000.0 * s / static_cast<double>(r->trees.size()));
      }
    }
    const Data e = make(refit_rows, 6);
    std::printf("ridge refit, one iteration: %zu rows, depth 3, Poisson, width %zu\n", refit_rows, width);
    // The model is boosted anew for each tree count, so every refit starts from trees that no
    // earlier refit has touched.
    for (std::uint32_t t : {50u, 100u, 200u}) {
      BoostConfig c;
      c.n_trees = t;
      c.learning_rate = 0.1f;
      FitInputs in;
      in.objective = &table.select(SingleOutputLoss::Poisson);
      in.interaction.max_depth = 3;
      auto r = run_booster(c, e.design, e.yp, in);
      if (!r) {
        std::printf("  T=%u fit failed: %s\n", t, to_string(r.error()).c_str());
        continue;
      }
      std::vector<std::uint32_t> rows(refit_rows);
      // The identity list 0 to n - 1 selects every row for the refit.
      for (std::size_t i = 0; i < refit_rows; ++i) rows[i] = static_cast<std::uint32_t>(i);
      const std::vector<float> w(refit_rows, 1.0f);
      RefitContext ctx;
      ctx.objective = in.objective;
      // The context holds pointers to the design and the objective, so e and table must stay alive
      // during the call.
      ctx.binned = &e.design;
      ctx.y = e.yp;
      ctx.weight = w;
      ctx.rows = rows;
      ctx.f0 = r->f0;
      const RefitConfig cfg{std::nullopt, 1.0f, 1};
      const std::size_t T = r->trees.size();
      // Depth 3 gives at most 2^3 = 8 leaves per tree, hence 8 unknowns per tree: 200 trees make P
      // = 1600.
      const std::size_t P = 8 * T;
      const auto t0 = std::chrono::steady_clock::now();
      RefitTrace trace;
      auto ok = refit_leaves(cfg, ctx, r->trees, r->raw, &trace);
      const double whole = since(t0);
      // The factorisation alone, on a diagonally dominant packed matrix.
      std::vector<double> m(P * (P + 1) / 2, 0.0);
      // Fills the lower triangle row by row; row i starts at i(i + 1) / 2, so entry (2, 1) is at 3
      // + 1 = 4. Each diagonal entry is 2P while the others in its row add up to P - 1, which
      // makes the matrix positive definite, as a Cholesky factorisation requires.
      for (std::size_t i = 0; i < P; ++i)
        for (std::size_t j = 0; j <= i; ++j) m[i * (i + 1) / 2 + j] = i == j ? 2.0 * static_cast<double>(P) : 1.0;
      std::vector<double> l(m.size());
      const auto t1 = std::chrono::steady_clock::now();
      (void)cholesky_packed(m, 0.0, l, P);
      const double factor = since(t1);
      // Computed, not measured: one byte per row and tree, plus two packed triangles of doubles.
      // For 200,000 rows and T = 200 that is 40 MB + 20.5 MB, about 60.5 MB.
      const double bytes = static_cast<double>(refit_rows * T) + 2.0 * 8.0 * static_cast<double>(P * (P + 1) / 2);
      // The call time covers the whole refit, including its own factorisation, so the separate
      // factor time is a comparison figure and not an extra cost. A failed refit only adds a mark
      // to the line.
      std::printf("  T=%zu P=%zu  call %.3f s (fill+factor+line search %u tries), factor alone %.3f s, "
                  "working set %.1f MB, peak rss %ld MB%s\n",
                  T, P, whole, trace.last_tries, factor, bytes / 1e6, max_rss_mb(), ok ? "" : " (failed)");
    }
  });
  return 0;
}
