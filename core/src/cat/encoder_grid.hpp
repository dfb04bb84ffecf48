#pragma once
// Checking a fitted encoder and deriving the border grid of its axis.
#include "cat/records.hpp"
#include "data/grid/border_grid.hpp"
#include "error/error.hpp"

namespace vostrel {

// The grid whose borders separate the encoder's bins; the encoder is not reordered.
Result<BorderGrid> validate_cat_encoder(const CatEncoder& encoder);

}  // namespace vostrel
