/*
 * Sums purified variance per support over the class banks of a multiclass model, then splits a
 * keep-set by each support's share of that variance. The list that mc_supports returns has the
 * form filter_min_variance_share takes as its supports; the two share no state, so one list can
 * serve several thresholds.
 */
#include "prune/deploy_supports.hpp"

#include <map>

#include "explain/driver.hpp"
#include "parallel/parallel.hpp"
#include "prune/reanchor.hpp"
#include "util/alloc.hpp"

namespace vostrel {

Result<std::vector<SupportVariance>> mc_supports(const MultiClassModel& model, const BinnedMatrix& design,
                                                 const RefMeasure& measure,
                                                 std::optional<std::span<const float>> weights) {
  // Owns the floats that mass_view points into, so it has to stay alive until the class banks are
  // built.
  std::optional<std::vector<float>> mass;
  if (weights) mass = exposure_measure_weights(measure, *weights, std::nullopt);
  std::optional<std::span<const float>> mass_view;
  if (mass) mass_view = std::span<const float>(*mass);
  const std::vector<TableBank> banks = VOSTREL_TRY(parallel::collect(model.classes.size(), [&](std::size_t k) {
    return explain_model(model.classes[k], design, measure, OverflowPolicy{}, false, mass_view);
  }));
  std::vector<const TableBank*> views;
  VOSTREL_CHECK(try_reserve(views, banks.size(), "class bank"));
  for (const TableBank& b : banks) views.push_back(&b);
  const std::map<FeatureSet, double> summed = support_variances(views);
  std::vector<SupportVariance> out;
  VOSTREL_CHECK(try_reserve(out, summed.size(), "deploy support"));
  for (const auto& [u, v] : summed) out.emplace_back(u, v);
  return out;
}

VarianceShareSplit filter_min_variance_share(std::span<const FeatureSet> keep,
                                             std::span<const SupportVariance> supports, double min_share,
                                             bool prune_main_effects) {
  auto positive = [](double v) { return v > 0.0 ? v : 0.0; };  // a NaN counts 0
  double total = 0.0;
  for (const auto& [u, v] : supports) total += positive(v);
  VarianceShareSplit out;
  // Written as !(x > 0.0) so that a NaN threshold or total also turns the filter off; the total
  // test also guards the division below.
  if (supports.empty() || !(min_share > 0.0) || !(total > 0.0)) {
    out.kept.assign(keep.begin(), keep.end());
    return out;
  }
  std::map<FeatureSet, double> share;
  // With variances 6, 3 and -1 the total is 9 and the shares are 2/3, 1/3 and 0, so a min_share of
  // 0.5 passes only the first.
  for (const auto& [u, v] : supports) share[u] = positive(v) / total;  // a later repeat wins
  for (const FeatureSet& u : keep) {
    bool pass = !prune_main_effects && u.size() == 1;
    if (!pass) {
      const auto it = share.find(u);
      pass = it != share.end() && it->second >= min_share;
    }
    (pass ? out.kept : out.dropped).push_back(u);
  }
  return out;
}

}  // namespace vostrel
