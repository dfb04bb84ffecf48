// Every report writer, as its callers call it, with each of its allocations
// failed in turn: the failure must come back out of memory under the caller's
// text, never as a serialization error and never as an escaping exception.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/deploy_report_fixture.hpp"
#include "lib/deploy/deploy_report.hpp"
#include "monotone/projection.hpp"
#include "report/adjustment_reports.hpp"
#include "report/bank_json.hpp"
#include "report/prune_reports.hpp"
#include "report/rating_export_json.hpp"
#include "support/feature_sets.hpp"
#include "support/table_fixtures.hpp"
#include "table_model/rating_export.hpp"

namespace {

// The allocations made on this thread since the count was last reset, and
// those still to succeed before one fails (negative when none is to fail).
// One failure only: the code handling it may allocate. The replacements call
// malloc and free, which the sanitizer's allocator serves, so a sanitizer
// build checks the failure paths as well.
thread_local long t_allocations_made = 0;
thread_local long t_allocations_left = -1;

void* counted_new(std::size_t n) {
  ++t_allocations_made;
  if (t_allocations_left == 0) {
    t_allocations_left = -1;
    throw std::bad_alloc();
  }
  if (t_allocations_left > 0) --t_allocations_left;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms must come from the same allocator as the deletes above;
// they are neither counted nor failed, since their callers (a stable sort's
// buffer) carry on without the memory.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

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

// Fails the allocation `n` allocations from now on this thread; disarmed when
// it goes, however the write ended, so no later test of the binary meets it.
class FailedAllocation {
 public:
  explicit FailedAllocation(long n) { t_allocations_left = n; }
  ~FailedAllocation() { t_allocations_left = -1; }
  FailedAllocation(const FailedAllocation&) = delete;
  FailedAllocation& operator=(const FailedAllocation&) = delete;
};

// The allocations one unconstrained write makes.
template <class Write>
long allocations_of(Write&& write) {
  t_allocations_made = 0;
  write();
  return t_allocations_made;
}

struct Outcome {
  std::optional<CoreError> error;  // absent: the text was written
};

// Moved, not copied: the write's own allocations are the only ones counted.
template <class T>
Outcome outcome(Result<T>&& r) {
  if (r) return Outcome{};
  return Outcome{std::move(r).error()};
}

struct WriterCase {
  const char* caller;
  std::vector<std::string_view> prefixes;  // what the caller's error text starts with, by where the write failed
  std::function<Outcome()> write;
};

// The fixture bank's export: numeric tables and a factored effect.
RatingExport export_fixture() {
  const Model src = test::fixture_source_model(false);
  const TableBank bank = test::fixture_bank({.factored = true});
  Result<RatingExport> e =
      build_rating_export(bank, Link::Log, src.mode, src.schema, src.provenance, src.schema.cat_encoders, std::nullopt);
  EXPECT_TRUE(e && !e->tables.empty() && !e->factored.empty());
  return e ? std::move(*e) : RatingExport{};
}

std::vector<WriterCase> writer_cases() {
  static const PruneReport prune = prune_fixture();
  static const BoxBudgetReport boxes = box_fixture();
  static const TableBudgetReport tables = table_fixture();
  static const RebalanceReport rebalance = rebalance_fixture();
  static const MonotoneReport monotone = monotone_fixture();
  static const std::vector<BandingReport> banding = banding_fixture();
  static const RankedPathReport path{{0, 2, 4, 8, 16}, {10.0, 8.5, 9.0, kNaN, 7.0}, 1, 321};
  static const std::vector<FeatureSet> low_share = {fs({2, 3}), fs({4, 5, 6})};
  static const test::DeployReportFixture deploy;
  static const std::vector<GraduationBoxReport> graduation(6, GraduationBoxReport{{0, 3, 5}, 2, 0.5, 40, 44, true, {}});
  static const std::vector<std::vector<GraduationBoxReport>> class_graduation = {graduation, {}, graduation};
  static const RatingExport rating = export_fixture();
  static const std::vector<RatingExport> class_ratings = {rating, rating};
  static const std::vector<std::string> class_labels = {"a", "b"};
  static const std::vector<TableBank> bags = {test::fixture_bank({.factored = true}), test::fixture_bank({})};
  return {
      {"prune_to_tables, fit_prune_folds, prune_multiclass_to_tables", {"could not serialize PruneReport: "},
       [] { return outcome(report::prune_report_text(prune)); }},
      {"apply_keepset_budgeted boxes", {"box budget report: "},
       [] { return outcome(report::box_budget_report_text(boxes)); }},
      {"apply_keepset_budgeted tables", {"table budget report: "},
       [] { return outcome(report::table_budget_report_text(tables)); }},
      {"apply_keepset_budgeted rebalance", {"rebalance report: "},
       [] { return outcome(report::rebalance_report_text(rebalance)); }},
      {"enforce_monotone", {"could not serialize monotone report: "},
       [] { return outcome(write_monotone_report_json(monotone)); }},
      {"band", {"could not serialize banding report: "},
       [] { return outcome(report::banding_report_text(banding.front())); }},
      {"multiclass band", {"could not serialize banding report: "},
       [] { return outcome(report::banding_reports_text(banding)); }},
      {"deploy ranked path", {"could not serialize path report: "},
       [] { return outcome(ranked_path_selection_value(path, 0.01, low_share)); }},
      // Every piece names itself: "could not serialize <piece>: ".
      {"deploy report", {"could not serialize "}, [] { return outcome(deploy_report_text(deploy.parts())); }},
      {"tables", {"could not serialize RatingExport JSON: "}, [] { return outcome(write_rating_export_json(rating)); }},
      {"multiclass tables", {"rating export to JSON value: "}, [] { return outcome(rating_export_value(rating)); }},
      {"_MultiClassModel.tables, _MultiClassTableModel.tables", {"rating export to JSON value: ", "could not serialize multiclass tables JSON: "},
       [] { return outcome(write_multiclass_tables_json(class_labels, class_ratings)); }},
      {"bag_bank_jsons", {"could not serialize per-bag bank: "}, [] { return outcome(write_table_bank_json(bags)); }},
      // The graduation calls raise the writer's own text.
      {"apply_high_order_graduation", {"graduation report"},
       [] { return outcome(report::graduation_box_report_text(graduation)); }},
      {"multiclass graduation", {"graduation report"},
       [] { return outcome(report::class_graduation_reports_text(class_graduation)); }},
  };
}

bool starts_with_one_of(std::string_view text, const std::vector<std::string_view>& prefixes) {
  for (const std::string_view p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

TEST(WriterAllocationFailure, EveryAllocationFailsOutOfMemoryUnderTheCallersText) {
  for (const WriterCase& c : writer_cases()) {
    SCOPED_TRACE(c.caller);
    Outcome unconstrained;
    const long allocations = allocations_of([&] { unconstrained = c.write(); });
    ASSERT_FALSE(unconstrained.error) << to_string(*unconstrained.error);
    ASSERT_GT(allocations, 0);
    for (long n = 0; n < allocations; ++n) {
      Outcome out;
      try {
        const FailedAllocation failed(n);
        out = c.write();
      } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "allocation " << n << " of " << allocations << " escaped as an exception";
        continue;
      }
      ASSERT_TRUE(out.error) << "allocation " << n << " of " << allocations << " failed, yet the text was written";
      const CoreError& e = *out.error;
      EXPECT_EQ(e.kind, ErrorKind::OutOfMemory) << "allocation " << n << ": " << to_string(e);
      EXPECT_TRUE(starts_with_one_of(e.message, c.prefixes) && e.message.ends_with(" allocation failed"))
          << "allocation " << n << ": " << e.message;
    }
  }
}

}  // namespace VOSTREL_TEST_SCOPE
}  // namespace vostrel::py
