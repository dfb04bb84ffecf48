#pragma once
// Scoring of a loaded model in the loader targets: a few synthetic binned rows
// through the serving paths, so that an index the load checks leave unchecked
// shows up as a sanitizer report.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "explain/bank_scoring.hpp"
#include "scoring/predict.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::fuzz {

// Six rows whose bins walk every grid's range, missing bin included.
inline BinnedMatrix rows_for(const std::vector<BorderGrid>& grids, const std::vector<AxisProvenance>& provenance) {
  BinnedMatrix x;
  x.grids = grids;
  x.provenance = provenance;
  x.n_rows = 6;
  for (const BorderGrid& g : grids) {
    std::vector<std::uint8_t> col(x.n_rows);
    const unsigned n = std::max<unsigned>(g.n_bins, 1);
    for (std::uint32_t r = 0; r < x.n_rows; ++r) col[r] = static_cast<std::uint8_t>((r * 37u) % n);
    x.columns.push_back(std::move(col));
  }
  return x;
}

inline void score_tree_model(const Model& m) { (void)predict_matrix(m, rows_for(m.grids, m.provenance), std::nullopt); }

inline void score_table_model(const TableModel& m) {
  const BinnedMatrix x = rows_for(m.grids, m.provenance);
  std::vector<double> out(x.n_rows);
  (void)score_bank_into(m.bank, m.schema.cat_encoders.encoders, x, out);
}

}  // namespace vostrel::fuzz
