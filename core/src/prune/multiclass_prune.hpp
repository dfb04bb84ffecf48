#pragma once
// Pruning a softmax model on held-out softmax deviance: the K class banks are
// scored once on folds of held-out rows, and the shared walk core (walk.hpp)
// drops one support at a time from every class at once. The result keeps one
// set of supports in every class bank; the intercepts are the full banks'.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "explain/measure.hpp"
#include "explain/bank.hpp"
#include "prune/prune_records.hpp"
#include "prune/walk.hpp"
#include "scoring/multiclass.hpp"
#include "table_model/multiclass_tables.hpp"

namespace vostrel {

// The rows of one held-out fold with their labels and weights.
struct MulticlassFold {
  std::vector<std::uint64_t> rows;  // design rows, in selection order
  std::vector<std::uint32_t> labels;
  std::vector<float> weights;
};

// F = 1 for n_folds 0, else min(n_folds, |sel_rows|); entry k goes to fold
// k mod F, in list order, duplicates kept.
std::vector<std::vector<std::uint64_t>> deal_selection_rows(std::span<const std::uint64_t> sel_rows,
                                                            std::uint64_t n_folds);

// The walk's per-fold state over K classes and the candidate supports.
struct MulticlassFoldScores {
  std::size_t n_classes = 0;
  std::size_t n_candidates = 0;
  // [fold][class][row]: f0 of the class bank plus its alive tables.
  std::vector<std::vector<std::vector<double>>> current;
  // [fold][candidate * n_classes + class][row]; empty where the class has no
  // table of that support.
  std::vector<std::vector<std::vector<double>>> contributions;
};

// One candidate per support of a dense table or factored effect of any class
// bank, in support order: its variance summed in class order (dense tables,
// then factored effects), its box count summed over the classes, saturating.
std::vector<WalkCandidate> multiclass_candidates(std::span<const TableBank> banks);

// Each fold's labels and weights (every row checked against both lists
// first), its rows gathered from the design, and per class the value of every
// table at every fold row, added to the class's raw score from f0 on; on the
// calling thread, folds and classes in order. `candidates` are those of
// multiclass_candidates over the same banks.
Result<MulticlassFoldScores> multiclass_fold_scores(const MultiClassModel& model, std::span<const TableBank> banks,
                                                    const BinnedMatrix& design,
                                                    std::span<const std::uint32_t> labels,
                                                    std::span<const float> weight,
                                                    std::span<const WalkCandidate> candidates,
                                                    std::span<MulticlassFold> folds);

// Per fold, in fold order, the weighted mean negative log-likelihood of the
// labels at the current scores rounded to f32; folds in parallel.
Result<std::vector<double>> multiclass_fold_deviances(std::span<const MulticlassFold> folds,
                                                      const MulticlassFoldScores& scores);

struct DropScores {
  double mean = 0.0;
  double se = 0.0;
  std::vector<double> per_fold;
};
// The held-out deviance of the current state without candidate j.
Result<DropScores> multiclass_drop_scores(std::span<const MulticlassFold> folds, const MulticlassFoldScores& scores,
                                          std::size_t j);

// Removes candidate j's columns from the current scores of every fold and
// class holding it; parallel over folds and classes.
void subtract_candidate_contributions(MulticlassFoldScores& scores, std::size_t j);

// "[mc-walk] <stage> <seconds, two decimals>s" on stderr when enabled.
void mc_walk_profile_line(bool enabled, std::string_view stage, std::chrono::steady_clock::time_point start);

struct MultiClassPruned {
  MultiClassTableModel model;
  PruneReport report;
};

// `labels` and `weight` must have one entry per design row (shape mismatch
// "prune_multiclass_to_tables: labels {} / w {} != serve rows {}"). The
// selection rows index the design; order matters and repeats count.
Result<MultiClassPruned> prune_multiclass_to_tables(const MultiClassModel& model, const BinnedMatrix& design,
                                                    std::span<const std::uint32_t> labels,
                                                    std::span<const float> weight, const RefMeasure& measure,
                                                    std::span<const std::uint64_t> sel_rows, std::uint64_t n_folds,
                                                    const PruneParams& params);

}  // namespace vostrel
