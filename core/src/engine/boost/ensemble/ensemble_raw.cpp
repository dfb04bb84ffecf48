#include "engine/boost/ensemble/ensemble_raw.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

// Rows per pool task; the sums do not depend on it, every row is summed alone.
constexpr std::size_t kChunkRows = 2048;
// Rows summed together, trees outer and rows inner, so a tree's levels and
// leaf table are read once per block and the block's bins stay in L1.
constexpr std::size_t kBlockRows = 256;
// Leaf indices of up to 8 levels fit the block's byte buffer.
constexpr std::size_t kMaxLevels = 8;

const char* const kEnsembleOverflow = "AGBM raw score is not finite/representable as f32";

// One split level in a form the block kernel tests with one unsigned byte
// compare: the row goes left when u8(bin - sub) <= le, and sets `bit` then.
// With the missing side left, sub 0 and le = bin_le (bin 0 always passes);
// with it right, sub 1 and le = bin_le - 1 (bin 0 wraps to 255 and fails);
// a split that sends nothing left has bit 0.
struct Level {
  const std::uint8_t* col = nullptr;
  std::uint8_t sub = 0;
  std::uint8_t le = 0;
  std::uint8_t bit = 0;
};

Level level_of(const Split& s, const std::uint8_t* col, std::size_t i) {
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << i);
  if (s.missing_left) return Level{col, 0, s.bin_le, bit};
  if (s.bin_le == 0) return Level{col, 0, 0, 0};
  return Level{col, 1, static_cast<std::uint8_t>(s.bin_le - 1), bit};
}

struct TermPlan {
  std::size_t level_begin = 0;
  std::size_t n_levels = 0;
  std::size_t leaf_begin = 0;
};

// The terms flattened for the block kernel. Every leaf is stored already
// multiplied by its alpha in float64: the same product a row would form, so
// each row adds the same addends in the same order.
struct SumPlan {
  std::vector<Level> levels;
  std::vector<TermPlan> terms;
  std::vector<double> leaf_terms;
};

bool representable(double v) { return std::isfinite(v) && std::fabs(v) <= static_cast<double>(FLT_MAX); }

// True when no row can fail inside the sum: every tree has at most 8 levels
// and a leaf table of 2^levels entries or more, and every split column covers
// the rows. Then only the per-row range check remains.
bool block_kernel_fits(std::span<const TreeTerm> terms, std::size_t n_rows) {
  for (const TreeTerm& t : terms) {
    const std::size_t n = t.tree->splits.size();
    if (n > kMaxLevels || t.cols.size() != n) return false;
    if (t.tree->leaves.size() < (std::size_t{1} << n)) return false;
    for (const std::span<const std::uint8_t>& c : t.cols) {
      if (c.size() < n_rows) return false;
    }
  }
  return true;
}

Result<SumPlan> build_plan(std::span<const TreeTerm> terms) {
  SumPlan plan;
  std::size_t n_levels = 0;
  std::size_t n_leaves = 0;
  for (const TreeTerm& t : terms) {
    n_levels += t.cols.size();
    n_leaves += std::size_t{1} << t.cols.size();
  }
  VOSTREL_CHECK(try_reserve(plan.levels, n_levels, "ensemble raw"));
  VOSTREL_CHECK(try_reserve(plan.terms, terms.size(), "ensemble raw"));
  VOSTREL_CHECK(try_reserve(plan.leaf_terms, n_leaves, "ensemble raw"));
  for (const TreeTerm& t : terms) {
    const std::span<const Split> splits = t.tree->splits;
    plan.terms.push_back(TermPlan{plan.levels.size(), splits.size(), plan.leaf_terms.size()});
    for (std::size_t i = 0; i < splits.size(); ++i) {
      plan.levels.push_back(level_of(splits[i], t.cols[i].data(), i));
    }
    const double alpha = static_cast<double>(t.alpha);
    const std::size_t width = std::size_t{1} << splits.size();
    for (std::size_t l = 0; l < width; ++l) plan.leaf_terms.push_back(static_cast<double>(t.tree->leaves[l]) * alpha);
  }
  return plan;
}

// Terms summed in one pass over the block's accumulators: the row's running
// sum stays in a register across them, still added in term order.
constexpr std::size_t kTermsPerPass = 4;

// The bit a level sets for bin b: `bit` when u8(b - sub) <= le, else 0.
inline std::uint8_t level_bit(const Level& lv, std::uint8_t b) {
  const std::uint8_t u = static_cast<std::uint8_t>(b - lv.sub);
  return static_cast<std::uint8_t>(-static_cast<int>(u <= lv.le)) & lv.bit;
}

// idx[k] = the leaf of row lo + k in the term's tree. Levels go two at a
// time, so the index buffer is read and written once per pair.
template <std::size_t N>
void leaf_indices(const SumPlan& plan, const TermPlan& t, std::size_t lo, std::size_t n,
                  std::uint8_t* __restrict idx) {
  const std::size_t m = N != 0 ? N : n;
  const Level* lv = plan.levels.data() + t.level_begin;
  std::size_t i = 0;
  if (t.n_levels % 2 == 1) {
    const Level a = lv[0];
    const std::uint8_t* __restrict ca = a.col + lo;
    for (std::size_t k = 0; k < m; ++k) idx[k] = level_bit(a, ca[k]);
    i = 1;
  } else {
    for (std::size_t k = 0; k < m; ++k) idx[k] = 0;
  }
  for (; i < t.n_levels; i += 2) {
    const Level a = lv[i];
    const Level b = lv[i + 1];
    const std::uint8_t* __restrict ca = a.col + lo;
    const std::uint8_t* __restrict cb = b.col + lo;
    for (std::size_t k = 0; k < m; ++k) idx[k] |= level_bit(a, ca[k]) | level_bit(b, cb[k]);
  }
}

// acc[k] += every term's addend for row lo + k, terms in order. N is the
// block length when it is the full block (a known trip count lets the
// compiler vectorise the level loops), 0 for a shorter tail of n rows.
template <std::size_t N>
void add_block(const SumPlan& plan, std::size_t lo, std::size_t n, double* acc) {
  const std::size_t m = N != 0 ? N : n;
  alignas(64) std::uint8_t idx[kTermsPerPass][kBlockRows];
  const std::size_t n_terms = plan.terms.size();
  std::size_t j = 0;
  for (; j + kTermsPerPass <= n_terms; j += kTermsPerPass) {
    const double* leaf[kTermsPerPass];
    for (std::size_t q = 0; q < kTermsPerPass; ++q) {
      const TermPlan& t = plan.terms[j + q];
      leaf_indices<N>(plan, t, lo, n, idx[q]);
      leaf[q] = plan.leaf_terms.data() + t.leaf_begin;
    }
    for (std::size_t k = 0; k < m; ++k) {
      double v = acc[k];
      v += leaf[0][idx[0][k]];
      v += leaf[1][idx[1][k]];
      v += leaf[2][idx[2][k]];
      v += leaf[3][idx[3][k]];
      acc[k] = v;
    }
  }
  for (; j < n_terms; ++j) {
    const TermPlan& t = plan.terms[j];
    leaf_indices<N>(plan, t, lo, n, idx[0]);
    const double* leaf = plan.leaf_terms.data() + t.leaf_begin;
    for (std::size_t k = 0; k < m; ++k) acc[k] += leaf[idx[0][k]];
  }
}

// Rows [lo, hi): base, then the terms, then the range check and the store,
// row by row in ascending order, so the first failing row is reported.
template <class Base, class Store>
std::optional<CoreError> sum_chunk(const SumPlan& plan, std::size_t lo, std::size_t hi, const Base& base,
                                   const Store& store, const char* overflow_message) {
  alignas(64) double acc[kBlockRows];
  for (std::size_t b = lo; b < hi; b += kBlockRows) {
    const std::size_t n = std::min(kBlockRows, hi - b);
    for (std::size_t k = 0; k < n; ++k) acc[k] = base(b + k);
    if (n == kBlockRows) {
      add_block<kBlockRows>(plan, b, n, acc);
    } else {
      add_block<0>(plan, b, n, acc);
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (!representable(acc[k])) return CoreError::invalid_input(overflow_message);
      store(b + k, acc[k]);
    }
  }
  return std::nullopt;
}

// The sum of every row in fixed chunks on the current pool; the error of the
// lowest failing chunk wins, which is the error of the lowest failing row.
template <class Base, class Store>
Result<void> sum_rows(std::span<const TreeTerm> terms, std::size_t n_rows, const Base& base, const Store& store,
                      const char* overflow_message) {
  const SumPlan plan = VOSTREL_TRY(build_plan(terms));
  std::vector<std::optional<CoreError>> errs =
      parallel::map_chunks(n_rows, kChunkRows, [&](std::size_t lo, std::size_t hi) {
        return sum_chunk(plan, lo, hi, base, store, overflow_message);
      });
  for (std::optional<CoreError>& e : errs) {
    if (e) return fail(std::move(*e));
  }
  return {};
}

// Row by row and term by term with every check in place, for terms the block
// kernel cannot take (only malformed trees or short columns get here).
// base(r) -> Result<double>.
template <class Base, class Store>
Result<void> sum_rows_checked(std::span<const TreeTerm> terms, std::size_t n_rows, const Base& base,
                              const Store& store, const char* overflow_message) {
  for (std::size_t r = 0; r < n_rows; ++r) {
    double v = VOSTREL_TRY(base(r));
    for (const TreeTerm& t : terms) {
      const std::uint32_t l = VOSTREL_TRY(tree_leaf_index(t.tree->splits, t.cols, r));
      if (l >= t.tree->leaves.size()) {
        return fail(internal_error(str_cat("tree scorer: leaf index ", l, " escaped 0..", t.tree->leaves.size())));
      }
      v += static_cast<double>(t.tree->leaves[l]) * static_cast<double>(t.alpha);
    }
    if (!representable(v)) return fail(CoreError::invalid_input(overflow_message));
    store(r, v);
  }
  return {};
}

// f0, the offsets and the kept trees of every row, handed to store(r, v).
template <class Store>
Result<void> ensemble_sum(float f0, std::optional<std::span<const float>> offsets, ColumnViews columns,
                          std::size_t n_rows, std::span<const WeightedTree> trees,
                          std::optional<std::span<const std::uint8_t>> drop_mask, const Store& store) {
  std::vector<SplitColumns> cols;
  VOSTREL_CHECK(try_reserve(cols, trees.size(), "ensemble raw"));
  for (const WeightedTree& t : trees) cols.push_back(VOSTREL_TRY(gather_split_columns(t.tree.splits, columns)));
  auto dropped = [&](std::size_t j) { return drop_mask && j < drop_mask->size() && (*drop_mask)[j] != 0; };
  std::vector<TreeTerm> terms;
  VOSTREL_CHECK(try_reserve(terms, trees.size(), "ensemble raw"));
  for (std::size_t j = 0; j < trees.size(); ++j) {
    if (!dropped(j)) terms.push_back(TreeTerm{&trees[j].tree, trees[j].weight, cols[j]});
  }
  const double base0 = static_cast<double>(f0);
  if ((!offsets || offsets->size() >= n_rows) && block_kernel_fits(terms, n_rows)) {
    if (offsets) {
      const float* off = offsets->data();
      return sum_rows(
          terms, n_rows, [&](std::size_t r) { return base0 + static_cast<double>(off[r]); }, store, kEnsembleOverflow);
    }
    return sum_rows(terms, n_rows, [&](std::size_t) { return base0; }, store, kEnsembleOverflow);
  }
  return sum_rows_checked(
      terms, n_rows,
      [&](std::size_t r) -> Result<double> {
        double v = base0;
        if (offsets) {
          if (r >= offsets->size()) return fail(internal_error("refit offset row escaped"));
          v += static_cast<double>((*offsets)[r]);
        }
        return v;
      },
      store, kEnsembleOverflow);
}

}  // namespace

Result<std::vector<double>> agbm_ensemble_raw(float f0, std::optional<std::span<const float>> offsets,
                                              ColumnViews columns, std::size_t n_rows,
                                              std::span<const WeightedTree> trees,
                                              std::optional<std::span<const std::uint8_t>> drop_mask) {
  std::vector<double> out;
  VOSTREL_CHECK(try_resize(out, n_rows, "ensemble raw", 0.0));
  double* dst = out.data();
  VOSTREL_CHECK(ensemble_sum(f0, offsets, columns, n_rows, trees, drop_mask,
                             [dst](std::size_t r, double v) { dst[r] = v; }));
  return out;
}

Result<std::vector<float>> ensemble_raw_f32(float f0, std::optional<std::span<const float>> offsets,
                                            ColumnViews columns, std::size_t n_rows,
                                            std::span<const WeightedTree> trees,
                                            std::optional<std::span<const std::uint8_t>> drop_mask) {
  std::vector<float> out;
  VOSTREL_CHECK(try_resize(out, n_rows, "ensemble raw", 0.0f));
  float* dst = out.data();
  VOSTREL_CHECK(ensemble_sum(f0, offsets, columns, n_rows, trees, drop_mask,
                             [dst](std::size_t r, double v) { dst[r] = static_cast<float>(v); }));
  return out;
}

Result<void> add_tree_terms(std::span<float> raw, std::span<const TreeTerm> terms, const char* overflow_message) {
  float* data = raw.data();
  auto store = [data](std::size_t r, double v) { data[r] = static_cast<float>(v); };
  if (block_kernel_fits(terms, raw.size())) {
    return sum_rows(
        terms, raw.size(), [data](std::size_t r) { return static_cast<double>(data[r]); }, store, overflow_message);
  }
  return sum_rows_checked(
      terms, raw.size(), [data](std::size_t r) -> Result<double> { return static_cast<double>(data[r]); }, store,
      overflow_message);
}

}  // namespace vostrel
