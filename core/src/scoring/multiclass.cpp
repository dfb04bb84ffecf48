/*
 * Scores a multiclass model by running its single-output models one after another and weaving
 * their scores into one row-major array, which a row softmax then turns into probabilities. The
 * plain and the cached entry points share this path and differ only in where a class's tree layout
 * comes from. Scoring checks the matrix against class 0 alone and so leans on validate(), which
 * holds the classes to the same grids, provenance and encoders. The last functions combine the
 * class encoders' labels, with class order deciding the result.
 */
#include "scoring/multiclass.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

#include "parallel/parallel.hpp"
#include "scoring/predict.hpp"
#include "scoring/softmax.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// Upper bound on the rows of one softmax chunk: 20,000 rows make chunks of 8192, 8192 and 3616.
constexpr std::size_t kProbaChunkRows = 8192;

// Scores every class in class order through score_class(c, out), then
// interleaves the class scores row by row.
template <class ScoreClass>
Result<std::vector<float>> raw_scores(const MultiClassModel& mc, const BinnedMatrix& x, ScoreClass&& score_class) {
  const std::uint64_t n = x.n_rows;
  const std::uint64_t k = mc.classes.size();
  std::uint64_t total = 0;
  // Both limits are needed: the element count must fit 64 bits and its bytes must fit size_t.
  // Without the first, 2^33 rows by 2^31 classes would wrap to 0 and leave `out` empty.
  if (__builtin_mul_overflow(n, k, &total) || total > SIZE_MAX / sizeof(float))
    return fail(internal_error("multiclass raw score size overflows usize"));
  std::vector<float> out(total, 0.0f);
  // One column buffer serves the classes in turn and is not cleared between them, so score_class
  // must set every element rather than add to it.
  std::vector<float> scratch(n, 0.0f);
  // The scorers called below expect a matrix that has been checked already. The guard keeps
  // classes[0] from being read in a model without classes.
  if (k >= 1) VOSTREL_CHECK(check_matrix_matches_model(mc.classes[0], x));
  for (std::uint64_t c = 0; c < k; ++c) {
    VOSTREL_CHECK(score_class(c, std::span<float>(scratch)));
    // n x k did not overflow, so every r * k + c lies inside out.
    parallel::for_range(0, n, std::size_t{1} << 15, [&](std::size_t lo, std::size_t hi) {
      // With 3 classes, row 2 of class 1 goes to out[2 * 3 + 1] = out[7]. Tasks hold separate
      // rows, so no two write the same element.
      for (std::size_t r = lo; r < hi; ++r) out[r * k + c] = scratch[r];
    });
  }
  return out;
}

Result<std::vector<float>> proba_from_raw(Result<std::vector<float>> raw, std::uint64_t k, std::uint64_t n_rows) {
  // A scoring error returns here, before the softmax. Otherwise the raw buffer is taken over and
  // overwritten in place, so no second n x k array is needed.
  std::vector<float> out = VOSTREL_TRY(std::move(raw));
  // Rows are independent, so row chunks give each row the bits of one serial pass.
  VOSTREL_CHECK(parallel::chunked_for(n_rows, kProbaChunkRows, [&](std::size_t lo, std::size_t hi) {
    return softmax_rows(std::span<float>(out.data() + lo * k, (hi - lo) * k), hi - lo, k, "multiclass");
  }));
  return out;
}

}  // namespace

Result<const TreeLayoutCache*> ClassLayoutCaches::of_class(std::size_t c, std::size_t n_classes) const {
  // The lock covers the sizing and the lookup, not the use of the returned cache, which the caller
  // reads after the lock is released.
  std::lock_guard lock(mu_);
  if (classes_.empty()) VOSTREL_CHECK(try_resize(classes_, n_classes, "multiclass tree layouts"));
  // Compares class counts, so pairing the caches with the right model remains the caller's duty.
  // It also refuses a model of 0 classes, where no index is in range.
  if (classes_.size() != n_classes || c >= n_classes)
    return fail(internal_error("multiclass tree layouts belong to another model"));
  return &classes_[c];
}

Result<std::vector<float>> multiclass_predict_raw(const MultiClassModel& mc, const BinnedMatrix& x) {
  return raw_scores(mc, x, [&](std::size_t c, std::span<float> out) {
    return score_trees_prevalidated(mc.classes[c], x, std::nullopt, out);
  });
}

Result<std::vector<float>> multiclass_predict_raw(const MultiClassModel& mc, const ClassLayoutCaches& layouts,
                                                  const BinnedMatrix& x) {
  return raw_scores(mc, x, [&](std::size_t c, std::span<float> out) -> Result<void> {
    const TreeLayoutCache* cache = VOSTREL_TRY(layouts.of_class(c, mc.classes.size()));
    return score_trees_prevalidated(mc.classes[c], *cache, x, std::nullopt, out);
  });
}

Result<std::vector<float>> multiclass_predict_proba(const MultiClassModel& mc, const BinnedMatrix& x) {
  return proba_from_raw(multiclass_predict_raw(mc, x), mc.classes.size(), x.n_rows);
}

Result<std::vector<float>> multiclass_predict_proba(const MultiClassModel& mc, const ClassLayoutCaches& layouts,
                                                    const BinnedMatrix& x) {
  return proba_from_raw(multiclass_predict_raw(mc, layouts, x), mc.classes.size(), x.n_rows);
}

std::uint32_t required_schema_version(const MultiClassModel& mc) {
  // The container needs the highest version any class needs: classes needing 3, 5 and 4 give 5,
  // and no classes give the lowest.
  std::uint32_t v = kLowestSchemaVersion;
  for (const Model& m : mc.classes) v = std::max(v, required_schema_version(m));
  return v;
}

Result<void> check_unique_class_labels(std::span<const std::string> labels) {
  // The views point into `labels`, which outlives the set, so no string is copied. For {a, b, b,
  // a} the error names b, the first label met again.
  std::set<std::string_view> seen;
  for (const std::string& label : labels)
    if (!seen.insert(label).second)
      return fail(CoreError::invalid_input(str_cat("duplicate class label `", label, "`")));
  return {};
}

Result<void> validate(const MultiClassModel& mc) {
  const std::uint32_t req = required_schema_version(mc);
  if (mc.schema_version < req || mc.schema_version > kHighestSchemaVersion)
    return fail(CoreError::serialization(str_cat("multiclass schema_version ", mc.schema_version, " outside ", req,
                                                 "..=", kHighestSchemaVersion, " for this model's contents")));
  const std::size_t k = mc.classes.size();
  // Must come before classes[0] is read below, which an empty model does not have.
  if (k < 2) return fail(CoreError::invalid_input(str_cat("multiclass model must have >= 2 classes, got ", k)));
  if (mc.class_labels.size() != k)
    return fail(CoreError::shape_mismatch(
        str_cat("multiclass class_labels len ", mc.class_labels.size(), " != class count ", k)));
  VOSTREL_CHECK(check_unique_class_labels(mc.class_labels));
  VOSTREL_CHECK(validate(mc.classes[0]));
  for (std::size_t c = 1; c < k; ++c) {
    // Each class is checked on its own before it is compared, so a class that is itself invalid
    // reports that and not a difference from class 0.
    VOSTREL_CHECK(validate(mc.classes[c]));
    if (!(mc.classes[c].grids == mc.classes[0].grids))
      return fail(CoreError::shape_mismatch(str_cat("multiclass class ", c, " grids differ from class 0")));
    if (!(mc.classes[c].provenance == mc.classes[0].provenance))
      return fail(CoreError::shape_mismatch(str_cat("multiclass class ", c, " provenance differ from class 0")));
    // Rows are bound once, through class 0's encoders, for every class.
    if (!(mc.classes[c].schema.cat_encoders == mc.classes[0].schema.cat_encoders))
      return fail(CoreError::invalid_input(str_cat("multiclass class ", c,
                                                   " categorical encoders differ from class 0")));
  }
  return {};
}

std::map<std::uint32_t, std::vector<std::string>> merged_known_labels(std::span<const CatEncoderStore* const> stores) {
  std::map<std::uint32_t, std::vector<std::string>> out;
  // Byte equality; a set per feature keeps wide features linear.
  std::map<std::uint32_t, std::unordered_set<std::string>> seen;
  for (const CatEncoderStore* store : stores) {
    for (auto& [raw, labels] : store->known_labels()) {
      std::vector<std::string>& merged = out[raw];
      std::unordered_set<std::string>& have = seen[raw];
      // The set takes its copy before the label is moved into the list; the other order would
      // record a moved-from string. Classes with {a, b} and {b, c} give a, b, c.
      for (std::string& label : labels)
        if (have.insert(label).second) merged.push_back(std::move(label));
    }
  }
  return out;
}

std::map<std::uint32_t, std::vector<std::string>> first_rare_members(std::span<const CatEncoderStore* const> stores) {
  std::map<std::uint32_t, std::vector<std::string>> out;
  // try_emplace leaves an existing entry alone, so a later class's members for the same feature
  // are dropped, not merged.
  for (const CatEncoderStore* store : stores)
    for (auto& [raw, members] : store->rare_members()) out.try_emplace(raw, std::move(members));
  return out;
}

namespace {

// The pointers borrow from `mc`, so they must not outlive it. Their order is class order, on which
// both merges depend.
std::vector<const CatEncoderStore*> class_encoders(const MultiClassModel& mc) {
  std::vector<const CatEncoderStore*> stores;
  stores.reserve(mc.classes.size());
  for (const Model& m : mc.classes) stores.push_back(&m.schema.cat_encoders);
  return stores;
}

}  // namespace

std::map<std::uint32_t, std::vector<std::string>> merged_known_labels(const MultiClassModel& mc) {
  return merged_known_labels(class_encoders(mc));
}

std::map<std::uint32_t, std::vector<std::string>> first_rare_members(const MultiClassModel& mc) {
  return first_rare_members(class_encoders(mc));
}

}  // namespace vostrel
