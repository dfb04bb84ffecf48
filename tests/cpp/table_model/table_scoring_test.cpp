// Tables-only serving: the matrix check, raw scores and responses, cell maps,
// cell indices and the multiclass tables scorers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <atomic>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "explain/phases_fixture.hpp"
#include "explain/reweight.hpp"
#include "parallel/interrupt.hpp"
#include "support/interrupt_fixtures.hpp"
#include "support/table_fixtures.hpp"
#include "table_model/multiclass_tables.hpp"
#include "table_model/table_model.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::fixture_table_model;
using test::TableFixtureOptions;

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// Every cell tuple of the three numeric fixture raws (and both channels of the
// joint raw when present), one row each; model bin = merged cell here.
BinnedMatrix fixture_matrix(const TableModel& m) {
  BinnedMatrix x;
  x.grids = m.grids;
  x.provenance = m.provenance;
  x.columns.assign(m.grids.size(), {});
  const bool joint = m.grids.size() == 5;
  for (std::uint8_t a = 0; a < 4; ++a)
    for (std::uint8_t b = 0; b < 3; ++b)
      for (std::uint8_t c = 0; c < 5; ++c) {
        x.columns[0].push_back(a);
        x.columns[1].push_back(b);
        x.columns[2].push_back(c);
        if (joint) {
          x.columns[3].push_back(static_cast<std::uint8_t>((a + c) % 2 + 1));
          x.columns[4].push_back(static_cast<std::uint8_t>((a + c) % 2 + 1));
        }
        ++x.n_rows;
      }
  return x;
}

// f0 plus every effect at a row's merged cells, the scorers' order.
double expected_score(const TableModel& m, std::span<const std::uint32_t> cells) {
  double s = m.bank.f0;
  for (const EffectTable& t : m.bank.tables) s += t.value_at_cells(cells).value();
  for (const FactoredEffect& f : m.bank.factored) s += f.value_at_cells(cells).value();
  return s;
}

std::vector<std::uint32_t> bits_of(std::span<const float> v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

TEST(TablesPredictRaw, EveryRowIsTheBankSumWithAndWithoutCellMapsAtAnyWidth) {
  for (const TableFixtureOptions opt : {TableFixtureOptions{}, TableFixtureOptions{true, true, true, true}}) {
    const TableModel m = fixture_table_model(opt);
    ASSERT_EQ(error_of(m.validate()), "ok");
    const BinnedMatrix x = fixture_matrix(m);
    const auto cells = m.cell_indices(x);
    ASSERT_TRUE(cells.has_value()) << error_of(cells);
    std::vector<float> offset(x.n_rows);
    for (std::size_t i = 0; i < offset.size(); ++i) offset[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
    const CellMaps maps = m.build_cell_maps().value();
    std::vector<std::uint32_t> first;
    for (std::size_t width : {1u, 2u, 8u}) {
      const auto plain = test::at_width(width, [&] { return m.predict_raw(x, offset); });
      const auto mapped = test::at_width(width, [&] { return m.predict_raw(x, offset, &maps); });
      ASSERT_TRUE(plain.has_value()) << error_of(plain);
      ASSERT_TRUE(mapped.has_value()) << error_of(mapped);
      EXPECT_EQ(bits_of(*plain), bits_of(*mapped));
      if (first.empty()) first = bits_of(*plain);
      EXPECT_EQ(bits_of(*plain), first) << "width " << width;
      for (std::size_t r = 0; r < x.n_rows; ++r) {
        // Narrowed first, then the offset added in float32.
        const float want = static_cast<float>(expected_score(m, (*cells)[r])) + offset[r];
        ASSERT_EQ(std::bit_cast<std::uint32_t>((*plain)[r]), std::bit_cast<std::uint32_t>(want)) << r;
      }
    }
  }
}

TEST(TablesPredictRaw, MatrixChecksComeInOrderAndCellIndicesSkipThem) {
  const TableModel m = fixture_table_model();
  const BinnedMatrix good = fixture_matrix(m);
  struct Case {
    const char* name;
    std::function<void(BinnedMatrix&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"columns", [](BinnedMatrix& x) { x.columns.pop_back(); },
       "shape mismatch: matrix has 2 columns, tables model has 3 features"},
      {"last bit", [](BinnedMatrix& x) { x.grids[2].borders[1] = std::nextafter(0.0f, 1.0f); },
       "shape mismatch: matrix grids do not match tables model grids"},
      {"nan border", [](BinnedMatrix& x) { x.grids[0].borders[0] = std::numeric_limits<float>::quiet_NaN(); },
       "shape mismatch: matrix grids do not match tables model grids"},
      {"provenance", [](BinnedMatrix& x) { x.provenance[1].raw = 2; },
       "shape mismatch: matrix provenance does not match tables model provenance"},
      {"kind", [](BinnedMatrix& x) { x.provenance[1].kind = AxisKind::missing(); },
       "shape mismatch: matrix provenance does not match tables model provenance"},
  };
  for (const Case& c : cases) {
    BinnedMatrix x = good;
    c.edit(x);
    EXPECT_EQ(error_of(m.predict_raw(x, std::nullopt)), c.want) << c.name;
    EXPECT_EQ(error_of(m.table_cell_indices(x)), c.want) << c.name;
  }
  // 0.0 and -0.0 are one border to the check.
  BinnedMatrix signed_zero = good;
  signed_zero.grids[2].borders[1] = -0.0f;
  EXPECT_EQ(error_of(m.check_matrix(signed_zero)), "ok");
  // A serve border the merged grid does not use, one bit off: the full check
  // refuses the matrix, cell_indices binds it.
  TableModel wide = m;
  wide.grids[2] = test::fixture_grid({-1.0f, 0.0f, 1.0f, 2.0f});
  BinnedMatrix last_bit = good;
  last_bit.grids[2] = wide.grids[2];
  last_bit.grids[2].borders[3] = std::nextafter(2.0f, 3.0f);
  EXPECT_EQ(error_of(wide.predict_raw(last_bit, std::nullopt)),
            "shape mismatch: matrix grids do not match tables model grids");
  const auto cells = wide.cell_indices(last_bit);
  ASSERT_TRUE(cells.has_value()) << error_of(cells);
  EXPECT_EQ(*cells, m.cell_indices(good).value());
}

TEST(TablesPredictRaw, OffsetLengthAndEmptyMatrix) {
  TableModel m = fixture_table_model();
  m.bank.tables[0].values.shape = {99};  // any scoring would fail on this table
  const BinnedMatrix x = fixture_matrix(m);
  const std::vector<float> short_offset(3, 0.0f);
  EXPECT_EQ(error_of(m.predict_raw(x, short_offset)), "shape mismatch: offset len 3 != n_rows 60");
  BinnedMatrix empty = x;
  for (auto& c : empty.columns) c.clear();
  empty.n_rows = 0;
  const TableModel ok = fixture_table_model();
  const auto r = ok.predict_raw(empty, std::span<const float>{});
  ASSERT_TRUE(r.has_value()) << error_of(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(ok.predict(empty, std::nullopt).value().empty());
}

TEST(TablesPredictRaw, CellMapsOfAnotherModelAreRefused) {
  const TableModel a = fixture_table_model({.joint = true});
  TableModel b = a;
  b.schema.cat_encoders.encoders[1].levels[0].encoding = 0.3f;
  const BinnedMatrix x = fixture_matrix(a);
  const CellMaps maps = a.build_cell_maps().value();
  EXPECT_EQ(error_of(a.predict_raw(x, std::nullopt, &maps)), "ok");
  EXPECT_EQ(error_of(b.predict_raw(x, std::nullopt, &maps)),
            "invalid input: cell maps were built for different grids, provenance, or categorical encoders");
  TableModel c = a;
  c.provenance[4].kind = AxisKind::categorical_ts(TsEncodingId{3});
  BinnedMatrix xc = x;
  xc.provenance = c.provenance;
  EXPECT_EQ(error_of(c.predict_raw(xc, std::nullopt, &maps)),
            "invalid input: cell maps were built for different grids, provenance, or categorical encoders");
}

// The maps name the model whose storage they were built from: an equal copy
// has storage of its own and is refused by every call that takes maps, with
// or without a compiled bank; the model moved elsewhere keeps its maps.
TEST(TablesPredictRaw, CellMapsServeOnlyTheModelTheyWereBuiltFrom) {
  TableModel a = fixture_table_model({.factored = true, .banded = true, .joint = true});
  const BinnedMatrix x = fixture_matrix(a);
  const std::string refused =
      "invalid input: cell maps were built for different grids, provenance, or categorical encoders";
  for (const bool compiled : {false, true}) {
    const CellMaps maps = compiled ? a.build_serve_maps().value() : a.build_cell_maps().value();
    EXPECT_EQ(maps.compiled != nullptr, compiled);
    const TableModel copy = a;
    EXPECT_EQ(error_of(copy.check_cell_maps(maps)), refused);
    EXPECT_EQ(error_of(copy.predict_raw(x, std::nullopt, &maps)), refused);
    EXPECT_EQ(error_of(copy.effect_contributions(x, &maps)), refused);
    EXPECT_EQ(error_of(copy.feature_contributions(copy.bank, x, &maps)), refused);
    EXPECT_EQ(error_of(copy.cell_indices(x, &maps)), refused);
    EXPECT_EQ(error_of(copy.table_cell_indices(x, &maps)), refused);
    TableModel moved = std::move(a);
    EXPECT_EQ(bits_of(moved.predict_raw(x, std::nullopt, &maps).value()),
              bits_of(copy.predict_raw(x, std::nullopt).value()));
    a = std::move(moved);
  }
}

// The maps name one model as it is: a model made later on its very buffers
// (taken over when the first was done with), one whose table's values were
// replaced under the maps (same shape, a buffer of its own) and one edited in
// place and given a fresh serial are other models, refused by every call that
// takes maps, compiled or not; the model as it was keeps its maps.
TEST(TablesPredictRaw, CellMapsRefuseAModelMadeOnTheirBuffersOrEditedUnderThem) {
  const std::string refused =
      "invalid input: cell maps were built for different grids, provenance, or categorical encoders";
  const auto take_over = [](TableModel& from) {
    TableModel to;
    to.bank = std::move(from.bank);
    to.grids = std::move(from.grids);
    to.provenance = std::move(from.provenance);
    to.link = from.link;
    to.mode = from.mode;
    to.schema = std::move(from.schema);
    return to;
  };
  const struct {
    const char* name;
    std::function<TableModel(TableModel&)> edit;  // the model the maps are then given to
    bool accepted;
  } cases[] = {
      {"as it was", [](TableModel& a) { return std::move(a); }, true},
      {"made on its buffers", take_over, false},
      {"a table's values replaced",
       [](TableModel& a) {
         Tensor values = a.bank.tables[1].values;
         for (double& v : std::get<Tensor::Dense>(values.data).values) v += 1.0;
         a.bank.tables[1].values = std::move(values);
         return std::move(a);
       },
       false},
      {"edited in place, a fresh serial",
       [](TableModel& a) {
         a.bank.factored[0].boxes[0].p[0] += 1.0;
         a.serial = {};
         return std::move(a);
       },
       false},
  };
  for (const auto& c : cases) {
    for (const bool compiled : {false, true}) {
      TableModel a = fixture_table_model({.factored = true, .banded = true, .joint = true});
      const BinnedMatrix x = fixture_matrix(a);
      const CellMaps maps = compiled ? a.build_serve_maps().value() : a.build_cell_maps().value();
      const TableModel b = c.edit(a);
      const std::string want = c.accepted ? "ok" : refused;
      EXPECT_EQ(error_of(b.check_cell_maps(maps)), want) << c.name;
      EXPECT_EQ(error_of(b.predict_raw(x, std::nullopt, &maps)), want) << c.name;
      EXPECT_EQ(error_of(b.effect_contributions(x, &maps)), want) << c.name;
      EXPECT_EQ(error_of(b.cell_indices(x, &maps)), want) << c.name;
      if (c.accepted) {
        EXPECT_EQ(bits_of(b.predict_raw(x, std::nullopt, &maps).value()),
                  bits_of(b.predict_raw(x, std::nullopt).value()));
      }
    }
  }
}

// The compiled bank's build is a long call's steps: each factored effect
// compiled, then grouped, a group table's walk at its first tuple and every
// 2^20 box reads, and the bin plan. Raised at any step but the last, the
// build stops at the next with the interrupted error; raised at the last (the
// bin plan, a few microseconds) it ends; never raised, it builds what it
// builds outside a call.
TEST(TablesServeMaps, TheCompiledBankBuildStopsAtItsNextStep) {
  TableModel m = fixture_table_model({.factored = true});
  // 20,000 boxes of random sides: the effect's 60 tuples of cells, each its
  // own group, cost 1.2 M box reads, two steps of the table's walk.
  FactoredEffect& f = m.bank.factored[0];
  const FactoredBox first = f.boxes[0];
  std::uint64_t state = 7;
  const auto next_bit = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return ((state >> 33) & 1u) != 0;
  };
  f.boxes.assign(20000, first);
  for (FactoredBox& box : f.boxes)
    for (std::vector<bool>& low : box.low)
      for (std::size_t c = 0; c < low.size(); ++c) low[c] = next_bit();
  const BinnedMatrix x = fixture_matrix(m);
  const CellMaps outside = m.build_serve_maps().value();
  ASSERT_EQ(compiled_box_reads(m.bank, *outside.compiled), 1u);  // the effect is read from its table
  constexpr std::size_t step = parallel::kStepCheck;
  using test::Check;
  const auto never = test::raising(test::never(), [&] { return m.build_serve_maps(); });
  ASSERT_TRUE(never.result.has_value());
  const std::vector<Check> all(5, Check{step, false});
  EXPECT_EQ(never.observer->checks(), all);
  for (std::size_t k = 0; k + 1 < all.size(); ++k) {
    const auto run = test::raising(test::at_step(k), [&] { return m.build_serve_maps(); });
    EXPECT_EQ(error_of(run.result), test::interrupted_text()) << k;
    std::vector<Check> want(k + 1, Check{step, false});
    want.push_back(Check{step, true});
    EXPECT_EQ(run.observer->checks(), want) << k;
  }
  const auto last = test::raising(test::at_step(all.size() - 1), [&] { return m.build_serve_maps(); });
  ASSERT_TRUE(last.result.has_value());
  const auto plain = bits_of(m.predict_raw(x, std::nullopt).value());
  for (const CellMaps* maps : {&outside, &*never.result, &*last.result}) {
    EXPECT_EQ(compiled_box_reads(m.bank, *maps->compiled), 1u);
    EXPECT_EQ(compiled_bank_bytes(*maps->compiled), compiled_bank_bytes(*outside.compiled));
    EXPECT_EQ(bits_of(m.predict_raw(x, std::nullopt, maps).value()), plain);
  }
}

BinnedMatrix repeated_rows(const BinnedMatrix& x, std::uint32_t n_rows);

// One set of serve maps, its bank compiled once, shared by several threads and
// every call that reads the bank, at one row and at many (where the call
// tabulates factored effects of its own): each result equals the call without
// maps, which builds and compiles everything for itself.
TEST(TablesServeMaps, OneCompiledBankServesEveryCallAndThreadAsAFreshCompile) {
  for (const TableFixtureOptions opt : {TableFixtureOptions{.factored = true},
                                        TableFixtureOptions{true, true, true, true}}) {
    const TableModel m = fixture_table_model(opt);
    const CellMaps serve = m.build_serve_maps().value();
    ASSERT_NE(serve.compiled, nullptr);
    EXPECT_GT(compiled_bank_bytes(*serve.compiled), 0u);
    const BinnedMatrix base = fixture_matrix(m);
    for (const std::uint32_t n_rows : {1u, 5u, base.n_rows, 40u * base.n_rows}) {
      const BinnedMatrix x = repeated_rows(base, n_rows);
      const auto raw = m.predict_raw(x, std::nullopt).value();
      const auto effects = m.effect_contributions(x).value();
      const auto features = m.feature_contributions(m.bank, x).value();
      const auto cells = m.cell_indices(x).value();
      const auto table_cells = m.table_cell_indices(x).value();
      // Whatever kernel a row count takes, a row's score is the bank's sum.
      for (std::size_t r = 0; r < x.n_rows; ++r)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(raw[r]),
                  std::bit_cast<std::uint32_t>(static_cast<float>(expected_score(m, cells[r]))))
            << r << " of " << n_rows;
      std::atomic<int> differ{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
          for (int rep = 0; rep < 3; ++rep) {
            differ += bits_of(m.predict_raw(x, std::nullopt, &serve).value()) != bits_of(raw);
            differ += m.effect_contributions(x, &serve).value() != effects;
            differ += m.feature_contributions(m.bank, x, &serve).value() != features;
            differ += m.cell_indices(x, &serve).value() != cells;
            differ += m.table_cell_indices(x, &serve).value() != table_cells;
          }
        });
      }
      for (std::thread& t : threads) t.join();
      EXPECT_EQ(differ.load(), 0) << n_rows << " rows";
    }
  }
}

TEST(TablesPredict, LinksClampAndKeepNaN) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Link link;
    float s;
    float want;
  };
  const std::vector<Case> cases = {
      {Link::Identity, 100.0f, 100.0f},
      {Link::Log, 100.0f, std::exp(30.0f)},
      {Link::Log, -100.0f, std::exp(-30.0f)},
      {Link::Log, 0.5f, std::exp(0.5f)},
      {Link::Logit, -100.0f, std::exp(-30.0f) / (1.0f + std::exp(-30.0f))},
      {Link::Logit, 100.0f, 1.0f / (1.0f + std::exp(-30.0f))},
      {Link::Logit, 0.0f, 0.5f},
      {Link::Logit, -2.0f, std::exp(-2.0f) / (1.0f + std::exp(-2.0f))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(apply_link(c.link, c.s)), std::bit_cast<std::uint32_t>(c.want))
        << static_cast<int>(c.link) << " " << c.s;
  }
  for (Link l : {Link::Identity, Link::Log, Link::Logit}) EXPECT_TRUE(std::isnan(apply_link(l, kNaN)));

  // predict applies the model's link to predict_raw.
  TableModel m = fixture_table_model();
  m.link = Link::Log;
  const BinnedMatrix x = fixture_matrix(m);
  const auto raw = m.predict_raw(x, std::nullopt).value();
  const auto resp = m.predict(x, std::nullopt).value();
  for (std::size_t r = 0; r < raw.size(); ++r) EXPECT_EQ(resp[r], apply_link(Link::Log, raw[r]));
}

TEST(TableCellIndices, BandsForTablesMergedCellsForRows) {
  const TableModel m = fixture_table_model({.banded = true});
  const BinnedMatrix x = fixture_matrix(m);
  const auto rows = m.cell_indices(x).value();
  const auto tables = m.table_cell_indices(x).value();
  ASSERT_EQ(tables.size(), m.bank.tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const EffectTable& table = m.bank.tables[t];
    ASSERT_EQ(tables[t].size(), x.n_rows * table.axes.size());
    for (std::size_t r = 0; r < x.n_rows; ++r)
      for (std::size_t k = 0; k < table.axes.size(); ++k) {
        const AxisId& a = table.axes[k];
        const std::uint32_t merged = rows[r][a.raw];
        const std::uint32_t want = a.band_of ? (*a.band_of)[merged] : merged;
        ASSERT_EQ(tables[t][r * table.axes.size() + k], want) << t << " " << r << " " << k;
      }
  }
  // The banded {2} table: merged cell 4 of raw 2 is band 2; cell_indices keeps 4.
  EXPECT_EQ(rows[4][2], 4u);
  EXPECT_EQ(tables.back()[4], 2u);

  TableModel bad = m;
  bad.bank.tables.back().axes[0].band_of = std::vector<std::uint32_t>{0, 1, 1};
  EXPECT_EQ(error_of(bad.table_cell_indices(x)), "internal bug: effect-table merged cell outside its band map");

  TableModel factored_only = fixture_table_model({.factored = true});
  factored_only.bank.tables.clear();
  const auto none = factored_only.table_cell_indices(x);
  ASSERT_TRUE(none.has_value()) << error_of(none);
  EXPECT_TRUE(none->empty());
}

MultiClassTableModel two_classes() {
  MultiClassTableModel mc;
  mc.classes.push_back(fixture_table_model({.factored = true}));
  TableModel second = fixture_table_model({.sparse = true});
  second.bank.f0 = -0.75;
  mc.classes.push_back(std::move(second));
  mc.class_labels = {"a", "b"};
  return mc;
}

TEST(MultiClassTablesPredict, ClassScoresInterleaveAndProbabilitiesSumToOne) {
  const MultiClassTableModel mc = two_classes();
  ASSERT_EQ(error_of(mc.validate()), "ok");
  const BinnedMatrix x = fixture_matrix(mc.classes[0]);
  const auto maps = class_cell_maps_collect(mc.classes).value();
  const auto serve = class_serve_maps_collect(mc.classes).value();
  for (const std::vector<CellMaps>* m : {static_cast<const std::vector<CellMaps>*>(nullptr), &maps, &serve}) {
    const auto raw = multiclass_tables_predict_raw(mc, x, m);
    ASSERT_TRUE(raw.has_value()) << error_of(raw);
    ASSERT_EQ(raw->size(), 2u * x.n_rows);
    for (std::size_t k = 0; k < 2; ++k) {
      const auto own = mc.classes[k].predict_raw(x, std::nullopt).value();
      for (std::size_t r = 0; r < x.n_rows; ++r) ASSERT_EQ((*raw)[r * 2 + k], own[r]) << r << " " << k;
    }
    const auto proba = multiclass_tables_predict_proba(mc, x, m).value();
    for (std::size_t r = 0; r < x.n_rows; ++r) EXPECT_NEAR(proba[r * 2] + proba[r * 2 + 1], 1.0f, 1e-6f) << r;
  }
  std::vector<CellMaps> three = maps;
  three.push_back(maps[0]);
  BinnedMatrix bad = x;
  bad.columns.pop_back();  // the length test comes before any matrix check
  EXPECT_EQ(error_of(multiclass_tables_predict_raw(mc, bad, &three)),
            "shape mismatch: 3 cell map set(s) for 2 class(es)");
  EXPECT_EQ(error_of(multiclass_tables_predict_proba(mc, bad, &three)),
            "shape mismatch: 3 cell map set(s) for 2 class(es)");
  EXPECT_EQ(error_of(multiclass_tables_predict_raw(mc, bad)),
            "shape mismatch: matrix has 2 columns, tables model has 3 features");

  MultiClassTableModel nan = mc;
  nan.classes[1].bank.f0 = std::numeric_limits<double>::quiet_NaN();
  const auto p = multiclass_tables_predict_proba(nan, x).value();
  for (float v : p) EXPECT_EQ(v, 0.5f);

  MultiClassTableModel none;
  EXPECT_TRUE(multiclass_tables_predict_proba(none, x).value().empty());
}

// A bank built from a real fitted model (purified dense tables, no factored
// shedding here) serves every row as the ensemble does.
TEST(TablesPredictRaw, FittedModelBankReproducesTheEnsemble) {
  const test::Fitted f = test::fitted(2000, 4, 40, 3, 12, 41);
  const BinnedMatrix& x = f.data.design;
  auto phases = test::run_phases(f.model, x, RefMeasure::product_marginals(1.0f),
                                 test::policy_of(OverflowPolicy::Mode::Error));
  ASSERT_TRUE(phases.has_value()) << error_of(phases);
  ASSERT_TRUE(phases->bank.factored.empty());
  const TableModel m = build_table_model(f.model, phases->bank);
  const auto raw = test::at_width(4, [&] { return m.predict_raw(x, std::nullopt); });
  ASSERT_TRUE(raw.has_value()) << error_of(raw);
  std::vector<std::uint8_t> row(x.columns.size());
  for (std::size_t r = 0; r < x.n_rows; ++r) {
    for (std::size_t a = 0; a < row.size(); ++a) row[a] = x.columns[a][r];
    const double want = raw_score_row(f.model, row).value() + static_cast<double>(f.model.f0);
    ASSERT_NEAR((*raw)[r], want, 1e-5 * (1.0 + std::fabs(want))) << r;
  }
  EXPECT_EQ(bits_of(*raw), bits_of(test::at_width(1, [&] { return m.predict_raw(x, std::nullopt); }).value()));
}

// A tables-only model of a real fit, with its training rows.
struct FittedTables {
  test::Fitted fit;
  TableModel model;
};

const FittedTables& fitted_tables() {
  static const FittedTables out = [] {
    test::Fitted f = test::fitted(1500, 4, 30, 3, 10, 43);
    auto phases = test::run_phases(f.model, f.data.design, RefMeasure::product_marginals(1.0f),
                                   test::policy_of(OverflowPolicy::Mode::Error));
    if (!phases) throw std::runtime_error(to_string(phases.error()));
    TableModel m = build_table_model(f.model, phases->bank);
    return FittedTables{std::move(f), std::move(m)};
  }();
  return out;
}

// The matrix's rows again and again, n_rows of them.
BinnedMatrix repeated_rows(const BinnedMatrix& x, std::uint32_t n_rows) {
  BinnedMatrix out = x;
  out.n_rows = n_rows;
  for (std::size_t a = 0; a < x.columns.size(); ++a) {
    out.columns[a].resize(n_rows);
    for (std::uint32_t r = x.n_rows; r < n_rows; ++r) out.columns[a][r] = x.columns[a][r % x.n_rows];
  }
  return out;
}

TEST(RecentredBank, RecentresACopyOnTheMatrixRows) {
  const TableModel& m = fitted_tables().model;
  const BinnedMatrix& x = fitted_tables().fit.data.design;
  const TableModel before = m;
  std::vector<float> mass(x.n_rows, 2.0f);
  const auto out = test::at_width(4, [&] { return m.recentred_bank(x, mass, RefMeasure::uniform()); });
  ASSERT_TRUE(out.has_value()) << error_of(out);
  EXPECT_EQ(m.bank, before.bank);
  const auto maps = build_cell_maps(m.bank.merged_grids, {}, x.grids, x.provenance).value();
  const auto columns = cell_index_columns(maps, x.columns, x.n_rows).value();
  EXPECT_EQ(*out, recentre_bank(m.bank, columns, mass, RefMeasure::uniform()).value());
  BinnedMatrix bad = x;
  bad.provenance[0].raw = 3;
  EXPECT_EQ(error_of(m.recentred_bank(bad, std::nullopt, RefMeasure::uniform())),
            "shape mismatch: matrix provenance does not match tables model provenance");
}

// The passes over rows of a tables-only model's calls are steps of long calls
// (on a million-row book each keeps a call busy for seconds), each checked at
// its own stride: a row of the contributions, 16,384 rows of the cell
// indices and of a table's support in the re-centring, a table of the table
// cells. A flag raised within one stride stops the pass at the next check with
// the interrupted error; one never raised leaves what each gives outside a call.
TEST(TableRowPasses, EachStopsWithinAStrideOfARaisedInterrupt) {
  const TableModel& m = fitted_tables().model;
  const BinnedMatrix& x = fitted_tables().fit.data.design;
  ASSERT_GT(m.bank.tables.size(), 2u);
  // Two row checks and part of a third stride.
  const std::uint32_t n_long = 2 * parallel::kInterruptRows + 7000;
  const BinnedMatrix x_long = repeated_rows(x, n_long);
  const std::vector<float> mass(x.n_rows, 2.0f), mass_long(n_long, 2.0f);
  constexpr std::size_t step = parallel::kStepCheck, stride = parallel::kInterruptRows;
  using test::Check;
  // Raised at the 301st row's check, the 302nd's stops: a check a 256-row
  // chunk would make six in all and never raise it.
  ASSERT_GT(x.n_rows, 302u);
  std::vector<Check> past_a_chunk(301, Check{step, false});
  past_a_chunk.push_back(Check{step, true});
  const struct {
    const char* pass;
    std::function<bool(const test::CheckPlace&)> when;
    std::function<std::string()> run;
    std::vector<Check> checks;  // at one thread: every check up to the one that stopped the pass
  } passes[] = {
      // The third row's check raises it, the fourth's stops.
      {"effect contributions", test::at_step(2), [&] { return error_of(m.effect_contributions(x)); },
       {{step, false}, {step, false}, {step, false}, {step, true}}},
      {"feature contributions", test::at_step(2), [&] { return error_of(m.feature_contributions(m.bank, x)); },
       {{step, false}, {step, false}, {step, false}, {step, true}}},
      {"effect contributions past a chunk", test::at_step(300), [&] { return error_of(m.effect_contributions(x)); },
       past_a_chunk},
      {"feature contributions past a chunk", test::at_step(300),
       [&] { return error_of(m.feature_contributions(m.bank, x)); }, past_a_chunk},
      {"cell indices", test::at_row(0, stride), [&] { return error_of(m.cell_indices(x_long)); },
       {{0, false}, {stride, false}, {2 * stride, true}}},
      // The cell pass's one row check, then a check a table: the second table's raises it.
      {"table cell indices", test::at_step(1), [&] { return error_of(m.table_cell_indices(x)); },
       {{0, false}, {step, false}, {step, false}, {step, true}}},
      // The second table's support.
      {"recentred bank", test::at_row(1, stride),
       [&] { return error_of(m.recentred_bank(x_long, mass_long, RefMeasure::uniform())); },
       {{0, false}, {stride, false}, {2 * stride, false}, {0, false}, {stride, false}, {2 * stride, true}}},
  };
  for (const auto& p : passes) {
    const auto run = test::at_width(1, [&] { return test::raising(p.when, p.run); });
    EXPECT_EQ(run.result, test::interrupted_text()) << p.pass;
    EXPECT_EQ(run.observer->checks(), p.checks) << p.pass;
  }
  // On three threads the rows under way on the others may still be read.
  for (const auto& p : passes) {
    const auto run = test::at_width(3, [&] { return test::raising(p.when, p.run); });
    EXPECT_EQ(run.result, test::interrupted_text()) << p.pass;
    EXPECT_TRUE(run.observer->next_after_raise().has_value()) << p.pass;
    EXPECT_LE(run.observer->passed_after_raise(), 2u) << p.pass;
  }
  const auto outside = std::make_tuple(m.effect_contributions(x).value(), m.feature_contributions(m.bank, x).value(),
                                       m.cell_indices(x).value(), m.table_cell_indices(x).value(),
                                       m.recentred_bank(x, mass, RefMeasure::uniform()).value());
  const auto inside = test::raising(test::never(), [&] {
    return std::make_tuple(m.effect_contributions(x).value(), m.feature_contributions(m.bank, x).value(),
                           m.cell_indices(x).value(), m.table_cell_indices(x).value(),
                           m.recentred_bank(x, mass, RefMeasure::uniform()).value());
  });
  EXPECT_TRUE(inside.result == outside);
}

}  // namespace
}  // namespace vostrel
