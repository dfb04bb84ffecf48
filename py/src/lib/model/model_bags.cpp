// The bag methods of `_Model`. Arguments are converted under the lock in
// signature order; the serving-shape methods then run in `serving_call`, the
// own-pool ones in `one_off_call` with the design built first.
#include "lib/model/model_bags.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/types.hpp"
#include "error/format.hpp"
#include "lib/common/arrays.hpp"
#include "lib/call_shapes.hpp"
#include "lib/common/decomposition_args.hpp"
#include "lib/common/fit_exposure.hpp"
#include "lib/error_map.hpp"
#include "lib/common/keywords.hpp"
#include "lib/common/lists.hpp"
#include "lib/model/model.hpp"
#include "lib/common/serve_design.hpp"
#include "prune/bags.hpp"
#include "report/bank_json.hpp"
#include "util/alloc.hpp"

namespace vostrel::py {
namespace {

// Supports canonicalised ([3, 1, 3] reads [1, 3]); a bare str is refused.
bool to_supports(PyObject* obj, std::vector<FeatureSet>& out) {
  // The ids are converted into a local list first, so a failed conversion leaves `out` as it was.
  std::vector<std::vector<std::uint32_t>> lists;
  if (!to_u32_lists(obj, lists)) return false;
  out.clear();
  for (const auto& ids : lists) out.push_back(canonical_support(ids));
  return true;
}

// The outer list holds groups and each group holds supports: [[[3, 1], [2]], []] gives two keep
// sets, the first with [1, 3] and [2], the second empty. An empty group keeps its place, so index
// g in `out` still matches the caller's group g.
bool to_groups(PyObject* obj, std::vector<KeepSet>& out) {
  std::vector<std::vector<std::vector<std::uint32_t>>> lists;
  if (!to_u32_list_lists(obj, lists)) return false;
  out.assign(lists.size(), KeepSet{});
  for (std::size_t g = 0; g < lists.size(); ++g)
    for (const auto& ids : lists[g]) out[g].push_back(canonical_support(ids));
  return true;
}

// The shared group: x, ref_measure, laplace, measure_floor, cat_x at the given
// slots, weight and exposure; the row mass (`in.mass`) by the reference measure.
struct BagCall {
  // Holds the columns, labels, measure and row mass that a query reads, so the record must outlive
  // the engine call made from it.
  DecompositionInputs in;
  std::optional<std::size_t> n_jobs;
};

// The chained `||` stops at the first argument that fails, so the order of the calls decides which
// error the caller sees. The callers have already converted `x` once, to report its type error
// before that of `keep` or `groups`; it is converted again here to fill the argument record.
bool convert_bag_call(const ModelHandle& h, PyObject* x, PyObject* ref_measure, PyObject* laplace, PyObject* floor,
                      PyObject* cat_x, PyObject* n_jobs, PyObject* weight, PyObject* exposure, BagCall& out) {
  DecompositionArgs a;
  if (!convert_x_arg(x, a.x) || !convert_text_arg(ref_measure, "ref_measure", a.ref_measure) ||
      !convert_f32_arg(laplace, "laplace", a.laplace) || !convert_f32_arg(floor, "measure_floor", a.measure_floor) ||
      !convert_cat_x_arg(cat_x, reads_categorical_columns(h.model), a.labels) ||
      !convert_opt_arg(n_jobs, "n_jobs", to_usize, out.n_jobs) || !convert_mass_array_arg(weight, "weight", a.weight) ||
      !convert_mass_array_arg(exposure, "exposure", a.exposure))
    return false;
  if (!decomposition_inputs(std::move(a), false, out.in)) return false;
  // Has to come after `decomposition_inputs`, which fills the measure that this call reads to
  // weigh the rows.
  return weights_for_reference_measure(out.in.measure, weight, exposure, out.in.mass);
}

// After every argument is converted: a model fitted with exposure needs it
// where the measure weighs the rows by it.
bool check_bag_exposure(const ModelHandle& h, const BagCall& c) {
  // Reads the measure and the exposure flag that `convert_bag_call` sets, so it is valid only once
  // that has succeeded.
  return check_fit_exposure(h.fitted_with_exposure, weighs_rows_by_exposure(c.in.measure), c.in.mass.exposure_given);
}

// Null when the handle has no bags, as for a loaded model. The pointer is borrowed from the
// handle, so callers hold a `shared_ptr` to it for as long as the query is in use.
const OuterBagState* bags_of(const ModelHandle& h) { return h.bags ? &*h.bags : nullptr; }

Result<BinnedMatrix> design_of(const ModelHandle& h, const BagCall& c) {
  return build_binned_design(h.model, c.in.x.columns, c.in.labels ? &*c.in.labels : nullptr);
}

// The query borrows: it carries a pointer to the bags and a view of the row mass in `c`. Keep `h`,
// `design` and `c` alive until the engine call returns.
BagQuery query_of(const ModelHandle& h, const BinnedMatrix& design, const BagCall& c) {
  return BagQuery{h.model, bags_of(h), design, c.in.measure, c.in.mass.view()};
}

// Keeps "no keep given" apart from "an empty keep set": the first becomes `nullopt`, the second an
// empty span. The span points into `keep`, which must stay alive and unchanged while it is read.
std::optional<std::span<const FeatureSet>> keep_view(const std::optional<KeepSet>& keep) {
  return keep ? std::optional<std::span<const FeatureSet>>(*keep) : std::nullopt;
}

// Row ids are 32-bit, and n = 3 gives 0, 1, 2. This is the selection used when the caller names no
// rows.
std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(i);
  return rows;
}

// Bag-major rows into one (bags, cols) float64 array.
PyObject* bag_matrix(std::vector<std::vector<double>>&& per_bag, std::size_t cols, const char* label) {
  // Bag b starts at offset b * cols, so with 2 bags and 3 columns bag 1 fills positions 3 to 5.
  // Each inner vector must hold at least `cols` values, because the copy takes its length from
  // `cols` and not from the vector. This raises Python errors and creates an array, so it needs
  // the lock.
  std::vector<double> flat;
  if (!try_resize(flat, per_bag.size() * cols, label, 0.0)) {
    raise_core_error(CoreError::out_of_memory(str_cat("could not allocate ", label, " array: allocation failed")));
    return nullptr;
  }
  // With no columns the vectors may have null data pointers, which `memcpy` should not be given
  // even for zero bytes.
  for (std::size_t b = 0; b < per_bag.size(); ++b)
    if (cols != 0) std::memcpy(flat.data() + b * cols, per_bag[b].data(), cols * sizeof(double));
  const std::string what = str_cat("could not allocate ", label, " array: ");
  return new_f64_matrix(std::move(flat), per_bag.size(), cols, what.c_str());
}

// The position of a name is its slot in `s`. Here `weight` is slot 1 and `n_jobs` comes last,
// unlike the methods that share `convert_bag_call`, so a reordering must be matched by the indices
// in `model_table_variances`.
constexpr const char* kVarParams[] = {"x", "weight", "ref_measure", "laplace", "measure_floor",
                                      "cat_x", "exposure", "n_jobs"};
constexpr FnDesc kVarDesc{"_Model.table_variances", kVarParams, 2};
constexpr const char* kBankParams[] = {"x", "keep", "ref_measure", "laplace", "measure_floor",
                                       "cat_x", "n_jobs", "weight", "exposure"};
constexpr FnDesc kBankDesc{"_Model.bag_bank_jsons", kBankParams, 2};
constexpr const char* kNoiseParams[] = {"x", "keep", "ref_measure", "laplace", "measure_floor",
                                        "cat_x", "n_jobs", "weight", "exposure"};
constexpr FnDesc kNoiseDesc{"_Model.bag_score_variance", kNoiseParams, 1};
// `rows` takes slot 2, which moves the shared arguments up by one: `ref_measure` is s[3] here but
// s[2] in the other callers of `convert_bag_call`.
constexpr const char* kRawParams[] = {"x", "keep", "rows", "ref_measure", "laplace", "measure_floor",
                                      "cat_x", "n_jobs", "weight", "exposure"};
constexpr FnDesc kRawDesc{"_Model.bag_raw_scores", kRawParams, 1};
// `with_full` follows the shared arguments, so those keep the same slots as in `bag_bank_jsons`.
constexpr const char* kOobParams[] = {"x", "groups", "ref_measure", "laplace", "measure_floor", "cat_x",
                                      "n_jobs", "weight", "exposure", "with_full"};
constexpr FnDesc kOobDesc{"_Model.bag_oob_group_raw", kOobParams, 2};

}  // namespace

// Returns a list of (support ids, variance) pairs. It converts its own arguments instead of using
// `convert_bag_call`, since the engine takes the weights and the log exposure directly and not as
// a row mass.
PyObject* model_table_variances(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 8> s{};
  if (!extract_fastcall(kVarDesc, args, nargs, kwnames, std::span(s))) return nullptr;
  // This copy of the `shared_ptr` keeps the model alive for the whole call, whatever happens to
  // `self`.
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  DecompositionArgs a;
  std::optional<std::size_t> n_jobs;
  PyObject* weight = nullptr;
  PyObject* exposure = nullptr;
  if (!convert_x_arg(s[0], a.x) || !convert_mass_array_arg(s[1], "weight", weight) ||
      !convert_text_arg(s[2], "ref_measure", a.ref_measure) || !convert_f32_arg(s[3], "laplace", a.laplace) ||
      !convert_f32_arg(s[4], "measure_floor", a.measure_floor) ||
      !convert_cat_x_arg(s[5], reads_categorical_columns(h->model), a.labels) ||
      !convert_mass_array_arg(s[6], "exposure", exposure) || !convert_opt_arg(s[7], "n_jobs", to_usize, n_jobs))
    return nullptr;
  // `convert_mass_array_arg` can succeed and leave a null pointer, which the other methods accept
  // because weight is optional there. Here the weights are required, so null is turned into a type
  // error.
  if (weight == nullptr) {
    PyErr_SetString(PyExc_TypeError, "weight must be a numpy.ndarray with dtype float32");
    note_processing("weight");
    return nullptr;
  }
  DecompositionInputs in;
  if (!decomposition_inputs(std::move(a), false, in)) return nullptr;
  // The weights are copied while the lock is held, so the work below reads plain C++ memory and no
  // Python object.
  std::vector<float> w;
  if (!contiguous_f32_copy(weight, "weight", w)) return nullptr;
  // Without exposure this stays absent and is not filled with zeros. With it, each value becomes
  // an additive term on the log scale: 1 gives 0 and 2 gives about 0.693.
  std::optional<std::vector<float>> offset;
  if (exposure != nullptr) {
    offset.emplace();
    if (!contiguous_f32_copy(exposure, "exposure", *offset)) return nullptr;
    for (float& e : *offset) e = std::log(e);
  }
  if (!check_fit_exposure(h->fitted_with_exposure, weighs_rows_by_exposure(in.measure), offset.has_value()))
    return nullptr;
  const auto* labels = in.labels ? &*in.labels : nullptr;
  Result<BinnedMatrix> design = build_binned_design(h->model, in.x.columns, labels);
  // The design is built before `one_off_call`, so its error is raised directly and the engine is
  // not started.
  if (!design) return raise_core_error(std::move(design).error());
  auto work = [&]() -> Result<std::vector<std::pair<FeatureSet, double>>> {
    return table_variances(h->model, *design, w, span_of(offset), in.measure);
  };
  // Runs on the finished result and builds Python objects. An early return drops the partly filled
  // list through its `Ref`; slots not yet set are null, which list deallocation accepts.
  return one_off_call(n_jobs, work, [](std::vector<std::pair<FeatureSet, double>>&& tv) -> PyObject* {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tv.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < tv.size(); ++i) {
      std::vector<std::uint32_t> ids;
      for (const FeatureId id : tv[i].first) ids.push_back(id.value);
      Ref u = Ref::steal(id_list(ids));
      Ref v = Ref::steal(PyFloat_FromDouble(tv[i].second));
      if (!u || !v) return nullptr;
      // `PyTuple_Pack` takes its own references, so `u` and `v` still release theirs at the end of
      // each pass.
      PyObject* pair = PyTuple_Pack(2, u.get(), v.get());
      if (pair == nullptr) return nullptr;
      // `PyList_SetItem` takes over the reference to `pair`, so it must not be released here as
      // well.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
  });
}

// Returns one JSON string per bank. The banks are computed in the work step and turned into text
// in the result step, so a failure to write the JSON is raised from there as a core error.
PyObject* model_bag_bank_jsons(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 9> s{};
  if (!extract_fastcall(kBankDesc, args, nargs, kwnames, std::span(s))) return nullptr;
  PyObject* x_checked = nullptr;  // x is typed before the arguments after it
  if (!convert_x_arg(s[0], x_checked)) return nullptr;
  KeepSet keep;
  if (!convert_arg(s[1], "keep", to_supports, keep)) return nullptr;
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  BagCall c;
  if (!convert_bag_call(*h, s[0], s[2], s[3], s[4], s[5], s[6], s[7], s[8], c)) return nullptr;
  if (!check_bag_exposure(*h, c)) return nullptr;
  Result<BinnedMatrix> design = design_of(*h, c);
  if (!design) return raise_core_error(std::move(design).error());
  auto work = [&]() -> Result<std::vector<TableBank>> {
    return kept_bag_banks(query_of(*h, *design, c), keep);
  };
  return one_off_call(c.n_jobs, work, [](std::vector<TableBank>&& banks) -> PyObject* {
    Result<std::vector<std::string>> texts = write_table_bank_json(banks);
    if (!texts) return raise_core_error(std::move(texts).error());
    return str_list(*texts);
  });
}

PyObject* model_bag_in_bag_mask(PyObject* self, PyObject*) {
  // A plain reference is enough here: the caller holds `self` during the call, and the method does
  // not go through `serving_call` or `one_off_call`.
  const ModelHandle& h = *record_of<PyModel>(self).handle;
  if (!h.bags || !h.bags->membership)
    return raise_core_error(CoreError::invalid_input(
        "bag membership needs the outer-bag soup's runtime partition (single fit or deserialized model?)"));
  const auto& m = *h.bags->membership;
  // The first bag sets the number of columns; with no bags the result is a 0 by 0 array.
  const std::size_t rows = m.empty() ? 0 : m[0].size();
  std::vector<std::uint8_t> flat;
  if (!try_resize(flat, m.size() * rows, "bag membership", std::uint8_t{0}))
    return raise_core_error(CoreError::out_of_memory("could not allocate bag membership array: allocation failed"));
  // Any nonzero entry becomes 1, so a membership row of 0, 2, 1 reads false, true, true. A bag
  // shorter than the first keeps the zero fill in its remaining cells.
  for (std::size_t b = 0; b < m.size(); ++b)
    for (std::size_t r = 0; r < rows && r < m[b].size(); ++r) flat[b * rows + r] = m[b][r] != 0 ? 1 : 0;
  return new_bool_matrix(flat, m.size(), rows);
}

// Tests the same condition as `model_bag_in_bag_mask`, so a caller can ask this first and avoid
// that method's invalid-input error.
PyObject* model_bag_oob_available(PyObject* self, PyObject*) {
  const ModelHandle& h = *record_of<PyModel>(self).handle;
  return PyBool_FromLong(h.bags && h.bags->membership ? 1 : 0);
}

// Returns a tuple of the per-row variances and the number of bags. All rows of the design are
// scored, since there is no row selection.
PyObject* model_bag_score_variance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 9> s{};
  if (!extract_fastcall(kNoiseDesc, args, nargs, kwnames, std::span(s))) return nullptr;
  PyObject* x_checked = nullptr;  // x is typed before the arguments after it
  if (!convert_x_arg(s[0], x_checked)) return nullptr;
  std::optional<KeepSet> keep;
  if (!convert_opt_arg(s[1], "keep", to_supports, keep)) return nullptr;
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  BagCall c;
  if (!convert_bag_call(*h, s[0], s[2], s[3], s[4], s[5], s[6], s[7], s[8], c)) return nullptr;
  if (!check_bag_exposure(*h, c)) return nullptr;
  // Taken from the partition and not from the result, as the variance vector does not show how
  // many bags went into it; 0 when the handle has no bags.
  const std::size_t n_bags = h->bags ? h->bags->partition.size() : 0;
  auto work = [&]() -> Result<std::vector<double>> {
    // Built inside the work step, so a design error comes back through its `Result`. The design is
    // destroyed when the lambda returns, so the result must own its data.
    const BinnedMatrix design = VOSTREL_TRY(design_of(*h, c));
    return bag_score_variance(query_of(*h, design, c), keep_view(keep), all_rows(design.n_rows));
  };
  return serving_call(c.n_jobs, work, [&](std::vector<double>&& v) -> PyObject* {
    Ref arr = Ref::steal(new_f64_array(std::move(v)));
    if (!arr) return nullptr;
    Ref nb = Ref::steal(PyLong_FromSize_t(n_bags));
    if (!nb) return nullptr;
    return PyTuple_Pack(2, arr.get(), nb.get());
  });
}

PyObject* model_bag_raw_scores(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 10> s{};
  if (!extract_fastcall(kRawDesc, args, nargs, kwnames, std::span(s))) return nullptr;
  PyObject* x_checked = nullptr;  // x is typed before the arguments after it
  if (!convert_x_arg(s[0], x_checked)) return nullptr;
  std::optional<KeepSet> keep;
  std::optional<std::vector<std::uint32_t>> rows;
  if (!convert_opt_arg(s[1], "keep", to_supports, keep) || !convert_opt_arg(s[2], "rows", to_u32_vec, rows))
    return nullptr;
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  BagCall c;
  if (!convert_bag_call(*h, s[0], s[3], s[4], s[5], s[6], s[7], s[8], s[9], c)) return nullptr;
  if (!check_bag_exposure(*h, c)) return nullptr;
  // Written by the work step and read by the result step, so it lives outside both lambdas. With
  // no `rows` argument its value is known only once the design exists.
  std::size_t cols = 0;
  auto work = [&]() -> Result<std::vector<std::vector<double>>> {
    const BinnedMatrix design = VOSTREL_TRY(design_of(*h, c));
    // The caller's rows are passed on in their order and with repeats: [4, 4] gives two columns.
    const std::vector<std::uint32_t> picked = rows ? *rows : all_rows(design.n_rows);
    cols = picked.size();
    return bag_raw_scores(query_of(*h, design, c), keep_view(keep), picked);
  };
  return serving_call(c.n_jobs, work, [&](std::vector<std::vector<double>>&& per_bag) -> PyObject* {
    return bag_matrix(std::move(per_bag), cols, "bag score");
  });
}

// Returns four arrays in a tuple: the full sums, the f0 sums, the sums per group and the counts.
PyObject* model_bag_oob_group_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 10> s{};
  if (!extract_fastcall(kOobDesc, args, nargs, kwnames, std::span(s))) return nullptr;
  PyObject* x_checked = nullptr;  // x is typed before the arguments after it
  if (!convert_x_arg(s[0], x_checked)) return nullptr;
  std::vector<KeepSet> groups;
  if (!convert_arg(s[1], "groups", to_groups, groups)) return nullptr;
  std::shared_ptr<const ModelHandle> h = record_of<PyModel>(self).handle;
  BagCall c;
  if (!convert_bag_call(*h, s[0], s[2], s[3], s[4], s[5], s[6], s[7], s[8], c)) return nullptr;
  // Stays true when the argument is absent. It is converted after the shared arguments because it
  // is last in the signature.
  bool with_full = true;
  if (!is_absent(s[9])) {
    if (!convert_arg(s[9], "with_full", to_bool, with_full)) return nullptr;
  }
  if (!check_bag_exposure(*h, c)) return nullptr;
  auto work = [&]() -> Result<OobGroupSums> {
    const BinnedMatrix design = VOSTREL_TRY(design_of(*h, c));
    // Absent bins (a loaded model) and empty bins (a fit without pooled categorical axes) reach
    // the engine as different values, so do not merge the two cases.
    std::optional<std::span<const FitCategoricalBins>> fit_bins;
    if (h->fit_categorical_bins) fit_bins = std::span<const FitCategoricalBins>(*h->fit_categorical_bins);
    return bag_oob_group_raw(query_of(*h, design, c), fit_bins, groups, with_full);
  };
  return serving_call(c.n_jobs, work, [&](OobGroupSums&& r) -> PyObject* {
    // Both sizes are read before the moves below empty the vectors they come from.
    const std::size_t n = r.f0_sum.size();
    const std::size_t g = r.group_sums.size();
    Ref full = Ref::steal(new_f64_array(std::move(r.full_sum)));
    Ref f0 = Ref::steal(new_f64_array(std::move(r.f0_sum)));
    if (!full || !f0) return nullptr;
    // With no groups the array is 0 by 0 and not 0 by n. Otherwise each group's sums must hold n
    // values, one for each entry of `f0_sum`.
    Ref groups_arr = Ref::steal(bag_matrix(std::move(r.group_sums), g == 0 ? 0 : n, "group-sum"));
    if (!groups_arr) return nullptr;
    Ref counts = Ref::steal(new_u32_array(std::move(r.counts)));
    if (!counts) return nullptr;
    return PyTuple_Pack(4, full.get(), f0.get(), groups_arr.get(), counts.get());
  });
}

}  // namespace vostrel::py
