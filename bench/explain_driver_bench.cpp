// The decomposition driver on a synthetic 1000-tree depth-3 model over 20 raw
// features of 30 merged cells, with 1M serve rows, at pool widths 1 and 8:
//   ungated   explain_model without gates (the table_supports path)
//   gated     explain_model with every gate; the per-phase figures follow on
//             standard error (VOSTREL_PROFILE is set for that run only)
//   scoring   score_bank_into of the bank against the model's own tree scoring
// Aborts when the banks of the two widths differ in any bit.
//   bench/run.sh explain_driver_bench [rows] [trees]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "explain/bank_scoring.hpp"
#include "explain/driver.hpp"
#include "parallel/parallel.hpp"
#include "scoring/predict.hpp"

#include "bench_support.hpp"

using namespace vostrel;

namespace {

using bench::best_of_three;
using bench::must;

Result<TableBank> decompose(const bench::Synthetic& s, bool gated) {
  return explain_model(s.model, s.serve, RefMeasure::product_marginals(1.0f), OverflowPolicy{}, gated, std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t trees = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const bench::Synthetic s = bench::synthetic(20, 28, trees, 3, rows, 7);
  std::printf("model: %zu depth-3 trees, 20 raw features x 30 merged cells; %zu serve rows\n", trees, rows);
  std::vector<TableBank> banks;
  for (const std::size_t width : {std::size_t{1}, std::size_t{8}}) {
    auto pool = parallel::build_pool(width);
    if (!pool) {
      std::fprintf(stderr, "build_pool failed: %s\n", pool.error().c_str());
      return 1;
    }
    parallel::install(**pool, [&] {
      TableBank bank;
      const double ungated = best_of_three([&] {
        auto b = decompose(s, false);
        if (b) bank = std::move(*b);
        return b.has_value();
      });
      const double gated = best_of_three([&] { return decompose(s, true).has_value(); });
      std::printf("width %zu: ungated %.3f s, gated %.3f s (%zu tables, %zu factored)\n", width, ungated, gated,
                  bank.tables.size(), bank.factored.size());
      std::fflush(stdout);
      setenv("VOSTREL_PROFILE", "", 1);
      std::fprintf(stderr, "width %zu gated phases:\n", width);
      must(decompose(s, true), "gated explain");
      unsetenv("VOSTREL_PROFILE");
      std::fflush(stderr);
      std::vector<double> out(rows);
      const double bank_s = best_of_three([&] { return score_bank_into(bank, {}, s.serve, out).has_value(); });
      std::vector<float> tree_out(rows);
      const double tree_s = best_of_three([&] {
        return score_trees_prevalidated(s.model, s.serve, std::nullopt, tree_out).has_value();
      });
      std::printf("width %zu: score_bank_into %.3f s (%.3g rows/s), tree scoring %.3f s (%.3g rows/s)\n", width,
                  bank_s, rows / bank_s, tree_s, rows / tree_s);
      banks.push_back(std::move(bank));
    });
  }
  if (!(banks[0] == banks[1])) {
    std::fprintf(stderr, "banks differ between widths 1 and 8\n");
    return 1;
  }
  std::printf("banks identical at widths 1 and 8\n");
  return 0;
}
