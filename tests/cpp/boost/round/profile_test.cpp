// The fit profile's printed forms and its per-thread table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "engine/boost/round/fit_profile.hpp"
#include "engine/boost/round/profile_report.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// A dot in the label marks a nested span. Its 2 seconds already lie inside its parent's time, so
// the total stays at 3 seconds and grow_tree takes 100%. The input is listed shortest first to
// show that the table is sorted.
TEST(PhaseTable, NestedSpansTakeNoShareAndStayOutOfTheTotal) {
  const PhaseLine lines[] = {{"grow.split_find", 2, 0}, {"grow_tree", 3, 0}};
  EXPECT_EQ(format_phase_table(lines),
            "[vostrel fit profile] top-level phases 3.00s (nested '.' spans are subsets):\n"
            "  grow_tree                   3.000s  100.0%\n"
            "  grow.split_find             2.000s  \n");
}

TEST(PhaseTable, LongestFirstWithTableOrderAmongEqualDurations) {
  // The total is just over 2 seconds, so 1.5 seconds prints as 75.0% and each quarter second as
  // 12.5%. The two equal phases keep their input order, which needs a stable sort. The long label
  // pushes its number to the right and is not cut off.
  const PhaseLine lines[] = {{"update_raw", 0, 250000000},
                             {"grad_hess", 1, 500000000},
                             {"earlystop_eval", 0, 250000000},
                             {"a_label_longer_than_the_field", 0, 1}};
  EXPECT_EQ(format_phase_table(lines),
            "[vostrel fit profile] top-level phases 2.00s (nested '.' spans are subsets):\n"
            "  grad_hess                   1.500s   75.0%\n"
            "  update_raw                  0.250s   12.5%\n"
            "  earlystop_eval              0.250s   12.5%\n"
            "  a_label_longer_than_the_field    0.000s    0.0%\n");
}

TEST(PhaseTable, EmptyAndZeroTablesDivideByTheFloor) {
  EXPECT_EQ(format_phase_table({}),
            "[vostrel fit profile] top-level phases 0.00s (nested '.' spans are subsets):\n");
  // A zero total would turn the share into 0/0 and print NaN. The small floor under the divisor
  // keeps it at 0.0%.
  const PhaseLine zero[] = {{"grow_tree", 0, 0}};
  EXPECT_EQ(format_phase_table(zero),
            "[vostrel fit profile] top-level phases 0.00s (nested '.' spans are subsets):\n"
            "  grow_tree                   0.000s    0.0%\n");
}

TEST(PhaseTimer, AddsWithCarryIntoSeconds) {
  // The table belongs to the thread, so a new thread keeps entries from other tests out. Two spans
  // of 0.6 seconds under one label must merge into one entry of 1 second and 200000000
  // nanoseconds. A failed ASSERT leaves only the lambda, and the join still runs.
  std::thread([] {
    clear_phase_table();
    ASSERT_TRUE(phase_timer("grow_tree", PhaseDuration{0, 600000000}).has_value());
    ASSERT_TRUE(phase_timer("grow_tree", PhaseDuration{0, 600000000}).has_value());
    ASSERT_EQ(phase_table().size(), 1u);
    EXPECT_EQ(phase_table()[0].total, (PhaseDuration{1, 200000000}));
    clear_phase_table();
    EXPECT_TRUE(phase_table().empty());
  }).join();
}

struct MemCase {
  const char* status;
  const char* line;  // nullptr: no line
};

class MemoryLine : public ::testing::TestWithParam<MemCase> {};

TEST_P(MemoryLine, NeedsBothFields) {
  const auto got = format_memory_line("fit start", GetParam().status);
  if (GetParam().line == nullptr) {
    EXPECT_FALSE(got.has_value());
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, GetParam().line);
  }
}

// Values are in kB, divided by 1024 and rounded to the nearest MB: 1536 kB is 1.5 and prints as 2,
// 1535 kB prints as 1. The two fields may come in either order and the last line needs no newline.
// VmRSSx must not pass for VmRSS, so the field name has to match in full.
INSTANTIATE_TEST_SUITE_P(
    Table, MemoryLine,
    ::testing::Values(
        MemCase{"Name:\tx\nVmHWM:\t  204800 kB\nVmRSS:\t  102400 kB\n",
                "[mem] fit start              rss    100 MB   peak    200 MB"},
        MemCase{"VmRSS:\t1536 kB\nVmHWM:\t1535 kB", "[mem] fit start              rss      2 MB   peak      1 MB"},
        MemCase{"VmRSS:\t1024 kB\n", nullptr}, MemCase{"VmHWM: 1 kB\nVmRSSx: 5 kB\n", nullptr},
        MemCase{"", nullptr}));

TEST(MemoryLine, ReadsTheLiveStatusFile) {
  const auto status = read_process_status();
  // Needs a platform whose process status lists both VmHWM and VmRSS, as Linux does. The numbers
  // vary between runs, so only the start of the line is compared.
  ASSERT_TRUE(status.has_value());
  const auto line = format_memory_line("after bag_loop", *status);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->rfind("[mem] after bag_loop ", 0), 0u);
}

// The switch is cached per thread on its first query, so each case runs on a
// fresh thread after the environment is set.
std::string printed_on_fresh_thread(bool set_env) {
  if (set_env) {
    setenv("VOSTREL_PROFILE", "", 1);
  } else {
    unsetenv("VOSTREL_PROFILE");
  }
  ::testing::internal::CaptureStderr();
  // The environment is changed before this thread starts and again after it has joined, so no read
  // of the variable can overlap a write. The join also ensures that all output is written before
  // the capture is read.
  std::thread([] {
    clear_phase_table();
    (void)profile_scope("grow_tree", [] { return 1; });
    (void)phase_timer("grad_hess", PhaseDuration{0, 5});
    print_fit_profile();
    memory_report("fit start");
  }).join();
  // Clears the variable so that later tests in the same process do not start printing.
  unsetenv("VOSTREL_PROFILE");
  return ::testing::internal::GetCapturedStderr();
}

TEST(FitProfile, PrintsOnlyWhileTheVariableIsPresentEvenEmpty) {
  EXPECT_EQ(printed_on_fresh_thread(false), "");
  const std::string out = printed_on_fresh_thread(true);
  EXPECT_EQ(out.rfind("[vostrel fit profile] top-level phases ", 0), 0u);
  // The leading newline ties each label to the start of a row. One phase was recorded through
  // profile_scope and the other through phase_timer, so both ways of recording must reach the same
  // table.
  EXPECT_NE(out.find("\n  grow_tree "), std::string::npos);
  EXPECT_NE(out.find("\n  grad_hess "), std::string::npos);
  EXPECT_NE(out.find("\n[mem] fit start "), std::string::npos);
}

}  // namespace
}  // namespace vostrel
