/*
 * Turns the classes' joint softmax on the given rows into the inputs the single-model banding
 * driver takes, then bands the class banks one by one. Raw scores of all classes come first, since
 * each probability needs every class's score. They give the training deviance, which sets one move
 * budget shared by the classes, and a curvature per row and class. The loop adds a noise scale and
 * a cap for each class and replaces that class in a copy of the input, so probabilities and budget
 * stay those of the unbanded model.
 */
#include "lib/multiclass/multiclass_band.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "banding/driver.hpp"
#include "engine/boost/fit_checks.hpp"
#include "error/format.hpp"
#include "lib/common/serve_design.hpp"
#include "lib/common/stage_timer.hpp"
#include "util/alloc.hpp"

namespace vostrel::py {

namespace {

// Floor for the divisors below: when the weights or curvatures sum to zero, 0 / kTiny gives 0
// where 0 / 0 would give NaN.
constexpr double kTiny = 2.2250738585072014e-308;  // smallest normal f64

CoreError no_class(std::size_t k) { return internal_error(str_cat("multiclass banding: no class ", k)); }

// p(k, r) by softmax over the classes that reach row r, NaN logits skipped in
// the maximum.
Result<std::vector<std::vector<double>>> softmax_columns(const std::vector<std::vector<double>>& z, std::size_t n) {
  std::vector<std::vector<double>> p(z.size());
  // A score column shorter than n gets an equally short probability column, so readers of p check
  // the row against the column's own size.
  for (std::size_t k = 0; k < z.size(); ++k)
    VOSTREL_CHECK(try_resize(p[k], std::min(z[k].size(), n), "multiclass banding probabilities", 0.0));
  for (std::size_t r = 0; r < n; ++r) {
    // Subtracting the row's maximum makes the largest exponent 0, so big logits cannot overflow
    // exp. Logits 1000 and 998 become exp(0) = 1 and exp(-2) = 0.135, giving probabilities of
    // about 0.881 and 0.119.
    double m = -std::numeric_limits<double>::infinity();
    for (const auto& col : z)
      if (r < col.size() && !std::isnan(col[r]) && col[r] > m) m = col[r];
    double s = 0.0;
    for (const auto& col : z)
      if (r < col.size()) s += std::exp(col[r] - m);
    for (std::size_t k = 0; k < z.size(); ++k)
      if (r < p[k].size()) p[k][r] = std::exp(z[k][r] - m) / s;
  }
  return p;
}

}  // namespace

Result<MultiClassBanded> band_multiclass_table_model(const MultiClassTableModel& tables,
                                                     std::span<const Model> models,
                                                     std::span<const OuterBagState* const> class_bags,
                                                     const BinnedMatrix& tree_design,
                                                     std::span<const std::vector<float>> x,
                                                     const std::vector<std::vector<std::string>>* cat_x,
                                                     std::span<const float> weight, const RefMeasure& measure,
                                                     std::optional<std::span<const FeatureSet>> keep,
                                                     double tolerance, std::span<const std::uint32_t> labels,
                                                     double deviance_cap) {
  if (tables.classes.empty()) return fail(internal_error("multiclass tables model has no classes"));
  // Binned under class 0's tables and then used for every class, so the classes must share their
  // grids. The separate tree_design serves only the bag variance, which runs the tree models.
  const BinnedMatrix design = VOSTREL_TRY(marshal_design(tables.classes[0], x, cat_x, nullptr));
  const std::size_t n = design.n_rows;
  // Every per-row sum below reads one label and one weight per row.
  if (labels.size() != n || weight.size() != n)
    return fail(CoreError::shape_mismatch(str_cat("multiclass banding: labels ", labels.size(), " / weight ",
                                                  weight.size(), " != rows ", n)));
  // The weights are the rows' mass and curvature scale, so they follow the
  // mass rule of the banding; the tolerance its rule too, which an infinite
  // noise scale would not show.
  VOSTREL_CHECK(banding::check_band_tolerance(tolerance));
  VOSTREL_CHECK(check_row_values(Loss::Softmax, RowValues{{}, weight, std::nullopt, std::nullopt}));
  const std::size_t n_classes = tables.classes.size();

  // Scores arrive as f32 and are widened here, so the softmax and the sums over rows run in double
  // precision.
  std::vector<std::vector<double>> z(n_classes);
  VOSTREL_CHECK(time_stage("banding.logits", [&]() -> Result<void> {
    for (std::size_t k = 0; k < n_classes; ++k) {
      const std::vector<float> raw = VOSTREL_TRY(tables.classes[k].predict_raw(design, std::nullopt));
      VOSTREL_CHECK(try_reserve(z[k], raw.size(), "multiclass banding logits"));
      z[k].assign(raw.begin(), raw.end());
    }
    return {};
  }));
  const std::vector<std::vector<double>> p = VOSTREL_TRY(softmax_columns(z, n));

  std::vector<double> w;
  VOSTREL_CHECK(try_reserve(w, n, "multiclass banding weight"));
  w.assign(weight.begin(), weight.end());
  double total_weight = 0.0;
  for (const double v : w) total_weight += v;
  double deviance = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t y = labels[r];
    // A label this model has no class for adds nothing.
    if (y >= n_classes || r >= p[y].size()) continue;
    // The 1e-15 floor limits what one confidently wrong row can add: at most about 69.1 per unit
    // of weight, which is -2 ln(1e-15).
    deviance += -2.0 * w[r] * std::log(std::max(p[y][r], 1e-15));  // max also turns NaN into 1e-15
  }
  const double per_weight = deviance / std::max(total_weight, kTiny);
  // The budget is the fraction deviance_cap of the total deviance. With total weight 1000,
  // deviance 900 and a cap of 0.01, per_weight is 0.9 and the budget 9. A per_weight that is not
  // above zero, NaN included, gives no budget.
  const double budget = deviance_cap * (per_weight > 0.0 ? per_weight : 0.0) * total_weight;

  // Row ids are 32-bit, so the row list for the bag variance stops at the largest uint32 value.
  const std::size_t n_noise = std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max());
  std::vector<std::uint32_t> noise_rows;
  VOSTREL_CHECK(try_resize(noise_rows, n_noise, "multiclass banding rows", 0u));
  for (std::size_t r = 0; r < n_noise; ++r) noise_rows[r] = static_cast<std::uint32_t>(r);
  std::optional<std::span<const float>> noise_mass;
  if (weighs_rows_by_exposure(measure)) noise_mass = weight;

  // Only the tolerance comes from the caller; the rest, seed included, is constant and the same
  // for each class.
  banding::BandingOptions options;
  options.tolerance = tolerance;
  options.max_select_rows = 60000;
  options.pseudo_share = 0.01;
  options.pseudo_rows = 20000;
  options.distil_sweeps = 40;
  options.unit_factor = 1.0;
  options.seed = 0;

  MultiClassBanded out;
  // Starting from a full copy carries over whatever the loop does not replace, while `tables`
  // stays unbanded for the classes still to come.
  out.model = tables;
  VOSTREL_CHECK(try_reserve(out.reports, n_classes, "multiclass banding report"));
  std::vector<double> h;
  for (std::size_t k = 0; k < n_classes; ++k) {
    const std::size_t rows = std::min(p[k].size(), n);
    VOSTREL_CHECK(try_resize(h, rows, "multiclass banding curvature", 0.0));
    // The softmax curvature of row r in class k's own score, w p (1 - p): weight 2 and probability
    // 0.25 give 0.375. Each entry is rewritten, so h can be reused between classes.
    for (std::size_t r = 0; r < rows; ++r) h[r] = (1.0 - p[k][r]) * (w[r] * p[k][r]);
    if (k >= models.size()) return fail(no_class(k));
    double curvature = 0.0;
    for (const double v : h) curvature += v;
    const double q = std::max(curvature, kTiny);

    // Infinity stands for no noise scale. It stays when the class has no bag record or fewer than
    // two bags, as one bag shows no spread.
    double sigma = std::numeric_limits<double>::infinity();
    const OuterBagState* bags = k < class_bags.size() ? class_bags[k] : nullptr;
    if (bags != nullptr && bags->partition.size() >= 2) {
      const std::vector<double> v = VOSTREL_TRY(time_stage("banding.bag_variance", [&] {
        return bag_score_variance(BagQuery{models[k], bags, tree_design, measure, noise_mass}, keep, noise_rows);
      }));
      double spread = 0.0;
      const std::size_t m = std::min(v.size(), h.size());
      const double b = static_cast<double>(bags->partition.size());
      for (std::size_t r = 0; r < m; ++r) spread += h[r] * v[r];
      // The curvature-weighted mean of the bag variance, divided by the bag count to get the
      // variance of the bags' mean. A mean variance of 0.36 over 4 bags gives sqrt(0.09) = 0.3.
      sigma = std::sqrt(spread / b / q);
    }
    const std::vector<std::vector<std::uint32_t>> cells = VOSTREL_TRY(
        time_stage("banding.class_cells", [&] { return tables.classes[k].merged_cell_columns(design); }));

    banding::BandingInputs inputs;
    inputs.cells = cells;
    inputs.h = h;
    inputs.mass = w;
    inputs.target = z[k];
    inputs.sigma = sigma;
    // Splits the budget evenly over the classes and divides by the curvature sum to get a mean
    // squared move. Budget 9, q = 150 and 3 classes give 0.02; 150 * 0.02 is 3 per class, 9 in
    // all.
    inputs.mse_cap = budget / (q * static_cast<double>(n_classes));
    banding::BandedModel banded = VOSTREL_TRY(banding::band_table_model(tables.classes[k], inputs, options));
    if (k >= out.model.classes.size()) return fail(no_class(k));
    out.model.classes[k] = std::move(banded.model);
    out.reports.push_back(std::move(banded.report));
  }
  // The banks were replaced one at a time, so the model is checked as a whole before it is
  // returned.
  VOSTREL_CHECK(out.model.validate());
  return out;
}

}  // namespace vostrel::py
