// The GreedySelect fit: a held-out split, the library of members fitted one
// after another, the greedy weights and the soup of the weighted members.
#include <vector>

#include "config/validate.hpp"
#include "engine/boost/fit.hpp"
#include "engine/boost/fit_checks.hpp"
#include "engine/boost/ensemble/greedy.hpp"
#include "engine/boost/round/holdout.hpp"
#include "engine/boost/sample_refine/row_subset.hpp"
#include "engine/boost/ensemble/soup.hpp"
#include "scoring/predict.hpp"
#include "util/alloc.hpp"

namespace vostrel {

// Fits and scores the members one at a time on the same held-out rows, so their scores are
// comparable. A caller's fixed_holdout supplies those rows if present; otherwise a seeded split
// does, and training uses a gathered subset.
Result<FittedModel> fit_greedy_select(const BoostConfig& config, const BinnedMatrix& design, std::span<const float> y,
                                      const FitInputs& inputs, std::span<const CatEncoder> cat_encoders,
                                      const GreedySelect& select) {
  VOSTREL_CHECK(validate_fit_inputs(config, design, y.size(), inputs));
  const std::uint64_t n = y.size();
  std::vector<std::uint32_t> held;
  std::vector<std::uint32_t> train;
  if (inputs.fixed_holdout.has_value()) {
    // The row count itself is narrowed to 32 bits here, so the limit is one row lower than in
    // greedy_holdout_split, which narrows only indices.
    if (n > 0xFFFFFFFFull) return fail(internal_error("fixed_holdout row index exceeded u32"));
    HoldoutSplit split = VOSTREL_TRY(fixed_holdout_split(static_cast<std::uint32_t>(n), *inputs.fixed_holdout));
    if (!split.early_stop.has_value() || split.early_stop->empty()) {
      return fail(CoreError::invalid_input(
          "GreedySelect requires at least one fixed_holdout row for a held-out deviance split"));
    }
    VOSTREL_CHECK(try_reserve(held, split.early_stop->size(), "GreedySelect fixed_holdout"));
    for (std::uint64_t r : *split.early_stop) {
      if (r > 0xFFFFFFFFull) return fail(internal_error("fixed_holdout row index exceeded u32"));
      held.push_back(static_cast<std::uint32_t>(r));
    }
  } else {
    GreedySplit split = VOSTREL_TRY(greedy_holdout_split(n, inputs.seed));
    held = std::move(split.held);
    train = std::move(split.train);
  }
  const RowSubset held_set = VOSTREL_TRY(gather_row_subset(design, y, inputs.weight, inputs.exposure, held));
  // Stays empty with a fixed_holdout: the members then receive the full design, and the mask
  // travels along in their copy of inputs.
  std::optional<RowSubset> train_set;
  if (!inputs.fixed_holdout.has_value()) {
    train_set = VOSTREL_TRY(gather_row_subset(design, y, inputs.weight, inputs.exposure, train));
  }
  // Without caller weights every held-out row gets 1, so scoring and selection can take one
  // full-length weight vector in both cases.
  std::vector<float> held_weight;
  if (held_set.weight.has_value()) {
    VOSTREL_CHECK(try_reserve(held_weight, held_set.weight->size(), "GreedySelect held-out weight"));
    held_weight = *held_set.weight;
  } else {
    VOSTREL_CHECK(try_resize(held_weight, held_set.y.size(), "GreedySelect held-out weight", 1.0f));
  }
  // Exposure becomes an offset on the raw-score scale through the objective's link. It depends
  // only on the held-out rows, so it is computed once for all members.
  std::optional<std::vector<float>> held_offsets;
  if (held_set.exposure.has_value()) {
    if (inputs.objective == nullptr) return fail(internal_error("fit inputs carry no objective"));
    held_offsets = VOSTREL_TRY(fit_exposure_offsets(inputs.objective->link(), *held_set.exposure, held_set.y.size()));
  }

  std::vector<FittedModel> models;
  std::vector<LibraryScore> scores;
  VOSTREL_CHECK(try_reserve(models, select.library_size, "GreedySelect library"));
  VOSTREL_CHECK(try_reserve(scores, select.library_size, "GreedySelect library"));
  // Refers into train_set or to the caller's design without a copy, so train_set must stay alive
  // and unchanged throughout the loop.
  const BinnedMatrix& fit_design = train_set ? train_set->data : design;
  const std::span<const float> fit_y = train_set ? std::span<const float>(train_set->y) : y;
  for (std::uint64_t i = 0; i < select.library_size; ++i) {
    // A library larger than the grid repeats combinations, but i also enters the member's seed.
    const HpCandidates cand = VOSTREL_TRY(decode_hp_grid(select.grid, i));
    BoostConfig member = config;
    member.pipeline.ensemble = EnsembleMode::off();
    member.lambda = cand.lambda;
    member.learning_rate = cand.learning_rate;
    member.n_trees = cand.n_trees;
    member.pipeline.random_strength = cand.random_strength;
    // Repeated for each member because the grid values have just replaced settings of the caller's
    // config.
    VOSTREL_CHECK(validate_booster_options(member));
    FitInputs member_inputs = inputs;
    member_inputs.interaction.max_order = cand.max_interaction_order;
    // cand.max_bin affects only the seed: the design is already binned and is not binned again per
    // member.
    member_inputs.seed = greedy_member_seed(inputs.seed, i, cand.max_bin);
    if (train_set) {
      // The caller's weight and exposure are aligned with the full rows, so they are cleared and
      // replaced by the subset's own, matching fit_y row for row.
      member_inputs.weight = std::nullopt;
      member_inputs.exposure = std::nullopt;
      if (train_set->weight) member_inputs.weight = std::span<const float>(*train_set->weight);
      if (train_set->exposure) member_inputs.exposure = std::span<const float>(*train_set->exposure);
    }
    FittedModel fitted = VOSTREL_TRY(boost_rounds(member, fit_design, fit_y, member_inputs, cat_encoders));
    // Must precede the scoring call, which takes the matrix as already validated.
    VOSTREL_CHECK(check_matrix_matches_model(fitted.model, held_set.data));
    LibraryScore score;
    VOSTREL_CHECK(try_resize(score.raw, held_set.y.size(), "GreedySelect held-out score", 0.0f));
    VOSTREL_CHECK(score_trees_prevalidated(fitted.model, held_set.data, std::nullopt, score.raw));
    if (held_offsets) {
      const std::size_t both = std::min(held_offsets->size(), score.raw.size());
      // Added before the deviance is taken and the score stored, so the ranking and the later
      // mixes both include exposure. Mixing keeps the offset intact, being an average of scores
      // that share it.
      for (std::size_t j = 0; j < both; ++j) score.raw[j] += (*held_offsets)[j];
    }
    score.deviance = static_cast<double>(VOSTREL_TRY(inputs.objective->deviance(held_set.y, score.raw, held_weight)));
    // Both vectors grow together, so weight i from the selection belongs to models[i].
    models.push_back(std::move(fitted));
    scores.push_back(std::move(score));
  }
  const std::vector<double> weights = VOSTREL_TRY(greedy_select(scores, held_set.y, held_weight, *inputs.objective,
                                                                inputs.seed, select.selection_bags,
                                                                select.seed_top_n));
  std::vector<SoupMember> members;
  VOSTREL_CHECK(try_reserve(members, models.size(), "GreedySelect soup"));
  for (std::size_t i = 0; i < models.size(); ++i) {
    // A member never picked has a weight of exactly 0 and is left out. The pointers refer into
    // models, which must not grow or be destroyed before model_soup has run.
    if (weights[i] > 0.0) members.push_back(SoupMember{weights[i], &models[i]});
  }
  return model_soup(members);
}

}  // namespace vostrel
