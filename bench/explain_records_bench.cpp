// Throughput of table-bank scoring and the exact variance of a factored effect.
// A synthetic bank of 50 dense order-1/2 tables and 20 factored order-3 effects
// of 100 boxes over 20 numeric raw features is scored on random binned rows with
// score_bank_into and score_banks_rows at several pool widths (results compared
// bit for bit); then FactoredEffect::compute_variance on an order-6 effect of
// 1000 boxes with threshold masks.
//   explain_records_bench [rows] [widths...]
// Factored effects with at most 32768 cell tuples (and no more tuples than rows)
// are scored from a table of their values; larger ones from their masks.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "explain/bank_scoring.hpp"
#include "parallel/parallel.hpp"

#include "bench_support.hpp"

using namespace vostrel;

namespace {

using bench::best_of_three;
using bench::seconds_since;
using bench::axis_of;

constexpr std::uint32_t kRaw = 20;
constexpr std::uint32_t kModelBorders = 63;  // 65 model bins
constexpr std::uint32_t kKeepEvery = 4;      // 16 merged borders, 18 cells

// The number of values is the product of the extents, so two axes of 18 cells take 324 draws. The
// values come from gen one after another, in storage order.
Tensor random_dense(std::vector<std::uint64_t> extents, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> v(-1.0, 1.0);
  std::uint64_t n = 1;
  for (auto e : extents) n *= e;
  std::vector<double> values(n);
  for (double& x : values) x = v(gen);
  return Tensor::from_values(extents, std::move(values)).value();
}

// A box whose low side on each axis is the cells below a random threshold, as
// a split of a tree makes it.
FactoredBox threshold_box(std::size_t order, std::span<const std::uint32_t> cells, std::mt19937_64& gen) {
  // The box gets two to the power order values, 8 for order 3, and one mask per axis. Each axis
  // needs at least two cells, because the cut is drawn between 1 and cells[j] - 1.
  std::uniform_real_distribution<double> v(-1.0, 1.0);
  FactoredBox box;
  box.p.resize(std::size_t{1} << order);
  for (double& p : box.p) p = v(gen);
  for (std::size_t j = 0; j < order; ++j) {
    // The cut leaves at least one cell on each side. With 18 cells t lies in 1..17, and t = 5
    // marks cells 0 to 4 as low and 5 to 17 as high.
    std::uniform_int_distribution<std::uint32_t> cut(1, cells[j] - 1);
    const std::uint32_t t = cut(gen);
    std::vector<bool> low(cells[j]);
    for (std::uint32_t c = 0; c < cells[j]; ++c) low[c] = c < t;
    box.low.push_back(std::move(low));
  }
  return box;
}

// Builds the axes, cell counts and weights in the order of raws, so entry j of each belongs to the
// same feature, and the boxes take their mask lengths from those counts. The entries of raws index
// merged directly and must lie below its size.
FactoredEffect random_factored(std::span<const std::uint32_t> raws, std::span<const BorderGrid> merged,
                               std::size_t n_boxes, std::mt19937_64& gen) {
  FactoredEffect e;
  std::vector<std::uint32_t> cells;
  for (std::uint32_t r : raws) {
    e.u.push_back(FeatureId{r});
    e.axes.push_back(axis_of(r, merged[r]));
    cells.push_back(merged[r].n_bins);
    // Uniform weights: each of an axis's n_bins cells gets 1 / n_bins, which sums to one up to
    // rounding.
    e.per_axis_w.emplace_back(merged[r].n_bins, 1.0 / merged[r].n_bins);
  }
  for (std::size_t b = 0; b < n_boxes; ++b) e.boxes.push_back(threshold_box(raws.size(), cells, gen));
  return e;
}

// Compares representations, not values: 0.0 and -0.0 differ here, although == would call them
// equal. The sizes are compared first, so memcmp stays inside both buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  // The order of the widths matters: the first one supplies the reference scores for the others.
  std::vector<std::size_t> widths;
  for (int i = 2; i < argc; ++i) widths.push_back(std::strtoull(argv[i], nullptr, 10));
  if (widths.empty()) widths = {1, 8};

  // One generator with a fixed seed feeds every draw below, so adding or moving a draw changes all
  // the data that follows it. The row count also decides how many draws the columns use up, so
  // data built after them differs between row counts.
  std::mt19937_64 gen(20261215);
  BinnedMatrix x;
  x.n_rows = static_cast<std::uint32_t>(n);
  TableBank bank;
  bank.f0 = 0.5;
  // Both ends are included: bins run from 0 to 64, which are the 65 model bins and fit the uint8
  // columns.
  std::uniform_int_distribution<std::uint32_t> bin(0, kModelBorders + 1);
  for (std::uint32_t r = 0; r < kRaw; ++r) {
    BorderGrid g;
    for (std::uint32_t k = 0; k < kModelBorders; ++k) g.borders.push_back(static_cast<float>(k) * 0.25f);
    g.n_bins = kModelBorders + 2;
    BorderGrid m;
    // Keeps borders 0, 4, ..., 60 of the model grid, with values 0, 1, ..., 15. Merged borders are
    // thus a subset of the model's, and no model bin is split between two merged cells.
    for (std::uint32_t k = 0; k < kModelBorders; k += kKeepEvery) m.borders.push_back(g.borders[k]);
    m.n_bins = static_cast<std::uint16_t>(m.borders.size() + 2);
    x.grids.push_back(g);
    x.provenance.push_back({r, AxisKind::numeric()});
    bank.merged_grids.push_back(m);
    std::vector<std::uint8_t> col(n);
    for (auto& c : col) c = static_cast<std::uint8_t>(bin(gen));
    x.columns.push_back(std::move(col));
  }
  // 20 order-1 tables and 30 order-2 tables on distinct pairs, in support order.
  std::set<FeatureSet> supports;
  for (std::uint32_t r = 0; r < kRaw; ++r) supports.insert(FeatureSet{FeatureId{r}});
  std::uniform_int_distribution<std::uint32_t> raw(0, kRaw - 1);
  // The 20 single features are already in the set, so the loop stops after 30 distinct pairs. The
  // set drops repeated pairs, and 190 pairs exist, so it can finish.
  while (supports.size() < 50) {
    std::uint32_t a = raw(gen), b = raw(gen);
    if (a == b) continue;
    // Ordering the pair makes (7, 3) and (3, 7) the same key; otherwise one pair could yield two
    // tables.
    if (a > b) std::swap(a, b);
    supports.insert(FeatureSet{FeatureId{a}, FeatureId{b}});
  }
  for (const FeatureSet& u : supports) {
    EffectTable t;
    t.u = u;
    std::vector<std::uint64_t> extents;
    for (const FeatureId id : u) {
      t.axes.push_back(axis_of(id.value, bank.merged_grids[id.value]));
      extents.push_back(bank.merged_grids[id.value].n_bins);
    }
    t.values = random_dense(extents, gen);
    // Has the shape of the values but holds only zeros; no rows are counted into it here.
    t.support = Tensor::zeros(extents).value();
    bank.tables.push_back(std::move(t));
  }
  std::set<std::vector<std::uint32_t>> triples;
  while (triples.size() < 20) {
    std::vector<std::uint32_t> t{raw(gen), raw(gen), raw(gen)};
    std::sort(t.begin(), t.end());
    // After sorting, equal features are neighbours, so two comparisons are enough: 5, 2, 5 becomes
    // 2, 5, 5 and is rejected.
    if (t[0] == t[1] || t[1] == t[2]) continue;
    triples.insert(t);
  }
  // An order-3 effect here has 18^3 = 5832 cell tuples, under the 32768 limit. Runs of fewer than
  // 5832 rows therefore measure the mask path instead of the tabulated one.
  for (const auto& t : triples) bank.factored.push_back(random_factored(t, bank.merged_grids, 100, gen));

  std::printf("rows %zu, raw features %u, tables %zu, factored %zu x 100 boxes (order 3), merged cells %u\n", n, kRaw,
              bank.tables.size(), bank.factored.size(), static_cast<unsigned>(bank.merged_grids[0].n_bins));
  // The identity list makes score_banks_rows score the same rows in the same order as
  // score_bank_into, which lets the two outputs be compared directly.
  std::vector<std::uint32_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(i);
  // A full copy that differs only in f0, so the two-bank run scores the same amount of content for
  // each bank.
  TableBank second = bank;
  second.f0 = -0.5;
  const std::vector<const TableBank*> one_bank{&bank};
  const std::vector<const TableBank*> two_banks{&bank, &second};

  std::vector<double> ref_into, ref_rows1, ref_rows2;
  bool identical = true;
  for (const std::size_t w : widths) {
    auto pool = parallel::build_pool(w);
    if (!pool) return 1;
    // The buffers are allocated outside the timed calls. The two-bank run needs 2n entries, one
    // per row and bank.
    std::vector<double> into(n), rows1(n), rows2(2 * n);
    double t_into = 0, t_rows1 = 0, t_rows2 = 0;
    parallel::install(**pool, [&] {
      t_into = best_of_three([&] { return score_bank_into(bank, {}, x, into).has_value(); });
      t_rows1 = best_of_three([&] { return score_banks_rows(one_bank, {}, x, rows, rows1).has_value(); });
      t_rows2 = best_of_three([&] { return score_banks_rows(two_banks, {}, x, rows, rows2).has_value(); });
    });
    // The first width fills the references; each later width must match them in all three outputs.
    if (ref_into.empty()) {
      ref_into = into;
      ref_rows1 = rows1;
      ref_rows2 = rows2;
    } else {
      identical = identical && same_bits(into, ref_into) && same_bits(rows1, ref_rows1) && same_bits(rows2, ref_rows2);
    }
    // Checked at the first width too: both scorers must give the same bits for the single bank.
    // The two-bank scores are compared only between widths.
    identical = identical && same_bits(into, rows1);
    std::printf("width %2zu: score_bank_into %.3e rows/s (%.3f s)  score_banks_rows x1 %.3e rows/s (%.3f s)  "
                "x2 %.3e rows/s (%.3f s)\n",
                w, n / t_into, t_into, n / t_rows1, t_rows1, n / t_rows2, t_rows2);
  }
  // A mismatch does not stop the run: the remaining timings are still printed, and the exit status
  // reports it at the end.
  std::printf("scores identical across widths and scorers: %s\n", identical ? "yes" : "NO");

  // The two halves of the bank alone, on one thread.
  {
    auto pool = parallel::build_pool(1);
    if (!pool) return 1;
    // Both copies keep f0 and the merged grids, and each loses one kind of effect.
    TableBank tables_only = bank, factored_only = bank;
    tables_only.factored.clear();
    factored_only.tables.clear();
    std::vector<double> out(n);
    double t_tables = 0, t_factored = 0;
    parallel::install(**pool, [&] {
      t_tables = best_of_three([&] { return score_bank_into(tables_only, {}, x, out).has_value(); });
      t_factored = best_of_three([&] { return score_bank_into(factored_only, {}, x, out).has_value(); });
    });
    // Order-5 effects have more cell tuples than can be tabulated: scored from their masks.
    TableBank order5;
    // With 18 cells per axis an order-5 effect has 18^5 = 1889568 cell tuples, far beyond 32768.
    order5.f0 = bank.f0;
    order5.merged_grids = bank.merged_grids;
    std::set<std::vector<std::uint32_t>> quints;
    while (quints.size() < 20) {
      // The inner set yields five distinct features in ascending order, and the outer set rejects
      // a repeated combination.
      std::set<std::uint32_t> pick;
      while (pick.size() < 5) pick.insert(raw(gen));
      quints.insert(std::vector<std::uint32_t>(pick.begin(), pick.end()));
    }
    for (const auto& q : quints) order5.factored.push_back(random_factored(q, bank.merged_grids, 100, gen));
    double t_order5 = 0;
    parallel::install(**pool, [&] {
      t_order5 = best_of_three([&] { return score_bank_into(order5, {}, x, out).has_value(); });
    });
    std::printf("width  1: 50 tables alone %.3e rows/s (%.3f s)  20 factored alone %.3e rows/s (%.3f s)  "
                "20 factored order 5 (masks) %.3e rows/s (%.3f s)\n",
                n / t_tables, t_tables, n / t_factored, t_factored, n / t_order5, t_order5);
  }

  // Variance of an order-6 effect of 1000 boxes over 8-cell axes.
  std::vector<BorderGrid> six(6);
  // Six borders make 8 cells, by the same count of borders plus two as above.
  for (auto& g : six) g = BorderGrid{{0, 1, 2, 3, 4, 5}, 8, 0};
  const std::vector<std::uint32_t> raws{0, 1, 2, 3, 4, 5};
  const FactoredEffect e = random_factored(raws, six, 1000, gen);
  // Timed once, outside any installed pool, unlike the scoring runs.
  const auto t0 = std::chrono::steady_clock::now();
  const auto v = e.compute_variance();
  const double t_var = seconds_since(t0);
  if (!v) return 1;
  // The pair count includes each box with itself: 1000 x 1001 / 2 = 500500. It is written out as a
  // constant and must follow the box count passed above.
  std::printf("variance, order 6, 1000 boxes (500500 box pairs): %.3f s, %.3e pairs/s, value %.17g\n", t_var,
              500500.0 / t_var, *v);
  return identical ? 0 : 1;
}
