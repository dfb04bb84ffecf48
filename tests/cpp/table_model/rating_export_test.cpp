// The rating export: a fitted model's bank rebuilt row by row from the record
// alone, the rating basis, relativities, ordering, and the exported axis levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "cat/encoder_grid.hpp"
#include "explain/phases_fixture.hpp"
#include "table_model/rating_export.hpp"
#include "table_model/rating_levels.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;
using test::support_of;

// ---- a fitted model with a three-way interaction and NaNs in column 0 ----

struct FittedBank {
  // Holds both the raw columns and the binned design. The record is replayed on raw values while
  // the model is scored on bins, so the two must describe the same rows.
  test::Data data;
  Model model;
  TableBank bank;
};

// Fits 60 trees to 2000 synthetic rows and turns them into tables under the given measure. The
// seed is fixed, so the same arguments give the same data. max_order caps how many features one
// effect may combine and so decides whether factored effects appear.
FittedBank fitted_bank(std::uint8_t max_order, RefMeasure measure = RefMeasure::product_marginals(1.0f)) {
  FittedBank f;
  const std::size_t n = 2000;
  std::mt19937_64 gen(2027);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  f.data.x.assign(5, std::vector<float>(n));
  f.data.y.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Each row draws five features and then one noise term from the same generator. Changing the
    // order or number of draws changes all later data.
    for (auto& col : f.data.x) col[r] = normal(gen);
    // Overwriting after the draw keeps the random sequence unchanged. Rows 0, 9, 18 and so on up
    // to 1998 lose their value, 223 in all.
    if (r % 9 == 0) f.data.x[0][r] = std::nanf("");
    // A missing x0 counts as 1 in the target, so missingness carries signal and the missing cell
    // of the tables matters to the score.
    const float x0 = std::isnan(f.data.x[0][r]) ? 1.0f : f.data.x[0][r];
    // The product of columns 1, 2 and 3 cannot be written as a sum of pair effects, which pushes
    // the trees towards a three-way interaction.
    f.data.y[r] = x0 + 2.0f * f.data.x[1][r] * f.data.x[2][r] * f.data.x[3][r] + 0.5f * f.data.x[4][r] +
                  0.1f * normal(gen);
  }
  std::vector<std::span<const float>> cols(f.data.x.begin(), f.data.x.end());
  BinningConfig bc;
  // Eight value bins plus the missing cell give the 9 cells that the basis error text below
  // expects for axis 0.
  bc.max_bin = 8;
  f.data.design = build_fit_columns(cols, std::nullopt, bc, 0).value();
  BoostConfig c;
  c.n_trees = 60;
  c.learning_rate = 0.3f;
  FitInputs in = test::inputs_for(SingleOutputLoss::SquaredError, 7);
  in.interaction.max_depth = 4;
  in.interaction.max_order = max_order;
  auto fit = fit_ensemble(c, f.data.design, f.data.y, in, {});
  EXPECT_TRUE(fit.has_value()) << (fit ? "" : to_string(fit.error()));
  f.model = std::move(fit->model);
  auto phases = test::run_phases(f.model, f.data.design, measure, test::policy_of(OverflowPolicy::Mode::Error));
  EXPECT_TRUE(phases.has_value()) << (phases ? "" : to_string(phases.error()));
  f.bank = std::move(phases->bank);
  return f;
}

// The fit is slow enough to share: the static is built on first use and reused by later tests. It
// is handed out as const because a change would leak into them.
const FittedBank& three_way() {
  static const FittedBank f = fitted_bank(4);
  return f;
}

// The link is a separate argument and is not read from the schema's objective, so one fitted bank
// can be exported under several links.
Result<RatingExport> export_of(const FittedBank& f, const TableBank& bank, Link link = Link::Identity,
                               const std::optional<RatingBasis>& basis = std::nullopt) {
  return build_rating_export(bank, link, f.model.mode, f.model.schema, f.model.provenance,
                             f.model.schema.cat_encoders, basis);
}

// A value's cell on an exported numeric axis: NaN 0, else 1 + borders strictly below.
std::uint64_t cell_of(const RatingAxis& axis, float x) {
  if (std::isnan(x)) return 0;
  // The comparison is strict, so a value equal to a border stays in the lower cell. With borders
  // 0.5 and 1.5, the values 0.5, 1.0 and 2.0 land in cells 1, 2 and 3.
  return 1 + static_cast<std::uint64_t>(
                 std::count_if(axis.borders.begin(), axis.borders.end(), [&](float b) { return b < x; }));
}

// One row's score from the record alone.
double rebuild_row(const RatingExport& e, const test::Data& d, std::size_t r) {
  double s = e.f0;
  for (const RatingTable& t : e.tables) {
    std::uint64_t flat = 0;
    // The flat index is row-major, with the last axis varying fastest. For shape 3 by 3, cells (2,
    // 1) give 2 * 3 + 1 = 7. Each axis names its own raw column, so the lookup does not depend on
    // the table's position.
    for (std::size_t k = 0; k < t.axes.size(); ++k) flat = flat * t.shape[k] + cell_of(t.axes[k], d.x[t.axes[k].raw][r]);
    s += t.values[flat];
  }
  for (const RatingFactored& f : e.factored) {
    for (const RatingBox& box : f.boxes) {
      std::size_t k = 0;
      for (std::size_t j = 0; j < f.feature_set.size(); ++j) {
        const float x = d.x[f.feature_set[j].value][r];
        // Bit j is set when feature j goes left, at or below its threshold; a NaN follows the
        // box's own missing flag instead. Left on features 0 and 2 but right on 1 gives octant 1 +
        // 4 = 5.
        if (std::isnan(x) ? box.missing_left[j] : x <= box.thresholds[j]) k |= std::size_t{1} << j;
      }
      // Each box contributes to each row, whichever side of the thresholds the row falls on.
      s += box.octants[k];
    }
  }
  return s;
}

// The design is stored by column, while raw_score_row wants the bins of one row side by side.
std::vector<std::uint8_t> row_bins(const BinnedMatrix& x, std::size_t r) {
  std::vector<std::uint8_t> row(x.columns.size());
  for (std::size_t a = 0; a < row.size(); ++a) row[a] = x.columns[a][r];
  return row;
}

void expect_rows_rebuilt(const FittedBank& f, const RatingExport& e) {
  for (std::size_t r = 0; r < f.data.design.n_rows; ++r) {
    // raw_score_row leaves out the intercept, so it is added before comparing with the rebuilt
    // score, which starts from f0.
    const double score = raw_score_row(f.model, row_bins(f.data.design, r)).value() + f.model.f0;
    // The tolerance grows with the score: a score of 9 allows 1e-4. The assertion stops at the
    // first bad row instead of reporting up to 2000.
    ASSERT_NEAR(rebuild_row(e, f.data, r), score, 1e-5 * (1.0 + std::fabs(score))) << "row " << r;
  }
}

TEST(RatingExportFitted, EveryRowRebuildsFromTheRecordAlone) {
  const FittedBank& f = three_way();
  auto e = export_of(f, f.bank);
  ASSERT_TRUE(e.has_value()) << to_string(e.error());
  // Picks the widest dense table by the size of its feature set.
  const std::size_t max_order =
      std::max_element(f.bank.tables.begin(), f.bank.tables.end(), [](auto& a, auto& b) { return a.u.size() < b.u.size(); })
          ->u.size();
  ASSERT_GE(max_order, 3u) << "the fit must carry a three-way interaction";
  expect_rows_rebuilt(f, *e);
  EXPECT_EQ(e->format_version, 1u);
  EXPECT_EQ(max_order, 4u);
  EXPECT_EQ(e->schema_version, 4u);
  EXPECT_TRUE(e->mode.exact);
  EXPECT_EQ(e->reference_measure, RefMeasure::product_marginals(1.0f));
  EXPECT_EQ(e->f0, f.bank.f0);
  // Relativities are given for a log link; this export uses the identity link.
  EXPECT_FALSE(e->tables.front().relativities.has_value());
  ASSERT_EQ(e->tables.size(), f.bank.tables.size());
  for (std::size_t i = 0; i < e->tables.size(); ++i) {
    const RatingTable& t = e->tables[i];
    double mass = 0.0;
    for (double v : t.support) mass += v;
    // The support of each table adds up to the 2000 rows, missing values included, since each row
    // falls in exactly one cell. These are whole numbers, so exact equality holds.
    EXPECT_EQ(mass, 2000.0);
    EXPECT_EQ(t.values.size(), shape_cell_count(t.shape));
    EXPECT_EQ(t.feature_names.size(), t.feature_set.size());
    EXPECT_EQ(t.feature_names[0], f.model.schema.feature_names[t.feature_set[0].value]);
    if (i > 0) {
      const RatingTable& prev = e->tables[i - 1];
      // Tables come in descending order of sobol, with equal shares settled by ascending feature
      // set, which makes the order fully determined.
      EXPECT_TRUE(prev.sobol > t.sobol || (prev.sobol == t.sobol && prev.feature_set < t.feature_set)) << i;
    }
  }
  // A positive leading share shows that the ordering above was not checked on zeros alone.
  EXPECT_GT(e->tables.front().sobol, 0.0);
}

TEST(RatingExportFitted, SchemaVersionsFollowTheBank) {
  // With effects limited to pairs nothing is left to factor, so the record gets the lower schema
  // version and must still rebuild each row.
  const FittedBank pairs = fitted_bank(2);
  auto e = export_of(pairs, pairs.bank);
  ASSERT_TRUE(e.has_value()) << to_string(e.error());
  EXPECT_TRUE(e->factored.empty());
  EXPECT_EQ(e->schema_version, 2u);
  expect_rows_rebuilt(pairs, *e);
  // Same data and order limit as before, so the version change comes from the reference measure
  // alone.
  const FittedBank exposure = fitted_bank(2, RefMeasure::exposure_marginals(0.01f));
  auto ex = export_of(exposure, exposure.bank);
  ASSERT_TRUE(ex.has_value()) << to_string(ex.error());
  EXPECT_EQ(ex->schema_version, 6u);
  EXPECT_EQ(ex->reference_measure, RefMeasure::exposure_marginals(0.01f));
}

TEST(RatingExportFitted, BasisRebasesAndKeepsEveryPrediction) {
  const FittedBank& f = three_way();
  const auto pair = std::find_if(f.bank.tables.begin(), f.bank.tables.end(),
                                 [](const EffectTable& t) { return t.u == support_of({0, 1}); });
  ASSERT_NE(pair, f.bank.tables.end());
  // Flat index 0 is cell (0, 0), the reference cell chosen below. The old value is kept because
  // the exported f0 must absorb it.
  const double old = pair->values.get_flat(0).value();
  RatingBasis basis{{RatingReference{{0, 1}, {0, 0}}, RatingReference{{0, 1}, {1, 1}}}};  // the second is ignored
  auto e = export_of(f, f.bank, Link::Identity, basis);
  ASSERT_TRUE(e.has_value()) << to_string(e.error());
  const auto t = std::find_if(e->tables.begin(), e->tables.end(),
                              [](const RatingTable& t) { return t.feature_set == support_of({0, 1}); });
  // Rebasing subtracts the reference cell's value from the whole table, so the reference itself
  // becomes exactly zero.
  EXPECT_EQ(t->values[0], 0.0);
  // What the table loses the intercept gains, which is why predictions do not move.
  EXPECT_EQ(e->f0, f.bank.f0 + old);
  // Subtracting a constant does not change a variance, so the shares and the table order survive a
  // rebase.
  EXPECT_EQ(t->variance, pair->variance);
  expect_rows_rebuilt(f, *e);

  // The three refusals cover a wrong number of coordinates, a feature set with no table, and a
  // coordinate beyond its axis. The last message names the axis and its size.
  expect_error(export_of(f, f.bank, Link::Identity, RatingBasis{{RatingReference{{0, 1}, {0, 0, 0}}}}).error(),
               ErrorKind::ShapeMismatch, "rating basis for order-2 table has 3 coordinates");
  expect_error(export_of(f, f.bank, Link::Identity, RatingBasis{{RatingReference{{7}, {0}}}}).error(),
               ErrorKind::InvalidConfig, "rating basis references support [7] not present in the bank");
  expect_error(export_of(f, f.bank, Link::Identity, RatingBasis{{RatingReference{{0, 1}, {99, 0}}}}).error(),
               ErrorKind::InvalidInput, "rating basis coordinate 99 is outside axis 0 (9 cells) of table [0, 1]");

  auto logged = export_of(f, f.bank, Link::Log);
  ASSERT_TRUE(logged.has_value()) << to_string(logged.error());
  for (const RatingTable& t : logged->tables) {
    ASSERT_TRUE(t.relativities.has_value());
    // The relativities are taken from the exported values, so under a basis they are relative to
    // the reference cell.
    for (std::size_t i = 0; i < t.values.size(); ++i) EXPECT_EQ((*t.relativities)[i], std::exp(t.values[i]));
  }
}

// ---- hand-made banks ----

AxisId numeric_axis(std::uint32_t raw, std::uint32_t cells) {
  AxisId a = test::plain_axis(raw, cells);
  // An axis with n cells has n - 2 borders, since one cell is for missing values and b borders
  // split the rest into b + 1. Five cells give 0.5, 1.5 and 2.5. Writing k + 2 < cells avoids an
  // unsigned wrap when cells is below 2.
  for (std::uint32_t k = 0; k + 2 < cells; ++k) a.borders.push_back(static_cast<float>(k) + 0.5f);
  return a;
}

// raws and cells run in parallel, and values must hold one entry per cell in row-major order. The
// variance is taken as given, not computed from the values, so a test can set shares and sorting
// directly.
EffectTable table_of(std::vector<std::uint32_t> raws, std::vector<std::uint32_t> cells, std::vector<double> values,
                     double variance) {
  EffectTable t;
  std::vector<std::uint64_t> extents;
  for (std::size_t k = 0; k < raws.size(); ++k) {
    t.u.push_back(FeatureId{raws[k]});
    t.axes.push_back(numeric_axis(raws[k], cells[k]));
    extents.push_back(cells[k]);
  }
  t.values = Tensor::from_values(extents, std::move(values)).value();
  // The support is all zeros: these tables come from no rows.
  t.support = Tensor::zeros(extents).value();
  t.variance = variance;
  return t;
}

struct HandMade {
  // The parts are held by value, so a test can copy the whole case, break one part and export it
  // again.
  TableBank bank;
  ModelSchema schema;
  std::vector<AxisProvenance> provenance;

  Result<RatingExport> run(Link link = Link::Identity, const std::optional<RatingBasis>& basis = std::nullopt,
                           ExactnessMode mode = {}) const {
    // Taking the link, basis and mode as arguments lets a test vary them without editing the bank.
    return build_rating_export(bank, link, mode, schema, provenance, schema.cat_encoders, basis);
  }
};

// Tables [0], [0, 1], [1] of equal variance, and a factored effect on [0, 1, 2].
HandMade hand_made() {
  HandMade h;
  h.bank.f0 = 0.5;
  // Cell (i, j) of the pair holds 1 + 3i + j, so a wrong index shows up as a wrong number.
  h.bank.tables = {table_of({0}, {3}, {0.1, -0.2, 0.3}, 1.0), table_of({0, 1}, {3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 1.0),
                   table_of({1}, {3}, {0.0, 0.4, -0.4}, 1.0)};
  std::mt19937_64 gen(3);
  FactoredEffect fe = test::random_effect(gen, {0, 1, 2}, {3, 3, 4}, 2);
  // Replaces the axes of the random effect with numeric ones that have borders. The cell counts
  // must match the extents 3, 3 and 4 it was made with.
  for (std::uint32_t j = 0; j < 3; ++j) fe.axes[j] = numeric_axis(j, j == 2 ? 4 : 3);
  // Brings the total variance to 1 + 1 + 1 + 0.5 = 3.5, the divisor in the expected shares.
  fe.variance = 0.5;
  h.bank.factored = {fe};
  for (std::uint32_t r = 0; r < 3; ++r) {
    h.provenance.push_back(AxisProvenance{r, AxisKind::numeric()});
    h.schema.feature_names.push_back("x" + std::to_string(r));
  }
  // Differs on purpose from the default link of run, so a test can tell which of the two the
  // record reports.
  h.schema.objective.link = Link::Log;
  return h;
}

TEST(RatingExport, OrderOfChecksAndTheirTexts) {
  const HandMade h = hand_made();
  // The mode's reason becomes the error text unchanged.
  expect_error(h.run(Link::Identity, std::nullopt, ExactnessMode{false, "model was soup-averaged"}).error(),
               ErrorKind::ExactnessFirewall, "model was soup-averaged");
  HandMade joint = h;
  joint.bank.w = RefMeasure::joint();
  // Reported before a bad basis.
  expect_error(joint.run(Link::Identity, RatingBasis{{RatingReference{{7}, {0}}}}).error(), ErrorKind::InvalidInput,
               "joint variance shares require aligned rows: call measure_joint_variance before export");
  // Once the total variance under the joint measure is set, the same bank exports.
  joint.bank.joint_total_variance = 2.5;
  EXPECT_TRUE(joint.run().has_value());
  HandMade both = h;
  // A dense table over [0, 1, 2] now stands beside the factored effect on the same features. The
  // basis is refused all the same, because the factored part has no single cell to rebase.
  both.bank.tables.push_back(table_of({0, 1, 2}, {3, 3, 4}, std::vector<double>(36, 0.0), 0.0));
  expect_error(both.run(Link::Identity, RatingBasis{{RatingReference{{0, 1, 2}, {0, 0, 0}}}}).error(),
               ErrorKind::InvalidConfig, "rating basis cannot rebase factored high-order effect [0, 1, 2]");
  HandMade no_name = h;
  // Raw 2 is used by the factored effect alone, so this also shows that factored effects have
  // their names looked up.
  no_name.schema.feature_names.pop_back();
  expect_error(no_name.run().error(), ErrorKind::ShapeMismatch, "schema missing feature name for raw 2");
  HandMade no_axis = h;
  no_axis.provenance.pop_back();
  expect_error(no_axis.run().error(), ErrorKind::ShapeMismatch, "raw feature 2 has no axis in provenance");
}

TEST(RatingExport, RecordFieldsOrderingAndFactoredBoxes) {
  const HandMade h = hand_made();
  auto e = h.run();
  ASSERT_TRUE(e.has_value()) << to_string(e.error());
  EXPECT_EQ(e->schema_version, 4u);  // a factored effect
  EXPECT_EQ(e->objective, h.schema.objective);
  // The record's link is the one passed in, while the objective keeps the schema's log link.
  EXPECT_EQ(e->link, Link::Identity);
  ASSERT_EQ(e->tables.size(), 3u);
  EXPECT_EQ(e->tables[0].feature_set, support_of({0}));  // equal shares: by feature set
  EXPECT_EQ(e->tables[1].feature_set, support_of({0, 1}));
  EXPECT_EQ(e->tables[2].feature_set, support_of({1}));
  // The share is the table's variance over the total of 3.5, in which the factored effect counts
  // too.
  EXPECT_EQ(e->tables[0].sobol, 1.0 / 3.5);
  EXPECT_EQ(e->tables[1].values, h.bank.tables[1].values.to_dense().value());
  EXPECT_EQ(e->tables[1].axes[1].borders, (std::vector<float>{0.5f}));
  EXPECT_FALSE(e->tables[1].axes[1].levels.has_value());
  EXPECT_FALSE(e->tables[1].se_band.has_value());
  ASSERT_EQ(e->factored.size(), 1u);
  EXPECT_EQ(e->factored[0].boxes, export_factored_effects(h.bank.factored[0]).value());
  EXPECT_EQ(e->factored[0].feature_names, (std::vector<std::string>{"x0", "x1", "x2"}));
  EXPECT_EQ(e->factored[0].sobol, 0.5 / 3.5);

  // A larger share sorts first; the bank itself is not reordered.
  HandMade skew = h;
  // The total becomes 1 + 1 + 4 + 0.5 = 6.5, so this table's share of about 0.62 beats the 0.15 of
  // the other two.
  skew.bank.tables[2].variance = 4.0;
  skew.bank.tables[2].se_band = SeBand{Tensor::from_values(std::vector<std::uint64_t>{3}, {1, 2, 3}).value()};
  auto s = skew.run();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->tables[0].feature_set, support_of({1}));
  // The band was set on the last table of the bank and is found on the first table of the record,
  // so it moves with its table in the sort.
  EXPECT_EQ(s->tables[0].se_band, (std::vector<double>{1, 2, 3}));
}

TEST(RatingExport, RelativitiesIntercepts) {
  HandMade h = hand_made();
  // The reference cell (0, 0) of the pair holds 1. Rebasing turns it into 0 with relativity exp(0)
  // = 1, and the intercept rises from 0.5 to 1.5.
  auto e = h.run(Link::Log, RatingBasis{{RatingReference{{0, 1}, {0, 0}}}});
  ASSERT_TRUE(e.has_value()) << to_string(e.error());
  const RatingTable& pair = e->tables[1];
  EXPECT_EQ(pair.values[0], 0.0);
  EXPECT_EQ((*pair.relativities)[0], 1.0);
  EXPECT_EQ(e->f0, 1.5);
  HandMade big = h;
  // exp overflows a double a little above 709, so a component of 800 has no finite relativity.
  big.bank.tables[0].values = Tensor::from_values(std::vector<std::uint64_t>{3}, {0.0, 800.0, 0.0}).value();
  expect_error(big.run(Link::Log).error(), ErrorKind::InvalidInput,
               "rating relativity cannot represent exp(component); use raw values");
  // The same bank exports under the identity link, because no exponential is taken.
  auto identity = big.run(Link::Identity);
  ASSERT_TRUE(identity.has_value());
  EXPECT_FALSE(identity->tables[0].relativities.has_value());
  HandMade low = h;
  // exp(-800) underflows to zero, and a zero base could not be multiplied back into a prediction.
  low.bank.f0 = -800.0;
  expect_error(low.run(Link::Log).error(), ErrorKind::InvalidInput,
               "rating intercept exponential cannot be represented; use raw values");
  // The intercept is not exponentiated on its own under a logit link, so the same bank passes.
  EXPECT_TRUE(low.run(Link::Logit).has_value());
  // A subnormal relativity is still a relativity.
  EXPECT_TRUE(next_rating_relativity(-740.0).has_value());
  EXPECT_FALSE(next_rating_relativity(std::nan("")).has_value());
}

TEST(RatingExport, BandedAndSparseReferences) {
  HandMade h = hand_made();
  // Axis 1 of the pair banded: merged cells [0, 1, 2] -> bands [0, 1, 1] stored over 2 bands.
  EffectTable& pair = h.bank.tables[1];
  // The map is indexed by merged cell and gives the band that is stored. The extents of values and
  // support must shrink to the band count with it.
  pair.axes[1].band_of = std::vector<std::uint32_t>{0, 1, 1};
  pair.axes[1].cells = 2;
  pair.values = Tensor::sparse_zeros(std::vector<std::uint64_t>{3, 2}).value();
  // This is the one stored entry; the other five cells read as zero.
  ASSERT_TRUE(pair.values.set(std::vector<std::uint64_t>{2, 1}, 4.0).has_value());
  pair.support = Tensor::sparse_zeros(std::vector<std::uint64_t>{3, 2}).value();
  // Basis coordinates count merged cells, not bands. Cell 2 on axis 1 maps to band 1, so the
  // reference is the stored 4.
  auto e = h.run(Link::Identity, RatingBasis{{RatingReference{{0, 1}, {2, 2}}}});
  ASSERT_TRUE(e.has_value()) << to_string(e.error());
  // Subtracting 4 also reaches the cells that were never stored, so the export is fully dense: 0 -
  // 4 = -4 in five cells and 4 - 4 = 0 at the reference.
  EXPECT_EQ(e->tables[1].values, (std::vector<double>{-4, -4, -4, -4, -4, 0}));
  EXPECT_EQ(e->tables[1].support, std::vector<double>(6, 0.0));
  // The intercept takes over the reference value: 0.5 + 4 = 4.5.
  EXPECT_EQ(e->f0, 4.5);
  EXPECT_EQ(e->tables[1].axes[1].cells, 2u);
  EXPECT_TRUE(e->tables[1].axes[1].borders.empty());  // the band does not change at border 0
  // The limit in the message is the 3 merged cells, although the axis stores 2 bands.
  expect_error(h.run(Link::Identity, RatingBasis{{RatingReference{{0, 1}, {0, 3}}}}).error(),
               ErrorKind::InvalidInput, "rating basis coordinate 3 is outside axis 1 (3 cells) of table [0, 1]");
}

// ---- exported axis levels ----

struct LevelCase {
  CatEncoderStore store;
  // One entry per model axis, so raw 2 appears twice, once for each of its channels.
  std::vector<AxisProvenance> provenance;
  std::vector<std::string> names;
};

// Raw 0 numeric (axis 0), raw 1 one categorical channel (axis 1), raw 2 two channels (axes 2, 3).
LevelCase level_case() {
  LevelCase c;
  c.provenance = {AxisProvenance{0, AxisKind::numeric()},
                  AxisProvenance{1, AxisKind::categorical_ts(TsEncodingId{0})},
                  AxisProvenance{2, AxisKind::categorical_ts(TsEncodingId{0})},
                  AxisProvenance{2, AxisKind::categorical_ts(TsEncodingId{2})}};
  c.names = {"age", "region", "brand", "brand_count"};
  // The rare level pools several original categories under one reserved label; members keeps their
  // names for the export.
  CatLevel rare = test::level(std::string(kCatRareLabel), 0.5f, 2);
  rare.members = {"u", "v"};
  c.store.encoders = {test::encoder(1, 0, {test::level("a", 0.25f, 1), rare, test::level("b", 0.75f, 3)}, 0.4f)};
  // These land at positions 1 and 2 of the store, behind the encoder of raw 1. The joint-axis test
  // picks them up by those positions.
  for (CatEncoder& e : test::two_channel_encoders(2)) c.store.encoders.push_back(e);
  return c;
}

Result<RatingAxis> levels_of(const LevelCase& c, const AxisId& axis) {
  return export_levels(axis, c.names, c.provenance, c.store);
}

TEST(ExportLevels, NumericAndBandedAxes) {
  const LevelCase c = level_case();
  AxisId age = numeric_axis(0, 5);
  auto plain = levels_of(c, age);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->name, "age");
  EXPECT_EQ(plain->borders, age.borders);
  EXPECT_EQ(plain->cells, 5u);
  EXPECT_FALSE(plain->levels.has_value());
  EXPECT_FALSE(plain->default_cell.has_value());
  struct Band {
    // One band per merged cell, the missing cell first.
    std::vector<std::uint32_t> map;
    // An empty list means that no border separates two bands. nullopt means that the map cannot be
    // written as cuts at all.
    std::optional<std::vector<float>> cut;
  };
  // Border i lies between merged cells i + 1 and i + 2. In the first map the band changes between
  // cells 2 and 3, so border 1, at 1.5, is kept. The second map goes from band 2 back to 1, which
  // no set of cuts can express.
  for (const Band& b : std::vector<Band>{{{0, 1, 1, 2, 2}, std::vector<float>{1.5f}},
                                         {{0, 2, 1, 2, 2}, std::nullopt},
                                         {{0, 1, 1, 1, 1}, std::vector<float>{}},
                                         {{0, 1, 2, 3}, std::nullopt}}) {  // wrong length
    AxisId banded = age;
    banded.band_of = b.map;
    banded.cells = 3;
    EXPECT_EQ(merged_axis_cut_borders(banded), b.cut);
    // Without usable cuts the axis keeps its full borders; an empty cut list is a valid answer and
    // is exported as empty.
    EXPECT_EQ(levels_of(c, banded)->borders, b.cut.value_or(age.borders));
    EXPECT_EQ(levels_of(c, banded)->cells, 3u);
  }
}

TEST(ExportLevels, SingleChannelLevelsRareLabelsAndDefaults) {
  LevelCase c = level_case();
  AxisId region;
  region.raw = 1;
  region.borders = {0.25f, 0.5f};  // "a" sits on border 0, the rare level on border 1
  region.cells = 4;
  auto got = levels_of(c, region);
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  ASSERT_EQ(got->levels->size(), 3u);
  EXPECT_EQ((*got->levels)[0], (RatingLevel{"a", 1, {"a"}, false}));
  // The reserved label is shown as "<rare>", and the synthetic flag tells it apart from a real
  // category.
  EXPECT_EQ((*got->levels)[1], (RatingLevel{"<rare>", 2, {"u", "v"}, true}));
  EXPECT_EQ((*got->levels)[2], (RatingLevel{"b", 3, {"b"}, false}));
  EXPECT_EQ(got->default_cell, 2u);  // base 0.4 lies in (0.25, 0.5]

  AxisId no_borders;
  no_borders.raw = 1;
  no_borders.cells = 2;
  auto flat = levels_of(c, no_borders);
  ASSERT_TRUE(flat.has_value());
  // Without borders the one value cell, next to the missing cell, takes each level.
  for (const RatingLevel& l : *flat->levels) EXPECT_EQ(l.cell, 1u);
  EXPECT_EQ(flat->default_cell, 1u);

  AxisId banded = region;
  banded.band_of = std::vector<std::uint32_t>{0, 1, 1, 0};
  banded.cells = 2;
  // "b" falls in merged cell 3, which this map sends to band 0: exported cells are bands, not
  // merged cells.
  EXPECT_EQ((*levels_of(c, banded)->levels)[2].cell, 0u);
  // "a" in merged cell 1 still fits the two-entry map. The rare level in cell 2 is the first
  // outside it, hence the cell in the message.
  banded.band_of = std::vector<std::uint32_t>{0, 1};
  expect_error(levels_of(c, banded).error(), ErrorKind::Internal, "merged cell 2 outside the band map of raw 1");

  // A real category is now called "<rare>". The pooled level then keeps its reserved label, so the
  // two stay distinct in the export.
  c.store.encoders[0].levels[0].label = "<rare>";
  // An encoder with a NaN base sends unknown categories to the missing cell, so the default cell
  // becomes 0.
  c.store.encoders[0].base = std::nanf("");
  auto clash = levels_of(c, region);
  ASSERT_TRUE(clash.has_value());
  EXPECT_EQ((*clash->levels)[0].label, "<rare>");
  EXPECT_FALSE((*clash->levels)[0].synthetic);
  EXPECT_EQ((*clash->levels)[1].label, kCatRareLabel);
  EXPECT_TRUE((*clash->levels)[1].synthetic);
  EXPECT_EQ(clash->default_cell, 0u);

  // The provenance still points to the encoder removed here, so the lookup by encoding and raw
  // feature fails.
  c.store.encoders.erase(c.store.encoders.begin());
  expect_error(levels_of(c, region).error(), ErrorKind::Internal,
               "categorical encoder TsEncodingId(0) for raw feature 1 not found");
  AxisId wide = region;
  wide.cells = 70000;
  // Restores the encoder, so the cell count, too large for 16 bits, is the only thing left to
  // refuse.
  c = level_case();
  expect_error(levels_of(c, wide).error(), ErrorKind::Internal, "axis cell count exceeded u16 building level export");
}

TEST(ExportLevels, JointAxesAreRebuiltFromTheChannelEncoders) {
  const LevelCase c = level_case();
  BorderGrid g0 = validate_cat_encoder(c.store.encoders[1]).value();
  BorderGrid g2 = validate_cat_encoder(c.store.encoders[2]).value();
  // The grids are indexed by model axis. The first two are placeholders, since the joint axis
  // reads axes 2 and 3 alone.
  std::vector<BorderGrid> grids = {BorderGrid{}, BorderGrid{}, g0, g2};
  const JointCategoricalAxis joint =
      build_joint_categorical_axis(FeatureId{2}, {JointChannel{2, TsEncodingId{0}}, JointChannel{3, TsEncodingId{2}}},
                                   grids, c.store.encoders)
          .value();
  AxisId brand;
  brand.raw = 2;
  brand.cells = joint.n_cells;
  // These are the encoding ids of the two channels, in the same order as the JointChannel list
  // above.
  brand.joint_channels = std::vector<std::uint8_t>{0, 2};
  auto got = levels_of(c, brand);
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  EXPECT_EQ(got->name, "brand");
  // A joint cell stands for a combination of channel bins, not an interval, so there are no
  // borders to export.
  EXPECT_TRUE(got->borders.empty());
  ASSERT_EQ(got->levels->size(), joint.label_cells.size());
  for (std::size_t i = 0; i < joint.label_cells.size(); ++i) {
    EXPECT_EQ((*got->levels)[i].label, joint.label_cells[i].first);
    EXPECT_EQ((*got->levels)[i].cell, joint.label_cells[i].second);
  }
  // An unknown category gets each channel's base value. Each base is binned on its own channel's
  // grid, and the pair of bins then picks the joint cell.
  std::vector<std::uint8_t> base_bins = {bin_encoding_value(c.store.encoders[1].base, g0.borders).value(),
                                         bin_encoding_value(c.store.encoders[2].base, g2.borders).value()};
  EXPECT_EQ(got->default_cell, joint_cell_of(joint, base_bins).value());

  AxisId wrong = brand;
  // The joint axis is rebuilt from the encoders at export time, so a cell count that disagrees
  // with the table must stop the export; the labels would otherwise point at the wrong cells.
  wrong.cells = joint.n_cells + 1;
  expect_error(levels_of(c, wrong).error(), ErrorKind::Internal,
               str_cat("rebuilt joint categorical axis has ", joint.n_cells, " cells but the exported table has ",
                       joint.n_cells + 1, " for raw feature 2"));

  // The merged grids of a bank: one axis per raw feature in raw order.
  std::vector<BorderGrid> merged = {test::grid({0.5f, 1.5f}), test::grid({0.25f, 0.5f}), BorderGrid{}};
  // The joint feature has no borders, so its grid carries the cell count through n_bins alone.
  merged[2].n_bins = static_cast<std::uint16_t>(joint.n_cells);
  auto axes = export_merged_axis_levels(merged, c.names, c.provenance, c.store);
  ASSERT_TRUE(axes.has_value()) << to_string(axes.error());
  ASSERT_EQ(axes->size(), 3u);
  // Two borders make three value cells, plus one for missing values.
  EXPECT_EQ((*axes)[0].cells, 4u);
  EXPECT_EQ((*axes)[1].levels->size(), 3u);
  EXPECT_EQ((*axes)[2].levels, got->levels);
}

TEST(ExportLevels, BinningEncodingValues) {
  const std::vector<float> borders = {0.0f, 1.0f};
  struct Case {
    float v;
    std::uint8_t bin;
  };
  // Both borders appear as values: 0.0 goes to bin 1 and 1.0 to bin 2, so a value on a border
  // belongs to the bin below it, the same rule as for numeric axes.
  for (const Case& c : std::vector<Case>{{std::nanf(""), 0}, {-1.0f, 1}, {0.0f, 1}, {0.5f, 2}, {1.0f, 2}, {2.0f, 3}}) {
    EXPECT_EQ(bin_encoding_value(c.v, borders).value(), c.bin) << c.v;
  }
  std::vector<float> many(255);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i);
  // The value lies above all 255 borders, so its bin would be 1 + 255 = 256, one more than a u8
  // can hold.
  expect_error(bin_encoding_value(1000.0f, many).error(), ErrorKind::Internal,
               "bin index exceeded u8 (borders.len() > 253?)");
  EXPECT_EQ(level_display_label(kCatRareLabel), "<rare>");
  EXPECT_EQ(level_display_label("x"), "x");
}

}  // namespace
}  // namespace vostrel
