#pragma once
// Little-endian loads and stores of fixed-width values, the byte order of every
// binary document. Floats travel as their bit patterns, never through arithmetic.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vostrel {

template <class T>
  requires(std::is_trivially_copyable_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 ||
                                                sizeof(T) == 8))
inline T load_le(const std::uint8_t* p) {
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
            std::conditional_t<sizeof(T) == 2, std::uint16_t,
            std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  U u;
  std::memcpy(&u, p, sizeof(U));
  if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
  return std::bit_cast<T>(u);
}

template <class T>
  requires(std::is_trivially_copyable_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 ||
                                                sizeof(T) == 8))
inline void store_le(std::uint8_t* p, T v) {
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
            std::conditional_t<sizeof(T) == 2, std::uint16_t,
            std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  U u = std::bit_cast<U>(v);
  if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
  std::memcpy(p, &u, sizeof(U));
}

// Copies n fixed-width values between memory and their little-endian stream form:
// one block copy on little-endian hosts, value by value otherwise.
template <class T>
inline void load_le_run(T* dst, const std::uint8_t* src, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0) std::memcpy(dst, src, n * sizeof(T));
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = load_le<T>(src + i * sizeof(T));
  }
}

template <class T>
inline void store_le_run(std::uint8_t* dst, const T* src, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0) std::memcpy(dst, src, n * sizeof(T));
  } else {
    for (std::size_t i = 0; i < n; ++i) store_le<T>(dst + i * sizeof(T), src[i]);
  }
}

}  // namespace vostrel
