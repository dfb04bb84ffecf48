#pragma once
// The reference measure a table bank is purified under and the policy of a
// bank build for tables over the cell budget.
#include <cstdint>

namespace vostrel {

struct RefMeasure {
  // The order is each variant's persisted index.
  enum class Tag : std::uint8_t { ProductMarginals = 0, Uniform = 1, Joint = 2, ExposureMarginals = 3 };
  Tag tag = Tag::ProductMarginals;
  float laplace = 1.0f;  // ProductMarginals only
  float floor = 0.0f;    // ExposureMarginals only

  static RefMeasure product_marginals(float laplace) { return {Tag::ProductMarginals, laplace, 0.0f}; }
  static RefMeasure uniform() { return {Tag::Uniform, 0.0f, 0.0f}; }
  static RefMeasure joint() { return {Tag::Joint, 0.0f, 0.0f}; }
  static RefMeasure exposure_marginals(float floor) { return {Tag::ExposureMarginals, 0.0f, floor}; }

  // Same variant and, where it has one, the same parameter (a NaN never matches).
  friend bool operator==(const RefMeasure& a, const RefMeasure& b) {
    if (a.tag != b.tag) return false;
    if (a.tag == Tag::ProductMarginals) return a.laplace == b.laplace;
    if (a.tag == Tag::ExposureMarginals) return a.floor == b.floor;
    return true;
  }
};

// The measure whose axis weights are the rows' exposure shares: its row mass
// is weight times exposure. A build under it without the exposure of a model
// fitted with exposure would count every row as a full period.
inline bool weighs_rows_by_exposure(const RefMeasure& m) { return m.tag == RefMeasure::Tag::ExposureMarginals; }

struct OverflowPolicy {
  enum class Mode : std::uint8_t { Error = 0, SparseFallback = 1, Factored = 2 };
  Mode mode = Mode::Factored;
  double density_threshold = 0.05;
  std::uint64_t max_table_cells = 2000000;
  std::uint64_t max_bank_cells = 32000000;

  friend bool operator==(const OverflowPolicy&, const OverflowPolicy&) = default;
};

}  // namespace vostrel
