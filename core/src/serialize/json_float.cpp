/*
 * Turns a float or double into JSON number text: to_chars gives the shortest scientific digits,
 * which are split into a digit string and an integer exponent and laid out again in positional or
 * exponent form. Both widths share one template that fills a caller's buffer and returns the
 * length, with no terminating zero; the append and string forms go through it.
 */
#include "serialize/json_float.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vostrel {
namespace {

// The shortest round-trip digits come from to_chars' scientific form
// ("d.ddde±XX", nearest on ties); they are then laid out by the rule.
template <class F>
std::size_t format(char* buf, F v, int lo, int hi) {
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  char* o = buf;
  // Tests the sign bit rather than v < 0, so that -0.0 keeps its minus.
  if (std::signbit(v)) *o++ = '-';
  if (v == 0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o - buf) + 3;
  }
  char sci[kJsonFloatChars];
  const auto res = std::to_chars(sci, sci + sizeof(sci), std::fabs(v), std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  char digits[24];
  int n = 0;
  // 1.25e+01 leaves digits "125", n = 3 and, further down, e = 1.
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  ++p;  // the exponent's sign is always present
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  if (neg_exp) e = -e;

  if (e >= lo && e <= hi) {
    if (e < 0) {
      *o++ = '0';
      *o++ = '.';
      // 1.2e-04 has e = -4, so three zeros precede "12": 0.00012.
      for (int i = 0; i < -e - 1; ++i) *o++ = '0';
      std::memcpy(o, digits, static_cast<std::size_t>(n));
      o += n;
    } else if (e <= n - 2) {
      // At least one digit is left for after the point: "125" with e = 1 becomes 12.5.
      std::memcpy(o, digits, static_cast<std::size_t>(e + 1));
      o += e + 1;
      *o++ = '.';
      std::memcpy(o, digits + e + 1, static_cast<std::size_t>(n - e - 1));
      o += n - e - 1;
    } else {
      std::memcpy(o, digits, static_cast<std::size_t>(n));
      o += n;
      // Pads up to the units place: "15" with e = 3 takes two zeros and ends as 1500.0.
      for (int i = 0; i < e - n + 1; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    const int a = e < 0 ? -e : e;
    // Writing the parsed integer drops the zero padding of to_chars, so e-07 comes out as e-7.
    o = std::to_chars(o, o + 4, a).ptr;
  }
  return static_cast<std::size_t>(o - buf);
}

}  // namespace

std::size_t format_json_float(char* buf, float v) { return format(buf, v, -6, 12); }
std::size_t format_json_float(char* buf, double v) { return format(buf, v, -5, 15); }

void append_json_float(std::string& out, float v) {
  char buf[kJsonFloatChars];
  out.append(buf, format_json_float(buf, v));
}

void append_json_float(std::string& out, double v) {
  char buf[kJsonFloatChars];
  out.append(buf, format_json_float(buf, v));
}

std::string json_float_text(float v) {
  std::string out;
  append_json_float(out, v);
  return out;
}

std::string json_float_text(double v) {
  std::string out;
  append_json_float(out, v);
  return out;
}

}  // namespace vostrel
