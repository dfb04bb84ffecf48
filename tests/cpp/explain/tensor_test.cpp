/*
 * Exercises the tensor type together with the feature-set ordering and axis comparison that go
 * with it. A tensor is a shape plus either a dense value list or a list of sparse entries sorted
 * by flat row-major index, and the tests drive both storages through the same calls. Shapes are
 * checked when a tensor is built, coordinates when it is read or written, and the backing data
 * when it is densified. Several tests edit the public fields directly to reach states the
 * constructors refuse, and then check that the failure comes back as an error or an empty result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "explain/bank.hpp"
#include "explain/tensor.hpp"
#include "explain_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using Extents = std::vector<std::uint64_t>;
using Coord = std::vector<std::uint64_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::expect_error;
constexpr auto ids = test::support_of;

TEST(FeatureSetOrder, LexicographicWithProperPrefixFirst) {
  // Ids are compared from the front and size matters only when one set is a prefix of the other:
  // {0, 1, 2} comes before {0, 2} because 1 < 2 at the second place. In the map below {1, 9}
  // precedes {2} for the same reason, and the empty set precedes both.
  std::vector<FeatureSet> sets{ids({1}), ids({0, 2}), ids({0}), ids({0, 1, 2}), ids({0, 1})};
  std::sort(sets.begin(), sets.end());
  const std::vector<FeatureSet> want{ids({0}), ids({0, 1}), ids({0, 1, 2}), ids({0, 2}), ids({1})};
  EXPECT_EQ(sets, want);
  std::map<FeatureSet, int> keyed{{ids({2}), 0}, {ids({}), 1}, {ids({1, 9}), 2}};
  EXPECT_EQ(keyed.begin()->first, ids({}));
  EXPECT_EQ(std::prev(keyed.end())->first, ids({2}));
  EXPECT_EQ(bare_list(ids({0, 3})), "[FeatureId(0), FeatureId(3)]");
  EXPECT_EQ(to_string(ids({0, 3})), "FeatureSet([FeatureId(0), FeatureId(3)])");
  EXPECT_EQ(bare_list(ids({})), "[]");
}

// One refused shape with the exact error expected for it. The message points at a string literal,
// so nothing has to own it.
struct ShapeFailure {
  Extents extents;
  ErrorKind kind;
  const char* message;
};

class TensorShapeFailures : public ::testing::TestWithParam<ShapeFailure> {};

// tensor_shape is checked against the expected text; the constructors are then compared with its
// error, so the three cannot drift apart.
TEST_P(TensorShapeFailures, FirstFailingAxisEndsTheCheck) {
  const auto& c = GetParam();
  auto shape = tensor_shape(c.extents);
  ASSERT_FALSE(shape.has_value());
  expect_error(shape.error(), c.kind, c.message);
  // Every constructor fails the same way.
  auto zeros = Tensor::zeros(c.extents);
  ASSERT_FALSE(zeros.has_value());
  EXPECT_EQ(zeros.error(), shape.error());
  auto sparse = Tensor::sparse_zeros(c.extents);
  ASSERT_FALSE(sparse.has_value());
  EXPECT_EQ(sparse.error(), shape.error());
}

// 4294967296 is 2^32, one more than a u32 holds. Where two axes are bad the earlier one is
// reported. In the last case two extents of 2^32 - 1 still multiply to within 64 bits and the
// third overflows, which ends the check before the zero on axis 3 is reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, TensorShapeFailures,
    ::testing::Values(
        ShapeFailure{{3, 0}, ErrorKind::InvalidInput, "tensor axis 1 has zero extent"},
        ShapeFailure{{4294967296ull}, ErrorKind::InvalidInput, "tensor axis 0 extent 4294967296 exceeds u32"},
        ShapeFailure{{0, 4294967296ull}, ErrorKind::InvalidInput, "tensor axis 0 has zero extent"},
        ShapeFailure{{2, 4294967297ull, 0}, ErrorKind::InvalidInput, "tensor axis 1 extent 4294967297 exceeds u32"},
        ShapeFailure{{4294967295ull, 4294967295ull, 4294967295ull, 0}, ErrorKind::Internal,
                     "tensor shape overflows usize"}));

TEST(Tensor, ShapesCellsAndFlatIndex) {
  auto t = Tensor::zeros(Extents{2, 3});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->n_cells(), 6u);
  // Row-major: 1 * 3 + 2 = 5, the last of six cells. A coordinate equal to its extent and one with
  // too few axes both give no index.
  EXPECT_EQ(flat_index(t->shape, Coord{1, 2}), 5u);
  EXPECT_EQ(flat_index(t->shape, Coord{2, 0}), std::nullopt);
  EXPECT_EQ(flat_index(t->shape, Coord{1}), std::nullopt);

  // A shape without axes has the empty product, 1, as its cell count, so a scalar is one cell
  // addressed by the empty coordinate.
  auto scalar = Tensor::from_values(Extents{}, {4.5});
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->n_cells(), 1u);
  EXPECT_EQ(flat_index(scalar->shape, Coord{}), 0u);
  EXPECT_EQ(scalar->get(Coord{}), 4.5);

  auto short_data = Tensor::from_values(Extents{2, 3}, {1, 2, 3, 4, 5});
  ASSERT_FALSE(short_data.has_value());
  expect_error(short_data.error(), ErrorKind::ShapeMismatch, "tensor data len 5 != product(shape) 6");

  // Flat index overflow: a valid coordinate in a shape whose index leaves u64.
  const std::vector<std::uint32_t> huge{4294967295u, 4294967295u, 4294967295u};
  // The index would be 4294967294 * (2^32 - 1)^2, close to 2^96. The cell count reports such an
  // overflow as 0, the same answer as for a zero extent, so 0 does not tell the two apart.
  EXPECT_EQ(flat_index(huge, Coord{4294967294u, 0, 0}), std::nullopt);
  EXPECT_EQ(shape_cell_count(huge), 0u);
  EXPECT_EQ(shape_cell_count(std::vector<std::uint32_t>{3, 0}), 0u);
  EXPECT_EQ(widen_u32_to_u64(std::vector<std::uint32_t>{7, 4294967295u}), (Extents{7, 4294967295ull}));
}

TEST(Tensor, ZerosThatCannotBeAllocatedFailWithoutAbort) {
  // These shapes pass the shape check because their cell counts fit in 64 bits, but the storage
  // cannot be had: 2^30 * 2^30 = 2^60 doubles would take 2^63 bytes.
  for (const Extents& e : {Extents{4294967295ull, 4294967295ull}, Extents{1u << 30, 1u << 30},
                           Extents{1u << 31, 1u << 31, 3}}) {
    auto t = Tensor::zeros(e);
    ASSERT_FALSE(t.has_value());
    expect_error(t.error(), ErrorKind::OutOfMemory, "tensor allocation failed");
  }
  // A sparse tensor is sized by its entries, never by its cells.
  auto sparse = Tensor::sparse_zeros(Extents{4294967295ull, 4294967295ull});
  ASSERT_TRUE(sparse.has_value());
  // The last cell has flat index (2^32 - 2) * (2^32 - 1) + (2^32 - 2) = 2^64 - 2^33, which still
  // fits in 64 bits.
  ASSERT_TRUE(sparse->set(Coord{4294967294ull, 4294967294ull}, 2.0).has_value());
  EXPECT_EQ(sparse->get(Coord{4294967294ull, 4294967294ull}), 2.0);
  auto dense = sparse->to_dense();
  ASSERT_FALSE(dense.has_value());
  expect_error(dense.error(), ErrorKind::OutOfMemory, "tensor allocation failed");
}

// Returns a live reference into the tensor, so later writes show through it. std::get throws if
// the tensor is dense.
const std::vector<SparseEntry>& entries(const Tensor& t) { return std::get<Tensor::Sparse>(t.data).entries; }

TEST(Tensor, SparseSetKeepsNoZerosAndStoresNaN) {
  Tensor t = Tensor::sparse_zeros(Extents{2, 3}).value();
  ASSERT_TRUE(t.set(Coord{0, 1}, -0.0).has_value());
  EXPECT_TRUE(entries(t).empty());
  // Written out of order on purpose: the flat indices are 5, 0 and 3, and the entries must come
  // out as 0, 3, 5.
  ASSERT_TRUE(t.set(Coord{1, 2}, 3.0).has_value());
  ASSERT_TRUE(t.set(Coord{0, 0}, 1.0).has_value());
  ASSERT_TRUE(t.set(Coord{1, 0}, kNaN).has_value());
  ASSERT_EQ(entries(t).size(), 3u);
  EXPECT_EQ(entries(t)[0].index, 0u);
  EXPECT_EQ(entries(t)[1].index, 3u);
  EXPECT_TRUE(std::isnan(entries(t)[1].value));
  EXPECT_EQ(entries(t)[2].index, 5u);
  // Setting a stored cell to zero erases its entry. An add does the same when it cancels: 3 + 1.5
  // = 4.5, then -4.5 leaves 0, and just the NaN entry remains.
  ASSERT_TRUE(t.set(Coord{0, 0}, 0.0).has_value());
  ASSERT_EQ(entries(t).size(), 2u);
  EXPECT_EQ(entries(t)[0].index, 3u);
  ASSERT_TRUE(t.add_at(Coord{1, 2}, 1.5).has_value());
  EXPECT_EQ(t.get(Coord{1, 2}), 4.5);
  ASSERT_TRUE(t.add_at(Coord{1, 2}, -4.5).has_value());
  ASSERT_EQ(entries(t).size(), 1u);
  ASSERT_TRUE(t.add_at(Coord{0, 2}, 2.0).has_value());
  EXPECT_EQ(t.get(Coord{0, 2}), 2.0);
  // A valid cell without an entry reads as 0.0, while a wrong rank or an index out of range reads
  // as none.
  EXPECT_EQ(t.get(Coord{0, 1}), 0.0);
  EXPECT_EQ(t.get(Coord{0}), std::nullopt);
  EXPECT_EQ(t.get(Coord{2, 0}), std::nullopt);

  const Tensor before = t;
  auto bad_set = t.set(Coord{0, 3}, 1.0);
  ASSERT_FALSE(bad_set.has_value());
  expect_error(bad_set.error(), ErrorKind::ShapeMismatch, "tensor set coord out of range");
  auto bad_add = t.add_at(Coord{0, 0, 0}, 1.0);
  ASSERT_FALSE(bad_add.has_value());
  expect_error(bad_add.error(), ErrorKind::ShapeMismatch, "tensor add coord out of range");
  ASSERT_EQ(entries(t).size(), entries(before).size());
  for (std::size_t i = 0; i < entries(t).size(); ++i) {
    EXPECT_EQ(entries(t)[i].index, entries(before)[i].index);
    // Bits are compared because a NaN entry is among the values and NaN does not equal itself.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(entries(t)[i].value), std::bit_cast<std::uint64_t>(entries(before)[i].value));
  }
}

TEST(Tensor, DenseSetAddAndShortBacking) {
  Tensor t = Tensor::zeros(Extents{2, 2}).value();
  ASSERT_TRUE(t.set(Coord{1, 0}, 0.25).has_value());
  ASSERT_TRUE(t.add_at(Coord{1, 0}, 0.5).has_value());
  ASSERT_TRUE(t.add_at(Coord{0, 1}, -0.0).has_value());
  // Cell (1, 0) is at 1 * 2 + 0 = 2 and holds 0.25 + 0.5. Adding -0.0 leaves the 0 at index 1
  // unchanged.
  EXPECT_EQ(std::get<Tensor::Dense>(t.data).values, (std::vector<double>{0, 0, 0.75, 0}));
  // A backing list shorter than the shape: reads answer none, writes fail.
  std::get<Tensor::Dense>(t.data).values.resize(3);
  EXPECT_EQ(t.get(Coord{1, 1}), std::nullopt);
  auto set = t.set(Coord{1, 1}, 1.0);
  ASSERT_FALSE(set.has_value());
  expect_error(set.error(), ErrorKind::Internal, "tensor offset escaped buffer");
  auto add = t.add_at(Coord{1, 1}, 1.0);
  ASSERT_FALSE(add.has_value());
  expect_error(add.error(), ErrorKind::ShapeMismatch, "tensor add coord out of range");
  auto dense = t.to_dense();
  ASSERT_FALSE(dense.has_value());
  expect_error(dense.error(), ErrorKind::ShapeMismatch, "tensor dense backing length does not match shape");
}

TEST(Tensor, DensificationBorrowsDenseAndCopiesSparse) {
  Tensor dense = Tensor::from_values(Extents{3}, {1, 2, 3}).value();
  auto borrowed = dense.try_dense_values();
  ASSERT_TRUE(borrowed.has_value());
  EXPECT_TRUE(borrowed->borrowed());
  // The same address means no copy was made, so the view is usable just as long as the tensor and
  // its buffer stay in place.
  EXPECT_EQ(borrowed->values().data(), std::get<Tensor::Dense>(dense.data).values.data());

  Tensor sparse = Tensor::sparse_zeros(Extents{2, 2}).value();
  ASSERT_TRUE(sparse.set(Coord{1, 1}, 7.0).has_value());
  DenseValues copy = sparse.dense_values();
  EXPECT_FALSE(copy.borrowed());
  // An owning result must carry its values along when moved; a view left on the old object's
  // buffer would dangle.
  DenseValues moved = std::move(copy);
  EXPECT_EQ(std::vector<double>(moved.values().begin(), moved.values().end()), (std::vector<double>{0, 0, 0, 7}));
  EXPECT_TRUE(same_tensor_shape(dense, Tensor::sparse_zeros(Extents{3}).value()));
  EXPECT_FALSE(same_tensor_shape(dense, sparse));

  // An entry beyond the shape: to_dense fails, dense_values is empty.
  std::get<Tensor::Sparse>(sparse.data).entries.push_back({4, 1.0});
  auto failed = sparse.to_dense();
  ASSERT_FALSE(failed.has_value());
  expect_error(failed.error(), ErrorKind::ShapeMismatch, "sparse tensor index outside shape");
  EXPECT_TRUE(sparse.dense_values().empty());

  // A zero extent: no cells, and densification refuses it.
  Tensor zero_extent;
  // Set field by field, since the constructors refuse a zero extent.
  zero_extent.shape = {3, 0};
  zero_extent.data = Tensor::Sparse{};
  EXPECT_EQ(zero_extent.n_cells(), 0u);
  auto z = zero_extent.to_dense();
  ASSERT_FALSE(z.has_value());
  expect_error(z.error(), ErrorKind::InvalidInput, "tensor has a zero extent");
}

TEST(AxisId, SameAxisComparesEveryFieldBordersAsNumbers) {
  AxisId a{3, {0.0f, 1.5f}, 4, std::nullopt, std::nullopt};
  AxisId b = a;
  // -0.0 equals 0.0 as a number though its bits differ, so the axes still match. The next float
  // above 1.5 is a different number, and there is no tolerance.
  b.borders[0] = -0.0f;
  EXPECT_TRUE(same_axis(a, b));
  b = a;
  b.borders[1] = std::nextafter(1.5f, 2.0f);
  EXPECT_FALSE(same_axis(a, b));
  b = a;
  b.cells = 5;
  EXPECT_FALSE(same_axis(a, b));
  b = a;
  b.raw = 2;
  EXPECT_FALSE(same_axis(a, b));
  b = a;
  b.band_of = std::vector<std::uint32_t>{0, 1, 1, 1};
  EXPECT_FALSE(same_axis(a, b));
  b = a;
  b.joint_channels = std::vector<std::uint8_t>{0, 1};
  EXPECT_FALSE(same_axis(a, b));
  // NaN is unequal to itself, so an axis with a NaN border does not even match itself.
  a.borders[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(same_axis(a, a));
}

}  // namespace
}  // namespace vostrel
