/*
 * Checks a TsConfig setting by setting and returns an invalid-config error for the first one out
 * of range, or an empty success; limits that belong to one leakage scheme or smoothing kind are
 * read only when that kind is selected.
 */
#pragma once
// Temporary stand-in for the option check of a channel's settings until the
// option-check module lands; same texts and order.
#include "cat/records.hpp"
#include <cmath>

#include "error/error.hpp"

namespace vostrel::cat_stand_in {

inline Result<void> validate_ts_config(const TsConfig& c) {
  if (c.leakage.tag == LeakageScheme::Tag::Ordered && c.leakage.n_perms == 0) {
    return fail(CoreError::invalid_config("Ordered target statistics require n_perms > 0"));
  }
  if (c.leakage.tag == LeakageScheme::Tag::KFold && c.leakage.k < 2) {
    return fail(CoreError::invalid_config(str_cat("KFold target statistics require k >= 2, got ", c.leakage.k)));
  }
  if (c.target_borders == 0) return fail(CoreError::invalid_config("target_borders must be > 0"));
  // The negated comparison also rejects NaN, for which every ordered comparison is false; isfinite
  // is what then catches positive infinity.
  if (!(c.min_data_per_group >= 0.0f) || !std::isfinite(c.min_data_per_group)) {
    return fail(CoreError::invalid_config(
        str_cat("min_data_per_group must be finite and >= 0, got ", c.min_data_per_group)));
  }
  if (c.smooth.tag == Smooth::Tag::Fixed && (!(c.smooth.m >= 0.0f) || !std::isfinite(c.smooth.m))) {
    return fail(CoreError::invalid_config(str_cat("Smooth::Fixed m must be finite and >= 0, got ", c.smooth.m)));
  }
  return {};
}

}  // namespace vostrel::cat_stand_in
