/*
 * Derives an ordered list of cuts for each raw feature by merging neighbouring axis positions
 * bottom-up and reading the merges backwards. A task pairs a raw feature with a pass: passes 0 and
 * 1 use one half of the selection rows each, pass 2 uses them all, and pseudo rows join every
 * pass. run_task buckets the rows by position, sums weight and weighted value per table and cross
 * cell, then merges at the lowest Ward cost. Axis orders and pass weights must be ready before
 * master_cuts starts its workers, which share a task counter and a stop flag but own their
 * buffers.
 */
#include "banding/master_cuts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel::banding {

namespace {

// Up to this many cross cells a table is summed in a flat array, which at 2^20 pairs of doubles
// takes 16 MiB per worker; beyond it the rows are sorted by cell instead.
constexpr std::uint64_t kDenseCrossCells = std::uint64_t{1} << 20;

// Sort key of a level mean: NaN (sums that overflowed) sorts with the massless
// levels, so the comparator stays a strict weak order.
double mean_rank(double mean) { return std::isnan(mean) ? std::numeric_limits<double>::infinity() : mean; }

}  // namespace

// Returns the position of each cell, not the cell at each position. Cell 0 keeps position 0 and
// the others are ranked by their mass-weighted mean target. With means 0.5, none and 0.2 for cells
// 1 to 3, the result is {0, 2, 3, 1}: the level without mass goes last.
Result<std::vector<std::uint32_t>> build_axis_order(std::uint64_t raw, std::span<const std::uint64_t> cell_counts,
                                                    std::span<const std::optional<AxisId>> templates,
                                                    std::span<const std::vector<std::uint32_t>> cells,
                                                    std::span<const double> mass, std::span<const double> target) {
  const std::uint64_t n = VOSTREL_TRY(banding_index(cell_counts, raw, kCellCountName)).get();
  const std::optional<AxisId>& axis = VOSTREL_TRY(banding_index(templates, raw, kAxisTemplateName)).get();
  if (n > std::uint64_t{UINT32_MAX} + 1) return fail(banding_index_error("level position"));
  std::vector<std::uint32_t> order;
  VOSTREL_CHECK(try_resize(order, static_cast<std::size_t>(n), "axis order", std::uint32_t{0}));
  for (std::size_t c = 0; c < order.size(); ++c) order[c] = static_cast<std::uint32_t>(c);
  // The identity order stands for axes without a template or joint_channels. It also covers n = 0,
  // which must return before n - 1 is computed below.
  if (!axis || n < 4 || !axis->joint_channels) return order;

  const std::vector<std::uint32_t>& column = VOSTREL_TRY(banding_index(cells, raw, "row cells")).get();
  std::vector<double> level_mass, level_value;
  VOSTREL_CHECK(try_resize(level_mass, static_cast<std::size_t>(n), "level mass", 0.0));
  VOSTREL_CHECK(try_resize(level_value, static_cast<std::size_t>(n), "level mass", 0.0));
  const std::size_t n_rows = std::min({column.size(), mass.size(), target.size()});
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::uint32_t c = column[i];
    if (c >= n) return fail(banding_index_error("level mass"));
    level_mass[c] += mass[i];
    level_value[c] += mass[i] * target[i];
  }
  std::vector<std::pair<double, std::uint32_t>> levels;  // (rank of the mean, cell)
  VOSTREL_CHECK(try_reserve(levels, static_cast<std::size_t>(n - 1), "axis order"));
  for (std::uint32_t c = 1; c < n; ++c) {
    const double mean = level_mass[c] > 0.0 ? level_value[c] / level_mass[c] : std::numeric_limits<double>::infinity();
    levels.emplace_back(mean_rank(mean), c);
  }
  // Levels were added in cell order, so the stable sort leaves equal means, and all massless
  // levels, in ascending cell order.
  std::stable_sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t p = 0; p < levels.size(); ++p) {
    const std::uint32_t c = levels[p].second;
    if (c >= order.size()) return fail(banding_index_error("level position"));
    order[c] = static_cast<std::uint32_t>(p + 1);
  }
  return order;
}

// Builds the column of a resampled row set: entry i is the cell of row draws[i]. Draw order is
// kept and a row drawn twice appears twice, so {7, 8, 9} with draws {2, 0, 2} gives {9, 7, 9}.
Result<std::vector<std::uint32_t>> gather_row_cells(std::span<const std::uint32_t> column,
                                                    std::span<const std::uint64_t> draws) {
  std::vector<std::uint32_t> out;
  VOSTREL_CHECK(try_reserve(out, draws.size(), "row cells"));
  for (const std::uint64_t r : draws) {
    if (r >= column.size()) return fail(banding_index_error("row cell"));
    out.push_back(column[static_cast<std::size_t>(r)]);
  }
  return out;
}

namespace {

// Index of the key in list[from..] by binary search, or none.
std::optional<std::size_t> find_key(const MasterGroup& list, std::size_t from, const CrossKey& key) {
  // Needs keys in ascending order. The returned index counts from the start of the list, not from
  // `from`.
  const auto it = std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(from), list.end(), key,
                                   [](const CrossEntry& e, const CrossKey& k) { return e.key < k; });
  if (it == list.end() || it->key != key) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin());
}

// The rise in weighted squared error when two entries share one mean instead of keeping their own.
// With (w, s) of (1, 2) and (1, 0) it is 4 + 0 - 4 / 2 = 2; entries with equal means cost nothing,
// up to rounding.
double ward_term(const CrossEntry& a, const CrossEntry& b) {
  if (!(a.w > 0.0) || !(b.w > 0.0)) return 0.0;  // zero, negative or NaN weight
  const double s = a.s + b.s;
  return (a.s * a.s / a.w + b.s * b.s / b.w) - s * s / (a.w + b.w);
}

// Chooses binary search over a linear walk: 3 entries against 49 qualify, 3 against 48 do not.
bool small_against(std::size_t shorter, std::size_t longer) { return shorter * 16 < longer; }

}  // namespace

// Sums ward_term over the keys both groups hold. A key found in one group alone adds nothing, so
// merging with an empty group costs 0. Both groups must be in ascending key order, or matches are
// missed.
Result<double> merge_cost(std::span<const MasterGroup> groups, std::uint64_t i, std::uint64_t j) {
  if (i >= groups.size() || j >= groups.size()) return fail(banding_index_error("master group"));
  const MasterGroup& gi = groups[static_cast<std::size_t>(i)];
  const MasterGroup& gj = groups[static_cast<std::size_t>(j)];
  double cost = 0.0;
  const bool i_short = gi.size() <= gj.size();
  const MasterGroup& shorter = i_short ? gi : gj;
  const MasterGroup& longer = i_short ? gj : gi;
  // The terms are taken in key order, i's entry first, on both walks.
  auto add = [&](const CrossEntry& from_short, const CrossEntry& from_long) {
    cost += i_short ? ward_term(from_short, from_long) : ward_term(from_long, from_short);
  };
  if (small_against(shorter.size(), longer.size())) {
    std::size_t from = 0;
    for (const CrossEntry& e : shorter) {
      const auto hit = find_key(longer, from, e.key);
      if (!hit) continue;
      add(e, longer[*hit]);
      // Keys ascend in both lists, so the next match can only lie behind this one and the search
      // range shrinks with each hit.
      from = *hit + 1;
    }
    return cost;
  }
  std::size_t a = 0, b = 0;
  while (a < gi.size() && b < gj.size()) {
    if (gi[a].key < gj[b].key) {
      ++a;
    } else if (gj[b].key < gi[a].key) {
      ++b;
    } else {
      cost += ward_term(gi[a], gj[b]);
      ++a;
      ++b;
    }
  }
  return cost;
}

// Makes one task per pass for each raw feature that occurs in a table. Features with more tables
// come first, so the longer tasks tend to start early and not hold up the end of the run. If
// feature 0 has 1 table and feature 1 has 3, feature 1 gets the first three tasks.
std::vector<CutTask> make_cut_tasks(std::span<const std::vector<RawTable>> raw_tables) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> used;  // (tables, raw)
  for (std::size_t r = 0; r < raw_tables.size(); ++r)
    if (!raw_tables[r].empty()) used.emplace_back(raw_tables[r].size(), r);
  std::vector<CutTask> tasks;
  tasks.reserve(used.size() * kCutPasses);
  for (const auto& [tables, raw] : used)
    for (std::uint64_t pass = 0; pass < kCutPasses; ++pass) tasks.push_back({pass, raw});
  // The comparator falls back to pass and then raw, so no two tasks tie and the list is the same
  // on every run.
  std::stable_sort(tasks.begin(), tasks.end(), [&](const CutTask& a, const CutTask& b) {
    const std::size_t ta = raw_tables[a.raw].size(), tb = raw_tables[b.raw].size();
    if (ta != tb) return ta > tb;
    if (a.pass != b.pass) return a.pass < b.pass;
    return a.raw < b.raw;
  });
  return tasks;
}

// Total selection weight per pass. Weights {1, 2, 4} with halves {0, 1, 0} give {5, 2, 7}. A row
// with no half, or a half above 1, counts in pass 2 alone, which matches the rows collect_rows
// admits.
std::array<double, kCutPasses> pass_weights(std::span<const std::uint8_t> half_of, std::span<const double> weights) {
  std::array<double, kCutPasses> w = {0.0, 0.0, 0.0};
  for (std::size_t r = 0; r < weights.size(); ++r) {
    if (r < half_of.size() && half_of[r] <= 1) w[half_of[r]] += weights[r];
    w[2] += weights[r];
  }
  return w;
}

// Spreads a fixed share of the pass weight evenly over the pseudo rows: weight 100, share 0.1 and
// 50 rows give 0.2 per row. The pseudo rows thus keep the same relative mass in a half pass as in
// the full one.
double pass_pseudo_weight(double pass_weight, double pseudo_share, std::uint64_t pseudo_rows) {
  return pass_weight * pseudo_share / static_cast<double>(std::max<std::uint64_t>(pseudo_rows, 1));
}

namespace {

// A cross axis with its row-cell columns resolved once per table (empty when
// the raw feature has no column, so every row read fails "row cell").
struct CrossAxis {
  // The radix of this axis in the cross cell number; digits must stay below it.
  std::uint64_t cells = 0;
  std::span<const std::uint32_t> selection;
  std::span<const std::uint32_t> pseudo;
};

// The rows one raw table reads: selection weights and its values per row set.
struct TableRows {
  // Row ids below n_sel are selection rows; id n_sel + j is pseudo row j.
  std::uint64_t n_sel = 0;
  std::span<const double> selection_weights;
  std::span<const float> selection_values;
  std::span<const float> pseudo_values;
  double pseudo_weight = 0.0;
};

// One row's share in a cross cell; v is the plain value, not yet multiplied by w.
struct Contribution {
  std::uint64_t cell = 0;
  double w = 0.0;
  float v = 0.0f;
};

// Like Contribution, but s already holds w times the value, so triples of one cell can simply be
// added.
struct Triple {
  std::uint64_t cell = 0;
  double w = 0.0;
  double s = 0.0;
};

// One worker slot's buffers, reused across its tasks.
struct Scratch {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (position, row id)
  // Rows of position p are order[start[p]] up to, but not including, order[start[p + 1]].
  std::vector<std::uint64_t> start;
  std::vector<std::uint32_t> order;
  std::vector<MasterGroup> groups;
  // All zero between positions, as are the flags in touched_flag; accumulate_table relies on this
  // and restores it.
  std::vector<std::pair<double, double>> dense;
  std::vector<std::uint8_t> touched_flag;
  std::vector<std::uint32_t> touched;
  std::vector<Triple> triples;
  // Surviving positions in ascending order during the merge; bucket_rows borrows the buffer
  // earlier as its write cursor.
  std::vector<std::uint64_t> alive;
  // cost[i] belongs to the pair alive[i] and alive[i + 1], so it is one shorter than alive.
  std::vector<double> cost;
  // The right-hand position of each merge, in merge order.
  std::vector<std::uint32_t> absorbed;
  MasterGroup merged;
};

// The contribution of one row id: (cross cell, weight, value). Runs once per
// row and table, so it reports a failure as the name of the list it indexed
// out of range (nullptr on success) instead of building a Result.
inline const char* row_contribution(const TableRows& rows, std::span<const CrossAxis> cross, std::uint64_t row,
                                    Contribution& out) {
  const bool selection = row < rows.n_sel;
  const std::uint64_t r = selection ? row : row - rows.n_sel;
  if (selection) {
    if (r >= rows.selection_weights.size()) return "selection weight";
    if (r >= rows.selection_values.size()) return "selection value";
    out.w = rows.selection_weights[r];
    out.v = rows.selection_values[r];
  } else {
    if (r >= rows.pseudo_values.size()) return "pseudo value";
    out.w = rows.pseudo_weight;
    out.v = rows.pseudo_values[r];
  }
  out.cell = 0;
  for (const CrossAxis& axis : cross) {
    const std::span<const std::uint32_t> column = selection ? axis.selection : axis.pseudo;
    if (r >= column.size()) return "row cell";
    const std::uint32_t digit = column[r];
    // A digit beyond its radix would alias another cross cell.
    if (digit >= axis.cells) return "cross cell";
    // Mixed-radix number with the first cross axis most significant: digits 2 and 1 on axes of 3
    // and 4 cells give 2 * 4 + 1 = 9. A table without cross axes puts every row in cell 0.
    out.cell = out.cell * axis.cells + digit;
  }
  return nullptr;
}

Result<void> collect_rows(const MasterCutsInputs& in, const CutTask& task, std::span<const std::uint32_t> order,
                          Scratch& sc) {
  // Both row sets go into one id space, selection rows first and pseudo rows after them, so later
  // steps need a single 32-bit id per row.
  const std::uint64_t n_sel = in.selection->n_rows();
  const std::uint64_t n_pseudo = in.pseudo->n_rows();
  sc.pairs.clear();
  VOSTREL_CHECK(try_reserve(sc.pairs, static_cast<std::size_t>(n_sel + n_pseudo), "master rows"));
  auto keep = [&](const BandRows& rows, std::uint64_t r, std::uint64_t id) -> Result<void> {
    if (task.raw >= rows.cells.size() || r >= rows.cells[task.raw].size())
      return fail(banding_index_error("row cell"));
    const std::uint32_t c = rows.cells[task.raw][r];
    if (c >= order.size()) return fail(banding_index_error("master position"));
    const std::uint32_t p = order[c];
    // Position 0 never takes part in the merge, so its rows are dropped before bucketing.
    if (p == 0) return {};
    if (id > UINT32_MAX) return fail(banding_index_error("master row"));
    sc.pairs.emplace_back(p, static_cast<std::uint32_t>(id));
    return {};
  };
  for (std::uint64_t r = 0; r < n_sel; ++r) {
    const bool admitted = task.pass == 2 || (r < in.half_of.size() && in.half_of[r] == task.pass);
    if (admitted) VOSTREL_CHECK(keep(*in.selection, r, r));
  }
  for (std::uint64_t j = 0; j < n_pseudo; ++j) VOSTREL_CHECK(keep(*in.pseudo, j, n_sel + j));
  return {};
}

// Counting sort of the collected rows by position; collection order is kept
// inside a position.
Result<void> bucket_rows(std::uint64_t n, Scratch& sc) {
  sc.start.clear();
  VOSTREL_CHECK(try_resize(sc.start, static_cast<std::size_t>(n) + 1, "master bucket", std::uint64_t{0}));
  for (const auto& [p, id] : sc.pairs) {
    if (p >= n) return fail(banding_index_error("master group"));
    // Counting one slot up makes the running sum below yield start offsets. Positions 1, 2, 1 with
    // n = 3 end as {0, 0, 2, 3}: position 1 owns slots 0 and 1, position 2 owns slot 2.
    ++sc.start[p + 1];
  }
  for (std::size_t p = 1; p < sc.start.size(); ++p) sc.start[p] += sc.start[p - 1];
  VOSTREL_CHECK(try_resize(sc.order, sc.pairs.size(), "master order", std::uint32_t{0}));
  std::vector<std::uint64_t>& cursor = sc.alive;  // free until the merge starts
  // The last entry of start is the total, not the start of a position, so it is left out.
  cursor.assign(sc.start.begin(), sc.start.end() - 1);
  for (const auto& [p, id] : sc.pairs) {
    if (p >= cursor.size()) return fail(banding_index_error("master bucket"));
    const std::uint64_t at = cursor[p]++;
    if (at >= sc.order.size()) return fail(banding_index_error("master order"));
    sc.order[at] = id;
  }
  return {};
}

Result<void> append_entry(MasterGroup& group, std::uint64_t t, std::uint64_t cell, double w, double s) {
  // Requests room only when the group is full, and then about twice the size (1, 3, 7, ...), so
  // appending stays cheap on average.
  VOSTREL_CHECK(try_reserve(group, group.size() + 1 > group.capacity() ? 2 * group.size() + 1 : group.capacity(),
                            "master group"));
  group.push_back({{t, cell}, w, s});
  return {};
}

// Adds one raw table's (w, w·v) per cross cell to every group, touched cells ascending.
Result<void> accumulate_table(const MasterCutsInputs& in, const RawTable& rt, const CutTask& task, std::uint64_t n,
                              double pseudo_weight, Scratch& sc) {
  const BandSource& src = *rt.source;
  const std::size_t k_axes = std::min(src.raw_ids.size(), src.cells.size());
  std::optional<std::size_t> master;
  // The first axis that carries the task's feature is the one being cut; every other axis, even
  // one of the same feature, becomes a cross axis.
  for (std::size_t k = 0; k < k_axes && !master; ++k)
    if (src.raw_ids[k] == task.raw) master = k;
  if (!master) return fail(banding_index_error("raw tables"));
  std::vector<CrossAxis> cross;
  std::uint64_t n_cross = 1;
  for (std::size_t k = 0; k < k_axes; ++k) {
    if (k == *master) continue;
    const std::uint64_t raw = src.raw_ids[k];
    CrossAxis axis{src.cells[k], {}, {}};
    if (raw < in.selection->cells.size()) axis.selection = in.selection->cells[raw];
    if (raw < in.pseudo->cells.size()) axis.pseudo = in.pseudo->cells[raw];
    cross.push_back(axis);
    // UINT64_MAX marks an overflow and is refused below, since cell numbers could no longer be
    // told apart.
    if (__builtin_mul_overflow(n_cross, src.cells[k], &n_cross)) n_cross = UINT64_MAX;
  }
  if (n_cross == UINT64_MAX) return fail(banding_index_error("cross cell"));
  const std::uint64_t t = rt.ordinal;
  if (t >= in.selection_values.size()) return fail(banding_index_error("selection values"));
  if (t >= in.pseudo_values.size()) return fail(banding_index_error("pseudo values"));
  const TableRows rows{in.selection->n_rows(), in.selection->weights, in.selection_values[t], in.pseudo_values[t],
                       pseudo_weight};

  const bool dense = n_cross <= kDenseCrossCells;
  // The arrays only grow, so a smaller table reuses the front of those sized for a larger one.
  if (dense && sc.dense.size() < n_cross) {
    VOSTREL_CHECK(try_resize(sc.dense, static_cast<std::size_t>(n_cross), "cross cell", std::pair{0.0, 0.0}));
    VOSTREL_CHECK(try_resize(sc.touched_flag, static_cast<std::size_t>(n_cross), "cross cell", std::uint8_t{0}));
  }
  for (std::uint64_t p = 1; p < n; ++p) {
    const std::uint64_t lo = sc.start[p], hi = sc.start[p + 1];
    if (lo == hi) continue;
    MasterGroup& group = sc.groups[p];
    if (dense) {
      sc.touched.clear();
      for (std::uint64_t at = lo; at < hi; ++at) {
        Contribution c;
        if (const char* bad = row_contribution(rows, cross, sc.order[at], c)) return fail(banding_index_error(bad));
        if (c.cell >= sc.dense.size() || c.cell > UINT32_MAX) return fail(banding_index_error("cross cell"));
        auto& [w, s] = sc.dense[c.cell];
        w += c.w;
        s += c.w * static_cast<double>(c.v);
        if (!sc.touched_flag[c.cell]) {
          sc.touched_flag[c.cell] = 1;
          VOSTREL_CHECK(try_reserve(sc.touched, sc.touched.size() + 1 > sc.touched.capacity()
                                                    ? 2 * sc.touched.size() + 1
                                                    : sc.touched.capacity(),
                                    "cross cell"));
          sc.touched.push_back(static_cast<std::uint32_t>(c.cell));
        }
      }
      // Entries must enter the group in ascending cell order for find_key and the merge walks.
      // Sorting just the touched cells avoids scanning the whole array.
      std::sort(sc.touched.begin(), sc.touched.end());
      VOSTREL_CHECK(try_reserve(group, group.size() + sc.touched.size(), "master group"));
      for (const std::uint32_t cell : sc.touched) {
        group.push_back({{t, cell}, sc.dense[cell].first, sc.dense[cell].second});
        // Clearing just the touched cells restores the all-zero state at a cost tied to the rows
        // read. An error return above skips this, but it also ends merge_bands and with it the
        // scratch buffers.
        sc.dense[cell] = {0.0, 0.0};
        sc.touched_flag[cell] = 0;
      }
    } else {
      sc.triples.clear();
      VOSTREL_CHECK(try_reserve(sc.triples, static_cast<std::size_t>(hi - lo), "cross cell"));
      for (std::uint64_t at = lo; at < hi; ++at) {
        Contribution c;
        if (const char* bad = row_contribution(rows, cross, sc.order[at], c)) return fail(banding_index_error(bad));
        sc.triples.push_back({c.cell, c.w, c.w * static_cast<double>(c.v)});
      }
      // Stability keeps the rows of a cell in collection order, so the sums add up in the same
      // order as on the dense path.
      std::stable_sort(sc.triples.begin(), sc.triples.end(),
                       [](const Triple& a, const Triple& b) { return a.cell < b.cell; });
      for (std::size_t i = 0; i < sc.triples.size();) {
        double w = 0.0, s = 0.0;
        const std::uint64_t cell = sc.triples[i].cell;
        for (; i < sc.triples.size() && sc.triples[i].cell == cell; ++i) {
          w += sc.triples[i].w;
          s += sc.triples[i].s;
        }
        VOSTREL_CHECK(append_entry(group, t, cell, w, s));
      }
    }
  }
  return {};
}

// Strict test: two equal neighbouring keys also count as out of order.
bool ascending_keys(const MasterGroup& group) {
  for (std::size_t i = 1; i < group.size(); ++i)
    if (!(group[i - 1].key < group[i].key)) return false;
  return true;
}

// Folds R's entries into L's; equal keys add. R ends empty.
Result<void> merge_groups(MasterGroup& left, MasterGroup& right, MasterGroup& merged) {
  MasterGroup& shorter = left.size() <= right.size() ? left : right;
  MasterGroup& longer = left.size() <= right.size() ? right : left;
  if (small_against(shorter.size(), longer.size())) {
    // When every key of the short list is in the long one, add in place.
    bool all_found = true;
    std::size_t from = 0;
    // This first pass only looks. If a key were missing after some entries had been added, the
    // full merge below would count those entries twice.
    for (const CrossEntry& e : shorter) {
      const auto hit = find_key(longer, from, e.key);
      if (!hit) {
        all_found = false;
        break;
      }
      from = *hit + 1;
    }
    if (all_found) {
      from = 0;
      for (const CrossEntry& e : shorter) {
        // The pass above found every key, so the result can be dereferenced without a test.
        const std::size_t at = *find_key(longer, from, e.key);
        longer[at].w += e.w;
        longer[at].s += e.s;
        from = at + 1;
      }
      // The sum was built in the longer list; the swap brings it to the left group, which is the
      // one that survives.
      if (&longer != &left) std::swap(left, right);
      right.clear();
      return {};
    }
  }
  merged.clear();
  VOSTREL_CHECK(try_reserve(merged, left.size() + right.size(), "master group"));
  std::size_t a = 0, b = 0;
  while (a < left.size() || b < right.size()) {
    // The end of the right list is tested first, so neither list is read past its last entry.
    if (b == right.size() || (a < left.size() && left[a].key < right[b].key)) {
      merged.push_back(left[a++]);
    } else if (a == left.size() || right[b].key < left[a].key) {
      merged.push_back(right[b++]);
    } else {
      merged.push_back({left[a].key, left[a].w + right[b].w, left[a].s + right[b].s});
      ++a;
      ++b;
    }
  }
  // The old left storage moves into the scratch list and serves the next merge.
  std::swap(left, merged);
  right.clear();
  return {};
}

// Merges the cheapest neighbouring pair until one group is left, then returns the absorbed
// positions last merge first. With n = 5 and merges 1+2, 3+4, 1+3, the absorbed list is 2, 4, 3
// and the result 3, 4, 2, so the first cut parts {1, 2} from {3, 4}. Any prefix of k cuts
// therefore gives k + 1 nested bands. Needs n >= 3, as n - 2 is unsigned.
Result<std::vector<std::uint32_t>> greedy_merge(std::uint64_t n, Scratch& sc) {
  std::vector<MasterGroup>& groups = sc.groups;
  sc.alive.clear();
  sc.cost.clear();
  sc.absorbed.clear();
  VOSTREL_CHECK(try_reserve(sc.alive, static_cast<std::size_t>(n - 1), "alive group"));
  VOSTREL_CHECK(try_reserve(sc.cost, static_cast<std::size_t>(n - 2), "merge cost"));
  VOSTREL_CHECK(try_reserve(sc.absorbed, static_cast<std::size_t>(n - 2), "master cuts"));
  for (std::uint64_t p = 1; p < n; ++p) sc.alive.push_back(p);
  for (std::size_t i = 0; i + 1 < sc.alive.size(); ++i)
    sc.cost.push_back(VOSTREL_TRY(merge_cost(groups, sc.alive[i], sc.alive[i + 1])));
  while (sc.alive.size() >= 2) {
    std::size_t a = 0;
    // The strict comparison leaves equal costs with the leftmost pair.
    for (std::size_t i = 1; i < sc.cost.size(); ++i)
      if (sc.cost[a] > sc.cost[i]) a = i;
    if (a + 1 >= sc.alive.size()) return fail(banding_index_error("alive group"));
    const std::uint64_t l = sc.alive[a], r = sc.alive[a + 1];
    if (l >= groups.size() || r >= groups.size()) return fail(banding_index_error("master group"));
    VOSTREL_CHECK(merge_groups(groups[l], groups[r], sc.merged));
    sc.absorbed.push_back(static_cast<std::uint32_t>(r));
    // Dropping alive[a + 1] and cost[a] together keeps the two lists aligned. The cost of the next
    // pair slides into slot a, where it is out of date because its left group has just grown.
    sc.alive.erase(sc.alive.begin() + static_cast<std::ptrdiff_t>(a + 1));
    sc.cost.erase(sc.cost.begin() + static_cast<std::ptrdiff_t>(a));
    // Only pairs that touch the merged group change, so at most two costs are computed anew per
    // merge.
    if (a > 0) sc.cost[a - 1] = VOSTREL_TRY(merge_cost(groups, sc.alive[a - 1], sc.alive[a]));
    if (a + 1 < sc.alive.size()) {
      if (a >= sc.cost.size()) return fail(banding_index_error("merge cost"));
      sc.cost[a] = VOSTREL_TRY(merge_cost(groups, sc.alive[a], sc.alive[a + 1]));
    }
  }
  return std::vector<std::uint32_t>(sc.absorbed.rbegin(), sc.absorbed.rend());
}

Result<CutList> run_task(const MasterCutsInputs& in, const CutTask& task, Scratch& sc) {
  if (task.pass >= kCutPasses) return fail(banding_index_error("cut pass"));
  const std::uint64_t n = VOSTREL_TRY(banding_index(in.cell_counts, task.raw, kCellCountName)).get();
  const std::vector<std::uint32_t>& order = VOSTREL_TRY(banding_index(in.axis_orders, task.raw, "axis order")).get();
  const std::vector<RawTable>& tables = VOSTREL_TRY(banding_index(in.raw_tables, task.raw, "raw tables")).get();
  CutList out{task.pass, task.raw, {}};
  // With position 0 set apart, fewer than 3 cells leave at most one position, so there is nothing
  // to cut.
  if (n < 3) return out;
  if (n > std::uint64_t{UINT32_MAX}) return fail(banding_index_error("master position"));
  const double pseudo_weight =
      pass_pseudo_weight(in.pass_weight[static_cast<std::size_t>(task.pass)], in.pseudo_share, in.pseudo_rows);
  VOSTREL_CHECK(collect_rows(in, task, order, sc));
  VOSTREL_CHECK(bucket_rows(n, sc));
  // Groups of the previous task still hold entries, the first one all of its merged sums, and
  // would leak into this task. Clearing them keeps their capacity for reuse.
  for (MasterGroup& g : sc.groups) g.clear();
  VOSTREL_CHECK(try_resize(sc.groups, static_cast<std::size_t>(n), "master group"));
  for (const RawTable& rt : tables) VOSTREL_CHECK(accumulate_table(in, rt, task, n, pseudo_weight, sc));
  // Each table adds its cells in ascending order, so a group is out of order only if the tables
  // did not come by ascending ordinal. The merge needs sorted keys, hence the check before it.
  for (MasterGroup& g : sc.groups)
    if (!ascending_keys(g))
      std::stable_sort(g.begin(), g.end(), [](const CrossEntry& a, const CrossEntry& b) { return a.key < b.key; });
  out.cuts = VOSTREL_TRY(greedy_merge(n, sc));
  return out;
}

}  // namespace

// The loop of one worker: take the next task number, run it, repeat. The stop flag is read between
// tasks, so a task already running is completed first. Each list carries its pass and feature, so
// it does not matter which worker made it.
Result<std::vector<CutList>> merge_bands(const MasterCutsInputs& in, std::atomic<std::uint64_t>& next_task,
                                         const std::atomic<bool>& stop) {
  Scratch sc;
  std::vector<CutList> lists;
  while (!stop.load(std::memory_order_relaxed)) {
    // The atomic increment alone gives each worker a different task; no other data is passed
    // through the counter, so relaxed order is enough.
    const std::uint64_t i = next_task.fetch_add(1, std::memory_order_relaxed);
    if (i >= in.tasks.size()) break;
    CutList list = VOSTREL_TRY(run_task(in, in.tasks[static_cast<std::size_t>(i)], sc));
    VOSTREL_CHECK(try_reserve(lists, lists.size() + 1 > lists.capacity() ? 2 * lists.size() + 1 : lists.capacity(),
                              "master cuts"));
    lists.push_back(std::move(list));
  }
  return lists;
}

// Runs one merge_bands loop per thread and files the lists by pass and raw feature. Features
// without a task, or with fewer than 3 cells, end up with an empty list.
Result<MasterCuts> master_cuts(const MasterCutsInputs& in) {
  if (in.selection == nullptr || in.pseudo == nullptr) return fail(internal_error("banding: master cuts without rows"));
  std::atomic<std::uint64_t> next_task{0};
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  std::optional<CoreError> failure;
  const std::size_t slots = std::max<std::size_t>(parallel::current_num_threads(), 1);
  auto per_slot = VOSTREL_TRY(parallel::collect(slots, [&](std::size_t) -> Result<std::vector<CutList>> {
    VOSTREL_CHECK(parallel::check_interrupt());
    if (stop.load(std::memory_order_relaxed)) return std::vector<CutList>{};
    auto lists = merge_bands(in, next_task, stop);
    if (lists) return lists;
    {
      std::lock_guard lock(failure_lock);
      // Keeps the first failure to take the lock; later ones are dropped.
      if (!failure) failure = std::move(lists).error();
    }
    // Tells the other workers to take no further task. This slot then returns an empty success,
    // and the stored failure is raised after all slots have ended.
    stop.store(true, std::memory_order_relaxed);
    return std::vector<CutList>{};
  }));
  // Must come before the lists are filed, because after a stop some tasks have no list and the
  // result would be incomplete.
  if (failure) return fail(std::move(*failure));

  MasterCuts out;
  for (auto& by_raw : out.by_pass) VOSTREL_CHECK(try_resize(by_raw, in.cell_counts.size(), "master cuts"));
  for (auto& lists : per_slot)
    for (CutList& list : lists) {
      if (list.pass >= kCutPasses || list.raw >= in.cell_counts.size()) return fail(banding_index_error("cut pass"));
      // Tasks from make_cut_tasks differ in pass or feature, so each list has its own slot and the
      // outcome does not depend on how the work was shared out.
      out.by_pass[static_cast<std::size_t>(list.pass)][static_cast<std::size_t>(list.raw)] = std::move(list.cuts);
    }
  return out;
}

}  // namespace vostrel::banding
