/*
 * Builds JSON text in one buffer, with a stack holding one frame per open container. Values pass
 * through begin_value, which checks the position and, in arrays, writes the separator; in objects
 * key() has already written it. Buffer growth runs inside guarded, which turns allocation
 * exceptions into a kept error. Once an error is kept the calls add nothing more, and finish()
 * hands out either the text or that error.
 */
#include "serialize/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <new>
#include <stdexcept>

#include "serialize/json_float.hpp"

namespace vostrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape of byte c, or 0 when it passes unchanged.
constexpr char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    default: return 0;
  }
}

constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

template <class I>
void append_integer(std::string& out, I v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

}  // namespace

// Copies unescaped stretches in one append each, and breaks off only at a byte that needs an
// escape.
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    if (const char e = short_escape(c)) {
      out.push_back(e);
    } else {
      const char u[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 5);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

JsonWriter::JsonWriter(JsonLayout layout, NonFinite non_finite, std::string_view label)
    : label_(label), layout_(layout), non_finite_(non_finite) {
  guarded([&] { out_.reserve(128); });
}

// Does not test for a kept error itself; the bodies rely on begin_value or on a check made by
// their caller.
template <class F>
void JsonWriter::guarded(F&& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    fail_allocation();
  } catch (const std::length_error&) {
    fail_allocation();
  }
}

void JsonWriter::fail_with(CoreError e) {
  // A later failure is often a consequence of the first, so it must not replace it.
  if (!error_) error_ = std::move(e);
}

void JsonWriter::fail_allocation() { fail_with(allocation_failed(label_)); }

void JsonWriter::indent(std::size_t depth) { out_.append(2 * depth, ' '); }

// Expects f to be the top frame. Its own container is already counted in the stack, so members of
// the outermost object are indented by one level, two spaces.
void JsonWriter::separator(Frame& f) {
  if (layout_ == JsonLayout::Pretty) {
    out_.append(f.has_members ? ",\n" : "\n");
    indent(stack_.size());
  } else if (f.has_members) {
    out_.push_back(',');
  }
  f.has_members = true;
}

bool JsonWriter::begin_value() {
  if (error_) return false;
  if (stack_.empty()) {
    if (top_written_) {
      fail_with(internal_error("JSON writer given a second top-level value"));
      return false;
    }
    top_written_ = true;
    return true;
  }
  Frame& f = stack_.back();
  // The separator went out with the key, so an object member only has to use up the pending key.
  if (f.object) {
    if (!f.key_pending) {
      fail_with(internal_error("JSON object member written without a key"));
      return false;
    }
    f.key_pending = false;
    return true;
  }
  separator(f);
  // Counted before the element is written, which is why path() subtracts one.
  ++f.index;
  return true;
}

void JsonWriter::key(std::string_view k) {
  if (error_) return;
  // A pending key means the previous member still lacks its value, so a second key is refused.
  if (stack_.empty() || !stack_.back().object || stack_.back().key_pending) {
    fail_with(internal_error("JSON key written outside an object member position"));
    return;
  }
  guarded([&] {
    Frame& f = stack_.back();
    separator(f);
    f.key_pending = true;
    f.key.assign(k);
    append_json_string(out_, k);
    out_.append(layout_ == JsonLayout::Pretty ? ": " : ":");
  });
}

void JsonWriter::key(std::uint64_t k) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf), k);
  key(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void JsonWriter::open(bool object) {
  guarded([&] {
    // Must run before the push: it updates the enclosing frame, which is the top one only until
    // then.
    if (!begin_value()) return;
    out_.push_back(object ? '{' : '[');
    stack_.push_back(Frame{object, false, false, 0, {}});
  });
}

void JsonWriter::close(bool object) {
  if (error_) return;
  // The bracket must match the container kind, and an object cannot close between a key and its
  // value.
  if (stack_.empty() || stack_.back().object != object || stack_.back().key_pending) {
    fail_with(internal_error("JSON containers closed out of order"));
    return;
  }
  guarded([&] {
    // Read before the pop destroys the frame. The pop then comes before the indent, so the closing
    // bracket lines up with the line that opened the container, while an empty one stays {} or [].
    const bool had_members = stack_.back().has_members;
    stack_.pop_back();
    if (had_members && layout_ == JsonLayout::Pretty) {
      out_.push_back('\n');
      indent(stack_.size());
    }
    out_.push_back(object ? '}' : ']');
  });
}

void JsonWriter::begin_object() { open(true); }
void JsonWriter::end_object() { close(true); }
void JsonWriter::begin_array() { open(false); }
void JsonWriter::end_array() { close(false); }

void JsonWriter::write_null() {
  guarded([&] {
    if (begin_value()) out_.append("null");
  });
}

void JsonWriter::write_bool(bool v) {
  guarded([&] {
    if (begin_value()) out_.append(v ? "true" : "false");
  });
}

void JsonWriter::write_u64(std::uint64_t v) {
  guarded([&] {
    if (begin_value()) append_integer(out_, v);
  });
}

void JsonWriter::write_i64(std::int64_t v) {
  guarded([&] {
    if (begin_value()) append_integer(out_, v);
  });
}

// Called after begin_value, so the separator is already out and path() names this very value.
void JsonWriter::write_non_finite(double v) {
  if (non_finite_ == NonFinite::WriteNull) {
    out_.append("null");
  } else {
    fail_with(CoreError::serialization(str_cat("non-finite float ", fmt_float(v), " at ", path())));
  }
}

void JsonWriter::write_f32(float v) {
  guarded([&] {
    if (!begin_value()) return;
    if (!std::isfinite(v)) return write_non_finite(v);
    append_json_float(out_, v);
  });
}

void JsonWriter::write_f64(double v) {
  guarded([&] {
    if (!begin_value()) return;
    if (!std::isfinite(v)) return write_non_finite(v);
    append_json_float(out_, v);
  });
}

void JsonWriter::write_string(std::string_view s) {
  guarded([&] {
    if (begin_value()) append_json_string(out_, s);
  });
}

void JsonWriter::write_f32_array(std::span<const float> v) {
  begin_array();
  for (float x : v) write_f32(x);
  end_array();
}

void JsonWriter::write_f64_array(std::span<const double> v) {
  begin_array();
  for (double x : v) write_f64(x);
  end_array();
}

void JsonWriter::write_string_array(std::span<const std::string> v) {
  begin_array();
  for (const std::string& s : v) write_string(s);
  end_array();
}

// Joins the current key or element of each open container. With key "trees" pending an array whose
// second element is being written, the frames give trees[1].
std::string JsonWriter::path() const {
  std::string out;
  for (const Frame& f : stack_) {
    if (f.object) {
      // A container that has no member yet adds nothing to the path.
      if (!f.has_members) break;
      if (!out.empty()) out.push_back('.');
      out += f.key;
    } else {
      if (f.index == 0) break;
      out += str_cat("[", f.index - 1, "]");
    }
  }
  return out.empty() ? "$" : out;
}

Result<std::string> JsonWriter::finish() && {
  // Tested first because after a failure close() returns early and leaves containers on the stack;
  // the next check would otherwise hide the real cause.
  if (error_) return fail(std::move(*error_));
  if (!stack_.empty()) return fail(internal_error("JSON writer finished with a container open"));
  if (!top_written_) return fail(internal_error("JSON writer finished with nothing written"));
  return std::move(out_);
}

}  // namespace vostrel
