// The certificate of a constrained feature: the lowest main step plus the
// lowest joint family step, over every step of its merged grid.
#include <cmath>
#include <limits>

#include "monotone/monotone_internal.hpp"
#include "monotone/projection.hpp"
#include "util/alloc.hpp"

namespace vostrel {

using monotone_detail::repair_error;

// Step j runs from value j + 1 to value j + 2, so value 0 is never read and n_steps + 2 values are
// needed. Multiplying by the sign makes a step against the constraint negative: values {9, 1, 4,
// 3} with sign -1 give {-3, 1}.
Result<std::vector<double>> main_steps(const EffectTable& main, const FeatureFamily& family) {
  const DenseValues v = VOSTREL_TRY(main.values.try_dense_values());
  std::vector<double> steps;
  VOSTREL_CHECK(try_reserve(steps, family.n_steps, "main steps"));
  for (std::uint64_t j = 0; j < family.n_steps; ++j) {
    if (j + 1 >= v.size()) return fail(repair_error("main low"));
    if (j + 2 >= v.size()) return fail(repair_error("main high"));
    steps.push_back((v[j + 2] - v[j + 1]) * family.sign);
  }
  return steps;
}

Result<FamilyCertificate> certify_family(const FeatureFamily& family, const TableBank& bank) {
  const std::vector<FamilyTableSteps> records = VOSTREL_TRY(project_family(family, bank));
  const FamilyBound bound = VOSTREL_TRY(enumerate_configurations(family.n_steps, records));
  if (family.main >= bank.tables.size()) return fail(repair_error("main table"));
  const std::vector<double> steps = VOSTREL_TRY(main_steps(bank.tables[family.main], family));
  // Stays infinite when there are no steps to compare.
  double worst = std::numeric_limits<double>::infinity();
  const std::size_t n = std::min(steps.size(), bound.per_step.size());
  for (std::size_t j = 0; j < n; ++j) {
    // Both parts are added at the same step before taking the minimum: main steps {2, 0.5} with
    // bounds {-1, -0.25} give totals {1, 0.25}, so worst is 0.25.
    const double total = steps[j] + bound.per_step[j];
    if (!std::isnan(total) && total < worst) worst = total;
  }
  return FamilyCertificate{worst, bound.exact};
}

// Returns the position of the first match; an absent feature is an error.
Result<std::size_t> find_feature_report(std::span<const MonotoneFeatureReport> reports, std::uint32_t raw) {
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (reports[i].feature == raw) return i;
  }
  return fail(repair_error("feature report"));
}

}  // namespace vostrel
