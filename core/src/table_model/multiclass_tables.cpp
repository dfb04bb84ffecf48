/*
 * Checks that the per-class models of a multiclass model fit together, and scores binned rows with
 * them as raw scores or probabilities. Both predictors work on one flat array in which the K
 * scores of a row lie side by side, and the probability call turns the raw result into softmax
 * values in place. Raw scoring has two routes: a single pass over the rows when cell maps are
 * given, and a class-by-class loop otherwise or when that pass fails. One matrix serves every
 * class, which is why validation insists on matching grids, provenance and encoders.
 */
#include "table_model/multiclass_tables.hpp"

#include "error/format.hpp"
#include "explain/bank_scoring.hpp"
#include "scoring/multiclass.hpp"
#include "scoring/softmax.hpp"
#include "util/alloc.hpp"

namespace vostrel {

std::uint32_t MultiClassTableModel::required_schema_version() const {
  return classes.empty() ? kLowestSchemaVersion : kTablesSchemaVersion;
}

Result<void> MultiClassTableModel::validate() const {
  const std::uint32_t req = required_schema_version();
  // The lower bound depends on whether there are classes, so an empty model can pass this test and
  // is then refused by the class count below.
  if (schema_version < req || schema_version > kHighestSchemaVersion)
    return fail(CoreError::serialization(str_cat("multiclass tables schema_version ", schema_version, " outside ", req,
                                                 "..=", kHighestSchemaVersion)));
  const std::size_t k = classes.size();
  if (k < 2) return fail(CoreError::invalid_input(str_cat("multiclass tables model must have >= 2 classes, got ", k)));
  if (class_labels.size() != k)
    return fail(CoreError::shape_mismatch(
        str_cat("multiclass tables class_labels len ", class_labels.size(), " != class count ", k)));
  VOSTREL_CHECK(check_unique_class_labels(class_labels));
  // Class 0 is validated before the loop because it is the reference the others are compared with.
  VOSTREL_CHECK(classes[0].validate());
  for (std::size_t c = 1; c < k; ++c) {
    VOSTREL_CHECK(classes[c].validate());
    // Bin numbers in the shared matrix are read by every class, so a class with different grids
    // would look up the wrong cells.
    if (!(classes[c].grids == classes[0].grids))
      return fail(CoreError::shape_mismatch(str_cat("multiclass tables class ", c, " grids differ from class 0")));
    if (!(classes[c].provenance == classes[0].provenance))
      return fail(CoreError::shape_mismatch(str_cat("multiclass tables class ", c, " provenance differ from class 0")));
    // Rows are bound once, through class 0's encoders, for every class.
    if (!(classes[c].schema.cat_encoders == classes[0].schema.cat_encoders))
      return fail(CoreError::invalid_input(str_cat("multiclass tables class ", c,
                                                   " categorical encoders differ from class 0")));
  }
  return {};
}

}  // namespace vostrel

namespace vostrel {

namespace {

// Every class in one pass over the rows, from maps built for each class: the
// rows' bins are read once for all classes, every class's score keeps its bits.
Result<void> predict_raw_one_pass(const MultiClassTableModel& mc, const BinnedMatrix& x,
                                  const std::vector<CellMaps>& cell_maps, std::span<float> out) {
  // These arrays borrow from the model and the cell maps, which must outlive the scoring call;
  // entry c of banks and maps belongs to class c.
  std::vector<const TableBank*> banks;
  std::vector<std::span<const CellMap>> maps;
  std::vector<const CompiledBank*> compiled;
  VOSTREL_CHECK(try_reserve(banks, mc.classes.size(), "multiclass tables raw"));
  VOSTREL_CHECK(try_reserve(maps, mc.classes.size(), "multiclass tables raw"));
  VOSTREL_CHECK(try_reserve(compiled, mc.classes.size(), "multiclass tables raw"));
  for (std::size_t c = 0; c < mc.classes.size(); ++c) {
    // Matrix and maps are checked for each class before any scoring starts, so a failed check
    // leaves the output as it was.
    VOSTREL_CHECK(mc.classes[c].check_matrix(x));
    VOSTREL_CHECK(mc.classes[c].check_cell_maps(cell_maps[c]));
    banks.push_back(&mc.classes[c].bank);
    maps.push_back(cell_maps[c].maps);
    // Classes without a compiled bank add no entry, so the list can end up shorter than the banks.
    // With three classes and two compiled banks the sizes differ and the compiled route is not
    // taken; equal sizes mean entry c belongs to class c in both.
    if (cell_maps[c].compiled) compiled.push_back(cell_maps[c].compiled.get());
  }
  // Maps made for serving carry their compiled banks; others compile here.
  if (compiled.size() == banks.size()) return score_compiled_banks(banks, compiled, maps, x, out);
  return score_banks_with_cell_maps(banks, maps, x, out);
}

}  // namespace

Result<std::vector<float>> multiclass_tables_predict_raw(const MultiClassTableModel& mc, const BinnedMatrix& x,
                                                         const std::vector<CellMaps>* cell_maps) {
  const std::uint64_t k = mc.classes.size();
  // Both routes index the sets by class number, so a count other than K must be refused before
  // either one starts.
  if (cell_maps != nullptr && cell_maps->size() != k) {
    return fail(CoreError::shape_mismatch(str_cat(cell_maps->size(), " cell map set(s) for ", k, " class(es)")));
  }
  const std::uint64_t n = x.n_rows;
  std::uint64_t total = 0;
  // Two limits are tested: the cell count n * K must fit in 64 bits, and its size in bytes must
  // fit in size_t.
  if (__builtin_mul_overflow(n, k, &total) || total > SIZE_MAX / sizeof(float)) {
    return fail(internal_error("multiclass tables raw size overflows usize"));
  }
  std::vector<float> out;
  VOSTREL_CHECK(try_resize(out, static_cast<std::size_t>(total), "multiclass tables raw", 0.0f));
  // On any failure the classes are scored one by one below, which reports
  // the error the per-class scorers report.
  if (cell_maps != nullptr && predict_raw_one_pass(mc, x, *cell_maps, out)) return out;
  // A failed pass may have left partial scores in the output; this loop writes over them, using
  // the same maps again where they were given.
  for (std::uint64_t c = 0; c < k; ++c) {
    const CellMaps* maps = cell_maps != nullptr ? &(*cell_maps)[c] : nullptr;
    const std::vector<float> scores = VOSTREL_TRY(mc.classes[c].predict_raw(x, std::nullopt, maps));
    for (std::uint64_t j = 0; j < scores.size(); ++j) {
      std::uint64_t at = 0;
      // With three classes, row 2 of class 1 lands at 2 * 3 + 1 = 7.
      if (__builtin_mul_overflow(j, k, &at) || __builtin_add_overflow(at, c, &at)) {
        return fail(internal_error("multiclass tables raw flat index overflow"));
      }
      // Stops a class that returns more scores than the matrix has rows: for two rows and three
      // classes, a third score of class 0 would land at 6, one past the end.
      if (at >= total) return fail(internal_error("multiclass tables raw flat index escaped"));
      out[at] = scores[j];
    }
  }
  return out;
}

Result<std::vector<float>> multiclass_tables_predict_proba(const MultiClassTableModel& mc, const BinnedMatrix& x,
                                                           const std::vector<CellMaps>* cell_maps) {
  std::vector<float> out = VOSTREL_TRY(multiclass_tables_predict_raw(mc, x, cell_maps));
  // Without rows or classes the array is empty, and it is returned without calling softmax.
  if (x.n_rows >= 1 && !mc.classes.empty()) {
    VOSTREL_CHECK(softmax_rows(out, x.n_rows, mc.classes.size(), "multiclass tables"));
  }
  return out;
}

}  // namespace vostrel
