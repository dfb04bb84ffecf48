#pragma once
// The model soup: fitted single-output models of one design combined into one
// exact model whose raw score is the weighted sum of theirs.
#include <span>

#include "engine/boost/fit.hpp"
#include "error/error.hpp"

namespace vostrel {

struct SoupMember {
  double weight = 0.0;
  const FittedModel* fitted = nullptr;
};

// Every member's trees in member order with weights scaled by the member
// weight (a tree scaled to exactly 0 is dropped), the weighted intercept, the
// member spans and intercepts, the joined stop records and merged gate reports.
Result<FittedModel> model_soup(std::span<const SoupMember> members);

}  // namespace vostrel
