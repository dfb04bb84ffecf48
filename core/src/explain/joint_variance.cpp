#include <cmath>

#include "explain/bank_scoring.hpp"
#include "explain/row_mass.hpp"
#include "explain/summaries.hpp"
#include "parallel/interrupt.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace {

// Rows between two interrupt checks. A row reads every effect, a factored one
// box by box (about 0.1 ms a row on a 300-tree model of interaction order 3).
constexpr std::uint32_t kRowsPerCheck = 256;

struct Moments {
  double mean = 0.0;
  double m2 = 0.0;

  // One weighted one-pass update; w_total already includes f.
  void add(double v, double f, double w_total) {
    const double delta = v - mean;
    mean += (f / w_total) * delta;
    m2 += f * delta * (v - mean);
  }
};

double positive_or_zero(double v) { return v > 0.0 ? v : 0.0; }

}  // namespace

Result<void> measure_joint_variance(TableBank& bank, std::span<const CatEncoder> encoders, const BinnedMatrix& rows,
                                    std::optional<std::span<const float>> row_mass) {
  const std::uint32_t n = rows.n_rows;
  VOSTREL_CHECK(validate_row_mass(row_mass, n, "joint variance"));
  double total_mass = 0.0;
  if (row_mass) {
    for (float m : *row_mass) total_mass += static_cast<double>(m);
  } else {
    total_mass = static_cast<double>(n);
  }
  if (!(std::isfinite(total_mass) && total_mass > 0.0))
    return fail(CoreError::invalid_input("joint variance needs positive finite row mass"));
  VOSTREL_CHECK(check_matrix_layout(rows));
  const std::vector<CellMap> maps = VOSTREL_TRY(build_cell_maps(bank.merged_grids, encoders, rows.grids, rows.provenance));

  // Scratch first: the bank is written only once every row succeeded.
  const std::size_t n_effects = bank.tables.size() + bank.factored.size();
  std::vector<Moments> effects;
  VOSTREL_CHECK(try_resize(effects, n_effects, "joint variance moments"));
  Moments whole;
  std::vector<std::uint32_t> x_cells;
  VOSTREL_CHECK(try_resize(x_cells, bank.merged_grids.size(), "joint variance cells", 0u));
  double w_total = 0.0;
  for (std::uint32_t r = 0; r < n; ++r) {
    if (r % kRowsPerCheck == 0) VOSTREL_CHECK(parallel::check_interrupt());
    const double f = row_mass ? static_cast<double>((*row_mass)[r]) : 1.0;
    // Zero-mass rows are skipped unevaluated, even where their cells would not bind.
    if (f == 0.0) continue;
    VOSTREL_CHECK(row_cell_coords(rows.columns, maps, r, x_cells));
    w_total += f;
    double row_total = 0.0;
    std::size_t k = 0;
    for (const EffectTable& t : bank.tables) {
      const double v = VOSTREL_TRY(t.value_at_cells(x_cells));
      effects[k++].add(v, f, w_total);
      row_total += v;
    }
    for (const FactoredEffect& e : bank.factored) {
      const double v = VOSTREL_TRY(e.value_at_cells(x_cells));
      effects[k++].add(v, f, w_total);
      row_total += v;
    }
    whole.add(row_total, f, w_total);
  }

  std::size_t k = 0;
  for (EffectTable& t : bank.tables) t.variance = positive_or_zero(effects[k++].m2 / total_mass);
  for (FactoredEffect& e : bank.factored) e.variance = positive_or_zero(effects[k++].m2 / total_mass);
  bank.joint_total_variance = positive_or_zero(whole.m2 / total_mass);
  return {};
}

}  // namespace vostrel
