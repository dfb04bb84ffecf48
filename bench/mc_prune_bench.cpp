// Multiclass pruning: the held-out walk of a 3-class model (300 rounds, depth
// 3, 10 features) on 50,000 selection rows in 5 folds at pool widths 1 and 8,
// with its five stage lines; then the keep-set application with and without
// the rebalance on 500,000 rows and K = 5, and the joint K-intercept
// re-anchoring alone on those rows. Aborts when the widths disagree.
//   mc_prune_bench [walk rows] [keep-set rows]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "config/binning_config.hpp"
#include "data/grid/fit_design.hpp"
#include "engine/boost/multiclass/mc_fit.hpp"
#include "explain/bank_scoring.hpp"
#include "parallel/parallel.hpp"
#include "prune/multiclass_banks.hpp"
#include "prune/multiclass_keepset.hpp"
#include "prune/multiclass_prune.hpp"
#include "prune/multiclass_reanchor.hpp"

using namespace vostrel;
using bench::must;
using bench::seconds_since;

namespace {

// A generated data set with the model fitted on it. The rows of design, labels and weights line up
// by index.
struct Problem {
  BinnedMatrix design;
  std::vector<std::uint32_t> labels;
  std::vector<float> weights;
  MultiClassFit fit;
};

// Generates n rows of p normal features with a k-class label and fits a multiclass model of the
// given round count. The signal reads features 0 to 3, so p must be at least 4.
Problem make_problem(std::size_t n, std::size_t p, std::uint32_t k, std::uint32_t rounds) {
  std::mt19937_64 gen(20261215);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> x(p, std::vector<float>(n));
  Problem out;
  std::vector<float> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < p; ++j) x[j][r] = normal(gen);
    // A main effect, a pair interaction, a weaker main effect and noise. The variances add up to 1
    // + 0.25 + 0.09 + 0.25 = 1.59, which is where the 1.6 in the next line comes from.
    const float s = x[0][r] + 0.5f * x[1][r] * x[2][r] - 0.3f * x[3][r] + 0.5f * normal(gen);
    // The normal distribution function of s at variance 1.6, so u is spread roughly evenly over 0
    // to 1 and the classes come out about equally frequent.
    const float u = 0.5f * (1.0f + std::erf(s / std::sqrt(2.0f * 1.6f)));
    // Cuts u into k equal slices: s = 0 gives u = 0.5, and with k = 3 the product 1.5 truncates to
    // class 1. When u rounds up to exactly 1 the result is k, which the next line folds into the
    // last class.
    std::uint32_t c = static_cast<std::uint32_t>(u * static_cast<float>(k));
    out.labels.push_back(c >= k ? k - 1 : c);
    y[r] = static_cast<float>(out.labels.back());
    // Weights cycle through 0.5, 0.75, 1.0 and 1.25 by row number, so the weighted code paths see
    // unequal weights without further random draws.
    out.weights.push_back(0.5f + static_cast<float>(r % 4) * 0.25f);
  }
  // Views onto x, not copies, so x must outlive the design build.
  std::vector<std::span<const float>> cols(x.begin(), x.end());
  out.design = must(build_fit_columns(cols, std::nullopt, BinningConfig{}, 0), "design");
  std::vector<std::string> names;
  for (std::uint32_t c = 0; c < k; ++c) names.push_back("c" + std::to_string(c));
  FitInputs in;
  in.interaction.max_depth = 3;
  // A view of out.weights, so it is taken after the row loop, when the vector has stopped growing.
  in.weight = std::span<const float>(out.weights);
  BoostConfig cfg;
  cfg.n_trees = rounds;
  cfg.learning_rate = 0.1f;
  // The fit uses width 8 whatever width is timed later, so the walks at both widths start from one
  // and the same model.
  auto pool = parallel::build_pool(8);
  if (!pool) std::exit(1);
  const auto t0 = std::chrono::steady_clock::now();
  out.fit = must(parallel::install(**pool, [&] { return fit_multiclass_model(cfg, out.design, y, k, names, in, {}); }),
                 "fit");
  std::printf("fit: %zu rows, %zu features, K %u, %u rounds: %.2f s at width 8\n", n, p, k, rounds,
              seconds_since(t0));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t walk_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000;
  const std::size_t keep_rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500000;
  const RefMeasure measure = RefMeasure::product_marginals(1.0f);

  {
    // Fitted on twice the selection rows; the first walk_rows rows are the selection.
    const Problem pr = make_problem(2 * walk_rows, 10, 3, 300);
    // Row numbers of the selection, ascending from 0. Labels and weights are passed for all rows,
    // and these indices pick the part the walk scores.
    std::vector<std::uint64_t> sel(walk_rows);
    for (std::size_t i = 0; i < walk_rows; ++i) sel[i] = i;
    PruneParams params;
    params.se_rule = 1.0;
    // Turns on the walk's stage lines through the process environment. It is cleared after the
    // walks, so the keep-set part runs without it.
    setenv("VOSTREL_PROFILE", "1", 1);
    std::optional<MultiClassPruned> first;
    double t1 = 0.0;
    // Width 1 has to come first: its time is the numerator of each speed-up, and its report is the
    // reference for the other width.
    for (const std::size_t w : {1u, 8u}) {
      auto pool = parallel::build_pool(w);
      if (!pool) return 1;
      std::fprintf(stderr, "-- walk at width %zu\n", w);
      const auto t0 = std::chrono::steady_clock::now();
      MultiClassPruned r = must(parallel::install(**pool, [&] {
                                  return prune_multiclass_to_tables(pr.fit.model, pr.design, pr.labels, pr.weights,
                                                                    measure, sel, 5, params);
                                }),
                                "walk");
      const double t = seconds_since(t0);
      if (w == 1) t1 = t;
      std::printf("walk width %zu: %.2f s total (speed-up %.2f), %zu candidates, %zu steps, %zu kept\n", w, t,
                  t1 / t, r.report.table_scores.size(), r.report.path.size(), r.report.kept.size());
      if (!first) {
        // Moves the result away, so it must come after the printf that still reads r.
        first = std::move(r);
      } else if (!(r.report == first->report)) {
        std::fprintf(stderr, "walk reports differ between widths\n");
        return 1;
      }
    }
    unsetenv("VOSTREL_PROFILE");
  }

  {
    const Problem pr = make_problem(keep_rows, 10, 5, 60);
    // Collects the supports of one or two features over all classes. The set drops duplicates
    // between classes and gives a sorted order, so the keep-set does not depend on which class
    // held a support first.
    std::set<FeatureSet> low;
    const std::vector<TableBank> banks = must(multiclass_class_banks(pr.fit.model, pr.design, measure, std::nullopt),
                                              "banks");
    for (const TableBank& b : banks)
      for (const EffectTable& t : b.tables)
        if (t.u.size() <= 2) low.insert(t.u);
    const KeepSet keep(low.begin(), low.end());
    auto pool = parallel::build_pool(8);
    if (!pool) return 1;
    // Same model, rows and keep-set in both passes, so the difference between the two times is the
    // cost of the rebalance.
    for (const bool rebalance : {false, true}) {
      const auto t0 = std::chrono::steady_clock::now();
      const MultiClassKeepsetResult r = must(parallel::install(**pool, [&] {
                                               return apply_multiclass_keepset(
                                                   pr.fit.model, pr.design, pr.labels, pr.weights, measure, keep,
                                                   rebalance, 0, 0, 3, {}, pr.fit.class_fit_categorical_bins[0]);
                                             }),
                                             "keep-set");
      std::printf("keep-set (%zu supports), rebalance %s: %.2f s at width 8", keep.size(), rebalance ? "on" : "off",
                  seconds_since(t0));
      // The step is printed just when the result carries a rebalance record.
      if (r.rebalance)
        std::printf(" (adopted %d, step %.4f)", r.rebalance->adopted ? 1 : 0, r.rebalance->step);
      std::printf("\n");
    }
    // The re-anchoring alone on the retained banks' columns.
    std::vector<std::vector<double>> columns(banks.size());
    for (std::size_t c = 0; c < banks.size(); ++c) {
      const TableBank kept = retain_supports(banks[c], keep);
      // Sized to the row count and zeroed before the scoring writes into it, one column per class.
      columns[c].assign(pr.design.n_rows, 0.0);
      must(score_bank_into(kept, pr.fit.model.classes[c].schema.cat_encoders.encoders, pr.design, columns[c]),
           "score");
    }
    std::vector<double> shifts;
    // Times the intercept solve alone; the scoring above is outside the clock. It also runs
    // outside parallel::install, unlike the timed calls before it.
    const double t = bench::best_of_three([&] {
      auto r = reanchor_multiclass_intercepts(columns, pr.labels, pr.weights, "keepset reanchor");
      if (!r) return false;
      shifts = std::move(*r);
      return true;
    });
    std::printf("K-intercept re-anchor, %zu rows, K %zu: %.3f s (best of three); shifts", pr.design.n_rows,
                columns.size(), t);
    for (const double s : shifts) std::printf(" %.6f", s);
    std::printf("\n");
  }
  return 0;
}
