/*
 * Turns the decomposition arguments into engine inputs in two passes. convert_decomposition_args
 * tests the Python slots, and decomposition_inputs then copies the arrays and parses the text
 * options. DecompositionArgs carries the state between them; its array pointers are the slots'
 * own, with no reference added, so the caller keeps the arguments alive until the second pass
 * returns. Both passes need the same with_mass, or a given weight and exposure are dropped unread.
 */
#include "lib/common/decomposition_args.hpp"

#include <string_view>
#include <utility>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "lib/error_map.hpp"
#include "lib/common/keywords.hpp"

namespace vostrel::py {

bool convert_x_arg(PyObject* slot, PyObject*& out) {
  if (!check_f32_array(slot, 2, "x")) {
    note_processing("x");
    return false;
  }
  out = slot;
  return true;
}

bool convert_text_arg(PyObject* slot, const char* name, std::optional<std::string>& out) {
  return convert_opt_arg(slot, name, to_utf8, out);
}

bool convert_f32_arg(PyObject* slot, const char* name, float& out) {
  // Only a null slot keeps the default; None goes on to to_f32 like a given value.
  if (slot == nullptr) return true;
  return convert_arg(slot, name, to_f32, out);
}

bool convert_cat_x_arg(PyObject* slot, bool read, std::optional<std::vector<std::vector<std::string>>>& out) {
  out.reset();
  if (is_absent(slot)) return true;
  if (read) {
    // Engaged before reading, so a cat_x without columns stays distinct from an absent one.
    out.emplace();
    if (to_label_columns(slot, *out)) return true;
  } else if (check_label_columns_shape(slot)) {
    return true;
  }
  note_processing("cat_x");
  return false;
}

bool convert_mass_array_arg(PyObject* slot, const char* name, PyObject*& out) {
  out = nullptr;
  if (is_absent(slot)) return true;
  if (!check_f32_array(slot, 1, name)) {
    note_processing(name);
    return false;
  }
  out = slot;
  return true;
}

bool convert_decomposition_args(std::span<PyObject* const> slots, bool with_mass, bool read_labels,
                                DecompositionArgs& out) {
  // Needs 6 slots, or 8 when with_mass. The || chain stops at the first failure, so the earliest
  // bad parameter is the one reported.
  if (!convert_x_arg(slots[0], out.x) || !convert_text_arg(slots[1], "ref_measure", out.ref_measure) ||
      !convert_f32_arg(slots[2], "laplace", out.laplace) ||
      !convert_f32_arg(slots[3], "measure_floor", out.measure_floor) ||
      !convert_cat_x_arg(slots[4], read_labels, out.labels) ||
      !convert_text_arg(slots[5], "overflow", out.overflow))
    return false;
  if (!with_mass) return true;
  return convert_mass_array_arg(slots[6], "weight", out.weight) &&
         convert_mass_array_arg(slots[7], "exposure", out.exposure);
}

bool decomposition_inputs(DecompositionArgs&& args, bool with_mass, DecompositionInputs& out) {
  if (!extract_x_matrix(args.x, out.x)) return false;
  out.labels = std::move(args.labels);
  // The views borrow the strings in args, which must stay unmoved until both parse calls are done.
  auto text = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  Result<RefMeasure> measure = parse_ref_measure(text(args.ref_measure), args.laplace, args.measure_floor);
  if (!measure) {
    // By now out already holds x and the labels, so after a false return its contents are partial.
    raise_core_error(std::move(measure).error());
    return false;
  }
  out.measure = *measure;
  Result<OverflowPolicy> policy = parse_overflow(text(args.overflow));
  if (!policy) {
    raise_core_error(std::move(policy).error());
    return false;
  }
  out.policy = *policy;
  if (!with_mass) return true;
  return extract_weight_exposure(args.weight, args.exposure, out.mass);
}

}  // namespace vostrel::py
