#pragma once
// The engine's one error type. Every fallible engine operation returns
// Result<T>; the binding layer maps the kinds onto Python exceptions once.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "error/format.hpp"
#include "error/ids.hpp"

namespace vostrel {

// The self-checks of a decomposition, by name.
enum class Invariant : std::uint8_t {
  FeatureBudget,
  Decomposability,
  MassConservation,
  Reconstruction,
  VarianceSum,
  ThreeWayEqual,
};

// The fixed UTF-8 text of an invariant; it is the invariant's whole printed form.
const char* invariant_text(Invariant inv);
inline std::string to_string(Invariant inv) { return invariant_text(inv); }

enum class ErrorKind : std::uint8_t {
  InvalidInput,
  DtypeMismatch,
  ShapeMismatch,
  InvalidConfig,
  InvariantViolated,
  ExactnessFirewall,
  TableBudgetExceeded,
  Serialization,
  Internal,
  // A buffer this process could not have: the size came from the caller or
  // the data, so the request, not this code, is at fault.
  OutOfMemory,
};

struct CoreError {
  ErrorKind kind = ErrorKind::Internal;
  // The payload text: the message, the expected dtype name, or the table
  // budget's `what`. Unused by InvariantViolated.
  std::string message;
  Invariant invariant = Invariant::FeatureBudget;  // InvariantViolated only
  std::uint64_t cells = 0;                         // TableBudgetExceeded only
  std::uint64_t budget = 0;                        // TableBudgetExceeded only

  static CoreError invalid_input(std::string m) { return {ErrorKind::InvalidInput, std::move(m)}; }
  static CoreError dtype_mismatch(std::string expected) {
    return {ErrorKind::DtypeMismatch, std::move(expected)};
  }
  static CoreError shape_mismatch(std::string m) { return {ErrorKind::ShapeMismatch, std::move(m)}; }
  static CoreError invalid_config(std::string m) { return {ErrorKind::InvalidConfig, std::move(m)}; }
  static CoreError invariant_violated(Invariant inv) {
    CoreError e{ErrorKind::InvariantViolated, {}};
    e.invariant = inv;
    return e;
  }
  static CoreError exactness_firewall(std::string m) {
    return {ErrorKind::ExactnessFirewall, std::move(m)};
  }
  static CoreError table_budget_exceeded(std::string what, std::uint64_t cells, std::uint64_t budget) {
    CoreError e{ErrorKind::TableBudgetExceeded, std::move(what)};
    e.cells = cells;
    e.budget = budget;
    return e;
  }
  static CoreError serialization(std::string m) { return {ErrorKind::Serialization, std::move(m)}; }
  static CoreError internal(std::string m) { return {ErrorKind::Internal, std::move(m)}; }
  static CoreError out_of_memory(std::string m) { return {ErrorKind::OutOfMemory, std::move(m)}; }

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

// The printed text of an error: its kind's prefix followed by the payload.
std::string to_string(const CoreError& e);

inline CoreError internal_error(std::string_view text) { return CoreError::internal(std::string(text)); }

// The failure of a buffer that could not be had: "{label} allocation failed".
inline CoreError allocation_failed(std::string_view label) {
  return CoreError::out_of_memory(str_cat(label, " allocation failed"));
}

// A failure of a writer, or of a reader of this code's own text, as its
// caller reports it: prefix + the failure's message, an error of the caller's
// kind (a serialization error unless it names another). An allocation failure
// stays out of memory with that text, whoever the caller: it is this
// process's memory, not the record.
CoreError writer_failure(std::string_view prefix, const CoreError& cause, ErrorKind kind = ErrorKind::Serialization);

template <class T>
using Result = std::expected<T, CoreError>;

// The error side of a Result, for `return fail(...)`.
inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

}  // namespace vostrel

// Propagates the error of a Result-valued expression; yields its value otherwise.
// Statement-expression form (GNU), the one place the engine uses an extension.
#define VOSTREL_TRY(expr)                                                   \
  ({                                                                        \
    auto&& vostrel_try_result_ = (expr);                                    \
    if (!vostrel_try_result_.has_value())                                   \
      return ::std::unexpected(std::move(vostrel_try_result_).error());     \
    std::move(vostrel_try_result_).value();                                 \
  })

// Propagates the error of a Result<void>-valued expression.
#define VOSTREL_CHECK(expr)                                                 \
  do {                                                                      \
    auto&& vostrel_check_result_ = (expr);                                  \
    if (!vostrel_check_result_.has_value())                                 \
      return ::std::unexpected(std::move(vostrel_check_result_).error());   \
  } while (0)
