/*
 * Checks how the axes of a model are merged into one grid per raw feature, keeping just the
 * borders that tree splits use and joining the channels of a categorical feature into one joint
 * axis. The tests start from a small hand-made model or from stored bank grids, build the merged
 * grids, then follow them outwards to bank border grids, axis ids, cells of bins and rows, and
 * representative bins. Failure cases edit a fresh copy of the model and expect an exact error kind
 * and message. Joint cell counts and bin tuples are read back from the merged grid, so the tests
 * do not fix how joint cells are numbered beyond cell 0.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "explain/merged_grid.hpp"
#include "explain_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using test::expect_error;
using test::grid;

WeightedTree tree(std::vector<Split> splits) {
  WeightedTree t;
  // Depth is read from the split count before the splits are moved from, and it sizes the leaf
  // array. The leaves stay zero because merging is tested on the splits alone.
  t.tree.depth = static_cast<std::uint8_t>(splits.size());
  t.tree.leaves.assign(leaf_slots(t.tree.depth), 0.0f);
  t.tree.splits = std::move(splits);
  return t;
}

// Raw 0 numeric on five borders (7 bins); raw 1 categorical on two channels
// (axes 1 and 2, encodings 0 and 2); raw 2 numeric without splits.
Model fixture_model() {
  Model m;
  m.grids = {grid({-2, -1, 0, 1, 2}), grid({0.5f}), grid({0.5f, 1.5f}), grid({3.0f})};
  m.provenance = {{0, AxisKind::numeric()},
                  {1, AxisKind::categorical_ts(TsEncodingId{0})},
                  {1, AxisKind::categorical_ts(TsEncodingId{2})},
                  {2, AxisKind::numeric()}};
  // The joint axis looks its encoders up by encoding id and raw feature, so these must match the
  // ids in the provenance above.
  m.schema.cat_encoders.encoders = test::two_channel_encoders(1);
  // A split at bin_le b keeps border b - 1: on axis 0 the values 2, 4 and 2 keep borders 1 and 3,
  // the repeat adding nothing. Axis 3 is split at bin_le 0 only, which keeps no border.
  m.trees = {tree({{0, 2, false}, {1, 1, true}}), tree({{0, 4, true}, {0, 2, false}, {3, 0, false}}),
             tree({{2, 1, false}})};
  return m;
}

TEST(MergeModelGrids, KeepsSplitBordersAndJoinsChannels) {
  const Model m = fixture_model();
  auto merged = merge_model_grids(m);
  ASSERT_TRUE(merged.has_value()) << to_string(merged.error());
  ASSERT_EQ(merged->by_raw.size(), 3u);
  EXPECT_EQ(merged->n_model_axes, 4u);
  const MergedGrid& g0 = merged->by_raw[0];
  EXPECT_EQ(g0.border_indices, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(g0.borders, (std::vector<float>{-1, 1}));
  EXPECT_EQ(merged_cell_count(g0), 4u);
  EXPECT_EQ(g0.model_n_bins, 7u);
  const MergedGrid& g2 = merged->by_raw[2];
  EXPECT_TRUE(g2.borders.empty());  // only a bin_le 0 split
  // The raw id and the model axis differ here, because raw 1 takes up two model axes.
  EXPECT_EQ(g2.model_axis, 3u);
  // Without borders there are still two cells: one for bin 0 and one for the remaining bins.
  EXPECT_EQ(merged_cell_count(g2), 2u);

  const MergedGrid& g1 = merged->by_raw[1];
  ASSERT_TRUE(g1.joint.has_value());
  EXPECT_TRUE(g1.borders.empty());
  // A joint axis spans several model axes, so it carries no single model bin count; its size comes
  // from the joint cell count.
  EXPECT_EQ(g1.model_n_bins, 0u);
  const std::uint32_t joint_cells = g1.joint->n_cells;
  EXPECT_EQ(merged_cell_count(g1), joint_cells);

  auto bank_form = merged_grid_border_grids(*merged);
  ASSERT_TRUE(bank_form.has_value());
  ASSERT_EQ(bank_form->size(), 3u);
  EXPECT_EQ((*bank_form)[0], (BorderGrid{{-1, 1}, 4, 0}));
  // The bank form of a joint axis has no borders, and its bin count alone carries the number of
  // cells.
  EXPECT_EQ((*bank_form)[1], (BorderGrid{{}, static_cast<std::uint16_t>(joint_cells), 0}));

  auto axis = merged_axis_id(*merged, 1);
  ASSERT_TRUE(axis.has_value());
  EXPECT_EQ(axis->cells, joint_cells);
  // These are encoding ids, not model axes, which would be 1 and 2.
  EXPECT_EQ(axis->joint_channels, (std::vector<std::uint8_t>{0, 2}));
  auto axis0 = merged_axis_id(*merged, 0);
  ASSERT_TRUE(axis0.has_value());
  EXPECT_EQ(*axis0, (AxisId{0, {-1, 1}, 4, std::nullopt, std::nullopt}));
  auto missing = merged_axis_id(*merged, 3);
  ASSERT_FALSE(missing.has_value());
  expect_error(missing.error(), ErrorKind::Internal, "merged grid missing raw feature 3");
}

TEST(MergeModelGrids, LoneCategoricalChannelMergesAsSingleChannel) {
  Model m = fixture_model();
  // Moving axis 2 to raw 3 leaves raw 1 and raw 3 with one channel each and no gap in the raw ids.
  // Both were split at bin_le 1, so both keep border 0.
  m.provenance[2].raw = 3;
  auto merged = merge_model_grids(m);
  ASSERT_TRUE(merged.has_value()) << to_string(merged.error());
  ASSERT_EQ(merged->by_raw.size(), 4u);
  EXPECT_FALSE(merged->by_raw[1].joint.has_value());
  EXPECT_EQ(merged->by_raw[1].border_indices, (std::vector<std::size_t>{0}));
  EXPECT_EQ(merged->by_raw[3].border_indices, (std::vector<std::size_t>{0}));
}

struct MergeFailure {
  const char* name;
  void (*edit)(Model&);
  ErrorKind kind;
  const char* message;
};

class MergeModelGridsFailures : public ::testing::TestWithParam<MergeFailure> {};

TEST_P(MergeModelGridsFailures, ReportsTheFirstFailureInStepOrder) {
  Model m = fixture_model();
  GetParam().edit(m);
  auto merged = merge_model_grids(m);
  ASSERT_FALSE(merged.has_value());
  expect_error(merged.error(), GetParam().kind, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeModelGridsFailures,
    ::testing::Values(
        MergeFailure{"MissingAxisBeforeBrokenSplit",
                     [](Model& m) {
                       // Two faults are set at once; the axis kind is checked before the splits,
                       // so the bad split axis 99 must not be the one reported.
                       m.provenance[3].kind = AxisKind::missing();
                       m.trees[0].tree.splits[0].axis = 99;
                     },
                     ErrorKind::InvalidConfig, "explain does not support a standalone Missing axis kind"},
        MergeFailure{"RawGap", [](Model& m) { m.provenance[3].raw = 3; }, ErrorKind::InvalidConfig,
                     "raw feature 2 has no axis"},
        MergeFailure{"RawGapOfHugeId", [](Model& m) { m.provenance[3].raw = 4000000000u; },
                     ErrorKind::InvalidConfig, "raw feature 2 has no axis"},
        MergeFailure{"SplitAxisBeyondProvenance", [](Model& m) { m.trees[1].tree.splits[2].axis = 4; },
                     ErrorKind::Internal, "split axis 4 absent from provenance"},
        MergeFailure{"SplitAxisWithoutGrid",
                     [](Model& m) {
                       m.grids.pop_back();
                       // The fixture's bin_le 0 never reaches the grid lookup for splits, so it is
                       // raised to 1 here. With it left at 0, the same missing grid is reported
                       // later, as in SingleAxisWithoutGrid.
                       m.trees[1].tree.splits[2].bin_le = 1;
                     },
                     ErrorKind::Internal, "split axis 3 absent from grids"},
        MergeFailure{"BinLeBeyondBorders", [](Model& m) { m.trees[1].tree.splits[0].bin_le = 6; },
                     ErrorKind::Internal, "split bin_le 6 escapes grid borders"},
        MergeFailure{"SingleAxisWithoutGrid", [](Model& m) { m.grids.pop_back(); }, ErrorKind::Internal,
                     "merged-grid axis absent from model grids"},
        MergeFailure{"ZeroBins", [](Model& m) { m.grids[3] = BorderGrid{{}, 0, 0}; }, ErrorKind::InvalidInput,
                     "model grid 3 has n_bins=0"},
        MergeFailure{"JointBuildFailurePassesUnchanged",
                     [](Model& m) { m.schema.cat_encoders.encoders[1].id = TsEncodingId{3}; }, ErrorKind::Internal,
                     "categorical encoder TsEncodingId(2) for raw feature FeatureId(1) not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergedGridsFromBank, StoredJointAxisGetsOrdinalBorders) {
  // The middle grid has five bins but no borders, the stored form of a joint axis. It gets 5 - 2 =
  // 3 ordinal borders 0, 1, 2, so that each bin maps to the cell of the same number; two bins need
  // none.
  const std::vector<BorderGrid> stored{BorderGrid{{0.5f, 2.5f}, 4, 0}, BorderGrid{{}, 5, 0}, BorderGrid{{}, 2, 0}};
  auto merged = merged_grids_from_bank(stored);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->n_model_axes, 3u);
  EXPECT_EQ(merged->by_raw[0].border_indices, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(merged->by_raw[1].borders, (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(merged_cell_count(merged->by_raw[1]), 5u);
  EXPECT_EQ(merged_cell_count(merged->by_raw[2]), 2u);
  for (std::uint8_t c = 0; c < 5; ++c) EXPECT_EQ(model_bin_to_cell(merged->by_raw[1], c).value(), c);
  auto round_trip = merged_grid_border_grids(*merged);
  ASSERT_TRUE(round_trip.has_value());
  // Only the first entry is compared, since the second now carries ordinal borders that its stored
  // form lacks.
  EXPECT_EQ((*round_trip)[0], stored[0]);

  MergedGrids wide;
  wide.by_raw.resize(1);
  // 65534 borders make 65536 cells, one more than a 16-bit bin count can hold.
  wide.by_raw[0].borders.assign(65534, 0.0f);
  auto too_wide = merged_grid_border_grids(wide);
  ASSERT_FALSE(too_wide.has_value());
  expect_error(too_wide.error(), ErrorKind::Internal, "merged grid n_bins exceeded u16");
}

TEST(MergedCells, BinsCellsAndRepresentatives) {
  const MergedGrids merged = merge_model_grids(fixture_model()).value();
  const MergedGrid& g = merged.by_raw[0];  // kept {1, 3}: cells {0}, {1,2}, {3,4}, {5,6}
  const std::vector<std::uint32_t> want{0, 1, 1, 2, 2, 3, 3};
  for (std::uint8_t b = 0; b < 7; ++b) EXPECT_EQ(model_bin_to_cell(g, b).value(), want[b]) << int(b);
  expect_error(model_bin_to_cell(g, 7).error(), ErrorKind::InvalidInput, "model bin 7 outside grid n_bins 7 for axis 0");
  // The representative is the first bin of a cell: 0 for cell 0, 1 for cell 1, and from cell 2 on
  // the border index before the cell plus 2, so 1 + 2 = 3 and 3 + 2 = 5.
  EXPECT_EQ(rep_model_bin(g, 0).value(), 0);
  EXPECT_EQ(rep_model_bin(g, 1).value(), 1);
  EXPECT_EQ(rep_model_bin(g, 2).value(), 3);
  EXPECT_EQ(rep_model_bin(g, 3).value(), 5);
  expect_error(rep_model_bin(g, 4).error(), ErrorKind::Internal, "merged cell escaped border index");
  // Every representative bin maps back to its own cell.
  for (std::uint32_t c = 0; c < 4; ++c) EXPECT_EQ(model_bin_to_cell(g, rep_model_bin(g, c).value()).value(), c);
  expect_error(rep_model_bin_for_axis(g, 1, 2).error(), ErrorKind::Internal,
               "rep_model_bin_for_axis: model axis 2 != this axis's 0");

  const MergedGrid& none = merged.by_raw[2];
  // With no kept border, bins 1 and 2 share cell 1.
  for (std::uint8_t b = 1; b < 3; ++b) EXPECT_EQ(model_bin_to_cell(none, b).value(), 1u);

  const MergedGrid& joint = merged.by_raw[1];
  expect_error(model_bin_to_cell(joint, 1).error(), ErrorKind::Internal,
               "model_bin_to_cell called on a P1 multi-channel joint axis; use cell_for_row_bins or "
               "cell_for_every_row instead");
  expect_error(rep_model_bin(joint, 1).error(), ErrorKind::Internal,
               "rep_model_bin called on a P1 multi-channel joint axis; use rep_model_bin_for_axis or "
               "write_rep_bins instead");
  // Cell 0 answers bin 0 before the channel check, even for axis 3, which is no channel of this
  // feature; from cell 1 on the same axis is an error.
  EXPECT_EQ(rep_model_bin_for_axis(joint, 0, 3).value(), 0);
  expect_error(rep_model_bin_for_axis(joint, 1, 3).error(), ErrorKind::Internal,
               "joint categorical axis: model axis 3 is not a channel");
  // The nines mark slots that must stay untouched: the joint axis may write only model axes 1 and
  // 2.
  std::vector<std::uint8_t> row{9, 9, 9, 9};
  ASSERT_TRUE(write_rep_bins(joint, 0, row).has_value());
  EXPECT_EQ(row, (std::vector<std::uint8_t>{9, 0, 0, 9}));
  for (std::uint32_t c = 1; c < joint.joint->n_cells; ++c) {
    ASSERT_TRUE(write_rep_bins(joint, c, row).has_value());
    // The tuple holds one bin per channel in channel order, here axis 1 and then axis 2.
    const auto& tuple = joint.joint->cell_to_tuple[c];
    EXPECT_EQ(row[1], tuple[0]);
    EXPECT_EQ(row[2], tuple[1]);
    EXPECT_EQ(rep_model_bin_for_axis(joint, c, 2).value(), tuple[1]);
  }
  expect_error(write_rep_bins(joint, joint.joint->n_cells, row).error(), ErrorKind::Internal,
               "joint categorical axis: cell escaped cell_to_tuple");
  // Two slots have room for axis 1 but not for axis 2, so the call fails halfway. A caller must
  // not take the row as unchanged after an error.
  std::vector<std::uint8_t> short_row{9, 9};
  expect_error(write_rep_bins(joint, 1, short_row).error(), ErrorKind::Internal,
               "joint categorical axis: channel model axis escaped rep_bins");
  EXPECT_EQ(short_row[1], joint.joint->cell_to_tuple[1][0]);  // written before the failure
  expect_error(write_rep_bins(none, 1, short_row).error(), ErrorKind::Internal, "write_rep_bins: axis escaped rep_bins");
}

TEST(MergedCells, CellForEveryRow) {
  const MergedGrids merged = merge_model_grids(fixture_model()).value();
  const MergedGrid& joint = merged.by_raw[1];
  BinnedMatrix x;
  x.n_rows = 3;
  const auto& t1 = joint.joint->cell_to_tuple[1];
  // Columns are per model axis. On axis 0 the bins 0, 4, 6 fall in cells 0, 2, 3; rows 1 and 2
  // repeat the tuple of joint cell 1, and row 0 is bin 0 in both channels, which is joint cell 0.
  x.columns = {{0, 4, 6}, {0, t1[0], t1[0]}, {0, t1[1], t1[1]}, {0, 1, 2}};
  EXPECT_EQ(cell_for_every_row(merged.by_raw[0], x).value(), (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(cell_for_every_row(joint, x).value(), (std::vector<std::uint32_t>{0, 1, 1}));
  // Bin 0 means missing, so row 2 is now missing in one channel and present in the other, which no
  // joint cell can describe.
  x.columns[2][2] = 0;
  expect_error(cell_for_every_row(joint, x).error(), ErrorKind::InvalidInput,
               "joint categorical axis: channels disagree on missingness for one row");
  // Bin 7 is one past the seven bins of axis 0. The row path reports this as an internal error,
  // while model_bin_to_cell calls it invalid input.
  x.columns[0][1] = 7;
  expect_error(cell_for_every_row(merged.by_raw[0], x).error(), ErrorKind::Internal, "row escaped bin-to-cell map");
  // Dropping columns 2 and 3 takes the second channel from the joint axis and the only column from
  // raw 2, so each lookup names the column it lacks.
  x.columns.resize(2);
  expect_error(cell_for_every_row(joint, x).error(), ErrorKind::ShapeMismatch,
               "serve matrix missing column 2 for joint axis");
  expect_error(cell_for_every_row(merged.by_raw[2], x).error(), ErrorKind::ShapeMismatch,
               "serve matrix missing column 3 for merged axis");
}

}  // namespace
}  // namespace vostrel
