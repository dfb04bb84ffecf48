#pragma once
// The softmax booster: K raw columns over all rows, at most one oblivious
// tree per class per round, early stopping on the multinomial deviance of the
// early-stopping rows counted in rounds, and the K class models.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cat/records.hpp"
#include "config/boost_config.hpp"
#include "data/grid/binned_matrix.hpp"
#include "engine/boost/fit.hpp"
#include "engine/boost/fit_inputs.hpp"
#include "engine/boost/sample_refine/sampling.hpp"
#include "engine/boost/round/update_raw.hpp"
#include "engine/split/grow.hpp"
#include "error/error.hpp"
#include "scoring/multiclass.hpp"

namespace vostrel {

// What the multiclass out-of-bag cell refit reports.
struct CellRefitReport {
  double lambda = 0.0;
  std::uint64_t n_supports = 0;
  std::uint64_t n_blocked = 0;
  std::uint64_t n_rejected = 0;
  std::uint64_t guard_rows = 0;
  friend bool operator==(const CellRefitReport&, const CellRefitReport&) = default;
};

// A multiclass fit with its run-time reports, in class order: each class's
// stop records and fit categorical bins (never saved).
struct MultiClassFit {
  std::optional<CellRefitReport> cell_refit_report;
  MultiClassModel model;
  std::vector<std::vector<StopRecord>> class_fit_reports;
  std::vector<std::vector<FitCategoricalBins>> class_fit_categorical_bins;
  // Outer bags only: each class soup's member tree ranges and intercepts, and
  // the bag partition every class model shares (one membership per bag).
  std::vector<std::vector<BagSpan>> class_bag_spans;
  std::vector<std::vector<float>> class_bag_intercepts;
  std::vector<std::vector<std::uint8_t>> bag_membership;
};

// The MVS sample of the candidates from every class's gradient pair, scored
// by the norm over the classes; candidates unchanged when off, empty or no
// classes.
Result<MvsResult> multiclass_mvs_sample(const std::optional<MvsConfig>& setting, std::span<const GradHess> classes,
                                        std::uint64_t seed, std::uint32_t t,
                                        std::span<const std::uint32_t> candidates);

// Whether the round's class trees are grown each on one thread, side by side,
// rather than each over the whole pool: once there is a class per thread, one
// thread per tree costs less (no forking, no per-chunk hand-over of histogram
// cells). With fewer classes than threads the threads left idle, and the wait
// for the slowest class's tree, cost more than that saves.
bool grow_classes_serially(std::size_t n_classes, std::size_t width);

// The smaller children's row lists of the class trees that grow at once,
// made on the calling thread: a tree takes one for its growth (into its
// GrowScratch) and gives it back, so a fit holds one list per tree growing at
// once (one on one thread), not one per class.
class RowListLender {
 public:
  Result<void> make(std::size_t n_lists, std::size_t capacity);
  // Empty once every list is out (the tree then makes its own).
  std::vector<std::uint32_t> take();
  void give(std::vector<std::uint32_t> list);

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint32_t>> lists_;
  std::size_t n_lists_ = 0;
};

// A round's reweighted pairs of every class (a row sample's weights applied)
// in one block, class by class, gradients then hessians.
struct ClassPairs {
  std::span<const float> block;
  std::size_t n_rows = 0;
  std::span<const float> g(std::size_t c) const { return block.subspan(2 * c * n_rows, n_rows); }
  std::span<const float> h(std::size_t c) const { return block.subspan((2 * c + 1) * n_rows, n_rows); }
  std::size_t size() const { return n_rows == 0 ? 0 : block.size() / (2 * n_rows); }
};

// Every class's pairs with the sample's weights applied, as mvs_reweight,
// written into `into` (twice the classes times the rows).
Result<ClassPairs> multiclass_reweight(std::span<const GradHess> gh, std::span<const std::uint32_t> rows,
                                       std::span<const double> weights, std::span<float> into);

// A fit's row-sample storage, made once on the fit's thread and used every
// round: the sample's rows and weights, and one region that holds the draw's
// scores and their sort, then every class's reweighted pairs. Made and freed
// each round, the smaller of these blocks stayed in the fit thread's heap,
// more of them the more threads, and the next round's were made beside them.
// Pages take memory only once written.
class SampleStore {
 public:
  // Storage for a draw of k of n_candidates ascending candidates, pairs of
  // n_classes over n_rows rows.
  static Result<SampleStore> make(std::size_t n_rows, std::size_t n_candidates, std::uint64_t k,
                                  std::size_t n_classes);
  // The round's sample of the candidates (those the store was made for),
  // scored by the norm over the classes as multiclass_mvs_sample, and every
  // class's pairs reweighted by it.
  struct Drawn {
    std::span<const std::uint32_t> rows;
    ClassPairs pairs;
  };
  Result<Drawn> draw(std::span<const GradHess> classes, std::uint64_t seed, std::uint32_t t,
                     std::span<const std::uint32_t> candidates);

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t n_rows_ = 0, n_candidates_ = 0, n_classes_ = 0;
  std::uint64_t k_ = 0;
  std::size_t weights_at_ = 0, region_at_ = 0;
};

// One class's grown tree (if any) for the round.
struct ClassGrowth {
  std::optional<GrownTree> grown;
};

// Every class's tree, grown in parallel; with reweighted gradients the tree
// is grown on them and its leaves refit over the training rows on the
// unweighted pair. Results in class order, the first error wins.
Result<std::vector<ClassGrowth>> multiclass_grow_parallel(const BinnedMatrix& design, std::span<const GradHess> gh,
                                                          const std::optional<ClassPairs>& reweighted,
                                                          std::span<const std::uint32_t> sample,
                                                          std::span<const std::uint32_t> train,
                                                          std::span<const std::uint32_t> axes,
                                                          std::span<const std::optional<double>> ceilings,
                                                          std::span<const GrowParams> params, HurdleMode hurdle_mode,
                                                          std::optional<std::span<const float>> weights,
                                                          RowListLender& row_lists);

// Adds every grown tree to its class (weight 1.0), brings the class's raw
// column up to date and advances its gain ceiling. One flag per class:
// whether a tree was added. S sample rows, T training rows, E early-stopping
// rows: E present and |S| = |T| updates S from the leaf map and walks E;
// otherwise every row, from the map only when S is every row.
Result<std::vector<bool>> multiclass_update_raw_parallel(std::vector<ClassGrowth>& grown,
                                                         std::span<std::vector<float>> raw, ColumnViews columns,
                                                         std::span<const std::uint32_t> sample,
                                                         std::span<const std::uint32_t> train,
                                                         std::optional<std::span<const std::uint64_t>> es_rows,
                                                         std::span<std::vector<WeightedTree>> trees,
                                                         std::span<std::optional<double>> ceilings);

// One softmax booster on all rows of the design.
Result<MultiClassFit> boost_rounds_multiclass(const BoostConfig& config, const BinnedMatrix& design,
                                              std::span<const float> y, std::uint32_t n_classes,
                                              std::span<const std::string> class_labels, const FitInputs& inputs,
                                              std::span<const CatEncoder> cat_encoders);

}  // namespace vostrel
