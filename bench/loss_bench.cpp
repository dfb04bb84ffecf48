// Throughput of the objective row passes over many random rows, in a pool of
// width 1 and in a pool as wide as the machine. Aborts if the two widths'
// deviances differ in any bit.
//
//   loss_bench [rows] [repeats] [wide_width]
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loss/loss.hpp"
#include "parallel/parallel.hpp"

using namespace vostrel;

namespace {

// Column-wise test rows: index i across the vectors is one row. The three target columns differ in
// range because the losses accept different targets.
struct Inputs {
  std::vector<float> y, y_unit, y_pos, raw, w;
  std::vector<double> mu;
};

// Draws row by row from one fixed seed, so a given n yields the same data on each run with the
// same library, and a smaller n yields a prefix of a larger one. Filling column by column would
// lose the prefix property.
Inputs make_inputs(std::size_t n) {
  Inputs in;
  std::mt19937 gen(12345);
  std::uniform_real_distribution<float> u01(0.0f, 1.0f);
  in.y.resize(n);
  in.y_unit.resize(n);
  in.y_pos.resize(n);
  in.raw.resize(n);
  in.w.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float u = u01(gen);
    // Zero with probability about 0.4, otherwise uniform in [0, 5), which gives the Poisson and
    // Tweedie losses a mass of exact zeros. The second draw happens just for u >= 0.4, so rows
    // consume different numbers of random values.
    in.y[i] = u < 0.4f ? 0.0f : 5.0f * u01(gen);
    in.y_unit[i] = u < 0.5f ? 0.0f : 1.0f;
    // The 0.01 offset keeps the target strictly above zero, as a gamma deviance takes the
    // logarithm of y.
    in.y_pos[i] = 5.0f * u01(gen) + 0.01f;
    // Maps [0, 1) onto [-4, 4): a draw of 0.75 gives 4 * (1.5 - 1) = 2.
    in.raw[i] = 4.0f * (2.0f * u01(gen) - 1.0f);
    in.w[i] = 2.0f * u01(gen);
  }
  in.mu.resize(n);
  return in;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "loss_bench: %s\n", what.c_str());
  std::abort();
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + to_string(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

// Best of `repeats` wall times, in seconds.
double best_time(int repeats, const std::function<void()>& f) {
  // Starts above any real duration so the first run replaces it. With repeats below 1 the loop
  // never runs f and this value is returned, so callers need at least one repeat.
  double best = 1e300;
  for (int k = 0; k < repeats; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

// One timed pass behind a uniform signature. The constant 0 from gradient passes makes the bit
// comparison in main pass trivially for them.
struct Op {
  std::string name;
  std::function<float()> run;  // returns the deviance, or 0 for gradient passes
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  std::size_t wide = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : std::thread::hardware_concurrency();
  // Covers hardware_concurrency returning 0 when the count is unknown, and a third argument that
  // is 0 or not a number.
  if (wide == 0) wide = 1;

  const Inputs in = make_inputs(n);
  std::vector<double> mu(n);
  GradHess gh;

  const SquaredError se;
  const Logistic lg;
  const Poisson po;
  const Gamma ga;
  const Tweedie tw(1.5f);

  struct LossRef {
    const char* name;
    const Objective* obj;
    const std::vector<float>* y;
  };
  const LossRef losses[] = {{"squared-error", &se, &in.y},
                            {"logistic", &lg, &in.y_unit},
                            {"poisson", &po, &in.y},
                            {"gamma", &ga, &in.y_pos},
                            {"tweedie", &tw, &in.y}};

  std::vector<Op> ops;
  for (const LossRef& l : losses) {
    const Objective* o = l.obj;
    const std::vector<float>* y = l.y;
    // The pointers o and y are captured by value because they are locals of this loop iteration,
    // while the lambda runs after the loop has ended. The rest is captured by reference and lives
    // until main returns.
    ops.push_back({std::string(l.name) + " grad_hess", [&, o, y] {
                     must(o->grad_hess(*y, in.raw, in.w, gh), "grad_hess");
                     return 0.0f;
                   }});
    ops.push_back({std::string(l.name) + " deviance", [&, o, y] { return must(o->deviance(*y, in.raw, in.w), "deviance"); }});
    ops.push_back({std::string(l.name) + " grad_hess_and_deviance", [&, o, y] {
                     return must(o->grad_hess_and_deviance(*y, in.raw, in.w, gh), "grad_hess_and_deviance");
                   }});
  }
  ops.push_back({"squared-error grad_only", [&] {
                   must(se.grad_only(in.y, in.raw, in.w, gh), "grad_only");
                   return 0.0f;
                 }});
  // Fills the shared mu that the next op reads, so these two entries must stay in this order.
  ops.push_back({"poisson refresh_mu", [&] {
                   must(po.refresh_mu(in.raw, mu), "refresh_mu");
                   return 0.0f;
                 }});
  ops.push_back({"poisson grad_hess_from_mu", [&] {
                   must(po.grad_hess_from_mu(in.y, mu, in.w, gh), "grad_hess_from_mu");
                   return 0.0f;
                 }});

  auto narrow_pool = parallel::build_pool(1);
  auto wide_pool = parallel::build_pool(wide);
  if (!narrow_pool || !wide_pool) die("pool build failed");

  std::printf("rows %zu, best of %d, widths 1 and %zu\n", n, repeats, wide);
  std::printf("%-40s %14s %14s %8s\n", "operation", "Mrows/s w=1", "Mrows/s wide", "speedup");
  bool mismatch = false;
  for (const Op& op : ops) {
    // Overwritten on each repeat, so the comparison below sees the last repeat at each width.
    float dev1 = 0, devw = 0;
    // refresh_mu must precede grad_hess_from_mu in each pool; ops run in list order.
    const double t1 = parallel::install(**narrow_pool, [&] { return best_time(repeats, [&] { dev1 = op.run(); }); });
    const double tw_ = parallel::install(**wide_pool, [&] { return best_time(repeats, [&] { devw = op.run(); }); });
    // Comparing bit patterns is stricter than ==: 0.0 and -0.0 count as different, while two NaNs
    // with the same bits count as equal.
    if (std::bit_cast<std::uint32_t>(dev1) != std::bit_cast<std::uint32_t>(devw)) {
      std::fprintf(stderr, "DEVIANCE MISMATCH in %s: %.9g (width 1) vs %.9g (width %zu)\n", op.name.c_str(), dev1,
                   devw, wide);
      // Recorded rather than fatal here, so the remaining operations still get timed and printed
      // before the abort after the loop.
      mismatch = true;
    }
    // Rows over seconds over 1e6: 10,000,000 rows in 0.05 s prints as 200.0 Mrows/s. The speedup
    // is narrow time over wide time, so values above 1 mean the wide pool was faster.
    std::printf("%-40s %14.1f %14.1f %7.2fx\n", op.name.c_str(), n / t1 / 1e6, n / tw_ / 1e6, t1 / tw_);
  }
  if (mismatch) die("deviances differ between pool widths");
  return 0;
}
