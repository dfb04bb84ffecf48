/*
 * Chooses a Python exception for an engine error by its kind and carries the text over, as
 * to_string gives it for some kinds and as the bare message for others.
 */
#include "lib/error_map.hpp"

namespace vostrel::py {

LazyError core_error_to_pyerr(CoreError err) {
  switch (err.kind) {
    case ErrorKind::InvalidInput:
    case ErrorKind::ShapeMismatch:
    case ErrorKind::InvalidConfig:
      // These keep the error's own prefix.
      return raise_value_error(to_string(err));
    case ErrorKind::DtypeMismatch:
      return LazyError(ExcClass::VostrelTypeError, to_string(err)).resolve_class();
    // The text comes from err.invariant; err.message is not used for this kind.
    case ErrorKind::InvariantViolated:
      return lazy_invariant_error(invariant_text(err.invariant));
    case ErrorKind::ExactnessFirewall:
      return lazy_exactness_error(std::move(err.message));
    case ErrorKind::TableBudgetExceeded:
      return lazy_vostrel_error(to_string(err));
    case ErrorKind::Serialization:
      return lazy_serialization_error(std::move(err.message));
    case ErrorKind::Internal:
      return lazy_internal_error(std::move(err.message));
    case ErrorKind::OutOfMemory:
      return lazy_memory_error(std::move(err.message));
  }
  // Reached when the kind holds a value outside the cases above, so the caller still gets an
  // error.
  return lazy_internal_error("unknown engine error kind");
}

}  // namespace vostrel::py
