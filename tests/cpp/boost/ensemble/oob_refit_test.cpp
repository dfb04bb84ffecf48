// The single-output out-of-bag cell refit on constructed bag records, and
// the helpers both out-of-bag refits share: the supports, the row roles and
// the shrink pick.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/boost/ensemble/oob_refit.hpp"
#include "support/fit_fixtures.hpp"
#include "support/oob_fixtures.hpp"
#include "support/tree_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// The inner lists are the split axes of the trees. The repeated axis in {2, 0, 2} counts once, {4,
// 1, 0} offers pairs but no triple, and supports with axis 3 or 4 are left out because those share
// a raw feature. Singles come first, then pairs, both in ascending order.
TEST(RefittableSupports, SinglesThenPairsWithoutMultiChannelAxes) {
  // Axes 3 and 4 are two channels of raw feature 3; axis 7 lies outside the provenance.
  Model m = test::tree_model(5, {{2, 0, 2}, {1}, {3, 0}, {4, 1, 0}, {7}});
  m.provenance[3] = {3, AxisKind::categorical_ts(TsEncodingId{0})};
  m.provenance[4] = {3, AxisKind::categorical_ts(TsEncodingId{1})};
  auto supports = refittable_supports(m);
  ASSERT_TRUE(supports.has_value());
  // Six singles and five pairs are realised and six supports remain, so blocked_axis_sets has to
  // report 11 - 6 = 5.
  const std::vector<std::vector<std::uint32_t>> want = {{0}, {1}, {2}, {7}, {0, 1}, {0, 2}};
  EXPECT_EQ(*supports, want);
  // Realised: singles 0,1,2,3,4,7 and pairs (0,2),(0,3),(0,4),(1,4),(0,1).
  EXPECT_EQ(*blocked_axis_sets(m, supports->size()), 5u);
  // One axis per raw feature blocks nothing.
  const Model plain = test::tree_model(3, {{2, 0}, {1}});
  EXPECT_EQ(*refittable_supports(plain), (std::vector<std::vector<std::uint32_t>>{{0}, {1}, {2}, {0, 2}}));
  EXPECT_EQ(*blocked_axis_sets(plain, 4), 0u);
  EXPECT_TRUE(refittable_supports(test::tree_model(2, {}))->empty());
}

TEST(OobRole, UncoveredRowsAreNeitherAndGroupsStayOnOneSide) {
  EXPECT_EQ(oob_role(0, 5, std::nullopt), OobRole::Outside);
  std::vector<std::uint32_t> groups(1000);
  for (std::size_t r = 0; r < groups.size(); ++r) groups[r] = static_cast<std::uint32_t>(r / 7);
  const std::span<const std::uint32_t> g(groups);
  std::size_t guards = 0;
  for (std::size_t r = 0; r < groups.size(); ++r) {
    const OobRole role = oob_role(2, r, g);
    // The first argument is 2 in one call and 1 in the other, so once it is above 0 its size must
    // not change the role.
    ASSERT_EQ(role, oob_role(1, (r / 7) * 7, g)) << r;  // the group's first row
    // Passing the group id as an ungrouped row index gives the same role, which ties the split to
    // the id itself: rows 7 to 13 all use key 1.
    ASSERT_EQ(role, oob_role(1, groups[r], std::nullopt)) << r;  // the key is the group
    guards += role == OobRole::Guard ? 1 : 0;
  }
  EXPECT_GT(guards, 0u);
  EXPECT_LT(guards, groups.size() / 3);
  // Rows beyond the groups fall back to their own index.
  EXPECT_EQ(oob_role(1, 5000, g), oob_role(1, 5000, std::nullopt));
}

struct ShrinkCase {
  const char* name;
  std::vector<double> scores;  // one per multiclass ladder candidate
  float lambda;
};

class PickShrink : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(PickShrink, StrictlySmallerWinsAndTiesKeepTheSmallerCandidate) {
  static constexpr float kLadder[] = {0.0f, 0.0625f, 0.125f, 0.25f, 0.375f, 0.5f, 0.75f, 1.0f};
  // Scores are handed out by call order, so the cases rely on pick_shrink scoring each candidate
  // once, from the smallest up; the eighth score belongs to 1.0.
  std::size_t i = 0;
  auto picked = pick_shrink(std::span<const float>(kLadder), [&](float) -> Result<double> {
    return GetParam().scores[i++];
  });
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(*picked, GetParam().lambda);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// In the tie case 0.25 and 0.5 both score 2 and the first one met stays. Comparisons with NaN are
// false and infinity is not below infinity, so in the last two cases nothing displaces 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickShrink,
    ::testing::Values(ShrinkCase{"all_equal", {1, 1, 1, 1, 1, 1, 1, 1}, 0.0f},
                      ShrinkCase{"tie_quarter_half", {3, 2.5, 2.2, 2, 2.1, 2, 2.4, 2.9}, 0.25f},
                      ShrinkCase{"falling", {8, 7, 6, 5, 4, 3, 2, 1}, 1.0f},
                      ShrinkCase{"half", {3, 2.5, 2.2, 2.1, 2.05, 2, 2.4, 2.9}, 0.5f},
                      ShrinkCase{"nan_never_wins", {1, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, 0.0f},
                      ShrinkCase{"no_number_below_inf", {kInf, kNaN, kInf, kInf, kInf, kInf, kInf, kInf}, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PickShrink, AScoreErrorIsReturned) {
  static constexpr float kLadder[] = {0.0f, 1.0f};
  auto picked = pick_shrink(std::span<const float>(kLadder),
                            [](float t) -> Result<double> {
                              // Candidate 0 has already scored 1.0 by then, yet the error must win
                              // over returning that pick.
                              if (t > 0.0f) return fail(CoreError::invalid_input("bad"));
                              return 1.0;
                            });
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(to_string(picked.error()), "invalid input: bad");
}

// One run of the stage on the constructed evidence: targets y, scores 0.
struct RefitRun {
  Result<void> result;
  Model soup;
  std::string err;
};

// Runs oob_cell_refit on a soup whose two trees split on axis 0 and axis 1, which gives two
// supports. With squared error and zero scores the residual of a row is its target. The refit
// edits out.soup in place, and weight and exposure are borrowed from the by-value arguments, which
// live until the return.
RefitRun run_refit(bool split_by_role, std::vector<float> y, std::optional<std::vector<float>> weight = std::nullopt,
              bool profile = false, std::optional<std::vector<float>> exposure = std::nullopt) {
  RefitRun out{{}, test::tree_model(2, {{0}, {1}}), {}};
  const BinnedMatrix x = test::oob_design(out.soup, split_by_role);
  std::vector<BagOob> oob;
  for (auto& m : test::oob_memberships()) oob.push_back(BagOob{m, std::vector<float>(test::kOobRows, 0.0f)});
  FitInputs in = test::inputs_for(SingleOutputLoss::SquaredError);
  if (weight) in.weight = std::span<const float>(*weight);
  if (exposure) in.exposure = std::span<const float>(*exposure);
  std::thread t([&] {
    // The variable and the stderr capture are process-wide: both are set before the refit and
    // undone after it, so the next run starts without profiling.
    if (profile) setenv("VOSTREL_PROFILE", "", 1);
    testing::internal::CaptureStderr();
    out.result = oob_cell_refit(out.soup, oob, x, y, in, CellRefit{1.0, 2.0});
    out.err = testing::internal::GetCapturedStderr();
    unsetenv("VOSTREL_PROFILE");
  });
  t.join();
  return out;
}

std::vector<float> ones() { return std::vector<float>(test::kOobRows, 1.0f); }

TEST(OobCellRefit, RowsInEveryBagTakeNoPart) {
  const RefitRun a = run_refit(false, ones());
  std::vector<float> y = ones();
  // Targets this large would shift a fit that used these rows, so equal corrections show they are
  // ignored. Checking that a correction exists keeps two absent ones from passing as equal.
  for (std::size_t r = 0; r < test::kInEveryBag; ++r) y[r] = 1000.0f;
  const RefitRun b = run_refit(false, y);
  ASSERT_TRUE(a.result.has_value() && b.result.has_value());
  ASSERT_TRUE(a.soup.correction.has_value());
  EXPECT_EQ(a.soup.correction, b.soup.correction);
}

TEST(OobCellRefit, AFallingGuardDevianceKeepsTheWholeBank) {
  // Residual 1 everywhere: the ridge-shrunk correction stays below 1, so each
  // larger candidate is strictly better.
  const RefitRun run = run_refit(false, ones(), std::nullopt, true);
  ASSERT_TRUE(run.result.has_value()) << to_string(run.result.error());
  ASSERT_TRUE(run.soup.correction.has_value());
  ASSERT_EQ(run.soup.correction->tables.size(), 2u);
  // The two tables together have to explain a residual of 1; the ridge keeps their sum just below
  // it.
  const double total = run.soup.correction->tables[0].values[1] + run.soup.correction->tables[1].values[1];
  EXPECT_GT(total, 0.9);
  EXPECT_LT(total, 1.0);
  // The measured times vary between runs, so only the text around them is matched, along with the
  // chosen shrink factor.
  EXPECT_NE(run.err.find("[mem] cell_refit design: active ~0 MB (2 supports x "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" fit rows, u16)\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("[cell_refit] solve(design+CG) "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("s | guard(held-out \u03bb=1) "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("s | 2 supports\n"), std::string::npos) << run.err;
}

TEST(OobCellRefit, EqualGuardDeviancesDropTheBank) {
  // Guard rows sit in cells without design rows: their corrections are 0.
  const RefitRun run = run_refit(true, ones(), std::nullopt, true);
  ASSERT_TRUE(run.result.has_value()) << to_string(run.result.error());
  // All candidates tie on the guard rows, so the smallest, 0, is picked as in PickShrink, and the
  // bank is removed and not stored as zeros.
  EXPECT_FALSE(run.soup.correction.has_value());
  EXPECT_NE(run.err.find("guard(held-out \u03bb=0) "), std::string::npos) << run.err;
}

TEST(OobCellRefit, AGuardSetWithoutWeightKeepsTheBankWhole) {
  std::vector<float> w = ones();
  // The design is that of the test before, but the guard rows weigh 0. This must not count as a
  // tie, which would drop the bank; without guard evidence the factor stays 1.
  for (std::size_t r = 0; r < test::kOobRows; ++r)
    if (test::oob_fixture_role(r) == OobRole::Guard) w[r] = 0.0f;
  const RefitRun run = run_refit(true, ones(), w, true);
  ASSERT_TRUE(run.result.has_value()) << to_string(run.result.error());
  ASSERT_TRUE(run.soup.correction.has_value());
  EXPECT_GT(run.soup.correction->tables[0].values[1], 0.0);
  EXPECT_NE(run.err.find("guard(held-out \u03bb=1) "), std::string::npos) << run.err;
}

TEST(OobCellRefit, ASoupWithoutEligibleAxesIsUnchangedAndSilent) {
  // Both axes are channels of raw feature 0, so no support is left and there is nothing to solve.
  Model soup = test::tree_model(2, {{0, 1}});
  soup.provenance[1] = {0, AxisKind::categorical_ts(TsEncodingId{1})};
  soup.provenance[0] = {0, AxisKind::categorical_ts(TsEncodingId{0})};
  const Model before = soup;
  const BinnedMatrix x = test::oob_design(soup, false);
  std::vector<BagOob> oob;
  for (auto& m : test::oob_memberships()) oob.push_back(BagOob{m, std::vector<float>(test::kOobRows, 0.0f)});
  const std::vector<float> y = ones();
  // Profiling is switched on so that the empty stderr below means the stage did no reportable
  // work, and not that its output was off.
  setenv("VOSTREL_PROFILE", "", 1);
  testing::internal::CaptureStderr();
  auto r = oob_cell_refit(soup, oob, x, y, test::inputs_for(SingleOutputLoss::SquaredError), CellRefit{1.0, 2.0});
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("VOSTREL_PROFILE");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(err, "");
  EXPECT_FALSE(soup.correction.has_value());
  EXPECT_EQ(soup.trees, before.trees);
}

TEST(OobCellRefit, ABadExposureIsRefused) {
  std::vector<float> e = ones();
  // Row 3 takes no part in the refit, so the refusal shows that exposures are checked beyond the
  // rows that are used.
  e[3] = 0.0f;  // a row in every bag
  const RefitRun run = run_refit(false, ones(), std::nullopt, false, e);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(to_string(run.result.error()), "invalid input: exposure entries must be finite and > 0");
}

}  // namespace
}  // namespace vostrel
