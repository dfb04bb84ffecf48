// The multiclass out-of-bag cell refit on constructed bag records: row
// roles, the shared shrink, the zero-weight guard, classes without supports
// and the driver-contract errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/boost/multiclass/mc_fit.hpp"
#include "support/oob_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

constexpr std::uint32_t kK = 3;

// Owns all the data a refit reads. The inputs built in run() only point into these fields, so a
// test can change a field after construction and the next run() sees the change.
struct Evidence {
  std::vector<Model> classes;
  BinnedMatrix design;
  std::vector<std::uint32_t> class_index;
  std::vector<float> weight;
  std::vector<std::vector<std::uint8_t>> memberships = test::oob_memberships();
  std::vector<OobColumns> columns;
  std::vector<const OobColumns*> column_refs;

  // Out-of-bag scores favour class 0 everywhere; labels cycle over the classes.
  explicit Evidence(bool split_by_role, std::vector<std::vector<std::uint32_t>> trees = {{0}, {1}}) {
    for (std::uint32_t c = 0; c < kK; ++c) {
      classes.push_back(test::tree_model(2, trees));
      // The initial scores differ by class: 0, 0.1 and 0.2.
      classes.back().f0 = 0.1f * static_cast<float>(c);
    }
    design = test::oob_design(classes[0], split_by_role);
    for (std::size_t r = 0; r < test::kOobRows; ++r) class_index.push_back(static_cast<std::uint32_t>(r % kK));
    weight.assign(test::kOobRows, 1.0f);
    for (std::uint32_t b = 0; b < test::kOobBags; ++b) {
      OobColumns cols(kK, std::vector<float>(test::kOobRows, 0.0f));
      // Columns are indexed by bag, then class, then row. A row inside the bag keeps 0; a row
      // outside it scores 2 for class 0, while the other classes stay at 0.
      for (std::size_t r = 0; r < test::kOobRows; ++r) cols[0][r] = test::in_bag(r, b) ? 0.0f : 2.0f;
      columns.push_back(std::move(cols));
    }
  }

  Result<CellRefitReport> run() {
    // Rebuilt on each run, because a test may have removed a bag since construction and the
    // pointers must match the current elements of `columns`.
    column_refs.clear();
    for (const auto& c : columns) column_refs.push_back(&c);
    MultiClassRefitInputs in;
    in.design = &design;
    in.class_index = class_index;
    in.weight = std::span<const float>(weight);
    in.n_classes = kK;
    in.memberships = memberships;
    in.oob_columns = column_refs;
    in.setting = CellRefit{1.0, 2.0};
    // The refit writes its corrections into the models in `classes`; the tests read them there
    // after checking the report.
    return multiclass_oob_cell_refit(classes, in);
  }
};

std::uint64_t guard_count() {
  std::uint64_t n = 0;
  // Counts guard rows from the fixture's role function, independently of the refit, whose report
  // must give the same number.
  for (std::size_t r = 0; r < test::kOobRows; ++r) n += test::oob_fixture_role(r) == OobRole::Guard ? 1 : 0;
  return n;
}

TEST(MulticlassOobRefit, CorrectsEveryClassAndIgnoresRowsInEveryBag) {
  Evidence a(false);
  auto ra = a.run();
  ASSERT_TRUE(ra.has_value()) << to_string(ra.error());
  EXPECT_EQ(ra->n_supports, 6u);  // two singles per class
  EXPECT_EQ(ra->n_blocked, 0u);
  EXPECT_EQ(ra->guard_rows, guard_count());
  EXPECT_GT(ra->lambda, 0.0);
  // Needed for the comparison at the end of the test: two absent corrections would also compare
  // equal.
  for (const Model& m : a.classes) ASSERT_TRUE(m.correction.has_value());
  // Labels and weights of rows in every bag do not matter.
  Evidence b(false);
  // The first kInEveryBag rows lie in every bag, so no bag offers an out-of-bag score for them.
  // Were they read, a changed label and a weight of 50 would shift the result.
  for (std::size_t r = 0; r < test::kInEveryBag; ++r) {
    b.class_index[r] = 2;
    b.weight[r] = 50.0f;
  }
  auto rb = b.run();
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(*rb, *ra);
  for (std::uint32_t c = 0; c < kK; ++c) EXPECT_EQ(b.classes[c].correction, a.classes[c].correction);
}

TEST(MulticlassOobRefit, EqualGuardDeviancesDeclineEveryCorrection) {
  Evidence e(true);
  auto r = e.run();
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  // A shrink of 0 leaves the correction absent in each model, not present with zero values. The
  // supports are still counted.
  EXPECT_EQ(r->lambda, 0.0);
  EXPECT_EQ(r->n_rejected, 7u);
  EXPECT_EQ(r->guard_rows, guard_count());
  EXPECT_EQ(r->n_supports, 6u);
  for (const Model& m : e.classes) EXPECT_FALSE(m.correction.has_value());
}

TEST(MulticlassOobRefit, AGuardSetWithoutWeightKeepsTheCorrectionsWhole) {
  Evidence e(true);
  // Same evidence as the test above except for the guard weights, so they alone move the shrink
  // from 0 to 1. guard_rows counts rows, not weight, and stays the same.
  for (std::size_t r = 0; r < test::kOobRows; ++r)
    if (test::oob_fixture_role(r) == OobRole::Guard) e.weight[r] = 0.0f;
  auto r = e.run();
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->lambda, 1.0);
  EXPECT_EQ(r->n_rejected, 0u);
  EXPECT_EQ(r->guard_rows, guard_count());
  for (const Model& m : e.classes) EXPECT_TRUE(m.correction.has_value());
}

TEST(MulticlassOobRefit, NoSupportsDeclineWithoutAGuard) {
  // An empty tree list gives models without trees and hence no supports. That is a successful run
  // with an all-zero report, guard_rows included.
  Evidence e(false, {});
  auto r = e.run();
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(*r, (CellRefitReport{0.0, 0, 0, 0, 0}));
  for (const Model& m : e.classes) EXPECT_FALSE(m.correction.has_value());
}

// `what` selects the breach in the switch below; `error` is the complete expected text.
struct ContractCase {
  const char* name;
  int what;
  std::string error;
};

class MulticlassOobContract : public ::testing::TestWithParam<ContractCase> {};

TEST_P(MulticlassOobContract, BreachesAreInternal) {
  // Starts from the evidence that the first test refits successfully, so the single change below
  // is the only cause of the error.
  Evidence e(false);
  switch (GetParam().what) {
    case 0: e.classes.pop_back(); break;
    // The memberships still list this bag, but it no longer has columns.
    case 1: e.columns.pop_back(); break;
    // Bag 1 keeps two class columns where kK = 3 are needed.
    case 2: e.columns[1].pop_back(); break;
    // Only class 1 of bag 2 is cut, so a check of each bag's first column would not find it.
    case 3: e.columns[2][1].resize(100); break;
  }
  auto r = e.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_string(r.error()), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MulticlassOobContract,
    ::testing::Values(
        ContractCase{"class_count", 0, "internal bug: multiclass cell refit got 2 class models for 3 classes"},
        ContractCase{"bag_without_columns", 1, "internal bug: multiclass cell refit: bag has no out-of-bag columns"},
        ContractCase{"missing_class_column", 2,
                     "internal bug: multiclass cell refit: bag out-of-bag column class escaped"},
        ContractCase{"short_column", 3, "internal bug: multiclass cell refit: out-of-bag column shorter than n_rows"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CollectOobColumns, RefusesABagWithoutThem) {
  std::vector<MultiClassBagOutput> bags(2);
  // Only bag 0 has columns; one bag without them is enough to refuse the whole list.
  bags[0].oob_columns = OobColumns(kK, std::vector<float>(4, 0.0f));
  auto none = collect_oob_columns(bags);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(to_string(none.error()),
            "internal bug: multiclass cell refit asked for out-of-bag columns that were not collected");
  bags[1].oob_columns = OobColumns(kK, std::vector<float>(4, 1.0f));
  auto both = collect_oob_columns(bags);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  // The result holds pointers into `bags`, not copies, so the bags must outlive it and stay in
  // place.
  EXPECT_EQ((*both)[1], &*bags[1].oob_columns);
}

}  // namespace
}  // namespace vostrel
