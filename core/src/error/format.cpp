#include "error/format.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace vostrel {
namespace {

// The shortest round-trip digits come from the scientific form; they are then
// laid out positionally, padding with zeros (3e10f prints as 30000000000, not
// as the exact 30000001024).
template <class F>
std::string shortest_fixed(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::array<char, 64> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), res.ptr - buf.data());
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // digits = d0 d1 d2 ... with the decimal point after d0, scaled by 10^exp10.
  const int n = static_cast<int>(digits.size());
  const int point = 1 + exp10;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string fmt_float(float v) { return shortest_fixed(v); }
std::string fmt_float(double v) { return shortest_fixed(v); }

void append_text(std::string& out, std::string_view s) { out.append(s); }
void append_text(std::string& out, const char* s) { out.append(s); }
void append_text(std::string& out, const std::string& s) { out.append(s); }
void append_text(std::string& out, char c) { out.push_back(c); }
void append_text(std::string& out, bool b) { out.append(b ? "true" : "false"); }
void append_text(std::string& out, float v) { out += fmt_float(v); }
void append_text(std::string& out, double v) { out += fmt_float(v); }
void append_text(std::string& out, long long v) { out += std::to_string(v); }
void append_text(std::string& out, unsigned long long v) { out += std::to_string(v); }

}  // namespace vostrel
