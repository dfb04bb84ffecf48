// Memory bandwidth of this machine through the engine's own pool: a read-only
// sum, a copy and a triad (a = b + s * c) over float64 arrays, at each pool
// width given, for each array size given. The fit's level passes are compared
// against these figures, so they use the same pool and the same fixed blocks.
//   bench/run.sh bandwidth_bench [MiB per array ...] [-w width ...]
// Defaults: arrays of 32 MiB (about the working set of one level of a
// 1M-row fit) and 1024 MiB (well beyond the last-level cache); widths 1 and
// the CPU count. Bytes count what the kernel reads and writes (sum 8, copy 16,
// triad 24 per element); a write that misses also reads its line first, which
// the figures leave out, as STREAM does.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "parallel/parallel.hpp"

namespace {

namespace par = vostrel::parallel;

constexpr std::size_t kBlock = std::size_t{1} << 16;  // elements per task
constexpr int kRuns = 7;

struct Arrays {
  std::vector<double> a, b, c;
};

// One task per fixed block, so every width touches the same pages in the
// same pieces.
template <class F>
void blocks(std::size_t n, F&& body) {
  par::for_each_index((n + kBlock - 1) / kBlock, [&](std::size_t k) {
    const std::size_t lo = k * kBlock;
    body(lo, std::min(n, lo + kBlock));
  });
}

double sum_all(const std::vector<double>& a) {
  const std::size_t nb = (a.size() + kBlock - 1) / kBlock;
  std::vector<double> part(nb, 0.0);
  blocks(a.size(), [&](std::size_t lo, std::size_t hi) {
    // Eight independent sums (pairs of them fill a vector register), so the
    // loop is bound by loads rather than by the latency of one add chain.
    double s[8] = {};
    std::size_t i = lo;
    for (; i + 8 <= hi; i += 8)
      for (int k = 0; k < 8; ++k) s[k] += a[i + k];
    for (; i < hi; ++i) s[0] += a[i];
    part[lo / kBlock] = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  });
  double s = 0.0;
  for (double p : part) s += p;
  return s;
}

void copy_into(std::vector<double>& dst, const std::vector<double>& src) {
  blocks(dst.size(), [&](std::size_t lo, std::size_t hi) {
    std::memcpy(dst.data() + lo, src.data() + lo, (hi - lo) * sizeof(double));
  });
}

void triad(std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& c, double s) {
  blocks(a.size(), [&](std::size_t lo, std::size_t hi) {
    double* pa = a.data();
    const double* pb = b.data();
    const double* pc = c.data();
    for (std::size_t i = lo; i < hi; ++i) pa[i] = pb[i] + s * pc[i];
  });
}

struct Timing {
  double best = 1e300;
  double median = 0.0;
};

template <class F>
Timing time_runs(F&& f) {
  std::vector<double> t;
  f();  // warm: page faults and the pool's threads are not timed
  for (int r = 0; r < kRuns; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return Timing{t.front(), t[t.size() / 2]};
}

void run_size(std::size_t mib, const std::vector<std::size_t>& widths) {
  const std::size_t n = mib * (std::size_t{1} << 20) / sizeof(double);
  Arrays m;
  m.a.resize(n);
  m.b.resize(n);
  m.c.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    m.a[i] = 1.0;
    m.b[i] = 2.0;
    m.c[i] = static_cast<double>(i & 1023);
  }
  volatile double sink = 0.0;
  for (std::size_t w : widths) {
    auto pool = par::build_pool(w);
    if (!pool) {
      std::fprintf(stderr, "pool of %zu: %s\n", w, pool.error().c_str());
      std::exit(1);
    }
    par::install(**pool, [&] {
      const double bytes = static_cast<double>(n) * sizeof(double);
      const Timing read = time_runs([&] { sink = sink + sum_all(m.a); });
      const Timing copy = time_runs([&] { copy_into(m.b, m.a); });
      const Timing tri = time_runs([&] { triad(m.a, m.b, m.c, 0.5); });
      auto gbs = [](double b, double t) { return b / t / 1e9; };
      std::printf("%6zu MiB x 3  width %2zu  read %7.1f GB/s (median %7.1f)  copy %7.1f (%7.1f)  triad %7.1f (%7.1f)\n",
                  mib, w, gbs(bytes, read.best), gbs(bytes, read.median), gbs(2 * bytes, copy.best),
                  gbs(2 * bytes, copy.median), gbs(3 * bytes, tri.best), gbs(3 * bytes, tri.median));
      std::fflush(stdout);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes, widths;
  bool width_args = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-w") == 0) {
      width_args = true;
      continue;
    }
    const long v = std::strtol(argv[i], nullptr, 10);
    if (v <= 0) {
      std::fprintf(stderr, "usage: bandwidth_bench [MiB per array ...] [-w width ...]\n");
      return 2;
    }
    (width_args ? widths : sizes).push_back(static_cast<std::size_t>(v));
  }
  if (sizes.empty()) sizes = {32, 1024};
  if (widths.empty()) widths = {1, std::max<std::size_t>(1, std::thread::hardware_concurrency())};
  std::printf("best (median) of %d runs; blocks of %zu doubles per task\n", kRuns, kBlock);
  for (std::size_t s : sizes) run_size(s, widths);
  return 0;
}
