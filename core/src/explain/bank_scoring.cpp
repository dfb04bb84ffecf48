#include "explain/bank_scoring.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "cat/label_map.hpp"
#include "explain/compiled_factored.hpp"
#include "explain/factored_bins.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"
#include "util/small_vector.hpp"

namespace vostrel {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kLookupsPerChunk = 16384;
constexpr std::size_t kMaxAimRows = 256;

// A dense, consistent table read by strides: one multiply-add per axis and one
// dense read. Any row it cannot read plainly goes to EffectTable::value_at_cells,
// so values and errors are that function's.
struct PlanAxis {
  std::uint32_t raw = 0;
  std::uint32_t extent = 0;
  std::uint64_t stride = 0;
  const std::vector<std::uint32_t>* band_of = nullptr;
};

struct TablePlan {
  SmallVector<PlanAxis, 8> axes;
  const double* values = nullptr;
  std::uint64_t n_values = 0;
};

std::optional<TablePlan> plan_table(const EffectTable& table) {
  const auto* dense = std::get_if<Tensor::Dense>(&table.values.data);
  if (dense == nullptr) return std::nullopt;
  const std::vector<std::uint32_t>& shape = table.values.shape;
  if (shape.size() != table.axes.size() || dense->values.size() != table.values.n_cells()) return std::nullopt;
  TablePlan plan;
  plan.values = dense->values.data();
  plan.n_values = dense->values.size();
  plan.axes.resize(shape.size());
  std::uint64_t stride = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    const AxisId& axis = table.axes[k];
    plan.axes[k] = PlanAxis{axis.raw, shape[k], stride, axis.band_of ? &*axis.band_of : nullptr};
    if (shape[k] != 0 && stride > kU64Max / shape[k]) return std::nullopt;
    stride *= shape[k];
  }
  return plan;
}

inline bool plan_value(const TablePlan& plan, std::span<const std::uint32_t> x_cells, double& out) {
  std::uint64_t flat = 0;
  for (const PlanAxis& axis : plan.axes) {
    if (axis.raw >= x_cells.size()) return false;
    std::uint32_t c = x_cells[axis.raw];
    if (axis.band_of != nullptr) {
      if (c >= axis.band_of->size()) return false;
      c = (*axis.band_of)[c];
    }
    if (c >= axis.extent) return false;
    flat += axis.stride * c;
  }
  if (flat >= plan.n_values) return false;
  out = plan.values[flat];
  return true;
}

// Plans that point into buffers of their own (their tables' values, band
// maps, the tables and bin forms they hold) are moved, never copied: a move
// keeps those buffers, a copy would point into the original's.
struct MoveOnly {
  MoveOnly() = default;
  MoveOnly(const MoveOnly&) = delete;
  MoveOnly& operator=(const MoveOnly&) = delete;
  MoveOnly(MoveOnly&&) = default;
  MoveOnly& operator=(MoveOnly&&) = default;
};

// The values of a compiled factored effect at every tuple of its cells, or of
// groups of its cells, when there are fewer tuples than rows to score: each
// entry is the compiled value at that tuple, so a read equals the box walk bit
// for bit. `plan.values` points into `values`, and the plan's band maps into
// `group_of`.
struct FactoredTable : MoveOnly {
  std::vector<double> values;
  TablePlan plan;
  // Per axis, the group of every merged cell when the table is over groups of
  // cells (tabulate_groups); empty when it is over the cells themselves.
  std::vector<std::vector<std::uint32_t>> group_of;
};

// A table is worth making when it has several times fewer tuples than there
// are rows to score (each tuple costs what a row read from the masks costs);
// the caps bound one table (2 MB) and all of a call's tables (128 MB).
constexpr std::uint64_t kRowsPerTuple = 4;
constexpr std::uint64_t kMaxTabulatedTuples = std::uint64_t{1} << 18;
constexpr std::uint64_t kMaxTabulatedTotal = std::uint64_t{1} << 24;
// The box reads a compiled bank may spend on its group tables. Every bank has
// this budget of its own: an object spends it once, a multiclass object once
// per class, so each class reads its larger effects from tables too (one
// budget shared by the classes would leave them to their masks) and its first
// call grows with the classes. On a 5-class depth-6 model, per-class budgets
// against one shared: a 1,000-row call 0.2 ms against 2.4 ms, the first call
// 0.40 s against 0.15-0.25 s. Spending it takes about 0.1-0.3 s of a bank's
// first call, after which the tabled effects are read from their tables
// rather than box by box (a multiclass depth-6 model's 1,000-row call 0.3 ms,
// against 4.3 ms with no group tables).
constexpr std::uint64_t kGroupTableReads = std::uint64_t{1} << 27;
// A group table may always hold this many tuples (1 MB), beyond the
// effect's own coefficients.
constexpr std::uint64_t kGroupTableTuples = std::uint64_t{1} << 17;
// All of a bank's group tables together hold at most this many tuples
// (32 MB, a multiclass object's K times that): effects of few boxes each
// could otherwise fill the read budget with large tables.
constexpr std::uint64_t kGroupTablesTotal = std::uint64_t{1} << 22;
// Box reads a table's walk makes between two interrupt checks: a few
// milliseconds.
constexpr std::uint64_t kReadsPerCheck = std::uint64_t{1} << 20;

// The tuple count of the effect's table, or 0 when no table is to be made.
std::uint64_t tabulated_tuples(const CompiledFactored& c, std::size_t n_rows) {
  const std::size_t order = c.raw.size();
  if (order == 0 || order > 8 || c.n_boxes == 0) return 0;
  std::uint64_t tuples = 1;
  for (std::size_t k = 0; k < order; ++k) {
    if (c.cells[k] == 0 || c.cells[k] > kMaxTabulatedTuples) return 0;
    tuples *= c.cells[k];
    if (tuples > kMaxTabulatedTuples || tuples > n_rows / kRowsPerTuple) return 0;
  }
  return tuples;
}

// The effect's table over `extent[k]` entries of each axis k, `tuples` of them
// in all, entry i of axis k read at merged cell cell_of(k, i): a row's merged
// cell is the entry itself, or its group in `group_of` when that is given.
// Walked in row-major order, a step of a long call every kReadsPerCheck box
// reads. None when a value cannot be read from the masks or memory runs out (a
// cache only: the rows are scored from the masks instead).
template <class CellOf>
Result<std::optional<FactoredTable>> tabulate(const CompiledFactored& c, const FactoredEffect& effect,
                                              std::span<const std::uint64_t> extent, std::uint64_t tuples,
                                              std::vector<std::vector<std::uint32_t>>&& group_of, CellOf&& cell_of) {
  using Out = std::optional<FactoredTable>;
  const std::size_t order = c.raw.size();
  std::uint32_t max_raw = 0;
  for (std::size_t k = 0; k < order; ++k) max_raw = std::max(max_raw, c.raw[k]);
  FactoredTable t;
  t.group_of = std::move(group_of);
  std::vector<std::uint32_t> x;
  if (!try_resize(t.values, static_cast<std::size_t>(tuples), "factored table", 0.0) ||
      !try_resize(x, std::size_t{max_raw} + 1, "factored table", 0u)) {
    return Out{};
  }
  t.plan.axes.resize(order);
  std::uint64_t stride = 1;
  for (std::size_t k = order; k-- > 0;) {
    const std::vector<std::uint32_t>* band = t.group_of.empty() ? nullptr : &t.group_of[k];
    t.plan.axes[k] = PlanAxis{c.raw[k], static_cast<std::uint32_t>(extent[k]), stride, band};
    stride *= extent[k];
  }
  const std::uint64_t tuples_per_check =
      std::max<std::uint64_t>(kReadsPerCheck / std::max<std::uint64_t>(c.n_boxes, 1), 1);
  SmallVector<std::uint32_t, 8> idx;
  idx.resize(order, 0u);
  for (std::uint64_t flat = 0; flat < tuples; ++flat) {
    if (flat % tuples_per_check == 0) VOSTREL_CHECK(parallel::check_interrupt());
    for (std::size_t k = 0; k < order; ++k) x[c.raw[k]] = cell_of(k, idx[k]);
    auto v = compiled_value_at_cells(c, effect, x);
    if (!v) return Out{};
    t.values[static_cast<std::size_t>(flat)] = *v;
    for (std::size_t k = order; k-- > 0;) {
      if (++idx[k] < extent[k]) break;
      idx[k] = 0;
    }
  }
  t.plan.values = t.values.data();
  t.plan.n_values = tuples;
  return Out{std::move(t)};
}

// The table over every tuple of the effect's cells.
Result<std::optional<FactoredTable>> tabulate_factored(const CompiledFactored& c, const FactoredEffect& effect,
                                                       std::uint64_t tuples) {
  return tabulate(c, effect, c.cells, tuples, {}, [](std::size_t, std::uint32_t i) { return i; });
}

// The cells of each axis grouped by their rows of mask bits: two cells whose
// bits agree for every box give a row the same corner of every box, so the
// effect's value at a row depends on its cells only through their groups. A
// table over the groups' tuples, each entry the compiled value at one cell of
// each group, reads as the box walk bit for bit.
struct CellGroups {
  std::vector<std::vector<std::uint32_t>> group_of;    // per axis, per merged cell
  std::vector<std::vector<std::uint32_t>> first_cell;  // per axis, one cell of each group
  std::uint64_t tuples = 1;
};

// The groups of an effect's cells; none when they make more than max_tuples
// tuples, the effect has no boxes, or memory runs out (a cache only: the
// effect is then read from its masks).
std::optional<CellGroups> group_cells(const CompiledFactored& c, std::uint64_t max_tuples) {
  const std::size_t order = c.raw.size();
  if (order == 0 || order > 8 || c.n_boxes == 0) return std::nullopt;
  CellGroups t;
  if (!try_resize(t.first_cell, order, "cell groups") || !try_resize(t.group_of, order, "cell groups")) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> order_of;
  for (std::size_t k = 0; k < order; ++k) {
    const std::uint64_t cells = c.cells[k];
    const std::uint64_t words = c.words;
    if (cells == 0 || cells > (std::uint64_t{1} << 31) || cells * words > c.masks[k].size()) return std::nullopt;
    const std::uint64_t* mask = c.masks[k].data();
    const auto row = [&](std::uint32_t cell) { return mask + std::uint64_t{cell} * words; };
    const auto n = static_cast<std::size_t>(cells);
    std::vector<std::uint32_t>& group = t.group_of[k];
    std::vector<std::uint32_t>& first = t.first_cell[k];
    // Every group has a first cell, so `first` never outgrows the cells.
    if (!try_resize(order_of, n, "cell groups", 0u) || !try_resize(group, n, "cell groups", 0u) ||
        !try_reserve(first, n, "cell groups")) {
      return std::nullopt;
    }
    for (std::uint32_t i = 0; i < cells; ++i) order_of[i] = i;
    // Sorted by mask row, ties by cell, so each group's first cell is its lowest.
    std::sort(order_of.begin(), order_of.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int cmp = std::memcmp(row(a), row(b), static_cast<std::size_t>(words) * sizeof(std::uint64_t));
      return cmp != 0 ? cmp < 0 : a < b;
    });
    for (std::size_t i = 0; i < n; ++i) {
      const bool fresh =
          i == 0 || std::memcmp(row(order_of[i - 1]), row(order_of[i]),
                                static_cast<std::size_t>(words) * sizeof(std::uint64_t)) != 0;
      if (fresh) first.push_back(order_of[i]);
      group[order_of[i]] = static_cast<std::uint32_t>(first.size() - 1);
    }
    t.tuples *= first.size();
    if (t.tuples > max_tuples) return std::nullopt;
  }
  return t;
}

// The table over the groups' tuples.
Result<std::optional<FactoredTable>> tabulate_groups(const CompiledFactored& c, const FactoredEffect& effect,
                                                     CellGroups&& groups) {
  const std::size_t order = c.raw.size();
  SmallVector<std::uint64_t, 8> extent;
  for (std::size_t k = 0; k < order; ++k) extent.push_back(groups.first_cell[k].size());
  const std::vector<std::vector<std::uint32_t>> first_cell = std::move(groups.first_cell);
  return tabulate(c, effect, std::span<const std::uint64_t>(extent.data(), extent.size()), groups.tuples,
                  std::move(groups.group_of), [&](std::size_t k, std::uint32_t i) { return first_cell[k][i]; });
}

static_assert(!std::is_copy_constructible_v<FactoredTable> && std::is_nothrow_move_constructible_v<FactoredTable>);

using CompiledEffects = std::vector<std::optional<CompiledFactored>>;

// A bank prepared for scoring: table plans, compiled factored effects (held
// by the caller, or by a compiled bank) and their tabulated values where they
// can be made: in own_tables, or in a compiled bank's plan that outlives this.
struct BankPlan : MoveOnly {
  std::vector<std::optional<TablePlan>> tables;
  const CompiledEffects* factored = nullptr;
  std::vector<const FactoredTable*> factored_tables;
  std::vector<std::optional<FactoredTable>> own_tables;
};

// A table plan read straight from the matrix's bin codes: per axis, the flat
// offset (stride times merged cell, through the axis's band) of every model
// bin of its raw feature's direct map, so a row's value is one add per axis
// and one read. Made only when every bin of each map lands inside the table:
// a row whose bins lie inside their maps then reads what plan_value reads.
struct BinAxis {
  std::size_t column = 0;             // matrix axis of the raw feature's direct map
  std::vector<std::uint32_t> offset;  // per model bin
};

struct BinTable {
  std::vector<BinAxis> axes;
  const double* values = nullptr;
};

std::optional<BinTable> bin_table(const TablePlan& plan, std::span<const CellMap> maps, std::size_t n_columns) {
  // Offsets of a row add up to below n_values, so they fit 32 bits from here.
  if (plan.n_values == 0 || plan.n_values > std::uint64_t{1} << 32) return std::nullopt;
  // A cache only: without memory the rows are scored from their merged cells.
  BinTable out;
  out.values = plan.values;
  if (!try_reserve(out.axes, plan.axes.size(), "bin table")) return std::nullopt;
  for (const PlanAxis& axis : plan.axes) {
    if (axis.raw >= maps.size()) return std::nullopt;
    const CellMap& map = maps[axis.raw];
    if (map.joint || map.axis >= n_columns) return std::nullopt;
    BinAxis b;
    b.column = map.axis;
    if (!try_reserve(b.offset, map.bin_to_cell.size(), "bin table")) return std::nullopt;
    for (std::uint32_t c : map.bin_to_cell) {
      if (axis.band_of != nullptr) {
        if (c >= axis.band_of->size()) return std::nullopt;
        c = (*axis.band_of)[c];
      }
      if (c >= axis.extent) return std::nullopt;
      b.offset.push_back(static_cast<std::uint32_t>(axis.stride * c));
    }
    out.axes.push_back(std::move(b));
  }
  return out;
}

// The bin-code form of a bank plan under one set of cell maps. `needs_cells`
// holds when some effect has no bin table, or some raw feature is read on a
// joint axis (whose row errors only the merged cells report): its chunks then
// fill the rows' merged cells first, as the plain scorer does.
struct BinPlan : MoveOnly {
  std::vector<std::optional<BinTable>> tables;
  std::vector<std::optional<BinTable>> factored;
  // For effects read from their masks: into own_bins, or into a compiled
  // bank's bin plan that outlives this one.
  std::vector<const FactoredBins*> factored_bins;
  std::vector<std::optional<FactoredBins>> own_bins;
  bool needs_cells = false;
};

static_assert(!std::is_copy_constructible_v<BankPlan> && std::is_nothrow_move_constructible_v<BankPlan>);
static_assert(!std::is_copy_constructible_v<BinPlan> && std::is_nothrow_move_constructible_v<BinPlan>);

// `shared`, when given, is a bin plan of the same bank and maps whose bin forms
// of the effects left untabulated here are taken instead of made again.
Result<BinPlan> bin_plan(const BankPlan& plan, std::span<const CellMap> maps, std::size_t n_columns,
                         const BinPlan* shared = nullptr) {
  BinPlan out;
  const auto make = [&](const std::optional<TablePlan>& tp) -> std::optional<BinTable> {
    return tp ? bin_table(*tp, maps, n_columns) : std::nullopt;
  };
  VOSTREL_CHECK(try_reserve(out.tables, plan.tables.size(), "table plan"));
  VOSTREL_CHECK(try_reserve(out.factored, plan.factored_tables.size(), "table plan"));
  for (const std::optional<TablePlan>& tp : plan.tables) {
    out.tables.push_back(make(tp));
    out.needs_cells = out.needs_cells || !out.tables.back();
  }
  VOSTREL_CHECK(try_reserve(out.factored_bins, plan.factored_tables.size(), "table plan"));
  VOSTREL_CHECK(try_resize(out.own_bins, plan.factored_tables.size(), "table plan"));
  for (std::size_t f = 0; f < plan.factored_tables.size(); ++f) {
    const FactoredTable* ft = plan.factored_tables[f];
    out.factored.push_back(ft != nullptr ? make(ft->plan) : std::nullopt);
    const std::optional<CompiledFactored>& cf = (*plan.factored)[f];
    const FactoredBins* fb = nullptr;
    if (!ft && cf) {
      if (shared != nullptr) {
        fb = shared->factored_bins[f];
      } else {
        out.own_bins[f] = factored_bins(*cf, maps, n_columns);
        fb = out.own_bins[f] ? &*out.own_bins[f] : nullptr;
      }
    }
    out.factored_bins.push_back(fb);
    out.needs_cells = out.needs_cells || (!out.factored.back() && fb == nullptr);
  }
  for (const CellMap& map : maps) out.needs_cells = out.needs_cells || map.joint.has_value();
  return out;
}

// acc[i] += the table's value at row lo + i, for n rows whose bins lie inside their maps.
void add_bin_table(const BinTable& t, std::span<const std::vector<std::uint8_t>> columns, std::size_t lo,
                   std::size_t n, std::span<std::uint32_t> flat, double* acc) {
  const double* values = t.values;
  const std::size_t order = t.axes.size();
  if (order == 0) {
    for (std::size_t i = 0; i < n; ++i) acc[i] += values[0];
    return;
  }
  const auto column = [&](std::size_t k) { return columns[t.axes[k].column].data() + lo; };
  const std::uint8_t* c0 = column(0);
  const std::uint32_t* o0 = t.axes[0].offset.data();
  if (order == 1) {
    for (std::size_t i = 0; i < n; ++i) acc[i] += values[o0[c0[i]]];
    return;
  }
  const std::uint8_t* c1 = column(1);
  const std::uint32_t* o1 = t.axes[1].offset.data();
  if (order == 2) {
    for (std::size_t i = 0; i < n; ++i) acc[i] += values[o0[c0[i]] + o1[c1[i]]];
    return;
  }
  for (std::size_t i = 0; i < n; ++i) flat[i] = o0[c0[i]] + o1[c1[i]];
  for (std::size_t k = 2; k < order; ++k) {
    const std::uint8_t* c = column(k);
    const std::uint32_t* o = t.axes[k].offset.data();
    for (std::size_t i = 0; i < n; ++i) flat[i] += o[c[i]];
  }
  for (std::size_t i = 0; i < n; ++i) acc[i] += values[flat[i]];
}

// The largest bin of rows [lo, lo + n) in every matrix column, read once per
// chunk for every bank scored on it.
Result<void> column_tops(std::span<const std::vector<std::uint8_t>> columns, std::size_t lo, std::size_t n,
                         std::vector<std::uint8_t>& top) {
  VOSTREL_CHECK(try_resize(top, columns.size(), "table scoring", std::uint8_t{0}));
  for (std::size_t a = 0; a < columns.size(); ++a) {
    if (columns[a].size() < lo + n) return fail(internal_error("validated binned row escaped column"));
    const std::uint8_t* c = columns[a].data() + lo;
    std::uint8_t t = 0;
    for (std::size_t i = 0; i < n; ++i) t = c[i] > t ? c[i] : t;
    top[a] = t;
  }
  return {};
}

// Whether every bin of the chunk lies inside its direct map (joint maps are
// left to the merged cells), from the chunk's column tops.
bool bins_inside_maps(std::span<const CellMap> maps, std::span<const std::uint8_t> top, std::size_t n) {
  if (n == 0) return true;
  for (const CellMap& map : maps) {
    if (map.joint) continue;
    if (map.axis >= top.size() || top[map.axis] >= map.bin_to_cell.size()) return false;
  }
  return true;
}

// `budget` caps the tuples tabulated for the bank; a bank scored beside
// others gets its share of one call's cap.
// Which effects get a table at n_rows, settled in effect order before any is
// made, so the choice does not depend on the pool: each entry the effect's
// tuple count, or 0. Empty when none gets one. Effects `shared` tabulates
// already are left out.
Result<std::vector<std::uint64_t>> tabulation(const CompiledEffects& factored, std::size_t n_rows,
                                              std::uint64_t budget, const BankPlan* shared = nullptr) {
  std::vector<std::uint64_t> tuples;
  if (n_rows / kRowsPerTuple == 0) return tuples;  // no table has fewer than one tuple
  std::uint64_t total = 0;
  for (std::size_t f = 0; f < factored.size(); ++f) {
    if (!factored[f] || (shared != nullptr && shared->factored_tables[f] != nullptr)) continue;
    const std::uint64_t t = tabulated_tuples(*factored[f], n_rows);
    if (t == 0 || t > budget - total) continue;
    if (tuples.empty()) VOSTREL_CHECK(try_resize(tuples, factored.size(), "table plan", std::uint64_t{0}));
    tuples[f] = t;
    total += t;
  }
  return tuples;
}

// `budget` caps the tuples tabulated for the bank; a bank scored beside
// others gets its share of one call's cap. `factored` (and `shared`, a plan
// of the same bank whose tables are taken instead of made again) must outlive
// the plan.
Result<BankPlan> plan_bank(const TableBank& bank, const CompiledEffects& factored, std::size_t n_rows,
                           std::uint64_t budget = kMaxTabulatedTotal, const BankPlan* shared = nullptr) {
  BankPlan plan;
  VOSTREL_CHECK(try_reserve(plan.tables, bank.tables.size(), "table plan"));
  for (const EffectTable& t : bank.tables) plan.tables.push_back(plan_table(t));
  plan.factored = &factored;
  VOSTREL_CHECK(try_resize(plan.factored_tables, factored.size(), "table plan", nullptr));
  if (shared != nullptr) {
    for (std::size_t f = 0; f < factored.size(); ++f) plan.factored_tables[f] = shared->factored_tables[f];
  }
  const std::vector<std::uint64_t> tuples = VOSTREL_TRY(tabulation(factored, n_rows, budget, shared));
  if (tuples.empty()) return plan;
  plan.own_tables =
      VOSTREL_TRY(parallel::collect(factored.size(), [&](std::size_t f) -> Result<std::optional<FactoredTable>> {
        VOSTREL_CHECK(parallel::check_interrupt());
        if (tuples[f] == 0) return std::optional<FactoredTable>{};
        return tabulate_factored(*factored[f], bank.factored[f], tuples[f]);
      }));
  for (std::size_t f = 0; f < factored.size(); ++f) {
    if (plan.own_tables[f]) plan.factored_tables[f] = &*plan.own_tables[f];
  }
  return plan;
}

// Scores n rows whose merged cells sit at x_cells[i * stride ...]: acc[i] = f0,
// then the tables in order, then the factored effects in order. With `bins`,
// the effects that have a bin table read rows lo.. of `columns` instead (the
// caller has checked their bins lie inside the maps), and x_cells is read only
// for the others.
Result<void> score_chunk(const TableBank& bank, const BankPlan& plan, std::span<const std::uint32_t> x_cells,
                         std::size_t stride, std::size_t n, std::span<double> acc, const BinPlan* bins = nullptr,
                         std::span<const std::vector<std::uint8_t>> columns = {}, std::size_t lo = 0,
                         std::span<std::uint32_t> flat = {}) {
  std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(n), bank.f0);
  const auto row = [&](std::size_t i) { return x_cells.subspan(i * stride, stride); };
  for (std::size_t t = 0; t < bank.tables.size(); ++t) {
    if (bins != nullptr && bins->tables[t]) {
      add_bin_table(*bins->tables[t], columns, lo, n, flat, acc.data());
      continue;
    }
    const EffectTable& table = bank.tables[t];
    const std::optional<TablePlan>& tp = plan.tables[t];
    for (std::size_t i = 0; i < n; ++i) {
      double v = 0.0;
      if (!tp || !plan_value(*tp, row(i), v)) v = VOSTREL_TRY(table.value_at_cells(row(i)));
      acc[i] += v;
    }
  }
  // A quote reads runs of effects of one order from their bin forms side by side.
  const auto side_by_side = [&](std::size_t f) {
    return bins != nullptr && n < 8 && !bins->factored[f] && bins->factored_bins[f] != nullptr;
  };
  for (std::size_t f = 0; f < bank.factored.size(); ++f) {
    if (side_by_side(f)) {
      std::array<const FactoredBins*, kSideBySideEffects> run{};
      std::size_t len = 0;
      const std::size_t order = bins->factored_bins[f]->axes.size();
      for (std::size_t e = f; e < bank.factored.size() && len < run.size() && side_by_side(e) &&
                              bins->factored_bins[e]->axes.size() == order;
           ++e)
        run[len++] = bins->factored_bins[e];
      add_factored_bins_side_by_side(std::span<const FactoredBins* const>(run.data(), len), columns, lo, n,
                                     acc.data());
      f += len - 1;
      continue;
    }
    const FactoredEffect& effect = bank.factored[f];
    const std::optional<CompiledFactored>& cf = (*plan.factored)[f];
    if (bins != nullptr && bins->factored[f]) {
      add_bin_table(*bins->factored[f], columns, lo, n, flat, acc.data());
      continue;
    }
    if (bins != nullptr && bins->factored_bins[f] != nullptr) {
      add_factored_bins(*bins->factored_bins[f], columns, lo, n, acc.data());
      continue;
    }
    if (const FactoredTable* ft = plan.factored_tables[f]) {
      for (std::size_t i = 0; i < n; ++i) {
        double v = 0.0;
        if (!plan_value(ft->plan, row(i), v)) v = VOSTREL_TRY(compiled_value_at_cells(*cf, effect, row(i)));
        acc[i] += v;
      }
      continue;
    }
    if (cf) {
      VOSTREL_CHECK(add_compiled_values(*cf, effect, x_cells, stride, n, acc));
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) acc[i] += VOSTREL_TRY(effect.value_at_cells(row(i)));
  }
  return {};
}

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

Result<CellMap> direct_cell_map(std::size_t a, const BorderGrid& merged, std::span<const BorderGrid> grids) {
  if (a >= grids.size()) return fail(internal_error(str_cat("matrix missing grid for axis ", a)));
  const BorderGrid& model = grids[a];
  if (merged.missing_bin != 0 || model.missing_bin != 0) {
    return fail(CoreError::invalid_input(str_cat("axis ", a, " missing_bin must be 0 for table scoring")));
  }
  if (merged.n_bins == 0 || model.n_bins == 0) {
    return fail(CoreError::invalid_input(str_cat("axis ", a, " has zero bins")));
  }
  std::vector<std::size_t> positions;
  VOSTREL_CHECK(try_reserve(positions, merged.borders.size(), "cell map"));
  for (const float b : merged.borders) {
    const auto found = std::find_if(model.borders.begin(), model.borders.end(),
                                    [&](float m) { return same_bits(m, b); });
    if (found == model.borders.end()) {
      return fail(CoreError::invalid_input(str_cat("merged border ", b, " for axis ", a, " is absent from model grid")));
    }
    positions.push_back(static_cast<std::size_t>(found - model.borders.begin()));
  }
  CellMap map;
  map.axis = a;
  VOSTREL_CHECK(try_reserve(map.bin_to_cell, model.n_bins, "cell map"));
  for (std::size_t j = 0; j < model.n_bins; ++j) {
    std::uint64_t cell = 0;
    if (j >= 1) {
      cell = 1;
      for (const std::size_t p : positions) {
        if (p + 2 <= j) ++cell;
      }
    }
    if (cell >= merged.n_bins) {
      return fail(CoreError::invalid_input(
          str_cat("axis ", a, " model bin ", j, " maps to merged cell ", cell, ", outside ", merged.n_bins)));
    }
    map.bin_to_cell.push_back(static_cast<std::uint32_t>(cell));
  }
  return map;
}

Result<std::uint32_t> joint_row_cell(const JointCategoricalAxis& joint,
                                     std::span<const std::vector<std::uint8_t>> columns, std::size_t row) {
  SmallVector<std::uint8_t, 16> tuple;
  for (const JointChannel& c : joint.channels) {
    if (c.axis >= columns.size()) return fail(internal_error("joint channel axis escaped matrix columns"));
    const std::vector<std::uint8_t>& column = columns[c.axis];
    if (row >= column.size()) return fail(internal_error("joint channel row escaped column"));
    tuple.push_back(column[row]);
  }
  return joint_cell_of(joint, std::span<const std::uint8_t>(tuple.data(), tuple.size()));
}

// Fills the merged cells of n rows, row_of(i) giving the i-th row id.
template <class RowOf>
Result<void> fill_chunk_cells(std::span<const std::vector<std::uint8_t>> columns, std::span<const CellMap> maps,
                              std::size_t n, std::size_t stride, RowOf&& row_of, std::span<std::uint32_t> x_cells) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = VOSTREL_TRY(row_of(i));
    VOSTREL_CHECK(row_cell_coords(columns, maps, row, x_cells.subspan(i * stride, stride)));
  }
  return {};
}

// Scores rows [lo, lo + n) of the matrix under one bank: from the bin codes
// where the bin plan allows, else from the rows' merged cells. A chunk with a
// bin outside its map fails in the filling of its merged cells, with the
// plain scorer's error. `x_cells` and `flat` are the caller's scratch.
Result<void> score_matrix_chunk(const TableBank& bank, const BankPlan& plan, const BinPlan& bins,
                                std::span<const CellMap> maps,
                                std::span<const std::vector<std::uint8_t>> columns, std::span<const std::uint8_t> top,
                                std::size_t lo, std::size_t n, std::vector<std::uint32_t>& x_cells,
                                std::vector<std::uint32_t>& flat, std::span<double> acc) {
  const std::size_t stride = maps.size();
  const bool inside = bins_inside_maps(maps, top, n);
  if (bins.needs_cells || !inside) {
    VOSTREL_CHECK(try_resize(x_cells, n * stride, "table scoring", 0u));
    VOSTREL_CHECK(fill_chunk_cells(columns, maps, n, stride,
                                   [&](std::size_t i) -> Result<std::size_t> { return lo + i; }, x_cells));
  }
  if (!inside) return score_chunk(bank, plan, x_cells, stride, n, acc);
  VOSTREL_CHECK(try_resize(flat, n, "table scoring", 0u));
  return score_chunk(bank, plan, x_cells, stride, n, acc, &bins, columns, lo, flat);
}

}  // namespace

std::size_t bank_chunk_rows(std::size_t n, std::uint64_t work, std::size_t threads) {
  const std::size_t t = std::max<std::size_t>(threads, 1);
  const std::size_t aim = std::min(n / (2 * t), kMaxAimRows);
  const std::uint64_t w = std::max<std::uint64_t>(work, 1);
  const std::size_t by_work = w > kLookupsPerChunk ? 0 : static_cast<std::size_t>(kLookupsPerChunk / w);
  return std::max<std::size_t>(std::max(aim, by_work), 1);
}

Result<void> check_matrix_layout(const BinnedMatrix& matrix) {
  const std::size_t cols = matrix.columns.size();
  if (cols != matrix.grids.size() || cols != matrix.provenance.size()) {
    return fail(CoreError::shape_mismatch(str_cat("matrix has ", cols, " data column(s), ", matrix.grids.size(),
                                                  " grid(s), ", matrix.provenance.size(),
                                                  " provenance entries \xe2\x80\x94 all three must be axis-indexed "
                                                  "and equal")));
  }
  for (std::size_t c = 0; c < cols; ++c) {
    if (matrix.columns[c].size() != matrix.n_rows) {
      return fail(CoreError::shape_mismatch(
          str_cat("matrix column ", c, " len ", matrix.columns[c].size(), " != n_rows ", matrix.n_rows)));
    }
  }
  return {};
}

Result<std::vector<CellMap>> build_cell_maps(std::span<const BorderGrid> merged_grids,
                                             std::span<const CatEncoder> encoders,
                                             std::span<const BorderGrid> grids,
                                             std::span<const AxisProvenance> provenance) {
  if (grids.size() != provenance.size()) {
    return fail(CoreError::shape_mismatch(str_cat(grids.size(), " grid(s) but ", provenance.size(),
                                                  " provenance entries \xe2\x80\x94 both must be axis-indexed and "
                                                  "equal")));
  }
  std::uint64_t n_raw = 0;
  for (const AxisProvenance& p : provenance) n_raw = std::max<std::uint64_t>(n_raw, std::uint64_t{p.raw} + 1);
  if (merged_grids.size() != n_raw) {
    return fail(CoreError::shape_mismatch(str_cat("table bank has ", merged_grids.size(),
                                                  " merged grid(s), matrix provenance implies ", n_raw,
                                                  " raw feature(s)")));
  }
  // n_raw equals the bank's grid count here, so one list per raw feature is bounded by real data.
  std::vector<std::vector<std::size_t>> axes_by_raw;
  VOSTREL_CHECK(try_resize(axes_by_raw, static_cast<std::size_t>(n_raw), "cell map"));
  for (std::size_t a = 0; a < provenance.size(); ++a) axes_by_raw[provenance[a].raw].push_back(a);
  std::vector<CellMap> maps;
  VOSTREL_CHECK(try_reserve(maps, static_cast<std::size_t>(n_raw), "cell map"));
  for (std::size_t r = 0; r < n_raw; ++r) {
    const std::vector<std::size_t>& axes = axes_by_raw[r];
    if (axes.empty()) return fail(internal_error(str_cat("raw feature ", r, " has no axis")));
    if (axes.size() == 1) {
      maps.push_back(VOSTREL_TRY(direct_cell_map(axes[0], merged_grids[r], grids)));
      continue;
    }
    const std::uint32_t raw = static_cast<std::uint32_t>(r);
    std::vector<JointChannel> channels;
    for (const auto& [axis, encoding] : ts_axes_of_raw(provenance, raw)) channels.push_back({axis, encoding});
    CellMap map;
    map.joint = VOSTREL_TRY(build_joint_categorical_axis(FeatureId{raw}, std::move(channels), grids, encoders));
    maps.push_back(std::move(map));
  }
  return maps;
}

Result<void> row_cell_coords(std::span<const std::vector<std::uint8_t>> columns, std::span<const CellMap> maps,
                             std::size_t row, std::span<std::uint32_t> x_cells) {
  const std::size_t n = std::min(maps.size(), x_cells.size());
  for (std::size_t i = 0; i < n; ++i) {
    const CellMap& map = maps[i];
    if (map.joint) {
      x_cells[i] = VOSTREL_TRY(joint_row_cell(*map.joint, columns, row));
      continue;
    }
    if (map.axis >= columns.size() || row >= columns[map.axis].size()) {
      return fail(internal_error("validated binned row escaped column"));
    }
    const std::uint8_t bin = columns[map.axis][row];
    if (bin >= map.bin_to_cell.size()) {
      return fail(CoreError::invalid_input(str_cat("raw feature ", i, " bin ", bin, " outside cell map")));
    }
    x_cells[i] = map.bin_to_cell[bin];
  }
  return {};
}

Result<std::vector<std::vector<std::uint32_t>>> cell_index_columns(std::span<const CellMap> maps,
                                                                   std::span<const std::vector<std::uint8_t>> columns,
                                                                   std::uint32_t n_rows) {
  return parallel::collect(maps.size(), [&](std::size_t i) -> Result<std::vector<std::uint32_t>> {
    const CellMap& map = maps[i];
    std::vector<std::uint32_t> cells;
    if (map.joint) {
      for (const JointChannel& c : map.joint->channels) {
        if (c.axis >= columns.size()) return fail(internal_error("joint channel axis escaped matrix columns"));
      }
      VOSTREL_CHECK(try_reserve(cells, n_rows, "cell index"));
      for (std::size_t r = 0; r < n_rows; ++r) cells.push_back(VOSTREL_TRY(joint_row_cell(*map.joint, columns, r)));
      return cells;
    }
    if (map.axis >= columns.size() || columns[map.axis].size() < n_rows) {
      return fail(internal_error("validated binned row escaped column"));
    }
    VOSTREL_CHECK(try_reserve(cells, n_rows, "cell index"));
    const std::vector<std::uint8_t>& column = columns[map.axis];
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::uint8_t bin = column[r];
      if (bin >= map.bin_to_cell.size()) {
        return fail(CoreError::invalid_input(str_cat("raw feature ", i, " bin ", bin, " outside cell map")));
      }
      cells.push_back(map.bin_to_cell[bin]);
    }
    return cells;
  });
}

// Its plan points at its own `factored`, so it is neither copied nor moved:
// it lives where compile_bank made it.
struct CompiledBank {
  CompiledBank() = default;
  CompiledBank(const CompiledBank&) = delete;
  CompiledBank& operator=(const CompiledBank&) = delete;

  CompiledEffects factored;
  // Its group tables; no effect is tabulated over its cells, which pays only
  // for a call of many rows.
  BankPlan plan;
  BinPlan bins;
  std::size_t n_maps = 0;
  std::size_t n_columns = 0;
};

static_assert(!std::is_copy_constructible_v<CompiledBank> && !std::is_move_constructible_v<CompiledBank>);

namespace {

// An effect is a step of a long call.
Result<CompiledEffects> compile_effects(const TableBank& bank) {
  CompiledEffects compiled;
  VOSTREL_CHECK(try_reserve(compiled, bank.factored.size(), "factored mask"));
  for (const FactoredEffect& e : bank.factored) {
    VOSTREL_CHECK(parallel::check_interrupt());
    compiled.push_back(VOSTREL_TRY(compile_factored_effect(e)));
  }
  return compiled;
}

Result<void> check_bank_maps(const TableBank& bank, std::span<const CellMap> maps) {
  if (maps.size() != bank.merged_grids.size()) {
    return fail(CoreError::shape_mismatch(str_cat(maps.size(), " cell map(s) for a bank of ",
                                                  bank.merged_grids.size(), " raw feature(s)")));
  }
  return {};
}

Result<void> check_compiled(const TableBank& bank, const CompiledBank& compiled, std::span<const CellMap> maps,
                            const BinnedMatrix& matrix) {
  if (compiled.factored.size() != bank.factored.size() || compiled.plan.tables.size() != bank.tables.size() ||
      compiled.n_maps != maps.size() || compiled.n_columns != matrix.columns.size()) {
    return fail(internal_error("compiled bank was built for another bank, cell maps or matrix"));
  }
  return {};
}

// A bank's plan and bin plan for one call of n_rows: the compiled bank's own
// when the call tabulates no effect, else ones made for the call on its masks.
struct CallPlan {
  BankPlan plan;
  BinPlan bins;
  bool own = false;  // plan and bins made for the call

  const BankPlan& plan_of(const CompiledBank& compiled) const { return own ? plan : compiled.plan; }
  const BinPlan& bins_of(const CompiledBank& compiled) const { return own ? bins : compiled.bins; }
};

Result<void> plan_call(const TableBank& bank, const CompiledBank& compiled, std::span<const CellMap> maps,
                       std::size_t n_rows, std::uint64_t budget, CallPlan& out) {
  const std::vector<std::uint64_t> tuples =
      VOSTREL_TRY(tabulation(compiled.factored, n_rows, budget, &compiled.plan));
  if (tuples.empty()) return {};
  out.plan = VOSTREL_TRY(plan_bank(bank, compiled.factored, n_rows, budget, &compiled.plan));
  out.bins = VOSTREL_TRY(bin_plan(out.plan, maps, compiled.n_columns, &compiled.bins));
  out.own = true;
  return {};
}

// Scores every row of the matrix under one bank through its plans.
Result<void> score_planned(const TableBank& bank, const BankPlan& plan, const BinPlan& bins,
                           std::span<const CellMap> maps, const BinnedMatrix& matrix, std::span<double> out) {
  const std::size_t n_rows = matrix.n_rows;
  const std::uint64_t work = std::uint64_t{bank.tables.size()} + bank.factored.size() + maps.size() + 1;
  const std::size_t chunk = bank_chunk_rows(n_rows, work, parallel::current_num_threads());
  const std::size_t n_chunks = (n_rows + chunk - 1) / chunk;
  // A chunk of rows is a step of a long call: an interrupted one scores no more.
  return parallel::try_for_each(n_chunks, [&](std::size_t c) -> Result<void> {
    VOSTREL_CHECK(parallel::check_interrupt());
    const std::size_t lo = c * chunk;
    const std::size_t n = std::min(chunk, n_rows - lo);
    std::vector<std::uint32_t> x_cells, flat;
    std::vector<std::uint8_t> top;
    VOSTREL_CHECK(column_tops(matrix.columns, lo, n, top));
    return score_matrix_chunk(bank, plan, bins, maps, matrix.columns, top, lo, n, x_cells, flat,
                              out.subspan(lo, n));
  });
}

// Scores every row under every bank, each through its plans, in one pass.
Result<void> score_planned_banks(std::span<const TableBank* const> banks, std::span<const BankPlan* const> plans,
                                 std::span<const BinPlan* const> bins, std::span<const std::span<const CellMap>> maps,
                                 const BinnedMatrix& matrix, std::span<float> out) {
  const std::size_t n_banks = banks.size();
  const std::size_t n_rows = matrix.n_rows;
  std::uint64_t work = 0;
  for (std::size_t b = 0; b < n_banks; ++b) {
    const std::uint64_t w = std::uint64_t{banks[b]->tables.size()} + banks[b]->factored.size() + maps[b].size() + 1;
    if (work > kU64Max - w) return fail(internal_error("score_banks_with_cell_maps work count overflowed"));
    work += w;
  }
  const std::size_t chunk = bank_chunk_rows(n_rows, work, parallel::current_num_threads());
  const std::size_t n_chunks = (n_rows + chunk - 1) / chunk;
  // A chunk of rows is a step of a long call: an interrupted one scores no more.
  return parallel::try_for_each(n_chunks, [&](std::size_t c) -> Result<void> {
    VOSTREL_CHECK(parallel::check_interrupt());
    const std::size_t lo = c * chunk;
    const std::size_t n = std::min(chunk, n_rows - lo);
    std::vector<std::uint32_t> x_cells, flat;
    std::vector<std::uint8_t> top;
    std::vector<double> acc;
    VOSTREL_CHECK(try_resize(acc, n, "table scoring", 0.0));
    VOSTREL_CHECK(column_tops(matrix.columns, lo, n, top));
    for (std::size_t b = 0; b < n_banks; ++b) {
      VOSTREL_CHECK(score_matrix_chunk(*banks[b], *plans[b], *bins[b], maps[b], matrix.columns, top, lo, n, x_cells,
                                       flat, acc));
      for (std::size_t i = 0; i < n; ++i) out[(lo + i) * n_banks + b] = static_cast<float>(acc[i]);
    }
    return {};
  });
}

Result<void> check_banks_out(std::span<const TableBank* const> banks, std::span<const std::span<const CellMap>> maps,
                             const BinnedMatrix& matrix, std::span<float> out) {
  const std::size_t n_banks = banks.size();
  const std::size_t n_rows = matrix.n_rows;
  if (maps.size() != n_banks) {
    return fail(CoreError::shape_mismatch(str_cat(maps.size(), " cell map set(s) for ", n_banks, " bank(s)")));
  }
  if ((n_banks != 0 && n_rows > kU64Max / n_banks) || out.size() != n_rows * n_banks) {
    return fail(CoreError::shape_mismatch(
        str_cat("out len ", out.size(), " != n_rows ", n_rows, " x banks ", n_banks)));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const CompiledBank>> compile_bank(const TableBank& bank, std::span<const CellMap> maps,
                                                         std::size_t n_columns,
                                                         std::optional<std::uint64_t> group_table_reads) {
  VOSTREL_CHECK(check_bank_maps(bank, maps));
  std::shared_ptr<CompiledBank> out;
  try {
    out = std::make_shared<CompiledBank>();
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("table plan"));
  }
  out->factored = VOSTREL_TRY(compile_effects(bank));
  // Made serially: the compiled form serves calls from any thread, and plan_bank
  // forks only to tabulate, which it does not do without rows.
  out->plan = VOSTREL_TRY(plan_bank(bank, out->factored, 0));
  // Effects whose cells fall into few groups get a table over them, once:
  // each no larger than the effect's own coefficients or kGroupTableTuples,
  // the smallest tables first (the most rows' reads saved per read spent),
  // all made within a budget of box reads. An effect is a step of a long
  // call, and so is a table's walk every kReadsPerCheck reads.
  VOSTREL_CHECK(try_resize(out->plan.own_tables, out->factored.size(), "table plan"));
  std::vector<std::optional<CellGroups>> groups;
  std::vector<std::pair<std::uint64_t, std::size_t>> by_size;
  VOSTREL_CHECK(try_resize(groups, out->factored.size(), "table plan"));
  VOSTREL_CHECK(try_reserve(by_size, out->factored.size(), "table plan"));
  for (std::size_t f = 0; f < out->factored.size(); ++f) {
    VOSTREL_CHECK(parallel::check_interrupt());
    const std::optional<CompiledFactored>& cf = out->factored[f];
    if (!cf || cf->n_boxes == 0 || cf->raw.size() > 8) continue;
    groups[f] = group_cells(*cf, std::max<std::uint64_t>(cf->coefficients.size(), kGroupTableTuples));
    if (groups[f]) by_size.emplace_back(groups[f]->tuples, f);
  }
  std::sort(by_size.begin(), by_size.end());
  std::uint64_t reads_left = group_table_reads.value_or(kGroupTableReads);
  std::uint64_t tuples_left = kGroupTablesTotal;
  for (const auto& [tuples, f] : by_size) {
    const std::uint64_t n_boxes = out->factored[f]->n_boxes;
    if (tuples > reads_left / n_boxes || tuples > tuples_left) continue;
    std::optional<FactoredTable>& table = out->plan.own_tables[f];
    table = VOSTREL_TRY(tabulate_groups(*out->factored[f], bank.factored[f], std::move(*groups[f])));
    if (!table) continue;
    out->plan.factored_tables[f] = &*table;
    reads_left -= tuples * n_boxes;
    tuples_left -= tuples;
  }
  VOSTREL_CHECK(parallel::check_interrupt());
  out->bins = VOSTREL_TRY(bin_plan(out->plan, maps, n_columns));
  out->n_maps = maps.size();
  out->n_columns = n_columns;
  return std::shared_ptr<const CompiledBank>(std::move(out));
}

std::uint64_t compiled_box_reads(const TableBank& bank, const CompiledBank& c) {
  std::uint64_t n = 0;
  for (std::size_t f = 0; f < bank.factored.size(); ++f) {
    const bool tabled = f < c.plan.factored_tables.size() && c.plan.factored_tables[f] != nullptr;
    n += tabled ? 1 : bank.factored[f].boxes.size();
  }
  return n;
}

std::size_t compiled_bank_bytes(const CompiledBank& c) {
  std::size_t n = 0;
  const auto vec = [&](const auto& v) { n += v.capacity() * sizeof(v[0]); };
  vec(c.factored);
  for (const std::optional<CompiledFactored>& f : c.factored) {
    if (!f) continue;
    vec(f->raw);
    vec(f->cells);
    vec(f->masks);
    for (const auto& m : f->masks) vec(m);
    vec(f->coefficients);
  }
  vec(c.plan.tables);
  vec(c.plan.factored_tables);
  vec(c.plan.own_tables);
  for (const std::optional<FactoredTable>& t : c.plan.own_tables) {
    if (!t) continue;
    vec(t->values);
    vec(t->group_of);
    for (const auto& g : t->group_of) vec(g);
  }
  vec(c.bins.tables);
  for (const std::optional<BinTable>& t : c.bins.tables) {
    if (!t) continue;
    vec(t->axes);
    for (const BinAxis& a : t->axes) vec(a.offset);
  }
  vec(c.bins.factored);
  for (const std::optional<BinTable>& t : c.bins.factored) {
    if (!t) continue;
    vec(t->axes);
    for (const BinAxis& a : t->axes) vec(a.offset);
  }
  vec(c.bins.factored_bins);
  vec(c.bins.own_bins);
  for (const std::optional<FactoredBins>& f : c.bins.own_bins) {
    if (!f) continue;
    vec(f->axes);
    for (const FactoredBins::Axis& a : f->axes) {
      vec(a.first_lane);
      vec(a.lanes);
    }
  }
  return n;
}

Result<void> score_bank_with_cell_maps(const TableBank& bank, std::span<const CellMap> maps,
                                       const BinnedMatrix& matrix, std::span<double> out) {
  if (out.size() != matrix.n_rows) {
    return fail(CoreError::shape_mismatch(str_cat("out len ", out.size(), " != n_rows ", matrix.n_rows)));
  }
  VOSTREL_CHECK(check_matrix_layout(matrix));
  VOSTREL_CHECK(check_bank_maps(bank, maps));
  const CompiledEffects compiled = VOSTREL_TRY(compile_effects(bank));
  const BankPlan plan = VOSTREL_TRY(plan_bank(bank, compiled, matrix.n_rows));
  const BinPlan bins = VOSTREL_TRY(bin_plan(plan, maps, matrix.columns.size()));
  return score_planned(bank, plan, bins, maps, matrix, out);
}

Result<void> score_compiled_bank(const TableBank& bank, const CompiledBank& compiled, std::span<const CellMap> maps,
                                 const BinnedMatrix& matrix, std::span<double> out) {
  if (out.size() != matrix.n_rows) {
    return fail(CoreError::shape_mismatch(str_cat("out len ", out.size(), " != n_rows ", matrix.n_rows)));
  }
  VOSTREL_CHECK(check_matrix_layout(matrix));
  VOSTREL_CHECK(check_bank_maps(bank, maps));
  VOSTREL_CHECK(check_compiled(bank, compiled, maps, matrix));
  CallPlan call;
  VOSTREL_CHECK(plan_call(bank, compiled, maps, matrix.n_rows, kMaxTabulatedTotal, call));
  return score_planned(bank, call.plan_of(compiled), call.bins_of(compiled), maps, matrix, out);
}

Result<void> score_banks_with_cell_maps(std::span<const TableBank* const> banks,
                                        std::span<const std::span<const CellMap>> maps, const BinnedMatrix& matrix,
                                        std::span<float> out) {
  const std::size_t n_banks = banks.size();
  VOSTREL_CHECK(check_banks_out(banks, maps, matrix, out));
  if (n_banks == 0) return {};
  VOSTREL_CHECK(check_matrix_layout(matrix));
  for (std::size_t b = 0; b < n_banks; ++b) VOSTREL_CHECK(check_bank_maps(*banks[b], maps[b]));
  const std::vector<CompiledEffects> compiled = VOSTREL_TRY(compile_factored_effects(banks));
  std::vector<BankPlan> plans;
  std::vector<BinPlan> bins;
  VOSTREL_CHECK(try_reserve(plans, n_banks, "table plan"));
  VOSTREL_CHECK(try_reserve(bins, n_banks, "table plan"));
  std::vector<const BankPlan*> plan_of;
  std::vector<const BinPlan*> bins_of;
  for (std::size_t b = 0; b < n_banks; ++b) {
    plans.push_back(VOSTREL_TRY(plan_bank(*banks[b], compiled[b], matrix.n_rows, kMaxTabulatedTotal / n_banks)));
    bins.push_back(VOSTREL_TRY(bin_plan(plans.back(), maps[b], matrix.columns.size())));
  }
  for (std::size_t b = 0; b < n_banks; ++b) {
    plan_of.push_back(&plans[b]);
    bins_of.push_back(&bins[b]);
  }
  return score_planned_banks(banks, plan_of, bins_of, maps, matrix, out);
}

Result<void> score_compiled_banks(std::span<const TableBank* const> banks,
                                  std::span<const CompiledBank* const> compiled,
                                  std::span<const std::span<const CellMap>> maps, const BinnedMatrix& matrix,
                                  std::span<float> out) {
  const std::size_t n_banks = banks.size();
  VOSTREL_CHECK(check_banks_out(banks, maps, matrix, out));
  if (compiled.size() != n_banks) return fail(internal_error("compiled bank count differs from the bank count"));
  if (n_banks == 0) return {};
  VOSTREL_CHECK(check_matrix_layout(matrix));
  for (std::size_t b = 0; b < n_banks; ++b) {
    VOSTREL_CHECK(check_bank_maps(*banks[b], maps[b]));
    VOSTREL_CHECK(check_compiled(*banks[b], *compiled[b], maps[b], matrix));
  }
  std::vector<CallPlan> calls;
  VOSTREL_CHECK(try_resize(calls, n_banks, "table plan"));
  std::vector<const BankPlan*> plan_of;
  std::vector<const BinPlan*> bins_of;
  VOSTREL_CHECK(try_reserve(plan_of, n_banks, "table plan"));
  VOSTREL_CHECK(try_reserve(bins_of, n_banks, "table plan"));
  for (std::size_t b = 0; b < n_banks; ++b) {
    VOSTREL_CHECK(
        plan_call(*banks[b], *compiled[b], maps[b], matrix.n_rows, kMaxTabulatedTotal / n_banks, calls[b]));
    plan_of.push_back(&calls[b].plan_of(*compiled[b]));
    bins_of.push_back(&calls[b].bins_of(*compiled[b]));
  }
  return score_planned_banks(banks, plan_of, bins_of, maps, matrix, out);
}

Result<double> compiled_effect_value(const TableBank& bank, const CompiledBank& compiled, std::size_t e,
                                     std::span<const std::uint32_t> x_cells) {
  if (e < bank.tables.size()) {
    double v = 0.0;
    const std::optional<TablePlan>& tp = compiled.plan.tables[e];
    if (tp && plan_value(*tp, x_cells, v)) return v;
    return bank.tables[e].value_at_cells(x_cells);
  }
  const std::size_t f = e - bank.tables.size();
  const FactoredEffect& effect = bank.factored[f];
  if (const FactoredTable* ft = compiled.plan.factored_tables[f]) {
    double v = 0.0;
    if (plan_value(ft->plan, x_cells, v)) return v;
  }
  if (const std::optional<CompiledFactored>& cf = compiled.factored[f]) return compiled_value_at_cells(*cf, effect, x_cells);
  return effect.value_at_cells(x_cells);
}

Result<void> score_bank_into(const TableBank& bank, std::span<const CatEncoder> encoders, const BinnedMatrix& matrix,
                             std::span<double> out) {
  if (out.size() != matrix.n_rows) {
    return fail(CoreError::shape_mismatch(str_cat("out len ", out.size(), " != n_rows ", matrix.n_rows)));
  }
  VOSTREL_CHECK(check_matrix_layout(matrix));
  const std::vector<CellMap> maps =
      VOSTREL_TRY(build_cell_maps(bank.merged_grids, encoders, matrix.grids, matrix.provenance));
  return score_bank_with_cell_maps(bank, maps, matrix, out);
}

Result<void> score_banks_rows(std::span<const TableBank* const> banks, std::span<const CatEncoder> encoders,
                              const BinnedMatrix& matrix, std::span<const std::uint32_t> rows,
                              std::span<double> out) {
  const std::size_t n_banks = banks.size();
  if ((n_banks != 0 && rows.size() > kU64Max / n_banks) || out.size() != rows.size() * n_banks) {
    return fail(CoreError::shape_mismatch(
        str_cat("score_banks_rows out len ", out.size(), " != rows ", rows.size(), " x banks ", n_banks)));
  }
  if (n_banks == 0) return {};
  const std::vector<BorderGrid>& grid = banks[0]->merged_grids;
  for (std::size_t b = 1; b < n_banks; ++b) {
    if (!(banks[b]->merged_grids == grid)) {
      return fail(CoreError::shape_mismatch(
          str_cat("score_banks_rows bank ", b, " does not share the first bank's grid")));
    }
  }
  VOSTREL_CHECK(check_matrix_layout(matrix));
  const std::vector<CellMap> maps = VOSTREL_TRY(build_cell_maps(grid, encoders, matrix.grids, matrix.provenance));
  auto compiled = VOSTREL_TRY(compile_factored_effects(banks));
  std::vector<BankPlan> plans;
  VOSTREL_CHECK(try_reserve(plans, n_banks, "table plan"));
  std::uint64_t work = 0;
  for (std::size_t b = 0; b < n_banks; ++b) {
    plans.push_back(VOSTREL_TRY(plan_bank(*banks[b], compiled[b], rows.size())));
    const std::uint64_t w = std::uint64_t{banks[b]->tables.size()} + banks[b]->factored.size() + 1;
    if (work > kU64Max - w) return fail(internal_error("score_banks_rows work count overflowed"));
    work += w;
  }

  const std::size_t n = rows.size();
  const std::size_t chunk = bank_chunk_rows(n, work, parallel::current_num_threads());
  const std::size_t n_chunks = (n + chunk - 1) / chunk;
  const std::size_t stride = maps.size();
  return parallel::try_for_each(n_chunks, [&](std::size_t c) -> Result<void> {
    VOSTREL_CHECK(parallel::check_interrupt());
    const std::size_t lo = c * chunk;
    const std::size_t len = std::min(chunk, n - lo);
    const std::span<const std::uint32_t> ids = rows.subspan(lo, len);
    std::vector<std::uint32_t> x_cells;
    std::vector<double> acc;
    VOSTREL_CHECK(try_resize(x_cells, len * stride, "table scoring", 0u));
    VOSTREL_CHECK(try_resize(acc, len, "table scoring", 0.0));
    const auto row_of = [&](std::size_t i) -> Result<std::size_t> {
      if (ids[i] >= matrix.n_rows) {
        return fail(CoreError::invalid_input(
            str_cat("score_banks_rows row ", ids[i], " escapes ", matrix.n_rows, " rows")));
      }
      return ids[i];
    };
    VOSTREL_CHECK(fill_chunk_cells(matrix.columns, maps, len, stride, row_of, x_cells));
    for (std::size_t b = 0; b < n_banks; ++b) {
      VOSTREL_CHECK(score_chunk(*banks[b], plans[b], x_cells, stride, len, acc));
      for (std::size_t i = 0; i < len; ++i) out[(lo + i) * n_banks + b] = acc[i];
    }
    return {};
  });
}

}  // namespace vostrel
