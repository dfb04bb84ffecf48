// Feeds the same text to the four JSON loaders. Whatever a loader accepts must
// save to a document that loads back and saves to the same text, and must
// score a few synthetic binned rows without a sanitizer report: the load
// checks are what keep an index read from the text in range. No failure is
// internal, and every read failure names its position.
#include <algorithm>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_oracle.hpp"
#include "fuzz_scoring.hpp"
#include "fuzz_target.hpp"
#include "scoring/multiclass.hpp"
#include "serialize/json_load.hpp"
#include "serialize/save.hpp"
#include "serialize/utf8.hpp"

namespace {

using namespace vostrel;
using fuzz::rows_for;
using fuzz::score_table_model;
using fuzz::score_tree_model;

// Reader failures end in the position; the version and load-check texts do
// not. A quoted piece of the input may hold any byte, line breaks included.
void check_failure(const CoreError& e) {
  VOSTREL_FUZZ_CHECK(e.kind != ErrorKind::Internal);
  static const std::regex position("[\\s\\S]* at line [1-9][0-9]* column [0-9]+$");
  static const std::regex unpositioned(
      "(unsupported |envelope |no migration path |not a |model |multiclass |tables |(multiclass )?tables JSON )"
      "[\\s\\S]*");
  if (e.kind == ErrorKind::Serialization)
    VOSTREL_FUZZ_CHECK(std::regex_match(e.message, position) || std::regex_match(e.message, unpositioned));
}

// The bindings hand the loaders the UTF-8 text of a str; other bytes reach
// the reader only here, and a model read from them keeps its strings' bytes,
// which the binary form refuses to read back.
template <class T, class Decode, class Encode, class Score>
void run(std::string_view text, bool utf8, Decode&& decode, Encode&& encode, Score&& score) {
  Result<T> m = decode(text);
  if (!m) {
    check_failure(m.error());
    return;
  }
  score(*m);
  if (utf8) fuzz::exercise(*m);
  const Result<std::string> again = encode(*m);
  VOSTREL_FUZZ_CHECK(again.has_value());
  const Result<T> back = decode(*again);
  VOSTREL_FUZZ_CHECK(back.has_value());
  const Result<std::string> third = encode(*back);
  VOSTREL_FUZZ_CHECK(third.has_value() && *third == *again);
}

}  // namespace

VOSTREL_FUZZ_TARGET(json_loaders) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = !validate_utf8(std::span<const std::uint8_t>(data, size)).has_value();
  run<Model>(text, utf8, decode_model_json, encode_model_json, score_tree_model);
  run<TableModel>(text, utf8, decode_tables_json, encode_tables_json, score_table_model);
  run<MultiClassModel>(text, utf8, decode_multiclass_json, encode_multiclass_json, [](const MultiClassModel& mc) {
    if (!mc.classes.empty())
      (void)multiclass_predict_raw(mc, rows_for(mc.classes[0].grids, mc.classes[0].provenance));
  });
  run<MultiClassTableModel>(text, utf8, decode_multiclass_tables_json, encode_multiclass_tables_json,
                            [](const MultiClassTableModel& mc) {
                              for (const TableModel& c : mc.classes) score_table_model(c);
                            });
  return 0;
}
