/*
 * Turns error values into printed text and rewraps a failure under its caller's prefix; the
 * rewrapping copies only the cause's message, while the kind's own prefix is added later, when the
 * result is printed.
 */
#include "error/error.hpp"

namespace vostrel {

const char* invariant_text(Invariant inv) {
  switch (inv) {
    case Invariant::FeatureBudget:
      return "FeatureBudget (I1: depth-3, \u22643 distinct raw features)";
    case Invariant::Decomposability:
      return "Decomposability (purity: every table slice has w-mean zero)";
    case Invariant::MassConservation:
      return "MassConservation (signed w-mass conserved)";
    case Invariant::Reconstruction:
      return "Reconstruction (ensemble == intercept + \u03a3 tables)";
    case Invariant::VarianceSum:
      return "VarianceSum (\u03c3\u00b2(F) == \u03a3 \u03c3\u00b2(f_u))";
    case Invariant::ThreeWayEqual:
      return "ThreeWayEqual (tree == table == Shapley sum)";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "";
}

std::string to_string(const CoreError& e) {
  switch (e.kind) {
    case ErrorKind::InvalidInput:
      return "invalid input: " + e.message;
    case ErrorKind::DtypeMismatch:
      return "dtype mismatch: expected " + e.message;
    case ErrorKind::ShapeMismatch:
      return "shape mismatch: " + e.message;
    case ErrorKind::InvalidConfig:
      return "invalid config: " + e.message;
    // The payload message is ignored here; the text comes from the invariant field alone.
    case ErrorKind::InvariantViolated:
      return std::string("invariant violated: ") + invariant_text(e.invariant);
    case ErrorKind::ExactnessFirewall:
      return "exactness firewall: " + e.message;
    // With message "f", 10 cells and budget 5 this gives "table budget exceeded: f would
    // materialize 10 cells (budget 5)".
    case ErrorKind::TableBudgetExceeded:
      return str_cat("table budget exceeded: ", e.message, " would materialize ", e.cells,
                     " cells (budget ", e.budget, ")");
    case ErrorKind::Serialization:
      return "serialization: " + e.message;
    case ErrorKind::Internal:
      return "internal bug: " + e.message;
    case ErrorKind::OutOfMemory:
      return "out of memory: " + e.message;
  }
  return "internal bug: " + e.message;
}

CoreError writer_failure(std::string_view prefix, const CoreError& cause, ErrorKind kind) {
  std::string text = str_cat(prefix, cause.message);
  if (cause.kind == ErrorKind::OutOfMemory) return CoreError::out_of_memory(std::move(text));
  // Only kind and message are set, so invariant, cells and budget fall back to their defaults and
  // the cause's values are dropped.
  return {kind, std::move(text)};
}

}  // namespace vostrel
