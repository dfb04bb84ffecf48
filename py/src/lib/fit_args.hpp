#pragma once
// Argument pieces shared by the fit methods of `_Booster`.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vostrel::py {

// `monotone`: a sequence of ints in the signed 8-bit range (a str refused).
bool to_i8_vec(PyObject* obj, std::vector<std::int8_t>& out);

// `es_holdout`: a sequence of bools as one byte per row (non-zero = held out).
bool convert_es_holdout(PyObject* slot, std::optional<std::vector<std::uint8_t>>& out);

inline std::optional<std::span<const float>> view(const std::optional<std::vector<float>>& v) {
  if (!v) return std::nullopt;
  return std::span<const float>(*v);
}

}  // namespace vostrel::py
