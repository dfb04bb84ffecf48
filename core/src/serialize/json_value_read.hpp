#pragma once
// One whole JSON text read into a generic JsonValue (objects keyed in byte
// order), for reports that embed another report's text.
#include <string_view>

#include "error/error.hpp"
#include "serialize/json_value.hpp"

namespace vostrel {

// Whitespace may surround the value and nothing else may follow it. A literal
// integer that fits 64 bits stays an integer, any other number reads as
// float64. Errors are the cursor's serialization errors, with their position.
Result<JsonValue> parse_json_value(std::string_view text);

}  // namespace vostrel
