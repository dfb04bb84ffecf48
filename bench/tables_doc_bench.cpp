// Load times of binary documents: decode_tables_bytes of a large dense tables
// document (every main effect and pair; the bulk path copies the f64 runs) and
// decode_model_bytes of 1000 depth-8 trees, best of five, load checks
// included. Aborts unless each load re-encodes to the same bytes.
//   bench/run.sh tables_doc_bench [n_raw] [borders]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "doc_models.hpp"
#include "serialize/bin_read/bin_load.hpp"
#include "serialize/save.hpp"

using namespace vostrel;

namespace {

template <class F>
double best_ms(F&& f) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto t = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  return best;
}

void report(const char* what, const DocBytes& doc, double ms) {
  std::printf("%s: %.2f MB; load %.2f ms, %.0f MB/s, %.0f loads/s\n", what, doc.size() / 1e6, ms,
              doc.size() / 1e3 / ms, 1e3 / ms);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t n_raw = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 20;
  const std::uint32_t nb = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 62;
  const DocBytes tables = *encode_tables_bytes(bench::large_tables(n_raw, nb));
  Result<TableModel> t;
  const double tm = best_ms([&] { t = decode_tables_bytes(tables); });
  if (!t || *encode_tables_bytes(*t) != tables) {
    std::fprintf(stderr, "tables document did not round-trip\n");
    return 1;
  }
  std::printf("tables model: %zu dense tables over %u raws of %u borders\n", t->bank.tables.size(), n_raw, nb);
  report("decode_tables_bytes", tables, tm);
  const DocBytes trees = *encode_model_bytes(bench::deep_trees(1000));
  Result<Model> m;
  const double mm = best_ms([&] { m = decode_model_bytes(trees); });
  if (!m || *encode_model_bytes(*m) != trees) {
    std::fprintf(stderr, "tree document did not round-trip\n");
    return 1;
  }
  report("decode_model_bytes, 1000 depth-8 trees", trees, mm);
  return 0;
}
