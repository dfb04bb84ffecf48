// The per-bag bank texts and the stop-record values: compact, in record
// order, the bank exactly as a tables document carries it, nulls for absent
// and non-finite values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "report/bank_json.hpp"
#include "serialize/table_writers.hpp"
#include "support/json_tree.hpp"
#include "support/table_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using Keys = std::vector<std::string>;

// Scans the text once while tracking whether it is inside a string, since blanks within a string
// value are legitimate and only blanks between tokens break compactness.
bool whitespace_outside_strings(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      // Steps over the character after a backslash, so an escaped quote does not end the string
      // early and make a later blank inside it count as layout.
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') {
      return true;
    }
  }
  return false;
}

// Renders a whole tables document in the compact layout, the same one the bank texts use, so the
// two can be compared byte for byte. Finishing consumes the writer, so it comes last.
std::string compact_table_model(const TableModel& m) {
  JsonWriter w(JsonLayout::Compact);
  serialize_table_model_json(w, m);
  return *std::move(w).finish();
}

TEST(PerBagBankJson, OneCompactTextPerBankAsTheTablesDocumentCarriesIt) {
  const std::vector<test::TableFixtureOptions> options{
      {}, {.factored = true, .sparse = true}, {.banded = true, .joint = true}};
  std::vector<TableBank> banks;
  for (const auto& opt : options) banks.push_back(test::fixture_bank(opt));
  // Changed before the texts are written, so that the second bank shows the ExposureMarginals form
  // of "w" checked below.
  banks[1].w = RefMeasure::exposure_marginals(0.001f);
  auto texts = write_table_bank_json(banks);
  ASSERT_TRUE(texts.has_value()) << to_string(texts.error());
  ASSERT_EQ(texts->size(), 3u);
  for (std::size_t b = 0; b < banks.size(); ++b) {
    SCOPED_TRACE(b);
    const std::string& text = (*texts)[b];
    EXPECT_TRUE(text.starts_with(R"({"f0":)"));
    EXPECT_FALSE(whitespace_outside_strings(text));
    const test::JsonNode root = test::parse_json_tree(text);
    EXPECT_EQ(root.keys(), (Keys{"f0", "tables", "merged_grids", "w", "factored"}));
    EXPECT_EQ(root["tables"].items.size(), banks[b].tables.size());
    for (std::size_t t = 0; t < banks[b].tables.size(); ++t)
      EXPECT_EQ(root["tables"][t]["se_band"].is_null(), !banks[b].tables[t].se_band.has_value());
    // Byte for byte the "bank" member of the same bank's tables document.
    TableModel m = build_table_model(test::fixture_source_model(options[b].joint), banks[b]);
    // The bank text must fill the whole span between the "bank" key and the "grids" key, so an
    // extra or missing byte at either end fails. The source model gets the same joint setting as
    // the bank it is combined with.
    EXPECT_NE(compact_table_model(m).find(R"({"bank":)" + text + R"(,"grids":)"), std::string::npos);
  }
  EXPECT_TRUE((*texts)[0].ends_with(R"(,"factored":[]})"));
  EXPECT_NE((*texts)[0].find(R"("se_band":null)"), std::string::npos);
  EXPECT_NE((*texts)[1].find(R"("w":{"ExposureMarginals":{"floor":0.001}})"), std::string::npos);
  EXPECT_NE((*texts)[2].find(R"("se_band":{"per_cell":{"shape":[4],"data":{"Dense":[)"), std::string::npos);

  // No banks is a success with an empty list, not an error.
  auto none = write_table_bank_json({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(PerBagBankJson, NonFiniteValuesAreWrittenAsNull) {
  TableBank bank = test::fixture_bank({});
  // Infinity, NaN and negative infinity are placed at three depths: the bank itself, one tensor
  // cell and a table member.
  bank.f0 = std::numeric_limits<double>::infinity();
  std::get<Tensor::Dense>(bank.tables[0].values.data).values[1] = std::nan("");
  bank.tables[0].variance = -std::numeric_limits<double>::infinity();
  auto texts = write_table_bank_json(std::span(&bank, 1));
  ASSERT_TRUE(texts.has_value()) << to_string(texts.error());
  const std::string& text = texts->front();
  EXPECT_TRUE(text.starts_with(R"({"f0":null,"tables":[{"u":[0],)"));
  const test::JsonNode root = test::parse_json_tree(text);
  const test::JsonNode& values = root["tables"][0]["values"]["data"]["Dense"];
  // The neighbouring cell must stay a number, which shows that null replaces the single bad cell
  // and not the whole array.
  EXPECT_FALSE(values[0].is_null());
  EXPECT_TRUE(values[1].is_null());
  EXPECT_TRUE(root["tables"][0]["variance"].is_null());
}

// Puts the per-record values into one array, so a single string comparison covers their number,
// order and content.
std::string stop_text(std::span<const StopRecord> records) {
  auto values = stop_records_json(records);
  EXPECT_TRUE(values.has_value());
  auto text = json_value_text(JsonValue::array(std::move(*values)), JsonLayout::Compact);
  EXPECT_TRUE(text.has_value());
  return *text;
}

TEST(StopRecordsJson, OneSortedObjectPerRecord) {
  // The first list (9.0, 8.0) does not appear in the expected text; eval_deviance comes from the
  // second. The counts are trees kept, then rounds trained, here 95 of 120, and sorted keys print
  // them the other way round.
  StopRecord early{{9.0, 8.0}, {1.5, 1.25}, 95, 120, StopReason::EarlyStopping};
  EXPECT_EQ(stop_text(std::span(&early, 1)),
            R"([{"eval_deviance":[1.5,1.25],"reason":"early_stopping","rounds_trained":120,"trees_kept":95}])");

  // These records cover the other three stop reasons. An empty evaluation list is written as [],
  // not null, and non-finite entries become null in place, so the second record's list keeps its
  // length of four.
  const std::vector<StopRecord> bags{
      {{}, {}, 10, 10, StopReason::MaxTrees},
      {{}, {2.0, std::nan(""), std::numeric_limits<double>::infinity(), 0.5}, 3, 4, StopReason::NoSplit},
      {{1.0}, {}, 1, 1, StopReason::Callback},
  };
  EXPECT_EQ(stop_text(bags),
            R"([{"eval_deviance":[],"reason":"max_trees","rounds_trained":10,"trees_kept":10},)"
            R"({"eval_deviance":[2.0,null,null,0.5],"reason":"no_split","rounds_trained":4,"trees_kept":3},)"
            R"({"eval_deviance":[],"reason":"callback","rounds_trained":1,"trees_kept":1}])");
  EXPECT_EQ(stop_text({}), "[]");
}

}  // namespace
}  // namespace vostrel
