#pragma once
// Whether a model object was fitted with exposure: run time only, never saved
// (a loaded document carries no such record), and handed on to every model
// object made from it in the process.
#include <Python.h>

#include <utility>

#include "engine/boost/fit_checks.hpp"
#include "error/error.hpp"
#include "lib/error_map.hpp"

namespace vostrel::py {

// The engine's check_fit_exposure, raised: `reads_exposure` comes from the
// engine's own predicate for the call (keepset_reads_exposure,
// weighs_rows_by_exposure, ...). False with the error raised.
inline bool check_fit_exposure(bool fitted_with_exposure, bool reads_exposure, bool exposure_given) {
  Result<void> ok = vostrel::check_fit_exposure(fitted_with_exposure, reads_exposure, exposure_given);
  if (ok) return true;
  raise_core_error(std::move(ok).error());
  return false;
}

}  // namespace vostrel::py
