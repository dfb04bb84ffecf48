// Throughput of the encoding layer over buffers the size of a 1000-tree depth-6
// model's document: 64,000 f32 leaves (256 KB binary, about 1.3 MB of pretty JSON)
// plus the split varints.
//
//   codec_bench [trees] [repeats]
//
// Items: varint decode (u32 with the mix of one-, three- and five-byte forms a
// model holds), a dense f64 list decode (bulk and element by element), the f32 leaf
// lists (bulk), the binary write of the same lists, and the shortest JSON float
// text of f32 and f64 values (bare formatter and through the pretty writer).
// Every decode is checked against what was written; the program aborts on a mismatch.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "serialize/serialize.hpp"

using namespace vostrel;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "codec_bench: %s\n", what);
  std::abort();
}

template <class F>
double best_seconds(int repeats, F&& body) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

void report(const char* item, double seconds, double bytes, double numbers) {
  std::printf("%-44s %9.3f ms %10.1f MB/s %12.3g numbers/s\n", item, seconds * 1e3, bytes / seconds / 1e6,
              numbers / seconds);
}

volatile std::uint64_t g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t trees = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::size_t leaves_per_tree = 64, depth = 6;
  std::mt19937_64 rng(20261215);
  std::normal_distribution<float> leaf(0.0f, 0.05f);

  std::vector<std::vector<float>> leaves(trees, std::vector<float>(leaves_per_tree));
  for (auto& t : leaves)
    for (float& v : t) v = leaf(rng);
  // Split-like varints: axis ids mostly small, bins up to 254, a few wide counts.
  std::vector<std::uint32_t> ints;
  for (std::size_t t = 0; t < trees * depth * 8; ++t) {
    const std::uint64_t r = rng() % 100;
    ints.push_back(r < 80 ? static_cast<std::uint32_t>(rng() % 251)
                   : r < 95 ? static_cast<std::uint32_t>(251 + rng() % 65000)
                            : static_cast<std::uint32_t>(70000 + rng() % 100000000));
  }
  std::vector<double> f64s(trees * leaves_per_tree / 2);
  for (double& v : f64s) v = static_cast<double>(leaf(rng)) * 3.0 + 1e-3;

  std::printf("trees %zu, depth %zu, leaves %zu, repeats %d (best of)\n", trees, depth, trees * leaves_per_tree,
              repeats);

  // Varint decode.
  BinWriter iw;
  iw.write_list(std::span<const std::uint32_t>(ints), [](BinWriter& w, std::uint32_t v) { w.write_u32(v); });
  const std::vector<std::uint8_t> ibuf = std::move(iw).finish().value();
  {
    const double s = best_seconds(repeats, [&] {
      BinReader r(ibuf, byte_budget_for(ibuf.size()));
      auto v = r.read_list<std::uint32_t>([](BinReader& x) { return x.read_u32(); });
      if (!v || *v != ints) die("varint decode mismatch");
      g_sink += v->size();
    });
    report("varint decode (u32 list)", s, static_cast<double>(ibuf.size()), static_cast<double>(ints.size()));
  }

  // Dense f64 list.
  BinWriter dw;
  dw.write_f64_list(f64s);
  const std::vector<std::uint8_t> dbuf = std::move(dw).finish().value();
  {
    const double s = best_seconds(repeats, [&] {
      BinReader r(dbuf, byte_budget_for(dbuf.size()));
      auto v = r.read_f64_list();
      if (!v || *v != f64s) die("f64 list mismatch");
    });
    report("dense f64 list decode, bulk", s, static_cast<double>(dbuf.size()), static_cast<double>(f64s.size()));
    const double e = best_seconds(repeats, [&] {
      BinReader r(dbuf, byte_budget_for(dbuf.size()));
      auto v = r.read_list<double>([](BinReader& x) { return x.read_f64(); });
      if (!v || *v != f64s) die("f64 list mismatch");
    });
    report("dense f64 list decode, element by element", e, static_cast<double>(dbuf.size()),
           static_cast<double>(f64s.size()));
  }

  // f32 leaf lists, one per tree.
  std::vector<std::uint8_t> fbuf;
  {
    const double s = best_seconds(repeats, [&] {
      BinWriter w;
      w.write_len(trees);
      for (const auto& t : leaves) w.write_f32_list(t);
      fbuf = std::move(w).finish().value();
    });
    report("f32 leaf lists, binary write", s, static_cast<double>(fbuf.size()),
           static_cast<double>(trees * leaves_per_tree));
  }
  {
    const double s = best_seconds(repeats, [&] {
      BinReader r(fbuf, byte_budget_for(fbuf.size()));
      auto v = r.read_list<std::vector<float>>([](BinReader& x) { return x.read_f32_list(); });
      if (!v || *v != leaves) die("f32 lists mismatch");
    });
    report("f32 leaf lists decode, bulk", s, static_cast<double>(fbuf.size()),
           static_cast<double>(trees * leaves_per_tree));
  }

  // JSON float text.
  {
    std::size_t bytes = 0;
    const double s = best_seconds(repeats, [&] {
      char buf[kJsonFloatChars];
      bytes = 0;
      for (const auto& t : leaves)
        for (float v : t) bytes += format_json_float(buf, v);
    });
    report("f32 shortest JSON text (formatter)", s, static_cast<double>(bytes),
           static_cast<double>(trees * leaves_per_tree));
  }
  {
    std::size_t bytes = 0;
    const double s = best_seconds(repeats, [&] {
      char buf[kJsonFloatChars];
      bytes = 0;
      for (double v : f64s) bytes += format_json_float(buf, v);
    });
    report("f64 shortest JSON text (formatter)", s, static_cast<double>(bytes), static_cast<double>(f64s.size()));
  }
  {
    std::size_t bytes = 0;
    const double s = best_seconds(repeats, [&] {
      JsonWriter w(JsonLayout::Pretty, NonFinite::Refuse, "bench document");
      w.begin_object();
      w.key("trees");
      w.begin_array();
      for (const auto& t : leaves) {
        w.begin_object();
        w.key("leaves");
        w.write_f32_array(t);
        w.end_object();
      }
      w.end_array();
      w.end_object();
      bytes = std::move(w).finish().value().size();
    });
    report("f32 leaves, pretty JSON writer", s, static_cast<double>(bytes),
           static_cast<double>(trees * leaves_per_tree));
  }
  return g_sink == 0xdeadbeef ? 1 : 0;
}
