/*
 * Packs the boxes' low-side masks of a factored effect into 64-bit words and sums row values from
 * those words. Compilation sizes every array from the first box, then fills masks and coefficients
 * box by box, giving up with an empty optional when a later box differs in shape. Evaluation finds
 * one run of mask words per axis for the row's cell, turns the bits into corner indexes and adds
 * one coefficient per box. Both evaluators add in box order, so single rows and grouped rows round
 * alike.
 */
#include "explain/compiled_factored.hpp"

#include <array>
#include <limits>

#include "parallel/parallel.hpp"
#include "util/alloc.hpp"
#include "util/small_vector.hpp"

namespace vostrel {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// A corner count is 1 shifted left by the order, so 63 is the largest order whose count still fits
// in 64 bits.
constexpr std::size_t kMaxCompiledOrder = 63;

}  // namespace

// The table is built on the first call and shared read-only afterwards; initialisation of a local
// static is thread-safe. For x = 5, bits 0 and 2 are set, so bytes 0 and 2 become 1 and the entry
// is 0x10001.
const std::array<std::uint64_t, 256>& byte_lanes() {
  static const std::array<std::uint64_t, 256> table = [] {
    std::array<std::uint64_t, 256> t{};
    for (std::size_t x = 0; x < 256; ++x) {
      for (std::size_t j = 0; j < 8; ++j) t[x] |= static_cast<std::uint64_t>((x >> j) & 1u) << (8 * j);
    }
    return t;
  }();
  return table;
}

namespace {

// Tests by division before multiplying, so the product itself cannot wrap. The second bound keeps
// the byte size of that many 8-byte elements within size_t. Callers use out only when the result
// is true.
bool mul_fits(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  if (b != 0 && a > kU64Max / b) return false;
  out = a * b;
  return out <= std::numeric_limits<std::size_t>::max() / sizeof(std::uint64_t);
}

}  // namespace

Result<std::optional<CompiledFactored>> compile_factored_effect(const FactoredEffect& effect) {
  using Out = std::optional<CompiledFactored>;
  const std::size_t order = effect.axes.size();
  if (order > kMaxCompiledOrder) return Out{};
  const std::uint64_t corners = std::uint64_t{1} << order;
  CompiledFactored c;
  c.n_boxes = effect.boxes.size();
  // Rounds up: 64 boxes need one word and 65 need two. Zero boxes still get one word, so words is
  // never 0.
  c.words = std::max<std::uint64_t>((c.n_boxes + 63) / 64, 1);
  VOSTREL_CHECK(try_reserve(c.raw, order, "factored mask"));
  VOSTREL_CHECK(try_reserve(c.cells, order, "factored mask"));
  VOSTREL_CHECK(try_resize(c.masks, order, "factored mask"));
  for (std::size_t j = 0; j < order; ++j) {
    c.raw.push_back(effect.axes[j].raw);
    // The first box fixes the cell count of each axis. With no boxes, or too few masks in the
    // first one, the count is 0; the shape check in the box loop then rejects a first box that is
    // too short.
    const std::uint64_t cells =
        effect.boxes.empty() || effect.boxes[0].low.size() < j + 1 ? 0 : effect.boxes[0].low[j].size();
    c.cells.push_back(cells);
    std::uint64_t n_words = 0;
    if (!mul_fits(cells, c.words, n_words)) return Out{};
    VOSTREL_CHECK(try_resize(c.masks[j], static_cast<std::size_t>(n_words), "factored mask", std::uint64_t{0}));
  }
  std::uint64_t n_coefficients = 0;
  if (!mul_fits(c.n_boxes, corners, n_coefficients)) return Out{};
  VOSTREL_CHECK(try_reserve(c.coefficients, static_cast<std::size_t>(n_coefficients), "factored coefficient"));
  for (std::size_t b = 0; b < effect.boxes.size(); ++b) {
    const FactoredBox& box = effect.boxes[b];
    // Must precede the mask loop, which indexes box.low by axis. It also gives each box exactly
    // 2^order coefficients, on which the offset b * 2^order relies.
    if (box.low.size() != order || box.p.size() != corners) return Out{};
    const std::uint64_t bit = std::uint64_t{1} << (b % 64);
    for (std::size_t j = 0; j < order; ++j) {
      const std::vector<bool>& low = box.low[j];
      if (low.size() != c.cells[j]) return Out{};
      std::vector<std::uint64_t>& mask = c.masks[j];
      for (std::size_t k = 0; k < low.size(); ++k) {
        // With two words per cell, box 70 on the low side at cell 3 sets bit 6 of word 3 * 2 + 1 =
        // 7.
        if (low[k]) mask[k * c.words + b / 64] |= bit;
      }
    }
    c.coefficients.insert(c.coefficients.end(), box.p.begin(), box.p.end());
  }
  return Out{std::move(c)};
}

Result<std::vector<std::vector<std::optional<CompiledFactored>>>> compile_factored_effects(
    std::span<const TableBank* const> banks) {
  return parallel::collect(banks.size(), [&](std::size_t i) -> Result<std::vector<std::optional<CompiledFactored>>> {
    const TableBank& bank = *banks[i];
    std::vector<std::optional<CompiledFactored>> out;
    VOSTREL_CHECK(try_reserve(out, bank.factored.size(), "factored mask"));
    for (const FactoredEffect& effect : bank.factored) out.push_back(VOSTREL_TRY(compile_factored_effect(effect)));
    return out;
  });
}

// The compiled form must come from this same effect, since a fallback evaluates the effect while
// the normal path reads only the compiled arrays.
Result<double> compiled_value_at_cells(const CompiledFactored& compiled, const FactoredEffect& effect,
                                       std::span<const std::uint32_t> x_cells) {
  const std::size_t order = compiled.raw.size();
  // The effect still checks that the row has its raw features, so an empty effect can fail here
  // instead of returning 0.
  if (compiled.n_boxes == 0) return effect.value_at_cells(x_cells);
  // Per axis, the first mask word of the row's cell.
  SmallVector<const std::uint64_t*, 8> row_words;
  for (std::size_t k = 0; k < order; ++k) {
    const std::uint32_t raw = compiled.raw[k];
    // The raw index is tested first because the second test reads x_cells with it.
    if (raw >= x_cells.size() || x_cells[raw] >= compiled.cells[k]) return effect.value_at_cells(x_cells);
    const std::uint64_t first = std::uint64_t{x_cells[raw]} * compiled.words;
    if (first + compiled.words > compiled.masks[k].size()) {
      return fail(internal_error("factored eval box escaped its mask words"));
    }
    row_words.push_back(compiled.masks[k].data() + first);
  }
  const double* coefficients = compiled.coefficients.data();
  double sum = 0.0;
  // A corner index has one bit per axis, so up to order 8 it fits in the single byte that each box
  // gets in lanes.
  if (order <= 8) {
    // Eight boxes at a time: byte j of `lanes` gathers box j's low-side bits,
    // axis k in bit k, so it is that box's corner index. Boxes are still added
    // one by one in box order.
    const auto& spread = byte_lanes();
    for (std::uint64_t w = 0; w < compiled.words; ++w) {
      const std::uint64_t first_box = w * 64;
      // The last word may be partly used: with 70 boxes, word 1 starts at box 64 and holds 6.
      const std::uint64_t n = std::min<std::uint64_t>(64, compiled.n_boxes - first_box);
      for (std::uint64_t g = 0; g * 8 < n; ++g) {
        std::uint64_t lanes = 0;
        // Spread entries use only the lowest bit of each byte, so a shift by k, at most 7, stays
        // inside the byte. With order 3, a box low on axes 0 and 2 gets 1 + 4 = 5 in its byte.
        for (std::size_t k = 0; k < order; ++k) lanes |= spread[(row_words[k][w] >> (8 * g)) & 0xffu] << k;
        const std::uint64_t base = first_box + 8 * g;
        const std::uint64_t m = std::min<std::uint64_t>(8, n - 8 * g);
        // The bound m stops at the last real box; the unused lanes hold 0, which would otherwise
        // read coefficients past the end.
        for (std::uint64_t j = 0; j < m; ++j) sum += coefficients[((base + j) << order) + ((lanes >> (8 * j)) & 0xffu)];
      }
    }
    return sum;
  }
  for (std::uint64_t w = 0; w < compiled.words; ++w) {
    const std::uint64_t first_box = w * 64;
    const std::uint64_t n = std::min<std::uint64_t>(64, compiled.n_boxes - first_box);
    // Above order 8 the corner index no longer fits in a byte, so it is gathered bit by bit for
    // one box at a time.
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t corner = 0;
      for (std::size_t k = 0; k < order; ++k) corner |= ((row_words[k][w] >> i) & 1u) << k;
      sum += coefficients[((first_box + i) << order) + corner];
    }
  }
  return sum;
}

// Needs n_rows * stride cells in x_cells and n_rows entries in acc. When a row fails, the rows
// before it have already been added to acc.
Result<void> add_compiled_values(const CompiledFactored& compiled, const FactoredEffect& effect,
                                 std::span<const std::uint32_t> x_cells, std::size_t stride, std::size_t n_rows,
                                 std::span<double> acc) {
  constexpr std::size_t kGroup = 8;
  const std::size_t order = compiled.raw.size();
  const auto row = [&](std::size_t i) { return x_cells.subspan(i * stride, stride); };
  const auto one_by_one = [&](std::size_t lo, std::size_t hi) -> Result<void> {
    for (std::size_t i = lo; i < hi; ++i) acc[i] += VOSTREL_TRY(compiled_value_at_cells(compiled, effect, row(i)));
    return {};
  };
  // The lanes need an order of at most 8, and an effect without boxes has to go through the
  // effect's own evaluation.
  if (order > 8 || compiled.n_boxes == 0) return one_by_one(0, n_rows);
  const auto& spread = byte_lanes();
  const double* coefficients = compiled.coefficients.data();
  std::size_t i = 0;
  for (; i + kGroup <= n_rows; i += kGroup) {
    // The first mask word of every row's cell per axis; a row the masks cannot
    // serve sends the group one row at a time.
    std::array<std::array<const std::uint64_t*, 8>, kGroup> words{};
    bool plain = true;
    for (std::size_t r = 0; r < kGroup && plain; ++r) {
      const std::span<const std::uint32_t> x = row(i + r);
      for (std::size_t k = 0; k < order; ++k) {
        const std::uint32_t raw = compiled.raw[k];
        // The same conditions as in compiled_value_at_cells. One failing row is enough to send its
        // group there, where it falls back or reports the error; later groups can still take the
        // fast path.
        if (raw >= x.size() || x[raw] >= compiled.cells[k] ||
            std::uint64_t{x[raw]} * compiled.words + compiled.words > compiled.masks[k].size()) {
          plain = false;
          break;
        }
        words[r][k] = compiled.masks[k].data() + std::uint64_t{x[raw]} * compiled.words;
      }
    }
    if (!plain) {
      VOSTREL_CHECK(one_by_one(i, i + kGroup));
      continue;
    }
    // Four independent sums, each still added box by box in box order.
    std::array<double, kGroup> sum{};
    for (std::uint64_t w = 0; w < compiled.words; ++w) {
      const std::uint64_t first_box = w * 64;
      const std::uint64_t n = std::min<std::uint64_t>(64, compiled.n_boxes - first_box);
      for (std::uint64_t g = 0; g * 8 < n; ++g) {
        std::array<std::uint64_t, kGroup> lanes{};
        for (std::size_t r = 0; r < kGroup; ++r) {
          for (std::size_t k = 0; k < order; ++k) lanes[r] |= spread[(words[r][k][w] >> (8 * g)) & 0xffu] << k;
        }
        const std::uint64_t base = first_box + 8 * g;
        const std::uint64_t m = std::min<std::uint64_t>(8, n - 8 * g);
        for (std::uint64_t j = 0; j < m; ++j) {
          // All rows of the group read the same box's coefficients, each at its own corner.
          const double* box = coefficients + ((base + j) << order);
          for (std::size_t r = 0; r < kGroup; ++r) sum[r] += box[(lanes[r] >> (8 * j)) & 0xffu];
        }
      }
    }
    // The sum starts at zero and reaches acc in a single addition, as in the row-by-row path;
    // adding each box straight into acc could round differently.
    for (std::size_t r = 0; r < kGroup; ++r) acc[i + r] += sum[r];
  }
  // Handles the rows left after the last full group: with 20 rows, i is 16 and rows 16 to 19
  // remain.
  return one_by_one(i, n_rows);
}

}  // namespace vostrel
