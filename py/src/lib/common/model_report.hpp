#pragma once
// The `(model, report_json)` pair the editing methods return: a new tables
// model and the compact text of its report.
#include <Python.h>

#include <string_view>

#include "table_model/multiclass_tables.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::py {

// A new reference, or nullptr with an error set (the model is dropped). The
// tables model takes the exposure record of the model it was made from.
PyObject* model_report_pair(TableModel&& model, std::string_view report, bool fitted_with_exposure);
PyObject* model_report_pair(MultiClassTableModel&& model, std::string_view report);

}  // namespace vostrel::py
