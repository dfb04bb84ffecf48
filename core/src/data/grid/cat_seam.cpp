#include "data/grid/cat_seam.hpp"

namespace vostrel {

Result<std::vector<std::uint8_t>> bind_categorical_serve_axis(const ServeBindContext&, std::size_t,
                                                              const AxisProvenance&, const BorderGrid&) {
  return fail(internal_error("categorical encoding is not available in this build"));
}

}  // namespace vostrel
