// Every report writer, under the wrapping its callers give it, with one
// allocation failed at each point in turn: the failure must come back out of
// memory under the caller's text, never as a serialization error and never as
// an escaping exception.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "lib/deploy/deploy_report.hpp"
#include "monotone/projection.hpp"
#include "report/adjustment_reports.hpp"
#include "report/compact_record.hpp"
#include "report/prune_reports.hpp"
#include "report/rating_export_json.hpp"
#include "support/feature_sets.hpp"

namespace {

// The allocations still to succeed on this thread before one fails; negative
// when none is to fail. One failure only: the code handling it may allocate.
thread_local long t_allocations_left = -1;

// The sanitizer brings its own allocator, which these would bypass.
#if !defined(__SANITIZE_ADDRESS__)
void* counted_new(std::size_t n) {
  if (t_allocations_left == 0) {
    t_allocations_left = -1;
    throw std::bad_alloc();
  }
  if (t_allocations_left > 0) --t_allocations_left;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

#endif

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace vostrel::py {
namespace VOSTREL_TEST_SCOPE {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::fs;

// A report long enough that its text grows past the writers' first room.
PruneReport prune_fixture() {
  PruneReport r;
  for (std::uint32_t i = 0; i < 12; ++i) {
    r.kept.push_back(fs({i, i + 1}));
    r.path.push_back(PrunePathStep{20 - i, 400 - i, {8, 4}, i == 0 ? std::nullopt : std::optional(fs({i})), 1.5, kNaN});
    r.table_scores.push_back(TableScore{fs({i, i + 1}), 2, 0.25, 0.01, 3.0, false, true});
  }
  r.dropped = {fs({3, 4, 5})};
  r.effective_order = 2;
  return r;
}

BoxBudgetReport box_fixture() {
  BoxBudgetReport r{100, 240, 90, 12, 7, true, {}, {}};
  for (std::uint32_t i = 0; i < 20; ++i) r.dropped.push_back(fs({i, i + 2, i + 4}));
  return r;
}

TableBudgetReport table_fixture() {
  TableBudgetReport r;
  r.max_tables = 4;
  r.tables_before = 30;
  r.tables_after = 4;
  for (std::uint32_t i = 0; i < 20; ++i) r.cascade_dropped.push_back(fs({i, i + 3}));
  return r;
}

RebalanceReport rebalance_fixture() {
  RebalanceReport r{true, 1.0, 40, {}, 900, 0.5, 0.25};
  for (std::uint32_t i = 0; i < 20; ++i) r.excluded.push_back(fs({i}));
  return r;
}

MonotoneReport monotone_fixture() {
  MonotoneReport r;
  for (std::uint32_t f = 0; f < 6; ++f)
    r.features.push_back(MonotoneFeatureReport{f, 1, {{f}, {f, f + 1}}, "exact", -0.5, 0.0, 0.125, {{f, f + 1}}, 0.5});
  return r;
}

std::vector<BandingReport> banding_fixture() {
  std::vector<BandingReport> out(4);
  for (BandingReport& r : out) {
    r.cells_before = {{1, 40}, {2, 900}};
    r.cells_after = {{2, 120}};
    r.reordered = {3, 1, 2};
    r.skipped = "no table above the tolerance";
  }
  return out;
}

struct Outcome {
  std::optional<CoreError> error;  // absent: the text was written
};

template <class T>
Outcome outcome(const Result<T>& r) {
  return r ? Outcome{} : Outcome{r.error()};
}

// As the caller wraps the writer's failure.
Outcome wrapped(std::string_view prefix, const Result<std::string>& r) {
  return r ? Outcome{} : Outcome{writer_failure(prefix, r.error())};
}

struct WriterCase {
  const char* caller;
  std::string prefix;  // what the caller's error text starts with
  std::function<Outcome()> write;
};

std::vector<WriterCase> writer_cases() {
  static const PruneReport prune = prune_fixture();
  static const BoxBudgetReport boxes = box_fixture();
  static const TableBudgetReport tables = table_fixture();
  static const RebalanceReport rebalance = rebalance_fixture();
  static const MonotoneReport monotone = monotone_fixture();
  static const std::vector<BandingReport> banding = banding_fixture();
  static const RankedPathReport path{{0, 2, 4, 8, 16}, {10.0, 8.5, 9.0, kNaN, 7.0}, 1, 321};
  static const std::vector<FeatureSet> low_share = {fs({2, 3}), fs({4, 5, 6})};
  static SelectionOutcome selection = [] {
    SelectionOutcome s;
    s.record = prune_fixture();
    s.selector = Selector::RankedPath;
    return s;
  }();
  static const std::vector<StopRecord> stops(3);
  static const std::vector<GraduationBoxReport> graduation(6, GraduationBoxReport{{0, 3, 5}, 2, 0.5, 40, 44, true, {}});
  const auto deploy = [] {
    DeployReportParts parts;
    parts.selection = &selection;
    parts.cv_folds = 3;
    parts.rebalance = &rebalance;
    parts.banding = std::span<const BandingReport>(banding);
    parts.fit_report = std::span<const StopRecord>(stops);
    parts.cell_refit = CellRefitReport{0.5, 3, 1, 0, 10};
    parts.box_budget = &boxes;
    parts.table_budget = &tables;
    return outcome(deploy_report_text(parts));
  };
  return {
      {"prune_to_tables, fit_prune_folds", "could not serialize PruneReport: ",
       [] { return wrapped("could not serialize PruneReport: ", report::write_prune_report_json(prune)); }},
      {"apply_keepset_budgeted boxes", "box budget report: ",
       [] { return wrapped("box budget report: ", report::write_box_budget_report_json(boxes)); }},
      {"apply_keepset_budgeted tables", "table budget report: ",
       [] { return wrapped("table budget report: ", report::write_table_budget_report_json(tables)); }},
      {"apply_keepset_budgeted rebalance", "rebalance report: ",
       [] { return wrapped("rebalance report: ", report::write_rebalance_report_json(rebalance)); }},
      {"enforce_monotone", "could not serialize monotone report: ",
       [] { return outcome(write_monotone_report_json(monotone)); }},
      {"band", "could not serialize banding report: ",
       [] {
         Result<std::string> text = report::compact_text("banding report", [&](JsonWriter& w) {
           w.begin_array();
           for (const BandingReport& r : banding) report::write_banding_report_json(w, r);
           w.end_array();
         });
         return text ? Outcome{} : Outcome{report::banding_report_error(text.error())};
       }},
      {"deploy banding", "could not serialize banding report: ",
       [] {
         Result<JsonValue> v = report::banding_report_value(banding);
         return v ? Outcome{} : Outcome{report::banding_report_error(v.error())};
       }},
      {"deploy ranked path", "could not serialize path report: ",
       [] { return outcome(ranked_path_selection_value(path, 0.01, low_share)); }},
      {"deploy report", "could not serialize ", deploy},
      {"tables", "could not serialize RatingExport JSON: ", [] { return outcome(write_rating_export_json({})); }},
      {"multiclass tables", "rating export to JSON value: ", [] { return outcome(rating_export_value({})); }},
      // The graduation calls raise the writer's own text.
      {"apply_high_order_graduation", "graduation report",
       [] { return outcome(report::graduation_box_report_text(graduation)); }},
  };
}

TEST(WriterAllocationFailure, StaysOutOfMemoryUnderEveryCallersText) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the allocation counter replaces the sanitizer's allocator";
#endif
  for (const WriterCase& c : writer_cases()) {
    SCOPED_TRACE(c.caller);
    ASSERT_FALSE(c.write().error) << "the writer fails without an allocation failure";
    long failures = 0;
    for (long n = 0;; ++n) {
      ASSERT_LT(n, 1 << 20) << "never wrote";
      Outcome out;
      try {
        t_allocations_left = n;
        out = c.write();
        t_allocations_left = -1;
      } catch (const std::bad_alloc&) {
        t_allocations_left = -1;
        FAIL() << "allocation " << n << " escaped as an exception";
      }
      if (!out.error) break;
      ++failures;
      const CoreError& e = *out.error;
      EXPECT_EQ(e.kind, ErrorKind::OutOfMemory) << "allocation " << n << ": " << to_string(e);
      EXPECT_TRUE(e.message.starts_with(c.prefix) && e.message.ends_with(" allocation failed"))
          << "allocation " << n << ": " << e.message;
    }
    // The first allocation of every writer is its text's first room.
    EXPECT_GT(failures, 0);
  }
}

}  // namespace VOSTREL_TEST_SCOPE
}  // namespace vostrel::py
