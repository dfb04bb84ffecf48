/*
 * Normalises option text for matching and quotes values for messages. Trimming and quoting both
 * walk the text through decode_at, which gives a code point and its byte length, so they step over
 * whole UTF-8 sequences; lower-casing touches ASCII bytes only and leaves multi-byte characters
 * intact.
 */
#include "lib/booster/option_text.hpp"

#include <cstdint>
#include <cstdio>

namespace vostrel::py {
namespace {

// The code point at s[i] and its byte length; invalid bytes stand for
// themselves (the texts come from valid UTF-8, so this only guards).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The six payload bits of a continuation byte; its marker bits are not checked.
  auto cont = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3Fu : 0u;
  };
  if (b0 < 0x80) return {b0, 1};
  // Bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, length 2.
  if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size()) return {((b0 & 0x1Fu) << 6) | cont(1), 2};
  if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size()) return {((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2), 3};
  if ((b0 & 0xF8) == 0xF0 && i + 3 < s.size())
    return {((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
  // A stray or truncated lead byte still has length 1, so the loops that add the length keep
  // advancing.
  return {b0, 1};
}

// The White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, len] = decode_at(s, begin);
    if (!is_unicode_space(c)) break;
    begin += len;
  }
  // The end of the last non-space code point.
  std::size_t end = begin;
  // Scanning forward to the end keeps inner spaces: "a b " ends just after b.
  for (std::size_t i = begin; i < s.size();) {
    auto [c, len] = decode_at(s, i);
    i += len;
    if (!is_unicode_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string normalize_option_text(std::string_view s) {
  std::string out(trim_unicode(s));
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string normalize_objective_name(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c == '-' ? '_' : ascii_lower(c);
  return out;
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [c, len] = decode_at(s, i);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          // Copies the source bytes rather than encoding the code point again.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace vostrel::py
