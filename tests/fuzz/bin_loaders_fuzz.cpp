// Feeds the same bytes to the four binary loaders. Whatever a loader accepts
// must re-encode to a document that loads back to the same bytes, and must
// score a few synthetic binned rows without a sanitizer report: the load
// checks are what keep an index read from the input in range. Every failure
// is either a fixed decode text or an error of the load checks.
#include <algorithm>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decode_text.hpp"
#include "fuzz_oracle.hpp"
#include "fuzz_scoring.hpp"
#include "fuzz_target.hpp"
#include "scoring/multiclass.hpp"
#include "serialize/bin_read/bin_load.hpp"
#include "serialize/bin_read/doc_readers.hpp"
#include "serialize/save.hpp"

namespace {

using namespace vostrel;
using fuzz::rows_for;
using fuzz::score_table_model;
using fuzz::score_tree_model;

bool is_decode_text(const std::string& t) {
  static const std::regex forms(fuzz::kDecodeForms +
      "|OtherString\\(\"oblivious tree depth [0-9]+ (outside 1..=8|!= splits len [0-9]+)\"\\)"
      "|trailing bytes after (ModelDoc: decoded [0-9]+, input|(TablesDoc|MultiClassDoc|MultiClassTablesDoc): "
      "decoded [0-9]+, body) [0-9]+"
      "|not a vostrel (tables-only|multiclass|multiclass-tables) model \\(missing magic prefix\\)");
  return std::regex_match(t, forms);
}

// The document body after a magic, or nothing when the magic is wrong.
std::optional<std::span<const std::uint8_t>> body_after(std::span<const std::uint8_t> input, std::string_view magic) {
  if (magic.empty()) return input;
  if (input.size() < 4 || !std::equal(magic.begin(), magic.end(), input.begin())) return std::nullopt;
  return input.subspan(4);
}

// A failure is a fixed decode text, or else the document decoded whole and its
// load check refused it; no failure is internal.
template <class DecodeDoc>
void check_failure(const CoreError& e, std::span<const std::uint8_t> input, std::string_view magic,
                   DecodeDoc&& decode_doc) {
  VOSTREL_FUZZ_CHECK(e.kind != ErrorKind::Internal);
  if (e.kind == ErrorKind::Serialization && is_decode_text(e.message)) return;
  const auto body = body_after(input, magic);
  VOSTREL_FUZZ_CHECK(body.has_value());
  const auto doc = decode_doc(*body, byte_budget_for(body->size()));
  VOSTREL_FUZZ_CHECK(doc.has_value() && doc->consumed == body->size());
}

// Accepted: the re-encoding loads and re-encodes to itself.
template <class T, class Decode, class DecodeDoc, class Encode, class Score>
void run(std::span<const std::uint8_t> input, std::string_view magic, Decode&& decode, DecodeDoc&& decode_doc,
         Encode&& encode, Score&& score) {
  Result<T> m = decode(input);
  if (!m) {
    check_failure(m.error(), input, magic, decode_doc);
    return;
  }
  score(*m);
  fuzz::exercise(*m);
  const Result<DocBytes> again = encode(*m);
  VOSTREL_FUZZ_CHECK(again.has_value());
  const Result<T> back = decode(*again);
  VOSTREL_FUZZ_CHECK(back.has_value());
  const Result<DocBytes> third = encode(*back);
  VOSTREL_FUZZ_CHECK(third.has_value() && *third == *again);
}

}  // namespace

VOSTREL_FUZZ_TARGET(bin_loaders) {
  const std::span<const std::uint8_t> input(data, size);
  run<Model>(input, "", decode_model_bytes, decode_model_doc, encode_model_bytes, score_tree_model);
  run<TableModel>(input, kTablesMagic, decode_tables_bytes, decode_tables_doc, encode_tables_bytes,
                  score_table_model);
  run<MultiClassModel>(input, kMultiClassMagic, decode_multiclass_bytes, decode_multiclass_doc,
                       encode_multiclass_bytes, [](const MultiClassModel& mc) {
                         (void)multiclass_predict_raw(mc, rows_for(mc.classes[0].grids, mc.classes[0].provenance));
                       });
  run<MultiClassTableModel>(input, kMultiClassTablesMagic, decode_multiclass_tables_bytes,
                            decode_multiclass_tables_doc, encode_multiclass_tables_bytes,
                            [](const MultiClassTableModel& mc) {
                              for (const TableModel& c : mc.classes) score_table_model(c);
                            });
  return 0;
}
