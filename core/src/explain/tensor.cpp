/*
 * Stores tensors either as a full row-major buffer or as a sorted list of non-zero entries, behind
 * the same coordinate interface. Creation passes through tensor_shape, which rejects zero and
 * oversized extents before memory is requested. Reads and writes turn a coordinate into a flat
 * index with flat_index and then branch on the storage form. DenseValues lets callers read either
 * form as a flat array, borrowing the buffer when it exists and expanding the entries when it does
 * not.
 */
#include "explain/tensor.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "util/alloc.hpp"

namespace vostrel {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Whether `count` doubles fit in one allocation at all; anything larger fails
// before the allocator is asked.
bool double_count_fits(std::uint64_t count) {
  // Vector offsets are of type ptrdiff_t, so this bounds the byte size as well as size_t does.
  constexpr std::uint64_t kMaxBytes = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  return count <= kMaxBytes / sizeof(double) && count <= std::numeric_limits<std::size_t>::max();
}

Result<std::vector<double>> zero_values(std::uint64_t count) {
  std::vector<double> values;
  if (!double_count_fits(count)) return fail(allocation_failed("tensor"));
  VOSTREL_CHECK(try_resize(values, static_cast<std::size_t>(count), "tensor", 0.0));
  return values;
}

bool is_exact_zero(double v) { return v == 0.0; }  // +0.0 and -0.0; a NaN is non-zero

// Position of the first sparse entry whose index is not below `flat`.
std::vector<SparseEntry>::const_iterator lower_entry(const std::vector<SparseEntry>& entries, std::uint64_t flat) {
  return std::lower_bound(entries.begin(), entries.end(), flat,
                          [](const SparseEntry& e, std::uint64_t f) { return e.index < f; });
}

// Stores `value` at flat index f (already known to be inside the shape).
Result<void> store_flat(Tensor& t, std::uint64_t flat, double value) {
  if (auto* dense = std::get_if<Tensor::Dense>(&t.data)) {
    // The shape and the buffer are separate members and may disagree, so an index inside the shape
    // is checked again here.
    if (flat >= dense->values.size()) return fail(internal_error("tensor offset escaped buffer"));
    dense->values[static_cast<std::size_t>(flat)] = value;
    return {};
  }
  auto& entries = std::get<Tensor::Sparse>(t.data).entries;
  auto at = std::lower_bound(entries.begin(), entries.end(), flat,
                             [](const SparseEntry& e, std::uint64_t f) { return e.index < f; });
  if (at != entries.end() && at->index == flat) {
    // A missing entry already reads as 0.0, so writing zero removes the entry. A stored -0.0
    // therefore reads back as +0.0 from a sparse tensor, while a dense one keeps its sign.
    if (is_exact_zero(value)) {
      entries.erase(at);
    } else {
      at->value = value;
    }
    return {};
  }
  if (is_exact_zero(value)) return {};
  if (entries.size() == entries.capacity()) {
    // Grow by doubling ourselves so that a failure leaves the entries untouched.
    const std::ptrdiff_t offset = at - entries.begin();
    // Capacity goes 8, 16, 32 and so on. Reallocation invalidates the iterator, which is why the
    // position is kept as an offset and rebuilt afterwards.
    VOSTREL_CHECK(try_reserve(entries, std::max<std::size_t>(8, entries.size() * 2), "sparse tensor"));
    at = entries.begin() + offset;
  }
  entries.insert(at, SparseEntry{flat, value});
  return {};
}

}  // namespace

// Checks extents and multiplies them into the cell count. An empty list is a valid rank-0 shape
// with one cell.
Result<TensorShape> tensor_shape(std::span<const std::uint64_t> extents) {
  TensorShape out;
  VOSTREL_CHECK(try_reserve(out.shape, extents.size(), "tensor shape"));
  std::uint64_t cells = 1;
  for (std::size_t k = 0; k < extents.size(); ++k) {
    const std::uint64_t e = extents[k];
    if (e == 0) return fail(CoreError::invalid_input(str_cat("tensor axis ", k, " has zero extent")));
    if (e > kU32Max) return fail(CoreError::invalid_input(str_cat("tensor axis ", k, " extent ", e, " exceeds u32")));
    // Dividing tests the product without forming it: 2^31 x 2^31 gives 2^62 and passes, but a
    // further extent of 4 would reach 2^64 and fails. The zero test above keeps the divisor valid.
    if (cells > std::numeric_limits<std::uint64_t>::max() / e) {
      return fail(internal_error("tensor shape overflows usize"));
    }
    cells *= e;
    out.shape.push_back(static_cast<std::uint32_t>(e));
  }
  out.cells = cells;
  return out;
}

// Returns 0 both for a zero extent and for a product beyond 64 bits, so the two cannot be told
// apart; rank 0 gives 1.
std::uint64_t shape_cell_count(std::span<const std::uint32_t> shape) {
  std::uint64_t cells = 1;
  for (const std::uint32_t e : shape) {
    if (e == 0) return 0;
    if (cells > std::numeric_limits<std::uint64_t>::max() / e) return 0;
    cells *= e;
  }
  return cells;
}

// Folds the coordinate from the first axis to the last: for shape {2, 3, 4}, coordinate {1, 2, 3}
// goes 1, then 1 * 3 + 2 = 5, then 5 * 4 + 3 = 23. Empty for a wrong rank, a coordinate outside
// its extent or an overflow.
std::optional<std::uint64_t> flat_index(std::span<const std::uint32_t> shape, std::span<const std::uint64_t> coord) {
  if (coord.size() != shape.size()) return std::nullopt;
  std::uint64_t flat = 0;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const std::uint64_t extent = shape[k];
    if (coord[k] >= extent) return std::nullopt;
    // The extent cannot be zero here, because the coordinate was just found to be below it.
    if (flat > (std::numeric_limits<std::uint64_t>::max() - coord[k]) / extent) return std::nullopt;
    flat = flat * extent + coord[k];
  }
  return flat;
}

std::vector<std::uint64_t> widen_u32_to_u64(std::span<const std::uint32_t> values) {
  return std::vector<std::uint64_t>(values.begin(), values.end());
}

// Keeps a view only, so the source must outlive the result and its copies.
DenseValues DenseValues::borrow(std::span<const double> values) {
  DenseValues out;
  out.view_ = values;
  return out;
}

DenseValues DenseValues::own(std::vector<double> values) {
  DenseValues out;
  out.copy_ = std::move(values);
  out.owned_ = true;
  return out;
}

// Memberwise copying works because view_ is never aimed at copy_: an owned value gets its own
// buffer, and a borrowed one shares the source's storage.
DenseValues::DenseValues(const DenseValues& other) : view_(other.view_), copy_(other.copy_), owned_(other.owned_) {}

DenseValues::DenseValues(DenseValues&& other) noexcept
    : view_(other.view_), copy_(std::move(other.copy_)), owned_(other.owned_) {
  // Leaves the source with no view and no claim to the buffer it gave away.
  other.view_ = {};
  other.owned_ = false;
}

DenseValues& DenseValues::operator=(const DenseValues& other) {
  if (this != &other) {
    view_ = other.view_;
    copy_ = other.copy_;
    owned_ = other.owned_;
  }
  return *this;
}

DenseValues& DenseValues::operator=(DenseValues&& other) noexcept {
  // Without this guard a self-move would wipe the object's own view and ownership flag.
  if (this != &other) {
    view_ = other.view_;
    copy_ = std::move(other.copy_);
    owned_ = other.owned_;
    other.view_ = {};
    other.owned_ = false;
  }
  return *this;
}

Result<Tensor> Tensor::zeros(std::span<const std::uint64_t> extents) {
  TensorShape s = VOSTREL_TRY(tensor_shape(extents));
  Tensor t;
  t.data = Dense{VOSTREL_TRY(zero_values(s.cells))};
  t.shape = std::move(s.shape);
  return t;
}

// Allocates no values, so a shape far too large for a dense buffer works as long as its cell count
// fits in 64 bits.
Result<Tensor> Tensor::sparse_zeros(std::span<const std::uint64_t> extents) {
  TensorShape s = VOSTREL_TRY(tensor_shape(extents));
  Tensor t;
  t.shape = std::move(s.shape);
  t.data = Sparse{};
  return t;
}

// Takes over the caller's buffer without copying it, once its length equals the product of the
// extents.
Result<Tensor> Tensor::from_values(std::span<const std::uint64_t> extents, std::vector<double> values) {
  TensorShape s = VOSTREL_TRY(tensor_shape(extents));
  if (values.size() != s.cells) {
    return fail(CoreError::shape_mismatch(
        str_cat("tensor data len ", values.size(), " != product(shape) ", s.cells)));
  }
  Tensor t;
  t.shape = std::move(s.shape);
  t.data = Dense{std::move(values)};
  return t;
}

// The two forms differ on a bad index: dense gives an empty result, while sparse gives 0.0 for any
// index without an entry, even one beyond the shape. get() checks the coordinate against the shape
// first.
std::optional<double> Tensor::get_flat(std::uint64_t flat) const {
  if (const auto* dense = std::get_if<Dense>(&data)) {
    if (flat >= dense->values.size()) return std::nullopt;
    return dense->values[static_cast<std::size_t>(flat)];
  }
  const auto& entries = std::get<Sparse>(data).entries;
  const auto pos = lower_entry(entries, flat);
  if (pos != entries.end() && pos->index == flat) return pos->value;
  return 0.0;
}

std::optional<double> Tensor::get(std::span<const std::uint64_t> coord) const {
  const auto flat = flat_index(shape, coord);
  if (!flat) return std::nullopt;
  return get_flat(*flat);
}

Result<void> Tensor::set(std::span<const std::uint64_t> coord, double value) {
  const auto flat = flat_index(shape, coord);
  if (!flat) return fail(CoreError::shape_mismatch("tensor set coord out of range"));
  return store_flat(*this, *flat, value);
}

// Reads, adds and writes back. In a sparse tensor a sum that cancels to zero drops the entry.
Result<void> Tensor::add_at(std::span<const std::uint64_t> coord, double delta) {
  const auto flat = flat_index(shape, coord);
  if (!flat) return fail(CoreError::shape_mismatch("tensor add coord out of range"));
  const auto current = get_flat(*flat);
  if (!current) return fail(CoreError::shape_mismatch("tensor add coord out of range"));
  return store_flat(*this, *flat, *current + delta);
}

// Checks the shape afresh, since shape and data can be changed from outside after creation.
Result<std::vector<double>> Tensor::to_dense() const {
  // Has to precede the overflow test below, which divides by each extent.
  if (std::find(shape.begin(), shape.end(), 0u) != shape.end()) {
    return fail(CoreError::invalid_input("tensor has a zero extent"));
  }
  std::uint64_t n = 1;
  for (const std::uint32_t e : shape) {
    if (n > std::numeric_limits<std::uint64_t>::max() / e) return fail(internal_error("tensor shape overflows u64"));
    n *= e;
  }
  // Starts at zero, so sparse storage only has to write its entries.
  std::vector<double> out = VOSTREL_TRY(zero_values(n));
  if (const auto* sparse = std::get_if<Sparse>(&data)) {
    for (const SparseEntry& e : sparse->entries) {
      if (e.index >= n) return fail(CoreError::shape_mismatch("sparse tensor index outside shape"));
      out[static_cast<std::size_t>(e.index)] = e.value;
    }
    return out;
  }
  const auto& values = std::get<Dense>(data).values;
  if (values.size() != n) return fail(CoreError::shape_mismatch("tensor dense backing length does not match shape"));
  std::copy(values.begin(), values.end(), out.begin());
  return out;
}

// Dense storage is borrowed without comparing its length to the shape, and the result is tied to
// this tensor's buffer; sparse storage yields an independent expanded copy.
Result<DenseValues> Tensor::try_dense_values() const {
  if (const auto* dense = std::get_if<Dense>(&data)) return DenseValues::borrow(dense->values);
  return DenseValues::own(VOSTREL_TRY(to_dense()));
}

// A failed expansion gives an empty result with no error; try_dense_values reports the cause.
DenseValues Tensor::dense_values() const {
  auto values = try_dense_values();
  if (!values) return DenseValues{};
  return std::move(*values);
}

// Compares extents only: a sparse and a dense tensor with different values can match.
bool same_tensor_shape(const Tensor& a, const Tensor& b) { return a.shape == b.shape; }

}  // namespace vostrel
