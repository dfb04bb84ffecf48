#pragma once
// The inspection entries of `_TableModel`: the census of its bank, its
// supports, merged axes, raw feature names, categorical labels and getters.
// None makes a data pass, releases the lock or touches the serve cache.
#include <Python.h>

#include <cstdint>
#include <span>
#include <string>

#include "error/error.hpp"
#include "explain/bank.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::py {

// {"banks": n_banks, "tables": {order: count}, "cells": {order: cells}} over
// the given banks: dense tables and factored effects count as tables, only
// dense tables with a non-empty shape count cells (saturating at 2^64 - 1).
PyObject* deployed_census_dict(std::span<const TableBank* const> banks, std::uint64_t n_banks);

// The compact JSON array of the bank's merged grids as rating axes, in raw order.
Result<std::string> merged_axes_json(const TableModel& model);

extern const char* const kDeployedTableCountDoc;
extern const char* const kDeployedCensusDoc;
extern const char* const kDeployedSupportsDoc;
extern const char* const kTableCategoricalLabelsDoc;
extern const char* const kTableRareLabelsDoc;
extern const char* const kRawFeatureNamesDoc;
extern const char* const kMergedAxesDoc;
extern PyGetSetDef table_model_getset[];

PyObject* table_model_deployed_table_count(PyObject* self, PyObject*);
PyObject* table_model_deployed_census(PyObject* self, PyObject*);
PyObject* table_model_deployed_supports(PyObject* self, PyObject*);
PyObject* table_model_categorical_labels(PyObject* self, PyObject*);
PyObject* table_model_rare_labels(PyObject* self, PyObject*);
PyObject* table_model_raw_feature_names(PyObject* self, PyObject*);
PyObject* table_model_merged_axes(PyObject* self, PyObject*);

}  // namespace vostrel::py
