// The two JSON forms of a rating export, the multiclass object and the compact
// member writers: key orders, float32 widths, nulls for absent and non-finite
// values, and exact digits on a fitted model's export.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <regex>

#include "explain/phases_fixture.hpp"
#include "report/rating_export_json.hpp"
#include "support/interrupt_fixtures.hpp"
#include "support/json_tree.hpp"
#include "support/table_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::JsonNode;
using test::parse_json_tree;

// The fixture bank (numeric tables and a factored effect) exported under
// `link`; its last table is given a standard-error band and its axis the
// levels of a categorical axis, as the builder gives them.
RatingExport fixture_export(Link link = Link::Identity) {
  // The model supplies the mode, schema, provenance and category encoders, while the tables and
  // effects come from the bank.
  const Model src = test::fixture_source_model(false);
  const TableBank bank = test::fixture_bank({.factored = true});
  auto e = build_rating_export(bank, link, src.mode, src.schema, src.provenance, src.schema.cat_encoders,
                               std::nullopt);
  // ASSERT macros cannot be used in a function that returns a value, so a failed build is recorded
  // here and an empty export is returned.
  EXPECT_TRUE(e.has_value()) << to_string(e.error());
  if (!e) return {};
  RatingTable& t = e->tables.back();
  // The support is copied only to get a band of the right length, with finite numbers in it; the
  // tests look at its presence, not its meaning.
  t.se_band = t.support;
  RatingAxis& a = t.axes[0];
  // One ordinary level with a single member and one synthetic level with two cover both kinds. The
  // default cell, 2, is the synthetic level's cell.
  a.levels = std::vector<RatingLevel>{{"a", 1, {"a"}, false}, {"<rare>", 2, {"p", "q"}, true}};
  a.default_cell = 2;
  return std::move(*e);
}

// The record-order form, written straight from the export. After a failure the result is empty
// text, so the caller's own checks fail too.
std::string pretty(const RatingExport& e) {
  auto t = write_rating_export_json(e);
  EXPECT_TRUE(t.has_value()) << to_string(t.error());
  return t ? *t : std::string();
}

// The sorted-key form: the export first becomes a JsonValue, which is then printed with the same
// pretty layout. Differences from pretty() therefore come from the value, not from the
// indentation.
std::string per_class(const RatingExport& e) {
  auto v = rating_export_value(e);
  EXPECT_TRUE(v.has_value()) << to_string(v.error());
  auto t = json_value_text(*v, JsonLayout::Pretty);
  EXPECT_TRUE(t.has_value());
  return t ? *t : std::string();
}

using Keys = std::vector<std::string>;

// The tree with every object's members sorted by key bytes.
JsonNode sorted(JsonNode n) {
  // Children are sorted before their parent, down to the leaves. Array elements keep their places,
  // because position carries meaning there (a cell's value, a border), and only object members are
  // reordered.
  for (auto& item : n.items) item = sorted(std::move(item));
  for (auto& [k, v] : n.members) v = sorted(std::move(v));
  std::sort(n.members.begin(), n.members.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return n;
}

// Strict equality of two parsed trees. Numbers are compared by their text, so 1 and 1.0 differ,
// and members must come in the same order; sort a tree first when its order should not count.
bool same_tree(const JsonNode& a, const JsonNode& b) {
  // The sizes are compared before the loops, which then index both trees with one counter.
  if (a.kind != b.kind || a.flag != b.flag || a.text != b.text || a.items.size() != b.items.size() ||
      a.members.size() != b.members.size())
    return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!same_tree(a.items[i], b.items[i])) return false;
  for (std::size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].first != b.members[i].first || !same_tree(a.members[i].second, b.members[i].second)) return false;
  return true;
}

// Finds the first table with an axis whose levels are not null; an empty list would count as well.
// The pointer refers into `root`, so the tree must outlive it, and it is null when there is no
// such table.
const JsonNode* table_with_levels(const JsonNode& root) {
  for (const JsonNode& t : root["tables"].items)
    for (const JsonNode& a : t["axes"].items)
      if (!a["levels"].is_null()) return &t;
  return nullptr;
}

TEST(RatingExportJson, PrettyFormWritesEveryMemberInRecordOrder) {
  // Relativities are written as numbers only under the log link, so both links are needed to see
  // the member filled and null.
  for (const Link link : {Link::Identity, Link::Log}) {
    SCOPED_TRACE(link_name(link));
    const RatingExport e = fixture_export(link);
    ASSERT_FALSE(e.factored.empty());
    const std::string text = pretty(e);
    EXPECT_TRUE(text.starts_with("{\n  \"format_version\": 1,\n  \"schema_version\": "));
    EXPECT_TRUE(text.ends_with("\n}"));
    const JsonNode root = parse_json_tree(text);
    // keys() gives the members in the order of the text, so this pins the order and not just the
    // set of names.
    EXPECT_EQ(root.keys(), (Keys{"format_version", "schema_version", "mode", "link", "objective", "f0",
                                 "reference_measure", "tables", "factored"}));
    EXPECT_EQ(root["mode"].text, "Exact");
    EXPECT_EQ(root["link"].text, link_name(link));
    EXPECT_EQ(root["objective"].keys(), (Keys{"link", "loss", "tweedie_rho"}));
    EXPECT_EQ(root["objective"]["link"].text, "Identity");  // the schema's objective, written as recorded
    EXPECT_TRUE(root["objective"]["tweedie_rho"].is_null());
    // The line break straight after 1.0, with no comma, shows that `laplace` is the last member of
    // its object; the brace before it shows that it is also the first.
    EXPECT_NE(text.find("\"reference_measure\": {\n    \"ProductMarginals\": {\n      \"laplace\": 1.0\n"),
              std::string::npos);
    ASSERT_EQ(root["tables"].items.size(), e.tables.size());
    for (std::size_t i = 0; i < e.tables.size(); ++i) {
      const JsonNode& t = root["tables"][i];
      EXPECT_EQ(t.keys(), (Keys{"feature_set", "feature_names", "axes", "shape", "values", "relativities", "support",
                                "se_band", "variance", "sobol"}));
      EXPECT_EQ(t["values"].items.size(), e.tables[i].values.size());
      // The member is present under either link; only its value changes to null.
      EXPECT_EQ(t["relativities"].is_null(), link != Link::Log);
      EXPECT_EQ(t["se_band"].is_null(), !e.tables[i].se_band.has_value());
      for (const JsonNode& a : t["axes"].items)
        EXPECT_EQ(a.keys(), (Keys{"raw", "name", "borders", "cells", "levels", "default_cell"}));
    }
    // The fixture put the levels on the last table, and the checks below need a table that has
    // them.
    const JsonNode* cat = table_with_levels(root);
    ASSERT_NE(cat, nullptr);
    EXPECT_FALSE((*cat)["se_band"].is_null());
    const JsonNode& axis = (*cat)["axes"][0];
    EXPECT_EQ(axis["name"].text, "x" + axis["raw"].text);
    EXPECT_FALSE(axis["default_cell"].is_null());
    ASSERT_FALSE(axis["levels"].items.empty());
    EXPECT_EQ(axis["levels"][0].keys(), (Keys{"label", "cell", "members", "synthetic"}));
    const JsonNode& f = root["factored"][0];
    EXPECT_EQ(f.keys(), (Keys{"feature_set", "feature_names", "boxes", "variance", "sobol"}));
    EXPECT_EQ(f["feature_names"][2].text, "x2");
    EXPECT_EQ(f["boxes"][0].keys(), (Keys{"thresholds", "missing_left", "categorical_low_cells", "octants"}));
    EXPECT_EQ(f["boxes"][0]["octants"].items.size(), 8u);
    // An entry without a value is written as null inside the list, so later entries keep their
    // index.
    EXPECT_TRUE(f["boxes"][0]["categorical_low_cells"][0].is_null());
  }
}

TEST(RatingExportJson, AbsentOptionsAndEmptyListsAreWritten) {
  RatingExport e = fixture_export();
  // This drops the last table, which holds the fixture's levels, band and default cell. What
  // remains shows the absent forms, so the null default cell found below comes from an untouched
  // axis.
  e.tables.resize(1);
  // The optional is set but holds nothing: it must print as [] and not as the null of an unset
  // one.
  e.tables[0].axes[0].levels = std::vector<RatingLevel>{};  // an empty level list stays a list
  e.factored.clear();
  e.objective = ObjectiveTag{Link::Log, Loss::Tweedie, 1.5f};
  e.mode = ExactnessMode{false, "shed"};  // the writer writes what it is given
  const std::string text = pretty(e);
  EXPECT_NE(text.find("\"levels\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"default_cell\": null"), std::string::npos);
  // `factored` is the last member in record order, so the empty list must be followed directly by
  // the closing brace.
  EXPECT_TRUE(text.ends_with("\"factored\": []\n}"));
  EXPECT_NE(text.find("\"tweedie_rho\": 1.5"), std::string::npos);
  EXPECT_NE(text.find("\"mode\": {\n    \"Approximate\": {\n      \"reason\": \"shed\"\n"), std::string::npos);
  e.tables.clear();
  EXPECT_NE(pretty(e).find("\"tables\": [],\n"), std::string::npos);
}

TEST(RatingExportJson, NonFiniteValuesAreNullInBothForms) {
  // The log link is needed here because the test writes into the relativities, which are an
  // optional that must be set.
  RatingExport e = fixture_export(Link::Log);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  e.f0 = inf;
  RatingTable& t = e.tables[0];
  t.values[0] = nan;
  (*t.relativities)[0] = inf;
  t.support[1] = -inf;
  t.variance = nan;
  t.sobol = inf;
  // Borders, thresholds and tweedie_rho are float32 while the values above are float64, so both
  // widths go through the null rule.
  t.axes[0].borders[0] = std::numeric_limits<float>::quiet_NaN();
  e.factored[0].boxes[0].thresholds[1] = std::numeric_limits<float>::infinity();
  e.factored[0].boxes[0].octants[3] = nan;
  e.objective.tweedie_rho = std::numeric_limits<float>::quiet_NaN();
  // Each form is parsed and held to the same checks, since each has its own path from number to
  // text.
  for (const std::string& text : {pretty(e), per_class(e)}) {
    const JsonNode root = parse_json_tree(text);
    EXPECT_TRUE(root["f0"].is_null());
    const JsonNode& jt = root["tables"][0];
    EXPECT_TRUE(jt["values"][0].is_null());
    // The neighbour of the NaN is still a number: one bad value does not blank the list.
    EXPECT_FALSE(jt["values"][1].is_null());
    EXPECT_TRUE(jt["relativities"][0].is_null());
    EXPECT_TRUE(jt["support"][1].is_null());
    EXPECT_TRUE(jt["variance"].is_null());
    EXPECT_TRUE(jt["sobol"].is_null());
    EXPECT_TRUE(jt["axes"][0]["borders"][0].is_null());
    // The null takes the place of the border instead of removing it, so the count stays the same
    // and borders still line up by index.
    EXPECT_EQ(jt["axes"][0]["borders"].items.size(), e.tables[0].axes[0].borders.size());
    const JsonNode& box = root["factored"][0]["boxes"][0];
    EXPECT_TRUE(box["thresholds"][1].is_null());
    EXPECT_TRUE(box["octants"][3].is_null());
    EXPECT_TRUE(root["objective"]["tweedie_rho"].is_null());
  }
}

TEST(RatingExportJson, PerClassValueSortsKeysAndWidensFloat32) {
  RatingExport e = fixture_export(Link::Log);
  // Every float32 of the fixture is a short binary fraction, so both forms
  // print the same digits and differ only in key order.
  EXPECT_TRUE(same_tree(sorted(parse_json_tree(pretty(e))), parse_json_tree(per_class(e))));

  const JsonNode v = parse_json_tree(per_class(e));
  // The order is by bytes, so "f0" comes before "factored": the digit 0 sorts below the letter a.
  EXPECT_EQ(v.keys(), (Keys{"f0", "factored", "format_version", "link", "mode", "objective", "reference_measure",
                            "schema_version", "tables"}));
  EXPECT_EQ(v["objective"].keys(), (Keys{"link", "loss", "tweedie_rho"}));
  EXPECT_EQ(v["tables"][0].keys(), (Keys{"axes", "feature_names", "feature_set", "relativities", "se_band", "shape",
                                         "sobol", "support", "values", "variance"}));
  EXPECT_EQ(v["tables"][0]["axes"][0].keys(), (Keys{"borders", "cells", "default_cell", "levels", "name", "raw"}));
  EXPECT_EQ(v["factored"][0].keys(), (Keys{"boxes", "feature_names", "feature_set", "sobol", "variance"}));
  EXPECT_EQ(v["factored"][0]["boxes"][0].keys(),
            (Keys{"categorical_low_cells", "missing_left", "octants", "thresholds"}));
  const JsonNode* cat = table_with_levels(v);
  ASSERT_NE(cat, nullptr);
  EXPECT_EQ((*cat)["axes"][0]["levels"][0].keys(), (Keys{"cell", "label", "members", "synthetic"}));

  e.reference_measure = RefMeasure::exposure_marginals(0.001f);
  // 0.1 has no exact binary form, so the two forms must now print different digits, unlike with
  // the fixture's own numbers.
  e.tables[0].axes[0].borders[0] = 0.1f;
  e.objective.tweedie_rho = 0.1f;
  const std::string p = pretty(e);
  const std::string c = per_class(e);
  // The pretty form prints the shortest digits that identify the float32, here 0.001. The value
  // form widens to float64 first and then prints the digits that identify that double,
  // 0.0010000000474974513.
  EXPECT_NE(p.find("\"floor\": 0.001\n"), std::string::npos);
  EXPECT_NE(c.find("\"floor\": 0.0010000000474974513\n"), std::string::npos);
  EXPECT_NE(p.find("\"tweedie_rho\": 0.1\n"), std::string::npos);
  EXPECT_NE(c.find("\"tweedie_rho\": 0.10000000149011612\n"), std::string::npos);
  EXPECT_EQ(parse_json_tree(p)["tables"][0]["axes"][0]["borders"][0].text, "0.1");
  EXPECT_EQ(parse_json_tree(c)["tables"][0]["axes"][0]["borders"][0].text, "0.10000000149011612");
  // 1.0 is exact in both widths, so widening changes nothing, and the ".0" is kept.
  e.reference_measure = RefMeasure::product_marginals(1.0f);
  EXPECT_NE(per_class(e).find("\"laplace\": 1.0\n"), std::string::npos);
}

TEST(RatingExportJson, MulticlassObjectIsKeyedByLabelInByteOrder) {
  const RatingExport a = fixture_export(Link::Identity);
  RatingExport b = fixture_export(Link::Log);
  b.f0 = 2.5;
  // The labels are given out of byte order, and each export has its own link and f0. A writer that
  // sorted the labels without moving the exports along would fail the comparisons below.
  const std::vector<std::string> labels{"b", "a"};
  const std::vector<RatingExport> exports{b, a};
  auto text = write_multiclass_tables_json(labels, exports);
  ASSERT_TRUE(text.has_value()) << to_string(text.error());
  const JsonNode root = parse_json_tree(*text);
  EXPECT_EQ(root.keys(), (Keys{"a", "b"}));
  EXPECT_TRUE(same_tree(root["a"], parse_json_tree(per_class(a))));
  EXPECT_TRUE(same_tree(root["b"], parse_json_tree(per_class(b))));
  EXPECT_EQ(root["b"]["f0"].text, "2.5");
  EXPECT_TRUE(text->starts_with("{\n  \"a\": {\n    \"f0\": "));

  // Labels become object keys, so a repeated one would give two members of the same name; the call
  // is refused instead.
  const std::vector<std::string> twice{"a", "a"};
  auto dup = write_multiclass_tables_json(twice, exports);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(to_string(dup.error()), "invalid input: duplicate class label `a`");
  // One label for two exports: the counts must match, and the error kind tells this case from the
  // duplicate label.
  auto short_labels = write_multiclass_tables_json(std::span(labels).first(1), exports);
  ASSERT_FALSE(short_labels.has_value());
  EXPECT_EQ(short_labels.error().kind, ErrorKind::ShapeMismatch);
}

// The writer asks for the exports in class order and lets each go once its
// value is made: a caller that keeps no share has one class's export alive at
// a time. The text is the one of the exports built beforehand.
using Shared = Result<std::shared_ptr<const RatingExport>>;

TEST(RatingExportJson, MulticlassWriterHoldsOneClassExportAtATime) {
  const std::vector<std::string> labels{"b", "a", "c"};
  std::vector<RatingExport> built;
  for (const Link link : {Link::Log, Link::Identity, Link::Log}) built.push_back(fixture_export(link));
  // Classes 0 and 2 are otherwise built alike, so a different f0 makes a mix-up of the two visible
  // in the text.
  built[2].f0 = 2.5;
  std::vector<std::size_t> asked;
  // A weak pointer watches the last export handed out without keeping it alive itself.
  std::weak_ptr<const RatingExport> before;
  const auto text = write_multiclass_tables_json(labels, [&](std::size_t c) -> Shared {
    // On the first call the pointer has never been set and counts as expired, so the check passes
    // for class 0 too.
    EXPECT_TRUE(before.expired()) << "class " << c << " asked for with the one before still held";
    asked.push_back(c);
    // Each call hands out a fresh copy, so `built` stays intact for the comparison with the text
    // written from the whole list.
    auto e = std::make_shared<const RatingExport>(built[c]);
    before = e;
    // The local share ends with this call, which leaves the writer as the only owner of the
    // export.
    return e;
  });
  ASSERT_TRUE(text.has_value()) << to_string(text.error());
  // The last class has no later request to check it, so its release is tested after the call.
  EXPECT_TRUE(before.expired());
  // Exports are asked for by class index, 0, 1, 2, although the text lists the labels as a, b, c.
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2}));
  const auto whole = write_multiclass_tables_json(labels, built);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*text, *whole);

  // A class's failure is the call's, and no class after it is asked for.
  asked.clear();
  const auto failed = write_multiclass_tables_json(labels, [&](std::size_t c) -> Shared {
    asked.push_back(c);
    // The failure comes in the middle, so the list of requests can show both that class 0 was
    // asked for and that class 2 was not.
    if (c == 1) return fail(CoreError::invalid_input("class 1 has no export"));
    return std::make_shared<const RatingExport>(built[c]);
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(to_string(failed.error()), "invalid input: class 1 has no export");
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1}));
}

// The value form's text, or its error.
Result<std::string> value_text(const RatingExport& e) {
  // An error while the value is built returns from here, so both forms hand the test the same
  // result type, error included.
  const JsonValue v = VOSTREL_TRY(rating_export_value(e));
  return json_value_text(v, JsonLayout::Pretty);
}

// An export is asked the flag before each table and effect: raised at any of
// these checks but the last, both forms fail with the interrupt at the next one
// and give no text; raised at the last, the document is written whole. Never a
// part of a document that reads as one.
TEST(RatingExportJson, InterruptedExportGivesNoDocument) {
  const RatingExport e = fixture_export(Link::Log);
  // One check is expected before each table and each effect, so this sum is also the number of
  // steps to try.
  const std::size_t items = e.tables.size() + e.factored.size();
  ASSERT_GE(e.tables.size(), 2u);
  ASSERT_GE(e.factored.size(), 1u);
  const struct {
    const char* form;
    std::function<Result<std::string>()> write;
  } forms[] = {{"pretty", [&] { return write_rating_export_json(e); }}, {"value", [&] { return value_text(e); }}};
  for (const auto& f : forms) {
    // The run without an interrupt gives the reference text and confirms the count of checks that
    // the loop below relies on.
    const auto never = test::raising(test::never(), f.write);
    ASSERT_TRUE(never.result.has_value()) << f.form;
    ASSERT_EQ(never.observer->checks().size(), items) << f.form;
    for (std::size_t k = 0; k < items; ++k) {
      const auto run = test::raising(test::at_step(k), f.write);
      // With the flag raised at the last check there is no later one to notice it, so the document
      // must come out whole and equal to the reference.
      if (k + 1 == items) {
        ASSERT_TRUE(run.result.has_value()) << f.form;
        EXPECT_EQ(*run.result, *never.result) << f.form;
        continue;
      }
      ASSERT_FALSE(run.result.has_value()) << f.form << " " << k;
      EXPECT_EQ(to_string(run.result.error()), test::interrupted_text()) << f.form;
      // Steps count from 0: raised at step k, the flag has been asked k + 1 times, and the next
      // check sees it and stops. For k = 0 that makes 2 checks.
      EXPECT_EQ(run.observer->checks().size(), k + 2) << f.form << " " << k;
    }
  }
}

// Members and elements of the first `depth` levels under `v`.
std::size_t members_within(const JsonValue& v, int depth) {
  // The depth limit ends the recursion, and a scalar adds nothing below itself. For
  // {"a":[1,2],"b":3}, depth 1 gives 2 (a and b) and depth 2 gives 4, with the two elements of a.
  if (depth == 0) return 0;
  std::size_t n = 0;
  if (const JsonArray* a = v.as_array())
    for (const JsonValue& e : *a) n += 1 + members_within(e, depth - 1);
  if (const JsonObject* o = v.as_object())
    for (const auto& [k, e] : *o) n += 1 + members_within(e, depth - 1);
  return n;
}

// The multiclass text is written asking the flag before each class, each
// member of a class's document and each member or element of those (its
// tables, its objective's fields): a flag raised at any of these checks is
// seen at the next, so the writer goes on for at most one of them, and the
// call fails with the interrupt (raised at the last, the text is finished).
// Never raised, the text is the one written outside a call.
TEST(RatingExportJson, MulticlassTextStopsWithinATableOfARaisedInterrupt) {
  RatingExport b = fixture_export(Link::Log);
  b.f0 = 2.5;
  const std::vector<std::string> labels{"b", "a"};
  const std::vector<RatingExport> exports{b, fixture_export(Link::Identity)};
  const auto outside = write_multiclass_tables_json(labels, exports);
  ASSERT_TRUE(outside.has_value()) << to_string(outside.error());
  // The checks of the per-class values come first; the text's follow.
  std::size_t value_checks = 0, text_checks = 0;
  for (const RatingExport& e : exports) {
    // Building each value alone under an observer measures its checks, so the test need not repeat
    // that rule here.
    const auto v = test::raising(test::never(), [&] { return rating_export_value(e); });
    ASSERT_TRUE(v.result.has_value());
    value_checks += v.observer->checks().size();
    // Counting on the value itself keeps the expected number in step with the document: the 1 is
    // the class, the rest are its members and the members or elements directly inside those.
    text_checks += 1 + members_within(*v.result, 2);  // the class, then two levels of its document
  }
  const auto never = test::raising(test::never(), [&] { return write_multiclass_tables_json(labels, exports); });
  ASSERT_TRUE(never.result.has_value());
  EXPECT_EQ(*never.result, *outside);
  // This ties the count to the writer. If it were off, the loop below would start or end at the
  // wrong step.
  ASSERT_EQ(never.observer->checks().size(), value_checks + text_checks);
  // The loop starts at the first check of the text; steps before it fall while the values are
  // built, which the test of a single export covers.
  for (std::size_t k = value_checks; k < value_checks + text_checks; ++k) {
    const auto run = test::raising(test::at_step(k), [&] { return write_multiclass_tables_json(labels, exports); });
    if (k + 1 == value_checks + text_checks) {  // raised as the last member is written: no check is left
      ASSERT_TRUE(run.result.has_value());
      EXPECT_EQ(*run.result, *outside);
      continue;
    }
    ASSERT_FALSE(run.result.has_value()) << k;
    EXPECT_EQ(to_string(run.result.error()), test::interrupted_text());
    const std::vector<test::Check> checks = run.observer->checks();
    ASSERT_EQ(checks.size(), k + 2) << k;
    // The last recorded check is the one that found the flag raised, so nothing was asked after
    // the interrupt was seen.
    EXPECT_TRUE(checks.back().raised) << k;
  }
}

// The compact member writers, each into an open object after another member.
template <class F>
std::string compact_member(F&& write) {
  // The member `n` goes first so that the writer under test has to add the separating comma, and
  // closing the object afterwards shows that it left the nesting balanced.
  JsonWriter w(JsonLayout::Compact);
  w.begin_object();
  w.member_u64("n", 1);
  write(w);
  w.end_object();
  auto t = std::move(w).finish();
  EXPECT_TRUE(t.has_value());
  return t ? *t : std::string();
}

TEST(RatingExportJson, CompactFieldWriters) {
  // The two axes complement each other: one has joint channels and no band map, the other the
  // reverse, so each optional is seen both as a list and as null.
  AxisId joint;
  joint.raw = 3;
  joint.cells = 4;
  joint.joint_channels = std::vector<std::uint8_t>{0, 1};
  AxisId banded;
  banded.raw = 2;
  // The infinite border is there for the null rule, which the compact form follows as well.
  banded.borders = {-1.0f, 0.1f, std::numeric_limits<float>::infinity()};
  banded.cells = 2;
  banded.band_of = std::vector<std::uint32_t>{0, 0, 1, 1, 1};
  const std::vector<AxisId> axes{joint, banded};
  EXPECT_EQ(compact_member([&](JsonWriter& w) { write_axis_json(w, axes); }),
            R"({"n":1,"axes":[{"raw":3,"borders":[],"cells":4,"joint_channels":[0,1],"band_of":null},)"
            R"({"raw":2,"borders":[-1.0,0.1,null],"cells":2,"joint_channels":null,"band_of":[0,0,1,1,1]}]})");
  EXPECT_EQ(compact_member([&](JsonWriter& w) { write_borders_json(w, banded.borders); }),
            R"({"n":1,"borders":[-1.0,0.1,null]})");
  Tensor dense;
  dense.shape = {2};
  dense.data = Tensor::Dense{{1e16, 2.5e-7}};
  // The shape 2 by 3 has 6 cells, so index 5 is the last one. Its NaN must keep its entry, with a
  // null value, instead of dropping out of the sparse list.
  const Tensor sparse = test::fixture_sparse({2, 3}, {{1, 0.5}, {5, std::nan("")}});
  // The large number checks that a positive exponent is written with its sign, 1e+16.
  EXPECT_EQ(compact_member([&](JsonWriter& w) { write_tensor_json(w, "values", dense); }),
            R"({"n":1,"values":{"shape":[2],"data":{"Dense":[1e+16,2.5e-7]}}})");
  EXPECT_EQ(compact_member([&](JsonWriter& w) { write_tensor_json(w, "support", sparse); }),
            R"({"n":1,"support":{"shape":[2,3],"data":{"Sparse":[{"index":1,"value":0.5},{"index":5,"value":null}]}}})");
  // Two calls write the same key into one object, which puts the absent and the present case in a
  // single expected text; the second also checks that quotes are escaped.
  EXPECT_EQ(compact_member([&](JsonWriter& w) {
              write_skipped_json(w, std::nullopt);
              write_skipped_json(w, std::string("too \"few\" rows"));
            }),
            R"({"n":1,"skipped":null,"skipped":"too \"few\" rows"})");
  const FeatureSet u{FeatureId{0}, FeatureId{7}};
  EXPECT_EQ(compact_member([&](JsonWriter& w) {
              write_feature_set_json(w, u);
              write_link_json(w, Link::Logit);
            }),
            R"({"n":1,"feature_set":[0,7],"link":"Logit"})");
  RatingAxis axis;
  axis.raw = 2;
  axis.name = "region";
  axis.borders = {};
  axis.cells = 3;
  axis.levels = std::vector<RatingLevel>{{"a", 1, {"a"}, false}, {"<rare>", 2, {"p", "q"}, true}};
  axis.default_cell = 2;
  // This writer produces a whole object and not a named member, so it starts on an empty writer
  // without the helper.
  JsonWriter w(JsonLayout::Compact);
  write_rating_axis_json(w, axis);
  EXPECT_EQ(*std::move(w).finish(),
            R"({"raw":2,"name":"region","borders":[],"cells":3,"levels":[{"label":"a","cell":1,"members":["a"],)"
            R"("synthetic":false},{"label":"<rare>","cell":2,"members":["p","q"],"synthetic":true}],"default_cell":2})");
}

// ---- a fitted Poisson model's export ----

TEST(RatingExportJson, FittedExportKeepsEveryDigit) {
  const test::Data d = test::make_data(800, 3, 2029, 16);
  BoostConfig c;
  c.n_trees = 25;
  c.learning_rate = 0.3f;
  FitInputs in = test::inputs_for(SingleOutputLoss::Poisson, 3);
  auto fit = fit_ensemble(c, d.design, d.yp, in, {});
  ASSERT_TRUE(fit.has_value()) << to_string(fit.error());
  const Model& m = fit->model;
  auto phases = test::run_phases(m, d.design, RefMeasure::exposure_marginals(0.001f),
                                 test::policy_of(OverflowPolicy::Mode::Error));
  ASSERT_TRUE(phases.has_value()) << to_string(phases.error());
  auto e = build_rating_export(phases->bank, m.link, m.mode, m.schema, m.provenance, m.schema.cat_encoders,
                               std::nullopt);
  ASSERT_TRUE(e.has_value()) << to_string(e.error());
  // The relativities read below are an optional that the log link fills, so any other link must
  // stop the test here.
  ASSERT_EQ(e->link, Link::Log);
  const std::string text = pretty(*e);

  // Every exponent carries its sign.
  EXPECT_FALSE(std::regex_search(text, std::regex("[eE][0-9]")));
  // The floor was given as a float32, and the pretty form prints it with its short digits.
  EXPECT_NE(text.find("\"floor\": 0.001\n"), std::string::npos);
  const JsonNode root = parse_json_tree(text);
  EXPECT_EQ(root["link"].text, "Log");
  EXPECT_EQ(root["objective"]["loss"].text, "Poisson");
  // The comparison is exact on purpose: the printed digits must read back to the very same
  // float64, with no tolerance.
  EXPECT_EQ(root["f0"].number(), e->f0);
  ASSERT_EQ(root["tables"].items.size(), e->tables.size());
  for (std::size_t i = 0; i < e->tables.size(); ++i) {
    const RatingTable& t = e->tables[i];
    const JsonNode& jt = root["tables"][i];
    ASSERT_EQ(jt["values"].items.size(), t.values.size());
    for (std::size_t k = 0; k < t.values.size(); ++k) {
      ASSERT_EQ(jt["values"][k].number(), t.values[k]) << "table " << i << " cell " << k;
      ASSERT_EQ(jt["relativities"][k].number(), (*t.relativities)[k]);
      ASSERT_EQ(jt["support"][k].number(), t.support[k]);
    }
    // Borders are float32 printed with their shortest digits, so they are read back with strtof.
    // Read as a double, 0.1 would not equal the widened float.
    for (std::size_t a = 0; a < t.axes.size(); ++a)
      for (std::size_t b = 0; b < t.axes[a].borders.size(); ++b)
        ASSERT_EQ(std::strtof(jt["axes"][a]["borders"][b].text.c_str(), nullptr), t.axes[a].borders[b]);
    EXPECT_EQ(jt["sobol"].number(), t.sobol);
  }
  // The per-class value carries the same float64 digits.
  const JsonNode v = parse_json_tree(per_class(*e));
  // The texts are compared here, not the numbers, so both forms must choose the same digits for a
  // float64.
  EXPECT_EQ(v["f0"].text, root["f0"].text);
  EXPECT_TRUE(same_tree(v["tables"][0]["values"], root["tables"][0]["values"]));
}

}  // namespace
}  // namespace vostrel
