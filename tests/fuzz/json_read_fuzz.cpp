// Feeds arbitrary text to the JSON readers: the model schema reader, the tensor
// reader and the skipper with and without a depth limit. Every failure must be
// a serialization error whose text ends with " at line L column C" pointing
// inside the input (or at its end), reads must be repeatable, and a reader may
// accept only text the skipper accepts (records are well-formed JSON).
#include <charconv>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "serialize/json_read/json_read.hpp"

namespace {

using vostrel::CoreError;
using vostrel::ErrorKind;
using vostrel::JsonCursor;
using vostrel::Result;

// True when the message ends with a position inside the text.
bool position_in_text(const std::string& message, std::string_view text) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos) return false;
  const std::string_view tail = std::string_view(message).substr(at + 9);
  const std::size_t col_at = tail.find(" column ");
  if (col_at == std::string_view::npos) return false;
  std::size_t line = 0;
  std::size_t column = 0;
  const std::string_view l = tail.substr(0, col_at);
  const std::string_view c = tail.substr(col_at + 8);
  if (std::from_chars(l.data(), l.data() + l.size(), line).ptr != l.data() + l.size()) return false;
  if (std::from_chars(c.data(), c.data() + c.size(), column).ptr != c.data() + c.size()) return false;
  if (text.empty()) return line == 1 && column == 0;
  // Byte span of the line, its line feed included.
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) return false;
    start = lf + 1;
  }
  if (start >= text.size()) return false;
  const std::size_t lf = text.find('\n', start);
  const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
  return column >= 1 && column <= end - start;
}

template <class T>
void check_failure(const Result<T>& r, std::string_view text) {
  if (r) return;
  VOSTREL_FUZZ_CHECK(r.error().kind == ErrorKind::Serialization);
  VOSTREL_FUZZ_CHECK(position_in_text(r.error().message, text));
}

Result<int> skip(JsonCursor& c) {
  VOSTREL_CHECK(c.skip_value());
  return 0;
}

Result<int> skip_limited(JsonCursor& c) {
  VOSTREL_CHECK(c.skip_value_limited(c.depth_left()));
  return 0;
}

}  // namespace

VOSTREL_FUZZ_TARGET(json_read) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto skipped = vostrel::read_json_text(text, skip);
  check_failure(skipped, text);
  const auto limited = vostrel::read_json_text(text, skip_limited);
  check_failure(limited, text);
  // The limit only adds "recursion limit exceeded"; otherwise both agree.
  if (limited) VOSTREL_FUZZ_CHECK(skipped.has_value());
  if (!skipped) {
    VOSTREL_FUZZ_CHECK(!limited);
    VOSTREL_FUZZ_CHECK(limited.error() == skipped.error() ||
                       limited.error().message.starts_with("recursion limit exceeded at "));
  }

  const auto schema = vostrel::read_json_text(text, vostrel::deserialize_model_schema_json);
  check_failure(schema, text);
  const auto again = vostrel::read_json_text(text, vostrel::deserialize_model_schema_json);
  VOSTREL_FUZZ_CHECK(schema.has_value() == again.has_value());
  if (!schema) VOSTREL_FUZZ_CHECK(schema.error() == again.error());
  if (schema) VOSTREL_FUZZ_CHECK(limited.has_value());

  const auto tensor = vostrel::read_json_text(text, vostrel::deserialize_tensor_json);
  check_failure(tensor, text);
  if (tensor) VOSTREL_FUZZ_CHECK(limited.has_value());
  return 0;
}
