/*
 * Checks how the channels of one raw feature are combined into a single axis of cells. Building
 * the axis places each level's encoding on the grid of each channel and numbers the distinct bin
 * tuples. One test looks tuples up again, including some that must be refused, and a parameterised
 * test damages a fresh fixture in one way per case and compares the whole message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cat/joint_axis.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

CatLevel level(std::string label, float enc) {
  CatLevel l;
  l.label = label;
  l.members = {label};
  l.encoding = enc;
  // The axis comes from placing encodings on the grids, so this bin plays no part in the expected
  // cells: q ends up in bin 2 on the first channel.
  l.bin = 1;
  return l;
}

CatEncoder encoder(std::uint32_t raw, std::uint8_t id, std::vector<CatLevel> levels, float base) {
  CatEncoder e;
  e.raw = FeatureId{raw};
  e.id = TsEncodingId{id};
  e.levels = std::move(levels);
  e.base = base;
  return e;
}

BorderGrid grid(std::vector<float> borders) {
  BorderGrid g;
  // One more interval than borders, plus bin 0 for missing values; the size must be read before
  // the move below takes the vector's contents.
  g.n_bins = static_cast<std::uint16_t>(borders.size() + 2);
  g.borders = std::move(borders);
  return g;
}

// Placed on grids 1 and 2, the levels give p (1, 1), q (2, 1), r (1, 1) and s (2, 2), and the base
// values 0.1 and 1.0 give (1, 2). No channel uses grid 0, so mixing up a channel's position with
// its axis would show.
struct Fixture {
  std::vector<BorderGrid> grids{grid({9.0f}), grid({0.5f}), grid({0.5f, 1.5f})};
  std::vector<CatEncoder> encoders{
      encoder(7, 0, {level("p", 0.2f), level("q", 0.8f), level("r", 0.3f), level("s", 0.9f)}, 0.1f),
      encoder(7, 2, {level("p", 0.1f), level("q", 0.2f), level("r", 0.3f), level("s", 1.0f)}, 1.0f)};
  std::vector<JointChannel> channels{{1, TsEncodingId{0}}, {2, TsEncodingId{2}}};
};

TEST(JointAxis, CellsByFirstAppearanceWithBaseTuple) {
  Fixture f;
  auto axis = build_joint_categorical_axis(FeatureId{7}, f.channels, f.grids, f.encoders);
  ASSERT_TRUE(axis.has_value()) << to_string(axis.error());
  // Cell 0 is for missing, cells 1 to 3 are the distinct level tuples, and cell 4 is the base
  // tuple, which no level has.
  EXPECT_EQ(axis->n_cells, 5u);
  ASSERT_EQ(axis->cell_to_tuple.size(), 5u);
  EXPECT_TRUE(axis->cell_to_tuple[0].empty());
  EXPECT_EQ(axis->cell_to_tuple[4], (std::vector<std::uint8_t>{1, 2}));
  std::vector<std::uint32_t> cells;
  for (const auto& [label, cell] : axis->label_cells) cells.push_back(cell);
  // r shares p's tuple and so gets cell 1 again.
  EXPECT_EQ(cells, (std::vector<std::uint32_t>{1, 2, 1, 3}));
  EXPECT_EQ(axis->label_cells[3].first, "s");
  EXPECT_EQ(axis->channels, f.channels);

  // All zeros mean a missing row and find cell 0; one zero beside a real bin is refused, and so is
  // a tuple of the wrong length.
  const std::vector<std::uint8_t> zero{0, 0}, some{0, 3}, unseen{3, 3}, base{1, 2}, three{1, 2, 1};
  EXPECT_EQ(*joint_cell_of(*axis, zero), 0u);
  EXPECT_EQ(*joint_cell_of(*axis, base), 4u);
  EXPECT_EQ(to_string(joint_cell_of(*axis, some).error()),
            "invalid input: joint categorical axis: channels disagree on missingness for one row");
  EXPECT_EQ(to_string(joint_cell_of(*axis, unseen).error()),
            "invalid input: joint categorical axis: bin combination [3, 3] was never seen at fit time");
  EXPECT_EQ(to_string(joint_cell_of(*axis, three).error()),
            "shape mismatch: joint categorical axis: 3 channel bins supplied, 2 channels expected");
  // A lookup of every level's own bins reproduces its cell.
  for (std::size_t c = 1; c < axis->n_cells; ++c) EXPECT_EQ(*joint_cell_of(*axis, axis->cell_to_tuple[c]), c);
}

TEST(JointAxis, BaseTupleEqualToALevelAddsNoCell) {
  Fixture f;
  f.encoders[1].base = 0.1f;  // base tuple (1, 1) = level p's
  auto axis = build_joint_categorical_axis(FeatureId{7}, f.channels, f.grids, f.encoders);
  ASSERT_TRUE(axis.has_value());
  // Cell 0 plus three distinct level tuples; the base tuple is already among them.
  EXPECT_EQ(axis->n_cells, 4u);
}

struct BuildFailure {
  const char* name;
  std::function<void(Fixture&)> change;
  const char* text;
};

class JointBuildFailure : public ::testing::TestWithParam<BuildFailure> {};

TEST_P(JointBuildFailure, PrintsExactText) {
  Fixture f;
  GetParam().change(f);
  auto axis = build_joint_categorical_axis(FeatureId{7}, f.channels, f.grids, f.encoders);
  ASSERT_FALSE(axis.has_value());
  EXPECT_EQ(to_string(axis.error()), GetParam().text);
}

// The fixture has three grids, so axis 3 is one past the end. The Partition case keeps the count
// at 4 and renames one label, which shows that labels are compared and not just counts.
INSTANTIATE_TEST_SUITE_P(
    Messages, JointBuildFailure,
    ::testing::Values(
        BuildFailure{"OneChannel", [](Fixture& f) { f.channels.pop_back(); },
                     "internal bug: joint categorical axis for raw 7 needs >= 2 channels, got 1"},
        BuildFailure{"MissingGrid", [](Fixture& f) { f.channels[1].axis = 3; },
                     "internal bug: joint axis channel TsEncodingId(2) model axis 3 missing grid"},
        BuildFailure{"MissingEncoder", [](Fixture& f) { f.encoders[1].id = TsEncodingId{3}; },
                     "internal bug: categorical encoder TsEncodingId(2) for raw feature FeatureId(7) not found"},
        BuildFailure{"Partition",
                     [](Fixture& f) {
                       f.encoders[1].levels[3].label = "t";  // same count, other labels
                     },
                     "invalid config: raw feature 7 channels TsEncodingId(0) and TsEncodingId(2) disagree on "
                     "their level partition (rare-pooling must match across every channel of one raw feature): "
                     "4 vs 4 distinct levels"},
        BuildFailure{"PartitionCounts", [](Fixture& f) { f.encoders[1].levels.pop_back(); },
                     "invalid config: raw feature 7 channels TsEncodingId(0) and TsEncodingId(2) disagree on "
                     "their level partition (rare-pooling must match across every channel of one raw feature): "
                     "4 vs 3 distinct levels"},
        BuildFailure{"WideGrid",
                     [](Fixture& f) {
                       std::vector<float> b;
                       // Borders run from -1000 to -701, all below the encodings, so each level
                       // falls in bin 301, which does not fit in eight bits.
                       for (int i = 0; i < 300; ++i) b.push_back(-1000.0f + i);
                       f.grids[2] = grid(b);
                     },
                     "internal bug: bin index exceeded u8 (borders.len() > 253?)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vostrel
