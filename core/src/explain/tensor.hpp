#pragma once
// The float64 array behind every table value, support mass, error band and
// accumulation buffer of the decomposition: dense row-major, or sparse with
// sorted flat-index entries where an absent entry reads 0.0.
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "error/error.hpp"

namespace vostrel {

struct SparseEntry {
  std::uint64_t index = 0;  // row-major flat index
  double value = 0.0;

  friend bool operator==(const SparseEntry&, const SparseEntry&) = default;
};

// A shape checked by `tensor_shape`: every extent in 1..u32::MAX, the product in u64.
struct TensorShape {
  std::vector<std::uint32_t> shape;
  std::uint64_t cells = 1;
};

// Extents in axis order; the first zero, too-wide extent or overflowing product fails.
Result<TensorShape> tensor_shape(std::span<const std::uint64_t> extents);

// The product of the extents; 1 for rank 0, 0 for a zero extent or a u64 overflow.
std::uint64_t shape_cell_count(std::span<const std::uint32_t> shape);

// Row-major flat index by Horner's rule in u64; none when the coordinate has the
// wrong length, an entry out of range, or the index overflows.
std::optional<std::uint64_t> flat_index(std::span<const std::uint32_t> shape, std::span<const std::uint64_t> coord);

std::vector<std::uint64_t> widen_u32_to_u64(std::span<const std::uint32_t> values);

// Dense values of a tensor: its own list borrowed when it is dense, a fresh copy
// when it was densified. Borrowed values live as long as the tensor.
class DenseValues {
 public:
  DenseValues() = default;
  static DenseValues borrow(std::span<const double> values);
  static DenseValues own(std::vector<double> values);

  DenseValues(const DenseValues& other);
  DenseValues(DenseValues&& other) noexcept;
  DenseValues& operator=(const DenseValues& other);
  DenseValues& operator=(DenseValues&& other) noexcept;

  std::span<const double> values() const { return owned_ ? std::span<const double>(copy_) : view_; }
  bool borrowed() const { return !owned_; }
  std::size_t size() const { return values().size(); }
  bool empty() const { return size() == 0; }
  double operator[](std::size_t i) const { return values()[i]; }

 private:
  std::span<const double> view_;
  std::vector<double> copy_;
  bool owned_ = false;
};

struct Tensor {
  struct Dense {
    std::vector<double> values;  // one per cell, row-major
    friend bool operator==(const Dense&, const Dense&) = default;
  };
  struct Sparse {
    // Strictly ascending by index, every index below the cell count, no exact
    // zero stored (a NaN is non-zero and is stored).
    std::vector<SparseEntry> entries;
    friend bool operator==(const Sparse&, const Sparse&) = default;
  };

  std::vector<std::uint32_t> shape;
  std::variant<Dense, Sparse> data;  // variant index 0 dense, 1 sparse

  static Result<Tensor> zeros(std::span<const std::uint64_t> extents);
  static Result<Tensor> sparse_zeros(std::span<const std::uint64_t> extents);
  static Result<Tensor> from_values(std::span<const std::uint64_t> extents, std::vector<double> values);

  bool is_dense() const { return data.index() == 0; }
  bool is_sparse() const { return data.index() == 1; }
  std::uint64_t n_cells() const { return shape_cell_count(shape); }

  std::optional<double> get(std::span<const std::uint64_t> coord) const;
  // The value at a flat index already known to be in range of the shape; none
  // when a dense list is shorter than the index.
  std::optional<double> get_flat(std::uint64_t flat) const;
  // A failed set or add_at leaves the tensor unchanged.
  Result<void> set(std::span<const std::uint64_t> coord, double value);
  Result<void> add_at(std::span<const std::uint64_t> coord, double delta);
  Result<std::vector<double>> to_dense() const;
  Result<DenseValues> try_dense_values() const;
  // As try_dense_values, empty when densification fails.
  DenseValues dense_values() const;

  friend bool operator==(const Tensor&, const Tensor&) = default;
};

// Same rank and extents, whatever the data variants.
bool same_tensor_shape(const Tensor& a, const Tensor& b);

}  // namespace vostrel
