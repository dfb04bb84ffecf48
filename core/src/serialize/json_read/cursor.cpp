/*
 * Parses JSON text in one forward pass over a single shared position, so that callers can build
 * values straight from tokens. `peek` skips whitespace and exposes the next byte. The token
 * readers then start on that byte and leave the position just past what they accepted. Strings and
 * numbers each have one scanner, which the decoding readers, the skipper and the found-value
 * descriptions all use, so the same grammar holds on every path. The skipper tracks open
 * containers in a bit stack instead of recursing, while record nesting is counted separately by
 * `open_container`. Failures come back as results that carry a line and column computed from a
 * byte offset.
 */
#include "serialize/json_read/cursor.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "serialize/json_float.hpp"
#include "serialize/json_writer.hpp"
#include "util/utf8.hpp"

namespace vostrel {
namespace {

constexpr std::string_view kControlText = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a byte that is not a hex digit; both letter cases count, so 'b' and 'B'
// give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One bit per open container of a skipped value (1 = object). The first 256
// levels live inline; deeper values grow a heap part fallibly.
class BitStack {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Needs a non-empty stack, since `size_ - 1` would wrap at zero; `skip_impl` tests `empty()`
  // first.
  bool top() const { return get(size_ - 1); }
  void pop() { --size_; }
  Result<void> push(bool object) {
    const std::size_t word = size_ / 64;
    // The heap part grows one 64-bit word at a time: level 257 has size_ 256, so word 4, which
    // equals kInline + 0 and adds the first heap word. `pop` never shrinks it, so coming back to a
    // depth reuses its word.
    if (word >= kInline + heap_.size()) {
      try {
        heap_.push_back(0);
      } catch (const std::bad_alloc&) {
        return fail(allocation_failed("json skip stack"));
      } catch (const std::length_error&) {
        return fail(allocation_failed("json skip stack"));
      }
    }
    std::uint64_t& w = word < kInline ? inline_[word] : heap_[word - kInline];
    const std::uint64_t bit = std::uint64_t{1} << (size_ % 64);
    // The bit is written in both cases because a popped level leaves its old value behind; only
    // setting it would let an array inherit an object's mark.
    w = object ? (w | bit) : (w & ~bit);
    ++size_;
    return {};
  }

 private:
  static constexpr std::size_t kInline = 4;
  bool get(std::size_t i) const {
    const std::size_t word = i / 64;
    const std::uint64_t w = word < kInline ? inline_[word] : heap_[word - kInline];
    return (w >> (i % 64)) & 1;
  }
  std::array<std::uint64_t, kInline> inline_{};
  std::vector<std::uint64_t> heap_;
  std::size_t size_ = 0;
};

// The decimal exponent of the first significant digit of a nonzero literal, or
// nothing for a literal whose digits are all zero. Saturates far beyond any
// float range, so `1e99999999999999999999` still classifies.
std::optional<long long> leading_exponent(std::string_view t) {
  // Expects a literal that `read_number_token` has accepted. `12.5e3` has two integer digits, so
  // lead is 1, and the exponent makes it 4.
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  const std::size_t int_end = i;
  long long lead = 0;
  bool found = false;
  // A valid literal has no leading zeros, so an integer part other than a lone `0` starts with a
  // significant digit.
  if (!(int_end - int_start == 1 && t[int_start] == '0')) {
    lead = static_cast<long long>(int_end - int_start) - 1;
    found = true;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < t.size() && is_digit(t[i])) {
      if (!found && t[i] != '0') {
        // In `0.004` the 4 is at index 2 of the fraction, which gives -3, as in 4e-3.
        lead = -static_cast<long long>(i - frac_start) - 1;
        found = true;
      }
      ++i;
    }
  }
  if (!found) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    long long e = 0;
    while (i < t.size() && is_digit(t[i])) {
      // Clamping after each digit keeps `e * 10 + 9` near 10^10, so the sum cannot overflow
      // however many exponent digits follow.
      e = std::min<long long>(e * 10 + (t[i] - '0'), 1'000'000'000LL);
      ++i;
    }
    lead += neg ? -e : e;
  }
  return lead;
}

}  // namespace

int JsonCursor::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // The cast keeps bytes from 0x80 up positive where char is signed, so none of them can be
    // mistaken for the -1 that marks the end.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

CoreError JsonCursor::error_at(std::size_t offset, std::string_view message) const {
  std::size_t line = 1;
  std::size_t column = 0;
  if (!text_.empty()) {
    const std::size_t at = std::min(offset, text_.size() - 1);
    const std::string_view before = text_.substr(0, at);
    const std::size_t last_lf = before.rfind('\n');
    const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    column = at - line_start + 1;
  }
  return CoreError::serialization(str_cat(message, " at line ", line, " column ", column));
}

CoreError JsonCursor::error_eof(std::string_view what) const {
  return error_at(text_.size(), str_cat("EOF while parsing ", what));
}

Result<void> JsonCursor::open_container() {
  // With 128 at the start, 127 containers can be open at once; the next one would bring the
  // counter to 0. The level is then given back and the bracket left unread, so the error points at
  // it.
  if (--depth_ == 0) {
    ++depth_;
    return fail(error_here("recursion limit exceeded"));
  }
  ++pos_;
  return {};
}

Result<void> JsonCursor::expect_ident(std::string_view word) {
  // The first byte was peeked by the caller and matches word[0].
  ++pos_;
  // Stops at the first byte that differs, so `nulx` is reported at the `x`. What follows the word
  // is not examined: `nullx` succeeds here and leaves the `x` for the caller to reject.
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ >= text_.size()) return fail(error_eof("a value"));
    if (text_[pos_] != word[i]) return fail(error_here("expected ident"));
    ++pos_;
  }
  return {};
}

Result<bool> JsonCursor::read_bool_literal() {
  // Any byte other than 't' is treated as the start of `false`, and `expect_ident` steps over the
  // first byte unchecked, so the caller must already have seen 't' or 'f'.
  const bool value = peek() == 't';
  VOSTREL_CHECK(expect_ident(value ? "true" : "false"));
  return value;
}

Result<std::uint32_t> JsonCursor::read_hex4() {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return fail(error_eof("a string"));
    const int h = hex_value(text_[pos_]);
    // A non-hex byte among the four digits cuts the escape short.
    if (h < 0) return fail(error_here("unexpected end of hex escape"));
    n = n * 16 + static_cast<std::uint32_t>(h);
    ++pos_;
  }
  return n;
}

// Scans the string body after its opening quote up to and past the closing
// quote. With `decode`, the decoded bytes go to the scratch buffer once the
// first escape is met (`escaped` tells the caller which buffer holds them).
Result<void> JsonCursor::scan_string(bool decode, bool& escaped) {
  // Kept so that the bytes before the first escape can still be copied once that escape turns up.
  const std::size_t body = pos_;
  escaped = false;
  try {
    for (;;) {
      const char* base = text_.data() + pos_;
      const std::size_t left = text_.size() - pos_;
      std::size_t run = 0;
      // Takes ordinary bytes as one run, stopping at a quote, a backslash or a control byte. Bytes
      // from 0x80 up pass through unchecked.
      while (run < left) {
        const auto c = static_cast<unsigned char>(base[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      // Until an escape is met nothing is copied, because the caller can view the text itself.
      if (decode && escaped) scratch_.append(base, run);
      pos_ += run;
      if (pos_ >= text_.size()) return fail(error_eof("a string"));
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      // The run stops at only three kinds of byte, so what is neither quote nor backslash here is
      // a control byte.
      if (c != '\\') return fail(error_here(kControlText));
      if (decode && !escaped) {
        // The assignment drops the previous string and copies the plain prefix. For a body of
        // `ab\nc`, scratch becomes `ab`, then gets a line feed, and the next run appends `c`.
        scratch_.assign(text_.data() + body, pos_ - body);
        escaped = true;
      }
      ++pos_;
      if (pos_ >= text_.size()) return fail(error_eof("a string"));
      const char e = text_[pos_];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        // Leaves `plain` unused; the four digits are read after the switch.
        case 'u': break;
        default: return fail(error_here("invalid escape"));
      }
      ++pos_;
      if (e != 'u') {
        if (decode) scratch_.push_back(plain);
        continue;
      }
      std::uint32_t cp = VOSTREL_TRY(read_hex4());
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        // A low half with no high half before it.
        return fail(error_at(pos_ - 1, "invalid unicode code point"));
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ >= text_.size()) return fail(error_eof("a string"));
        if (text_[pos_] != '\\') return fail(error_here("lone leading surrogate in hex escape"));
        if (pos_ + 1 >= text_.size()) return fail(error_eof("a string"));
        if (text_[pos_ + 1] != 'u') return fail(error_here("lone leading surrogate in hex escape"));
        pos_ += 2;
        const std::uint32_t low = VOSTREL_TRY(read_hex4());
        if (low < 0xDC00 || low > 0xDFFF) {
          return fail(error_at(pos_ - 1, "lone leading surrogate in hex escape"));
        }
        // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (decode) append_utf8(scratch_, cp);
    }
  } catch (const std::bad_alloc&) {
    // Growing the scratch buffer can throw; the exception becomes a failed result like every other
    // read error.
    return fail(allocation_failed("json string"));
  } catch (const std::length_error&) {
    return fail(allocation_failed("json string"));
  }
}

Result<std::string_view> JsonCursor::read_string_token() {
  ++pos_;  // the opening quote
  const std::size_t body = pos_;
  bool escaped = false;
  VOSTREL_CHECK(scan_string(true, escaped));
  if (escaped) return std::string_view(scratch_);
  // The position is now past the closing quote, hence the extra 1. For `"abc"` at offset 0, body
  // is 1 and the position 5, so the length is 3.
  return text_.substr(body, pos_ - 1 - body);
}

Result<void> JsonCursor::skip_string_token() {
  ++pos_;
  bool escaped = false;
  return scan_string(false, escaped);
}

Result<JsonNumber> JsonCursor::read_number_token() {
  JsonNumber n;
  n.start = pos_;
  // Reads without a bounds check: the caller must have peeked a '-' or a digit.
  if (text_[pos_] == '-') {
    n.negative = true;
    ++pos_;
  }
  // Used after the sign, after the point and after the exponent mark, the three places where the
  // grammar demands a digit. `1.` at the end of the text is an EOF error, `1.x` an invalid number.
  auto need_digit = [&]() -> Result<void> {
    if (pos_ >= text_.size()) return fail(error_eof("a value"));
    if (!is_digit(text_[pos_])) return fail(error_here("invalid number"));
    return {};
  };
  VOSTREL_CHECK(need_digit());
  const std::size_t int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    // No leading zeros: `01` is not a number.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail(error_here("invalid number"));
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool fraction = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    fraction = true;
    ++pos_;
    VOSTREL_CHECK(need_digit());
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    // An exponent alone also rules out an integer, so `1e2` is not integral although its value is
    // whole.
    fraction = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    VOSTREL_CHECK(need_digit());
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  n.text = text_.substr(n.start, pos_ - n.start);
  if (!fraction) {
    // Integer literals beyond 64 bits (or below -2^63) are read as floats.
    std::uint64_t m = 0;
    const auto [ptr, ec] = std::from_chars(text_.data() + int_start, text_.data() + int_end, m);
    // The digits are parsed without the sign, so the negative limit is 2^63: -9223372036854775808
    // stays integral and one less does not. `-0` is integral with magnitude 0.
    const std::uint64_t limit = n.negative ? (std::uint64_t{1} << 63) : ~std::uint64_t{0};
    if (ec == std::errc() && ptr == text_.data() + int_end && m <= limit) {
      n.integral = true;
      n.magnitude = m;
    }
  }
  return n;
}

Result<void> JsonCursor::skip_value() { return skip_impl(false, 0); }

Result<void> JsonCursor::skip_value_limited(std::uint8_t levels) { return skip_impl(true, levels); }

// Two nested loops: the outer one starts a value, the inner one handles what may follow a finished
// value. In the switch, `break` means the value is complete and `continue` means a container was
// entered and its first value comes next.
Result<void> JsonCursor::skip_impl(bool limited, std::uint32_t levels) {
  BitStack stack;
  // The key of an object member and its colon.
  auto skip_key = [&]() -> Result<void> {
    const int k = peek();
    if (k < 0) return fail(error_eof("an object"));
    if (k != '"') return fail(error_here("key must be a string"));
    VOSTREL_CHECK(skip_string_token());
    const int colon = peek();
    if (colon < 0) return fail(error_eof("an object"));
    if (colon != ':') return fail(error_here("expected `:`"));
    ++pos_;
    return {};
  };
  for (;;) {
    // A value starts here.
    const int b = peek();
    switch (b) {
      case -1:
        return fail(error_eof("a value"));
      case '{':
      case '[': {
        // `stack.size() + 1` is the depth this container would have. With levels 3, two nested
        // containers pass and the third fails. Passing `depth_left()` therefore stops at the same
        // depth as `open_container`; 0 and 1 both refuse even the first container.
        if (limited && stack.size() + 1 >= levels) return fail(error_here("recursion limit exceeded"));
        VOSTREL_CHECK(stack.push(b == '{'));
        ++pos_;
        const int first = peek();
        // An empty container is closed here, because the outer loop would demand a value. It then
        // counts as a finished value of its parent.
        if (first == (b == '{' ? '}' : ']')) {
          ++pos_;
          stack.pop();
          break;
        }
        // The first key and its colon are consumed now, so the outer loop always starts on a
        // value, in objects and arrays alike.
        if (b == '{') VOSTREL_CHECK(skip_key());
        continue;
      }
      case '"':
        VOSTREL_CHECK(skip_string_token());
        break;
      case 't':
        VOSTREL_CHECK(expect_ident("true"));
        break;
      case 'f':
        VOSTREL_CHECK(expect_ident("false"));
        break;
      case 'n':
        VOSTREL_CHECK(expect_ident("null"));
        break;
      default:
        if (b == '-' || is_digit(static_cast<char>(b))) {
          // Only the grammar matters for a skipped number; its range is not tested, so `1e999`
          // passes.
          VOSTREL_CHECK(read_number_token());
          break;
        }
        return fail(error_here("expected value"));
    }
    // A value ended: close every container that ends with it.
    for (;;) {
      // The outermost value is complete. Whitespace after it stays unread.
      if (stack.empty()) return {};
      const bool object = stack.top();
      const int n = peek();
      if (n == ',') {
        ++pos_;
        const int next = peek();
        // For `[1,]` this reports the bracket after the comma; without the test the outer loop
        // would say "expected value" instead.
        if (next == (object ? '}' : ']')) return fail(error_here("trailing comma"));
        if (object) VOSTREL_CHECK(skip_key());
        break;
      }
      if (n == (object ? '}' : ']')) {
        ++pos_;
        stack.pop();
        // Stays in the inner loop, since the closed container may itself be the last value of its
        // parent, as in `[[1]]`.
        continue;
      }
      if (n < 0) return fail(error_eof(object ? "an object" : "a list"));
      return fail(error_here(object ? "expected `,` or `}`" : "expected `,` or `]`"));
    }
  }
}

Result<std::string> JsonCursor::describe_value() {
  const int b = peek();
  switch (b) {
    case -1:
      return fail(error_eof("a value"));
    case 'n':
      VOSTREL_CHECK(expect_ident("null"));
      return std::string("null");
    case 't':
    case 'f': {
      const bool v = VOSTREL_TRY(read_bool_literal());
      return std::string(v ? "boolean `true`" : "boolean `false`");
    }
    case '"': {
      const std::string_view s = VOSTREL_TRY(read_string_token());
      return describe_string(s);
    }
    case '[':
      // Containers are named from their bracket alone, which stays unread; their content is not
      // checked.
      return std::string("sequence");
    case '{':
      return std::string("map");
    default:
      break;
  }
  if (b == '-' || is_digit(static_cast<char>(b))) {
    const JsonNumber n = VOSTREL_TRY(read_number_token());
    if (n.integral) return describe_integer(n);
    // Integers beyond 64 bits also come this way, and a literal too large for a double fails with
    // "number out of range" instead of being described.
    const double v = VOSTREL_TRY(number_to_float<double>(*this, n));
    return describe_float(v);
  }
  return fail(error_here("expected value"));
}

template <class F>
Result<F> number_to_float(const JsonCursor& c, const JsonNumber& n) {
  // Parsing straight into F avoids rounding twice, first to double and then to float.
  F v{};
  const auto [ptr, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  (void)ptr;
  if (ec == std::errc()) return v;
  // from_chars reports both overflow and underflow as out of range; only a
  // value too large for the width is an error, a tiny one reads as zero.
  const std::optional<long long> lead = leading_exponent(n.text);
  // A leading exponent of 0 or more means a magnitude of at least 1, which can only have
  // overflowed. For a float, `1e39` has lead 39 and fails, while `1e-60` has lead -60 and falls
  // through to zero.
  if (lead && *lead >= 0) return fail(c.error_at(n.start, "number out of range"));
  // The sign survives underflow: `-1e-60` read as a float gives -0.
  return n.negative ? -F{0} : F{0};
}

// The template body is visible only in this source, so these two widths are the ones other sources
// can link against.
template Result<float> number_to_float<float>(const JsonCursor&, const JsonNumber&);
template Result<double> number_to_float<double>(const JsonCursor&, const JsonNumber&);

std::string describe_integer(const JsonNumber& n) {
  std::string s = "integer `";
  // The sign is dropped for zero, so `-0` is described as integer `0`.
  if (n.negative && n.magnitude != 0) s += '-';
  append_text(s, n.magnitude);
  s += '`';
  return s;
}

std::string describe_float(double v) { return str_cat("floating point `", json_float_text(v), "`"); }

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_json_string(out, s);
  return out;
}

Result<void> expect_end(JsonCursor& c) {
  // `peek` skips trailing whitespace first, so the error points at the first byte that does not
  // belong.
  if (c.peek() >= 0) return fail(c.error_here("trailing characters"));
  return {};
}

}  // namespace vostrel
