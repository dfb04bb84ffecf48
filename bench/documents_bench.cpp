// Save times of a large dense tables model (validation included): encode_tables_json
// and encode_tables_bytes, best of five, with the document sizes; and the same for
// a hand-built tree model of 1000 depth-8 trees.
//   bench/run.sh documents_bench [n_raw] [borders]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "doc_models.hpp"
#include "serialize/save.hpp"
#include "table_model/table_model.hpp"

using namespace vostrel;
using vostrel::bench::deep_trees;
using vostrel::bench::large_tables;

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

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t n_raw = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 20;
  const std::uint32_t nb = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 62;
  const TableModel t = large_tables(n_raw, nb);
  std::uint64_t cells = 0;
  for (const EffectTable& e : t.bank.tables) cells += e.values.n_cells();
  std::size_t json_size = 0, bin_size = 0;
  const double j = best_ms([&] { json_size = encode_tables_json(t)->size(); });
  const double b = best_ms([&] { bin_size = encode_tables_bytes(t)->size(); });
  const double v = best_ms([&] { (void)t.validate(); });
  std::printf("tables model: %zu tables, %llu cells per tensor kind; validate %.1f ms; to_json %.1f ms (%.1f MB); "
              "to_bytes %.1f ms (%.1f MB)\n",
              t.bank.tables.size(), static_cast<unsigned long long>(cells), v, j, json_size / 1e6, b, bin_size / 1e6);
  const Model m = deep_trees(1000);
  const double mj = best_ms([&] { json_size = encode_model_json(m)->size(); });
  const double mb = best_ms([&] { bin_size = encode_model_bytes(m)->size(); });
  std::printf("tree model: 1000 depth-8 trees; to_json %.1f ms (%.1f MB); to_bytes %.1f ms (%.1f MB)\n", mj,
              json_size / 1e6, mb, bin_size / 1e6);
  return 0;
}
