#pragma once
// Whether a model object was fitted with exposure: run time only, never saved
// (a loaded document carries no such record), and handed on to every model
// object made from it in the process.
#include <Python.h>

#include "error/error.hpp"
#include "lib/error_map.hpp"

namespace vostrel::py {

inline constexpr const char* kFitExposureRequired = "exposure is required: the model was fitted with exposure";

// A step that re-anchors on or scores y over the fit rows weighs them as the
// fit did: without the fit's exposure every row would count as a full period
// and the level would move with no word. False with the error raised.
inline bool check_fit_exposure(bool fitted_with_exposure, bool reads_y, bool exposure_given) {
  if (!fitted_with_exposure || !reads_y || exposure_given) return true;
  raise_core_error(CoreError::invalid_input(kFitExposureRequired));
  return false;
}

}  // namespace vostrel::py
