/*
 * Describes an axis of an exported table for a reader: its name, cut borders and cell count and,
 * where it has categorical encodings, the training labels in each cell and the cell of an unseen
 * label. export_levels handles one axis, and the batch functions call it for each axis in input
 * order. With one encoding channel the labels are binned against the axis's own borders; with
 * several, the joint axis is first rebuilt from the channel encoders. Level cells pass through
 * merged_cell_band last, so on a banded axis they are bands.
 */
#include "table_model/rating_levels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cat/encoder_grid.hpp"
#include "cat/label_map.hpp"
#include "util/alloc.hpp"

namespace vostrel {

namespace {

constexpr std::string_view kAllocLabel = "rating export";
constexpr std::string_view kRareDisplay = "<rare>";
// A single-channel axis with this many merged cells or more is refused, which keeps cell indices
// within 16 bits.
constexpr std::uint64_t kU16Cells = 65536;

Result<const CatEncoder*> encoder_of(const CatEncoderStore& store, std::uint32_t raw, TsEncodingId id) {
  const CatEncoder* e = find_cat_encoder(store, FeatureId{raw}, id);
  // A failed lookup becomes an internal error here, so callers can dereference the result without
  // a null test.
  if (e == nullptr) {
    return fail(internal_error(str_cat("categorical encoder ", id, " for raw feature ", raw, " not found")));
  }
  return e;
}

// The display label, keeping the stored rare label when a real label reads "<rare>".
std::string display_label(std::string_view label, bool real_rare_label) {
  // Shortening the stored rare label would give two levels the same display text once a real label
  // already reads "<rare>".
  if (label == kCatRareLabel && real_rare_label) return std::string(label);
  return std::string(level_display_label(label));
}

// The merged cell count the levels are placed in: the band map's length when banded.
std::uint64_t merged_cells_of(const AxisId& axis) {
  // On a banded axis `cells` counts bands, so the merged count has to come from the map: six
  // merged cells pooled into three bands give 6 here, not 3.
  if (axis.band_of) {
    return std::min<std::uint64_t>(axis.band_of->size(), std::numeric_limits<std::uint32_t>::max());
  }
  return axis.cells;
}

// Places each level by binning its encoding and then mapping the bin to its band. With borders
// {0.2, 0.5} and band map {0, 1, 1, 2}, an encoding of 0.3 has one border below it, lands in bin 2
// and is exported as cell 1.
Result<std::vector<RatingLevel>> single_channel_levels(const AxisId& axis, const CatEncoder& enc) {
  const bool real_rare = std::any_of(enc.levels.begin(), enc.levels.end(),
                                     [](const CatLevel& l) { return l.label == kRareDisplay; });
  std::vector<RatingLevel> levels;
  VOSTREL_CHECK(try_reserve(levels, enc.levels.size(), kAllocLabel));
  for (const CatLevel& l : enc.levels) {
    // The bin is computed from the encoding and this axis's borders; the bin stored in the level
    // is not consulted.
    const std::uint8_t bin = VOSTREL_TRY(bin_encoding_value(l.encoding, axis.borders));
    RatingLevel out;
    out.label = display_label(l.label, real_rare);
    out.cell = VOSTREL_TRY(merged_cell_band(axis, bin));
    out.members = l.members;
    // The test uses the stored label, not the display text, so a real label that reads "<rare>" is
    // not marked synthetic.
    out.synthetic = l.label == kCatRareLabel;
    levels.push_back(std::move(out));
  }
  return levels;
}

// The joint axis rebuilt from the channel encoders, with each channel's own grid.
struct RebuiltJoint {
  JointCategoricalAxis axis;
  std::vector<BorderGrid> channel_grids;  // channel order
  std::vector<const CatEncoder*> encoders;
};

// Validates each channel's encoder to get its grid, then builds the joint axis over all channels.
// Grids, encoders and joint channels are filled in the same loop, so position c means the same
// channel in all three; export_levels relies on that when it bins the base encodings.
Result<RebuiltJoint> rebuild_joint_axis(std::uint32_t raw,
                                        const std::vector<std::pair<std::size_t, TsEncodingId>>& channels,
                                        std::span<const AxisProvenance> provenance, const CatEncoderStore& store) {
  RebuiltJoint out;
  std::vector<BorderGrid> by_axis;
  std::size_t n_axes = provenance.size();
  // by_axis is indexed by model axis, not by channel, so it must reach the highest axis index in
  // use. Slots of axes outside this raw feature keep a default grid.
  for (const auto& [axis, id] : channels) n_axes = std::max(n_axes, axis + 1);
  VOSTREL_CHECK(try_resize(by_axis, n_axes, kAllocLabel));
  std::vector<JointChannel> joint_channels;
  for (const auto& [axis, id] : channels) {
    const CatEncoder* enc = VOSTREL_TRY(encoder_of(store, raw, id));
    BorderGrid g = VOSTREL_TRY(validate_cat_encoder(*enc));
    // The grid is copied here before the next line moves it away; swapping the two would leave an
    // empty grid for the joint build.
    by_axis[axis] = g;
    out.channel_grids.push_back(std::move(g));
    out.encoders.push_back(enc);
    joint_channels.push_back(JointChannel{axis, id});
  }
  out.axis = VOSTREL_TRY(build_joint_categorical_axis(FeatureId{raw}, std::move(joint_channels), by_axis,
                                                      store.encoders));
  return out;
}

}  // namespace

Result<std::size_t> axis_of_raw_feature(std::span<const AxisProvenance> provenance, std::uint32_t raw) {
  const std::vector<std::size_t> axes = axes_of_raw(provenance, raw);
  // A raw feature without an axis is an error, which makes the front() below valid.
  if (axes.empty()) return fail(CoreError::shape_mismatch(str_cat("raw feature ", raw, " has no axis in provenance")));
  return axes.front();
}

Result<std::string> feature_name_of_raw(std::span<const std::string> feature_names,
                                        std::span<const AxisProvenance> provenance, std::uint32_t raw) {
  const std::size_t at = VOSTREL_TRY(axis_of_raw_feature(provenance, raw));
  // Names are indexed by model axis, so a name list shorter than the provenance is caught before
  // the read.
  if (at >= feature_names.size()) {
    return fail(CoreError::shape_mismatch(str_cat("schema missing feature name for raw ", raw)));
  }
  return feature_names[at];
}

Result<std::uint32_t> merged_cell_band(const AxisId& axis, std::uint64_t cell) {
  if (!axis.band_of) {
    // Without a band map the cell is returned as it is, once it is known to fit the 32-bit result.
    if (cell > std::numeric_limits<std::uint32_t>::max()) {
      return fail(internal_error(str_cat("merged cell ", cell, " outside the band map of raw ", axis.raw)));
    }
    return static_cast<std::uint32_t>(cell);
  }
  if (cell >= axis.band_of->size()) {
    return fail(internal_error(str_cat("merged cell ", cell, " outside the band map of raw ", axis.raw)));
  }
  return (*axis.band_of)[static_cast<std::size_t>(cell)];
}

std::optional<std::vector<float>> merged_axis_cut_borders(const AxisId& axis) {
  if (!axis.band_of || axis.joint_channels) return std::nullopt;
  const std::vector<std::uint32_t>& band = *axis.band_of;
  // The map must cover the missing cell plus the borders.size() + 1 intervals, or the border index
  // below would not line up with the cells.
  if (band.size() != axis.borders.size() + 2) return std::nullopt;
  std::vector<float> out;
  // Cell 0 is the missing cell and border a - 2 separates cells a - 1 and a, so the scan starts at
  // 2. With borders {1, 2, 3} and map {0, 1, 1, 2, 2} the band changes only at a = 3, and the
  // result is {2}. A band that falls gives no cut list, since no ascending cuts describe it.
  for (std::size_t a = 2; a < band.size(); ++a) {
    if (band[a] < band[a - 1]) return std::nullopt;
    if (band[a] != band[a - 1]) out.push_back(axis.borders[a - 2]);
  }
  return out;
}

std::string_view level_display_label(std::string_view label) {
  return label == kCatRareLabel ? kRareDisplay : label;
}

Result<std::uint8_t> bin_encoding_value(float value, std::span<const float> borders) {
  if (std::isnan(value)) return std::uint8_t{0};
  const std::size_t below =
      static_cast<std::size_t>(std::count_if(borders.begin(), borders.end(), [&](float b) { return b < value; }));
  // Bin 0 is kept for NaN, hence the 1. A value equal to a border does not count as above it: with
  // borders {1, 2}, the value 2 goes to bin 2 and 2.5 to bin 3.
  const std::size_t bin = below + 1;
  if (bin > 255) return fail(internal_error("bin index exceeded u8 (borders.len() > 253?)"));
  return static_cast<std::uint8_t>(bin);
}

// The joint axis supplies each label's cell, and the pooled training labels come from the encoder
// of the first channel. A label unknown to that encoder is an internal error, as its members could
// not be filled in.
Result<std::vector<RatingLevel>> export_categorical_levels(const AxisId& axis, const JointCategoricalAxis& joint,
                                                           std::span<const AxisProvenance> provenance,
                                                           const CatEncoderStore& encoders) {
  const bool real_rare = std::any_of(joint.label_cells.begin(), joint.label_cells.end(),
                                     [](const auto& lc) { return lc.first == kRareDisplay; });
  std::vector<RatingLevel> levels;
  VOSTREL_CHECK(try_reserve(levels, joint.label_cells.size(), kAllocLabel));
  for (const auto& [label, cell] : joint.label_cells) {
    const auto channels = ts_axes_of_raw(provenance, axis.raw);
    if (channels.empty()) return fail(internal_error("categorical export has no channel"));
    const CatEncoder* enc = VOSTREL_TRY(encoder_of(encoders, axis.raw, channels.front().second));
    const auto level = std::find_if(enc->levels.begin(), enc->levels.end(),
                                    [&](const CatLevel& l) { return l.label == label; });
    if (level == enc->levels.end()) return fail(internal_error("categorical export lost a level"));
    RatingLevel out;
    out.label = display_label(label, real_rare);
    out.cell = VOSTREL_TRY(merged_cell_band(axis, cell));
    out.members = level->members;
    out.synthetic = label == kCatRareLabel;
    levels.push_back(std::move(out));
  }
  return levels;
}

Result<RatingAxis> export_levels(const AxisId& axis, std::span<const std::string> feature_names,
                                 std::span<const AxisProvenance> provenance, const CatEncoderStore& encoders) {
  RatingAxis out;
  out.raw = axis.raw;
  out.name = VOSTREL_TRY(feature_name_of_raw(feature_names, provenance, axis.raw));
  // Without a cut list, as on an axis that has no band map, the axis's own borders are exported.
  out.borders = merged_axis_cut_borders(axis).value_or(axis.borders);
  out.cells = axis.cells;
  const std::uint64_t merged_cells = merged_cells_of(axis);

  const auto channels = ts_axes_of_raw(provenance, axis.raw);
  // An axis without encoding channels is finished here; its unset levels and default cell tell the
  // reader that it is not categorical.
  if (channels.empty()) return out;
  if (channels.size() == 1) {
    const CatEncoder* enc = VOSTREL_TRY(encoder_of(encoders, axis.raw, channels.front().second));
    if (merged_cells >= kU16Cells) return fail(internal_error("axis cell count exceeded u16 building level export"));
    out.levels = VOSTREL_TRY(single_channel_levels(axis, *enc));
    if (merged_cells >= kU16Cells) return fail(internal_error("categorical export grid exceeded u16"));
    // An unseen label takes the encoder's base value, so its cell is found by the same binning and
    // banding as that of a known level.
    const std::uint8_t base_bin = VOSTREL_TRY(bin_encoding_value(enc->base, axis.borders));
    out.default_cell = VOSTREL_TRY(merged_cell_band(axis, base_bin));
    return out;
  }
  RebuiltJoint joint = VOSTREL_TRY(rebuild_joint_axis(axis.raw, channels, provenance, encoders));
  // The rebuilt axis numbers the cells that the labels are placed in, so a count different from
  // the table's would attach labels to the wrong values.
  if (joint.axis.n_cells != merged_cells) {
    return fail(internal_error(str_cat("rebuilt joint categorical axis has ", joint.axis.n_cells,
                                       " cells but the exported table has ", merged_cells, " for raw feature ",
                                       axis.raw)));
  }
  out.levels = VOSTREL_TRY(export_categorical_levels(axis, joint.axis, provenance, encoders));
  std::vector<std::uint8_t> bins;
  for (std::size_t c = 0; c < joint.encoders.size(); ++c) {
    // Each base value is binned on its own channel's grid, and the bins must stay in channel order
    // because joint_cell_of receives them as one list.
    bins.push_back(VOSTREL_TRY(bin_encoding_value(joint.encoders[c]->base, joint.channel_grids[c].borders)));
  }
  const std::uint32_t cell = VOSTREL_TRY(joint_cell_of(joint.axis, bins));
  out.default_cell = VOSTREL_TRY(merged_cell_band(axis, cell));
  return out;
}

Result<std::vector<RatingAxis>> export_levels_of_axes(std::span<const AxisId> axes,
                                                      std::span<const std::string> feature_names,
                                                      std::span<const AxisProvenance> provenance,
                                                      const CatEncoderStore& encoders) {
  std::vector<RatingAxis> out;
  VOSTREL_CHECK(try_reserve(out, axes.size(), kAllocLabel));
  for (const AxisId& axis : axes) out.push_back(VOSTREL_TRY(export_levels(axis, feature_names, provenance, encoders)));
  return out;
}

Result<std::vector<RatingAxis>> export_merged_axis_levels(std::span<const BorderGrid> merged_grids,
                                                          std::span<const std::string> feature_names,
                                                          std::span<const AxisProvenance> provenance,
                                                          const CatEncoderStore& encoders) {
  std::vector<RatingAxis> out;
  VOSTREL_CHECK(try_reserve(out, merged_grids.size(), kAllocLabel));
  for (std::size_t r = 0; r < merged_grids.size(); ++r) {
    if (r > std::numeric_limits<std::uint32_t>::max()) {
      return fail(internal_error("raw feature index exceeded u32 exporting merged axes"));
    }
    // The position of a grid is its raw feature id. The axis is given no band map, so its level
    // cells are merged cells.
    AxisId axis;
    axis.raw = static_cast<std::uint32_t>(r);
    axis.borders = merged_grids[r].borders;
    axis.cells = merged_grids[r].n_bins;
    out.push_back(VOSTREL_TRY(export_levels(axis, feature_names, provenance, encoders)));
  }
  return out;
}

}  // namespace vostrel
