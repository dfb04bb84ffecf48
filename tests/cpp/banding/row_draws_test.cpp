#include "banding/row_draws.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "banding_fixtures.hpp"
#include "row_draws_golden.hpp"

namespace vostrel::banding {
namespace VOSTREL_TEST_SCOPE {

using test::expect_internal;
using test::index_error;

// n rows whose cell on raw r is (row + r) mod cells_r and whose curvature is 0.5 + row.
struct Rows {
  std::vector<std::vector<std::uint32_t>> cells;
  std::vector<double> h;
  std::vector<std::uint64_t> cell_counts;

  explicit Rows(std::uint64_t n) {
    for (const auto& m : golden::kMeasures) {
      cell_counts.push_back(m.size());
      std::vector<std::uint32_t> col(n);
      for (std::uint64_t i = 0; i < n; ++i) col[i] = static_cast<std::uint32_t>((i + cells.size()) % m.size());
      cells.push_back(std::move(col));
    }
    for (std::uint64_t i = 0; i < n; ++i) h.push_back(0.5 + static_cast<double>(i));
  }
  BandingInputs inputs() const {
    BandingInputs in;
    in.cells = cells;
    in.h = h;
    return in;
  }
  Result<RowDraws> draw(std::uint64_t n, const BandingOptions& o,
                        const std::vector<std::vector<double>>& measures = golden::kMeasures) const {
    return draw_rows(inputs(), n, cell_counts, measures, o);
  }
};

BandingOptions options(std::uint64_t seed, std::uint64_t max_select, std::uint64_t pseudo_rows) {
  BandingOptions o;
  o.seed = seed;
  o.max_select_rows = max_select;
  o.pseudo_rows = pseudo_rows;
  o.pseudo_share = 0.01;
  return o;
}

TEST(RowDraws, GeneratorMatchesTheIndependentTranscription) {
  for (const auto& g : golden::kFirstOutputs) {
    rng::Pcg64 gen = rng::Pcg64::from_seed(g.seed);
    for (const std::uint64_t want : g.out) EXPECT_EQ(gen.next_u64(), want) << "seed " << g.seed;
  }
}

TEST(RowDraws, PermutationHalvesAndPseudoCellsMatchTheGoldenTable) {
  for (const auto& d : golden::kDraws) {
    SCOPED_TRACE(testing::Message() << "seed " << d.seed << " n " << d.n);
    rng::Pcg64 gen = rng::Pcg64::from_seed(d.seed);
    EXPECT_EQ(shuffled_rows(d.n, gen).value(), d.rows);

    const Rows rows(d.n);
    for (const std::uint64_t k_max : {std::uint64_t{0}, std::uint64_t{5}, d.n}) {
      const RowDraws got = rows.draw(d.n, options(d.seed, k_max, golden::kPseudoRows)).value();
      const std::uint64_t k = std::min(d.n, k_max);
      ASSERT_EQ(got.rows.size(), k);
      EXPECT_TRUE(std::equal(got.rows.begin(), got.rows.end(), d.rows.begin()));
      ASSERT_EQ(got.half_of.size(), k);
      for (std::uint64_t p = 0; p < k; ++p) {
        EXPECT_EQ(got.half_of[p], p >= k / 2 ? 1 : 0);
        EXPECT_EQ(got.selection.weights[p], rows.h[got.rows[p]]);
        for (std::size_t r = 0; r < rows.cells.size(); ++r)
          EXPECT_EQ(got.selection.cells[r][p], rows.cells[r][got.rows[p]]);
      }
      // The pseudo rows come after the whole shuffle, whatever the selection keeps.
      EXPECT_EQ(got.pseudo.cells, d.pseudo);
      const auto half = std::find_if(golden::kHalves.begin(), golden::kHalves.end(), [&](const auto& w) {
        return w.seed == d.seed && w.n == d.n && w.max_select == k_max;
      });
      ASSERT_NE(half, golden::kHalves.end());
      EXPECT_EQ(got.w0, half->w0);
      EXPECT_EQ(got.w1, half->w1);
      EXPECT_EQ(got.w, half->w);
      const double pw = 0.01 * got.w / static_cast<double>(golden::kPseudoRows);
      EXPECT_EQ(got.pseudo.weights, std::vector<double>(golden::kPseudoRows, pw));
      EXPECT_EQ(got.pseudo_weight[0], got.w0 * 0.01 / static_cast<double>(golden::kPseudoRows));
      EXPECT_EQ(got.pseudo_weight[1], got.w1 * 0.01 / static_cast<double>(golden::kPseudoRows));
    }
  }
}

TEST(RowDraws, EdgeCounts) {
  // One row: nothing drawn by the shuffle, the row alone in half 1.
  const Rows one(1);
  const RowDraws single = one.draw(1, options(7, 60000, 3)).value();
  EXPECT_EQ(single.rows, std::vector<std::uint64_t>{0});
  EXPECT_EQ(single.half_of, std::vector<std::uint8_t>{1});
  EXPECT_EQ(single.w0, 0.0);
  EXPECT_EQ(single.w1, 0.5);
  rng::Pcg64 fresh = rng::Pcg64::from_seed(7);
  EXPECT_EQ(single.pseudo.cells[0][0], pseudo_cell(std::vector<double>{0.5, 0.75, 1.0}, 3,
                                                   rng::unit_open53(fresh.next_u64())));

  // No pseudo rows: empty columns, no weight, and the same selection.
  const Rows many(50);
  const RowDraws none = many.draw(50, options(3, 20, 0)).value();
  const RowDraws some = many.draw(50, options(3, 20, 11)).value();
  for (const auto& col : none.pseudo.cells) EXPECT_TRUE(col.empty());
  EXPECT_TRUE(none.pseudo.weights.empty());
  EXPECT_EQ(none.rows, some.rows);
  EXPECT_EQ(none.selection.weights, some.selection.weights);
  EXPECT_EQ(none.half_of, some.half_of);

  // The same seed and inputs reproduce every draw.
  const RowDraws again = many.draw(50, options(3, 20, 11)).value();
  EXPECT_EQ(again.rows, some.rows);
  EXPECT_EQ(again.selection.cells, some.selection.cells);
  EXPECT_EQ(again.pseudo.cells, some.pseudo.cells);
  // max_select_rows >= N keeps every row, in shuffled order.
  const RowDraws all = many.draw(50, options(3, 1000, 11)).value();
  ASSERT_EQ(all.rows.size(), 50u);
  std::vector<std::uint64_t> sorted = all.rows;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint64_t i = 0; i < 50; ++i) EXPECT_EQ(sorted[i], i);
  EXPECT_TRUE(std::equal(some.rows.begin(), some.rows.end(), all.rows.begin()));
  EXPECT_EQ(std::count(all.half_of.begin(), all.half_of.end(), 1), 25);
}

TEST(RowDraws, PseudoCellOfTheCumulativePrior) {
  // Masses 0, 0.25, 0, 0.5, 0.2499999 (the last cumulative rounds below 1).
  const std::vector<double> cdf = {0.0, 0.25, 0.25, 0.75, 0.9999999};
  struct Case {
    double u;
    std::uint32_t cell;
  } cases[] = {
      {0.0, 0},          // cell 0 only at u exactly 0, even without mass
      {1e-300, 1},       // the first cell that reaches u
      {0.25, 1},         // reaching u is enough
      {0.2500001, 3},    // the zero-mass cell 2 is never drawn
      {0.75, 3},
      {0.9999999, 4},
      {0.99999995, 4},   // above the last cumulative value: the last cell
  };
  for (const auto& c : cases) EXPECT_EQ(pseudo_cell(cdf, 5, c.u), c.cell) << c.u;
  // A measure longer than the cell count still yields a cell below it.
  EXPECT_EQ(pseudo_cell(cdf, 2, 0.99), 1u);
}

TEST(RowDraws, IndexErrors) {
  Rows rows(10);
  BandingOptions o = options(0, 5, 4);
  struct Case {
    const char* name;
    std::uint64_t n;
    int what;  // 0 short h, 1 short cells column, 2 no measure, 3 no cell count, 4 zero cells
  } cases[] = {{"row curvature", 10, 0}, {"row cell", 10, 1}, {"measure cdf", 10, 2}, {"cell count", 10, 3},
               {"cell count", 10, 4}};
  for (const auto& c : cases) {
    Rows r = rows;
    std::vector<std::vector<double>> measures = golden::kMeasures;
    if (c.what == 0) r.h.resize(3);
    if (c.what == 1) r.cells[1].resize(3);
    if (c.what == 2) measures.pop_back();
    if (c.what == 3) r.cell_counts.pop_back();
    if (c.what == 4) r.cell_counts[2] = 0;
    o.max_select_rows = 10;  // every row, so a short column is always reached
    const auto got = r.draw(c.n, o, measures);
    ASSERT_FALSE(got.has_value()) << c.name;
    expect_internal(got.error(), index_error(c.name));
  }
}

}  // namespace
}  // namespace vostrel::banding
