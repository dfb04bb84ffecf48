/*
 * Turns a compiled factored effect into per-axis lookup tables keyed by bin code, then adds the
 * effect's value to an accumulator for a run of rows. A row's bin gives an offset into the axis's
 * lanes, the axes' lanes are ORed into eight one-byte corner indices, and each index picks one
 * coefficient of its box. The tables are built once and then only read by the adders, which check
 * no bounds and rely on the limits set while building. One adder runs rows of one effect side by
 * side, the other runs several effects on one row.
 */
#include "explain/factored_bins.hpp"

#include <algorithm>
#include <array>

#include "util/alloc.hpp"

namespace vostrel {

// The result points at `compiled` instead of copying it, so `compiled` must outlive the result.
// Any input that would let the adders index outside a table is turned away here with an empty
// optional.
std::optional<FactoredBins> factored_bins(const CompiledFactored& compiled, std::span<const CellMap> maps,
                                          std::size_t n_columns) {
  const std::size_t order = compiled.raw.size();
  // A corner index has one bit per axis and must fit in one byte lane, so eight axes, with 256
  // corners per box, is the limit.
  if (order == 0 || order > 8 || compiled.n_boxes == 0) return std::nullopt;
  FactoredBins out;
  out.compiled = &compiled;
  // Rounded up, so a partly filled last group counts: 17 boxes give 3 groups, the last holding one
  // box.
  out.groups = (compiled.n_boxes + 7) / 8;
  if (!try_reserve(out.axes, order, "factored bins")) return std::nullopt;
  const auto& spread = byte_lanes();
  for (std::size_t k = 0; k < order; ++k) {
    const std::uint32_t raw = compiled.raw[k];
    if (raw >= maps.size()) return std::nullopt;
    const CellMap& map = maps[raw];
    if (map.joint || map.axis >= n_columns) return std::nullopt;
    const std::uint64_t cells = compiled.cells[k];
    const std::vector<std::uint64_t>& mask = compiled.masks[k];
    // The first test keeps the cells' mask words inside the vector. The second lets the lane
    // offsets below fit in 32 bits, since the largest is (cells - 1) * groups.
    if (cells * compiled.words > mask.size() || cells * out.groups > std::uint64_t{1} << 32) return std::nullopt;
    FactoredBins::Axis axis;
    axis.column = map.axis;
    if (!try_reserve(axis.first_lane, map.bin_to_cell.size(), "factored bins") ||
        !try_resize(axis.lanes, static_cast<std::size_t>(cells * out.groups), "factored bins", std::uint64_t{0})) {
      return std::nullopt;
    }
    // The offset is stored already multiplied, so a row needs one lookup per axis: with 3 groups,
    // a bin in cell 2 starts at lane 6. Bins merged into one cell share the same lanes.
    for (const std::uint32_t c : map.bin_to_cell) {
      if (c >= cells) return std::nullopt;
      axis.first_lane.push_back(static_cast<std::uint32_t>(c * out.groups));
    }
    for (std::uint64_t c = 0; c < cells; ++c) {
      for (std::uint64_t g = 0; g < out.groups; ++g) {
        // A mask word holds 64 boxes, hence eight groups. Group 10 covers boxes 80 to 87, which
        // sit in word 1 at bits 16 to 23.
        const std::uint64_t word = mask[c * compiled.words + g / 8];
        // Shifting by the axis position, at most 7, keeps a box's bit inside its own byte, so the
        // lanes of different axes can be ORed without touching each other.
        axis.lanes[c * out.groups + g] = spread[(word >> (8 * (g % 8))) & 0xffu] << k;
      }
    }
    out.axes.push_back(std::move(axis));
  }
  return out;
}

namespace {

// kOrder must equal f.axes.size(), and each column used must hold at least lo + n codes.
template <std::size_t kOrder>
void add_rows(const FactoredBins& f, std::span<const std::vector<std::uint8_t>> columns, std::size_t lo,
              std::size_t n, double* acc) {
  constexpr std::size_t kRows = 8;
  const CompiledFactored& c = *f.compiled;
  const double* coefficients = c.coefficients.data();
  const std::uint64_t groups = f.groups;
  const std::uint64_t n_boxes = c.n_boxes;
  std::array<const std::uint8_t*, kOrder> bins{};
  std::array<const std::uint32_t*, kOrder> first{};
  std::array<const std::uint64_t*, kOrder> lanes{};
  for (std::size_t k = 0; k < kOrder; ++k) {
    bins[k] = columns[f.axes[k].column].data() + lo;
    first[k] = f.axes[k].first_lane.data();
    lanes[k] = f.axes[k].lanes.data();
  }
  std::size_t i = 0;
  // Several rows side by side so that their sums overlap; each row's sum
  // still runs box by box in box order from 0.
  for (; i + kRows <= n; i += kRows) {
    std::array<std::array<const std::uint64_t*, kOrder>, kRows> row{};
    for (std::size_t r = 0; r < kRows; ++r) {
      // Resolves bin to cell to lanes once per row and axis; the group loop below then only steps
      // along these pointers.
      for (std::size_t k = 0; k < kOrder; ++k) row[r][k] = lanes[k] + first[k][bins[k][i + r]];
    }
    std::array<double, kRows> sum{};
    for (std::uint64_t g = 0; g < groups; ++g) {
      std::array<std::uint64_t, kRows> corner{};
      for (std::size_t r = 0; r < kRows; ++r) {
        for (std::size_t k = 0; k < kOrder; ++k) corner[r] |= row[r][k][g];
      }
      const std::uint64_t base = 8 * g;
      // Because the group count was rounded up, base is below n_boxes and the subtraction cannot
      // wrap. With 17 boxes the last group has base 16 and m 1, which leaves out its seven unused
      // lanes.
      const std::uint64_t m = std::min<std::uint64_t>(8, n_boxes - base);
      for (std::uint64_t j = 0; j < m; ++j) {
        // A box owns 2^kOrder consecutive coefficients. With two axes, box 9 starts at 36 and its
        // corner 3 reads entry 39.
        const double* box = coefficients + ((base + j) << kOrder);
        for (std::size_t r = 0; r < kRows; ++r) sum[r] += box[(corner[r] >> (8 * j)) & 0xffu];
      }
    }
    // acc receives the finished sum in one addition; adding the boxes to it one at a time could
    // round differently when acc is not zero.
    for (std::size_t r = 0; r < kRows; ++r) acc[i + r] += sum[r];
  }
  // The last n % 8 rows use the same arithmetic in the same order, so a row's value does not
  // depend on which loop handled it.
  for (; i < n; ++i) {
    std::array<const std::uint64_t*, kOrder> row{};
    for (std::size_t k = 0; k < kOrder; ++k) row[k] = lanes[k] + first[k][bins[k][i]];
    double sum = 0.0;
    for (std::uint64_t g = 0; g < groups; ++g) {
      std::uint64_t corner = 0;
      for (std::size_t k = 0; k < kOrder; ++k) corner |= row[k][g];
      const std::uint64_t base = 8 * g;
      const std::uint64_t m = std::min<std::uint64_t>(8, n_boxes - base);
      for (std::uint64_t j = 0; j < m; ++j) sum += coefficients[((base + j) << kOrder) + ((corner >> (8 * j)) & 0xffu)];
    }
    acc[i] += sum;
  }
}

// Up to four effects of one order, for rows fewer than eight: the effects'
// sums run side by side (each still box by box in box order from 0) and reach
// acc in effect order.
template <std::size_t kOrder>
void add_rows_side_by_side(std::span<const FactoredBins* const> effects,
                           std::span<const std::vector<std::uint8_t>> columns, std::size_t lo, std::size_t n,
                           double* acc) {
  constexpr std::size_t kSide = 4;
  // The arrays below have kSide slots, so at most four effects may be passed.
  const std::size_t ne = effects.size();
  std::array<const double*, kSide> coefficients{};
  std::array<std::uint64_t, kSide> groups{};
  std::array<std::uint64_t, kSide> n_boxes{};
  std::uint64_t fewest = ~std::uint64_t{0};
  for (std::size_t e = 0; e < ne; ++e) {
    coefficients[e] = effects[e]->compiled->coefficients.data();
    groups[e] = effects[e]->groups;
    n_boxes[e] = effects[e]->compiled->n_boxes;
    fewest = std::min(fewest, groups[e]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::array<std::array<const std::uint64_t*, kOrder>, kSide> row{};
    for (std::size_t e = 0; e < ne; ++e) {
      for (std::size_t k = 0; k < kOrder; ++k) {
        const FactoredBins::Axis& axis = effects[e]->axes[k];
        row[e][k] = axis.lanes.data() + axis.first_lane[columns[axis.column][lo + i]];
      }
    }
    std::array<double, kSide> sum{};
    // Adds one group of one effect to that effect's sum. Calls for the same effect must come with
    // g ascending to keep the sum in box order.
    const auto group = [&](std::size_t e, std::uint64_t g) {
      std::uint64_t corner = 0;
      for (std::size_t k = 0; k < kOrder; ++k) corner |= row[e][k][g];
      const std::uint64_t base = 8 * g;
      const std::uint64_t m = std::min<std::uint64_t>(8, n_boxes[e] - base);
      const double* c = coefficients[e];
      for (std::uint64_t j = 0; j < m; ++j) sum[e] += c[((base + j) << kOrder) + ((corner >> (8 * j)) & 0xffu)];
    };
    std::uint64_t g = 0;
    // Four effects advance together as far as the shortest reaches. With group counts 3, 5, 4 and
    // 3, this loop covers groups 0 to 2 and the next one finishes the second and third effects.
    // With fewer than four effects g stays 0 and the next loop does all the work.
    if (ne == kSide) {
      for (; g < fewest; ++g) {
        group(0, g);
        group(1, g);
        group(2, g);
        group(3, g);
      }
    }
    for (std::size_t e = 0; e < ne; ++e) {
      for (std::uint64_t h = g; h < groups[e]; ++h) group(e, h);
    }
    for (std::size_t e = 0; e < ne; ++e) acc[i] += sum[e];
  }
}

}  // namespace

void add_factored_bins_side_by_side(std::span<const FactoredBins* const> effects,
                                    std::span<const std::vector<std::uint8_t>> columns, std::size_t lo, std::size_t n,
                                    double* acc) {
  // The order is read from the first effect alone, so the list must not be empty and its effects
  // must have equally many axes.
  switch (effects.front()->axes.size()) {
    case 1: return add_rows_side_by_side<1>(effects, columns, lo, n, acc);
    case 2: return add_rows_side_by_side<2>(effects, columns, lo, n, acc);
    case 3: return add_rows_side_by_side<3>(effects, columns, lo, n, acc);
    case 4: return add_rows_side_by_side<4>(effects, columns, lo, n, acc);
    case 5: return add_rows_side_by_side<5>(effects, columns, lo, n, acc);
    case 6: return add_rows_side_by_side<6>(effects, columns, lo, n, acc);
    case 7: return add_rows_side_by_side<7>(effects, columns, lo, n, acc);
    default: return add_rows_side_by_side<8>(effects, columns, lo, n, acc);
  }
}

void add_factored_bins(const FactoredBins& f, std::span<const std::vector<std::uint8_t>> columns, std::size_t lo,
                       std::size_t n, double* acc) {
  // Turns the run-time order into a template argument, so that the axis loops have a fixed length.
  // The default case is order 8, since factored_bins lets through orders 1 to 8.
  switch (f.axes.size()) {
    case 1: return add_rows<1>(f, columns, lo, n, acc);
    case 2: return add_rows<2>(f, columns, lo, n, acc);
    case 3: return add_rows<3>(f, columns, lo, n, acc);
    case 4: return add_rows<4>(f, columns, lo, n, acc);
    case 5: return add_rows<5>(f, columns, lo, n, acc);
    case 6: return add_rows<6>(f, columns, lo, n, acc);
    case 7: return add_rows<7>(f, columns, lo, n, acc);
    default: return add_rows<8>(f, columns, lo, n, acc);
  }
}

}  // namespace vostrel
