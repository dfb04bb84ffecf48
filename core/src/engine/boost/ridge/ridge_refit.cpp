#include "engine/boost/ridge/ridge_refit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "engine/split/leaf.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "scoring/tree_scorer.hpp"
#include "util/alloc.hpp"
#include "util/memory_limit.hpp"

namespace vostrel {
namespace {

constexpr double kF32Max = 3.4028234663852886e38;

bool representable(double x) { return std::isfinite(x) && std::fabs(x) <= kF32Max; }

inline std::size_t packed(std::size_t i, std::size_t j) { return i * (i + 1) / 2 + j; }

struct FillRow {
  std::uint32_t pos;  // in the training row list
  double h;
  double z;  // Newton working response
};

bool pivot_ok(double v) { return std::isfinite(v) && v > 0.0; }

// body(r) for every r in [0, n), in row chunks on the pool; each chunk stops
// at its first failure, and the failure returned is the first chunk's, the
// one a serial loop over the rows would meet first. An interrupted call runs
// no further chunk and fails with the interrupt.
template <class F>
Result<void> rows_in_chunks(std::size_t n, F&& body) {
  constexpr std::size_t kChunk = 1024;
  std::vector<std::optional<CoreError>> failed;
  VOSTREL_CHECK(try_resize(failed, (n + kChunk - 1) / kChunk, "refit row chunks"));
  parallel::for_each_index(failed.size(), [&](std::size_t c) {
    if (parallel::interrupted()) return;
    for (std::size_t r = c * kChunk; r < std::min(n, (c + 1) * kChunk); ++r) {
      Result<void> done = body(r);
      if (!done) {
        failed[c] = std::move(done.error());
        return;
      }
    }
  });
  VOSTREL_CHECK(parallel::check_interrupt());
  for (auto& e : failed)
    if (e) return fail(std::move(*e));
  return {};
}

// Adds the time since the last mark to `slot` and moves the mark; only when a
// trace is wanted.
class StepClock {
 public:
  explicit StepClock(bool on) : on_(on) {
    if (on_) mark_ = std::chrono::steady_clock::now();
  }
  void lap(double& slot) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    slot += std::chrono::duration<double>(now - mark_).count();
    mark_ = now;
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point mark_;
};

// A refit larger than the memory this process may use is the caller's
// setting: beyond physical memory it could only end with the process killed,
// beyond an address-space, data or cgroup limit with a failed allocation (or
// the cgroup's reclaim killing the process) after the whole fit.
CoreError refit_too_large(std::size_t T, std::optional<std::size_t> bytes, const std::optional<MemoryLimit>& limit) {
  if (!bytes) {
    return CoreError::invalid_input(str_cat("ridge_refit_l2: the refit of ", T, " trees needs more than ",
                                            std::numeric_limits<std::size_t>::max(), " bytes"));
  }
  const MemoryLimit l = limit.value_or(MemoryLimit{});
  return CoreError::invalid_input(str_cat("ridge_refit_l2: the refit of ", T, " trees needs ", *bytes,
                                          " bytes, more than the ", l.bytes, " bytes of ",
                                          memory_limit_words(l.source)));
}

// Trees per block of the normal-system fill. A task owns the entries of one
// pair of blocks, (8 x 8) x (8 x 8) doubles of the triangle, one cache line
// per tree pair and leaf row, small enough to stay in the first-level cache
// while the task scans every row.
constexpr std::size_t kFillTrees = 8;

// The leaf of every training row in every tree, blocked for the fill: block
// q holds, for each position of the row list, the leaves of trees
// 8q .. 8q + 7 (0 past the last tree), so a task reads its two blocks in
// sequence.
struct BlockedLeaves {
  std::size_t blocks = 0;
  std::size_t rows = 0;
  std::vector<std::uint8_t> leaves;
  // Per position, the first tree whose leaf the 8 slots cannot address (T when none).
  std::vector<std::uint32_t> first_bad;

  const std::uint8_t* at(std::size_t block, std::size_t pos) const {
    return leaves.data() + (block * rows + pos) * kFillTrees;
  }
};

Result<BlockedLeaves> block_leaves(std::span<const std::uint8_t> membership, std::size_t T,
                                   std::span<const std::uint32_t> rows) {
  BlockedLeaves out;
  out.blocks = (T + kFillTrees - 1) / kFillTrees;
  out.rows = rows.size();
  VOSTREL_CHECK(try_resize(out.leaves, out.blocks * out.rows * kFillTrees, "leaf membership", std::uint8_t{0}));
  VOSTREL_CHECK(try_resize(out.first_bad, out.rows, "leaf membership", static_cast<std::uint32_t>(T)));
  for (std::uint32_t r : rows) {
    if (static_cast<std::size_t>(r) * T + T > membership.size()) {
      return fail(internal_error("leaf membership lookup escaped"));
    }
  }
  parallel::for_each_index(out.blocks, [&](std::size_t q) {
    const std::size_t t0 = q * kFillTrees, n = std::min(T, t0 + kFillTrees) - t0;
    std::uint8_t* dst = out.leaves.data() + q * out.rows * kFillTrees;
    for (std::size_t pos = 0; pos < out.rows; ++pos, dst += kFillTrees)
      std::memcpy(dst, membership.data() + static_cast<std::size_t>(rows[pos]) * T + t0, n);
  });
  parallel::for_range(0, out.rows, 256, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t pos = lo; pos < hi; ++pos) {
      const std::uint8_t* m = membership.data() + static_cast<std::size_t>(rows[pos]) * T;
      for (std::size_t j = 0; j < T; ++j)
        if (m[j] >= kRefitSlots) {
          out.first_bad[pos] = static_cast<std::uint32_t>(j);
          break;
        }
    }
  });
  return out;
}

// Normal equations, lower triangle only: entry (c_j, c_k), k <= j, receives
// a_k * (a_j * h) of every contributing row, and b[c_j] receives z * (a_j * h),
// in row list order. Each task owns the entries of one pair of tree blocks
// (the right-hand side goes with the diagonal pairs), zeroes them and scans
// the rows in order, so every entry gets its terms in the serial order at any
// pool width.
void fill_normal_system(std::span<const FillRow> active, const BlockedLeaves& leaves, std::span<const double> alpha,
                        std::span<double> A, std::span<double> b) {
  const std::size_t T = alpha.size();
  const std::size_t blocks = leaves.blocks;
  parallel::for_each_index(blocks * (blocks + 1) / 2, [&](std::size_t task) {
    // An interrupted call leaves the rest unfilled; the caller fails it.
    if (parallel::interrupted()) return;
    std::size_t jb = 0;
    while ((jb + 1) * (jb + 2) / 2 <= task) ++jb;
    const std::size_t kb = task - jb * (jb + 1) / 2;
    const std::size_t j0 = jb * kFillTrees, j1 = std::min(T, j0 + kFillTrees);
    const std::size_t k0 = kb * kFillTrees, k1 = std::min(T, k0 + kFillTrees);
    const bool diagonal = jb == kb;
    for (std::size_t c = j0 * kRefitSlots; c < j1 * kRefitSlots; ++c) {
      double* row = A.data() + packed(c, 0);
      std::fill(row + k0 * kRefitSlots, row + std::min(k1 * kRefitSlots, c + 1), 0.0);
      if (diagonal) b[c] = 0.0;
    }
    // The blocks' weights, leaves and column offsets in locals, which the
    // stores into the matrix cannot alias.
    const std::size_t nj = j1 - j0, nk = k1 - k0;
    double aj[kFillTrees] = {}, ak[kFillTrees] = {};
    std::copy(alpha.begin() + j0, alpha.begin() + j1, aj);
    std::copy(alpha.begin() + k0, alpha.begin() + k1, ak);
    double* const base = A.data() + k0 * kRefitSlots;
    for (std::size_t i = 0; i < active.size(); ++i) {
      // A task scans every row: on a large book, a long stretch of its own.
      if (i % parallel::kInterruptRows == 0 && parallel::interrupted()) return;
      const FillRow& fr = active[i];
      std::uint8_t lj[kFillTrees], lk[kFillTrees];
      std::memcpy(lj, leaves.at(jb, fr.pos), kFillTrees);
      std::memcpy(lk, leaves.at(kb, fr.pos), kFillTrees);
      std::size_t col[kFillTrees];
      for (std::size_t k = 0; k < kFillTrees; ++k) col[k] = k * kRefitSlots + lk[k];
      for (std::size_t t = 0; t < nj; ++t) {
        const std::size_t cj = (j0 + t) * kRefitSlots + lj[t];
        const double ah = aj[t] * fr.h;
        double* arow = base + packed(cj, 0);
        if (diagonal) {
          b[cj] += fr.z * ah;
          for (std::size_t k = 0; k <= t; ++k) arow[col[k]] += ak[k] * ah;
        } else if (nk == kFillTrees) {
#pragma GCC unroll 8
          for (std::size_t k = 0; k < kFillTrees; ++k) arow[col[k]] += ak[k] * ah;
        } else {
          for (std::size_t k = 0; k < nk; ++k) arow[col[k]] += ak[k] * ah;
        }
      }
    }
  });
}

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

// The factorisation fixes each entry's value as
//   l_ij = (s_ij - sum_{k<j} l_ik l_jk) / l_jj   (l_jj = sqrt of the same with i = j)
// with the sum taken in ascending k from +0.0. Any schedule that adds the
// terms of every entry's sum to one accumulator in that order gives the same
// bits, so the work is blocked: the factor's storage holds each entry's
// running sum until the entry is final, panels of kOuterPanel columns update
// everything to their right at once (right-looking), and inside a panel each
// narrow panel of kNarrowPanel columns first takes the terms of the panel's
// earlier columns (left-looking), then is finished row by row.
constexpr std::size_t kOuterPanel = 256;
constexpr std::size_t kNarrowPanel = 32;

// A micro-tile of the block update: kTileRows matrix rows by kTileCols
// columns, each lane one entry's sum. The lanes of one vector are columns of
// one row, adjacent in the packed triangle.
constexpr std::size_t kLanes = 8;
constexpr std::size_t kTileVecs = 2;
constexpr std::size_t kTileCols = kLanes * kTileVecs;
constexpr std::size_t kTileRows = 8;
// Rows per task of the block update: a task sweeps every column strip over
// its rows, so a strip is read once per task and a task's rows stay cached.
constexpr std::size_t kTaskRows = 64;

typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));

// c[r] (kTileCols sums of row r) += sum over k of a[r][k] * b[k][lane], k
// ascending; from +0.0 instead of c when `fresh`. Each lane's products and
// additions are the scalar ones (no contraction), so every build of this
// function gives the same bits.
__attribute__((target_clones("avx512f", "avx2", "default"))) void tile_update(double* const* c,
                                                                              const double* const* a,
                                                                              const double* b, std::size_t kn,
                                                                              bool fresh) {
  Lanes acc[kTileRows][kTileVecs];
  for (std::size_t r = 0; r < kTileRows; ++r)
    for (std::size_t v = 0; v < kTileVecs; ++v) {
      if (fresh) {
        acc[r][v] = Lanes{};
      } else {
        std::memcpy(&acc[r][v], c[r] + v * kLanes, sizeof(Lanes));
      }
    }
  for (std::size_t k = 0; k < kn; ++k) {
    Lanes bv[kTileVecs];
    for (std::size_t v = 0; v < kTileVecs; ++v) std::memcpy(&bv[v], b + k * kTileCols + v * kLanes, sizeof(Lanes));
#pragma GCC unroll 8
    for (std::size_t r = 0; r < kTileRows; ++r) {
      const double x = a[r][k];
#pragma GCC unroll 4
      for (std::size_t v = 0; v < kTileVecs; ++v) acc[r][v] += bv[v] * x;
    }
  }
  for (std::size_t r = 0; r < kTileRows; ++r)
    for (std::size_t v = 0; v < kTileVecs; ++v) std::memcpy(c[r] + v * kLanes, &acc[r][v], sizeof(Lanes));
}

// Adds the terms k in [k0, k1) to the sums of entries (i, j), j in [c0, c1),
// i in [j, p): the rows of the columns are packed k-major per strip of
// kTileCols columns (zero past c1), then tasks of kTaskRows rows run the
// micro-tiles. Tiles that cross the diagonal, c1 or p run on a copy so only
// entries of the triangle are written.
void block_update(double* l, std::size_t p, std::size_t k0, std::size_t k1, std::size_t c0, std::size_t c1,
                  std::vector<double>& pack) {
  const std::size_t kn = k1 - k0;
  if (kn == 0 || c0 >= c1) return;
  const bool fresh = k0 == 0;
  const std::size_t strips = (c1 - c0 + kTileCols - 1) / kTileCols;
  // Tasks of at least about 2^18 multiply-adds (2^14 copies for the packing),
  // so small systems do not pay for many tiny tasks.
  const std::size_t min_strips = std::max<std::size_t>(1, (std::size_t{1} << 14) / (kn * kTileCols));
  const std::size_t min_blocks = std::max<std::size_t>(1, (std::size_t{1} << 18) / (kn * kTaskRows * (c1 - c0)));
  parallel::for_range(0, strips, min_strips, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t s = lo; s < hi; ++s) {
      double* out = pack.data() + s * kn * kTileCols;
      for (std::size_t lane = 0; lane < kTileCols; ++lane) {
        const std::size_t j = c0 + s * kTileCols + lane;
        const double* row = j < c1 ? l + packed(j, k0) : nullptr;
        for (std::size_t k = 0; k < kn; ++k) out[k * kTileCols + lane] = row ? row[k] : 0.0;
      }
    }
  });
  const std::size_t blocks = (p - c0 + kTaskRows - 1) / kTaskRows;
  parallel::for_range(0, blocks, min_blocks, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t blk = lo; blk < hi; ++blk) {
      // An interrupted call leaves the factor unfinished; cholesky_packed fails it.
      if (parallel::interrupted()) return;
      const std::size_t b0 = c0 + blk * kTaskRows;
      const std::size_t b1 = std::min(p, b0 + kTaskRows);
      for (std::size_t s = 0; s < strips; ++s) {
        const std::size_t cs = c0 + s * kTileCols;
        if (cs >= b1) break;  // no row of the block reaches this strip
        // A block's rows reach thousands of columns: a block alone ran a
        // large share of a second on a thousand trees.
        if (parallel::interrupted()) return;
        const double* b = pack.data() + s * kn * kTileCols;
        for (std::size_t i0 = b0; i0 < b1; i0 += kTileRows) {
          if (cs > i0 + kTileRows - 1) continue;
          double* c[kTileRows];
          const double* a[kTileRows];
          const bool inside = i0 + kTileRows <= b1 && cs + kTileCols <= c1 && cs + kTileCols - 1 <= i0;
          if (inside) {
            for (std::size_t r = 0; r < kTileRows; ++r) {
              c[r] = l + packed(i0 + r, cs);
              a[r] = l + packed(i0 + r, k0);
            }
            tile_update(c, a, b, kn, fresh);
            continue;
          }
          double tile[kTileRows][kTileCols] = {};
          auto holds = [&](std::size_t i, std::size_t j) { return i < b1 && j < c1 && j <= i; };
          for (std::size_t r = 0; r < kTileRows; ++r) {
            const std::size_t i = i0 + r;
            c[r] = tile[r];
            a[r] = l + packed(i < b1 ? i : i0, k0);  // rows past the block compute into the copy only
            if (!fresh)
              for (std::size_t q = 0; q < kTileCols; ++q)
                if (holds(i, cs + q)) tile[r][q] = l[packed(i, cs + q)];
          }
          tile_update(c, a, b, kn, fresh);
          for (std::size_t r = 0; r < kTileRows; ++r)
            for (std::size_t q = 0; q < kTileCols; ++q)
              if (holds(i0 + r, cs + q)) l[packed(i0 + r, cs + q)] = tile[r][q];
        }
      }
    }
  });
}

// Rows i in [lo, hi), all below the narrow panel [j0, j1): the sums of
// entries (i, j), j in the panel, take their terms k in [j0, j) (from +0.0
// when j0 is 0) and the entries are finished. Four rows and two columns go
// at once (eight separate sums) so the additions overlap and each load
// serves several sums; column j + 1 takes its k = j term last, once l_ij is
// known, so its order stays ascending.
void finish_panel_rows(double* l, const double* a, std::size_t j0, std::size_t j1, std::size_t lo,
                       std::size_t hi) {
  const bool fresh = j0 == 0;
  auto start = [&](const double* row, std::size_t j) { return fresh ? 0.0 : row[j]; };
  std::size_t i = lo;
  for (; i + 4 <= hi; i += 4) {
    double* r[4] = {l + packed(i, 0), l + packed(i + 1, 0), l + packed(i + 2, 0), l + packed(i + 3, 0)};
    const double* s[4] = {a + packed(i, 0), a + packed(i + 1, 0), a + packed(i + 2, 0), a + packed(i + 3, 0)};
    std::size_t j = j0;
    for (; j + 2 <= j1; j += 2) {
      const double* lj = l + packed(j, 0);
      const double* lk = l + packed(j + 1, 0);
      double d0 = start(r[0], j), d1 = start(r[1], j), d2 = start(r[2], j), d3 = start(r[3], j);
      double e0 = start(r[0], j + 1), e1 = start(r[1], j + 1), e2 = start(r[2], j + 1), e3 = start(r[3], j + 1);
      for (std::size_t k = j0; k < j; ++k) {
        const double x = lj[k];
        const double y = lk[k];
        const double x0 = r[0][k], x1 = r[1][k], x2 = r[2][k], x3 = r[3][k];
        d0 += x0 * x;
        d1 += x1 * x;
        d2 += x2 * x;
        d3 += x3 * x;
        e0 += x0 * y;
        e1 += x1 * y;
        e2 += x2 * y;
        e3 += x3 * y;
      }
      const double d = lj[j];
      const double dk = lk[j + 1];
      const double m = lk[j];
      r[0][j] = (s[0][j] - d0) / d;
      r[1][j] = (s[1][j] - d1) / d;
      r[2][j] = (s[2][j] - d2) / d;
      r[3][j] = (s[3][j] - d3) / d;
      e0 += r[0][j] * m;
      e1 += r[1][j] * m;
      e2 += r[2][j] * m;
      e3 += r[3][j] * m;
      r[0][j + 1] = (s[0][j + 1] - e0) / dk;
      r[1][j + 1] = (s[1][j + 1] - e1) / dk;
      r[2][j + 1] = (s[2][j + 1] - e2) / dk;
      r[3][j + 1] = (s[3][j + 1] - e3) / dk;
    }
    for (; j < j1; ++j) {
      const double* lj = l + packed(j, 0);
      double d0 = start(r[0], j), d1 = start(r[1], j), d2 = start(r[2], j), d3 = start(r[3], j);
      for (std::size_t k = j0; k < j; ++k) {
        const double x = lj[k];
        d0 += r[0][k] * x;
        d1 += r[1][k] * x;
        d2 += r[2][k] * x;
        d3 += r[3][k] * x;
      }
      const double d = lj[j];
      r[0][j] = (s[0][j] - d0) / d;
      r[1][j] = (s[1][j] - d1) / d;
      r[2][j] = (s[2][j] - d2) / d;
      r[3][j] = (s[3][j] - d3) / d;
    }
  }
  for (; i < hi; ++i) {
    double* r = l + packed(i, 0);
    const double* s = a + packed(i, 0);
    for (std::size_t j = j0; j < j1; ++j) {
      const double* lj = l + packed(j, 0);
      double dot = start(r, j);
      for (std::size_t k = j0; k < j; ++k) dot += r[k] * lj[k];
      r[j] = (s[j] - dot) / lj[j];
    }
  }
}

// The narrow panel [j0, j1): its diagonal block row by row (a bad pivot can
// only be met there), then every row below it in parallel (rows are
// independent given the panel's finished rows).
bool finish_narrow_panel(double* l, const double* a, double shift, std::size_t p, std::size_t j0,
                         std::size_t j1) {
  for (std::size_t i = j0; i < j1; ++i) {
    for (std::size_t j = j0; j <= i; ++j) {
      double dot = j0 == 0 ? 0.0 : l[packed(i, j)];
      for (std::size_t k = j0; k < j; ++k) dot += l[packed(i, k)] * l[packed(j, k)];
      if (i == j) {
        double s = a[packed(i, i)];
        if (shift != 0.0) s += shift;
        const double t = s - dot;
        if (!pivot_ok(t)) return false;
        l[packed(i, i)] = std::sqrt(t);
      } else {
        l[packed(i, j)] = (a[packed(i, j)] - dot) / l[packed(j, j)];
      }
    }
  }
  if (j1 == p) return true;
  // Rows per task: enough multiply-adds to pay for a task.
  const std::size_t min_rows = std::max<std::size_t>(4, 65536 / ((j1 - j0) * (j1 - j0 + 1)));
  parallel::for_range(j1, p, min_rows,
                      [&](std::size_t lo, std::size_t hi) { finish_panel_rows(l, a, j0, j1, lo, hi); });
  return true;
}

}  // namespace

Result<bool> cholesky_packed(std::span<const double> a, double shift, std::span<double> l, std::size_t p) {
  const std::size_t tri = p * (p + 1) / 2;
  if (a.size() < tri || l.size() < tri) return fail(internal_error("Cholesky factor shape mismatch"));
  std::vector<double> pack;
  VOSTREL_CHECK(try_resize(pack, (p + kTileCols) * std::min(p, kOuterPanel), "Cholesky panel"));
  for (std::size_t j0 = 0; j0 < p; j0 += kOuterPanel) {
    const std::size_t j1 = std::min(p, j0 + kOuterPanel);
    for (std::size_t s0 = j0; s0 < j1; s0 += kNarrowPanel) {
      const std::size_t s1 = std::min(j1, s0 + kNarrowPanel);
      block_update(l.data(), p, j0, s0, s0, s1, pack);
      VOSTREL_CHECK(parallel::check_interrupt());
      if (!finish_narrow_panel(l.data(), a.data(), shift, p, s0, s1)) return false;
    }
    block_update(l.data(), p, j0, j1, j1, p, pack);
    VOSTREL_CHECK(parallel::check_interrupt());
  }
  return true;
}

namespace {

// Rows per block of the forward solve: the block's rows are finished in turn,
// then every row below takes the block's terms in parallel.
constexpr std::size_t kSolveBlock = 128;
// Columns per task of the transpose for the back solve.
constexpr std::size_t kTransposeCols = 64;

// Offset of column j of a column-major packed lower triangle (rows j .. p-1).
inline std::size_t column_start(std::size_t j, std::size_t p) { return j * p - j * (j - 1) / 2; }

}  // namespace

// Each y_i = (b_i - sum_{k<i} l_ik y_k) / l_ii and each
// x_i = (y_i - sum_{k>i} l_ki x_k) / l_ii takes its sum in ascending k from
// +0.0, as the plain loops do. The forward sums can start before their row is
// reached, so they advance block by block on the pool. A back-solve sum can
// only start once x_{i+1} is known, so that pass stays serial; it reads the
// factor's columns, transposed into `work` first so they are contiguous.
Result<bool> cholesky_solve_packed(std::span<const double> l, std::size_t p, std::span<const double> b,
                                   std::span<double> x, std::span<double> work) {
  const std::size_t tri = p * (p + 1) / 2;
  if (l.size() < tri || work.size() < tri || b.size() < p || x.size() < p) {
    return fail(internal_error("Cholesky solve shape mismatch"));
  }
  for (std::size_t i = 0; i < p; ++i)
    if (!pivot_ok(l[packed(i, i)])) return false;
  std::vector<double> y, dot;
  VOSTREL_CHECK(try_resize(y, p, "Cholesky forward solve", 0.0));
  VOSTREL_CHECK(try_resize(dot, p, "Cholesky forward solve", 0.0));
  for (std::size_t b0 = 0; b0 < p; b0 += kSolveBlock) {
    VOSTREL_CHECK(parallel::check_interrupt());
    const std::size_t b1 = std::min(p, b0 + kSolveBlock);
    for (std::size_t i = b0; i < b1; ++i) {
      const double* row = l.data() + packed(i, 0);
      double d = dot[i];
      for (std::size_t k = b0; k < i; ++k) d += row[k] * y[k];
      y[i] = (b[i] - d) / row[i];
    }
    if (b1 == p) break;
    parallel::for_range(b1, p, 256, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const double* row = l.data() + packed(i, 0);
        double d = dot[i];
        for (std::size_t k = b0; k < b1; ++k) d += row[k] * y[k];
        dot[i] = d;
      }
    });
  }
  const std::size_t tiles = (p + kTransposeCols - 1) / kTransposeCols;
  parallel::for_range(0, tiles, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t t = lo; t < hi; ++t) {
      if (parallel::interrupted()) return;  // the back solve's first check fails the call
      const std::size_t j0 = t * kTransposeCols, j1 = std::min(p, j0 + kTransposeCols);
      for (std::size_t i = j0; i < p; ++i) {
        const double* row = l.data() + packed(i, 0);
        for (std::size_t j = j0; j < std::min(j1, i + 1); ++j) work[column_start(j, p) + (i - j)] = row[j];
      }
    }
  });
  for (std::size_t i = p; i-- > 0;) {
    if (i % kSolveBlock == 0) VOSTREL_CHECK(parallel::check_interrupt());
    const double* col = work.data() + column_start(i, p);  // l_ki at col[k - i]
    double d = 0.0;
    for (std::size_t k = i + 1; k < p; ++k) d += col[k - i] * x[k];
    x[i] = (y[i] - d) / col[0];
  }
  return true;
}

Result<std::uint8_t> leaf_membership_lookup(std::span<const std::uint8_t> membership, std::size_t row,
                                            std::size_t tree, std::size_t n_trees) {
  std::size_t pos = 0;
  if (__builtin_mul_overflow(row, n_trees, &pos) || __builtin_add_overflow(pos, tree, &pos)) {
    return fail(internal_error("leaf membership offset overflow"));
  }
  if (pos >= membership.size()) return fail(internal_error("leaf membership lookup escaped"));
  const std::uint8_t l = membership[pos];
  if (l >= kRefitSlots) {
    return fail(internal_error(str_cat("leaf membership value ", static_cast<unsigned>(l), " escaped 0..", kRefitSlots,
                                       " \xE2\x80\x94 the ridge refit's fixed ", kRefitSlots,
                                       "-column-per-tree stride cannot address it")));
  }
  return l;
}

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

Result<std::vector<float>> refit_raw_from_theta(std::optional<std::span<const float>> offsets, float f0,
                                                std::span<const WeightedTree> trees,
                                                std::span<const std::uint8_t> membership, std::size_t n_trees,
                                                std::span<const double> theta) {
  const std::size_t n_rows = n_trees == 0 ? 0 : membership.size() / n_trees;
  std::vector<float> out;
  VOSTREL_CHECK(try_resize(out, n_rows, "refit raw", 0.0f));
  VOSTREL_CHECK(rows_in_chunks(n_rows, [&](std::size_t r) -> Result<void> {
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
    if (!representable(v)) {
      return fail(CoreError::invalid_input("refit raw score is not finite/representable as f32"));
    }
    out[r] = static_cast<float>(v);
    return {};
  }));
  return out;
}

namespace {

// Sizes of the refit's buffers for T trees, every product checked.
struct RefitShape {
  std::size_t trees = 0;       // T
  std::size_t params = 0;      // P = T * kRefitSlots, one unknown per leaf slot
  std::size_t tri = 0;         // entries of the packed lower triangle of a P x P matrix
  std::size_t membership = 0;  // bytes of the row-by-tree leaf table
};

// Every size checked for overflow, and their sum (the bytes the refit
// allocates) against the memory this process may use before anything is
// allocated: the normal matrix grows with T^2.
Result<RefitShape> refit_shape(std::size_t n_rows, std::size_t T, std::size_t n_train) {
  RefitShape shape;
  shape.trees = T;
  const std::optional<MemoryLimit> limit = process_memory_limit();
  const auto too_large = [&](std::optional<std::size_t> bytes) { return fail(refit_too_large(T, bytes, limit)); };
  if (__builtin_mul_overflow(n_rows, T, &shape.membership)) return too_large(std::nullopt);
  if (__builtin_mul_overflow(T, std::size_t{kRefitSlots}, &shape.params)) return too_large(std::nullopt);
  const std::size_t P = shape.params;
  std::size_t tri = 0;
  std::size_t tri_bytes = 0;
  if (__builtin_mul_overflow(P, P + 1, &tri) || __builtin_mul_overflow(tri / 2, sizeof(double) * 2, &tri_bytes)) {
    return too_large(std::nullopt);
  }
  shape.tri = tri / 2;
  // The fill's blocked copy of the training rows' leaves.
  std::size_t blocked_bytes = 0;
  if (__builtin_mul_overflow(n_train, (T + kFillTrees - 1) / kFillTrees * kFillTrees, &blocked_bytes)) {
    return too_large(std::nullopt);
  }
  std::size_t total = 0;
  if (__builtin_add_overflow(shape.membership, tri_bytes, &total) ||
      __builtin_add_overflow(total, blocked_bytes, &total)) {
    return too_large(std::nullopt);
  }
  if (limit && total > limit->bytes) return too_large(total);
  return shape;
}

// `v` grown to n zeros in steps of 16 MB, asking the interrupt before each:
// the normal matrix and its factor hold hundreds of megabytes for a thousand
// trees, and touching them first took most of a second.
template <class T>
Result<void> zeroed_in_steps(std::vector<T>& v, std::size_t n, std::string_view label) {
  constexpr std::size_t kStep = (std::size_t{1} << 24) / sizeof(T);
  VOSTREL_CHECK(try_reserve(v, n, label));
  while (v.size() < n) {
    VOSTREL_CHECK(parallel::check_interrupt());
    VOSTREL_CHECK(try_resize(v, std::min(n, v.size() + kStep), label, T{0}));
  }
  return {};
}

// Leaf of every design row in every tree, row r's leaf in tree j at r * T + j.
Result<std::vector<std::uint8_t>> leaf_membership(const BinnedMatrix& binned, std::span<const WeightedTree> trees,
                                                  std::size_t bytes) {
  const std::size_t T = trees.size();
  std::vector<std::uint8_t> membership;
  VOSTREL_CHECK(zeroed_in_steps(membership, bytes, "leaf membership"));
  std::vector<std::span<const std::uint8_t>> views;
  VOSTREL_CHECK(try_reserve(views, binned.columns.size(), "leaf membership"));
  for (const auto& c : binned.columns) views.emplace_back(c);
  std::vector<SplitColumns> cols;
  VOSTREL_CHECK(try_reserve(cols, T, "leaf membership"));
  for (const WeightedTree& t : trees) cols.push_back(VOSTREL_TRY(gather_split_columns(t.tree.splits, views)));
  VOSTREL_CHECK(rows_in_chunks(binned.n_rows, [&](std::size_t r) -> Result<void> {
    for (std::size_t j = 0; j < T; ++j) {
      const std::uint32_t l = VOSTREL_TRY(tree_leaf_index(trees[j].tree.splits, cols[j], r));
      if (l > 255) return fail(internal_error("leaf index exceeded u8"));
      membership[r * T + j] = static_cast<std::uint8_t>(l);
    }
    return {};
  }));
  return membership;
}

// Targets and weights of the training rows in list order, and the row buffer
// the deviance of a raw score vector gathers into.
struct TrainRows {
  std::vector<float> y;
  std::vector<float> weight;
  std::vector<float> buf;
};

Result<TrainRows> gather_train_rows(const RefitContext& ctx) {
  TrainRows out;
  VOSTREL_CHECK(try_reserve(out.y, ctx.rows.size(), "refit raw"));
  VOSTREL_CHECK(try_reserve(out.weight, ctx.rows.size(), "refit raw"));
  VOSTREL_CHECK(try_reserve(out.buf, ctx.rows.size(), "refit raw"));
  for (std::uint32_t r : ctx.rows) {
    if (r >= ctx.y.size() || r >= ctx.weight.size()) return fail(internal_error("refit gradient row escaped"));
    out.y.push_back(ctx.y[r]);
    out.weight.push_back(ctx.weight[r]);
  }
  return out;
}

// The Newton system's buffers, allocated once and reused by every iteration.
struct NewtonSystem {
  std::vector<double> A;  // normal matrix, packed lower triangle; the solve's scratch once factored
  std::vector<double> S;  // its Cholesky factor
  std::vector<double> b;  // right-hand side
  std::vector<double> x;  // solution: the Newton step's leaf values
  std::vector<FillRow> active;
  std::vector<double> alpha;  // tree weights
  GradHess gh;
};

Result<NewtonSystem> newton_system(const RefitShape& shape, std::span<const WeightedTree> trees,
                                   std::size_t n_train) {
  NewtonSystem sys;
  VOSTREL_CHECK(zeroed_in_steps(sys.A, shape.tri, "refit normal matrix"));
  VOSTREL_CHECK(zeroed_in_steps(sys.S, shape.tri, "refit solve matrix"));
  VOSTREL_CHECK(try_resize(sys.b, shape.params, "refit rhs", 0.0));
  VOSTREL_CHECK(try_resize(sys.x, shape.params, "Cholesky back solve", 0.0));
  VOSTREL_CHECK(try_reserve(sys.active, n_train, "refit normal matrix"));
  sys.alpha.resize(shape.trees);
  for (std::size_t j = 0; j < shape.trees; ++j) sys.alpha[j] = static_cast<double>(trees[j].weight);
  return sys;
}

// What every iteration reads and none changes.
struct RefitFixed {
  const RefitContext& ctx;
  const Objective& objective;
  std::span<const std::uint8_t> membership;
  const BlockedLeaves& leaves;
  std::size_t T;
  std::size_t P;
  std::size_t bad_weight;  // first tree whose weight is not finite, T when none
};

// Gradients at the current raw scores and the rows that enter the fill. A
// serial pass in row order meets the errors in the order the plain loop would
// and keeps each contributing row's (list position, h, z).
Result<void> collect_active_rows(const RefitFixed& f, const std::vector<float>& raw, NewtonSystem& sys) {
  const RefitContext& ctx = f.ctx;
  VOSTREL_CHECK(f.objective.grad_hess(ctx.y, raw, ctx.weight, sys.gh));
  const GradHess& gh = sys.gh;
  if (gh.g.size() != raw.size() || gh.h.size() != raw.size()) {
    return fail(CoreError::shape_mismatch("refit GradHess length does not match raw"));
  }
  sys.active.clear();
  for (std::size_t pos = 0; pos < ctx.rows.size(); ++pos) {
    const std::uint32_t r = ctx.rows[pos];
    if (r >= raw.size()) return fail(internal_error("refit gradient row escaped"));
    const double g = static_cast<double>(gh.g[r]);
    const double h = static_cast<double>(gh.h[r]);
    if (!std::isfinite(g) || !std::isfinite(h)) {
      return fail(CoreError::invalid_input("refit gradients must be finite"));
    }
    if (h <= 0.0) continue;
    double base = static_cast<double>(ctx.f0);
    if (ctx.offsets.has_value()) {
      if (r >= ctx.offsets->size()) return fail(internal_error("refit offset row escaped"));
      base += static_cast<double>((*ctx.offsets)[r]);
    }
    // The first tree with a non-finite weight or an unaddressable leaf
    // fails the row, the weight first at the same tree.
    if (const std::size_t j = std::min<std::size_t>(f.bad_weight, f.leaves.first_bad[pos]); j < f.T) {
      if (j == f.bad_weight) return fail(CoreError::invalid_input("refit tree alpha must be finite"));
      return fail(leaf_membership_lookup(f.membership, r, j, f.T).error());
    }
    sys.active.push_back(FillRow{static_cast<std::uint32_t>(pos), h, (static_cast<double>(raw[r]) - g / h) - base});
  }
  return {};
}

// Normal equations of the active rows plus the ridge on the diagonal; returns
// the largest diagonal magnitude (at least 1), the scale of the jitter.
double fill_ridge_system(const RefitFixed& f, NewtonSystem& sys, double l2) {
  fill_normal_system(sys.active, f.leaves, sys.alpha, sys.A, sys.b);
  double s = 1.0;
  for (std::size_t i = 0; i < f.P; ++i) {
    sys.A[packed(i, i)] += l2;
    const double d = std::fabs(sys.A[packed(i, i)]);
    if (!std::isnan(d) && d > s) s = d;
  }
  return s;
}

// Factors and solves the system, with growing diagonal jitter until a factor
// and its solve succeed; false when no jitter does. `attempts` counts the
// factorisations tried.
Result<bool> solve_with_jitter(NewtonSystem& sys, std::size_t P, double s, StepClock& clock, RefitTrace& tr,
                               std::uint32_t& attempts) {
  constexpr double kJitter[4] = {0.0, 1e-12, 1e-10, 1e-8};
  for (double factor : kJitter) {
    ++attempts;
    const bool factored = VOSTREL_TRY(cholesky_packed(sys.A, factor > 0.0 ? factor * s : 0.0, sys.S, P));
    clock.lap(tr.factor_seconds);
    if (!factored) continue;
    // A is not needed again once its factor exists: it is the solve's scratch.
    const bool ok = VOSTREL_TRY(cholesky_solve_packed(sys.S, P, sys.b, sys.x, sys.A));
    clock.lap(tr.solve_seconds);
    if (!ok) continue;
    return true;
  }
  return false;
}

// One backtracking line search from the current leaf values towards the
// Newton solution, halving the step until the deviance does not rise.
struct LineSearch {
  std::vector<double> theta;  // leaf values of the last try
  std::vector<float> raw;     // its raw scores
  double d0 = 0.0;            // deviance before the step
  double d = 0.0;             // deviance of the last try
  double tol = 0.0;
  bool accepted = false;
  std::uint32_t tries = 0;
};

Result<LineSearch> line_search(const RefitFixed& f, std::span<const WeightedTree> trees,
                               const std::vector<float>& raw, std::span<const double> x, TrainRows& train) {
  const RefitContext& ctx = f.ctx;
  const std::size_t P = f.P;
  const std::vector<double> theta_old = VOSTREL_TRY(collect_refit_theta(trees, P));
  LineSearch ls;
  ls.d0 = static_cast<double>(
      VOSTREL_TRY(train_deviance(f.objective, train.y, train.weight, raw, ctx.rows, train.buf)));
  ls.tol = (std::fabs(ls.d0) + 1.0) * 1e-10;
  VOSTREL_CHECK(try_resize(ls.theta, P, "refit theta interpolation", 0.0));
  double step = 1.0;
  for (; ls.tries < 32;) {
    VOSTREL_CHECK(parallel::check_interrupt());
    ++ls.tries;
    for (std::size_t i = 0; i < P; ++i) ls.theta[i] = (x[i] - theta_old[i]) * step + theta_old[i];
    ls.raw = VOSTREL_TRY(refit_raw_from_theta(ctx.offsets, ctx.f0, trees, f.membership, f.T, ls.theta));
    ls.d = static_cast<double>(
        VOSTREL_TRY(train_deviance(f.objective, train.y, train.weight, ls.raw, ctx.rows, train.buf)));
    if (std::isfinite(ls.d) && ls.d <= ls.d0 + ls.tol) {
      ls.accepted = true;
      break;
    }
    step *= 0.5;
  }
  return ls;
}

// Writes an accepted try's leaf values into the trees and takes its raw scores.
Result<void> write_back(LineSearch& ls, std::vector<WeightedTree>& trees, std::vector<float>& raw) {
  for (std::size_t j = 0; j < trees.size(); ++j) {
    for (std::size_t l = 0; l < kRefitSlots; ++l) {
      const double v = ls.theta[j * kRefitSlots + l];
      if (!representable(v)) {
        return fail(CoreError::invalid_input("refit leaf value is not finite/representable as f32"));
      }
      if (l >= trees[j].tree.leaves.size()) return fail(internal_error("refit leaf write escaped"));
      trees[j].tree.leaves[l] = static_cast<float>(v);
    }
  }
  if (ls.raw.size() != raw.size()) return fail(internal_error("refit raw length changed"));
  raw = std::move(ls.raw);
  return {};
}

// Monotone clamp of the refitted leaves, however the iterations ended; the raw
// scores are recomputed only when a leaf moved.
Result<void> clamp_refit_monotone(const RefitFixed& f, std::vector<WeightedTree>& trees, std::vector<float>& raw) {
  const RefitContext& ctx = f.ctx;
  bool changed = false;
  for (WeightedTree& t : trees) {
    const std::vector<float> before = t.tree.leaves;
    VOSTREL_CHECK(clamp_monotone(t.tree.leaves, t.tree.splits, t.tree.depth, ctx.monotone));
    if (before.size() != t.tree.leaves.size()) changed = true;
    for (std::size_t i = 0; !changed && i < before.size(); ++i) {
      if (!(before[i] == t.tree.leaves[i])) changed = true;  // NaN on either side counts
    }
  }
  if (changed) {
    const std::vector<double> theta = VOSTREL_TRY(collect_refit_theta(trees, f.P));
    std::vector<float> raw_new =
        VOSTREL_TRY(refit_raw_from_theta(ctx.offsets, ctx.f0, trees, f.membership, f.T, theta));
    if (raw_new.size() != raw.size()) return fail(internal_error("refit raw length changed after monotone clamp"));
    raw = std::move(raw_new);
  }
  return {};
}

}  // namespace

Result<void> check_refit_size(std::size_t n_rows, std::size_t n_trees, std::size_t n_train) {
  if (n_trees == 0) return {};
  (void)VOSTREL_TRY(refit_shape(n_rows, n_trees, n_train));
  return {};
}

Result<void> refit_leaves(const std::optional<RefitConfig>& setting, const RefitContext& ctx,
                          std::vector<WeightedTree>& trees, std::vector<float>& raw, RefitTrace* trace) {
  if (!setting.has_value()) return {};
  if (ctx.objective == nullptr || ctx.binned == nullptr) return fail(internal_error("refit context is incomplete"));
  const BinnedMatrix& binned = *ctx.binned;
  const std::size_t T = trees.size();
  if (T == 0) return {};

  // Set-up: sizes, the leaf of every design row in every tree, the training
  // rows' targets and the system's buffers.
  const RefitShape shape = VOSTREL_TRY(refit_shape(binned.n_rows, T, ctx.rows.size()));
  const std::vector<std::uint8_t> membership = VOSTREL_TRY(leaf_membership(binned, trees, shape.membership));
  TrainRows train = VOSTREL_TRY(gather_train_rows(ctx));
  NewtonSystem sys = VOSTREL_TRY(newton_system(shape, trees, ctx.rows.size()));
  const double l2 = static_cast<double>(setting->l2);

  RefitTrace unused;
  RefitTrace& tr = trace ? *trace : unused;
  StepClock clock(trace != nullptr);
  VOSTREL_CHECK(parallel::check_interrupt());
  const BlockedLeaves leaves = VOSTREL_TRY(block_leaves(membership, T, ctx.rows));
  std::size_t bad_weight = 0;
  while (bad_weight < T && std::isfinite(trees[bad_weight].weight)) ++bad_weight;
  const RefitFixed fixed{ctx, *ctx.objective, membership, leaves, T, shape.params, bad_weight};

  // Newton iterations: gradients, the ridge system, its jittered solve, the
  // line search and the write-back, until the deviance stops moving.
  // Each step also ends an interrupted call (parallel/interrupt.hpp): the
  // fill, the factorisation and the solves between their blocks.
  for (std::uint32_t iter = 0; iter < setting->max_iter; ++iter) {
    VOSTREL_CHECK(parallel::check_interrupt());
    VOSTREL_CHECK(collect_active_rows(fixed, raw, sys));
    const double s = fill_ridge_system(fixed, sys, l2);
    VOSTREL_CHECK(parallel::check_interrupt());
    clock.lap(tr.fill_seconds);
    std::uint32_t attempts = 0;
    const bool solved = VOSTREL_TRY(solve_with_jitter(sys, fixed.P, s, clock, tr, attempts));
    tr.factor_attempts += attempts;
    if (trace) {
      trace->iterations = iter + 1;
      trace->jitter_attempts = attempts;
    }
    if (!solved) return fail(CoreError::invalid_input("refit normal equations are not positive definite"));
    LineSearch ls = VOSTREL_TRY(line_search(fixed, trees, raw, sys.x, train));
    if (trace) trace->last_tries = ls.tries;
    clock.lap(tr.line_search_seconds);
    if (!ls.accepted) break;
    if (trace) trace->accepted += 1;
    VOSTREL_CHECK(write_back(ls, trees, raw));
    clock.lap(tr.line_search_seconds);
    if (std::fabs(ls.d0 - ls.d) <= ls.tol) break;
  }

  if (ctx.monotone.has_value()) VOSTREL_CHECK(clamp_refit_monotone(fixed, trees, raw));
  return {};
}

}  // namespace vostrel
