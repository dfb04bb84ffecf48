/*
 * Turns the per-channel bins of one categorical raw feature into single cell numbers. Building
 * walks the first channel's levels, encodes each label in every channel, bins the results on the
 * channels' grids and gives each new bin tuple the next cell; one more tuple, from the encoders'
 * bases, covers unknown labels. The check replays the encoders' texts through the serving lookup
 * and requires tuples the build recorded, and scoring looks a row's bins up in that same map.
 * Tuples follow the order of the channels throughout.
 */
#include "cat/joint_axis.hpp"

#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>

#include "cat/label_map.hpp"

namespace vostrel {

namespace {

constexpr std::uint64_t kMaxCells = std::uint64_t{1} << 32;

// Cells are numbered by position in cell_to_tuple, so the map and the vector must grow together.
// The caller has already placed the empty tuple at position 0 without a map entry, so the first
// real tuple becomes cell 1. A known tuple returns its old cell and changes nothing.
Result<std::uint32_t> find_or_add_cell(JointCategoricalAxis& axis, std::vector<std::uint8_t> tuple) {
  auto it = axis.tuple_to_cell.find(tuple);
  if (it != axis.tuple_to_cell.end()) return it->second;
  const std::uint64_t count = axis.cell_to_tuple.size();
  if (count >= kMaxCells) return fail(internal_error("joint categorical axis cell count exceeded u32"));
  const std::uint32_t cell = static_cast<std::uint32_t>(count);
  axis.tuple_to_cell.emplace(tuple, cell);
  axis.cell_to_tuple.push_back(std::move(tuple));
  return cell;
}

}  // namespace

Result<JointCategoricalAxis> build_joint_categorical_axis(FeatureId raw, std::vector<JointChannel> channels,
                                                          std::span<const BorderGrid> grids,
                                                          std::span<const CatEncoder> encoders) {
  if (channels.size() < 2) {
    return fail(internal_error(str_cat("joint categorical axis for raw ", raw.value, " needs >= 2 channels, got ",
                                       channels.size())));
  }
  std::vector<const CatEncoder*> enc;
  enc.reserve(channels.size());
  for (const JointChannel& c : channels) {
    if (c.axis >= grids.size()) {
      return fail(internal_error(
          str_cat("joint axis channel ", c.encoding, " model axis ", c.axis, " missing grid")));
    }
    const CatEncoder* found = nullptr;
    for (const CatEncoder& e : encoders) {
      if (e.raw == raw && e.id == c.encoding) {
        found = &e;
        break;
      }
    }
    if (found == nullptr) {
      return fail(internal_error(
          str_cat("categorical encoder ", c.encoding, " for raw feature ", raw, " not found")));
    }
    enc.push_back(found);
  }
  if (enc.empty()) return fail(internal_error("joint axis has no channel encoders after population"));
  // Every channel must group the labels into the same levels.
  auto level_set = [](const CatEncoder& e) {
    std::set<std::string_view> s;
    for (const CatLevel& l : e.levels) s.insert(l.label);
    return s;
  };
  // Only level labels are compared, not members. The sets can differ at equal size: {a, b} against
  // {a, c} fails with "2 vs 2" in the message.
  const std::set<std::string_view> first = level_set(*enc[0]);
  for (std::size_t c = 1; c < enc.size(); ++c) {
    const std::set<std::string_view> other = level_set(*enc[c]);
    if (other != first) {
      return fail(CoreError::invalid_config(str_cat(
          "raw feature ", raw.value, " channels ", channels[0].encoding, " and ", channels[c].encoding,
          " disagree on their level partition (rare-pooling must match across every channel of one raw "
          "feature): ",
          first.size(), " vs ", other.size(), " distinct levels")));
    }
  }
  // Label maps where the first mapping of a text wins.
  std::vector<std::unordered_map<std::string_view, float>> maps(enc.size());
  for (std::size_t c = 0; c < enc.size(); ++c) {
    for (const CatLevel& l : enc[c]->levels) {
      // try_emplace leaves an earlier entry alone, whereas build_label_map overwrites it; the two
      // can differ only when a text occurs under more than one level.
      maps[c].try_emplace(l.label, l.encoding);
      for (const std::string& m : l.members) maps[c].try_emplace(m, l.encoding);
    }
  }
  JointCategoricalAxis axis;
  axis.cell_to_tuple.push_back({});
  std::vector<std::uint8_t> tuple(enc.size());
  for (const CatLevel& level : enc[0]->levels) {
    for (std::size_t c = 0; c < enc.size(); ++c) {
      auto it = maps[c].find(level.label);
      const float v = it != maps[c].end() ? it->second : enc[c]->base;
      if (channels[c].axis >= grids.size()) {
        return fail(internal_error("joint axis channel model axis missing grid (second pass)"));
      }
      tuple[c] = VOSTREL_TRY(bin_of(v, grids[channels[c].axis]));
    }
    const std::uint32_t cell = VOSTREL_TRY(find_or_add_cell(axis, tuple));
    // Levels with equal bins in every channel share a cell: if a and b both give (3, 1), the first
    // adds the cell and the second finds it, yet label_cells keeps an entry for both.
    axis.label_cells.emplace_back(level.label, cell);
  }
  for (std::size_t c = 0; c < enc.size(); ++c) {
    if (channels[c].axis >= grids.size()) {
      return fail(internal_error("joint axis channel model axis missing grid (base pass)"));
    }
    // A label no encoder knows takes the base in each channel, so this tuple needs a cell even
    // when no level produces it; otherwise joint_cell_of would reject such rows.
    tuple[c] = VOSTREL_TRY(bin_of(enc[c]->base, grids[channels[c].axis]));
  }
  VOSTREL_TRY(find_or_add_cell(axis, tuple));
  // Cell numbers fit in 32 bits up to 2^32 cells, but the count itself would not, so this limit is
  // one lower than kMaxCells.
  if (axis.cell_to_tuple.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(internal_error("joint categorical axis cell count exceeded u32"));
  }
  axis.n_cells = static_cast<std::uint32_t>(axis.cell_to_tuple.size());
  axis.channels = std::move(channels);
  return axis;
}

Result<void> check_joint_label_cells(const JointCategoricalAxis& axis, FeatureId raw,
                                     std::span<const BorderGrid> grids, std::span<const CatEncoder> encoders) {
  std::vector<const CatEncoder*> enc;
  std::vector<LabelMap> maps;
  for (const JointChannel& c : axis.channels) {
    const CatEncoder* e = nullptr;
    for (const CatEncoder& candidate : encoders)
      if (candidate.raw == raw && candidate.id == c.encoding) {
        e = &candidate;
        break;
      }
    if (e == nullptr || c.axis >= grids.size())
      return fail(internal_error("joint categorical axis channel lost its encoder or grid"));
    enc.push_back(e);
    maps.push_back(build_label_map(*e));
  }
  std::vector<std::uint8_t> tuple(enc.size());
  const auto check_text = [&](std::string_view text) -> Result<void> {
    for (std::size_t c = 0; c < enc.size(); ++c) {
      // The map is passed as the cached one, so a text missing from this channel falls to its
      // base.
      const float v = lookup_label_encoding(text, &maps[c], nullptr, *enc[c]);
      tuple[c] = VOSTREL_TRY(bin_of(v, grids[axis.channels[c].axis]));
    }
    if (axis.tuple_to_cell.contains(tuple)) return {};
    std::string shown = "[";
    for (std::size_t i = 0; i < tuple.size(); ++i) {
      if (i > 0) shown += ", ";
      shown += std::to_string(tuple[i]);
    }
    shown += "]";
    return fail(CoreError::invalid_input(str_cat("categorical raw feature ", raw.value, " label \"", text,
                                                 "\" serves as the bin combination ", shown,
                                                 ", which no level of its channels gives (rare-pooling must match "
                                                 "across every channel of one raw feature)")));
  };
  // Members are tried from every channel because the build compared level labels only. If one
  // channel pools x into its rare level and another does not hold x at all, x pairs the rare bin
  // with a base bin, which may match no cell.
  for (const CatEncoder* e : enc)
    for (const CatLevel& l : e->levels) {
      VOSTREL_CHECK(check_text(l.label));
      for (const std::string& m : l.members) VOSTREL_CHECK(check_text(m));
    }
  return {};
}

Result<std::uint32_t> joint_cell_of(const JointCategoricalAxis& axis, std::span<const std::uint8_t> bins) {
  if (bins.size() != axis.channels.size()) {
    return fail(CoreError::shape_mismatch(str_cat("joint categorical axis: ", bins.size(),
                                                  " channel bins supplied, ", axis.channels.size(),
                                                  " channels expected")));
  }
  std::size_t zeros = 0;
  for (std::uint8_t b : bins) zeros += b == 0;
  // All zeros means missing in every channel and gives cell 0, which has no map entry. So (0, 0)
  // returns 0, (0, 3) is an error, and (2, 3) goes on to the map.
  if (zeros == bins.size()) return 0u;
  if (zeros > 0) {
    return fail(CoreError::invalid_input("joint categorical axis: channels disagree on missingness for one row"));
  }
  auto it = axis.tuple_to_cell.find(std::vector<std::uint8_t>(bins.begin(), bins.end()));
  if (it == axis.tuple_to_cell.end()) {
    std::string shown = "[";
    for (std::size_t i = 0; i < bins.size(); ++i) {
      if (i > 0) shown += ", ";
      shown += std::to_string(bins[i]);
    }
    shown += "]";
    return fail(CoreError::invalid_input(
        str_cat("joint categorical axis: bin combination ", shown, " was never seen at fit time")));
  }
  return it->second;
}

}  // namespace vostrel
