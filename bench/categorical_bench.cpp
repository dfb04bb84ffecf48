// Categorical encoding bench: the categorical step of the fit design over
// Zipf-distributed label columns, per leakage scheme, smoothing and pool width.
// Prints rows per second, speed-up per width, peak memory and a checksum of
// encoders and codes that must be equal across widths.
//
//   categorical_bench [n_rows=1000000] [widths=1,2,4,8,0] [schemes=all]
//   (a width of 0 stands for all cores)
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cat/encode_columns.hpp"
#include "data/grid/fit_design.hpp"
#include "data/grid/serve_design.hpp"
#include "parallel/parallel.hpp"

using namespace vostrel;

namespace {

std::uint64_t fnv(std::uint64_t h, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001B3ULL;
  return h;
}

std::uint64_t checksum(const std::vector<CatColumnEncoding>& cols) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const auto& c : cols) {
    for (const auto& l : c.encoder.levels) {
      h = fnv(h, l.label.data(), l.label.size());
      h = fnv(h, &l.encoding, sizeof l.encoding);
      h = fnv(h, &l.bin, 1);
    }
    h = fnv(h, &c.encoder.base, sizeof(float));
    h = fnv(h, c.fit_column.data(), c.fit_column.size());
    h = fnv(h, c.full_column.data(), c.full_column.size());
  }
  return h;
}

long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Zipf(1.1) labels over `levels` distinct texts.
std::vector<std::string> zipf_labels(std::size_t n, std::uint32_t levels, std::uint32_t seed) {
  std::vector<double> cdf(levels);
  double s = 0;
  for (std::uint32_t k = 0; k < levels; ++k) cdf[k] = (s += 1.0 / std::pow(k + 1.0, 1.1));
  for (auto& c : cdf) c /= s;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::string> out(n);
  for (auto& t : out) {
    const auto k = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();
    t = "lvl_" + std::to_string(k);
  }
  return out;
}

struct Scheme {
  const char* name;
  LeakageScheme leak;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::vector<std::size_t> widths{1, 2, 4, 8, 0};
  if (argc > 2) {
    widths.clear();
    for (char* p = std::strtok(argv[2], ","); p; p = std::strtok(nullptr, ",")) widths.push_back(std::strtoull(p, nullptr, 10));
  }
  const std::string only = argc > 3 ? argv[3] : "all";
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("rows=%zu cores=%zu\n", n, cores);
  const std::uint32_t level_counts[] = {10, 1000, 100000};
  std::vector<std::vector<std::string>> text;
  std::vector<std::vector<std::string_view>> views;
  for (int c = 0; c < 3; ++c) {
    text.push_back(zipf_labels(n, level_counts[c], 100 + c));
    views.emplace_back(text.back().begin(), text.back().end());
  }
  std::mt19937_64 rng(7);
  std::vector<float> y(n), w(n);
  std::vector<std::uint8_t> mask(n);
  for (std::size_t r = 0; r < n; ++r) {
    y[r] = static_cast<float>(rng() % 10000) / 1000.0f;
    w[r] = 0.5f + static_cast<float>(rng() % 3);
    mask[r] = rng() % 10 == 0;
  }

  const Scheme schemes[] = {{"kfold5", LeakageScheme::kfold(5)},
                            {"ordered1", LeakageScheme::ordered(1)},
                            {"ordered4", LeakageScheme::ordered(4)},
                            {"loo", LeakageScheme::leave_one_out()}};
  std::printf("%-9s %-6s %-5s %6s %12s %14s %8s %18s\n", "scheme", "smooth", "mask", "width", "seconds",
              "rows/s(total)", "speedup", "checksum");
  for (const Scheme& s : schemes) {
    if (only != "all" && only != s.name) continue;
    for (bool is_auto : {false, true}) {
      for (bool with_mask : {false, true}) {
        TsConfig cfg;
        cfg.leakage = s.leak;
        cfg.smooth = is_auto ? Smooth::automatic() : Smooth::fixed(1.0f);
        cfg.min_data_per_group = 5.0f;
        std::vector<CatColumn> cols;
        for (std::uint32_t c = 0; c < 3; ++c) cols.push_back({views[c], cfg, FeatureId{c}, TsEncodingId{0}});
        double base_secs = 0;
        std::uint64_t base_sum = 0;
        for (std::size_t width : widths) {
          const std::size_t wd = width == 0 ? cores : width;
          auto pool = parallel::build_pool(wd);
          if (!pool) return 1;
          const auto t0 = std::chrono::steady_clock::now();
          auto r = parallel::install(**pool, [&] {
            return encode_categorical_train_holdout(
                cols, y, std::span<const float>(w), std::nullopt,
                with_mask ? std::optional<std::span<const std::uint8_t>>(mask) : std::nullopt, 42);
          });
          const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          if (!r) {
            std::printf("error: %s\n", to_string(r.error()).c_str());
            return 1;
          }
          const std::uint64_t sum = checksum(*r);
          if (base_secs == 0) {
            base_secs = secs;
            base_sum = sum;
          }
          std::printf("%-9s %-6s %-5s %6zu %12.3f %14.0f %8.2f %016" PRIx64 "%s\n", s.name,
                      is_auto ? "auto" : "fixed", with_mask ? "yes" : "no", wd, secs, 3.0 * n / secs,
                      base_secs / secs, sum, sum == base_sum ? "" : "  MISMATCH");
        }
      }
    }
  }
  if (only == "all" || only == "serve") {
    // Serve binding of the same rows in both forms, against a k-fold fit.
    TsConfig cfg;
    cfg.leakage = LeakageScheme::kfold(5);
    cfg.min_data_per_group = 5.0f;
    std::vector<CatColumn> cols;
    for (std::uint32_t c = 0; c < 3; ++c) cols.push_back({views[c], cfg, FeatureId{c}, TsEncodingId{0}});
    auto design = build_fit_columns_with_holdout({}, cols, y, std::span<const float>(w), std::nullopt, BinningConfig{},
                                                 42, std::nullopt);
    if (!design) return 1;
    CatEncoderStore store{design->encoders};
    std::vector<CatLabelColumn> lab;
    std::vector<std::vector<std::string_view>> lists(3);
    std::vector<std::vector<std::uint32_t>> codes(3);
    for (std::uint32_t c = 0; c < 3; ++c) {
      lab.push_back({views[c], FeatureId{c}, TsEncodingId{0}});
      std::unordered_map<std::string_view, std::uint32_t> index;
      codes[c].resize(n);
      for (std::size_t r = 0; r < n; ++r) {
        auto [it, fresh] = index.try_emplace(views[c][r], static_cast<std::uint32_t>(lists[c].size()));
        if (fresh) lists[c].push_back(views[c][r]);
        codes[c][r] = it->second;
      }
    }
    std::vector<CatCodeColumn> cc;
    for (std::uint32_t c = 0; c < 3; ++c) cc.push_back({codes[c], lists[c], FeatureId{c}, TsEncodingId{0}});
    for (int form = 0; form < 2; ++form) {
      double base_secs = 0;
      std::uint64_t base_sum = 0;
      for (std::size_t width : widths) {
        const std::size_t wd = width == 0 ? cores : width;
        auto pool = parallel::build_pool(wd);
        if (!pool) return 1;
        const auto t0 = std::chrono::steady_clock::now();
        auto m = parallel::install(**pool, [&] {
          return build_serve_columns({}, form == 0 ? CatServeColumns::of_labels(lab) : CatServeColumns::of_codes(cc),
                                     design->full.grids, design->full.provenance, store, nullptr);
        });
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!m) return 1;
        std::uint64_t sum = 0xCBF29CE484222325ULL;
        for (const auto& col : m->columns) sum = fnv(sum, col.data(), col.size());
        if (base_secs == 0) {
          base_secs = secs;
          base_sum = sum;
        }
        std::printf("%-9s %-6s %-5s %6zu %12.3f %14.0f %8.2f %016" PRIx64 "%s\n", "serve", form == 0 ? "labels" : "codes",
                    "-", wd, secs, 3.0 * n / secs, base_secs / secs, sum, sum == base_sum ? "" : "  MISMATCH");
      }
    }
  }
  std::printf("peak_rss_mb=%.1f\n", peak_rss_kb() / 1024.0);
  return 0;
}
