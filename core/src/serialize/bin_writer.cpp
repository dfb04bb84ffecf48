/*
 * Appends encoded values to one growing buffer and keeps the first allocation failure instead of
 * reporting it at each call. Every append obtains its space from grow, which returns null once a
 * failure is held, so callers write through the pointer only when it is set. The caller learns of
 * the failure from finish, or earlier from ok.
 */
#include "serialize/bin_writer.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "serialize/endian.hpp"
#include "util/alloc.hpp"

namespace vostrel {

// The returned pointer is good only until the next growth, which may move the buffer.
std::uint8_t* BinWriter::grow(std::size_t n) {
  if (error_) return nullptr;
  const std::size_t size = out_.size();
  // The new size with an overflow check before any growth.
  if (n > out_.max_size() - size) {
    error_ = allocation_failed(label_);
    return nullptr;
  }
  if (size + n > out_.capacity()) {
    const std::size_t cap = out_.capacity();
    // Doubling keeps the number of reallocations low over many small writes; near max_size it is
    // clamped so that cap * 2 cannot overflow. The first allocation asks for at least 128 bytes.
    const std::size_t doubled = cap > out_.max_size() / 2 ? out_.max_size() : cap * 2;
    const std::size_t want = std::max({size + n, doubled, std::size_t{128}});
    if (auto r = try_reserve(out_, want, label_); !r) {
      error_ = std::move(r).error();
      return nullptr;
    }
  }
  out_.resize(size + n);  // within capacity: cannot throw
  return out_.data() + size;
}

void BinWriter::write_byte(std::uint8_t v) {
  if (std::uint8_t* p = grow(1)) *p = v;
}

// The shortest form is always chosen: 250 is one byte, 251 becomes 251, 251, 0 and 300 becomes
// 251, 44, 1.
void BinWriter::write_varint(std::uint64_t v) {
  if (v < 251) {
    write_byte(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFF) {
    if (std::uint8_t* p = grow(3)) {
      p[0] = 251;
      store_le(p + 1, static_cast<std::uint16_t>(v));
    }
  } else if (v <= 0xFFFFFFFFu) {
    if (std::uint8_t* p = grow(5)) {
      p[0] = 252;
      store_le(p + 1, static_cast<std::uint32_t>(v));
    }
  } else if (std::uint8_t* p = grow(9)) {
    p[0] = 253;
    store_le(p + 1, v);
  }
}

void BinWriter::write_f32(float v) {
  if (std::uint8_t* p = grow(4)) store_le(p, v);
}

void BinWriter::write_f64(double v) {
  if (std::uint8_t* p = grow(8)) store_le(p, v);
}

void BinWriter::write_string(std::string_view s) {
  write_len(s.size());
  write_raw({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

void BinWriter::write_raw(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (std::uint8_t* p = grow(bytes.size())) std::copy(bytes.begin(), bytes.end(), p);
}

template <class T>
void BinWriter::write_run(std::span<const T> v) {
  if (v.empty()) return;
  // Checked by division, because v.size() * sizeof(T) could wrap and make grow reserve too little
  // for the copy.
  if (v.size() > out_.max_size() / sizeof(T)) {
    // An earlier failure is kept, so finish reports the first one.
    if (!error_) error_ = allocation_failed(label_);
    return;
  }
  if (std::uint8_t* p = grow(v.size() * sizeof(T))) store_le_run(p, v.data(), v.size());
}

void BinWriter::write_byte_list(std::span<const std::uint8_t> v) {
  write_len(v.size());
  write_run(v);
}

void BinWriter::write_f32_list(std::span<const float> v) {
  write_len(v.size());
  write_run(v);
}

void BinWriter::write_f64_list(std::span<const double> v) {
  write_len(v.size());
  write_run(v);
}

void BinWriter::write_f32_run(std::span<const float> v) { write_run(v); }
void BinWriter::write_f64_run(std::span<const double> v) { write_run(v); }

// Callable only on an rvalue, because it moves the buffer or the error out of the writer.
Result<std::vector<std::uint8_t>> BinWriter::finish() && {
  if (error_) return fail(std::move(*error_));
  return std::move(out_);
}

}  // namespace vostrel
