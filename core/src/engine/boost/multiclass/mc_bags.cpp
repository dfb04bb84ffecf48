/*
 * Trains one softmax booster per outer bag and regroups the results by class for the soup. A bag
 * draws its rows, copies them into a subset of its own, boosts on that copy and then records its
 * rows in the numbering of the full fit. When a cell refit is wanted it also scores the rows
 * outside the bag with its own trees. Bags share their inputs as read-only data, so they can run
 * in parallel.
 */
#include "engine/boost/multiclass/mc_bags.hpp"

#include <new>

#include "engine/boost/ensemble/bag_draws.hpp"
#include "engine/boost/sample_refine/row_subset.hpp"
#include "parallel/parallel.hpp"
#include "scoring/predict.hpp"
#include "util/alloc.hpp"

namespace vostrel {

// The shorter of the two lengths bounds the scan, so rows past the end of the membership are not
// listed. The bytes 1, 0, 0, 1 give rows 1 and 2.
Result<std::vector<std::uint32_t>> oob_rows(std::span<const std::uint8_t> membership, std::uint64_t n_rows) {
  std::vector<std::uint32_t> out;
  const std::uint64_t n = std::min<std::uint64_t>(n_rows, membership.size());
  VOSTREL_CHECK(try_reserve(out, static_cast<std::size_t>(n), "out-of-bag row"));
  for (std::uint64_t r = 0; r < n; ++r) {
    if (membership[r] == 0) out.push_back(static_cast<std::uint32_t>(r));
  }
  return out;
}

Result<MultiClassBagOutput> fit_one_multiclass_bag(const MultiClassBagInputs& in, std::uint64_t bag_index) {
  if (bag_index > 0xFFFFFFFFull) return fail(internal_error("multiclass bag index exceeded u32"));
  const auto bag = static_cast<std::uint32_t>(bag_index);
  const BagInputs& b = in.bag;
  const FitInputs& fit = *b.inputs;
  BagRows drawn = VOSTREL_TRY(draw_bag_rows(b, bag));
  // This has to come before the gathering, so that rows added for training mass reach both the
  // subset and the membership bytes.
  VOSTREL_CHECK(ensure_bag_training_mass(drawn.rows, drawn.mask, fit));
  RowSubset subset = VOSTREL_TRY(gather_row_subset(*b.design, b.y, fit.weight, std::nullopt, drawn.rows));
  // The booster sees subset positions, where row j stands for drawn.rows[j], so spans indexed by
  // full fit rows must not pass through. Each is replaced by its subset form or cleared. The new
  // spans point into `subset` and `drawn`, which outlive the boosting call.
  FitInputs bag_inputs = fit;
  bag_inputs.weight = std::nullopt;
  if (subset.weight.has_value()) bag_inputs.weight = std::span<const float>(*subset.weight);
  bag_inputs.exposure = std::nullopt;
  bag_inputs.fixed_holdout = std::nullopt;
  if (drawn.mask.has_value()) bag_inputs.fixed_holdout = std::span<const std::uint8_t>(*drawn.mask);
  bag_inputs.bag_groups = std::nullopt;
  bag_inputs.seed = bag_booster_seed(fit.seed, bag);

  MultiClassBagOutput out;
  out.fit = VOSTREL_TRY(boost_rounds_multiclass(*b.base, subset.data, subset.y, in.n_classes, in.class_labels,
                                                bag_inputs, b.cat_encoders));
  VOSTREL_CHECK(try_resize(out.membership, static_cast<std::size_t>(b.n_rows), "bag membership", std::uint8_t{0}));
  for (std::uint32_t r : drawn.rows) {
    if (r < out.membership.size()) out.membership[r] = 1;
  }
  if (b.cell_refit) {
    const std::vector<std::uint32_t> rows = VOSTREL_TRY(oob_rows(out.membership, b.n_rows));
    std::vector<std::vector<float>> columns;
    VOSTREL_CHECK(try_reserve(columns, in.n_classes, "out-of-bag column"));
    for (std::uint32_t c = 0; c < in.n_classes; ++c) {
      if (c >= out.fit.model.classes.size()) {
        return fail(internal_error("multiclass bag member missing a class model for OOB scoring"));
      }
      std::vector<float> col;
      // The column has full length and is indexed by fit row, not by position in `rows`, so the
      // refit can look up any row directly.
      VOSTREL_CHECK(try_resize(col, static_cast<std::size_t>(b.n_rows), "out-of-bag score", 0.0f));
      VOSTREL_CHECK(score_trees_rows(out.fit.model.classes[c], *b.design, rows, col));
      columns.push_back(std::move(col));
    }
    out.oob_columns = std::move(columns);
  }
  return out;
}

Result<std::vector<MultiClassBagOutput>> multiclass_bag_loop(const MultiClassBagInputs& in, std::uint16_t n_bags) {
  // Copies made inside a bag, such as the monotone map, signal lack of memory by throwing, while
  // callers expect a Result.
  try {
    return parallel::collect(n_bags, [&](std::size_t bag) { return fit_one_multiclass_bag(in, bag); });
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("bag output"));
  }
}

Result<std::vector<std::pair<FittedModel, double>>> class_soup_members(std::span<const MultiClassBagOutput> bags,
                                                                      std::uint32_t c, double weight) {
  std::vector<std::pair<FittedModel, double>> out;
  VOSTREL_CHECK(try_reserve(out, bags.size(), "class soup member"));
  try {
    for (const MultiClassBagOutput& b : bags) {
      if (c >= b.fit.model.classes.size()) return fail(internal_error("multiclass bag member missing a class model"));
      FittedModel m;
      // The model is copied, not moved, because the bags are read again for the other classes.
      m.model = b.fit.model.classes[c];
      if (c < b.fit.class_fit_reports.size()) m.fit_reports = b.fit.class_fit_reports[c];
      out.emplace_back(std::move(m), weight);
    }
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("class soup member"));
  }
  return out;
}

}  // namespace vostrel
