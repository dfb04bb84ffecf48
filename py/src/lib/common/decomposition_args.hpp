#pragma once
// The decomposition argument group of the `_Model` methods that decompose a
// model (x, ref_measure, laplace, measure_floor, cat_x, overflow, weight,
// exposure): typed under the lock in parameter order, then turned into the
// engine's design columns, reference measure, overflow policy and row mass.
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "bind/freed_unlocked.hpp"
#include "explain/measure.hpp"
#include "lib/common/arrays.hpp"

namespace vostrel::py {

// The typed arguments: each converter tests one slot and, on failure, leaves
// the pending exception with the note naming the parameter.
struct DecompositionArgs {
  PyObject* x = nullptr;  // a 2-D float32 array, layout not yet checked
  std::optional<std::string> ref_measure;
  float laplace = 1.0f;
  float measure_floor = 0.001f;
  LabelColumns labels;  // cat_x
  std::optional<std::string> overflow;
  PyObject* weight = nullptr;    // absent, or a 1-D float32 array
  PyObject* exposure = nullptr;  // absent, or a 1-D float32 array
};

bool convert_x_arg(PyObject* slot, PyObject*& out);
// None or a str.
bool convert_text_arg(PyObject* slot, const char* name, std::optional<std::string>& out);
// Absent keeps `out`; else anything Python converts to float, rounded to float32.
bool convert_f32_arg(PyObject* slot, const char* name, float& out);
// cat_x when `read` (the model reads label columns: reads_categorical_columns);
// otherwise `out` stays empty and only the slot's shape is checked
// (check_label_columns_shape), no column looked into.
bool convert_cat_x_arg(PyObject* slot, bool read, std::optional<std::vector<std::vector<std::string>>>& out);
// None or a 1-D float32 array; None leaves `out` nullptr.
bool convert_mass_array_arg(PyObject* slot, const char* name, PyObject*& out);

// Slots in the order x, ref_measure, laplace, measure_floor, cat_x (read when
// read_labels), overflow and, when with_mass, weight, exposure.
bool convert_decomposition_args(std::span<PyObject* const> slots, bool with_mass, bool read_labels,
                                DecompositionArgs& out);

// The engine form of the group.
struct DecompositionInputs {
  XColumns x;
  LabelColumns labels;
  RefMeasure measure;
  OverflowPolicy policy;
  RowMass mass;  // read with_mass (the bag calls fill it by their measure)
};

// The layout of x and its copy, then the measure, the policy and the row mass
// (weight and exposure read only when with_mass); the first failure is raised.
bool decomposition_inputs(DecompositionArgs&& args, bool with_mass, DecompositionInputs& out);

}  // namespace vostrel::py
