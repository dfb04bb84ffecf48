#pragma once
// The texts a call converted (its label columns: millions of strings for a
// large book) freed with the interpreter lock released at the call's end, so
// that their freeing (about 80 ms for ten million) keeps no other thread
// waiting.
#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind/gil.hpp"

namespace vostrel::py {

// The texts a value holds, for free_unlocked. Other holders of texts add an
// overload beside their type (categorical_args.hpp).
inline std::size_t texts_of(const std::string&) { return 1; }
template <class T>
std::size_t texts_of(const std::vector<T>& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.size();
  } else {
    std::size_t n = 0;
    for (const T& x : v) n += texts_of(x);
    return n;
  }
}
template <class T>
std::size_t texts_of(const std::optional<T>& v) {
  return v ? texts_of(*v) : 0;
}

// Freeing this many texts takes about a millisecond; fewer are freed under
// the lock, which a short call would spend more on giving up and taking back.
inline constexpr std::size_t kTextsFreedUnlocked = std::size_t{1} << 16;

// Destroys what `value` holds, moved out of it, with the lock released when it
// holds kTextsFreedUnlocked texts or more; on a thread that the finalizing
// interpreter is ending it is left to its destructor. Called on a thread that
// holds the lock: the end of a call's argument holders.
template <class T>
void free_unlocked(T& value) {
  if (texts_of(value) < kTextsFreedUnlocked || !holds_thread_state()) return;
  std::optional<T> gone(std::move(value));
  ReleaseGil released;
  gone.reset();
}

// A holder of a call's texts that frees them with free_unlocked when it ends:
// the type of the argument holders that label columns are converted into, so
// it serves every return of every call. Only for holders that live and end
// on the calling thread.
template <class T>
class FreedUnlocked : public T {
 public:
  using T::T;
  using T::operator=;
  FreedUnlocked() = default;
  FreedUnlocked(FreedUnlocked&&) = default;
  FreedUnlocked& operator=(FreedUnlocked&&) = default;
  ~FreedUnlocked() { free_unlocked(static_cast<T&>(*this)); }
};

// For a holder whose type also serves work with the lock released (a fit's
// job, which a fold's work builds too): frees its texts with free_unlocked
// at the end of the scope it is declared in, just after the holder.
template <class T>
class FreedAtEnd {
 public:
  explicit FreedAtEnd(T& held) : held_(held) {}
  FreedAtEnd(const FreedAtEnd&) = delete;
  FreedAtEnd& operator=(const FreedAtEnd&) = delete;
  ~FreedAtEnd() { free_unlocked(held_); }

 private:
  T& held_;
};

// The label columns (cat_x) of a call that reads them a text per row.
using LabelColumns = FreedUnlocked<std::optional<std::vector<std::vector<std::string>>>>;

}  // namespace vostrel::py
