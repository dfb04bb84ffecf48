/*
 * Centres additive tables from the highest order down, so that what a table loses along an axis
 * lands one order lower and finally in the intercept. purify drives the work: tables leave a
 * shared map in chunks, center_tables centres them in parallel, and the calling thread then
 * applies the marginals through transfer or scalar_mean. An order may start only when the order
 * above has finished adding to it. At the end purify_worker wraps each tensor with its axes and
 * variance. The mean is a plain weighted sum without division, so a zero-mean result relies on
 * axis weights that sum to one.
 */
#include "explain/purify.hpp"

#include <cmath>
#include <map>

#include "explain/merged_grid.hpp"
#include "explain/summaries.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// Bounds the marginal lists held at once.
constexpr std::size_t kCenterChunk = 256;

using ValueMap = std::map<FeatureSet, Tensor>;

// Odometer step over a shape, last axis fastest; false once every coordinate was visited.
bool next_coord(std::span<const std::uint32_t> shape, std::span<std::uint64_t> coord) {
  // Carries like a counter: for shape {2, 3}, coordinate {0, 2} overflows its last axis and
  // becomes {1, 0}. An empty shape returns false at once, so a do-while caller visits a scalar's
  // single cell exactly once. A zero extent is not caught here, which is why callers test n_cells
  // before their first visit.
  for (std::size_t k = shape.size(); k-- > 0;) {
    if (++coord[k] < shape[k]) return true;
    coord[k] = 0;
  }
  return false;
}

// Gate for the loops that index the dense buffer directly; tensors that fail it go through the
// coordinate accessors instead.
bool holds_one_value_per_cell(const Tensor& t) {
  return t.is_dense() && std::get<Tensor::Dense>(t.data).values.size() == t.n_cells();
}

// Empty extents give 1, the right block count when the centred axis is first or last. An overflow
// gives nullopt, which sends center_axis to its general path.
std::optional<std::uint64_t> product(std::span<const std::uint32_t> extents) {
  std::uint64_t p = 1;
  for (std::uint32_t e : extents)
    if (__builtin_mul_overflow(p, std::uint64_t{e}, &p)) return std::nullopt;
  return p;
}

// The weighted mean of one table along axis b into a fresh marginal, then its
// subtraction from the table.
Result<Tensor> center_axis(const FeatureSet& support, Tensor& t, std::size_t b, const AxisWeights& weights,
                           const std::optional<OverflowPolicy>& policy) {
  if (b >= support.size()) return fail(internal_error("purify axis position escaped support"));
  const std::uint32_t raw = support[b].value;
  if (raw >= weights.weights.size())
    return fail(internal_error(str_cat("weight cache missing raw feature ", raw)));
  const std::vector<double>& w = weights.weights[raw];
  const std::vector<std::uint64_t> extents = widen_u32_to_u64(t.shape);
  const std::vector<std::uint64_t> m_extents = extents_without_axis(extents, b);
  // The marginal takes the storage kind of its table, so a sparse table is not forced into a dense
  // marginal.
  Tensor m = t.is_dense() ? VOSTREL_TRY(Tensor::zeros(m_extents)) : VOSTREL_TRY(Tensor::sparse_zeros(m_extents));

  const std::span<const std::uint32_t> shape(t.shape);
  // The row-major buffer is seen as A blocks of V slices of B cells. For shape {2, 3, 4} and b =
  // 1, cell (1, 2, 3) sits at (1 * 3 + 2) * 4 + 3 = 23 and its marginal cell (1, 3) at 1 * 4 + 3 =
  // 7.
  const auto a_ext = product(shape.first(b));
  const auto b_ext = product(shape.subspan(b + 1));
  if (holds_one_value_per_cell(t) && holds_one_value_per_cell(m) && a_ext && b_ext &&
      product(shape).has_value()) {
    const std::size_t A = *a_ext, V = shape[b], B = *b_ext;
    // Only a weight vector shorter than the axis is refused; the loops below read just its first V
    // entries.
    if (w.size() < V) return fail(internal_error("centering cell escaped axis weights"));
    std::vector<double>& tv = std::get<Tensor::Dense>(t.data).values;
    std::vector<double>& mv = std::get<Tensor::Dense>(m.data).values;
    if (tv.size() != A * V * B || mv.size() != A * B)
      return fail(internal_error("centering buffers do not match their shape"));
    // Each marginal cell sums over j in increasing order from 0.
    for (std::size_t a = 0; a < A; ++a) {
      double* out = mv.data() + a * B;
      for (std::size_t j = 0; j < V; ++j) {
        const double wj = w[j];
        const double* in = tv.data() + (a * V + j) * B;
        for (std::size_t c = 0; c < B; ++c) out[c] += in[c] * wj;
      }
    }
    // Subtraction needs a second pass, because a mean is complete only after the last of the V
    // slices was added.
    for (std::size_t a = 0; a < A; ++a) {
      const double* mean = mv.data() + a * B;
      for (std::size_t j = 0; j < V; ++j) {
        double* row = tv.data() + (a * V + j) * B;
        for (std::size_t c = 0; c < B; ++c) row[c] = row[c] - mean[c];
      }
    }
    return m;
  }

  // General path: every cell of the extents, stored or not.
  if (t.n_cells() == 0) return m;
  std::vector<std::uint64_t> coord(extents.size(), 0);
  // The coordinate with entry b dropped: {4, 5, 6} with b = 1 becomes {4, 6}. Both buffers are
  // reused for the whole walk.
  std::vector<std::uint64_t> reduced(m_extents.size(), 0);
  auto reduce = [&]() -> Result<void> {
    if (b >= coord.size()) return fail(internal_error("centering position escaped coord"));
    for (std::size_t i = 0, k = 0; i < coord.size(); ++i)
      if (i != b) reduced[k++] = coord[i];
    return {};
  };
  do {
    VOSTREL_CHECK(reduce());
    const auto v = t.get(coord);
    if (!v) return fail(internal_error("centering coord out of range"));
    if (coord[b] >= w.size()) return fail(internal_error("centering cell escaped axis weights"));
    if (!flat_index(m.shape, reduced)) return fail(internal_error("centering mean coord out of range"));
    VOSTREL_CHECK(m.add_at(reduced, w[coord[b]] * *v));
    // Checked after each addition, so a sparse marginal that fills up stops at the cap instead of
    // growing to the end of the walk.
    VOSTREL_CHECK(check_sparse_density(m, policy));
  } while (next_coord(shape, coord));
  std::fill(coord.begin(), coord.end(), 0);
  // The mean also applies to cells a sparse table does not store, so this walk can add entries to
  // t, and t needs its own density check.
  do {
    VOSTREL_CHECK(reduce());
    const auto mean = m.get(reduced);
    if (!mean) return fail(internal_error("centering mean coord out of range"));
    if (!flat_index(t.shape, coord)) return fail(internal_error("centering coord out of range"));
    VOSTREL_CHECK(t.add_at(coord, -*mean));
    VOSTREL_CHECK(check_sparse_density(t, policy));
  } while (next_coord(shape, coord));
  return m;
}

// Each axis is centred on the table the previous axis left behind, so the order of positions
// decides which marginal gets the shared part. With weights 0.5, {{1, 3}, {5, 7}} gives {3, 5} for
// b = 0 and becomes {{-2, -2}, {2, 2}}; b = 1 then gives {0, 0}. Later axes do not undo earlier
// ones, as their marginals already average to zero there, up to rounding.
Result<std::vector<Tensor>> center_one(const FeatureSet& support, Tensor& t, const AxisWeights& weights,
                                       const std::optional<OverflowPolicy>& policy) {
  std::vector<Tensor> marginals;
  VOSTREL_CHECK(try_reserve(marginals, t.shape.size(), "purify marginals"));
  for (std::size_t b = 0; b < t.shape.size(); ++b)
    marginals.push_back(VOSTREL_TRY(center_axis(support, t, b, weights, policy)));
  return marginals;
}

// Adds a marginal into the table of the support one order lower: elementwise
// when both are dense of one shape, else cell by cell.
Result<void> transfer(const Tensor& m, Tensor& target, const std::optional<OverflowPolicy>& policy) {
  // Equal shapes make flat index i the same cell on both sides, so no coordinates are needed.
  if (holds_one_value_per_cell(m) && holds_one_value_per_cell(target) && m.shape == target.shape) {
    const std::vector<double>& mv = std::get<Tensor::Dense>(m.data).values;
    std::vector<double>& tv = std::get<Tensor::Dense>(target.data).values;
    for (std::size_t i = 0; i < mv.size(); ++i) tv[i] += mv[i];
    return {};
  }
  if (m.n_cells() == 0) return {};
  std::vector<std::uint64_t> coord(m.shape.size(), 0);
  do {
    const auto f = flat_index(m.shape, coord);
    const auto v = f ? m.get_flat(*f) : std::nullopt;
    if (!v || !flat_index(target.shape, coord)) return fail(internal_error("cascade mean coord out of range"));
    VOSTREL_CHECK(target.add_at(coord, *v));
    VOSTREL_CHECK(check_sparse_density(target, policy));
  } while (next_coord(m.shape, coord));
  return {};
}

// The order-1 marginal's single value.
Result<double> scalar_mean(const Tensor& m) {
  // Removing the only axis of an order-1 table leaves an empty shape, which has one cell.
  if (!m.shape.empty()) return fail(internal_error("order-1 mean is not a scalar"));
  if (m.is_dense()) {
    const std::vector<double>& v = std::get<Tensor::Dense>(m.data).values;
    if (v.empty()) return fail(internal_error("order-1 mean is not a scalar"));
    return v[0];
  }
  const std::vector<SparseEntry>& e = std::get<Tensor::Sparse>(m.data).entries;
  // A sparse scalar that stores no entry at index 0 stands for zero.
  return !e.empty() && e[0].index == 0 ? e[0].value : 0.0;
}

}  // namespace

// The remaining features keep their order, so axis k here matches extent k of extents_without_axis
// for the same position, and transfer can reuse a marginal's coordinate in the target unchanged. A
// position past the end removes nothing.
FeatureSet support_without_axis(const FeatureSet& support, std::size_t position) {
  FeatureSet out;
  for (std::size_t i = 0; i < support.size(); ++i)
    if (i != position) out.push_back(support[i]);
  return out;
}

std::vector<std::uint64_t> extents_without_axis(std::span<const std::uint64_t> extents, std::size_t position) {
  std::vector<std::uint64_t> out;
  out.reserve(extents.size());
  for (std::size_t i = 0; i < extents.size(); ++i)
    if (i != position) out.push_back(extents[i]);
  return out;
}

Result<void> check_sparse_density(const Tensor& t, const std::optional<OverflowPolicy>& policy) {
  if (!policy || policy->mode != OverflowPolicy::Mode::SparseFallback || !t.is_sparse()) return {};
  const double entries = static_cast<double>(std::get<Tensor::Sparse>(t.data).entries.size());
  const std::uint64_t cells = t.n_cells();
  // The cap is rounded down and may be met exactly: 10 cells at a threshold of 0.25 allow 2
  // entries, and a third fails.
  if (entries > std::floor(static_cast<double>(cells) * policy->density_threshold))
    return fail(CoreError::table_budget_exceeded("sparse decomposition density", cells, policy->max_table_cells));
  return {};
}

Result<std::vector<std::vector<Tensor>>> center_tables(std::span<std::pair<FeatureSet, Tensor>> chunk,
                                                        const AxisWeights& weights,
                                                        std::optional<OverflowPolicy> policy) {
  // Each task owns one table of the chunk.
  return parallel::collect(chunk.size(), [&](std::size_t i) {
    // The table is changed in place while the weights are only read. On return chunk[i] holds the
    // centred values and result i the amounts taken out of it; both are needed to keep the sum.
    return center_one(chunk[i].first, chunk[i].second, weights, policy);
  });
}

Result<EffectTable> purify_worker(const FeatureSet& support, Tensor values, const AxesMap& axes,
                                  const AxisWeights& weights) {
  // Workers run concurrently on one axes map, so it may only be read here; find, unlike
  // operator[], cannot insert.
  const auto it = axes.find(support);
  if (it == axes.end()) return fail(internal_error("table lost its axes"));
  EffectTable t;
  t.u = support;
  t.axes = it->second;
  // The variance has to be taken before values is moved into the result below.
  t.variance = VOSTREL_TRY(table_variance(support, values, weights));
  const std::vector<std::uint64_t> extents = widen_u32_to_u64(values.shape);
  t.support = values.is_dense() ? VOSTREL_TRY(Tensor::zeros(extents)) : VOSTREL_TRY(Tensor::sparse_zeros(extents));
  t.values = std::move(values);
  return t;
}

Result<TableBank> purify(double f0, RawTables raw, const AxisWeights& weights, const MergedGrids& grids,
                         std::optional<OverflowPolicy> policy) {
  AxesMap axes;
  ValueMap values;
  for (auto& [support, table] : raw) {
    axes.emplace_hint(axes.end(), support, std::move(table.axes));
    values.emplace_hint(values.end(), support, std::move(table.values));
  }
  raw.clear();

  // Going down is what lets one pass suffice: while order k is centred, additions go to order k -
  // 1 only, which has not been visited yet. The loop ends at k = 0 before the unsigned counter
  // could wrap.
  for (std::size_t k = kMaxTreeDepth; k >= 1; --k) {
    // The supports are listed up front because the loop below extracts from and inserts into the
    // map it would otherwise be iterating.
    std::vector<FeatureSet> order_k;
    for (const auto& [support, t] : values)
      if (support.size() == k) order_k.push_back(support);
    for (std::size_t lo = 0; lo < order_k.size(); lo += kCenterChunk) {
      const std::size_t hi = std::min(order_k.size(), lo + kCenterChunk);
      std::vector<std::pair<FeatureSet, Tensor>> chunk;
      VOSTREL_CHECK(try_reserve(chunk, hi - lo, "purify chunk"));
      for (std::size_t i = lo; i < hi; ++i) {
        // Taking the node out gives the chunk sole ownership of the tensor while the tasks modify
        // it.
        auto node = values.extract(order_k[i]);
        if (node.empty()) return fail(internal_error("purify support vanished"));
        chunk.emplace_back(order_k[i], std::move(node.mapped()));
      }
      const std::vector<std::vector<Tensor>> marginals = VOSTREL_TRY(center_tables(chunk, weights, policy));

      // Transfers, intercept and map updates on this thread, in chunk order.
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        const FeatureSet& support = chunk[i].first;
        for (std::size_t b = 0; b < marginals[i].size(); ++b) {
          const Tensor& m = marginals[i][b];
          if (k == 1) {
            // Order 1 has no lower table, so its mean goes to the intercept. Continuing the
            // example at center_one, {3, 5} adds 4 to f0 and leaves {-1, 1}.
            f0 += VOSTREL_TRY(scalar_mean(m));
            continue;
          }
          const FeatureSet target = support_without_axis(support, b);
          // A lower support without a raw table is created as zeros, which is what closes the bank
          // downwards. It is then centred itself when the loop reaches its order.
          if (!values.contains(target)) {
            std::vector<AxisId> target_axes;
            std::vector<std::uint64_t> extents;
            for (FeatureId id : target) {
              if (id.value >= grids.by_raw.size())
                return fail(internal_error(str_cat("merged grid missing raw feature ", id.value)));
              target_axes.push_back(VOSTREL_TRY(merged_axis_id(grids, id.value)));
              extents.push_back(merged_cell_count(grids.by_raw[id.value]));
            }
            Tensor zeros = VOSTREL_TRY(Tensor::zeros(extents));
            axes.insert_or_assign(target, std::move(target_axes));
            values.emplace(target, std::move(zeros));
          }
          const auto it = values.find(target);
          if (it == values.end()) return fail(internal_error("cascade target vanished"));
          VOSTREL_CHECK(transfer(m, it->second, policy));
        }
        // The centred table returns under its own key, since the final pass collects its entries
        // from this map.
        values.emplace(support, std::move(chunk[i].second));
      }
    }
  }

  // Gives the parallel pass an index for each map entry. The pointers stay valid because the map
  // is not changed again, and each task moves out only its own tensor.
  std::vector<std::pair<const FeatureSet*, Tensor*>> entries;
  VOSTREL_CHECK(try_reserve(entries, values.size(), "purify tables"));
  for (auto& [support, t] : values) entries.emplace_back(&support, &t);
  TableBank bank;
  bank.tables = VOSTREL_TRY(parallel::collect(entries.size(), [&](std::size_t i) {
    return purify_worker(*entries[i].first, std::move(*entries[i].second), axes, weights);
  }));
  bank.f0 = f0;
  bank.merged_grids = VOSTREL_TRY(merged_grid_border_grids(grids));
  bank.w = weights.measure;
  return bank;
}

}  // namespace vostrel
