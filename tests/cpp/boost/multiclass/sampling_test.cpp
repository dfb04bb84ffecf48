// The multiclass MVS sample: its fixed size, inverse-probability weights,
// the all-classes score and its failures; the fit's reused sample storage.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "engine/boost/multiclass/mc_round.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// Class 0 gradients cycle through 13 values from -0.6 to 0.6. Class 1 is 0.01 except on every 50th
// row, where 5.0 outweighs anything in class 0; with 1000 rows that makes 20 dominant rows.
std::vector<GradHess> two_classes(std::size_t n) {
  std::vector<GradHess> gh(2);
  for (std::size_t r = 0; r < n; ++r) {
    gh[0].g.push_back(static_cast<float>(r % 13) * 0.1f - 0.6f);
    gh[0].h.push_back(0.2f);
    gh[1].g.push_back(r % 50 == 0 ? 5.0f : 0.01f);
    gh[1].h.push_back(0.1f);
  }
  return gh;
}

std::vector<std::uint32_t> rows_upto(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

TEST(MulticlassMvs, FixedSizeSampleKeepsEveryLargeNormRowAtUnitWeight) {
  const auto gh = two_classes(1000);
  const auto cand = rows_upto(1000);
  auto s = multiclass_mvs_sample(MvsConfig{0.3f, 1}, gh, 9, 4, cand);
  ASSERT_TRUE(s.has_value()) << to_string(s.error());
  ASSERT_TRUE(s->weights.has_value());
  // ceil of the float32 rate times n: 0.3f * 1000 is just above 300.
  ASSERT_EQ(s->rows.size(), sample_size(0.3f, 1000));
  // The literal pins the rounding itself; the line above would still pass if sample_size changed
  // together with the sampler.
  ASSERT_EQ(s->rows.size(), 301u);
  // Ascending order is what lets the binary search below find a row, and the position found also
  // indexes its weight.
  ASSERT_TRUE(std::is_sorted(s->rows.begin(), s->rows.end()));
  // Rows whose class-1 gradient dominates are certain: taken with weight 1.
  for (std::uint32_t r = 0; r < 1000; r += 50) {
    const auto it = std::lower_bound(s->rows.begin(), s->rows.end(), r);
    ASSERT_TRUE(it != s->rows.end() && *it == r) << r;
    EXPECT_EQ((*s->weights)[static_cast<std::size_t>(it - s->rows.begin())], 1.0);
  }
  // A weight is the inverse of a probability, which is at most 1, so no kept row may weigh less
  // than 1.
  for (double w : *s->weights) EXPECT_GE(w, 1.0);
  // The draw depends on the round.
  auto other = multiclass_mvs_sample(MvsConfig{0.3f, 1}, gh, 9, 5, cand);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->rows, s->rows);
}

// Settings under which no sampling takes place: none given, no classes to score, or a minimum that
// reaches the candidate count.
struct UnchangedCase {
  const char* name;
  std::optional<MvsConfig> setting;
  std::size_t n_classes;
};

class MvsUnchanged : public ::testing::TestWithParam<UnchangedCase> {};

TEST_P(MvsUnchanged, ReturnsTheCandidates) {
  const UnchangedCase& c = GetParam();
  auto gh = two_classes(100);
  // With n_classes = 0 this empties the list, so there is no gradient from which to form a norm.
  gh.resize(c.n_classes);
  // For four candidates a rate of 0.5 alone would ask for two rows; the minimum of 10 in the last
  // case exceeds four, so all are taken.
  const std::vector<std::uint32_t> cand{3, 7, 9, 40};
  auto s = multiclass_mvs_sample(c.setting, gh, 1, 0, cand);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->rows, cand);
  // Weights are absent here, not a vector of ones, which tells the caller that no reweighting
  // applies.
  EXPECT_FALSE(s->weights.has_value());
}

INSTANTIATE_TEST_SUITE_P(Settings, MvsUnchanged,
                         ::testing::Values(UnchangedCase{"off", std::nullopt, 2},
                                           UnchangedCase{"no_classes", MvsConfig{0.5f, 1}, 0},
                                           UnchangedCase{"min_rows_cover_all", MvsConfig{0.5f, 10}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::size_t short_class;  // 2: none
  bool short_hessian;
  bool infinite;
  std::string error;
};

class MvsFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MvsFailures, NamedError) {
  const FailureCase& c = GetParam();
  auto gh = two_classes(100);
  // short_class = 2 lies past both classes and leaves the arrays whole. Otherwise one array ends
  // at 50 while the candidates run to 99.
  if (c.short_class < 2) {
    if (c.short_hessian) gh[c.short_class].h.resize(50);
    else gh[c.short_class].g.resize(50);
  }
  // Row 77 is among the candidates, so its norm is needed. This counts as invalid input, whereas a
  // short array is reported as an internal bug.
  if (c.infinite) gh[1].g[77] = std::numeric_limits<float>::infinity();
  auto s = multiclass_mvs_sample(MvsConfig{0.5f, 1}, gh, 1, 0, rows_upto(100));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(to_string(s.error()), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, MvsFailures,
    ::testing::Values(FailureCase{"short_gradient", 1, false, false, "internal bug: multiclass MVS row escaped gradients"},
                      FailureCase{"short_hessian", 0, true, false, "internal bug: multiclass MVS row escaped hessians"},
                      FailureCase{"infinite", 2, false, true, "invalid input: MVS requires finite gradient norms"}),
    [](const auto& info) { return std::string(info.param.name); });

// The storage a fit reuses every round draws what a fresh sample draws, its
// pairs reweighted bit for bit, at any width; the sort runs its pooled merges
// above a few thousand candidates. Every seventh row is not a candidate.
TEST(MulticlassMvs, ReusedStorageDrawsTheFreshSample) {
  const std::size_t n = 60000;
  std::vector<GradHess> gh = two_classes(n);
  gh.push_back(GradHess{});
  for (std::size_t r = 0; r < n; ++r) {
    gh[2].g.push_back(static_cast<float>(r % 101) * 0.003f);
    gh[2].h.push_back(0.25f);
  }
  std::vector<std::uint32_t> cand;
  // Leaves 51429 of the 60000 rows, so a row id and its position among the candidates differ from
  // row 4 on.
  for (std::uint32_t r = 0; r < n; ++r)
    if (r % 7 != 3) cand.push_back(r);
  const MvsConfig setting{0.4f, 1};
  // The storage is made for this sample size and candidate count, and the draws below must keep to
  // both.
  const std::uint64_t k = *mvs_sample_size(setting, cand.size());
  for (std::size_t width : {1, 4}) {
    auto pool = parallel::build_pool(width);
    ASSERT_TRUE(pool.has_value());
    // The body runs inside a pool of the given width. A failed ASSERT returns from this lambda
    // only, so the next width is still tried.
    parallel::install(**pool, [&] {
      // Made once per width and outside the round loop, so rounds 1 and 2 draw into storage that
      // earlier rounds have used.
      auto store = SampleStore::make(n, cand.size(), k, gh.size());
      ASSERT_TRUE(store.has_value()) << to_string(store.error());
      for (std::uint32_t t = 0; t < 3; ++t) {
        // Raises row t of class 0, for example row 0 from -0.6 to 0.4. Norms left over from an
        // earlier round could then give a different sample than the fresh one.
        gh[0].g[t] += 1.0f;  // the gradients move between rounds
        auto fresh = multiclass_mvs_sample(setting, gh, 9, t, cand);
        ASSERT_TRUE(fresh.has_value() && fresh->weights.has_value());
        auto drawn = store->draw(gh, 9, t, cand);
        ASSERT_TRUE(drawn.has_value()) << to_string(drawn.error());
        ASSERT_EQ(std::vector<std::uint32_t>(drawn->rows.begin(), drawn->rows.end()), fresh->rows) << width << " " << t;
        ASSERT_EQ(drawn->pairs.size(), gh.size());
        for (std::size_t c = 0; c < gh.size(); ++c) {
          auto want = mvs_reweight(gh[c], fresh->rows, *fresh->weights);
          ASSERT_TRUE(want.has_value());
          std::span<const float> got = drawn->pairs.g(c);
          // Spans have no equality operator, hence the copies into vectors.
          EXPECT_EQ(std::vector<float>(got.begin(), got.end()), want->g) << width << " " << c;
          got = drawn->pairs.h(c);
          EXPECT_EQ(std::vector<float>(got.begin(), got.end()), want->h) << width << " " << c;
        }
      }
      // 100 candidates would fit into the space for 51429, yet the count must match the one the
      // storage was made for.
      auto other = store->draw(gh, 9, 0, std::span<const std::uint32_t>(cand).first(100));
      ASSERT_FALSE(other.has_value());
      EXPECT_EQ(to_string(other.error()), "internal bug: multiclass row sample storage does not fit");
    });
  }
}

}  // namespace
}  // namespace vostrel
