#pragma once
// The categorical columns of a serving call, in the form the caller gave them;
// kept free of Python so the design routines build and test without it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vostrel::py {

// One coded categorical column: per-row indices into its label list. Label
// columns (cat_x) are held this way too: a NumPy str array's repeated texts
// once each, any other sequence's a text per row (a label may then recur).
struct CodedColumn {
  std::vector<std::uint32_t> codes;
  std::vector<std::string> labels;
};

// The codes of a column held a text per row: row i reads label i. The label
// reader writes them for any sequence that is no NumPy str array.
inline void per_row_codes(std::size_t n_rows, std::vector<std::uint32_t>& codes) {
  codes.resize(n_rows);
  for (std::size_t i = 0; i < n_rows; ++i) codes[i] = static_cast<std::uint32_t>(i);
}

// A label column of one text per row in that form.
inline CodedColumn per_row_labels(std::vector<std::string> labels) {
  CodedColumn column;
  per_row_codes(labels.size(), column.codes);
  column.labels = std::move(labels);
  return column;
}

// The categorical columns of one call, as labels (cat_x) or as codes.
struct CategoricalArgs {
  enum class Form : std::uint8_t { Labels, Codes };
  Form form = Form::Labels;
  std::optional<std::vector<CodedColumn>> labels;
  std::vector<CodedColumn> codes;
};

// The texts they hold, for freeing them without the interpreter lock
// (bind/freed_unlocked.hpp).
inline std::size_t texts_of(const CodedColumn& column) { return column.labels.size(); }
inline std::size_t texts_of(const CategoricalArgs& cats) {
  std::size_t n = 0;
  if (cats.labels)
    for (const CodedColumn& c : *cats.labels) n += texts_of(c);
  for (const CodedColumn& c : cats.codes) n += texts_of(c);
  return n;
}

}  // namespace vostrel::py
