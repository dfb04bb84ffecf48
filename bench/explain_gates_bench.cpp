// The tuple gates of a finished bank (mass, reconstruction, variance sum,
// three-way) and verify_raw through a gated decomposition, on synthetic models
// at pool widths 1 and 8, with a digest of the gates' verdicts on banks shifted
// to the edge of the tolerance: the intercept moved by tol + k x 2e-15 (the
// reconstruction and three-way comparisons then fail at the tuples whose sums
// round one way) and, in the exhaustive mode, the stored variance moved to the
// edge of its bound. The digest must not change when the sweeps are made
// faster; it must agree between the widths (the program aborts otherwise).
//   bench/run.sh explain_gates_bench [trees of model (a)] [cases, e.g. acd]
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "explain/driver.hpp"
#include "explain/gates.hpp"
#include "explain/weights.hpp"
#include "parallel/parallel.hpp"

#include "bench_support.hpp"

using namespace vostrel;

namespace {

using bench::must;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Process CPU seconds: at width 1 a steadier figure than wall time on a shared machine.
double cpu_now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct Case {
  const char* name;
  std::size_t n_raw, n_borders, n_trees, depth;
  bool ladder;
};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x100000001B3ull + 0x9E3779B97F4A7C15ull; }

std::uint64_t verdict(std::uint64_t h, const Result<void>& r) {
  if (r) return mix(h, 1);
  for (const char c : to_string(r.error())) h = mix(h, static_cast<unsigned char>(c));
  return mix(h, 2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t big = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const Case cases[] = {
      {"(a) 20 raw x 30 cells, depth 3, hashed", 20, 28, big, 3, false},
      {"(b) 20 raw x 30 cells, depth 6, hashed", 20, 28, big / 2, 6, false},
      {"(c) 6 raw x 8 cells, depth 4, exhaustive", 6, 6, 200, 4, true},
      {"(d) 8 raw x 6 cells, depth 5, hashed", 8, 4, 120, 5, true},
  };
  const std::string pick = argc > 2 ? argv[2] : "abcd";
  for (const Case& c : cases) {
    if (pick.find(c.name[1]) == std::string::npos) continue;
    const bench::Synthetic s = bench::synthetic(c.n_raw, c.n_borders, c.n_trees, c.depth, 100000, 7);
    std::printf("%s, %zu trees\n", c.name, c.n_trees);
    std::uint64_t digests[2] = {0, 0};
    int wi = 0;
    for (const std::size_t width : {std::size_t{1}, std::size_t{8}}) {
      auto pool = parallel::build_pool(width);
      if (!pool) return 1;
      parallel::install(**pool, [&] {
        const TableBank bank = must(explain_model(s.model, s.serve, RefMeasure::product_marginals(1.0f),
                                                  OverflowPolicy{}, false, std::nullopt),
                                    "explain_model");
        const MergedGrids grids = must(merge_model_grids(s.model), "merge_model_grids");
        const AxisWeights w =
            must(build_weights(s.serve, grids, RefMeasure::product_marginals(1.0f), std::nullopt), "build_weights");
        std::uint64_t h = 0;
        const double cpu0 = cpu_now();
        auto t0 = Clock::now();
        h = verdict(h, check_mass_conservation(s.model, bank.f0, w));
        const double mass = seconds_since(t0);
        t0 = Clock::now();
        h = verdict(h, check_reconstruction(s.model, bank));
        const double recon = seconds_since(t0);
        t0 = Clock::now();
        h = verdict(h, check_variance_sum(s.model, bank, w));
        const double var = seconds_since(t0);
        t0 = Clock::now();
        h = verdict(h, check_three_way_equal(s.model, bank));
        const double three = seconds_since(t0);
        const double gates_cpu = cpu_now() - cpu0;
        t0 = Clock::now();
        {
          auto full = explain_model(s.model, s.serve, RefMeasure::product_marginals(1.0f), OverflowPolicy{}, true,
                                    std::nullopt);
          h = full ? mix(h, 3) : verdict(h, fail(std::move(full).error()));
        }
        const double gated = seconds_since(t0);
        std::printf("  width %zu: mass %.3f s, reconstruction %.3f s, variance %.3f s, three-way %.3f s; "
                    "gated explain_model %.3f s; the four gates %.3f cpu s\n",
                    width, mass, recon, var, three, gated, gates_cpu);
        if (c.ladder) {
          const double tol = gate_tolerance(s.model);
          int fails = 0;
          for (int k = -12; k <= 12; ++k) {
            TableBank shifted = bank;
            shifted.f0 = bank.f0 + (tol + k * 2e-15);
            const auto r = check_reconstruction(s.model, shifted);
            const auto t = check_three_way_equal(s.model, shifted);
            fails += !r + !t;
            h = verdict(verdict(h, r), t);
          }
          int var_fails = 0;
          if (!bank.tables.empty()) {
            for (const double side : {-1.0, 1.0}) {
              for (int k = -12; k <= 12; ++k) {
                TableBank shifted = bank;
                shifted.tables[0].variance += side * (16.0 * tol + k * 2e-15);
                const auto r = check_variance_sum(s.model, shifted, w);
                var_fails += !r;
                h = verdict(h, r);
              }
            }
          }
          std::printf("  width %zu: edge ladder fails %d of 50 (reconstruction, three-way), %d of 50 (variance)\n",
                      width, fails, var_fails);
        }
        digests[wi] = h;
      });
      ++wi;
    }
    std::printf("  verdict digest %016llx\n", static_cast<unsigned long long>(digests[0]));
    std::fflush(stdout);
    if (digests[0] != digests[1]) {
      std::fprintf(stderr, "verdicts differ between widths 1 and 8\n");
      return 1;
    }
  }
  return 0;
}
