// The outer-bag fit driver: bags fitted in parallel, averaged by the soup.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "engine/boost/bag_draws.hpp"
#include "engine/boost/bag_loop.hpp"
#include "engine/boost/fit.hpp"
#include "engine/boost/fit_checks.hpp"
#include "engine/boost/fit_profile.hpp"
#include "engine/boost/soup.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// The steady clock is used because it never runs backwards, so a change of system time cannot
// distort the result.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

Result<FittedModel> fit_bags(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                             const FitInputs& inputs, std::span<const CatEncoder> cat_encoders, std::uint16_t n_bags,
                             float bag_subsample, std::optional<CellRefit> cell_refit) {
  VOSTREL_CHECK(validate_fit_inputs(config, design, y.size(), inputs));
  // This comes before the single-bag shortcut, so the setting is refused whatever n_bags is.
  if (cell_refit.has_value()) return fail(CoreError::invalid_config("cell_refit_base is not implemented yet"));
  const std::uint64_t n_rows = y.size();
  // Exposure of rows no bag draws is refused too, as a single fit refuses it.
  if (inputs.exposure.has_value()) (void)VOSTREL_TRY(log_exposure_offsets(*inputs.exposure, n_rows));
  // The fits use a copy of the configuration with the ensemble mode off, while the caller's config
  // stays unchanged and is handed over beside it.
  BoostConfig base = config;
  base.pipeline.ensemble = EnsembleMode::off();
  // Counts of 0 and 1 both mean one plain fit on all inputs; bag_subsample has no effect there.
  if (n_bags <= 1) return boost_rounds(base, design, y, inputs, cat_encoders);

  // This struct points at locals such as base, strata and oob_nanos, so they must stay alive and
  // in place until outer_bag_loop returns.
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
  // Bags count equally: four bags get 0.25 each.
  in.member_weight = 1.0 / static_cast<double>(n_bags);
  in.n_bags = n_bags;
  std::vector<std::uint32_t> strata;
  const Loss loss = inputs.objective->objective_tag().loss;
  if (loss == Loss::Logistic || loss == Loss::Poisson || loss == Loss::Tweedie) {
    VOSTREL_CHECK(try_resize(strata, y.size(), "bag strata", 0u));
    for (std::size_t r = 0; r < y.size(); ++r) {
      // Rows fall into two strata. Logistic labels split at 0.5, with 0.5 itself in stratum 1;
      // Poisson and Tweedie targets split into positive and the rest, so 0 gives 0 and 3 gives 1.
      // Other losses leave in.strata unset.
      strata[r] = loss == Loss::Logistic ? (y[r] >= 0.5f ? 1u : 0u) : (y[r] > 0.0f ? 1u : 0u);
    }
    in.strata = std::span<const std::uint32_t>(strata);
  }
  std::atomic<std::uint64_t> oob_nanos{0};
  in.oob_nanos = &oob_nanos;
  in.cell_refit = false;
  // Only the presence of the variable counts, so setting it to 0 also turns profiling on.
  in.profiling = std::getenv("VOSTREL_PROFILE") != nullptr;

  if (in.profiling) {
    // The sizes assume one byte per cell and 10^6 bytes per MB: a million rows by 50 columns
    // prints as 50 MB.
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
  // Members hold pointers into bags, so bags must not be resized or its models moved before
  // model_soup has returned.
  for (const BagOutput& b : bags) members.push_back(SoupMember{b.weight, &b.fitted});
  FittedModel soup = VOSTREL_TRY(model_soup(members));
  VOSTREL_CHECK(try_reserve(soup.bag_membership, bags.size(), "bag partition"));
  // Memberships are moved out only after the soup is built, and in bag order, so entry i belongs
  // to bags[i].
  for (BagOutput& b : bags) soup.bag_membership.push_back(std::move(b.membership));
  const double soup_secs = seconds_since(soup_t0);
  if (std::getenv("VOSTREL_PROFILE") != nullptr) {
    std::fprintf(stderr, "[outer-bag] bag_loop %.2fs | soup %.2fs | no cell_refit\n", loop_secs, soup_secs);
  }
  return soup;
}

}  // namespace vostrel
