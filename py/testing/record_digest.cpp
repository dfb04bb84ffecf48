// A 64-bit digest of everything a fitted model holds: trees, grids, schema,
// corrections and the run-time fit reports, every float by its bits. Two fits
// have the same digest only when their records agree bit for bit, which is
// what the bit-identity check compares across builds and widths.
#include <Python.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/args.hpp"
#include "bind/ref.hpp"
#include "bind/types.hpp"
#include "lib/model/model.hpp"
#include "lib/multiclass/multiclass_model.hpp"

namespace vostrel::py::testing {

namespace {

// FNV-1a over a canonical byte stream; every variable-length part is preceded
// by its length so that no two records share a stream.
class Digest {
 public:
  // Each byte is XORed in before the multiply, so the result depends on byte order as well as
  // content. With n of 0 the loop never reads p, so the null data() of an empty vector does no
  // harm.
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h_ ^= b[i];
      h_ *= 0x100000001b3ULL;
    }
  }
  // Hashes the object's memory as it lies, so sizeof T and the machine's byte order are part of
  // the digest: widening a field from 32 to 64 bits changes it even when the number stays the
  // same. T must have no padding, whose bytes carry no defined value.
  template <class T>
  void pod(T v) {
    bytes(&v, sizeof v);
  }
  void u64(std::uint64_t v) { pod(v); }
  // Going by bits separates values that compare equal: 0.0f and -0.0f give different digests,
  // while two NaNs with the same payload agree.
  void f32(float v) { pod(std::bit_cast<std::uint32_t>(v)); }
  void f64(double v) { pod(std::bit_cast<std::uint64_t>(v)); }
  // Without the length, the texts "ab", "c" and "a", "bc" would feed the same three bytes.
  void text(std::string_view s) {
    u64(s.size());
    bytes(s.data(), s.size());
  }
  // Elements are fed in stored order, so a reordered vector gives another digest. An empty one
  // still feeds eight zero bytes for its count, and `each` must frame any variable-length part
  // inside an element.
  template <class T, class F>
  void list(const std::vector<T>& v, F&& each) {
    u64(v.size());
    for (const auto& x : v) each(x);
  }
  // The presence byte keeps an absent value apart from an empty one: an absent list feeds a single
  // 0, a present empty list feeds a 1 and then a zero count.
  template <class T, class F>
  void opt(const std::optional<T>& v, F&& each) {
    pod(static_cast<std::uint8_t>(v.has_value()));
    if (v) each(*v);
  }
  std::uint64_t value() const { return h_; }

 private:
  // The standard 64-bit FNV offset basis. It must not be zero, because a zero state stays zero
  // through any run of leading zero bytes.
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

void add_stop_record(Digest& d, const StopRecord& s) {
  d.list(s.train_deviance_history, [&](double v) { d.f64(v); });
  d.list(s.eval_deviance_history, [&](double v) { d.f64(v); });
  d.pod(s.trees_kept);
  d.pod(s.rounds_trained);
  d.pod(s.reason);
}

// Fields are named one by one, here and in the other add_ functions, so a new record field leaves
// the digest unchanged until it gets a line of its own. Moving a line changes the digest of every
// record.
void add_encoder(Digest& d, const CatEncoder& e) {
  d.pod(e.raw.value);
  d.pod(e.id.value);
  d.list(e.levels, [&](const CatLevel& l) {
    d.text(l.label);
    d.list(l.members, [&](const std::string& m) { d.text(m); });
    d.f32(l.encoding);
    d.pod(l.bin);
    d.f32(l.weight);
  });
  d.f32(e.base);
  d.pod(e.config.target_borders);
  d.pod(e.config.one_hot_max_size);
  d.f32(e.config.min_data_per_group);
}

void add_model(Digest& d, const Model& m) {
  d.f32(m.f0);
  d.list(m.trees, [&](const WeightedTree& t) {
    d.f32(t.weight);
    d.pod(t.tree.depth);
    d.list(t.tree.splits, [&](const Split& s) {
      d.pod(s.axis);
      d.pod(s.bin_le);
      // The cast turns the flag into one byte of 0 or 1, whatever size the platform gives bool.
      d.pod(static_cast<std::uint8_t>(s.missing_left));
    });
    d.list(t.tree.leaves, [&](float v) { d.f32(v); });
  });
  d.list(m.grids, [&](const BorderGrid& g) {
    d.list(g.borders, [&](float v) { d.f32(v); });
    d.pod(g.n_bins);
    d.pod(g.missing_bin);
  });
  d.list(m.provenance, [&](const AxisProvenance& p) {
    d.pod(p.raw);
    d.pod(p.kind);
  });
  d.pod(m.link);
  d.pod(static_cast<std::uint8_t>(m.mode.exact));
  d.text(m.mode.reason);
  d.list(m.schema.feature_names, [&](const std::string& s) { d.text(s); });
  d.list(m.schema.feature_kinds, [&](AxisKind k) { d.pod(k); });
  d.list(m.schema.cat_encoders.encoders, [&](const CatEncoder& e) { add_encoder(d, e); });
  // Three levels of framing: a presence byte, the label count, then each label's length before its
  // text.
  d.opt(m.schema.class_labels, [&](const std::vector<std::string>& v) { d.list(v, [&](const std::string& s) { d.text(s); }); });
  d.pod(m.schema.objective.link);
  d.pod(m.schema.objective.loss);
  d.opt(m.schema.objective.tweedie_rho, [&](float v) { d.f32(v); });
  d.pod(m.schema_version);
  d.opt(m.correction, [&](const CorrectionBank& bank) {
    d.list(bank.tables, [&](const CorrectionTable& t) {
      d.list(t.axes, [&](std::uint32_t v) { d.pod(v); });
      d.list(t.shape, [&](std::uint32_t v) { d.pod(v); });
      // Both levels carry counts, so the maps {1}, {2, 3} and {1, 2}, {3} stay apart although
      // their flat contents match.
      d.list(t.bin_to_cell, [&](const std::vector<std::uint32_t>& c) { d.list(c, [&](std::uint32_t v) { d.pod(v); }); });
      d.list(t.values, [&](double v) { d.f64(v); });
    });
  });
  d.opt(m.gate_report, [&](const DeltaStepGateReport& g) {
    d.pod(static_cast<std::uint8_t>(g.engaged));
    d.opt(g.engaged_round, [&](std::uint32_t v) { d.pod(v); });
    d.pod(g.bags_engaged);
    d.pod(g.bags_total);
    d.f64(g.min_log_rate_ratio);
    d.f64(g.log_threshold);
    d.f64(g.capped_step);
    d.pod(g.rounds_checked);
  });
}

void add_reports(Digest& d, const std::optional<std::vector<StopRecord>>& reports) {
  d.opt(reports, [&](const std::vector<StopRecord>& v) { d.list(v, [&](const StopRecord& s) { add_stop_record(d, s); }); });
}

// Returns a borrowed pointer that callers must not decref, since `cls` drops its own reference on
// return. A failed import or lookup gives null with the Python exception set.
PyObject* native_class_named(const char* name) {
  Ref native = Ref::steal(PyImport_ImportModule("vostrel._vostrel"));
  if (!native) return nullptr;
  Ref cls = Ref::steal(PyObject_GetAttrString(native.get(), name));
  return cls.get();  // the module keeps the class alive
}

}  // namespace

// record_digest(model): the digest of a `_Model` or `_MultiClassModel` as 16
// hex digits.
PyObject* record_digest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* params[] = {"model"};
  static constexpr FnDesc desc{"record_digest", params, 1};
  PyObject* slots[1];
  if (!extract_fastcall(desc, args, nargs, kwnames, slots)) return nullptr;
  PyObject* model_cls = native_class_named("_Model");
  PyObject* mc_cls = native_class_named("_MultiClassModel");
  if (model_cls == nullptr || mc_cls == nullptr) return nullptr;
  Digest d;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(slots[0]));
  // Types are compared by identity, so an instance of a subclass matches neither branch and raises
  // TypeError. The match comes before record_of, which reads the object as that native type.
  if (type == model_cls) {
    const ModelHandle& h = *record_of<PyModel>(slots[0]).handle;
    add_model(d, h.model);
    add_reports(d, h.fit_reports);
  } else if (type == mc_cls) {
    const MultiClassHandle& h = *record_of<PyMultiClassModel>(slots[0]).handle;
    // Each class model goes through add_model in class order, so swapping two classes changes the
    // digest even when their contents are the same set.
    d.list(h.model.classes, [&](const Model& m) { add_model(d, m); });
    d.list(h.model.class_labels, [&](const std::string& s) { d.text(s); });
    d.pod(h.model.schema_version);
    d.opt(h.cell_refit_report, [&](const CellRefitReport& r) {
      d.f64(r.lambda);
      d.pod(r.n_supports);
      d.pod(r.n_blocked);
      d.pod(r.n_rejected);
      d.pod(r.guard_rows);
    });
    d.opt(h.class_fit_reports, [&](const std::vector<std::vector<StopRecord>>& v) {
      d.list(v, [&](const std::vector<StopRecord>& c) { d.list(c, [&](const StopRecord& s) { add_stop_record(d, s); }); });
    });
  } else {
    PyErr_SetString(PyExc_TypeError, "model must be a _Model or a _MultiClassModel");
    return nullptr;
  }
  // Sixteen digits and the terminating NUL. The zero padding keeps the width fixed: a digest of
  // 0xabc prints as 0000000000000abc.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(d.value()));
  return PyUnicode_FromString(buf);
}

}  // namespace vostrel::py::testing
