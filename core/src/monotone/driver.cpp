// The projection driver: certify every constrained family; when one fails, make
// each main effect monotone, clip what the main effects cannot absorb,
// re-purify the clipped tables, raise the main steps over what is left,
// re-centre the main effects and check the result.
#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "error/format.hpp"
#include "explain/reweight.hpp"
#include "monotone/monotone_internal.hpp"
#include "monotone/projection.hpp"
#include "parallel/interrupt.hpp"
#include "util/alloc.hpp"

namespace vostrel {

using monotone_detail::place_of;
using monotone_detail::raw_id_list;
using monotone_detail::repair_error;

namespace {

struct Setup {
  std::vector<MonotoneFeatureReport> reports;
  std::vector<FeatureFamily> families;
};

Result<Setup> families_of(const TableBank& bank, std::span<const MonotoneConstraint> constraints) {
  Setup s;
  VOSTREL_CHECK(try_reserve(s.reports, constraints.size(), "monotone reports"));
  for (const MonotoneConstraint& c : constraints) {
    MonotoneFeatureReport report;
    report.feature = c.raw;
    report.sign = c.increasing ? 1 : -1;
    std::optional<std::uint64_t> main;
    FeatureFamily family;
    for (std::uint64_t t = 0; t < bank.tables.size(); ++t) {
      const FeatureSet& u = bank.tables[t].u;
      if (!place_of(u, c.raw)) continue;
      report.tables.push_back(raw_id_list(u));
      if (u.size() == 1) {
        if (!main) main = t;
      } else {
        family.dense.push_back(t);
      }
    }
    for (std::uint64_t e = 0; e < bank.factored.size(); ++e) {
      if (!place_of(bank.factored[e].u, c.raw)) continue;
      report.tables.push_back(raw_id_list(bank.factored[e].u));
      family.factored.push_back(e);
    }
    std::sort(report.tables.begin(), report.tables.end());
    if (main) {
      const EffectTable& table = bank.tables[*main];
      if (!table.axes.empty() && table.axes[0].band_of) {
        return fail(repair_error("a constrained main effect is banded"));
      }
      if (c.raw >= bank.merged_grids.size()) return fail(repair_error("raw feature outside the merged grids"));
      const std::uint64_t n_bins = bank.merged_grids[c.raw].n_bins;
      family.sign = c.increasing ? 1.0 : -1.0;
      family.main = *main;
      family.n_steps = n_bins < 2 ? 0 : n_bins - 2;
      family.raw = c.raw;
      family.increasing = c.increasing;
      s.families.push_back(std::move(family));
    } else if (!family.dense.empty() || !family.factored.empty()) {
      return fail(repair_error("a constrained feature has interactions but no main effect"));
    }
    s.reports.push_back(std::move(report));
  }
  return s;
}

Result<std::size_t> report_of(std::span<const MonotoneFeatureReport> reports, std::uint32_t raw) {
  const std::size_t r = VOSTREL_TRY(find_feature_report(reports, raw));
  if (r >= reports.size()) return fail(repair_error("report"));
  return r;
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// max(1, the largest |value| a family's steps are taken from): its main
// effect, its dense tables and, per factored effect, the sum over the boxes of
// their largest |corner coefficient|. NaN values are passed over.
double family_scale(const FeatureFamily& family, const TableBank& bank) {
  double scale = 1.0;
  auto table = [&](std::uint64_t t) {
    if (t >= bank.tables.size()) return;
    const Tensor& values = bank.tables[t].values;
    if (const auto* d = std::get_if<Tensor::Dense>(&values.data)) {
      for (const double v : d->values) scale = std::fmax(scale, std::fabs(v));
    } else {
      for (const SparseEntry& e : std::get<Tensor::Sparse>(values.data).entries)
        scale = std::fmax(scale, std::fabs(e.value));
    }
  };
  table(family.main);
  for (const std::uint64_t t : family.dense) table(t);
  for (const std::uint64_t e : family.factored) {
    if (e >= bank.factored.size()) continue;
    double sum = 0.0;
    for (const FactoredBox& box : bank.factored[e].boxes) {
      double top = 0.0;
      for (const double c : box.p) top = std::fmax(top, std::fabs(c));
      sum += top;
    }
    scale = std::fmax(scale, sum);
  }
  return scale;
}

// The bank's own axis weights, each list scaled to sum 1 (all zeros when its sum is not positive).
Result<std::vector<std::vector<double>>> normalised_marginals(const TableBank& bank) {
  AxisWeights weights = VOSTREL_TRY(recompute_weights(bank, bank.w, nullptr));
  for (std::vector<double>& list : weights.weights) {
    double sum = -0.0;
    for (const double v : list) sum += v;
    if (sum > 0.0) {
      for (double& v : list) v /= sum;
    } else {
      std::fill(list.begin(), list.end(), 0.0);
    }
  }
  return std::move(weights.weights);
}

Result<void> set_dense_values(EffectTable& table, std::vector<double> v) {
  table.values = VOSTREL_TRY(Tensor::from_values(widen_u32_to_u64(table.values.shape), std::move(v)));
  return {};
}

// Pool-adjacent-violators over merged cells 1.. of a family's main effect with
// the given floors; cell 0 (missing) keeps its value. Skipped when m or v is empty.
Result<void> pool_main(TableBank& bank, const FeatureFamily& family, std::span<const double> measure,
                       std::span<const std::optional<double>> floors) {
  if (family.main >= bank.tables.size()) return fail(repair_error("main"));
  EffectTable& main = bank.tables[family.main];
  std::vector<double> v = VOSTREL_TRY(main.values.to_dense());
  if (measure.empty() || v.empty()) return {};
  const std::span<const double> tail(v.data() + 1, v.size() - 1);
  const std::vector<double> x =
      VOSTREL_TRY(shifted_pava(tail, measure.subspan(1), floors, family.increasing));
  const std::size_t n = std::min(x.size(), v.size() - 1);
  for (std::size_t k = 0; k < n; ++k) v[1 + k] = x[k];
  return set_dense_values(main, std::move(v));
}

// Subtracts the main effect's marginal mean (into f0), refreshes its variance
// and returns the largest change against `before`.
Result<double> recentre_main(TableBank& bank, const FeatureFamily& family,
                             std::span<const std::vector<double>> marginals, std::span<const double> before) {
  if (family.raw >= marginals.size()) return fail(repair_error("main measure"));
  if (family.main >= bank.tables.size()) return fail(repair_error("main"));
  const std::vector<double>& q = marginals[family.raw];
  EffectTable& main = bank.tables[family.main];
  std::vector<double> v = VOSTREL_TRY(main.values.to_dense());
  const std::size_t n = std::min(v.size(), q.size());
  double mean = -0.0;
  for (std::size_t j = 0; j < n; ++j) mean += v[j] * q[j];
  for (double& x : v) x -= mean;
  double variance = 0.0;
  for (std::size_t j = 0; j < n; ++j) variance += q[j] * v[j] * v[j];
  double change = 0.0;
  const std::size_t m = std::min(v.size(), before.size());
  for (std::size_t j = 0; j < m; ++j) {
    const double d = std::fabs(v[j] - before[j]);
    if (d > change) change = d;
  }
  main.variance = variance;
  VOSTREL_CHECK(set_dense_values(main, std::move(v)));
  bank.f0 += mean;
  return change;
}

}  // namespace

Result<MonotoneProjection> project_monotone(const TableBank& bank, std::span<const MonotoneConstraint> constraints,
                                            const MeasureRows& rows) {
  Setup setup = VOSTREL_TRY(families_of(bank, constraints));
  std::vector<MonotoneFeatureReport>& reports = setup.reports;
  const std::vector<FeatureFamily>& families = setup.families;

  bool all_pass = true;
  // Every family's certificate, pooling, clipping and projection is a step; an
  // interrupted call (parallel/interrupt.hpp) takes no further one.
  for (const FeatureFamily& f : families) {
    VOSTREL_CHECK(parallel::check_interrupt());
    const FamilyCertificate cert = VOSTREL_TRY(certify_family(f, bank));
    MonotoneFeatureReport& report = reports[VOSTREL_TRY(report_of(reports, f.raw))];
    report.worst_step_before = report.worst_step_after = finite_or_zero(cert.worst);
    if (!cert.exact) report.certificate = "bound";
    if (!(cert.worst >= kMonotonePassTolerance)) all_pass = false;
  }
  if (all_pass) return MonotoneProjection{bank, MonotoneReport{std::move(reports), true}};

  const std::vector<std::vector<double>> marginals = VOSTREL_TRY(normalised_marginals(bank));
  double total_weight = 0.0;
  for (const double h : rows.weights) total_weight += h;

  TableBank working = bank;
  working.joint_total_variance.reset();
  std::vector<std::vector<double>> before;
  VOSTREL_CHECK(try_reserve(before, families.size(), "main values before"));
  {
    const std::vector<DenseValues> main_values = VOSTREL_TRY(collect_main_values(families, working));
    for (const DenseValues& v : main_values) before.emplace_back(v.values().begin(), v.values().end());
  }
  const std::vector<std::vector<double>> measures =
      VOSTREL_TRY(collect_main_measures(families, working, marginals, rows, total_weight));

  for (std::size_t i = 0; i < families.size(); ++i) {
    VOSTREL_CHECK(parallel::check_interrupt());
    const std::vector<std::optional<double>> zero_floors(families[i].n_steps, 0.0);
    VOSTREL_CHECK(pool_main(working, families[i], measures[i], zero_floors));
  }
  const std::vector<std::uint64_t> clipped =
      VOSTREL_TRY(clip_families(working, families, marginals, rows, total_weight, reports));
  VOSTREL_CHECK(parallel::check_interrupt());
  if (!clipped.empty()) VOSTREL_CHECK(repurify_modified_tables(working, clipped));

  for (std::size_t i = 0; i < families.size(); ++i) {
    VOSTREL_CHECK(parallel::check_interrupt());
    const std::vector<FamilyTableSteps> records = VOSTREL_TRY(project_family(families[i], working));
    const FamilyBound bound = VOSTREL_TRY(enumerate_configurations(families[i].n_steps, records));
    std::vector<std::optional<double>> floors;
    VOSTREL_CHECK(try_reserve(floors, bound.per_step.size(), "main floors"));
    for (const double c : bound.per_step) floors.emplace_back(-c);
    VOSTREL_CHECK(pool_main(working, families[i], measures[i], floors));
  }
  for (std::size_t i = 0; i < families.size(); ++i) {
    const double change = VOSTREL_TRY(recentre_main(working, families[i], marginals, before[i]));
    reports[VOSTREL_TRY(report_of(reports, families[i].raw))].main_change = change;
  }
  // The repaired steps carry the rounding of the pooling and re-centring,
  // which grows with the size of the values: the final check allows the pass
  // tolerance times their scale (exactly the pass tolerance for values within
  // +-1). The first check and the clipping keep the plain pass tolerance.
  for (const FeatureFamily& f : families) {
    VOSTREL_CHECK(parallel::check_interrupt());
    const FamilyCertificate cert = VOSTREL_TRY(certify_family(f, working));
    if (cert.worst < kMonotonePassTolerance * family_scale(f, working)) {
      return fail(internal_error(str_cat("monotone repair left feature ", f.raw, " stepping the wrong way by ",
                                         fmt_float(cert.worst))));
    }
    reports[VOSTREL_TRY(report_of(reports, f.raw))].worst_step_after = finite_or_zero(cert.worst);
  }
  return MonotoneProjection{std::move(working), MonotoneReport{std::move(reports), false}};
}

}  // namespace vostrel
