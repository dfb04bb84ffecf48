/*
 * Tests how raw values are coded against grids that already exist: build_serve_columns binds each
 * axis of a model to a column by raw feature id, and RowBlockCoder codes a matrix of rows block by
 * block. Expected codes come from the fit design or from bin_column on whole columns, so serving
 * has to agree with fitting value for value. Results are also compared across row counts, pool
 * widths, block sizes and memory orders.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/grid/fit_design.hpp"
#include "data/grid/serve_design.hpp"
#include "grid_test_util.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using namespace testing_grid;

// grids[a] and provenance[a] describe the same axis, so the two vectors must have equal length;
// CheckOrderAndTexts breaks this on purpose.
struct Model {
  std::vector<BorderGrid> grids;
  std::vector<AxisProvenance> provenance;
  CatEncoderStore encoders;
};

// Makes one axis for each entry, repeated ids included, so {3, 3} gives two axes fed by one
// column. Three borders go with 5 bins: code 0 for missing values and four intervals.
Model numeric_model(std::vector<std::uint32_t> raws) {
  Model m;
  for (std::uint32_t r : raws) {
    m.grids.push_back(BorderGrid{{-1.0f, 0.0f, 2.5f}, 5, 0});
    m.provenance.push_back({r, AxisKind::numeric()});
  }
  return m;
}

Result<BinnedMatrix> serve(const Model& m, std::span<const NumericColumn> num,
                           CatServeColumns cat = CatServeColumns::of_labels({}), const CatServeMaps* maps = nullptr) {
  return build_serve_columns(num, cat, m.grids, m.provenance, m.encoders, maps);
}

TEST(ServeColumns, EmptyDesignAndModel) {
  Model m;
  // A model without axes accepts a call without columns and yields zero rows, not an error.
  auto b = serve(m, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->n_rows, 0u);
  EXPECT_TRUE(b->columns.empty());
}

TEST(ServeColumns, CheckOrderAndTexts) {
  const std::vector<float> a = {1, 2, 3}, a2 = {1, 2}, b = {0, 0, 0};
  const std::vector<std::string_view> l3(3, "x"), l2(2, "x");
  const std::vector<std::uint32_t> c2(2, 0);
  // No model in this test uses feature 9, yet its 2 rows against 3 are still an error: lengths are
  // compared for columns that no axis binds as well.
  const std::vector<CatLabelColumn> labels_short = {{l2, FeatureId{9}, TsEncodingId{0}}};
  const std::vector<CatLabelColumn> labels_mixed = {{l3, FeatureId{9}, TsEncodingId{0}},
                                                    {l2, FeatureId{8}, TsEncodingId{0}}};
  const std::vector<CatCodeColumn> codes_short = {{c2, l3, FeatureId{9}, TsEncodingId{0}}};
  Model m3 = numeric_model({3});
  Model mismatched = m3;
  mismatched.grids.push_back(mismatched.grids[0]);
  // Both axes read raw 3 and only the second becomes a Missing axis, so axis 0 can bind and the
  // error names axis 1.
  Model missing_axis = numeric_model({3, 3});
  missing_axis.provenance[1].kind = AxisKind::missing();
  CatServeMaps two_maps(2);

  struct Case {
    const Model* model;
    std::vector<NumericColumn> num;
    CatServeColumns cat;
    const CatServeMaps* maps;
    std::string expected;
  };
  // The map count is checked before the grid count, and column lengths before axes are bound:
  // labels of 3 and 2 rows are reported although raw 3 is absent. The codes form has a single text
  // for unequal lengths, while the labels form says whether the numeric or the categorical columns
  // differ.
  const Case cases[] = {
      {&mismatched, {{a, FeatureId{3}}}, CatServeColumns::of_labels({}), &two_maps,
       "shape mismatch: categorical serve maps cover 2 axes, provenance has 1"},
      {&mismatched, {{a, FeatureId{3}}}, CatServeColumns::of_labels({}), nullptr,
       "shape mismatch: serve grids len 2 != provenance len 1"},
      {&m3, {{a, FeatureId{3}}, {a2, FeatureId{4}}}, CatServeColumns::of_codes({}), nullptr,
       "shape mismatch: serve columns have unequal lengths"},
      {&m3, {{a, FeatureId{3}}}, CatServeColumns::of_codes(codes_short), nullptr,
       "shape mismatch: serve columns have unequal lengths"},
      {&m3, {{a, FeatureId{3}}, {a2, FeatureId{4}}}, CatServeColumns::of_labels({}), nullptr,
       "shape mismatch: serve numeric columns have unequal lengths"},
      {&m3, {{a, FeatureId{3}}}, CatServeColumns::of_labels(labels_short), nullptr,
       "shape mismatch: serve categorical columns have unequal lengths"},
      {&m3, {}, CatServeColumns::of_labels(labels_mixed), nullptr,
       "shape mismatch: serve categorical columns have unequal lengths"},
      {&m3, {{a, FeatureId{4}}}, CatServeColumns::of_labels({}), nullptr,
       "shape mismatch: missing numeric raw column FeatureId(3)"},
      {&m3, {{a, FeatureId{3}}, {b, FeatureId{3}}}, CatServeColumns::of_labels({}), nullptr,
       "shape mismatch: duplicate numeric raw column FeatureId(3)"},
      // Repeated columns of a feature the model does not use are never looked at.
      {&m3, {{a, FeatureId{3}}, {b, FeatureId{7}}, {b, FeatureId{7}}}, CatServeColumns::of_labels({}), nullptr, "ok"},
      // Without numeric columns the row count comes from the labels.
      {&m3, {}, CatServeColumns::of_labels(labels_short), nullptr,
       "shape mismatch: missing numeric raw column FeatureId(3)"},
      {&missing_axis, {{a, FeatureId{3}}}, CatServeColumns::of_labels({}), nullptr,
       "invalid input: serve axis 1 is a standalone Missing axis; unsupported in v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(serve(*c.model, c.num, c.cat, c.maps)), c.expected);
}

TEST(ServeColumns, NumericLengthCheckedWhenBindingAnAxis) {
  // In the Codes form with no numeric columns, n comes from the code columns;
  // a numeric column is then compared with it only when its axis binds it.
  const std::vector<float> a = {1, 2, 3};
  const std::vector<std::string_view> l3(3, "x");
  Model m = numeric_model({3});
  // The context is filled by hand with 4 rows for a column of 3, so the call reaches the length
  // check of the binding step without passing through build_serve_columns.
  ServeBindContext ctx;
  const std::vector<NumericColumn> num = {{a, FeatureId{3}}};
  ctx.numeric = num;
  ctx.n_rows = 4;
  EXPECT_EQ(error_text(bind_serve_axis(ctx, 0, m.provenance[0], m.grids[0])),
            "shape mismatch: numeric raw FeatureId(3) len 3 != n_rows 4");
}

TEST(ServeColumns, CodesEqualTheGridBinRuleAndMatchTheFit) {
  const auto x = make_column(4000, 8, 0.05, 0);
  const auto z = make_column(4000, 9, 0.05, 20);
  // build_fit_columns uses the position as raw id, so x is raw 0 and z is raw 1, the ids under
  // which they are served below.
  const std::vector<std::span<const float>> cols = {x, z};
  auto fit = build_fit_columns(cols, std::nullopt, binning(64, 500), 3);
  ASSERT_TRUE(fit);
  // Serve columns in another order, plus an unused one: axes follow the model.
  const std::vector<float> unused(4000, 1.0f);
  const std::vector<NumericColumn> num = {{z, FeatureId{1}}, {unused, FeatureId{9}}, {x, FeatureId{0}}};
  // An empty encoder store is enough here because both axes are numeric.
  CatEncoderStore store;
  auto s = build_serve_columns(num, CatServeColumns::of_labels({}), fit->grids, fit->provenance, store, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, *fit);
}

TEST(ServeColumns, SerialAndParallelBindingAgreeAcrossThresholdAndWidths) {
  // The test works on both sides of this row count: big - 1 rows are bound serially even on a pool
  // of four, and big rows take the parallel path.
  const std::size_t big = kServeParallelRows;
  std::vector<std::vector<float>> data;
  for (int j = 0; j < 5; ++j) data.push_back(make_column(big, 30 + j, 0.05, j == 2 ? 10 : 0));
  std::vector<std::span<const float>> cols(data.begin(), data.end());
  auto fit = build_fit_columns(cols, std::nullopt, binning(254), 1);
  ASSERT_TRUE(fit);
  CatEncoderStore store;
  // Serves the first n rows of the same data, so results for the two sizes can be compared row by
  // row.
  auto serve_rows = [&](std::size_t n) {
    std::vector<NumericColumn> num;
    for (std::uint32_t j = 0; j < 5; ++j) num.push_back({std::span<const float>(data[j]).first(n), FeatureId{j}});
    return build_serve_columns(num, CatServeColumns::of_labels({}), fit->grids, fit->provenance, store, nullptr);
  };
  auto serial = on_pool(4, [&] { return serve_rows(big - 1); });
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->n_rows, big - 1);
  for (std::size_t width : {1, 2, 4, 16}) {
    auto par = on_pool(width, [&] { return serve_rows(big); });
    ASSERT_TRUE(par);
    expect_matrix_invariants(*par);
    // Serving the rows of the fit with the grids of the fit must give back its codes.
    EXPECT_EQ(par->columns, fit->columns) << width;
    for (std::size_t a = 0; a < 5; ++a) {
      // std::equal reads as many values as the serial column has, so the last row of the parallel
      // result, which has no serial partner, is left out.
      EXPECT_TRUE(std::equal(serial->columns[a].begin(), serial->columns[a].end(), par->columns[a].begin()));
    }
  }
  // The first failure is reported from the parallel path as well.
  Model bad = numeric_model({0, 1, 2});
  // Only the middle axis fails, so the error has to name axis 1 although the axes around it can
  // bind.
  bad.provenance[1].kind = AxisKind::missing();
  std::vector<NumericColumn> num;
  for (std::uint32_t j = 0; j < 3; ++j) num.push_back({data[j], FeatureId{j}});
  auto r = on_pool(4, [&] { return serve(bad, num); });
  EXPECT_EQ(error_text(r), "invalid input: serve axis 1 is a standalone Missing axis; unsupported in v1");
}


// Raw rows coded in blocks, from either memory order, give every value the
// code of bin_column on its whole column, whatever the cut into blocks and
// the pool width; with and without bucket tables (below and from
// kRowCoderBucketRows rows), on grids of 0, 1, a few and 254 borders, and on
// buckets of one, two and five borders. A third of the values sit on a
// border or its neighbouring floats.
TEST(RowBlockCoder, BlocksGiveTheColumnCodes) {
  std::vector<BorderGrid> grids{BorderGrid{{}, 2, 0}, BorderGrid{{0.5f}, 3, 0},
                                BorderGrid{{-3e38f, -1.0f, -0.0f, 2.0f, 3e38f}, 7, 0},
                                BorderGrid{{1.001f, 1.002f, 1.003f, 1.004f, 1.005f, 2.001f, 2.002f, 4.5f}, 10, 0}};
  BorderGrid dense;
  // Borders run from -1.27 to 1.26 in steps of 0.01. With 254 of them the codes go from 0 to 255,
  // which exactly fills a uint8_t.
  for (int i = 0; i < 254; ++i) dense.borders.push_back(static_cast<float>(i - 127) * 0.01f);
  dense.n_bins = 256;
  grids.push_back(dense);
  const std::size_t n_cols = grids.size();
  // Covers the infinities, NaN, both zeros and the subnormals next to zero, plus 2.0, -1.0 and
  // 0.5, which are borders of the small grids.
  const std::vector<float> specials = {kInf, -kInf, kNaN, -0.0f, 0.0f, 1e-45f, -1e-45f, 2.0f, -1.0f, 0.5f};
  for (std::size_t n_rows : {std::size_t{5000}, kRowCoderBucketRows + 4099}) {
    std::vector<std::vector<float>> columns;
    for (std::size_t j = 0; j < n_cols; ++j) {
      std::vector<float> c = make_column(n_rows, 30 + j, 0.05, 0);
      const auto& b = grids[j].borders;
      // r / 3 picks both the border and the variant: with 5 borders, row 0 gets border 0 itself,
      // row 3 the float just below border 1 and row 6 the float just above border 2. No border
      // count here is a multiple of 3, so each border meets all three variants. The test for an
      // empty grid also keeps the modulo from dividing by zero.
      for (std::size_t r = 0; r < n_rows && !b.empty(); r += 3) {
        const float at = b[(r / 3) % b.size()];
        c[r] = (r / 3) % 3 == 0 ? at : std::nextafter(at, (r / 3) % 3 == 1 ? -kInf : kInf);
      }
      // Has to follow the border loop, which would otherwise overwrite some of these values. The
      // last special of the last column lands on row 9 * 13 + 4 = 121, well inside 5000 rows.
      for (std::size_t i = 0; i < specials.size(); ++i) c[i * 13 + j] = specials[i];
      columns.push_back(std::move(c));
    }
    std::vector<float> row_major(n_rows * n_cols), col_major(n_rows * n_cols);
    for (std::size_t j = 0; j < n_cols; ++j)
      for (std::size_t r = 0; r < n_rows; ++r) {
        row_major[r * n_cols + j] = columns[j][r];
        col_major[j * n_rows + r] = columns[j][r];
      }
    std::vector<std::vector<std::uint8_t>> want;
    for (std::size_t j = 0; j < n_cols; ++j) want.push_back(*bin_column(columns[j], grids[j]));
    for (const bool rm : {true, false}) {
      const RawRows rows{rm ? row_major : col_major, n_rows, n_cols, rm};
      for (std::size_t width : {std::size_t{1}, std::size_t{4}}) {
        auto pool = parallel::build_pool(width);
        ASSERT_TRUE(pool);
        auto coder = parallel::install(**pool, [&] { return RowBlockCoder::make(grids, rows); });
        ASSERT_TRUE(coder) << error_text(coder);
        for (std::size_t block : {std::size_t{1}, std::size_t{777}, std::size_t{4096}}) {
          // 99 marks cells not yet written. The four small grids have at most 10 bins, so a 99
          // left in their columns shows a row that no block covered.
          std::vector<std::vector<std::uint8_t>> got(n_cols, std::vector<std::uint8_t>(n_rows, 99));
          std::vector<std::uint8_t*> at(n_cols);
          for (std::size_t r0 = 0; r0 < n_rows; r0 += block) {
            // The coder writes a block from the start of its output pointers, so these have to
            // move on with r0.
            for (std::size_t j = 0; j < n_cols; ++j) at[j] = got[j].data() + r0;
            // The last block is cut to the rows that are left: with 5000 rows and blocks of 777 it
            // starts at row 4662 and has 338 rows.
            ASSERT_TRUE(coder->code(r0, std::min(block, n_rows - r0), at.data()));
          }
          EXPECT_EQ(got, want) << n_rows << " rows, row-major " << rm << ", width " << width << ", block " << block;
        }
      }
    }
  }
}

// Blocks past the rows and rows that do not fill their grids are refused.
TEST(RowBlockCoder, RefusesBlocksAndRowsThatDoNotFit) {
  const std::vector<BorderGrid> grids{BorderGrid{{0.5f}, 3, 0}, BorderGrid{{0.5f}, 3, 0}};
  const std::vector<float> values(10, 1.0f);
  // Ten values are more than the 8 that 4 rows of 2 columns need. In the next call the size fits,
  // but there is one column for two grids.
  EXPECT_EQ(error_text(RowBlockCoder::make(grids, RawRows{values, 4, 2, true})),
            "internal bug: row coder: rows do not match their grids");
  EXPECT_EQ(error_text(RowBlockCoder::make(grids, RawRows{values, 10, 1, true})),
            "internal bug: row coder: rows do not match their grids");
  auto coder = RowBlockCoder::make(grids, RawRows{values, 5, 2, true});
  ASSERT_TRUE(coder);
  std::vector<std::uint8_t> a(8), b(8);
  std::uint8_t* at[] = {a.data(), b.data()};
  // Rows 3 to 5 run one past the last row, which is 4, while the next call ends exactly on it and
  // is accepted.
  EXPECT_EQ(error_text(coder->code(3, 3, at)), "internal bug: row coder: block escaped the rows");
  EXPECT_EQ(error_text(coder->code(3, 2, at)), "ok");
}

}  // namespace
}  // namespace vostrel
