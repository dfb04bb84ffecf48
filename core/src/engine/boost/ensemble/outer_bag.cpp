// The outer-bag fit driver: bags fitted in parallel, averaged by the soup,
// then the optional out-of-bag cell refit of the soup.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "engine/boost/ensemble/bag_draws.hpp"
#include "engine/boost/ensemble/bag_loop.hpp"
#include "engine/boost/fit.hpp"
#include "engine/boost/fit_checks.hpp"
#include "engine/boost/round/fit_profile.hpp"
#include "engine/boost/ensemble/oob_refit.hpp"
#include "engine/boost/ensemble/soup.hpp"
#include "explain/bank_scoring.hpp"
#include "error/format.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// Caps the row count in the printed memory estimate only; the refit itself still receives all the
// rows.
constexpr std::uint64_t kProfileFitRows = 1000000;

}  // namespace

// Averages the out-of-bag scores per row, takes gradients at that prediction, solves for a
// correction on the design rows and then picks its shrink on the guard rows. The order is fixed:
// roles need the counts, the targets need the roles, and the guard step reads back the correction
// the solve has stored in the soup.
Result<void> oob_cell_refit(Model& soup, std::span<const BagOob> oob, const BinnedMatrix& design,
                            std::span<const float> y, const FitInputs& inputs, const CellRefit& setting) {
  const std::size_t n_rows = y.size();
  if (inputs.objective == nullptr) return fail(internal_error("cell refit needs the fit's objective"));
  const Objective& objective = *inputs.objective;
  VOSTREL_CHECK(check_matrix_layout(design));
  if (design.n_rows != n_rows)
    return fail(CoreError::shape_mismatch(str_cat("y len ", n_rows, " != n_rows ", design.n_rows)));

  // Out-of-bag prediction: the mean score of the bags that did not draw the row.
  std::vector<double> sum;
  std::vector<std::uint32_t> count;
  VOSTREL_CHECK(try_resize(sum, n_rows, "cell_refit out-of-bag sum", 0.0));
  VOSTREL_CHECK(try_resize(count, n_rows, "cell_refit out-of-bag count", 0u));
  for (const BagOob& bag : oob) {
    // Rows past the end of a bag's membership list are not counted as out-of-bag for that bag.
    const std::size_t n = std::min(n_rows, bag.membership.size());
    for (std::size_t r = 0; r < n; ++r) {
      // A non-zero byte marks a row the bag drew, whose score would be in-sample. If two of three
      // bags left the row out and scored it 1.0 and 3.0, sum is 4.0, count is 2 and the prediction
      // 2.0.
      if (bag.membership[r] != 0) continue;
      if (r >= bag.scores.size()) return fail(internal_error("out-of-bag scores shorter than the fit rows"));
      sum[r] += static_cast<double>(bag.scores[r]);
      ++count[r];
    }
  }
  std::vector<float> pred;
  VOSTREL_CHECK(try_resize(pred, n_rows, "cell_refit out-of-bag prediction", 0.0f));
  // A row drawn by every bag has count 0, which would divide by zero, so it takes the soup's
  // intercept. That value only fills the slot for grad_hess: oob_role makes the row Outside, and
  // neither the targets nor the guard use it.
  for (std::size_t r = 0; r < n_rows; ++r)
    pred[r] = count[r] > 0 ? static_cast<float>(sum[r] / static_cast<double>(count[r])) : soup.f0;
  // The offset is added once to the finished prediction, and so also reaches rows that fell back
  // to the intercept. The guard's base scores are copied from pred later and carry it too.
  if (inputs.exposure.has_value()) {
    const std::vector<float> offsets = VOSTREL_TRY(log_exposure_offsets(*inputs.exposure, n_rows));
    for (std::size_t r = 0; r < n_rows; ++r) pred[r] += offsets[r];
  }
  // Declared outside the call so that a weight span viewing this buffer stays valid until the
  // guard rows have been read.
  std::vector<float> ones;
  const std::span<const float> weights = VOSTREL_TRY(fit_row_weights(inputs, n_rows, ones));
  GradHess gh;
  VOSTREL_CHECK(objective.grad_hess(y, pred, weights, gh));
  std::vector<OobRole> role;
  VOSTREL_CHECK(try_resize(role, n_rows, "cell_refit row role", OobRole::Outside));
  for (std::size_t r = 0; r < n_rows; ++r) role[r] = oob_role(count[r], r, inputs.bag_groups);
  std::vector<double> target, hess;
  VOSTREL_CHECK(newton_response(gh, role, target, hess));
  const std::vector<std::vector<std::uint32_t>> supports = VOSTREL_TRY(refittable_supports(soup));
  // Without a refittable split there is nothing to solve, and the soup is returned as it came in.
  if (supports.empty()) return {};

  const bool profiling = std::getenv("VOSTREL_PROFILE") != nullptr;
  if (profiling) {
    std::uint64_t active = 0;
    // Rows outside the design keep weight 0, so counting positive weights counts design rows.
    for (const double h : hess) active += h > 0.0 ? 1 : 0;
    active = std::min(active, kProfileFitRows);
    // Two bytes per support and row: 50 supports over 200000 design rows print as 20 MB.
    std::fprintf(stderr, "[mem] cell_refit design: active ~%.0f MB (%llu supports x %llu fit rows, u16)\n",
                 2.0 * static_cast<double>(supports.size()) * static_cast<double>(active) / 1e6,
                 static_cast<unsigned long long>(supports.size()), static_cast<unsigned long long>(active));
  }
  const auto solve_t0 = std::chrono::steady_clock::now();
  // Guard rows enter with target 0 and weight 0, so the shrink is later judged on rows that gave
  // the solve no target.
  soup.correction = VOSTREL_TRY(cell_refit(soup, design.columns, target, hess, supports, oob_refit_spec(setting)));
  const double solve_secs = seconds_since(solve_t0);

  // Guard rows: each row's base and correction once; the candidates only recombine them.
  const auto guard_t0 = std::chrono::steady_clock::now();
  std::vector<float> g_y, g_base, g_w, g_corr;
  std::size_t n_guard = 0;
  for (const OobRole x : role) n_guard += x == OobRole::Guard ? 1 : 0;
  // n_guard is the exact number of rows pushed below, so the push_backs stay within the reserved
  // capacity and a failed allocation is reported here as an error result.
  for (auto* v : {&g_y, &g_base, &g_w, &g_corr}) VOSTREL_CHECK(try_reserve(*v, n_guard, "cell_refit guard"));
  // One buffer reused for each guard row; it gathers the row's bin from every column, since the
  // design is stored by column.
  std::vector<std::uint8_t> bins(design.columns.size(), 0);
  double guard_weight = 0.0;
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (role[r] != OobRole::Guard) continue;
    for (std::size_t a = 0; a < bins.size(); ++a) bins[a] = design.columns[a][r];
    g_corr.push_back(static_cast<float>(VOSTREL_TRY(correction_for_row(*soup.correction, bins))));
    g_y.push_back(y[r]);
    g_base.push_back(pred[r]);
    g_w.push_back(weights[r]);
    guard_weight += static_cast<double>(weights[r]);
  }
  // A guard set without positive weight cannot judge the shrink: like no
  // guard rows, the correction is kept whole.
  float lambda = 1.0f;
  // pick_shrink starts from 0 and NaN never wins, so a deviance that is NaN throughout would drop
  // the correction. Skipping the pick leaves lambda at 1.
  if (n_guard > 0 && guard_weight > 0.0) {
    // The ascending order matters because the first of equal scores wins. Deviances of 0.90, 0.85,
    // 0.83, 0.83 and 0.88 pick 0.5, and a correction that never beats the plain base ends at 0.
    static constexpr float kLadder[] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
    std::vector<float> cand;
    VOSTREL_CHECK(try_resize(cand, n_guard, "cell_refit guard", 0.0f));
    lambda = VOSTREL_TRY(pick_shrink(std::span<const float>(kLadder), [&](float t) -> Result<double> {
      // Each candidate overwrites the same buffer. A base of 0.2 with a correction of 0.4 gives
      // 0.4 at t = 0.5.
      for (std::size_t j = 0; j < n_guard; ++j) cand[j] = g_base[j] + t * g_corr[j];
      return static_cast<double>(VOSTREL_TRY(objective.deviance(g_y, cand, g_w)));
    }));
  }
  // Has to follow the guard loop: a lambda of 0 resets the optional that the loop dereferences.
  shrink_correction(soup.correction, static_cast<double>(lambda));
  const double guard_secs = seconds_since(guard_t0);
  if (profiling) {
    std::fprintf(stderr, "[cell_refit] solve(design+CG) %.2fs | guard(held-out \u03bb=%s) %.2fs | %llu supports\n",
                 solve_secs, fmt_float(lambda).c_str(), guard_secs, static_cast<unsigned long long>(supports.size()));
  }
  return validate(soup);
}

// Runs the bags, averages their models into a soup and, if asked, refits the soup. The refit comes
// last because its supports are read from the trees of all the bags together.
Result<FittedModel> fit_bags(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                             const FitInputs& inputs, std::span<const CatEncoder> cat_encoders, std::uint16_t n_bags,
                             float bag_subsample, std::optional<CellRefit> cell_refit) {
  VOSTREL_CHECK(validate_fit_inputs(config, design, y.size(), inputs));
  const std::uint64_t n_rows = y.size();
  // Exposure of rows no bag draws is refused too, as a single fit refuses it,
  // and so is exposure under the identity link, before any bag is drawn.
  if (inputs.exposure.has_value()) {
    (void)VOSTREL_TRY(log_exposure_offsets(*inputs.exposure, n_rows));
    if (inputs.objective != nullptr) VOSTREL_CHECK(check_exposure_link(inputs.objective->link()));
  }
  BoostConfig base = config;
  // The copy with ensembling off is what a single booster is given, while in.config keeps the
  // caller's settings.
  base.pipeline.ensemble = EnsembleMode::off();
  // With one bag or none this is a plain fit: bag_subsample and cell_refit are not used, and no
  // bag membership is recorded.
  if (n_bags <= 1) return boost_rounds(base, design, y, inputs, cat_encoders);

  // Holds pointers and spans to locals of this function, among them base, strata and oob_nanos, so
  // these must stay alive and in place until outer_bag_loop returns.
  BagInputs in;
  in.config = &config;
  in.base = &base;
  in.design = &design;
  in.y = y;
  in.inputs = &inputs;
  in.cat_encoders = cat_encoders;
  in.n_rows = n_rows;
  in.bag_rows = bag_row_target(bag_subsample, n_rows);
  in.subagging = bag_subsample < 1.0f;
  // Equal shares, in line with model_soup's demand that weights sum to 1 within 1e-6: 4 bags give
  // 0.25 each.
  in.member_weight = 1.0 / static_cast<double>(n_bags);
  in.n_bags = n_bags;
  std::vector<std::uint32_t> strata;
  const Loss loss = inputs.objective->objective_tag().loss;
  if (loss == Loss::Logistic || loss == Loss::Poisson || loss == Loss::Tweedie) {
    VOSTREL_CHECK(try_resize(strata, y.size(), "bag strata", 0u));
    for (std::size_t r = 0; r < y.size(); ++r) {
      // Two strata per loss: Logistic splits at 0.5, Poisson and Tweedie split zero from positive
      // responses. A Tweedie y of 0 goes to stratum 0 and 3.7 to stratum 1; other losses leave
      // in.strata unset.
      strata[r] = loss == Loss::Logistic ? (y[r] >= 0.5f ? 1u : 0u) : (y[r] > 0.0f ? 1u : 0u);
    }
    in.strata = std::span<const std::uint32_t>(strata);
  }
  // Atomic because bags run concurrently and add to one total, which can therefore exceed the wall
  // time of the loop.
  std::atomic<std::uint64_t> oob_nanos{0};
  in.oob_nanos = &oob_nanos;
  in.cell_refit = cell_refit.has_value();
  in.profiling = std::getenv("VOSTREL_PROFILE") != nullptr;

  if (in.profiling) {
    const std::size_t cols = design.columns.size();
    std::fprintf(stderr,
                 "[mem] structures: shared X %.0f MB (%llu rows x %llu feats, u8) | per-bag X ~%.0f MB x %u bags run "
                 "concurrently\n",
                 static_cast<double>(n_rows * cols) / 1e6, static_cast<unsigned long long>(n_rows),
                 static_cast<unsigned long long>(cols), static_cast<double>(cols * in.bag_rows) / 1e6,
                 static_cast<unsigned>(n_bags));
  }
  memory_report("fit start");
  const auto loop_t0 = std::chrono::steady_clock::now();
  std::vector<BagOutput> bags = VOSTREL_TRY(outer_bag_loop(in));
  const double loop_secs = seconds_since(loop_t0);
  memory_report("after bag_loop");

  const auto soup_t0 = std::chrono::steady_clock::now();
  std::vector<SoupMember> members;
  VOSTREL_CHECK(try_reserve(members, bags.size(), "bag soup member"));
  // Members point into bags, so that vector must not be resized or its models moved before
  // model_soup returns.
  for (const BagOutput& b : bags) members.push_back(SoupMember{b.weight, &b.fitted});
  FittedModel soup = VOSTREL_TRY(model_soup(members));
  VOSTREL_CHECK(try_reserve(soup.bag_membership, bags.size(), "bag partition"));
  // Membership is moved in bag order, the order model_soup used for bag_partition, so entry i of
  // both belongs to the same bag.
  for (BagOutput& b : bags) soup.bag_membership.push_back(std::move(b.membership));
  const double soup_secs = seconds_since(soup_t0);
  if (!cell_refit.has_value()) {
    if (std::getenv("VOSTREL_PROFILE") != nullptr) {
      std::fprintf(stderr, "[outer-bag] bag_loop %.2fs | soup %.2fs | no cell_refit\n", loop_secs, soup_secs);
    }
    return soup;
  }

  const auto attach_t0 = std::chrono::steady_clock::now();
  std::vector<BagOob> oob;
  VOSTREL_CHECK(try_reserve(oob, bags.size(), "out-of-bag record"));
  // Bags without a record are passed over, so oob can be shorter than bags; nothing after this
  // relies on matching indices.
  for (BagOutput& b : bags)
    if (b.oob.has_value()) oob.push_back(std::move(*b.oob));
  VOSTREL_CHECK(oob_cell_refit(soup.model, oob, design, y, inputs, *cell_refit));
  memory_report("after cell_refit");
  if (std::getenv("VOSTREL_PROFILE") != nullptr) {
    std::fprintf(stderr,
                 "[outer-bag] bag_loop %.2fs (OOB-predict cpu-sum %.2fs, overlaps fit) | soup %.2fs | cell_refit "
                 "attach %.2fs\n",
                 loop_secs, static_cast<double>(oob_nanos.load()) / 1e9, soup_secs, seconds_since(attach_t0));
  }
  return soup;
}

}  // namespace vostrel
