#pragma once
// The printed forms of a binary decode failure, as one regular expression for
// the fuzz targets' checks.
#include <string>

namespace vostrel::fuzz {

inline const std::string kDecodeForms =
    "UnexpectedEnd \\{ additional: [1-9][0-9]* \\}"
    "|LimitExceeded"
    "|InvalidIntegerType \\{ expected: (U16|U32|U64|Usize), found: (U32|U64|U128|Reserved) \\}"
    "|InvalidBooleanValue\\(([2-9]|[1-9][0-9]+)\\)"
    "|UnexpectedVariant \\{ type_name: \"Option<T>\", allowed: Range \\{ min: 0, max: 1 \\}, "
    "found: ([2-9]|[1-9][0-9]+) \\}"
    "|Utf8 \\{ inner: Utf8Error \\{ valid_up_to: (0|[1-9][0-9]*), error_len: (Some\\([1-3]\\)|None) \\} \\}"
    "|OtherString\\(\"invalid value: integer `(0|[1-9][0-9]*)`, expected variant index 0 <= i < [1-9][0-9]*\"\\)";

}  // namespace vostrel::fuzz
