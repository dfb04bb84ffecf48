// Throughput of the JSON reading layer on three texts, written by the JSON
// writer in the pretty layout of saved documents:
//   - a large float array read as f32 and as f64 fields;
//   - the leaf lists of a 1000-tree depth-6 model (1000 lists of 64 float32
//     values, nested two levels inside a document), read as float32 lists;
//   - a deeply nested value under an unknown key, skipped.
// Reports MB/s as the best of several runs; aborts when a read fails or a value
// does not read back bit for bit.
//
//   json_read_bench [float_count] [repeats]
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "serialize/json_read/json_read.hpp"
#include "serialize/json_writer.hpp"

using namespace vostrel;

namespace {

template <class F>
double best_seconds(int repeats, F&& body) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

[[noreturn]] void die(const char* what, const CoreError& e) {
  std::fprintf(stderr, "%s: %s\n", what, to_string(e).c_str());
  std::exit(1);
}

std::string finish(JsonWriter&& w) {
  auto text = std::move(w).finish();
  if (!text) die("writer", text.error());
  return std::move(*text);
}

void report(const char* name, std::size_t bytes, double seconds) {
  std::printf("%-44s %10.2f MB  %9.3f ms  %8.1f MB/s\n", name, bytes / 1e6, seconds * 1e3, bytes / 1e6 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);

  // 1. A large float array.
  std::vector<float> f32(n);
  std::vector<double> f64(n);
  for (std::size_t i = 0; i < n; ++i) {
    f64[i] = normal(rng) * 1e3;
    f32[i] = static_cast<float>(normal(rng));
  }
  JsonWriter w32(JsonLayout::Pretty);
  w32.write_f32_array(f32);
  const std::string t32 = finish(std::move(w32));
  JsonWriter w64(JsonLayout::Pretty);
  w64.write_f64_array(f64);
  const std::string t64 = finish(std::move(w64));
  auto read_f32s = [](JsonCursor& c) { return read_list(c, read_f32); };
  auto read_f64s = [](JsonCursor& c) { return read_list(c, read_f64); };
  std::vector<float> back32;
  std::vector<double> back64;
  const double s32 = best_seconds(repeats, [&] {
    auto r = read_json_text(t32, read_f32s);
    if (!r) die("f32 array", r.error());
    back32 = std::move(*r);
  });
  const double s64 = best_seconds(repeats, [&] {
    auto r = read_json_text(t64, read_f64s);
    if (!r) die("f64 array", r.error());
    back64 = std::move(*r);
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (std::bit_cast<std::uint32_t>(back32[i]) != std::bit_cast<std::uint32_t>(f32[i]) ||
        std::bit_cast<std::uint64_t>(back64[i]) != std::bit_cast<std::uint64_t>(f64[i])) {
      std::fprintf(stderr, "float %zu did not read back\n", i);
      return 1;
    }
  }

  // 2. The leaf lists of 1000 depth-6 trees, at the depth a model document holds them.
  JsonWriter wl(JsonLayout::Pretty);
  wl.begin_object();
  wl.key("model");
  wl.begin_object();
  wl.key("trees");
  wl.begin_array();
  std::normal_distribution<float> leaf(0.0f, 0.05f);
  for (int t = 0; t < 1000; ++t) {
    std::vector<float> leaves(64);
    for (float& v : leaves) v = leaf(rng);
    wl.write_f32_array(leaves);
  }
  wl.end_array();
  wl.end_object();
  wl.end_object();
  const std::string tl = finish(std::move(wl));
  static constexpr FieldSpec kModelField[] = {{"model"}};
  static constexpr FieldSpec kTreesField[] = {{"trees"}};
  static constexpr RecordShape kDoc{{"struct Doc", "struct Doc with 1 element"}, kModelField};
  static constexpr RecordShape kModel{{"struct M", "struct M with 1 element"}, kTreesField};
  std::size_t leaf_count = 0;
  auto read_doc = [&](JsonCursor& c) -> Result<int> {
    VOSTREL_CHECK(read_record(c, kDoc, [&](std::size_t) -> Result<void> {
      VOSTREL_CHECK(read_record(c, kModel, [&](std::size_t) -> Result<void> {
        auto trees = VOSTREL_TRY(read_list(c, [](JsonCursor& in) { return read_list(in, read_f32); }));
        leaf_count = 0;
        for (const auto& t : trees) leaf_count += t.size();
        return {};
      }));
      return {};
    }));
    return 0;
  };
  const double sl = best_seconds(repeats, [&] {
    auto r = read_json_text(tl, read_doc);
    if (!r) die("leaf lists", r.error());
  });
  if (leaf_count != 64000) return 1;

  // 3. A deep value under an unknown key, skipped.
  const std::size_t depth = 1'000'000;
  const std::string deep = "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"model\": 1}";
  static constexpr FieldSpec kModelU32[] = {{"model"}};
  static constexpr RecordShape kSkipDoc{{"struct Doc", "struct Doc with 1 element"}, kModelU32};
  auto read_skip = [&](JsonCursor& c) -> Result<int> {
    VOSTREL_CHECK(read_record(c, kSkipDoc, [&](std::size_t) -> Result<void> {
      VOSTREL_CHECK(read_u32(c));
      return {};
    }));
    return 0;
  };
  const double sd = best_seconds(repeats, [&] {
    auto r = read_json_text(deep, read_skip);
    if (!r) die("deep skip", r.error());
  });

  report("f32 array (pretty, one value per line)", t32.size(), s32);
  report("f64 array (pretty, one value per line)", t64.size(), s64);
  report("1000 x 64 float32 leaf lists (pretty)", tl.size(), sl);
  report("deep skipped value (10^6 levels)", deep.size(), sd);
  std::printf("values: %zu f32 and %zu f64; leaf lists: %zu values\n", n, n, leaf_count);
  return 0;
}
