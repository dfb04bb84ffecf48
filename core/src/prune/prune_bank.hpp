#pragma once
// The single-output held-out selection walk: every candidate table's
// contribution is scored once per fold row, then the shared walk core
// (walk.hpp) drops tables greedily on the folds' normalised deviance and picks
// the deployed step; the bank comes back restricted to the kept tables.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cat/records.hpp"
#include "data/grid/border_grid.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"
#include "loss/objective.hpp"
#include "prune/prune_records.hpp"
#include "prune/walk.hpp"

namespace vostrel {

// When VOSTREL_PROFILE is present (looked up on every call), writes
// "[prune] <stage>: <ms with two decimals> ms" and a line end to stderr.
void profile_line(std::chrono::steady_clock::time_point start, std::string_view stage);

// Dense tables in bank order, then factored effects; boxes clamped to u32.
std::vector<WalkCandidate> bank_candidates(const TableBank& bank);

// The per-fold state of the walk: each candidate's value at every fold row,
// stored once, and the current bank's raw score (no offset) per row.
struct FoldScores {
  std::size_t n_candidates = 0;
  std::vector<std::vector<double>> contributions;  // per fold, candidate-major: [c * n_rows + r]
  std::vector<std::vector<double>> current;        // per fold, f0 plus the alive candidates
  std::vector<double> weight_sums;                 // per fold, in f64
};

// Checks every fold (y and w lengths, layout, cell maps against the bank's
// merged grids) and scores the candidates on its rows.
Result<FoldScores> fold_contributions(const TableBank& bank, std::span<const BorderGrid> model_grids,
                                      std::span<const CatEncoder> encoders, std::span<const HeldOutFold> folds);

// The objective's deviance of one fold at f32(raw) + offset, widened to f64
// and divided by the fold's weight sum when that is positive.
Result<double> normalised_deviance(const HeldOutFold& fold, std::span<const float> raw, double weight_sum,
                                   const Objective& objective);

// Fold f's normalised deviance of the current bank without candidate
// `without` (none: the current bank); `raw` is the caller's scratch, at least
// as long as the fold.
Result<double> fold_score(std::span<const HeldOutFold> folds, const FoldScores& scores, const Objective& objective,
                          std::optional<std::size_t> without, std::size_t f, std::span<float> raw);

// Per fold, the normalised deviance of the current bank without candidate
// `without` (none: the current bank); `raw` is the caller's scratch, at least
// as long as the longest fold.
Result<void> accumulate_fold_scores(std::span<const HeldOutFold> folds, const FoldScores& scores,
                                    const Objective& objective, std::optional<std::size_t> without,
                                    std::span<float> raw, std::span<double> per_fold);

struct PrunedBank {
  TableBank bank;  // retain_supports of the input bank with the kept supports
  PruneReport report;
};

// model_grids and encoders are those of the model the bank came from; they
// bind each fold's bins to the bank's merged cells.
Result<PrunedBank> prune_bank(const TableBank& bank, std::span<const BorderGrid> model_grids,
                              std::span<const CatEncoder> encoders, std::span<const HeldOutFold> folds,
                              const Objective& objective, const PruneParams& params);

}  // namespace vostrel
