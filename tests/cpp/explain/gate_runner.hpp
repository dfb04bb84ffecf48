#pragma once

// One decomposition gate by name, for tables of cases that say which gates a
// corruption must fail.

#include "explain/gates.hpp"

namespace vostrel::test {

enum class Gate { Purity, Mass, Reconstruction, Variance, ThreeWay };

inline Result<void> run_gate(Gate g, const Model& m, const TableBank& bank, const AxisWeights& w) {
  switch (g) {
    case Gate::Purity:
      return check_purity(m, bank, w);
    case Gate::Mass:
      return check_mass_conservation(m, bank.f0, w);
    case Gate::Reconstruction:
      return check_reconstruction(m, bank);
    case Gate::Variance:
      return check_variance_sum(m, bank, w);
    case Gate::ThreeWay:
      return check_three_way_equal(m, bank);
  }
  return {};
}

}  // namespace vostrel::test
