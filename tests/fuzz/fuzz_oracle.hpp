#pragma once
// What a loader target asks of every model it accepted: the model serves rows
// bound the way the bindings bind a call (numeric columns by raw feature, label
// columns after them) to finite raw scores, explains where its kind can,
// exports its rating tables, and saves in both forms, each of which loads back
// to the same content. Binding, scoring, explaining and exporting must succeed
// on those rows, bar what the model's kind rules out; the other steps may
// refuse, never with an internal or invariant error: a loader that accepts a
// document takes on that the engine can use the model.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "cat/label_map.hpp"
#include "explain/driver.hpp"
#include "fuzz_target.hpp"
#include "lib/common/categorical_args.hpp"
#include "lib/common/serve_design.hpp"
#include "report/rating_export_json.hpp"
#include "scoring/multiclass.hpp"
#include "scoring/predict.hpp"
#include "serialize/bin_read/bin_load.hpp"
#include "serialize/json_load.hpp"
#include "serialize/save.hpp"
#include "table_model/graduation.hpp"
#include "table_model/multiclass_tables.hpp"
#include "table_model/rating_export.hpp"
#include "table_model/rating_levels.hpp"
#include "table_model/table_model.hpp"

namespace vostrel::fuzz {

[[noreturn]] inline void step_failed(const CoreError& e, std::source_location at) {
  const std::string text = str_cat("a step refused a loaded model: ", to_string(e));
  check_failed(text.c_str(), at.file_name(), static_cast<int>(at.line()));
}

// A step the model may refuse, but never with an internal or invariant error.
template <class T>
void check_step(const Result<T>& r, std::source_location at = std::source_location::current()) {
  if (r) return;
  const ErrorKind kind = r.error().kind;
  if (kind == ErrorKind::Internal || kind == ErrorKind::InvariantViolated) step_failed(r.error(), at);
}

// A step every loaded model serves on rows drawn from its own grids: serving,
// exporting its rating tables and, for a tree model, explaining. Only what the
// model's kind rules out (an approximate model's explanation or export, a
// table over its cell budget) may refuse it.
template <class T>
void check_serves(const Result<T>& r, std::source_location at = std::source_location::current()) {
  if (r) return;
  const CoreError& e = r.error();
  if (e.kind == ErrorKind::ExactnessFirewall || e.kind == ErrorKind::TableBudgetExceeded) return;
  step_failed(e, at);
}

// Raw scores are finite: the loaders refuse a model whose largest reachable raw
// score is not.
inline void check_finite(const Result<std::vector<float>>& raw,
                         std::source_location at = std::source_location::current()) {
  if (!raw) return;
  for (const float v : *raw)
    if (!std::isfinite(v))
      check_failed("a loaded model scored a row as non-finite", at.file_name(), static_cast<int>(at.line()));
}

// Seven rows of one call: x has a column per axis before the first categorical
// one, each walking its grid (missing, on, below and above its borders), and
// one label column per raw feature after them, walking the labels its encoders
// know, a label none knows and the empty label.
struct CallRows {
  std::vector<std::vector<float>> x;
  std::vector<std::vector<std::string>> labels;
};

inline CallRows call_rows(const std::vector<BorderGrid>& grids, const std::vector<AxisProvenance>& provenance,
                          const CatEncoderStore& encoders) {
  constexpr std::size_t kRows = 7;
  CallRows out;
  std::uint32_t n_raw = 0;
  for (const AxisProvenance& p : provenance) n_raw = std::max(n_raw, p.raw + 1);
  std::size_t n_plain = 0;
  while (n_plain < provenance.size() && provenance[n_plain].kind.tag != AxisKind::Tag::CategoricalTS) ++n_plain;
  for (std::size_t j = 0; j < n_plain; ++j) {
    const std::vector<float>& b = grids[j].borders;
    std::vector<float> col(kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
      if (r == 0 || b.empty()) {
        col[r] = r == 0 ? NAN : static_cast<float>(r);
        continue;
      }
      const float at = b[(r * 31) % b.size()];
      col[r] = r % 3 == 0 ? at : r % 3 == 1 ? std::nextafter(at, -INFINITY) : std::nextafter(at, INFINITY);
    }
    col[kRows - 1] = b.empty() ? 1e30f : b.back() + 1.0f;
    out.x.push_back(std::move(col));
  }
  const auto known = encoders.known_labels();
  for (std::uint32_t raw = static_cast<std::uint32_t>(n_plain); raw < n_raw; ++raw) {
    std::vector<std::string> pool;
    if (const auto it = known.find(raw); it != known.end()) pool = it->second;
    pool.push_back("never seen");
    pool.push_back("");
    std::vector<std::string> col(kRows);
    for (std::size_t r = 0; r < kRows; ++r) col[r] = pool[(r * 5) % pool.size()];
    out.labels.push_back(std::move(col));
  }
  return out;
}

inline bool has_categorical(const std::vector<AxisProvenance>& provenance) {
  for (const AxisProvenance& p : provenance)
    if (p.kind.tag == AxisKind::Tag::CategoricalTS) return true;
  return false;
}

// Both saves succeed, and each loads back to a model that saves to the same
// bytes and text.
template <class T, class EncodeJson, class EncodeBytes, class DecodeJson, class DecodeBytes>
void check_saves(const T& m, EncodeJson&& encode_json, EncodeBytes&& encode_bytes, DecodeJson&& decode_json,
                 DecodeBytes&& decode_bytes) {
  const Result<std::string> text = encode_json(m);
  const Result<DocBytes> bytes = encode_bytes(m);
  VOSTREL_FUZZ_CHECK(text.has_value() && bytes.has_value());
  const Result<T> from_text = decode_json(*text);
  const Result<T> from_bytes = decode_bytes(*bytes);
  VOSTREL_FUZZ_CHECK(from_text.has_value() && from_bytes.has_value());
  const Result<DocBytes> bytes_again = encode_bytes(*from_text);
  const Result<std::string> text_again = encode_json(*from_bytes);
  VOSTREL_FUZZ_CHECK(bytes_again.has_value() && *bytes_again == *bytes);
  VOSTREL_FUZZ_CHECK(text_again.has_value() && *text_again == *text);
}

// A tree model's rating tables under the log link carry exp of every value of
// its explanation; the export refuses rightly when one has none.
inline bool has_no_relativity(const TableBank& bank, Link link) {
  if (link != Link::Log) return false;
  const auto none = [](double v) { return !(std::exp(v) > 0.0 && std::isfinite(std::exp(v))); };
  if (none(bank.f0)) return true;
  for (const EffectTable& t : bank.tables) {
    const Result<std::vector<double>> values = t.values.to_dense();
    if (values && std::any_of(values->begin(), values->end(), none)) return true;
  }
  return false;
}

inline void explain_and_export(const Model& m, const BinnedMatrix& design) {
  const std::vector<float> mass(design.n_rows, 1.0f);
  for (const RefMeasure& w : {RefMeasure::product_marginals(1.0f), RefMeasure::exposure_marginals(0.001f)}) {
    const std::optional<std::span<const float>> row_mass =
        w.tag == RefMeasure::Tag::ExposureMarginals ? std::optional<std::span<const float>>(mass) : std::nullopt;
    const Result<TableBank> bank = explain_model(m, design, w, OverflowPolicy{}, true, row_mass);
    check_serves(bank);
    if (!bank) continue;
    const Result<RatingExport> e =
        build_rating_export(*bank, m.link, m.mode, m.schema, m.provenance, m.schema.cat_encoders, std::nullopt);
    if (!e && has_no_relativity(*bank, m.link)) continue;
    check_serves(e);
    if (e) check_serves(write_rating_export_json(*e));
  }
  check_serves(model_table_supports(m, design, RefMeasure::product_marginals(1.0f), OverflowPolicy{}));
}

inline void exercise(const Model& m) {
  const CallRows rows = call_rows(m.grids, m.provenance, m.schema.cat_encoders);
  const bool cats = has_categorical(m.provenance);
  const Result<BinnedMatrix> design = py::build_binned_design(m, rows.x, cats ? &rows.labels : nullptr);
  check_serves(design);
  if (design) {
    TreeLayoutCache layouts;
    const Result<std::vector<float>> raw = predict_matrix(m, layouts, *design, std::nullopt);
    check_serves(raw);
    check_finite(raw);
    explain_and_export(m, *design);
  }
  check_saves(m, encode_model_json, encode_model_bytes, decode_model_json,
              [](const DocBytes& b) { return decode_model_bytes(b); });
}

// The call's label columns as a serving call holds them: a text per row, as
// the reader of a sequence that is no str array gives them.
inline std::vector<py::CodedColumn> coded_labels(const std::vector<std::vector<std::string>>& labels) {
  std::vector<py::CodedColumn> out;
  for (const std::vector<std::string>& column : labels) out.push_back(py::per_row_labels(column));
  return out;
}

inline void exercise(const TableModel& m) {
  const CallRows rows = call_rows(m.grids, m.provenance, m.schema.cat_encoders);
  const Result<std::vector<std::optional<LabelMap>>> label_maps =
      categorical_label_maps(m.provenance, m.schema.cat_encoders);
  check_serves(label_maps);
  const Result<CellMaps> cell_maps = m.build_cell_maps();
  check_serves(cell_maps);
  py::CategoricalArgs cats;
  cats.labels = coded_labels(rows.labels);
  const Result<BinnedMatrix> design =
      py::build_serve_design(m, rows.x, cats, label_maps ? &*label_maps : nullptr);
  check_serves(design);
  if (design) {
    const Result<std::vector<float>> raw = m.predict_raw(*design, std::nullopt, cell_maps ? &*cell_maps : nullptr);
    check_serves(raw);
    check_finite(raw);
    check_serves(m.predict(*design, std::nullopt));
    check_serves(m.effect_contributions(*design));
    check_serves(m.feature_contributions(m.bank, *design));
    check_serves(m.cell_indices(*design));
    check_serves(m.table_cell_indices(*design));
    const Result<TableBank> recentred = m.recentred_bank(*design, std::nullopt, RefMeasure::product_marginals(1.0f));
    check_step(recentred);
    if (recentred) check_step(m.feature_contributions(*recentred, *design));
  }
  const Result<RatingExport> e =
      build_rating_export(m.bank, m.link, m.mode, m.schema, m.provenance, m.schema.cat_encoders, std::nullopt);
  check_serves(e);
  if (e) check_serves(write_rating_export_json(*e));
  check_serves(export_merged_axis_levels(m.bank.merged_grids, m.schema.feature_names, m.provenance,
                                         m.schema.cat_encoders));
  check_step(graduation_table_payloads(m, 2500));
  check_saves(m, encode_tables_json, encode_tables_bytes, decode_tables_json,
              [](const DocBytes& b) { return decode_tables_bytes(b); });
}

inline void exercise(const MultiClassModel& mc) {
  if (!mc.classes.empty()) {
    const Model& first = mc.classes.front();
    const CallRows rows = call_rows(first.grids, first.provenance, first.schema.cat_encoders);
    const bool cats = has_categorical(first.provenance);
    const Result<BinnedMatrix> design = py::build_binned_design(first, rows.x, cats ? &rows.labels : nullptr);
    check_serves(design);
    if (design) {
      const Result<std::vector<float>> raw = multiclass_predict_raw(mc, *design);
      check_serves(raw);
      check_finite(raw);
      check_serves(multiclass_predict_proba(mc, *design));
      for (const Model& c : mc.classes) explain_and_export(c, *design);
    }
  }
  check_saves(mc, encode_multiclass_json, encode_multiclass_bytes, decode_multiclass_json,
              [](const DocBytes& b) { return decode_multiclass_bytes(b); });
}

inline void exercise(const MultiClassTableModel& mc) {
  if (!mc.classes.empty()) {
    const TableModel& first = mc.classes.front();
    const CallRows rows = call_rows(first.grids, first.provenance, first.schema.cat_encoders);
    py::CategoricalArgs cats;
    cats.labels = coded_labels(rows.labels);
    const Result<BinnedMatrix> design = py::build_serve_design(first, rows.x, cats, nullptr);
    check_serves(design);
    const Result<std::vector<CellMaps>> maps = class_cell_maps_collect(mc.classes);
    check_serves(maps);
    if (design) {
      const Result<std::vector<float>> raw = multiclass_tables_predict_raw(mc, *design, maps ? &*maps : nullptr);
      check_serves(raw);
      check_finite(raw);
      check_serves(multiclass_tables_predict_proba(mc, *design, maps ? &*maps : nullptr));
      for (const TableModel& c : mc.classes) check_serves(c.effect_contributions(*design));
    }
    for (const TableModel& c : mc.classes) {
      const Result<RatingExport> e =
          build_rating_export(c.bank, c.link, c.mode, c.schema, c.provenance, c.schema.cat_encoders, std::nullopt);
      check_serves(e);
    }
  }
  check_saves(mc, encode_multiclass_tables_json, encode_multiclass_tables_bytes, decode_multiclass_tables_json,
              [](const DocBytes& b) { return decode_multiclass_tables_bytes(b); });
}

}  // namespace vostrel::fuzz
