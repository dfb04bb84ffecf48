/*
 * Serialises table banks to one compact JSON text each, and stop records to an array of JSON
 * objects, reporting failures as a Result.
 */
#include "report/bank_json.hpp"

#include <cmath>
#include <new>
#include <stdexcept>

#include "serialize/json_writer.hpp"
#include "serialize/table_writers.hpp"
#include "util/alloc.hpp"

namespace vostrel {

// All or nothing: the first bank that fails discards the texts already finished. Texts keep the
// order of the banks.
Result<std::vector<std::string>> write_table_bank_json(std::span<const TableBank> banks) {
  std::vector<std::string> texts;
  auto failed = [](const CoreError& e) { return writer_failure("could not serialize per-bag bank: ", e); };
  if (auto r = try_reserve(texts, banks.size(), "per-bag bank texts"); !r) return fail(failed(r.error()));
  for (const TableBank& bank : banks) {
    // Each bank gets a new writer, because finish consumes the writer it is called on.
    JsonWriter w(JsonLayout::Compact, NonFinite::WriteNull, "per-bag bank");
    serialize_table_bank_json(w, bank);
    auto text = std::move(w).finish();
    if (!text) return fail(failed(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

Result<JsonArray> stop_records_json(std::span<const StopRecord> records) {
  try {
    JsonArray out;
    out.reserve(records.size());
    for (const StopRecord& r : records) {
      JsonArray eval;
      eval.reserve(r.eval_deviance_history.size());
      // JSON has no NaN or infinity, so such a value becomes null; it keeps its slot, and later
      // entries stay at their original index.
      for (const double d : r.eval_deviance_history) eval.push_back(std::isfinite(d) ? JsonValue::f64(d) : JsonValue::null());
      JsonValue o = JsonValue::object();
      o.set("trees_kept", JsonValue::uint(r.trees_kept));
      o.set("rounds_trained", JsonValue::uint(r.rounds_trained));
      o.set("reason", JsonValue::string(std::string(stop_reason_name(r.reason))));
      o.set("eval_deviance", JsonValue::array(std::move(eval)));
      out.push_back(std::move(o));
    }
    return out;
  } catch (const std::bad_alloc&) {
    return fail(allocation_failed("stop records"));
  } catch (const std::length_error&) {
    return fail(allocation_failed("stop records"));
  }
}

}  // namespace vostrel
