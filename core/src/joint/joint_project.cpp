/*
 * Splits every two-feature table into an intercept, a shift per row, a shift per column and a
 * remainder, by weighted least squares under that pair's joint cell weights. A ledger built once
 * from the order-1 supports gives the marginals and the place of each main table. Each pair is
 * solved on a copy of the bank: the remainder stays in the pair table, while the intercept goes to
 * `f0` and the shifts to the main tables. Recentring the main tables has to come last, because
 * every pair may still add to them. Tables of other orders are copied unchanged.
 */
#include "joint/joint_project.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "parallel/interrupt.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

constexpr std::string_view kAllocLabel = "joint projection";

struct LedgerEntry {
  // An index rather than a pointer, so one ledger built from the input bank also addresses the
  // copied table list, which keeps the same order.
  std::size_t table = 0;          // position of the feature's order-1 table
  std::vector<double> marginal;   // one per cell of that table
};

using Ledger = std::map<std::uint32_t, LedgerEntry>;

CoreError guard(std::string_view text) { return internal_error(text); }

// Decides whether a sum can serve as a divisor; zero, infinity and NaN send the callers to a
// fallback or a failure.
bool usable_total(double s) { return std::isfinite(s) && s != 0.0; }

Result<void> check_options(const JointOptions& o) {
  // The finiteness test comes first because a NaN would pass the `< 0.0` comparison.
  if (!std::isfinite(o.ridge) || o.ridge < 0.0) {
    return fail(CoreError::invalid_config("JointOptions ridge must be finite and >= 0"));
  }
  if (!std::isfinite(o.floor) || o.floor < 0.0) {
    return fail(CoreError::invalid_config("JointOptions floor must be finite and >= 0"));
  }
  return {};
}

// Maps each feature that has an order-1 table to that table's position and its support shares.
// Supports 3, 1, 0 give marginals 0.75, 0.25, 0; an unusable total gives 1/n for each cell
// instead. The map is ordered by feature id, which fixes the order in which `recentre` later adds
// to `f0`.
Result<Ledger> build_ledger(const TableBank& bank) {
  Ledger ledger;
  for (std::size_t pos = 0; pos < bank.tables.size(); ++pos) {
    const EffectTable& t = bank.tables[pos];
    if (t.u.size() != 1) continue;
    if (t.support.shape.empty()) return fail(guard("order-1 table has empty shape"));
    const std::uint32_t n = t.support.shape[0];
    std::vector<double> s;
    VOSTREL_CHECK(try_resize(s, n, kAllocLabel, 0.0));
    for (std::uint32_t a = 0; a < n; ++a) {
      // A support of any rank but 1 yields no value here, so it fails at cell 0 with the same
      // message as a missing cell.
      const auto v = t.support.shape.size() == 1 ? t.support.get_flat(a) : std::nullopt;
      if (!v) return fail(guard(str_cat("missing support at cell ", a, " for feature ", t.u[0])));
      s[a] = *v;
    }
    double total = 0.0;
    for (const double v : s) total += v;
    LedgerEntry entry{pos, {}};
    VOSTREL_CHECK(try_resize(entry.marginal, n, kAllocLabel, 0.0));
    for (std::uint32_t a = 0; a < n; ++a) {
      entry.marginal[a] = usable_total(total) ? s[a] / total : 1.0 / static_cast<double>(n);
    }
    ledger[t.u[0].value] = std::move(entry);
  }
  return ledger;
}

// Runs before any solve, so a pair without both main tables is refused before work is spent on the
// other pairs.
Result<void> check_pairs(const TableBank& bank, const Ledger& ledger) {
  for (const EffectTable& t : bank.tables) {
    if (t.u.size() != 2) continue;
    for (FeatureId id : t.u) {
      if (!ledger.contains(id.value)) {
        return fail(CoreError::invalid_input(
            str_cat("order-2 table ", t.u, " contains feature ", id, " with no order-1 table in bank")));
      }
    }
  }
  return {};
}

Result<std::uint64_t> checked_product(std::uint64_t a, std::uint64_t b) {
  // Dividing the maximum by `b` tests for overflow without causing it, and the zero test keeps
  // that division defined.
  if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) return fail(guard("cell count overflow"));
  return a * b;
}

Result<std::size_t> checked_size(std::uint64_t n) {
  // The limit is on bytes, not elements: `n` doubles must fit in the address range.
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(double)) {
    return fail(allocation_failed("joint projection"));
  }
  return static_cast<std::size_t>(n);
}

// A pair table's two main-effect entries and its extents, checked against
// each other and against its support.
struct PairShape {
  // Both pointers lead into the ledger map, which must outlive this struct; the ledger is const
  // while pairs are projected, so they stay valid.
  const LedgerEntry* li = nullptr;
  const LedgerEntry* lj = nullptr;
  std::uint64_t ni = 0;
  std::uint64_t nj = 0;
  std::uint64_t n_cells = 0;
};

// Finds both main effects and settles the extents the later steps index by. The value extents must
// equal the marginal lengths exactly, whereas the support may be larger on either axis, so it
// needs a stride of its own.
Result<PairShape> pair_shape(const EffectTable& pair, const Ledger& ledger) {
  const FeatureSet& u = pair.u;
  const auto look = [&](FeatureId id) -> Result<const LedgerEntry*> {
    const auto it = ledger.find(id.value);
    if (it == ledger.end()) return fail(CoreError::invalid_input(str_cat("missing main effect for feature ", id)));
    return &it->second;
  };
  PairShape s;
  s.li = VOSTREL_TRY(look(u[0]));
  s.lj = VOSTREL_TRY(look(u[1]));
  const std::vector<double>& mi = s.li->marginal;
  const std::vector<double>& mj = s.lj->marginal;

  if (pair.values.shape.empty()) return fail(guard("pair table axis 0 extent"));
  if (pair.values.shape.size() < 2) return fail(guard("pair table axis 1 extent"));
  s.ni = pair.values.shape[0];
  s.nj = pair.values.shape[1];
  if (s.ni != mi.size() || s.nj != mj.size()) {
    return fail(CoreError::shape_mismatch(str_cat("table ", u, " shape (", s.ni, ", ", s.nj,
                                                  ") does not match marginal extents (", mi.size(), ", ",
                                                  mj.size(), ")")));
  }
  s.n_cells = VOSTREL_TRY(checked_product(s.ni, s.nj));
  const Tensor& support = pair.support;
  if (support.shape.size() != 2 || support.shape[0] < s.ni || support.shape[1] < s.nj) {
    return fail(guard("pair table support coord out of range"));
  }
  return s;
}

// The joint weight of every cell, normalised to sum 1: the table's support
// share plus `floor` times the product of the marginals, or that product alone
// when the support has no usable mass.
Result<std::vector<double>> joint_weights(const EffectTable& pair, const PairShape& s, double floor) {
  const std::vector<double>& mi = s.li->marginal;
  const std::vector<double>& mj = s.lj->marginal;
  const std::uint64_t ni = s.ni;
  const std::uint64_t nj = s.nj;
  const Tensor& support = pair.support;
  // The support is stepped by its own second extent, while `w` below is packed by `nj`. With a
  // support 5 wide and `nj` 4, cell (1, 2) is read at 7 and written at 6.
  const std::uint64_t stride = support.shape[1];
  const auto support_at = [&](std::uint64_t a, std::uint64_t b) -> Result<double> {
    const auto v = support.get_flat(a * stride + b);
    if (!v) return fail(guard("pair table support coord out of range"));
    return *v;
  };
  double s_total = 0.0;
  // The total covers just the `ni` by `nj` cells that get a weight, so the shares below add up to
  // 1 even when the support is larger.
  for (std::uint64_t a = 0; a < ni; ++a)
    for (std::uint64_t b = 0; b < nj; ++b) s_total += VOSTREL_TRY(support_at(a, b));

  std::vector<double> w;
  VOSTREL_CHECK(try_resize(w, VOSTREL_TRY(checked_size(s.n_cells)), kAllocLabel, 0.0));
  const bool joint_mass = usable_total(s_total);
  double w_total = 0.0;
  for (std::uint64_t a = 0; a < ni; ++a) {
    for (std::uint64_t b = 0; b < nj; ++b) {
      const double prod = mi[a] * mj[b];
      // With a floor of 0.001 and marginals 0.5 and 0.2, a cell without support still gets 0.0001.
      // The floor terms add about `floor` to the total, which the final division takes out again.
      const double v = joint_mass ? VOSTREL_TRY(support_at(a, b)) / s_total + floor * mi[a] * mj[b] : prod;
      w[a * nj + b] = v;
      w_total += v;
    }
  }
  // An empty table is refused here too, which keeps the division below away from a zero total.
  if (s.n_cells == 0 || !usable_total(w_total)) {
    return fail(guard(str_cat("joint weights sum to zero for table ", pair.u)));
  }
  for (double& v : w) v /= w_total;
  return w;
}

// The levels of positive marginal on each axis: the unknowns of the system
// (a level of no mass keeps a zero shift).
struct ActiveLevels {
  std::vector<std::uint64_t> ai;
  std::vector<std::uint64_t> aj;
};

// A level with neither marginal nor joint weight would put an all-zero row into the system, and
// the solver would report it as singular. Leaving such levels out avoids that and makes the system
// smaller.
Result<ActiveLevels> active_levels(const PairShape& s) {
  const std::vector<double>& mi = s.li->marginal;
  const std::vector<double>& mj = s.lj->marginal;
  ActiveLevels out;
  VOSTREL_CHECK(try_reserve(out.ai, static_cast<std::size_t>(s.ni), kAllocLabel));
  VOSTREL_CHECK(try_reserve(out.aj, static_cast<std::size_t>(s.nj), kAllocLabel));
  for (std::uint64_t a = 0; a < s.ni; ++a)
    if (mi[a] > 0.0) out.ai.push_back(a);
  for (std::uint64_t b = 0; b < s.nj; ++b)
    if (mj[b] > 0.0) out.aj.push_back(b);
  // The three extra unknowns are the intercept and the two multipliers. The squared size is
  // checked here, before `pair_system` allocates the matrix.
  const std::size_t n = out.ai.size() + out.aj.size() + 3;
  VOSTREL_TRY(checked_size(VOSTREL_TRY(checked_product(n, n))));
  return out;
}

// Copies the pair's values into a packed row-major list, dense or sparse alike, so that `t_vals`
// and `w` share one cell index. The plain cast of `n_cells` relies on `joint_weights` having
// passed it through `checked_size` first.
Result<std::vector<double>> pair_values(const EffectTable& pair, std::uint64_t n_cells) {
  std::vector<double> t_vals;
  VOSTREL_CHECK(try_resize(t_vals, static_cast<std::size_t>(n_cells), kAllocLabel, 0.0));
  for (std::uint64_t k = 0; k < n_cells; ++k) {
    const auto v = pair.values.get_flat(k);
    if (!v) return fail(guard("A coord"));
    t_vals[k] = *v;
  }
  return t_vals;
}

// The weighted least-squares system in the row shifts (first p unknowns), the
// column shifts (next q), the intercept and the two multipliers that hold each
// axis's shifts at zero marginal mean.
struct PairSystem {
  std::vector<std::vector<double>> m;
  std::vector<double> h;
};

// Builds the normal equations of the fit, bordered by the two constraints. With two active rows
// and three active columns, the row shifts are unknowns 0 to 1, the column shifts 2 to 4, the
// intercept 5 and the multipliers 6 and 7. Without the constraints and with no ridge, a constant
// could move between the intercept and an axis's shifts without changing the fit, so the solution
// would not be unique.
Result<PairSystem> pair_system(const PairShape& s, const ActiveLevels& act, std::span<const double> w,
                               std::span<const double> t_vals, double ridge) {
  const std::vector<double>& mi = s.li->marginal;
  const std::vector<double>& mj = s.lj->marginal;
  const std::uint64_t nj = s.nj;
  const std::vector<std::uint64_t>& ai = act.ai;
  const std::vector<std::uint64_t>& aj = act.aj;
  const std::size_t p = ai.size();
  const std::size_t q = aj.size();
  const std::size_t n = p + q + 3;
  const std::size_t c = p + q;
  const std::size_t ci = p + q + 1;
  const std::size_t cj = p + q + 2;

  PairSystem sys;
  std::vector<std::vector<double>>& m = sys.m;
  std::vector<double>& h = sys.h;
  VOSTREL_CHECK(try_resize(m, n, kAllocLabel));
  for (auto& row : m) VOSTREL_CHECK(try_resize(row, n, kAllocLabel, 0.0));
  VOSTREL_CHECK(try_resize(h, n, kAllocLabel, 0.0));
  double r_sum = 0.0;
  double u_sum = 0.0;
  for (std::size_t k = 0; k < p; ++k) {
    const std::uint64_t a = ai[k];
    double r = 0.0;
    double uu = 0.0;
    for (std::size_t l = 0; l < q; ++l) {
      const std::uint64_t cell = a * nj + aj[l];
      m[k][p + l] = w[cell];
      r += w[cell];
      uu += w[cell] * t_vals[cell];
    }
    // The ridge is scaled by the level's marginal, so a rare level is penalised in proportion to
    // its mass. It touches the shifts only; the intercept stays unpenalised.
    m[k][k] = r + mi[a] * ridge;
    m[k][c] = r;
    m[c][k] = r;
    // The marginals fill both the constraint row and its mirrored column. The matching entries of
    // `h` stay 0, which is what fixes the weighted mean of the shifts at zero.
    m[k][ci] = mi[a];
    m[ci][k] = mi[a];
    h[k] = uu;
    r_sum += r;
    u_sum += uu;
  }
  // The column half mirrors the row half. It sums the same active cells by column, so the matrix
  // stays symmetric.
  for (std::size_t l = 0; l < q; ++l) {
    const std::uint64_t b = aj[l];
    double cc = 0.0;
    double vv = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
      const std::uint64_t cell = ai[k] * nj + b;
      m[p + l][k] = w[cell];
      cc += w[cell];
      vv += w[cell] * t_vals[cell];
    }
    m[p + l][p + l] = cc + mj[b] * ridge;
    m[p + l][c] = cc;
    m[c][p + l] = cc;
    m[p + l][cj] = mj[b];
    m[cj][p + l] = mj[b];
    h[p + l] = vv;
  }
  // Summed in the row pass alone; adding the column sums as well would count each cell twice.
  m[c][c] = r_sum;
  h[c] = u_sum;
  return sys;
}

// The solved intercept and the shifts of every level of both axes.
struct PairShifts {
  double intercept = 0.0;
  std::vector<double> ui;
  std::vector<double> uj;
};

// Unpacks the solution in the order `pair_system` laid it out and spreads the shifts back over all
// levels, leaving inactive ones at 0. The two multipliers at the end of `x` are dropped. The
// solver overwrites `sys`, so it cannot be solved a second time.
Result<PairShifts> solve_pair(PairSystem& sys, const PairShape& s, const ActiveLevels& act, const FeatureSet& u) {
  const std::size_t p = act.ai.size();
  const std::size_t q = act.aj.size();
  const std::vector<double> x = VOSTREL_TRY(solve_joint_projection(sys.m, sys.h, u));
  PairShifts out;
  out.intercept = x[p + q];
  VOSTREL_CHECK(try_resize(out.ui, static_cast<std::size_t>(s.ni), kAllocLabel, 0.0));
  VOSTREL_CHECK(try_resize(out.uj, static_cast<std::size_t>(s.nj), kAllocLabel, 0.0));
  for (std::size_t k = 0; k < p; ++k) out.ui[act.ai[k]] = x[k];
  for (std::size_t l = 0; l < q; ++l) out.uj[act.aj[l]] = x[p + l];
  return out;
}

// What the pair table keeps once the shifts are taken out, with its variance
// under the joint weights.
struct PairRemainder {
  Tensor values;
  double variance = 0.0;
};

Result<PairRemainder> pair_remainder(const PairShape& s, std::span<const double> w, std::span<const double> t_vals,
                                     const PairShifts& shifts) {
  const std::uint64_t ni = s.ni;
  const std::uint64_t nj = s.nj;
  std::vector<double> e;
  VOSTREL_CHECK(try_resize(e, static_cast<std::size_t>(s.n_cells), kAllocLabel, 0.0));
  double variance = 0.0;
  for (std::uint64_t a = 0; a < ni; ++a) {
    for (std::uint64_t b = 0; b < nj; ++b) {
      const std::uint64_t cell = a * nj + b;
      // A value of 2.0 with intercept 0.5 and shifts 0.3 and -0.1 leaves 1.3. The parts always add
      // back to the original value, up to rounding.
      e[cell] = t_vals[cell] - shifts.intercept - shifts.ui[a] - shifts.uj[b];
      // No mean is subtracted, because the intercept equation already makes the weighted sum of
      // the remainders zero over the active cells.
      variance += w[cell] * e[cell] * e[cell];
    }
  }
  const std::uint64_t extents[2] = {ni, nj};
  Tensor remainder = VOSTREL_TRY(Tensor::from_values(extents, std::move(e)));
  return PairRemainder{std::move(remainder), variance};
}

// Adds one axis's shifts to its main table.
Result<void> add_main(std::vector<EffectTable>& tables, const LedgerEntry* entry, const std::vector<double>& shift) {
  if (entry->table >= tables.size()) return fail(guard("main table i"));
  Tensor& values = tables[entry->table].values;
  for (std::uint64_t a = 0; a < shift.size(); ++a) {
    const std::uint64_t coord[1] = {a};
    VOSTREL_CHECK(values.add_at(coord, shift[a]));
  }
  return {};
}

// Projects one pair table of the copy; the shifts go to f0 and the main tables.
Result<void> project_pair(std::vector<EffectTable>& tables, std::size_t pos, const Ledger& ledger,
                          const JointOptions& options, double& f0) {
  const EffectTable& pair = tables[pos];
  const FeatureSet u = pair.u;
  const PairShape shape = VOSTREL_TRY(pair_shape(pair, ledger));
  const std::vector<double> w = VOSTREL_TRY(joint_weights(pair, shape, options.floor));
  const ActiveLevels act = VOSTREL_TRY(active_levels(shape));
  const std::vector<double> t_vals = VOSTREL_TRY(pair_values(pair, shape.n_cells));
  PairSystem sys = VOSTREL_TRY(pair_system(shape, act, w, t_vals, options.ridge));
  const PairShifts shifts = VOSTREL_TRY(solve_pair(sys, shape, act, u));
  PairRemainder remainder = VOSTREL_TRY(pair_remainder(shape, w, t_vals, shifts));

  // `pair` refers to this same element, so everything derived from its old values has to be
  // computed before this point.
  EffectTable& out = tables[pos];
  out.values = std::move(remainder.values);
  out.variance = remainder.variance;
  out.se_band.reset();
  f0 += shifts.intercept;
  VOSTREL_CHECK(add_main(tables, shape.li, shifts.ui));
  VOSTREL_CHECK(add_main(tables, shape.lj, shifts.uj));
  return {};
}

// Moves each main table's weighted mean into `f0`. With marginals 0.75 and 0.25 and values 1 and
// 5, the mean is 2, the values become -1 and 3, and the variance is 0.75 + 2.25 = 3.
Result<void> recentre(std::vector<EffectTable>& tables, const Ledger& ledger, double& f0) {
  for (const auto& [raw, entry] : ledger) {
    if (entry.table >= tables.size()) return fail(guard("main table"));
    EffectTable& t = tables[entry.table];
    const std::vector<double>& m = entry.marginal;
    if (t.values.shape.size() != 1 || t.values.shape[0] < m.size()) return fail(guard("main table val"));
    std::vector<double> v;
    VOSTREL_CHECK(try_resize(v, m.size(), kAllocLabel, 0.0));
    // All values are read before any is written, since the mean needs the whole table.
    for (std::size_t a = 0; a < m.size(); ++a) {
      const auto value = t.values.get_flat(a);
      if (!value) return fail(guard("main table val"));
      v[a] = *value;
    }
    double mean = 0.0;
    for (std::size_t a = 0; a < m.size(); ++a) mean += m[a] * v[a];
    f0 += mean;
    double variance = 0.0;
    for (std::size_t a = 0; a < m.size(); ++a) {
      const double centred = v[a] - mean;
      const std::uint64_t coord[1] = {a};
      VOSTREL_CHECK(t.values.set(coord, centred));
      variance += m[a] * centred * centred;
    }
    t.variance = variance;
    t.se_band.reset();
  }
  return {};
}

}  // namespace

Result<std::vector<double>> solve_joint_projection(std::vector<std::vector<double>>& matrix,
                                                   std::vector<double>& rhs, const FeatureSet& pair) {
  const std::size_t n = matrix.size();
  if (n != rhs.size()) return fail(CoreError::shape_mismatch("matrix and rhs dimension mismatch"));
  // Every row must be as long as the matrix is high, because the loops below index without further
  // checks.
  for (const auto& row : matrix)
    if (row.size() != n) return fail(guard("row i col j"));
  const auto singular = [&] {
    return fail(internal_error(str_cat("joint projection singular for table ", pair)));
  };
  // The pivot threshold is relative to the largest starting entry, so multiplying the whole matrix
  // by a constant does not change the verdict. With a scale of 1000, a pivot below 1e-11 counts as
  // singular.
  double scale = 0.0;
  for (const auto& row : matrix)
    for (const double v : row) scale = std::max(scale, std::fabs(v));
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    double best = std::fabs(matrix[k][k]);
    for (std::size_t r = k + 1; r < n; ++r) {
      const double v = std::fabs(matrix[r][k]);
      if (v > best) {
        best = v;
        pivot = r;
      }
    }
    // A zero scale needs its own test, since nothing is below a threshold of 0. The finiteness
    // test catches a NaN pivot, which passes the comparison.
    if (scale == 0.0 || best < 1e-14 * scale || !std::isfinite(matrix[pivot][k])) return singular();
    if (pivot != k) {
      std::swap(matrix[pivot], matrix[k]);
      std::swap(rhs[pivot], rhs[k]);
    }
    // Taken after the swap, so it names the pivot row; the loop changes only the rows beneath it.
    const std::vector<double>& top = matrix[k];
    for (std::size_t i = k + 1; i < n; ++i) {
      std::vector<double>& row = matrix[i];
      const double f = row[k] / top[k];
      row[k] = 0.0;
      for (std::size_t col = k + 1; col < n; ++col) row[col] -= f * top[col];
      rhs[i] -= f * rhs[k];
    }
  }
  std::vector<double> x;
  VOSTREL_CHECK(try_resize(x, n, kAllocLabel, 0.0));
  // The test decrements after comparing, so the unsigned index runs from n - 1 down to 0 and the
  // loop ends without using a wrapped value.
  for (std::size_t k = n; k-- > 0;) {
    double s = 0.0;
    for (std::size_t col = k + 1; col < n; ++col) s += matrix[k][col] * x[col];
    const double v = (rhs[k] - s) / matrix[k][k];
    if (!std::isfinite(v)) return singular();
    x[k] = v;
  }
  return x;
}

// Checks options, bands and pairs before copying any table. All changes go to `out`, so a failure
// or an interrupt midway drops the copy and leaves the caller's bank as it was.
Result<TableBank> joint_project(const TableBank& bank, const JointOptions& options) {
  VOSTREL_CHECK(check_options(options));
  for (const EffectTable& t : bank.tables) {
    for (const AxisId& a : t.axes) {
      if (a.band_of) {
        return fail(CoreError::invalid_input(
            "the joint-measure ledger does not yet support banded tables; export under a product measure, or fit "
            "with band_tolerance=None"));
      }
    }
  }
  // Built from the input once; the marginals come from the supports, which the projection never
  // changes, so every pair and the recentring use the same ones.
  const Ledger ledger = VOSTREL_TRY(build_ledger(bank));
  VOSTREL_CHECK(check_pairs(bank, ledger));

  TableBank out;
  out.f0 = bank.f0;
  VOSTREL_CHECK(try_reserve(out.tables, bank.tables.size(), kAllocLabel));
  for (const EffectTable& t : bank.tables) out.tables.push_back(t);
  for (std::size_t pos = 0; pos < out.tables.size(); ++pos) {
    if (out.tables[pos].u.size() != 2) continue;
    // One dense solve per pair, cubic in its active levels: a step.
    VOSTREL_CHECK(parallel::check_interrupt());
    VOSTREL_CHECK(project_pair(out.tables, pos, ledger, options, out.f0));
  }
  VOSTREL_CHECK(recentre(out.tables, ledger, out.f0));
  out.merged_grids = bank.merged_grids;
  out.factored = bank.factored;
  out.w = RefMeasure::joint();
  out.joint_total_variance = std::nullopt;
  return out;
}

}  // namespace vostrel
