#pragma once
// An explained bank of a fitted model built from the phases (shedding,
// purification, supports) until the decomposition driver exists.
#include "explain/shed_fixture.hpp"
#include "explain/support.hpp"

namespace vostrel::test {

struct Explained {
  Fitted fit;
  MergedGrids grids;
  TableBank bank;
};

inline Explained explained(std::size_t n_rows, std::size_t n_feat, std::uint32_t n_trees, std::uint8_t depth,
                           std::uint64_t seed, const RefMeasure& measure) {
  Explained e;
  e.fit = fitted(n_rows, n_feat, n_trees, depth, 8, seed);
  auto s = run_shed(e.fit.model, e.fit.data.design, measure);
  EXPECT_TRUE(s.has_value()) << (s ? "" : to_string(s.error()));
  if (!s) return e;
  e.grids = s->grids;
  auto bank = purify(s->acc.f0, s->acc.tables, s->weights, s->grids, policy_of(OverflowPolicy::Mode::Factored));
  EXPECT_TRUE(bank.has_value()) << (bank ? "" : to_string(bank.error()));
  if (!bank) return e;
  e.bank = std::move(*bank);
  e.bank.factored = std::move(s->effects);
  for (FactoredEffect& f : e.bank.factored) f.variance = f.compute_variance().value();
  EXPECT_TRUE(fill_support(e.bank.tables, e.grids, e.fit.data.design, std::nullopt).has_value());
  return e;
}

// f0, every table and every factored effect at one tuple of merged cells.
inline double full_bank_at(const TableBank& bank, std::span<const std::uint32_t> x_cells) {
  double s = bank_at(bank, x_cells);
  for (const FactoredEffect& f : bank.factored) s += f.value_at_cells(x_cells).value();
  return s;
}

}  // namespace vostrel::test
