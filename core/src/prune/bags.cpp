/*
 * Splits a bagged model back into its bags and explains or scores each one alone. The per-bag
 * entry points check the partition, the keep-sets and any rows first, then merge the whole model's
 * grids once and pass them to bag_banks_from_partition, which turns one bag's span of trees into a
 * table bank. That bank is optionally cut down to the kept supports and then returned, scored row
 * by row, or folded into running sums. table_variances stands apart: it explains the whole model
 * and needs no partition.
 */
#include "prune/bags.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/format.hpp"
#include "explain/bank_scoring.hpp"
#include "explain/driver.hpp"
#include "explain/merged_grid.hpp"
#include "prune/keep_budget.hpp"
#include "prune/rebalance.hpp"
#include "table_model/table_model.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

constexpr const char* kBanksNeedPartition =
    "per-bag banks need the outer-bag soup's runtime bag partition (single fit or deserialized model?)";
constexpr const char* kScoresNeedPartition =
    "per-bag raw scores need the outer-bag soup's runtime bag partition (single fit or deserialized model?)";

// The default overflow settings, gates off: decompositions made to rank or
// compare tables.
const OverflowPolicy kDefaultOverflow{};

// Dereferences in.bags, so callers test that pointer for null first.
std::size_t bag_count(const BagQuery& in) { return in.bags->partition.size(); }

// The checked size of an n x k buffer.
Result<std::size_t> product_size(std::size_t n, std::size_t k, const char* label) {
  // Dividing the limit instead of multiplying n by k keeps the test itself from overflowing, and
  // the bound is in bytes of double, not elements. A zero k is let through before the division by
  // it.
  if (k != 0 && n > std::numeric_limits<std::size_t>::max() / sizeof(double) / k)
    return fail(allocation_failed(label));
  return n * k;
}

Result<void> check_rows(std::span<const std::uint32_t> rows, std::size_t n_rows) {
  for (const std::uint32_t r : rows)
    if (r >= n_rows) return fail(CoreError::invalid_input(str_cat("bag row ", r, " out of range for ", n_rows, " rows")));
  return {};
}

// No keep-set means no restriction, so there is nothing to check; a given one is checked against
// the raw feature count of the model's provenance.
Result<void> check_keep(const BagQuery& in, std::optional<std::span<const FeatureSet>> keep) {
  if (!keep) return {};
  return check_keep_ids(*keep, raw_feature_count(in.model.provenance));
}

// One bag's bank, restricted when a keep-set is given, scored on `rows`.
Result<std::vector<double>> score_one_bag(const BagQuery& in, const MergedGrids& grids, std::size_t bag,
                                          std::optional<std::span<const FeatureSet>> keep,
                                          std::span<const std::uint32_t> rows) {
  TableBank bank = VOSTREL_TRY(bag_banks_from_partition(in, grids, bag, false));
  if (keep) bank = retain_supports(bank, *keep);
  std::vector<double> out;
  VOSTREL_CHECK(try_resize(out, rows.size(), "bag score", 0.0));
  const TableBank* one[] = {&bank};
  VOSTREL_CHECK(score_banks_rows(one, in.model.schema.cat_encoders.encoders, in.x, rows, out));
  return out;
}

}  // namespace

// Builds a temporary model holding only the trees of one bag's span and explains it on the
// caller's grids. A missing partition is reported as invalid input, while a bad bag index or span
// is an internal error.
Result<TableBank> bag_banks_from_partition(const BagQuery& in, const MergedGrids& grids, std::size_t bag,
                                           bool with_correction) {
  if (in.bags == nullptr) return fail(CoreError::invalid_input(kBanksNeedPartition));
  const std::vector<BagSpan>& spans = in.bags->partition;
  if (bag >= spans.size()) return fail(internal_error(str_cat("bag ", bag, " escapes ", spans.size(), " bag spans")));
  const BagSpan span = spans[bag];
  const Model& soup = in.model;
  // Testing start <= end first keeps the span.end - span.start below from wrapping around.
  if (!(span.start <= span.end && span.end <= soup.trees.size()))
    return fail(internal_error(
        str_cat("bag span ", span.start, "..", span.end, " escapes ", soup.trees.size(), " trees")));
  Model m;
  // Each tree's weight is multiplied by the number of bags, so the plain mean over the bags gives
  // back the tree's weight in the soup. With 4 bags, a soup weight of 0.25 becomes 1.0 in its
  // bag's bank, and the mean (1.0 + 0 + 0 + 0) / 4 is 0.25 again.
  const double scale = static_cast<double>(spans.size());
  VOSTREL_CHECK(try_reserve(m.trees, span.end - span.start, "bag model trees"));
  for (std::uint32_t t = span.start; t < span.end; ++t) {
    WeightedTree tree = soup.trees[t];
    tree.weight = static_cast<float>(static_cast<double>(tree.weight) * scale);
    m.trees.push_back(std::move(tree));
  }
  // A bag without an intercept of its own falls back to the soup's f0.
  m.f0 = bag < in.bags->intercepts.size() ? in.bags->intercepts[bag] : soup.f0;
  m.grids = soup.grids;
  m.provenance = soup.provenance;
  m.link = soup.link;
  m.mode = soup.mode;
  m.schema = soup.schema;
  m.schema_version = soup.schema_version;
  // The correction is copied whole, not scaled like the trees; otherwise the field stays empty.
  if (with_correction) m.correction = soup.correction;
  return build_bank(m, in.x, in.measure, kDefaultOverflow, false, grids, in.row_mass);
}

// Returns one restricted bank per bag, in partition order. A model with a cell correction is
// refused, because the correction belongs to the whole soup and no bag's trees account for it.
Result<std::vector<TableBank>> kept_bag_banks(const BagQuery& in, std::span<const FeatureSet> keep) {
  if (in.bags == nullptr) return fail(CoreError::invalid_input(kBanksNeedPartition));
  if (in.model.correction)
    return fail(CoreError::invalid_input("per-bag banks cannot attribute a cell correction to a bag"));
  VOSTREL_CHECK(check_keep(in, keep));
  const MergedGrids grids = VOSTREL_TRY(merge_model_grids(in.model));
  std::vector<TableBank> out;
  VOSTREL_CHECK(try_reserve(out, bag_count(in), "per-bag bank"));
  for (std::size_t b = 0; b < bag_count(in); ++b) {
    // The unrestricted bank lives for one pass of the loop, so at most one is held beside the
    // restricted results.
    const TableBank full = VOSTREL_TRY(bag_banks_from_partition(in, grids, b, false));
    out.push_back(retain_supports(full, keep));
  }
  return out;
}

// The outer index of the result is the bag and the inner one the position in `rows`, not the row
// id; a row listed twice gets two entries.
Result<std::vector<std::vector<double>>> bag_raw_scores(const BagQuery& in,
                                                        std::optional<std::span<const FeatureSet>> keep,
                                                        std::span<const std::uint32_t> rows) {
  if (in.bags == nullptr) return fail(CoreError::invalid_input(kScoresNeedPartition));
  if (in.model.correction)
    return fail(CoreError::invalid_input("per-bag raw scores cannot attribute a cell correction to a bag"));
  VOSTREL_CHECK(check_rows(rows, in.x.n_rows));
  // Only the overflow check matters here; the product itself is dropped, since each bag's scores
  // get their own vector.
  VOSTREL_CHECK(product_size(rows.size(), bag_count(in), "bag score"));
  VOSTREL_CHECK(check_keep(in, keep));
  const MergedGrids grids = VOSTREL_TRY(merge_model_grids(in.model));
  std::vector<std::vector<double>> out;
  VOSTREL_CHECK(try_reserve(out, bag_count(in), "bag score"));
  for (std::size_t b = 0; b < bag_count(in); ++b) out.push_back(VOSTREL_TRY(score_one_bag(in, grids, b, keep, rows)));
  return out;
}

// Gives the sample variance of each row's score across bags, with divisor n - 1, hence the need
// for two bags. Only the two running sums and one bag's scores are held at a time.
Result<std::vector<double>> bag_score_variance(const BagQuery& in, std::optional<std::span<const FeatureSet>> keep,
                                               std::span<const std::uint32_t> rows) {
  if (in.bags == nullptr) return fail(CoreError::invalid_input("bag noise needs the outer-bag soup's runtime bag partition"));
  if (bag_count(in) < 2) return fail(CoreError::invalid_input("bag noise needs at least two bags"));
  VOSTREL_CHECK(check_rows(rows, in.x.n_rows));
  VOSTREL_CHECK(check_keep(in, keep));
  const MergedGrids grids = VOSTREL_TRY(merge_model_grids(in.model));
  std::vector<double> sum, sum_sq;
  VOSTREL_CHECK(try_resize(sum, rows.size(), "bag noise", 0.0));
  VOSTREL_CHECK(try_resize(sum_sq, rows.size(), "bag noise", 0.0));
  for (std::size_t b = 0; b < bag_count(in); ++b) {
    const std::vector<double> s = VOSTREL_TRY(score_one_bag(in, grids, b, keep, rows));
    for (std::size_t i = 0; i < s.size(); ++i) {
      sum[i] += s[i];
      sum_sq[i] += s[i] * s[i];
    }
  }
  const double n = static_cast<double>(bag_count(in));
  for (std::size_t i = 0; i < sum.size(); ++i) {
    // Bag scores 1 and 3 give sum 4 and sum of squares 10, so v = (10 - 16 / 2) / 1 = 2. Rounding
    // can push the difference slightly below zero when the bags nearly agree, so the next line
    // clamps it.
    const double v = (sum_sq[i] - sum[i] * sum[i] / n) / (n - 1.0);
    sum[i] = v > 0.0 ? v : 0.0;  // a NaN compares false
  }
  return sum;
}

// Explains the whole model under `measure` and returns one variance per support, in the map's
// ascending key order.
Result<std::vector<std::pair<FeatureSet, double>>> table_variances(const Model& model, const BinnedMatrix& x,
                                                                   std::span<const float> weight,
                                                                   std::optional<std::span<const float>> offset,
                                                                   const RefMeasure& measure) {
  std::optional<std::vector<float>> mass;
  // Only a measure that weighs rows by exposure gets a mass: weight times exp(offset), or the bare
  // weight without an offset. A weight of 2 with offset 0 gives 2.
  if (weighs_rows_by_exposure(measure)) {
    mass.emplace();
    if (offset) {
      // The shorter length bounds the loop, so neither span is read past its end.
      const std::size_t n = std::min(weight.size(), offset->size());
      VOSTREL_CHECK(try_resize(*mass, n, "table variance mass", 0.0f));
      for (std::size_t i = 0; i < n; ++i) (*mass)[i] = weight[i] * std::exp((*offset)[i]);
    } else {
      VOSTREL_CHECK(try_reserve(*mass, weight.size(), "table variance mass"));
      mass->assign(weight.begin(), weight.end());
    }
  }
  // The view borrows the storage of `mass`, which must stay alive and unchanged until
  // explain_model returns.
  std::optional<std::span<const float>> mass_view;
  if (mass) mass_view = std::span<const float>(*mass);
  const TableBank bank = VOSTREL_TRY(explain_model(model, x, measure, kDefaultOverflow, false, mass_view));
  const TableBank* one[] = {&bank};
  const std::map<FeatureSet, double> by_support = support_variances(one);
  std::vector<std::pair<FeatureSet, double>> out;
  VOSTREL_CHECK(try_reserve(out, by_support.size(), "table variance"));
  for (const auto& [u, v] : by_support) out.emplace_back(u, v);
  return out;
}

// For each row, sums the scores of the bags that did not train on it: the full bank's if asked,
// and each keep-set's. The sums are not divided; counts holds the number of bags behind each row,
// and a row that was in every bag keeps zeros throughout.
Result<OobGroupSums> bag_oob_group_raw(const BagQuery& in,
                                       std::optional<std::span<const FitCategoricalBins>> fit_bins,
                                       std::span<const KeepSet> groups, bool with_full) {
  if (in.bags == nullptr)
    return fail(CoreError::invalid_input(
        "out-of-bag evidence needs the outer-bag soup's runtime bag partition (single fit or deserialized model?)"));
  if (!in.bags->membership)
    return fail(CoreError::invalid_input(
        "out-of-bag evidence needs the outer-bag soup's runtime bag membership (single fit or deserialized model?)"));
  const std::vector<std::vector<std::uint8_t>>& membership = *in.bags->membership;
  if (membership.size() != bag_count(in))
    return fail(internal_error(
        str_cat("bag membership has ", membership.size(), " bags but the partition has ", bag_count(in))));
  const std::size_t n = in.x.n_rows;
  // Membership is indexed by row position, so the design must have as many rows as each bag's
  // membership list.
  for (std::size_t b = 0; b < membership.size(); ++b)
    if (membership[b].size() != n)
      return fail(CoreError::shape_mismatch(str_cat("out-of-bag evidence must be scored on the FIT design: bag ", b,
                                                    " membership covers ", membership[b].size(),
                                                    " rows but serve has ", n)));

  for (const KeepSet& g : groups) VOSTREL_CHECK(check_keep(in, g));
  const std::size_t n_groups = groups.size();
  // Number of score columns per row: the full bank's, when wanted, comes before the groups'.
  const std::size_t k = n_groups + (with_full ? 1 : 0);
  OobGroupSums out;
  VOSTREL_CHECK(product_size(n, n_groups, "group sum"));
  VOSTREL_CHECK(try_resize(out.full_sum, n, "out-of-bag sum", 0.0));
  VOSTREL_CHECK(try_resize(out.f0_sum, n, "out-of-bag sum", 0.0));
  VOSTREL_CHECK(try_resize(out.counts, n, "out-of-bag count", 0u));
  VOSTREL_CHECK(try_reserve(out.group_sums, n_groups, "group sum"));
  for (std::size_t g = 0; g < n_groups; ++g) {
    out.group_sums.emplace_back();
    VOSTREL_CHECK(try_resize(out.group_sums.back(), n, "group sum", 0.0));
  }

  const MergedGrids grids = VOSTREL_TRY(merge_model_grids(in.model));
  // When score_fit_rows yields a design, rows are scored on it; the banks below are still built on
  // in.x.
  const std::optional<BinnedMatrix> fit_design = VOSTREL_TRY(score_fit_rows(in.model, in.x, fit_bins));
  const BinnedMatrix& scoring = fit_design ? *fit_design : in.x;

  std::vector<std::uint32_t> oob;
  VOSTREL_CHECK(try_reserve(oob, n, "out-of-bag row"));
  std::vector<double> flat;
  for (std::size_t b = 0; b < membership.size(); ++b) {
    oob.clear();
    for (std::size_t r = 0; r < n; ++r)
      if (membership[b][r] == 0) oob.push_back(static_cast<std::uint32_t>(r));
    // A bag that held every row adds nothing, so its bank is never built.
    if (oob.empty()) continue;
    const TableBank full = VOSTREL_TRY(bag_banks_from_partition(in, grids, b, true));
    std::vector<TableBank> group_banks;
    VOSTREL_CHECK(try_reserve(group_banks, n_groups, "group bank"));
    for (const KeepSet& g : groups) {
      group_banks.push_back(retain_supports(full, g));
      // The intercept is zeroed so that group sums carry table contributions only; it is summed
      // separately in f0_sum.
      group_banks.back().f0 = 0.0;
    }
    std::vector<const TableBank*> banks;
    VOSTREL_CHECK(try_reserve(banks, k, "group bank"));
    if (with_full) banks.push_back(&full);
    // Pointers are taken only once group_banks is complete, as its growth could otherwise move the
    // banks they point to.
    for (const TableBank& g : group_banks) banks.push_back(&g);
    const std::size_t cells = VOSTREL_TRY(product_size(oob.size(), k, "out-of-bag score"));
    // Clearing first makes the resize fill every cell with zero, where a plain resize would keep
    // the previous bag's scores.
    flat.clear();
    VOSTREL_CHECK(try_resize(flat, cells, "out-of-bag score", 0.0));
    VOSTREL_CHECK(score_banks_rows(banks, in.model.schema.cat_encoders.encoders, scoring, oob, flat));
    const std::size_t first_group = with_full ? 1 : 0;
    for (std::size_t i = 0; i < oob.size(); ++i) {
      const std::uint32_t r = oob[i];
      // Scores lie row by row, k to a row: with the full bank and two groups k is 3, so i = 2
      // starts at index 6, with the full score there and the groups at 7 and 8.
      const double* row = flat.data() + i * k;
      out.counts[r] += 1;
      out.f0_sum[r] += full.f0;
      if (with_full) out.full_sum[r] += row[0];
      for (std::size_t g = 0; g < n_groups; ++g) out.group_sums[g][r] += row[first_group + g];
    }
  }
  return out;
}

}  // namespace vostrel
