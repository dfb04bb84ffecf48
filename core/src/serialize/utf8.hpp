#pragma once
// UTF-8 validation with the position of the first fault, as binary string reads report it.
#include <cstdint>
#include <optional>
#include <span>

namespace vostrel {

// Where a byte run stops being UTF-8. `error_len` is the length (1 to 3) of the
// maximal invalid subpart at `valid_up_to`, or absent when the run ends inside a
// sequence that more bytes could still complete.
struct Utf8Error {
  std::uint64_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Absent when every byte belongs to a well-formed sequence (overlong forms,
// surrogates and code points above U+10FFFF are faults).
std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes);

}  // namespace vostrel
