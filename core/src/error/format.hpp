#pragma once
// Number and text formatting shared by every message the engine prints.
// Floats print in the shortest positional decimal that reads back to the same
// value in its own width (a float32 as a float32), never with an exponent;
// whole values carry no fraction; non-finite values print as NaN, inf, -inf.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace vostrel {

std::string fmt_float(float v);
std::string fmt_float(double v);

void append_text(std::string& out, std::string_view s);
void append_text(std::string& out, const char* s);
void append_text(std::string& out, const std::string& s);
void append_text(std::string& out, char c);
void append_text(std::string& out, bool b);
void append_text(std::string& out, float v);
void append_text(std::string& out, double v);
void append_text(std::string& out, long long v);
void append_text(std::string& out, unsigned long long v);

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void append_text(std::string& out, I v) {
  if constexpr (std::is_signed_v<I>) {
    append_text(out, static_cast<long long>(v));
  } else {
    append_text(out, static_cast<unsigned long long>(v));
  }
}

// Anything with a `to_string(const T&)` found by lookup (ids, kinds) prints in its own form.
template <class T>
  requires requires(const T& t) { { to_string(t) } -> std::convertible_to<std::string>; }
void append_text(std::string& out, const T& v) {
  out += to_string(v);
}

// Concatenates the message forms of its arguments: str_cat("got ", 3, " and ", 0.5f).
template <class... Args>
std::string str_cat(const Args&... args) {
  std::string out;
  (append_text(out, args), ...);
  return out;
}

}  // namespace vostrel
