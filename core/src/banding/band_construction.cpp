/*
 * Measures how far selection rows move when a table's value is replaced by a block mean learnt on
 * other rows, and reduces the moves to a weighted mean square. For each half, build_bands_at has
 * pass_bands label the rows and run_pass fill the block sums; means are read only after all sums
 * are in, with a prior for blocks without weight. The dense and hashed accumulators offer the same
 * calls, so run_pass is a template over them. combined_move spreads tables over workers, which
 * share the context for reading and write to separate result slots.
 */
#include "banding/band_construction.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <unordered_map>

#include "banding/band_maps.hpp"
#include "banding/block_priors.hpp"
#include "parallel/parallel.hpp"
#include "util/alloc.hpp"
#include "util/rng.hpp"

namespace vostrel::banding {

namespace {

constexpr std::uint64_t kTableChunk = 512;  // move vectors alive at once in combined_move

// The bands of one pass: per axis the band map and band count, and the block labels of both row sets.
struct PassBands {
  // The first three vectors run in parallel, one entry per axis; the label vectors have one entry
  // per row.
  std::vector<std::uint64_t> raw_ids;
  std::vector<std::vector<std::uint32_t>> maps;
  std::vector<std::uint64_t> counts;
  // Exclusive upper limit for labels; the accumulators refuse to add to a label at or above it.
  std::uint64_t n_blocks = 1;
  std::vector<std::uint64_t> selection_labels;
  std::vector<std::uint64_t> pseudo_labels;
};

// Uses the cuts of the given half only, so the two passes over a table can have different bands
// and even different block counts.
Result<PassBands> pass_bands(const BandingContext& ctx, const BandSource& source,
                             std::span<const std::uint8_t> states, std::size_t half) {
  const std::size_t k_axes = std::min(states.size(), source.raw_ids.size());
  PassBands out;
  out.raw_ids.assign(source.raw_ids.begin(), source.raw_ids.begin() + static_cast<std::ptrdiff_t>(k_axes));
  VOSTREL_CHECK(try_reserve(out.maps, k_axes, "band maps"));
  VOSTREL_CHECK(try_reserve(out.counts, k_axes, "band maps"));
  for (std::size_t k = 0; k < k_axes; ++k) {
    const std::uint64_t raw = out.raw_ids[k];
    const std::vector<std::uint32_t>& cuts = VOSTREL_TRY(banding_index(ctx.master_cuts[half], raw, "master cuts")).get();
    // The state is a position in kBandLadder, not a band count; a state past its end becomes an
    // error here.
    const std::uint64_t state = VOSTREL_TRY(banding_index(std::span<const std::uint64_t>(kBandLadder), states[k],
                                                          "schedule state")).get();
    const std::vector<std::uint32_t>& order = VOSTREL_TRY(banding_index(ctx.axis_orders, raw, "axis order")).get();
    AxisBandMap axis = VOSTREL_TRY(axis_band_map(cuts, state, order));
    out.maps.push_back(std::move(axis.map));
    out.counts.push_back(axis.count);
  }
  const BandLayout layout{out.raw_ids, out.maps, out.counts};
  // Both row sets are labelled from one layout, so a selection row and a pseudo row in the same
  // bands get the same label and add to the same block.
  out.selection_labels = VOSTREL_TRY(band_labels(layout, ctx.selection_set.cells, ctx.selection_set.n_rows()));
  out.pseudo_labels = VOSTREL_TRY(band_labels(layout, ctx.pseudo_set.cells, ctx.pseudo_set.n_rows()));
  out.n_blocks = VOSTREL_TRY(checked_block_count(out.counts));
  return out;
}

// The block accumulators of a pass in the scratch's dense vectors.
class DenseBlocks {
 public:
  static Result<DenseBlocks> open(BlockScratch& sc, std::uint64_t n_blocks) {
    const auto n = static_cast<std::size_t>(n_blocks);
    // Each vector tests its own size, because a resize that fails midway can leave the four with
    // different lengths.
    if (sc.sums.size() < n) VOSTREL_CHECK(try_resize(sc.sums, n, "block scratch"));
    // New stamps are 0, which is never a live generation, so freshly grown entries read as unset.
    if (sc.sum_stamps.size() < n) VOSTREL_CHECK(try_resize(sc.sum_stamps, n, "block scratch", std::uint32_t{0}));
    if (sc.priors.size() < n) VOSTREL_CHECK(try_resize(sc.priors, n, "block scratch", 0.0));
    if (sc.prior_stamps.size() < n) VOSTREL_CHECK(try_resize(sc.prior_stamps, n, "block scratch", std::uint32_t{0}));
    if (++sc.generation == 0) {
      // After a wrap an old stamp could equal the new generation: forget them all.
      std::fill(sc.sum_stamps.begin(), sc.sum_stamps.end(), std::uint32_t{0});
      std::fill(sc.prior_stamps.begin(), sc.prior_stamps.end(), std::uint32_t{0});
      sc.generation = 1;
    }
    return DenseBlocks(sc, n_blocks);
  }

  Result<void> add(std::uint64_t b, double w, double wv) {
    // Tested against this pass's block count and not the vector size, since the scratch may still
    // be larger from an earlier grid.
    if (b >= n_blocks_) return fail(banding_index_error("band sum"));
    auto& s = sc_.sums[static_cast<std::size_t>(b)];
    auto& stamp = sc_.sum_stamps[static_cast<std::size_t>(b)];
    // The first touch in a pass drops what an earlier one left: a stale (2, 6) becomes (0, 0)
    // before w = 1, wv = 3 is added, giving (1, 3).
    if (stamp != sc_.generation) {
      s = {0.0, 0.0};
      stamp = sc_.generation;
    }
    s.first += w;
    s.second += wv;
    return {};
  }
  // The learnt mean of a block in range whose weight sum is positive (a NaN sum is not).
  std::optional<double> learnt_mean(std::uint64_t b) const {
    if (b >= n_blocks_ || sc_.sum_stamps[static_cast<std::size_t>(b)] != sc_.generation) return std::nullopt;
    const auto& [w, wv] = sc_.sums[static_cast<std::size_t>(b)];
    if (!(w > 0.0)) return std::nullopt;
    return wv / w;
  }
  Result<std::optional<double>> prior(std::uint64_t b) const {
    if (b >= n_blocks_) return fail(banding_index_error("band prior"));
    // An entry without the current stamp is reported as not cached, which is different from a
    // cached prior of 0.0.
    if (sc_.prior_stamps[static_cast<std::size_t>(b)] != sc_.generation) return std::optional<double>{};
    return std::optional<double>{sc_.priors[static_cast<std::size_t>(b)]};
  }
  // Does no range check of its own; run_pass gets here only after prior(b) has accepted the same
  // label.
  Result<void> store_prior(std::uint64_t b, double v) {
    sc_.priors[static_cast<std::size_t>(b)] = v;
    sc_.prior_stamps[static_cast<std::size_t>(b)] = sc_.generation;
    return {};
  }

 private:
  DenseBlocks(BlockScratch& sc, std::uint64_t n_blocks) : sc_(sc), n_blocks_(n_blocks) {}
  BlockScratch& sc_;
  std::uint64_t n_blocks_;
};

struct LabelHash {
  // Row-major labels follow regular patterns, so they are mixed before they serve as hash values.
  std::size_t operator()(std::uint64_t label) const { return static_cast<std::size_t>(rng::mix(label)); }
};

// The block accumulators of a pass over a grid too large for the dense scratch:
// only the blocks that rows reach take memory.
class HashBlocks {
 public:
  explicit HashBlocks(std::uint64_t n_blocks) : n_blocks_(n_blocks) {}

  Result<void> add(std::uint64_t b, double w, double wv) {
    if (b >= n_blocks_) return fail(banding_index_error("band sum"));
    try {
      // A missing key starts as (0.0, 0.0), the same start the dense form gives a block on first
      // touch, so both add the same terms in the same order.
      auto& s = sums_[b];
      s.first += w;
      s.second += wv;
    } catch (const std::bad_alloc&) {
      return fail(allocation_failed("band sums"));
    }
    return {};
  }
  std::optional<double> learnt_mean(std::uint64_t b) const {
    const auto it = sums_.find(b);
    // A label out of range was never added, so it is simply not found here; the prior lookup that
    // follows in run_pass then reports it.
    if (it == sums_.end() || !(it->second.first > 0.0)) return std::nullopt;
    return it->second.second / it->second.first;
  }
  Result<std::optional<double>> prior(std::uint64_t b) const {
    if (b >= n_blocks_) return fail(banding_index_error("band prior"));
    const auto it = priors_.find(b);
    return it == priors_.end() ? std::optional<double>{} : std::optional<double>{it->second};
  }
  Result<void> store_prior(std::uint64_t b, double v) {
    try {
      // emplace would keep an older entry, but run_pass stores a prior only after a lookup has
      // missed.
      priors_.emplace(b, v);
    } catch (const std::bad_alloc&) {
      return fail(allocation_failed("band priors"));
    }
    return {};
  }

 private:
  std::uint64_t n_blocks_;
  std::unordered_map<std::uint64_t, std::pair<double, double>, LabelHash> sums_;
  std::unordered_map<std::uint64_t, double, LabelHash> priors_;
};

// The band of every axis of a block, from its row-major label (first axis most significant).
std::vector<std::uint64_t> block_bands_of(std::uint64_t label, std::span<const std::uint64_t> counts) {
  std::vector<std::uint64_t> bands(counts.size(), 0);
  // Peels off the last axis first. With counts {3, 4}, label 7 gives 7 % 4 = 3, then 7 / 4 = 1 and
  // 1 % 3 = 1, so the bands are {1, 3}. Each count is a divisor and must not be zero.
  for (std::size_t k = counts.size(); k-- > 0;) {
    bands[k] = label % counts[k];
    label /= counts[k];
  }
  return bands;
}

// Learns the block means of half h and writes the moves of the other half's rows.
template <class Blocks>
Result<void> run_pass(const BandingContext& ctx, std::uint64_t table, std::size_t h, const PassBands& bands,
                      Blocks& blocks, std::span<double> moves) {
  const BandRows& sel = ctx.selection_set;
  const std::vector<float>& values = ctx.selection_values[static_cast<std::size_t>(table)];
  const std::vector<float>& pseudo_values = ctx.pseudo_values[static_cast<std::size_t>(table)];
  const std::size_t n_sel = sel.weights.size();

  const std::size_t n_learn = std::min({n_sel, ctx.half_of.size(), values.size(), bands.selection_labels.size()});
  // Sums weights and weighted values: rows (w 1, v 2) and (w 3, v 6) in one block give (4, 20), a
  // mean of 5. Rows beyond the shortest list are left out here; the last loop below handles them.
  for (std::size_t i = 0; i < n_learn; ++i) {
    if (ctx.half_of[i] != h) continue;
    const double w = sel.weights[i];
    VOSTREL_CHECK(blocks.add(bands.selection_labels[i], w, w * static_cast<double>(values[i])));
  }
  // Pseudo rows are not split by half; they enter both passes with that half's weight. One with
  // weight 1 and value 0 turns sums (4, 20) into (5, 20), pulling the mean from 5 to 4. A weight
  // of 0 alone leaves a block without a learnt mean.
  const double c = ctx.pseudo_weight[h];
  const std::size_t n_pseudo = std::min(bands.pseudo_labels.size(), pseudo_values.size());
  for (std::size_t j = 0; j < n_pseudo; ++j)
    VOSTREL_CHECK(blocks.add(bands.pseudo_labels[j], c, c * static_cast<double>(pseudo_values[j])));

  std::optional<BandRangesAndCells> prior_bands;  // only once some block needs a prior
  // A block without learnt weight: its prior, cached for the pass.
  auto prior_mean = [&](std::uint64_t b) -> Result<double> {
    if (const std::optional<double> cached = VOSTREL_TRY(blocks.prior(b))) return *cached;
    if (!prior_bands) prior_bands.emplace(VOSTREL_TRY(band_ranges_and_cells(ctx, table, bands.maps)));
    const double mean = VOSTREL_TRY(block_prior_mean(ctx, table, block_bands_of(b, bands.counts), *prior_bands));
    VOSTREL_CHECK(blocks.store_prior(b, mean));
    return mean;
  };
  // Rows every per-row list covers need no bound checks; the rest check them in the order named.
  const std::size_t n_checked = std::min({n_sel, ctx.half_of.size(), bands.selection_labels.size(), values.size()});
  for (std::size_t i = 0; i < n_checked; ++i) {
    // Rows that taught this pass are skipped; their moves come from the pass of the other half.
    if (ctx.half_of[i] == h) continue;
    const std::uint64_t b = bands.selection_labels[i];
    const std::optional<double> learnt = blocks.learnt_mean(b);
    // The sign is banded minus own value: a block mean of 4 against a value of 6 is a move of -2.
    moves[i] = (learnt ? *learnt : VOSTREL_TRY(prior_mean(b))) - static_cast<double>(values[i]);
  }
  // Reached only when some list is shorter than the weights. A row of half h is skipped before its
  // label and value are looked up, so a gap there is an error only for a row that needs a move.
  for (std::size_t i = n_checked; i < n_sel; ++i) {
    const std::uint8_t half = VOSTREL_TRY(banding_index(ctx.half_of, i, "half")).get();
    if (half == h) continue;
    const std::uint64_t b = VOSTREL_TRY(banding_index(bands.selection_labels, i, "band index")).get();
    const auto v = static_cast<double>(VOSTREL_TRY(banding_index(values, i, "selection value")).get());
    const std::optional<double> learnt = blocks.learnt_mean(b);
    moves[i] = (learnt ? *learnt : VOSTREL_TRY(prior_mean(b))) - v;
  }
  return {};
}

}  // namespace

Result<std::vector<double>> build_bands_at(const BandingContext& ctx, std::uint64_t table,
                                           std::span<const std::uint8_t> states, BlockScratch& scratch,
                                           std::uint64_t dense_limit) {
  const BandSource& source = VOSTREL_TRY(banding_index(ctx.sources, table, "table")).get();
  // Only the bounds matter here, so the results are dropped: run_pass indexes both lists by table
  // without checking.
  VOSTREL_CHECK(banding_index(ctx.selection_values, table, "selection values"));
  VOSTREL_CHECK(banding_index(ctx.pseudo_values, table, "pseudo values"));
  std::vector<double> moves;
  VOSTREL_CHECK(try_resize(moves, static_cast<std::size_t>(ctx.selection_set.n_rows()), "band moves", 0.0));
  // Both passes write into the same vector, each touching only rows whose half differs from h.
  for (std::size_t h = 0; h < 2; ++h) {
    const PassBands bands = VOSTREL_TRY(pass_bands(ctx, source, states, h));
    if (bands.n_blocks <= dense_limit) {
      // Holds a reference to the scratch, and opening it again makes the earlier pass's entries
      // stale, so only one may be in use at a time.
      DenseBlocks blocks = VOSTREL_TRY(DenseBlocks::open(scratch, bands.n_blocks));
      VOSTREL_CHECK(run_pass(ctx, table, h, bands, blocks, moves));
    } else {
      HashBlocks blocks(bands.n_blocks);
      VOSTREL_CHECK(run_pass(ctx, table, h, bands, blocks, moves));
    }
  }
  return moves;
}

Result<std::vector<double>> build_bands(const BandingContext& ctx, std::uint64_t table,
                                        std::span<const std::uint8_t> states, BlockScratch& scratch) {
  return build_bands_at(ctx, table, states, scratch, kDenseBlockLimit);
}

double mean_squared_move(const BandingContext& ctx, std::span<const double> moves) {
  const std::vector<double>& w = ctx.selection_set.weights;
  const std::size_t n = std::min(w.size(), moves.size());
  double sum = 0.0;
  // With weights {1, 3}, moves {2, -1} and a total weight of 4 the result is (1 * 4 + 3 * 1) / 4 =
  // 1.75.
  for (std::size_t i = 0; i < n; ++i) sum += w[i] * (moves[i] * moves[i]);
  return sum / ctx.total_weight;
}

// Moves are added per row before squaring, so tables can cancel out: +1 from one and -1 from
// another add nothing.
Result<double> combined_move(const BandingContext& ctx, std::span<const std::vector<std::uint8_t>> states,
                             std::uint64_t n_tables) {
  const std::size_t n_sel = static_cast<std::size_t>(ctx.selection_set.n_rows());
  std::vector<double> total;
  VOSTREL_CHECK(try_resize(total, n_sel, "combined move", 0.0));
  std::vector<std::vector<double>> moves;
  // Chunks limit memory: 1200 tables run as 0 to 511, 512 to 1023 and 1024 to 1199.
  for (std::uint64_t lo = 0; lo < n_tables; lo += kTableChunk) {
    const std::uint64_t hi = std::min(n_tables, lo + kTableChunk);
    VOSTREL_CHECK(try_resize(moves, static_cast<std::size_t>(hi - lo), "chunk moves"));
    parallel::detail::FirstError first;
    parallel::for_range(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi), 1,
                        [&](std::size_t t0, std::size_t t1) {
                          // Local to the call, so no two workers share stamps or sums, while the
                          // tables of one range reuse its memory.
                          BlockScratch scratch;
                          for (std::size_t t = t0; t < t1; ++t) {
                            // Once a table has failed, the remaining work is skipped, as the
                            // chunk's results will be discarded.
                            if (first.stopped()) return;
                            auto st = banding_index(states, t, "state");
                            if (!st) return first.record(std::move(st).error());
                            auto m = build_bands(ctx, t, st->get(), scratch);
                            if (!m) return first.record(std::move(m).error());
                            // t counts over all tables and the slots over the chunk, hence t - lo.
                            // Each table has its own slot, so the writes need no lock.
                            moves[static_cast<std::size_t>(t - lo)] = std::move(*m);
                          }
                        });
    // Must come before the summing, because a stopped chunk leaves some slots unfilled.
    if (first.error) return fail(std::move(*first.error));
    // In table order, whatever worker built which vector.
    for (std::vector<double>& m : moves) {
      const std::size_t n = std::min(m.size(), n_sel);
      // Floating-point sums depend on their order, so the adding is done here on one thread and
      // not by the workers.
      for (std::size_t i = 0; i < n; ++i) total[i] += m[i];
      // Swapping with an empty vector releases the memory at once; clear() would keep the
      // capacity.
      std::vector<double>().swap(m);
    }
  }
  return mean_squared_move(ctx, total);
}

}  // namespace vostrel::banding
