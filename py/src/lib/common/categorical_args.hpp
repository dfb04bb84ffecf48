#pragma once
// The categorical columns of a serving call, in the form the caller gave them;
// kept free of Python so the design routines build and test without it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vostrel::py {

// One coded categorical column: per-row indices into its label list. Label
// columns (cat_x) are held this way too: a NumPy str array's repeated texts
// once each, any other sequence's a text per row (a label may then recur).
struct CodedColumn {
  std::vector<std::uint32_t> codes;
  std::vector<std::string> labels;
};

// The categorical columns of one call, as labels (cat_x) or as codes.
struct CategoricalArgs {
  enum class Form : std::uint8_t { Labels, Codes };
  Form form = Form::Labels;
  std::optional<std::vector<CodedColumn>> labels;
  std::vector<CodedColumn> codes;
};

}  // namespace vostrel::py
