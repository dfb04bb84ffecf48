// The inspection entries of `_TableModel`. Each reads the stored model under
// the interpreter lock and copies what it returns.
#include "lib/table_model/table_census.hpp"

#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "bind/panic.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "error/format.hpp"
#include "lib/error_map.hpp"
#include "lib/common/feature_schema.hpp"
#include "lib/common/lists.hpp"
#include "lib/table_model/table_model.hpp"
#include "report/rating_export_json.hpp"
#include "serialize/json_writer.hpp"
#include "table_model/rating_levels.hpp"

namespace vostrel::py {
namespace {

// Answers questions about a stored model by walking its bank and schema and copying the results
// into Python lists, dicts or JSON text. Every entry reaches the model through `model_of`, a
// reference into the record of `self`, which is enough because the lock is held throughout. The
// census counts go through saturating arithmetic into maps keyed by interaction order, which
// `count_dict` turns into dicts. Failures come back as a null pointer, with the `Ref` holders
// releasing whatever was built so far.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// The builtin reports overflow and the wrapped sum is thrown away, so a count that has reached the
// maximum stays there: the maximum plus 1 gives the maximum again, not 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = 0;
  return __builtin_add_overflow(a, b, &s) ? kSaturated : s;
}

// The product of a shape's extents, saturating.
std::uint64_t saturating_cells(std::span<const std::uint32_t> shape) {
  // Starting from 1 makes {3, 4} give 12, but it also makes an empty shape give 1, so the caller
  // has to skip empty shapes itself.
  std::uint64_t n = 1;
  for (std::uint32_t e : shape) {
    // Two 32-bit extents cannot overflow 64 bits, but three can: 2^31 * 2^31 * 4 is 2^64 and
    // returns the maximum.
    if (__builtin_mul_overflow(n, std::uint64_t{e}, &n)) return kSaturated;
  }
  return n;
}

PyObject* count_dict(const std::map<std::size_t, std::uint64_t>& by_order) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // The map iterates in ascending order and a Python dict keeps insertion order, so the keys come
  // out sorted by interaction order.
  for (const auto& [order, count] : by_order) {
    Ref k = Ref::steal(PyLong_FromSize_t(order));
    Ref v = Ref::steal(PyLong_FromUnsignedLongLong(count));
    // `PyDict_SetItem` takes its own references, so `k` and `v` still drop theirs at the end of
    // each round. Both are checked first because either allocation may have failed.
    if (!k || !v || PyDict_SetItem(d.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return d.release();
}

// The reference is valid only while `self` is alive and its record unchanged. It suits the short
// calls here; work that releases the lock should copy the record instead.
const TableModel& model_of(PyObject* self) { return *record_of<PyTableModel>(self).model; }

// Takes over the reference to `value`, also when it is null. That lets callers pass a constructor
// call directly: if the constructor failed, its Python error is already set and false passes it
// on.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  Ref v = Ref::steal(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

}  // namespace

// Counts are pooled over the given banks, while `n_banks` is reported as passed and not taken from
// the span. For example, dense tables on {0} with shape {5} and on {1, 2} with shape {3, 4}, plus
// a factored effect on {1, 2}, give tables {1: 1, 2: 2} and cells {1: 5, 2: 12}.
PyObject* deployed_census_dict(std::span<const TableBank* const> banks, std::uint64_t n_banks) {
  std::map<std::size_t, std::uint64_t> tables;
  std::map<std::size_t, std::uint64_t> cells;
  for (const TableBank* bank : banks) {
    for (const EffectTable& t : bank->tables) {
      const std::size_t order = t.u.size();
      tables[order] = saturating_add(tables[order], 1);
      // Skipping here, before `cells[order]` is touched, also keeps the order out of the cells
      // dict; indexing the map would create an entry of 0.
      if (t.values.shape.empty()) continue;
      cells[order] = saturating_add(cells[order], saturating_cells(t.values.shape));
    }
    for (const FactoredEffect& f : bank->factored) {
      // Factored effects add to the table count alone, so an order made up only of them appears
      // under "tables" but not under "cells".
      tables[f.u.size()] = saturating_add(tables[f.u.size()], 1);
    }
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (!set_item(d.get(), "banks", PyLong_FromUnsignedLongLong(n_banks)) ||
      !set_item(d.get(), "tables", count_dict(tables)) || !set_item(d.get(), "cells", count_dict(cells)))
    return nullptr;
  return d.release();
}

Result<std::string> merged_axes_json(const TableModel& model) {
  const std::vector<RatingAxis> axes = VOSTREL_TRY(export_merged_axis_levels(
      model.bank.merged_grids, model.schema.feature_names, model.provenance, model.schema.cat_encoders));
  // A non-finite number is written as null, because JSON has no form for NaN or infinity.
  JsonWriter w(JsonLayout::Compact, NonFinite::WriteNull, "merged axes");
  w.begin_array();
  for (const RatingAxis& axis : axes) write_rating_axis_json(w, axis);
  w.end_array();
  // `finish` consumes the writer, and errors met while writing surface here, so the axis loop
  // needs no checks of its own.
  Result<std::string> text = std::move(w).finish();
  if (!text) return fail(writer_failure("could not serialize merged axes: ", text.error()));
  return text;
}

const char* const kDeployedTableCountDoc = VOSTREL_TEXT_SIGNATURE(
    "deployed_table_count", "$self",
    "Number of tables in the deployed bank, dense and factored \u2014 what counting the `tables`\n"
    "and `factored` entries of `to_json()` gives, without serializing the bank.");
const char* const kDeployedCensusDoc = VOSTREL_TEXT_SIGNATURE(
    "deployed_census", "$self",
    "The deployed bank's census, `{\"banks\": 1, \"tables\": {order: count}, \"cells\": {order: cells}}`:\n"
    "dense tables and factored effects per interaction order, and the cells of the dense tables\n"
    "per order (a banded axis counts its bands). What walking the `tables` and `factored`\n"
    "entries of `to_json()` gives, without serializing the bank (see `deployed_census_dict`).");
const char* const kDeployedSupportsDoc = VOSTREL_TEXT_SIGNATURE(
    "deployed_supports", "$self",
    "The feature sets of the tables actually present in the deployed bank (sorted raw ids,\n"
    "order >= 1). Cheap \u2014 no data pass. Lets callers reconcile the prune-selection report's\n"
    "keep-set with what survived purification into the shipped model.");
const char* const kTableCategoricalLabelsDoc = VOSTREL_TEXT_SIGNATURE(
    "categorical_labels", "$self",
    "Every training label of each categorical raw feature, as `(raw id, labels)` in raw\n"
    "order (see `CatEncoderStore::known_labels`).");
const char* const kTableRareLabelsDoc = VOSTREL_TEXT_SIGNATURE(
    "rare_labels", "$self",
    "The labels each categorical raw feature pooled into its rare level, as `(raw id,\n"
    "members)` (see `CatEncoderStore::rare_members`).");
const char* const kRawFeatureNamesDoc = VOSTREL_TEXT_SIGNATURE(
    "raw_feature_names", "$self", "One display name per raw feature, in the raw-feature order `cell_indices` uses.");
const char* const kMergedAxesDoc = VOSTREL_TEXT_SIGNATURE(
    "merged_axes", "$self",
    "The merged grid of every raw feature as a JSON list of rating-table axes, in the\n"
    "raw-feature order `cell_indices` uses (see `TableBank::merged_axis_exports`): the\n"
    "cells and categorical levels `cell_indices` reports, never a table's bands.");

PyObject* table_model_deployed_table_count(PyObject* self, PyObject*) {
  const TableBank& bank = model_of(self).bank;
  // Counts every entry, including any with an empty feature set and several on the same features,
  // so it can be larger than the length of `deployed_supports`.
  return PyLong_FromSize_t(bank.tables.size() + bank.factored.size());
}

PyObject* table_model_deployed_census(PyObject* self, PyObject*) {
  const TableBank* bank = &model_of(self).bank;
  // Treats the single bank as a span of length one, so one model shares the counting code with
  // callers that hold several banks.
  return deployed_census_dict(std::span<const TableBank* const>(&bank, 1), 1);
}

PyObject* table_model_deployed_supports(PyObject* self, PyObject*) {
  const TableBank& bank = model_of(self).bank;
  // FeatureSet compares lexicographically, a prefix first.
  std::set<FeatureSet> supports;
  for (const EffectTable& t : bank.tables) {
    // An empty feature set names no feature and is left out, which keeps every listed order at 1
    // or more.
    if (!t.u.empty()) supports.insert(t.u);
  }
  for (const FactoredEffect& f : bank.factored) {
    if (!f.u.empty()) supports.insert(f.u);
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const FeatureSet& u : supports) {
    Ref ids = Ref::steal(feature_set_list(u));
    // `PyList_Append` adds its own reference, so `ids` releases the original each round.
    if (!ids || PyList_Append(list.get(), ids.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* table_model_categorical_labels(PyObject* self, PyObject*) {
  return label_listing(model_of(self).schema.cat_encoders.known_labels());
}

PyObject* table_model_rare_labels(PyObject* self, PyObject*) {
  return label_listing(model_of(self).schema.cat_encoders.rare_members());
}

PyObject* table_model_raw_feature_names(PyObject* self, PyObject*) {
  Result<std::vector<std::string>> names = raw_feature_display_names(model_of(self));
  // The names are computed rather than just read, and that can fail; the core error becomes a
  // Python exception here.
  if (!names) return raise_core_error(std::move(names).error());
  return str_list(*names);
}

PyObject* table_model_merged_axes(PyObject* self, PyObject*) {
  return text_or_raise(merged_axes_json(model_of(self)));
}

namespace {

// Counts the model's grids, not the entries of `feature_names`.
PyObject* get_n_features(PyObject* self, void*) { return PyLong_FromSize_t(model_of(self).grids.size()); }
PyObject* get_feature_names(PyObject* self, void*) { return str_list(model_of(self).schema.feature_names); }
PyObject* get_class_labels(PyObject* self, void*) {
  const auto& labels = model_of(self).schema.class_labels;
  // A model without class labels gives None, which callers can tell apart from an empty list.
  if (!labels) Py_RETURN_NONE;
  return str_list(*labels);
}

}  // namespace

// The null setters make the three attributes read-only, and the all-null last entry marks the end
// of the array for Python, so new getters go before it.
PyGetSetDef table_model_getset[] = {
    {"n_features", &getter_entry<get_n_features>, nullptr, nullptr, nullptr},
    {"feature_names", &getter_entry<get_feature_names>, nullptr, nullptr, nullptr},
    {"class_labels", &getter_entry<get_class_labels>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace vostrel::py
