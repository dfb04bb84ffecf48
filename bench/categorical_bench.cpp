// Categorical encoding bench: the categorical step of the fit design over
// Zipf-distributed label columns, per leakage scheme, smoothing and pool width.
// Prints rows per second, speed-up per width, peak memory and a checksum of
// encoders and codes that must be equal across widths.
//
//   categorical_bench [n_rows=1000000] [widths=1,2,4,8,0] [schemes=all]
//   (a width of 0 stands for all cores)
//   categorical_bench hashes [widths=1,8]
//   prints one hash per fitted case (levels, encodings, bins, weights, base,
//   strength and every row's training encoding) over a table of shapes, to
//   compare builds bit for bit.
#include <algorithm>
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
#include "cat/encoder_fit.hpp"
#include "data/grid/fit_design.hpp"
#include "data/grid/serve_design.hpp"
#include "parallel/parallel.hpp"

using namespace vostrel;

namespace {

// Times categorical encoding and serve binding, or prints hashes of many small fits, depending on
// the first argument. Both modes generate labels and targets from fixed seeds, run the same work
// on a pool of each width and reduce the result to one 64-bit value through this byte hash, which
// threads its running state through h. The first width gives the reference value, and later ones
// that differ are marked in the printed row. Timing mode goes through the training schemes first
// and then binds the same rows for serving, as labels and as codes.
std::uint64_t fnv(std::uint64_t h, const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001B3ULL;
  return h;
}

// Folds each column's levels, base and both code columns into one value. The hash depends on
// order, so the same levels listed in another order give another checksum.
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

// Reads the kernel's high-water mark of resident memory, in kB, from the Linux proc file system.
// It covers the whole process so far, not a single case, and the result is -1 when the entry can't
// be found.
long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The offset 6 skips the prefix itself; strtol then passes over the blanks and stops at the
    // unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Zipf(1.1) labels over `levels` distinct texts.
std::vector<std::string> zipf_labels(std::size_t n, std::uint32_t levels, std::uint32_t seed) {
  std::vector<double> cdf(levels);
  double s = 0;
  // Stores running sums, so the array is ascending as the binary search below requires.
  for (std::uint32_t k = 0; k < levels; ++k) cdf[k] = (s += 1.0 / std::pow(k + 1.0, 1.1));
  // Dividing by the total makes the last entry exactly 1, and draws lie below 1, so the search
  // finds an entry. With two levels the sums 1 and 1.467 become 0.682 and 1: a draw of 0.5 gives
  // lvl_0, one of 0.9 gives lvl_1.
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

// Goes further than checksum: it also covers the members merged into each level, level weights,
// the smoothing strength and each row's training encoding. Floats are hashed by their bytes, so a
// difference in the last bit shows.
std::uint64_t fit_hash(const CatFitResult& f) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const auto& l : f.encoder.levels) {
    h = fnv(h, l.label.data(), l.label.size());
    for (const auto& m : l.members) h = fnv(h, m.data(), m.size());
    h = fnv(h, &l.encoding, sizeof l.encoding);
    h = fnv(h, &l.bin, 1);
    h = fnv(h, &l.weight, sizeof l.weight);
  }
  h = fnv(h, &f.encoder.base, sizeof(float));
  h = fnv(h, &f.encoder.config.smooth.m, sizeof(float));
  h = fnv(h, f.train_encodings.data(), f.train_encodings.size() * sizeof(float));
  return h;
}

// One synthetic data set; the four vectors run in parallel, one entry per row.
struct Shape {
  const char* name;
  std::vector<std::string> labels;
  std::vector<float> y;
  std::vector<float> w;
  std::vector<float> e;
};

// The kind picks the special case: 1 gives each row its own label and ignores levels, 2 draws
// class targets 0 to 2, and 3 overwrites the targets with a constant. Labels and numbers come from
// separate generators, both derived from seed, so a shape is the same on each call.
Shape make_shape(const char* name, std::size_t n, std::uint32_t levels, int kind, std::uint32_t seed) {
  Shape s{name, {}, {}, {}, {}};
  if (kind == 1) {
    s.labels.resize(n);
    for (std::size_t r = 0; r < n; ++r) s.labels[r] = "s" + std::to_string(r);
  } else if (levels == 1) {
    s.labels.assign(n, "only");
  } else {
    s.labels = zipf_labels(n, levels, seed);
  }
  std::mt19937_64 rng(seed * 7 + 1);
  s.y.resize(n);
  s.w.resize(n);
  s.e.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Integer-valued targets 0..2 serve the class-frequency channel too.
    s.y[r] = kind == 2 ? static_cast<float>(rng() % 3) : 0.25f + static_cast<float>(rng() % 10000) / 1000.0f;
    // About one row in eleven gets weight zero, so the fits also meet rows that carry no weight;
    // the others get 0.5 to 2.5 in steps of 0.5.
    s.w[r] = rng() % 11 == 0 ? 0.0f : 0.5f + static_cast<float>(rng() % 5) * 0.5f;
    // Exposure starts at 0.1 and so stays above zero.
    s.e[r] = 0.1f + static_cast<float>(rng() % 1000) / 500.0f;
  }
  // A level whose target does not vary carries no within-level spread.
  if (kind == 3) std::fill(s.y.begin(), s.y.end(), 2.5f);
  return s;
}

// Runs the full cross of nine shapes, four schemes, four targets, three smoothing settings,
// weights on or off and two group minimums, 1728 cases in all. Each case prints one line with a
// hash per width. A mismatch is marked in that line and leaves the return value at 0; 1 is
// returned when a pool can't be built.
int run_hashes(const std::vector<std::size_t>& widths) {
  std::vector<Shape> shapes;
  shapes.push_back(make_shape("one_level", 3000, 1, 0, 1));
  shapes.push_back(make_shape("one_level_flat", 3000, 1, 3, 2));
  shapes.push_back(make_shape("singletons", 4000, 0, 1, 3));
  shapes.push_back(make_shape("two_levels", 3000, 2, 0, 4));
  shapes.push_back(make_shape("three_levels", 3000, 3, 2, 5));
  shapes.push_back(make_shape("zipf_small", 20000, 300, 0, 6));
  shapes.push_back(make_shape("zipf_flat", 20000, 300, 3, 7));
  shapes.push_back(make_shape("zipf_classes", 50000, 2000, 2, 8));
  shapes.push_back(make_shape("zipf_wide", 200000, 20000, 0, 9));
  const Scheme schemes[] = {{"ordered1", LeakageScheme::ordered(1)},
                            {"ordered3", LeakageScheme::ordered(3)},
                            {"loo", LeakageScheme::leave_one_out()},
                            {"kfold5", LeakageScheme::kfold(5)}};
  struct Target {
    const char* name;
    CatTarget t;
    bool exposure;
  };
  const Target targets[] = {{"mean", CatTarget::mean(), false},
                            {"mean_exp", CatTarget::mean(), true},
                            {"log_mean", CatTarget::log_mean(), false},
                            {"class1_exp", CatTarget::class_freq(1), true}};
  std::uint64_t all = 0xCBF29CE484222325ULL;
  for (const Shape& sh : shapes) {
    // The views point into the shape's own strings, which stay unchanged while its cases run.
    std::vector<std::string_view> views(sh.labels.begin(), sh.labels.end());
    for (const Scheme& sc : schemes) {
      for (const Target& tg : targets) {
        for (int sm = 0; sm < 3; ++sm) {
          for (bool weighted : {false, true}) {
            for (float pool : {0.0f, 5.0f}) {
              CatFitInput in;
              in.config.leakage = sc.leak;
              // Setting 0 is automatic, 1 is a fixed strength of 0 (no smoothing), and 2 is a
              // fixed strength of 5.
              in.config.smooth = sm == 0 ? Smooth::automatic() : Smooth::fixed(sm == 1 ? 0.0f : 5.0f);
              in.config.target = tg.t;
              in.config.min_data_per_group = pool;
              if (weighted) in.weight = std::span<const float>(sh.w);
              if (tg.exposure) in.exposure = std::span<const float>(sh.e);
              in.seed = 42;
              std::string line;
              std::uint64_t first = 0;
              for (std::size_t width : widths) {
                auto pool_h = parallel::build_pool(width);
                if (!pool_h) return 1;
                auto r = parallel::install(**pool_h, [&] { return fit_cat_encoder(views, sh.y, in); });
                std::uint64_t h = 0;
                // A failed fit doesn't stop the run. Its error text is hashed instead, so widths
                // must also agree on the failure and its message.
                if (!r) {
                  const std::string e = to_string(r.error());
                  h = fnv(0xCBF29CE484222325ULL, e.data(), e.size());
                } else {
                  h = fit_hash(*r);
                }
                // The line is still empty just for the first width, which makes that hash the
                // reference for the case.
                if (line.empty()) first = h;
                char buf[64];
                std::snprintf(buf, sizeof buf, " %016" PRIx64 "%s", h, h == first ? "" : "!MISMATCH");
                line += buf;
              }
              // The total takes in one hash per case, the first width's, so the length of the
              // width list doesn't affect it.
              all = fnv(all, &first, sizeof first);
              std::printf("%-15s %-9s %-10s %-5s %-3s %-4s%s\n", sh.name, sc.name, tg.name,
                          sm == 0 ? "auto" : sm == 1 ? "m0" : "m5", weighted ? "w" : "-", pool > 0 ? "pool" : "-",
                          line.c_str());
            }
          }
        }
      }
    }
  }
  std::printf("all %016" PRIx64 "\n", all);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "hashes") == 0) {
    std::vector<std::size_t> ws{1, 8};
    if (argc > 2) {
      ws.clear();
      // strtok writes terminators over the commas, so argv[2] can't be read as the full list
      // afterwards.
      for (char* p = std::strtok(argv[2], ","); p; p = std::strtok(nullptr, ",")) ws.push_back(std::strtoull(p, nullptr, 10));
    }
    return run_hashes(ws);
  }
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::vector<std::size_t> widths{1, 2, 4, 8, 0};
  if (argc > 2) {
    widths.clear();
    for (char* p = std::strtok(argv[2], ","); p; p = std::strtok(nullptr, ",")) widths.push_back(std::strtoull(p, nullptr, 10));
  }
  const std::string only = argc > 3 ? argv[3] : "all";
  // hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps a width of 0
  // usable.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());

  // Line buffering makes each row appear as soon as it is measured, even when the output goes to a
  // pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("rows=%zu cores=%zu\n", n, cores);
  const std::uint32_t level_counts[] = {10, 1000, 100000};
  std::vector<std::vector<std::string>> text;
  std::vector<std::vector<std::string_view>> views;
  for (int c = 0; c < 3; ++c) {
    text.push_back(zipf_labels(n, level_counts[c], 100 + c));
    // Growing the outer vector moves the inner vectors but not their string arrays, so views taken
    // in earlier rounds stay valid. That matters for short labels, whose characters may sit inside
    // the string objects themselves.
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
    // An argument of serve matches no scheme name, so it skips this loop body and leaves the serve
    // section as the one thing timed.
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
          // Width 0 is resolved here, so the printed row shows the real core count.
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
          // Computed after the clock has stopped, so hashing doesn't count towards the encoding
          // time.
          const std::uint64_t sum = checksum(*r);
          // A zero base time marks the first width of this combination; its time and checksum
          // become the reference for the widths after it.
          if (base_secs == 0) {
            base_secs = secs;
            base_sum = sum;
          }
          // The rate counts all three label columns: 1,000,000 rows encoded in 0.5 s print as
          // 6,000,000 rows/s.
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
    // Fitted once, outside the timed loops and without numeric columns; its encoders, grids and
    // provenance are then shared by both serve forms at each width.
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
        // Codes are given in order of first appearance. The list's size is read before the new
        // label is appended, so a label's code equals its position: lvl_3, lvl_0, lvl_3 become
        // codes 0, 1, 0 with the list lvl_3, lvl_0.
        auto [it, fresh] = index.try_emplace(views[c][r], static_cast<std::uint32_t>(lists[c].size()));
        if (fresh) lists[c].push_back(views[c][r]);
        codes[c][r] = it->second;
      }
    }
    std::vector<CatCodeColumn> cc;
    for (std::uint32_t c = 0; c < 3; ++c) cc.push_back({codes[c], lists[c], FeatureId{c}, TsEncodingId{0}});
    // Form 0 binds label text and form 1 binds codes with their label lists. Each form has its own
    // baseline, so the mismatch mark compares widths within a form, not labels against codes.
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
        // Just the bound bin columns enter this sum, so it isn't comparable with the training
        // checksums above.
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
