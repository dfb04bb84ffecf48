#pragma once
// Row softmax of a multiclass raw-score matrix (n rows x K classes, row-major),
// shared by the tree-model and tables-model kinds; `kind` is the text prefix
// of the failure texts ("multiclass" or "multiclass tables").
#include <cstdint>
#include <span>
#include <string_view>

#include "error/error.hpp"

namespace vostrel {

Result<void> softmax_rows(std::span<float> scores, std::uint64_t n, std::uint64_t k, std::string_view kind);

}  // namespace vostrel
