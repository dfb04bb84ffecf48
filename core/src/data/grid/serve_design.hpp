#pragma once
// Binding of new rows to a fitted model's axes.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"

namespace vostrel {

// One categorical serve column as one label per row (borrowed texts), or, when
// `coded`, as its distinct labels and each row's index into them: the same
// rows, each distinct text looked up once.
struct CatLabelColumn {
  std::span<const std::string_view> labels;
  FeatureId raw{};
  TsEncodingId encoding{};
  std::span<const std::uint32_t> codes{};
  bool coded = false;

  std::size_t rows() const { return coded ? codes.size() : labels.size(); }
};

// One categorical serve column as per-row indices into its label list.
struct CatCodeColumn {
  std::span<const std::uint32_t> codes;
  std::span<const std::string_view> labels;
  FeatureId raw{};
  TsEncodingId encoding{};
};

struct CatServeColumns {
  enum class Form : std::uint8_t { Labels, Codes };
  Form form = Form::Labels;
  std::span<const CatLabelColumn> labels;  // Labels form
  std::span<const CatCodeColumn> codes;    // Codes form

  static CatServeColumns of_labels(std::span<const CatLabelColumn> c) { return {Form::Labels, c, {}}; }
  static CatServeColumns of_codes(std::span<const CatCodeColumn> c) { return {Form::Codes, {}, c}; }
};

// Per model axis, a cached label map or none.
using CatServeMaps = std::vector<std::optional<LabelMap>>;

// Everything an axis binding reads.
struct ServeBindContext {
  std::span<const NumericColumn> numeric;
  CatServeColumns categorical;
  const CatEncoderStore* encoders = nullptr;
  const CatServeMaps* serve_maps = nullptr;
  std::size_t n_rows = 0;
};

// From this many rows on, axes are bound in parallel, one axis per task.
inline constexpr std::size_t kServeParallelRows = 16384;

Result<BinnedMatrix> build_serve_columns(std::span<const NumericColumn> numeric, CatServeColumns categorical,
                                         std::span<const BorderGrid> grids,
                                         std::span<const AxisProvenance> provenance,
                                         const CatEncoderStore& encoders, const CatServeMaps* serve_maps);

// Raw float32 rows of a serving call, read where they lie: rows of n_cols
// values (row-major) or columns of n_rows values.
struct RawRows {
  std::span<const float> values;
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
  bool row_major = true;
};

// Codes any block of raw rows, one grid per column, with the codes of
// bin_column_into whatever the cut into blocks. Every grid must hold at most
// 254 borders; from kRowCoderBucketRows rows on each column gets a bucket
// table, built in parallel when the coder is made.
class RowBlockCoder {
 public:
  static Result<RowBlockCoder> make(std::span<const BorderGrid> grids, RawRows rows);  // both outlive the coder
  // Rows [r0, r0 + n) into cols[j][0, n) for every column j.
  Result<void> code(std::size_t r0, std::size_t n, std::uint8_t* const* cols) const;

 private:
  std::span<const BorderGrid> grids_;
  RawRows rows_;
  std::vector<std::optional<BucketCoder>> buckets_;
};

inline constexpr std::size_t kRowCoderBucketRows = 32768;

Result<std::vector<std::uint8_t>> bind_serve_axis(const ServeBindContext& ctx, std::size_t axis,
                                                  const AxisProvenance& prov, const BorderGrid& grid);

}  // namespace vostrel
