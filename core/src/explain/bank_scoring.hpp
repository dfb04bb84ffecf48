#pragma once
// Scoring binned rows through table banks: the binding of a matrix to a bank's
// merged grids (cell maps), a row's merged cells, per-feature cell-index
// columns, and the two parallel scorers. A row's score is f0, then every table,
// then every factored effect at its merged cells, summed in float64 in that order.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cat/joint_axis.hpp"
#include "cat/records.hpp"
#include "data/grid/binned_matrix.hpp"
#include "error/error.hpp"
#include "explain/bank.hpp"

namespace vostrel {

// How one raw feature's merged cell is read from a row: through the bin-to-cell
// list of its single model axis, or by combining its channel columns on a joint axis.
struct CellMap {
  std::size_t axis = 0;                      // Direct only
  std::vector<std::uint32_t> bin_to_cell;    // Direct only: merged cell per model bin
  std::optional<JointCategoricalAxis> joint;  // present for a JointAxis map

  bool is_joint() const { return joint.has_value(); }
  friend bool operator==(const CellMap&, const CellMap&) = default;
};

Result<void> check_matrix_layout(const BinnedMatrix& matrix);

// Merged borders must sit in the model grid with the identical bit pattern.
Result<std::vector<CellMap>> build_cell_maps(std::span<const BorderGrid> merged_grids,
                                             std::span<const CatEncoder> encoders,
                                             std::span<const BorderGrid> grids,
                                             std::span<const AxisProvenance> provenance);

// Fills x_cells[i] for every map i as far as both lists reach.
Result<void> row_cell_coords(std::span<const std::vector<std::uint8_t>> columns, std::span<const CellMap> maps,
                             std::size_t row, std::span<std::uint32_t> x_cells);

// One column of merged cells per map, n_rows long, in raw order; parallel over features.
Result<std::vector<std::vector<std::uint32_t>>> cell_index_columns(std::span<const CellMap> maps,
                                                                   std::span<const std::vector<std::uint8_t>> columns,
                                                                   std::uint32_t n_rows);

// On failure the output may be partly written; callers discard it.
Result<void> score_bank_with_cell_maps(const TableBank& bank, std::span<const CellMap> maps,
                                       const BinnedMatrix& matrix, std::span<double> out);
// Banks each read through its own cell maps, scored on every row of one
// matrix in one pass; the score of row i under bank b, rounded to float, lands
// at i * banks + b. Each score is the one score_bank_with_cell_maps gives.
Result<void> score_banks_with_cell_maps(std::span<const TableBank* const> banks,
                                        std::span<const std::span<const CellMap>> maps, const BinnedMatrix& matrix,
                                        std::span<float> out);
Result<void> score_bank_into(const TableBank& bank, std::span<const CatEncoder> encoders, const BinnedMatrix& matrix,
                             std::span<double> out);
// Banks sharing one merged grid, scored on the listed rows; the score of row i
// under bank b lands at i * banks + b.
Result<void> score_banks_rows(std::span<const TableBank* const> banks, std::span<const CatEncoder> encoders,
                              const BinnedMatrix& matrix, std::span<const std::uint32_t> rows,
                              std::span<double> out);

// A bank compiled for scoring under one set of cell maps, from the bank and
// the maps alone (no rows): the stride plans of its dense tables, its factored
// effects' masks, tables of some of them over groups of their cells, and the
// bin-code forms of both. Read-only once built, so any
// number of calls and threads may score through one. It points into the
// bank's tables, tensors and band maps, so the bank must outlive it unchanged
// (its intercept is read at each call); moving the bank keeps those buffers.
struct CompiledBank;

// The compiled form for matrices of `n_columns` axes read through `maps`.
// Its group tables (effects whose cells fall into few groups, tabulated over
// them) are made within a budget of box reads and tuples of its own; a build
// is a long call's steps (its effects, and a table's every few milliseconds).
// `group_table_reads`, for tests, replaces the box reads its group tables may
// spend (0: no group table, so every effect is read from its masks).
Result<std::shared_ptr<const CompiledBank>> compile_bank(const TableBank& bank, std::span<const CellMap> maps,
                                                         std::size_t n_columns,
                                                         std::optional<std::uint64_t> group_table_reads = {});

// Heap bytes the compiled form holds (its plans, masks, coefficients and bin forms).
std::size_t compiled_bank_bytes(const CompiledBank& compiled);
// The factored boxes a row reads through the compiled form: every box of an
// effect read from its masks, one for an effect read from a table.
std::uint64_t compiled_box_reads(const TableBank& bank, const CompiledBank& compiled);

// score_bank_with_cell_maps, with the bank's compiled form made by
// compile_bank(bank, maps, ...) in place of one compiled for the call. Same
// values and errors.
Result<void> score_compiled_bank(const TableBank& bank, const CompiledBank& compiled, std::span<const CellMap> maps,
                                 const BinnedMatrix& matrix, std::span<double> out);
// score_banks_with_cell_maps, each bank with its compiled form.
Result<void> score_compiled_banks(std::span<const TableBank* const> banks,
                                  std::span<const CompiledBank* const> compiled,
                                  std::span<const std::span<const CellMap>> maps, const BinnedMatrix& matrix,
                                  std::span<float> out);

// Effect e of the bank (its tables first, then its factored effects) at a
// row's merged cells, read through the compiled form: the value and error of
// the effect's own value_at_cells.
Result<double> compiled_effect_value(const TableBank& bank, const CompiledBank& compiled, std::size_t e,
                                     std::span<const std::uint32_t> x_cells);

// Rows per parallel chunk for `n` rows, `work` effect evaluations per row and
// `threads` workers: two chunks per thread, at most 256 rows for that aim, but
// always about 16384 evaluations.
std::size_t bank_chunk_rows(std::size_t n, std::uint64_t work, std::size_t threads);

}  // namespace vostrel
