#include <cstdint>

#include "error/format.hpp"
#include "parallel/interrupt.hpp"
#include "parallel/parallel.hpp"
#include "table_model/table_model.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

constexpr std::size_t kContributionChunkRows = 256;

// The output of n_rows x width doubles, sized after the overflow check.
Result<std::vector<double>> contribution_output(std::uint64_t n_rows, std::uint64_t width, const char* what) {
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(n_rows, width, &total) || total > SIZE_MAX / sizeof(double)) {
    return fail(CoreError::shape_mismatch(str_cat(n_rows, " rows x ", width, " ", what, " overflows the output")));
  }
  std::vector<double> out;
  VOSTREL_CHECK(try_resize(out, static_cast<std::size_t>(total), "contribution", 0.0));
  return out;
}

// Calls per_row(row, x_cells) for every row on the current pool. A row is a
// step of a long call: a deep model's effects take most of a millisecond a
// row, so a chunk of them is a large share of a second, and an interrupted
// call reads no more rows.
template <class F>
Result<void> for_each_row_cells(const BinnedMatrix& matrix, std::span<const CellMap> maps, F&& per_row) {
  return parallel::chunked_for(matrix.n_rows, kContributionChunkRows,
                               [&](std::size_t lo, std::size_t hi) -> Result<void> {
                                 std::vector<std::uint32_t> x_cells;
                                 VOSTREL_CHECK(try_resize(x_cells, maps.size(), "row cells", 0u));
                                 for (std::size_t r = lo; r < hi; ++r) {
                                   VOSTREL_CHECK(parallel::check_interrupt());
                                   VOSTREL_CHECK(row_cell_coords(matrix.columns, maps, r, x_cells));
                                   VOSTREL_CHECK(per_row(r, std::span<const std::uint32_t>(x_cells)));
                                 }
                                 return {};
                               });
}

// The maps a row call reads: the given ones when they were built from this
// model (a design bound to the model carries its grids), else ones built from
// the matrix's grids for the call, into `built`.
Result<std::span<const CellMap>> call_maps(const TableModel& model, const BinnedMatrix& matrix,
                                           const CellMaps* cell_maps, std::vector<CellMap>& built) {
  if (cell_maps != nullptr) {
    VOSTREL_CHECK(model.check_cell_maps(*cell_maps));
    return std::span<const CellMap>(cell_maps->maps);
  }
  built = VOSTREL_TRY(vostrel::build_cell_maps(model.bank.merged_grids, model.schema.cat_encoders.encoders,
                                               matrix.grids, matrix.provenance));
  return std::span<const CellMap>(built);
}

}  // namespace

std::vector<std::vector<std::uint32_t>> TableModel::effect_feature_sets(const TableBank& bank) {
  std::vector<std::vector<std::uint32_t>> out;
  const auto ids = [](const FeatureSet& u) {
    std::vector<std::uint32_t> v;
    for (FeatureId id : u) v.push_back(id.value);
    return v;
  };
  for (const EffectTable& t : bank.tables) out.push_back(ids(t.u));
  for (const FactoredEffect& f : bank.factored) out.push_back(ids(f.u));
  return out;
}

Result<std::vector<double>> TableModel::effect_contributions(const BinnedMatrix& matrix,
                                                             const CellMaps* cell_maps) const {
  VOSTREL_CHECK(check_matrix(matrix));
  VOSTREL_CHECK(check_matrix_layout(matrix));
  std::vector<CellMap> built;
  const std::span<const CellMap> maps = VOSTREL_TRY(call_maps(*this, matrix, cell_maps, built));
  const CompiledBank* compiled = cell_maps != nullptr ? cell_maps->compiled.get() : nullptr;
  const std::size_t n_effects = bank.tables.size() + bank.factored.size();
  std::vector<double> out = VOSTREL_TRY(contribution_output(matrix.n_rows, n_effects, "effects"));
  if (n_effects == 0) return out;
  VOSTREL_CHECK(for_each_row_cells(matrix, maps, [&](std::size_t r, std::span<const std::uint32_t> x) -> Result<void> {
    double* row = out.data() + r * n_effects;
    if (compiled != nullptr) {
      for (std::size_t e = 0; e < n_effects; ++e) row[e] = VOSTREL_TRY(compiled_effect_value(bank, *compiled, e, x));
      return {};
    }
    std::size_t e = 0;
    for (const EffectTable& t : bank.tables) row[e++] = VOSTREL_TRY(t.value_at_cells(x));
    for (const FactoredEffect& f : bank.factored) row[e++] = VOSTREL_TRY(f.value_at_cells(x));
    return {};
  }));
  return out;
}

Result<std::vector<double>> TableModel::feature_contributions(const TableBank& explain_bank,
                                                              const BinnedMatrix& matrix,
                                                              const CellMaps* cell_maps) const {
  if (!(explain_bank.merged_grids == bank.merged_grids)) {
    return fail(CoreError::shape_mismatch("the bank's merged grids are not this model's"));
  }
  VOSTREL_CHECK(check_matrix(matrix));
  VOSTREL_CHECK(check_matrix_layout(matrix));
  // The bank's merged grids are the model's, so the model's maps read it.
  std::vector<CellMap> built;
  const std::span<const CellMap> maps = VOSTREL_TRY(call_maps(*this, matrix, cell_maps, built));
  // The compiled bank is the stored bank's; a bank made for the call is read
  // effect by effect.
  const CompiledBank* compiled =
      cell_maps != nullptr && &explain_bank == &bank ? cell_maps->compiled.get() : nullptr;
  const std::size_t n_features = explain_bank.merged_grids.size();
  std::vector<double> out = VOSTREL_TRY(contribution_output(matrix.n_rows, n_features, "features"));
  if (n_features == 0) return out;
  const std::vector<std::vector<std::uint32_t>> sets = effect_feature_sets(explain_bank);
  for (const std::vector<std::uint32_t>& s : sets) {
    for (std::uint32_t f : s) {
      if (f >= n_features) {
        return fail(internal_error(str_cat("effect feature ", f, " outside the ", n_features, " features")));
      }
    }
  }
  const auto share = [&](double* row, const std::vector<std::uint32_t>& s, double v) {
    if (s.empty()) return;
    const double part = v / static_cast<double>(s.size());
    for (std::uint32_t f : s) row[f] += part;
  };
  VOSTREL_CHECK(for_each_row_cells(matrix, maps, [&](std::size_t r, std::span<const std::uint32_t> x) -> Result<void> {
    double* row = out.data() + r * n_features;
    if (compiled != nullptr) {
      for (std::size_t e = 0; e < sets.size(); ++e)
        share(row, sets[e], VOSTREL_TRY(compiled_effect_value(bank, *compiled, e, x)));
      return {};
    }
    std::size_t e = 0;
    for (const EffectTable& t : explain_bank.tables) share(row, sets[e++], VOSTREL_TRY(t.value_at_cells(x)));
    for (const FactoredEffect& f : explain_bank.factored) share(row, sets[e++], VOSTREL_TRY(f.value_at_cells(x)));
    return {};
  }));
  return out;
}

}  // namespace vostrel
