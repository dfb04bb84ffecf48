/*
 * Elements are reached through data_, which points at the object's own inline_ bytes until reserve
 * moves them to a heap block. Whether data_ equals inline_ptr() is the only record of who owns the
 * storage, so each change of buffer must set data_ and capacity_ together. Growth and moves copy
 * raw bytes and no element destructor runs, which trivially copyable elements allow.
 */
#pragma once
// A vector that keeps its first N elements inline and moves to the heap only
// beyond that. Elements must be trivially copyable (ids, codes, small records).
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>

namespace vostrel {

template <class T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>, "SmallVector holds trivially copyable values");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVector() = default;
  SmallVector(std::initializer_list<T> items) {
    reserve(items.size());
    for (const T& v : items) push_back(v);
  }
  SmallVector(const SmallVector& other) { assign(other.begin(), other.end()); }
  SmallVector(SmallVector&& other) noexcept { steal(other); }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      clear();
      assign(other.begin(), other.end());
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      // The old block must go before steal overwrites data_, the only pointer to it.
      release_heap();
      steal(other);
    }
    return *this;
  }
  ~SmallVector() { release_heap(); }

  template <class It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_back(*first);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  bool is_inline() const { return data_ == inline_ptr(); }

  // Pointers and iterators are invalidated when the vector grows into a new buffer, and inline
  // elements change address when the vector is moved.
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  // Keeps the current buffer and its capacity, so refilling to the same size allocates nothing.
  void clear() { size_ = 0; }
  void pop_back() { --size_; }
  void push_back(const T& v) {
    if (size_ == capacity_) {
      T copy = v;  // v may live inside the buffer being grown
      reserve(capacity_ * 2);
      data_[size_++] = copy;
      return;
    }
    data_[size_++] = v;
  }
  // Allocation comes first, so if it throws the vector is unchanged. The old block is freed only
  // after the copy, and data_ and capacity_ are set last because release_heap resets both.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    T* fresh = static_cast<T*>(::operator new(n * sizeof(T)));
    if (size_ != 0) std::memcpy(fresh, data_, size_ * sizeof(T));
    release_heap();
    data_ = fresh;
    capacity_ = n;
  }
  void resize(std::size_t n, const T& fill = T{}) {
    reserve(n);
    for (std::size_t i = size_; i < n; ++i) data_[i] = fill;
    size_ = n;
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  // Lexicographic, element by element, a proper prefix before the longer list.
  friend auto operator<=>(const SmallVector& a, const SmallVector& b)
    requires std::three_way_comparable<T>
  {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  T* inline_ptr() { return reinterpret_cast<T*>(inline_); }
  const T* inline_ptr() const { return reinterpret_cast<const T*>(inline_); }
  void release_heap() {
    if (data_ != inline_ptr()) ::operator delete(data_);
    data_ = inline_ptr();
    capacity_ = N;
  }
  // A heap block changes hands by pointer, but inline bytes must be copied, since other's data_
  // points into other itself. Either way other ends empty, inline and reusable. The caller must
  // have released its own heap block.
  void steal(SmallVector& other) {
    if (other.is_inline()) {
      data_ = inline_ptr();
      capacity_ = N;
      std::memcpy(inline_, other.inline_, other.size_ * sizeof(T));
    } else {
      data_ = other.data_;
      capacity_ = other.capacity_;
      other.data_ = other.inline_ptr();
      other.capacity_ = N;
    }
    size_ = other.size_;
    other.size_ = 0;
  }

  alignas(T) unsigned char inline_[N * sizeof(T)];
  T* data_ = inline_ptr();
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
};

}  // namespace vostrel
