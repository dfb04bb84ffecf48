#include "data/grid/cat_seam.hpp"

namespace vostrel {

Result<std::vector<CatAxisEncoding>> encode_categorical_design(std::span<const CatColumn>,
                                                               std::optional<std::span<const std::uint8_t>>,
                                                               std::span<const float>,
                                                               std::optional<std::span<const float>>,
                                                               std::optional<std::span<const float>>, std::uint64_t) {
  return fail(internal_error("categorical encoding is not available in this build"));
}

Result<std::vector<std::uint8_t>> bind_categorical_serve_axis(const ServeBindContext&, std::size_t,
                                                              const AxisProvenance&, const BorderGrid&) {
  return fail(internal_error("categorical encoding is not available in this build"));
}

}  // namespace vostrel
