#pragma once
// Argument pieces shared by the fit methods of `_Booster`.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/booster/fit_single_output.hpp"

namespace vostrel::py {

// `monotone`: a sequence of ints in the signed 8-bit range (a str refused).
bool to_i8_vec(PyObject* obj, std::vector<std::int8_t>& out);

// `es_holdout`: a sequence of bools as one byte per row (non-zero = held out).
bool convert_es_holdout(PyObject* slot, std::optional<std::vector<std::uint8_t>>& out);

// The copies every fit makes once its arguments are converted, in order: the
// process id and the booster's default pool (before any array is copied),
// `bag_groups` when given, then `x` as columns, refused when the fit would
// have no feature at all. With `in_place` (a fit without categorical columns)
// `x` is not copied but borrowed there as the caller's matrix. False with the
// error raised.
bool copy_fit_arrays(std::optional<std::uint64_t> n_jobs, PyObject* x, PyObject* bag_groups, bool has_categorical,
                     std::vector<std::vector<float>>& columns,
                     std::optional<std::vector<std::uint32_t>>& bag_group_values,
                     std::optional<XBlock>* in_place = nullptr);

}  // namespace vostrel::py
