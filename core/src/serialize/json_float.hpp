#pragma once
// The JSON float rule: shortest round-trip digits at the value's own width (a
// float32 is never widened), nearest on ties; positional when the exponent E of
// the first digit lies in [-6, 12] for a float32 or [-5, 15] for a float64, else
// d[.ddd]e±E with the sign always written. Zero is "0.0" (with "-" for -0.0),
// integral values end in ".0", a NaN or an infinity is "null".
//
// Not the message number form of error/format.hpp, which never uses an exponent.
#include <cstddef>
#include <string>

namespace vostrel {

// Enough for every text the rule produces.
inline constexpr std::size_t kJsonFloatChars = 32;

// Writes the text into buf (at least kJsonFloatChars bytes); returns its length.
std::size_t format_json_float(char* buf, float v);
std::size_t format_json_float(char* buf, double v);

void append_json_float(std::string& out, float v);
void append_json_float(std::string& out, double v);

std::string json_float_text(float v);
std::string json_float_text(double v);

}  // namespace vostrel
