/*
 * Refits all leaf values of a boosted ensemble together, as one ridge-penalised weighted
 * least-squares problem per Newton iteration. The splits stay fixed, so each row's leaf in each
 * tree is looked up once and kept as a byte table that both the normal equations and the score
 * rebuild read. Each iteration takes gradients at the current scores, fills a packed lower
 * triangle, factors and solves it, then halves the step until the training deviance does not rise.
 * Leaves and raw scores are replaced together after an accepted step, because the next iteration's
 * gradients depend on them matching. A monotone clamp runs last and rebuilds the scores if it
 * moved a leaf.
 */
#include "engine/boost/ridge_refit.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "engine/split/leaf.hpp"
#include "parallel/parallel.hpp"
#include "scoring/tree_scorer.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// The largest finite float, written as a double, so a value can be tested before it is narrowed.
constexpr double kF32Max = 3.4028234663852886e38;

// Must hold before a cast to float: converting a double beyond the float range is undefined
// behaviour. NaN and infinities fail too.
bool representable(double x) { return std::isfinite(x) && std::fabs(x) <= kF32Max; }

// Index into a row-major packed lower triangle, valid only for j <= i. Row i starts after the 1 +
// 2 + ... + i entries above it, so (3, 1) lands at 6 + 1 = 7, and p rows take p * (p + 1) / 2
// entries.
inline std::size_t packed(std::size_t i, std::size_t j) { return i * (i + 1) / 2 + j; }

// One training row with positive curvature, kept by the serial pre-pass so the parallel fill needs
// neither the gradients nor any error path.
struct FillRow {
  std::uint32_t row;
  double h;
  double z;  // Newton working response
};

// Guards every division and square root of the factorization; NaN, infinity, zero and negative
// values all count as a failed pivot.
bool pivot_ok(double v) { return std::isfinite(v) && v > 0.0; }

// Bytes a request needs, refused above the machine's physical memory: such a
// request could only end with the process killed.
Result<void> check_budget(std::size_t bytes, const char* label) {
  // sysconf gives -1 when a value is unknown. The check is then skipped and the request goes
  // ahead.
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    // The product is taken in double, where pages times page size cannot wrap.
    const double phys = static_cast<double>(pages) * static_cast<double>(page);
    if (static_cast<double>(bytes) > phys) return fail(internal_error(str_cat(label, " allocation failed")));
  }
  return {};
}

// ty and tw are already gathered in the order of rows, so only the scores are gathered here, and
// in that same order. The result is a total over the training rows alone, although raw covers
// every design row.
Result<float> train_deviance(const Objective& objective, std::span<const float> ty, std::span<const float> tw,
                             std::span<const float> raw, std::span<const std::uint32_t> rows,
                             std::vector<float>& buf) {
  buf.clear();
  for (std::uint32_t r : rows) {
    if (r >= raw.size()) return fail(internal_error("refit gradient row escaped"));
    buf.push_back(raw[r]);
  }
  return objective.deviance(ty, buf, tw);
}

}  // namespace

namespace {

// Columns factored per panel: the rows below a panel are read once per panel
// rather than once per column, and the panel's own rows stay in cache.
constexpr std::size_t kCholeskyPanel = 64;

// Rows i in [lo, hi) of the panel [j0, j1), all below it: entry (i, j) is
// (s_ij - sum_{k<j} l_ik l_jk) / l_jj with the sum taken in ascending k from
// +0.0, as the row-by-row factorization takes it. Four rows and two columns
// go at once (eight separate sums) so the additions overlap and each load
// serves several sums; column j + 1 takes its k = j term last, once l_ij is
// known, so its order stays ascending.
void factor_panel_rows(double* s, std::size_t j0, std::size_t j1, std::size_t lo, std::size_t hi) {
  std::size_t i = lo;
  for (; i + 4 <= hi; i += 4) {
    double* a[4] = {s + packed(i, 0), s + packed(i + 1, 0), s + packed(i + 2, 0), s + packed(i + 3, 0)};
    // Needs the panel's diagonal block finished and, for these rows, every column left of j0
    // finished, since the sums below start at k = 0 and not at j0.
    std::size_t j = j0;
    for (; j + 2 <= j1; j += 2) {
      const double* lj = s + packed(j, 0);
      const double* lk = s + packed(j + 1, 0);
      double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
      double e0 = 0.0, e1 = 0.0, e2 = 0.0, e3 = 0.0;
      for (std::size_t k = 0; k < j; ++k) {
        const double l = lj[k];
        const double m = lk[k];
        const double x0 = a[0][k], x1 = a[1][k], x2 = a[2][k], x3 = a[3][k];
        d0 += x0 * l;
        d1 += x1 * l;
        d2 += x2 * l;
        d3 += x3 * l;
        e0 += x0 * m;
        e1 += x1 * m;
        e2 += x2 * m;
        e3 += x3 * m;
      }
      // No pivot test here: the caller checked these diagonals before their square roots were
      // stored, so they are positive and finite.
      const double d = lj[j];
      const double dk = lk[j + 1];
      // This is l_(j+1),j, the coefficient of the one term the k loop had to leave out of the e
      // sums. It can be added only after entry j of each row is divided by its pivot.
      const double m = lk[j];
      double* r0 = a[0];
      double* r1 = a[1];
      double* r2 = a[2];
      double* r3 = a[3];
      r0[j] = (r0[j] - d0) / d;
      r1[j] = (r1[j] - d1) / d;
      r2[j] = (r2[j] - d2) / d;
      r3[j] = (r3[j] - d3) / d;
      e0 += r0[j] * m;
      e1 += r1[j] * m;
      e2 += r2[j] * m;
      e3 += r3[j] * m;
      r0[j + 1] = (r0[j + 1] - e0) / dk;
      r1[j + 1] = (r1[j + 1] - e1) / dk;
      r2[j + 1] = (r2[j + 1] - e2) / dk;
      r3[j + 1] = (r3[j + 1] - e3) / dk;
    }
    // Takes the last column when the panel width is odd.
    for (; j < j1; ++j) {
      const double* lj = s + packed(j, 0);
      double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
      for (std::size_t k = 0; k < j; ++k) {
        const double l = lj[k];
        d0 += a[0][k] * l;
        d1 += a[1][k] * l;
        d2 += a[2][k] * l;
        d3 += a[3][k] * l;
      }
      const double d = lj[j];
      a[0][j] = (a[0][j] - d0) / d;
      a[1][j] = (a[1][j] - d1) / d;
      a[2][j] = (a[2][j] - d2) / d;
      a[3][j] = (a[3][j] - d3) / d;
    }
  }
  // The up to three rows left over use the same operands in the same order as the groups of four,
  // so a row's bits do not depend on where a task's range starts or ends.
  for (; i < hi; ++i) {
    double* a = s + packed(i, 0);
    for (std::size_t j = j0; j < j1; ++j) {
      const double* lj = s + packed(j, 0);
      double dot = 0.0;
      for (std::size_t k = 0; k < j; ++k) dot += a[k] * lj[k];
      a[j] = (a[j] - dot) / lj[j];
    }
  }
}

}  // namespace

// Panel by panel: the panel's diagonal block row by row, then every row below
// it (in parallel; rows are independent given the finished columns). Each
// entry is computed from the same operands in the same order as in the plain
// row-by-row loop, so the factor has the same bits; a bad pivot can only be
// met on the diagonal, as there.
bool cholesky_packed(std::span<double> s, std::size_t p) {
  // Overwrites s with its factor, reading and writing the lower triangle only. After a false
  // return s is part input and part factor, so a retry needs a fresh copy.
  for (std::size_t j0 = 0; j0 < p; j0 += kCholeskyPanel) {
    const std::size_t j1 = std::min(p, j0 + kCholeskyPanel);
    // Columns left of j0 in these rows were already finished by the factor_panel_rows calls of
    // earlier panels; only columns from j0 on are computed here, yet the dot products run over all
    // k < j.
    for (std::size_t i = j0; i < j1; ++i) {
      for (std::size_t j = j0; j <= i; ++j) {
        double dot = 0.0;
        for (std::size_t k = 0; k < j; ++k) dot += s[packed(i, k)] * s[packed(j, k)];
        const double t = s[packed(i, j)] - dot;
        if (i == j) {
          // A matrix that is not positive definite, or holds a NaN, shows up here as a pivot that
          // is not above zero or not finite.
          if (!pivot_ok(t)) return false;
          s[packed(i, i)] = std::sqrt(t);
        } else {
          const double d = s[packed(j, j)];
          if (!pivot_ok(d)) return false;
          s[packed(i, j)] = t / d;
        }
      }
    }
    // The last panel has no rows below it.
    if (j1 == p) break;
    // Rows per task: enough multiply-adds to pay for a task.
    const std::size_t min_rows = std::max<std::size_t>(4, 65536 / ((j1 - j0) * (j1 + 1)));
    // The first panel of 64 columns gives 65536 / (64 * 65) = 15 rows per task; by the fourth,
    // with j1 = 256, the quotient is 3 and the floor of 4 applies, which keeps the four-row loop
    // in use. Tasks write disjoint rows and read only finished columns.
    parallel::for_range(j1, p, min_rows, [&](std::size_t lo, std::size_t hi) { factor_panel_rows(s.data(), j0, j1, lo, hi); });
  }
  return true;
}

// Solves L y = b downwards, then L' x = y upwards, using the factor left by cholesky_packed. The
// transpose is not stored: its row ii is column ii of L, hence packed(k, ii) in the second loop.
// On false, x may be partly written.
bool cholesky_solve_packed(std::span<const double> l, std::size_t p, std::span<const double> b,
                           std::span<double> x) {
  std::vector<double> y(p, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    double dot = 0.0;
    for (std::size_t k = 0; k < i; ++k) dot += l[packed(i, k)] * y[k];
    const double d = l[packed(i, i)];
    if (!pivot_ok(d)) return false;
    y[i] = (b[i] - dot) / d;
  }
  // The decrement sits in the test so the unsigned index can reach 0 and the loop still ends.
  for (std::size_t ii = p; ii-- > 0;) {
    double dot = 0.0;
    for (std::size_t k = ii + 1; k < p; ++k) dot += l[packed(k, ii)] * x[k];
    const double d = l[packed(ii, ii)];
    if (!pivot_ok(d)) return false;
    x[ii] = (y[ii] - dot) / d;
  }
  return true;
}

// The table is row-major with one byte per tree, so row 2, tree 1 of 3 trees is at 2 * 3 + 1 = 7.
// The caller must keep tree below n_trees: the bounds check covers the whole table, not the single
// row.
Result<std::uint8_t> leaf_membership_lookup(std::span<const std::uint8_t> membership, std::size_t row,
                                            std::size_t tree, std::size_t n_trees) {
  std::size_t pos = 0;
  if (__builtin_mul_overflow(row, n_trees, &pos) || __builtin_add_overflow(pos, tree, &pos)) {
    return fail(internal_error("leaf membership offset overflow"));
  }
  if (pos >= membership.size()) return fail(internal_error("leaf membership lookup escaped"));
  const std::uint8_t l = membership[pos];
  // A larger leaf number would fall into the columns of the next tree, so it is refused here.
  if (l >= kRefitSlots) {
    return fail(internal_error(str_cat("leaf membership value ", static_cast<unsigned>(l), " escaped 0..", kRefitSlots,
                                       " \xE2\x80\x94 the ridge refit's fixed ", kRefitSlots,
                                       "-column-per-tree stride cannot address it")));
  }
  return l;
}

// Lays the leaves of all trees end to end, in tree order. The column rule j * kRefitSlots + leaf
// used elsewhere fits this layout only if each tree holds exactly kRefitSlots leaves; the check
// compares the total.
Result<std::vector<double>> collect_refit_theta(std::span<const WeightedTree> trees, std::size_t p) {
  std::size_t total = 0;
  for (const WeightedTree& t : trees) total += t.tree.leaves.size();
  if (total != p) return fail(internal_error("refit theta length mismatch"));
  std::vector<double> theta;
  VOSTREL_CHECK(try_reserve(theta, p, "refit theta"));
  for (const WeightedTree& t : trees)
    for (float v : t.tree.leaves) theta.push_back(static_cast<double>(v));
  return theta;
}

// Scores every design row, not just the training rows, as f0 + offset + the sum of weight * theta.
// The sum is kept in double and rounded to float once at the end: f0 = 0.5, no offset and two
// trees of weight 0.1 with leaf values 2 and -1 give 0.5 + 0.2 - 0.1 = 0.6. No trees gives an
// empty result.
Result<std::vector<float>> refit_raw_from_theta(std::optional<std::span<const float>> offsets, float f0,
                                                std::span<const WeightedTree> trees,
                                                std::span<const std::uint8_t> membership, std::size_t n_trees,
                                                std::span<const double> theta) {
  const std::size_t n_rows = n_trees == 0 ? 0 : membership.size() / n_trees;
  std::vector<float> out;
  VOSTREL_CHECK(try_resize(out, n_rows, "refit raw", 0.0f));
  for (std::size_t r = 0; r < n_rows; ++r) {
    double v = static_cast<double>(f0);
    if (offsets.has_value()) {
      if (r >= offsets->size()) return fail(internal_error("refit offset row escaped"));
      v += static_cast<double>((*offsets)[r]);
    }
    for (std::size_t j = 0; j < n_trees; ++j) {
      const std::uint8_t l = VOSTREL_TRY(leaf_membership_lookup(membership, r, j, n_trees));
      std::size_t col = 0;
      if (__builtin_mul_overflow(j, std::size_t{kRefitSlots}, &col) || __builtin_add_overflow(col, l, &col)) {
        return fail(internal_error("refit column offset overflow"));
      }
      if (col >= theta.size()) return fail(internal_error("refit theta lookup escaped"));
      v += static_cast<double>(trees[j].weight) * theta[col];
    }
    // In the line search this error ends the whole refit; it does not count as a rejected step.
    if (!representable(v)) {
      return fail(CoreError::invalid_input("refit raw score is not finite/representable as f32"));
    }
    out[r] = static_cast<float>(v);
  }
  return out;
}

// Without a setting or without trees nothing is touched. Otherwise raw must hold one score per
// design row, and trees and raw are both updated in place. Iterations end at max_iter, when no
// step is accepted, or when the deviance has stopped moving; the clamp follows in each case.
Result<void> refit_leaves(const std::optional<RefitConfig>& setting, const RefitContext& ctx,
                          std::vector<WeightedTree>& trees, std::vector<float>& raw, RefitTrace* trace) {
  if (!setting.has_value()) return {};
  if (ctx.objective == nullptr || ctx.binned == nullptr) return fail(internal_error("refit context is incomplete"));
  const Objective& objective = *ctx.objective;
  const BinnedMatrix& binned = *ctx.binned;
  const std::size_t n_rows = binned.n_rows;
  const std::size_t T = trees.size();
  if (T == 0) return {};

  // 1. Leaf membership of every design row in every tree.
  std::size_t mem_bytes = 0;
  // One byte per row and tree, so this is both the element count and the byte count.
  if (__builtin_mul_overflow(n_rows, T, &mem_bytes)) return fail(internal_error("leaf membership shape overflow"));
  std::size_t P = 0;
  if (__builtin_mul_overflow(T, std::size_t{kRefitSlots}, &P)) {
    return fail(internal_error("refit normal matrix shape overflow"));
  }
  std::size_t tri = 0;
  std::size_t tri_bytes = 0;
  // P * (P + 1) is always even, so halving it is exact. The factor 2 on sizeof counts two
  // triangles, the matrix A and its working copy S. With 100 trees of 8 slots, P = 800 gives
  // 320400 entries and 5126400 bytes.
  if (__builtin_mul_overflow(P, P + 1, &tri) || __builtin_mul_overflow(tri / 2, sizeof(double) * 2, &tri_bytes)) {
    return fail(internal_error("refit normal matrix shape overflow"));
  }
  tri /= 2;
  std::size_t total = 0;
  if (__builtin_add_overflow(mem_bytes, tri_bytes, &total)) {
    return fail(internal_error("refit normal matrix shape overflow"));
  }
  // Checked before the first large allocation, on the sum of the table and both triangles.
  VOSTREL_CHECK(check_budget(total, "refit normal matrix"));

  std::vector<std::uint8_t> membership;
  VOSTREL_CHECK(try_resize(membership, mem_bytes, "leaf membership", std::uint8_t{0}));
  std::vector<std::span<const std::uint8_t>> views;
  VOSTREL_CHECK(try_reserve(views, binned.columns.size(), "leaf membership"));
  for (const auto& c : binned.columns) views.emplace_back(c);
  std::vector<SplitColumns> cols;
  VOSTREL_CHECK(try_reserve(cols, T, "leaf membership"));
  for (const WeightedTree& t : trees) cols.push_back(VOSTREL_TRY(gather_split_columns(t.tree.splits, views)));
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t j = 0; j < T; ++j) {
      const std::uint32_t l = VOSTREL_TRY(tree_leaf_index(trees[j].tree.splits, cols[j], r));
      // Only makes the cast to a byte lossless. The tighter bound of kRefitSlots is enforced when
      // the entry is read through leaf_membership_lookup.
      if (l > 255) return fail(internal_error("leaf index exceeded u8"));
      membership[r * T + j] = static_cast<std::uint8_t>(l);
    }
  }

  // Targets and weights of the training rows, in list order.
  std::vector<float> ty, tw, buf;
  VOSTREL_CHECK(try_reserve(ty, ctx.rows.size(), "refit raw"));
  VOSTREL_CHECK(try_reserve(tw, ctx.rows.size(), "refit raw"));
  VOSTREL_CHECK(try_reserve(buf, ctx.rows.size(), "refit raw"));
  // Gathered once, since neither targets nor weights change while the scores are refitted.
  for (std::uint32_t r : ctx.rows) {
    if (r >= ctx.y.size() || r >= ctx.weight.size()) return fail(internal_error("refit gradient row escaped"));
    ty.push_back(ctx.y[r]);
    tw.push_back(ctx.weight[r]);
  }

  std::vector<double> A, S, b, x;
  VOSTREL_CHECK(try_resize(A, tri, "refit normal matrix", 0.0));
  VOSTREL_CHECK(try_resize(S, tri, "refit solve matrix", 0.0));
  VOSTREL_CHECK(try_resize(b, P, "refit rhs", 0.0));
  VOSTREL_CHECK(try_resize(x, P, "Cholesky back solve", 0.0));
  std::vector<FillRow> active;
  VOSTREL_CHECK(try_reserve(active, ctx.rows.size(), "refit normal matrix"));
  std::vector<double> alpha(T);
  for (std::size_t j = 0; j < T; ++j) alpha[j] = static_cast<double>(trees[j].weight);
  GradHess gh;
  const double l2 = static_cast<double>(setting->l2);
  // Diagonal boosts tried in order, relative to the scale s found below; the first attempt uses
  // the matrix as it is.
  constexpr double kJitter[4] = {0.0, 1e-12, 1e-10, 1e-8};

  for (std::uint32_t iter = 0; iter < setting->max_iter; ++iter) {
    // 2.1
    VOSTREL_CHECK(objective.grad_hess(ctx.y, raw, ctx.weight, gh));
    if (gh.g.size() != raw.size() || gh.h.size() != raw.size()) {
      return fail(CoreError::shape_mismatch("refit GradHess length does not match raw"));
    }
    // 2.2 Normal equations, lower triangle only: entry (c_j, c_k), k <= j,
    // receives a_k * (a_j * h) exactly as the full matrix would. A serial
    // pre-pass in row order meets the errors in the order the plain loop
    // would and keeps each contributing row's (row, h, z).
    active.clear();
    for (std::uint32_t r : ctx.rows) {
      if (r >= raw.size()) return fail(internal_error("refit gradient row escaped"));
      const double g = static_cast<double>(gh.g[r]);
      const double h = static_cast<double>(gh.h[r]);
      if (!std::isfinite(g) || !std::isfinite(h)) {
        return fail(CoreError::invalid_input("refit gradients must be finite"));
      }
      // z divides by h, so a row without positive curvature cannot enter the equations. It still
      // counts in the deviance that judges the step.
      if (h <= 0.0) continue;
      double base = static_cast<double>(ctx.f0);
      if (ctx.offsets.has_value()) {
        if (r >= ctx.offsets->size()) return fail(internal_error("refit offset row escaped"));
        base += static_cast<double>((*ctx.offsets)[r]);
      }
      for (std::size_t j = 0; j < T; ++j) {
        if (!std::isfinite(trees[j].weight)) return fail(CoreError::invalid_input("refit tree alpha must be finite"));
        // The looked-up value is not used here. The call proves that the row and leaf are in
        // range, which is what lets the parallel fill below index the table without checks.
        const std::uint8_t l = VOSTREL_TRY(leaf_membership_lookup(membership, r, j, T));
        if (j * kRefitSlots + l >= P) return fail(internal_error("vector add escaped"));
      }
      // The base is taken off because it is not being fitted; the trees alone must reproduce z.
      // With raw 0.5, g 0.2, h 0.4 and base 0.1, z = (0.5 - 0.5) - 0.1 = -0.1.
      active.push_back(FillRow{r, h, (static_cast<double>(raw[r]) - g / h) - base});
    }
    // A still holds the sums and the ridge term of the previous iteration.
    std::fill(A.begin(), A.end(), 0.0);
    std::fill(b.begin(), b.end(), 0.0);
    // Each task owns the matrix rows of one tree (8 columns' worth) and the
    // matching right-hand-side entries, and scans the rows in list order, so
    // every entry gets its terms in the serial order at any pool width.
    parallel::for_each_index(T, [&](std::size_t j) {
      const double aj = static_cast<double>(trees[j].weight);
      for (const FillRow& fr : active) {
        const std::uint8_t* mem = membership.data() + static_cast<std::size_t>(fr.row) * T;
        // With 8 slots, leaf 3 of tree 2 is column 2 * 8 + 3 = 19, and its packed row starts at 19
        // * 20 / 2 = 190.
        const std::size_t cj = j * kRefitSlots + mem[j];
        const double ah = aj * fr.h;
        b[cj] += fr.z * ah;
        double* arow = A.data() + cj * (cj + 1) / 2;
        // Each row is in one leaf per tree, so it adds one entry per tree k. For k = j that is the
        // diagonal entry, and for k < j the column lies in an earlier block, so the index never
        // passes the diagonal.
        for (std::size_t k = 0; k <= j; ++k) arow[k * kRefitSlots + mem[k]] += alpha[k] * ah;
      }
    });
    // 2.3, 2.4
    double s = 1.0;
    for (std::size_t i = 0; i < P; ++i) {
      // A leaf that no active row reaches has only l2 on its diagonal and 0 on the right-hand
      // side, so it solves to 0. If l2 is 0 its pivot is 0 too, the first attempt fails and a
      // boosted one is needed.
      A[packed(i, i)] += l2;
      const double d = std::fabs(A[packed(i, i)]);
      if (!std::isnan(d) && d > s) s = d;
    }
    // 2.5
    bool solved = false;
    std::uint32_t attempts = 0;
    for (double factor : kJitter) {
      ++attempts;
      // The factorization overwrites S, so every attempt starts again from the untouched A.
      std::copy(A.begin(), A.end(), S.begin());
      if (factor > 0.0)
        for (std::size_t i = 0; i < P; ++i) S[packed(i, i)] += factor * s;
      if (!cholesky_packed(S, P)) continue;
      if (!cholesky_solve_packed(S, P, b, x)) continue;
      solved = true;
      break;
    }
    if (trace) {
      // Written before the failure return, so the trace also covers an iteration that could not be
      // solved.
      trace->iterations = iter + 1;
      trace->jitter_attempts = attempts;
    }
    if (!solved) return fail(CoreError::invalid_input("refit normal equations are not positive definite"));
    // 2.6 Line search.
    const std::vector<double> theta_old = VOSTREL_TRY(collect_refit_theta(trees, P));
    const double d0 = static_cast<double>(VOSTREL_TRY(train_deviance(objective, ty, tw, raw, ctx.rows, buf)));
    // Relative for large deviances and absolute near zero: d0 = 999 gives 1e-7. The same tolerance
    // decides acceptance and convergence.
    const double tol = (std::fabs(d0) + 1.0) * 1e-10;
    std::vector<double> theta_try;
    VOSTREL_CHECK(try_resize(theta_try, P, "refit theta interpolation", 0.0));
    std::vector<float> raw_try;
    double d = 0.0;
    bool accepted = false;
    double step = 1.0;
    std::uint32_t tries = 0;
    // Halving from 1, the last of the 32 tries uses a step of 2^-31.
    for (; tries < 32;) {
      ++tries;
      // Step 1 is the full solution x and smaller steps move back towards the old leaves: old 1
      // and solved 3 give 2 at step 0.5.
      for (std::size_t i = 0; i < P; ++i) theta_try[i] = (x[i] - theta_old[i]) * step + theta_old[i];
      raw_try = VOSTREL_TRY(refit_raw_from_theta(ctx.offsets, ctx.f0, trees, membership, T, theta_try));
      d = static_cast<double>(VOSTREL_TRY(train_deviance(objective, ty, tw, raw_try, ctx.rows, buf)));
      // The finite test matters for minus infinity, which would pass the comparison; NaN fails
      // both.
      if (std::isfinite(d) && d <= d0 + tol) {
        accepted = true;
        break;
      }
      step *= 0.5;
    }
    if (trace) trace->last_tries = tries;
    // Not an error: the leaves and scores of the last accepted iteration stay as they are.
    if (!accepted) break;
    if (trace) trace->accepted += 1;
    // 2.7 Write-back.
    for (std::size_t j = 0; j < T; ++j) {
      for (std::size_t l = 0; l < kRefitSlots; ++l) {
        // theta_try still holds the accepted trial, because the search left its loop before
        // changing it again.
        const double v = theta_try[j * kRefitSlots + l];
        if (!representable(v)) {
          return fail(CoreError::invalid_input("refit leaf value is not finite/representable as f32"));
        }
        if (l >= trees[j].tree.leaves.size()) return fail(internal_error("refit leaf write escaped"));
        trees[j].tree.leaves[l] = static_cast<float>(v);
      }
    }
    if (raw_try.size() != raw.size()) return fail(internal_error("refit raw length changed"));
    // The accepted trial's scores are taken over as they are, so no second pass over the rows is
    // needed.
    raw = std::move(raw_try);
    // 2.8
    if (std::fabs(d0 - d) <= tol) break;
  }

  // 3. Monotone clamp, however the iterations ended.
  if (ctx.monotone.has_value()) {
    // Any change to a leaf makes raw stale, so the leaves are compared before and after the clamp.
    bool changed = false;
    for (WeightedTree& t : trees) {
      const std::vector<float> before = t.tree.leaves;
      VOSTREL_CHECK(clamp_monotone(t.tree.leaves, t.tree.splits, t.tree.depth, ctx.monotone));
      if (before.size() != t.tree.leaves.size()) changed = true;
      for (std::size_t i = 0; !changed && i < before.size(); ++i) {
        if (!(before[i] == t.tree.leaves[i])) changed = true;  // NaN on either side counts
      }
    }
    // Without a change the rebuild is skipped and raw keeps the exact bits it had.
    if (changed) {
      const std::vector<double> theta = VOSTREL_TRY(collect_refit_theta(trees, P));
      std::vector<float> raw_new = VOSTREL_TRY(refit_raw_from_theta(ctx.offsets, ctx.f0, trees, membership, T, theta));
      if (raw_new.size() != raw.size()) return fail(internal_error("refit raw length changed after monotone clamp"));
      raw = std::move(raw_new);
    }
  }
  return {};
}

}  // namespace vostrel
