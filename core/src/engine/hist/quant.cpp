#include "engine/hist/quant.hpp"

#include <algorithm>
#include <cmath>

#include "engine/hist/fold.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

std::int32_t round_with_coin(double v, std::uint64_t seed, std::uint32_t round, std::uint32_t key) {
  const double f = std::floor(v);
  const double d = v - f;
  double out = f;
  if (d > 0.5) {
    out = f + 1.0;
  } else if (d == 0.5) {
    if (quant_coin(seed, round, key) < 0.5) out = f + 1.0;
  }
  return static_cast<std::int32_t>(out);
}

float quant_scale(double m) {
  if (!(m > 0.0)) return 1.0f;
  return static_cast<float>(std::min(1073741823.5 / m, 3.4028234663852886e38));
}

Result<void> check_quant_rows(const HistDesign& design, const QuantGradHess& q, const HistRows& in,
                              std::uint32_t axis, std::uint64_t n_bins) {
  if (axis >= design.columns.size()) return fail(internal_error("axis has no column"));
  const std::span<const std::uint8_t> col = design.columns[axis];
  const bool weighted = !in.wsum_from_counts;
  for (std::uint32_t r : in.rows) {
    if (r >= col.size()) return fail(internal_error("quant row out of column"));
    if (r >= in.leaf_of_row.size()) return fail(internal_error("quant row out of leaf map"));
    if (col[r] >= n_bins || in.leaf_of_row[r] >= in.n_leaves)
      return fail(internal_error("leaf or bin id out of quant histogram range"));
    if (r >= q.g.size()) return fail(internal_error("qgh.g"));
    if (r >= q.h.size()) return fail(internal_error("qgh.h"));
    if (weighted && r >= in.weights.size()) return fail(internal_error("quant weight"));
  }
  return {};
}

}  // namespace

double quant_coin(std::uint64_t seed, std::uint32_t round, std::uint32_t key) {
  const std::uint64_t base = seed ^ 0x3e08d64756aeb12bULL ^ (static_cast<std::uint64_t>(round) * 0x9e3779b97f4a7c15ULL);
  std::uint64_t z = (static_cast<std::uint64_t>(key) * 0x94d049bb133111ebULL) ^ base;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z = z ^ (z >> 31);
  return static_cast<double>((z >> 11) + 1) * 0x1p-53;
}

Result<QuantGradHess> quantize_grad_hess(std::span<const float> g, std::span<const float> h, std::uint64_t seed,
                                         std::uint32_t round) {
  if (g.size() != h.size())
    return fail(CoreError::shape_mismatch(str_cat("GradHess g len ", g.size(), " != h len ", h.size())));
  double mg = 0.0;
  double mh = 0.0;
  for (std::size_t r = 0; r < g.size(); ++r) {
    if (!std::isfinite(g[r]) || !std::isfinite(h[r]))
      return fail(CoreError::invalid_input(str_cat("GradHess row ", r, " must be finite before quantization")));
    mg = std::max(mg, std::fabs(static_cast<double>(g[r])));
    mh = std::max(mh, std::fabs(static_cast<double>(h[r])));
  }
  QuantGradHess q;
  q.g_scale = quant_scale(mg);
  q.h_scale = quant_scale(mh);
  q.g.resize(g.size());
  q.h.resize(h.size());
  const double gs = q.g_scale;
  const double hs = q.h_scale;
  for (std::size_t r = 0; r < g.size(); ++r) {
    if (r >= (std::size_t{1} << 31)) return fail(CoreError::invalid_input("quantization row coordinate overflowed"));
    const std::uint32_t key = static_cast<std::uint32_t>(2 * r);
    q.g[r] = round_with_coin(static_cast<double>(g[r]) * gs, seed, round, key);
    q.h[r] = round_with_coin(static_cast<double>(h[r]) * hs, seed, round, key + 1);
  }
  return q;
}

Result<LevelHistogram> assemble_quant_histograms(const HistDesign& design, const QuantGradHess& q,
                                                 const HistRows& in, std::span<const std::uint32_t> axes) {
  const std::uint64_t n_bins = VOSTREL_TRY(level_bin_count(design, axes));
  std::vector<const std::uint8_t*> cols;
  std::size_t fast = std::min({in.leaf_of_row.size(), q.g.size(), q.h.size()});
  const bool weighted = !in.wsum_from_counts;
  if (weighted) fast = std::min(fast, in.weights.size());
  for (std::uint32_t a : axes) {
    if (a >= design.columns.size()) return fail(internal_error("axis has no column"));
    cols.push_back(design.columns[a].data());
    fast = std::min(fast, design.columns[a].size());
  }
  LevelHistogram out = VOSTREL_TRY(alloc_histograms(in.n_leaves, axes.size(), n_bins));
  const std::size_t n_rows = in.rows.size();
  if (n_rows == 0 || axes.empty()) return out;
  if (n_rows > UINT32_MAX) return fail(internal_error("axis quant histogram chunk count overflow"));
  const std::size_t cells = out.count.size();
  std::vector<std::int64_t> qg;
  std::vector<std::int64_t> qh;
  VOSTREL_CHECK(try_resize(qg, cells, "axis quant histogram g"));
  VOSTREL_CHECK(try_resize(qh, cells, "axis quant histogram h"));

  const std::size_t n_ids =
      in.n_leaves == 1 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(in.n_leaves, hist_fold::kLeafIds));
  const std::size_t chunk_rows = hist_fold::chunk_rows_for(n_rows);
  hist_fold::PassBufferLease lease;
  hist_fold::PassBuffers& buf = *VOSTREL_TRY(lease.get());
  const hist_fold::RowScan scan = VOSTREL_TRY(hist_fold::scan_rows(in.rows, in.leaf_of_row, chunk_rows, n_ids, buf));
  if (scan.max_row >= fast || scan.max_leaf >= in.n_leaves) {
    for (std::uint32_t a : axes) VOSTREL_CHECK(check_quant_rows(design, q, in, a, n_bins));
    return fail(internal_error("leaf or bin id out of quant histogram range"));
  }
  std::vector<hist_fold::FoldTask> tasks =
      VOSTREL_TRY(hist_fold::plan_tasks(scan.ix, std::max<std::size_t>(n_ids, 1), axes.size()));
  const std::uint32_t* list = hist_fold::task_list(in.rows, n_ids, buf);
  const std::uint64_t n_axes = axes.size();
  // Integer sums need no order; the weight sums of a leaf's run start from
  // zero and are added to the level record in chunk order, as in the full pass.
  VOSTREL_CHECK(parallel::try_for_each(tasks.size(), [&](std::size_t ti) -> Result<void> {
    hist_fold::FoldTask& task = tasks[ti];
    thread_local std::vector<double> scratch;
    const std::size_t row = std::min<std::uint64_t>(n_bins, 256);
    if (weighted && scratch.size() < hist_fold::kTaskAxes * 256)
      VOSTREL_CHECK(try_resize(scratch, hist_fold::kTaskAxes * 256, "axis quant hot wsum"));
    const std::int32_t* g = q.g.data();
    const std::int32_t* h = q.h.data();
    const float* w = in.weights.data();
    bool bad = false;
    for (std::size_t c = 0; c < scan.ix.n_chunks; ++c) {
      const std::uint32_t* b = scan.ix.bounds.data() + c * scan.ix.stride;
      for (std::size_t l = task.l0; l < task.l1; ++l) {
        const std::size_t lo = b[l];
        const std::size_t hi = b[l + 1];
        if (lo == hi) continue;
        for (std::size_t k = 0; k < task.n; ++k) {
          const std::uint8_t* col = cols[task.p0 + k];
          const std::size_t at = (l * n_axes + task.p0 + k) * n_bins;
          std::int64_t* cg = qg.data() + at;
          std::int64_t* ch = qh.data() + at;
          std::uint32_t* cc = out.count.data() + at;
          double* sw = weighted ? scratch.data() + k * 256 : nullptr;
          for (std::size_t i = lo; i < hi; ++i) {
            const std::uint32_t r = list[i];
            const std::uint32_t code = col[r];
            if (code >= n_bins) {
              bad = true;
              continue;
            }
            cg[code] += g[r];
            ch[code] += h[r];
            cc[code] += 1;
            if (weighted) sw[code] += static_cast<double>(w[r]);
          }
          if (weighted) {
            double* ow = out.wsum.data() + at;
            for (std::size_t bin = 0; bin < row; ++bin) {
              ow[bin] += sw[bin];
              sw[bin] = 0.0;
            }
          }
        }
      }
    }
    task.bad = bad;
    return {};
  }));
  for (const hist_fold::FoldTask& t : tasks)
    if (t.bad) return fail(internal_error("leaf or bin id out of quant histogram range"));
  const double inv_g = 1.0 / static_cast<double>(q.g_scale);
  const double inv_h = 1.0 / static_cast<double>(q.h_scale);
  parallel::for_range(0, cells, std::size_t{1} << 16, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      out.g[i] = static_cast<double>(qg[i]) * inv_g;
      out.h[i] = static_cast<double>(qh[i]) * inv_h;
      if (!weighted) out.wsum[i] = static_cast<double>(out.count[i]);
    }
  });
  return out;
}

}  // namespace vostrel
