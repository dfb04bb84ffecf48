#pragma once
// A support written as its raw ids: fs({0, 2}).
#include <cstdint>
#include <initializer_list>

#include "error/ids.hpp"

namespace vostrel::test {

inline FeatureSet fs(std::initializer_list<std::uint32_t> ids) {
  FeatureSet u;
  for (const std::uint32_t id : ids) u.push_back(FeatureId{id});
  return u;
}

}  // namespace vostrel::test
