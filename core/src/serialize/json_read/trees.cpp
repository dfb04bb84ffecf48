/*
 * Reads weighted oblivious trees and correction banks from nested lists and records. Each level
 * calls the reader one level down, and the first error ends the whole read. A tree gets the most
 * care: its object form gathers the fields in any order, while its array form uses the splits to
 * fix the number of leaves before reading them. Both forms then pass through
 * oblivious_tree_checked, so no tree leaves here without that check.
 */
#include "serialize/json_read/trees.hpp"

#include <string>
#include <utility>

#include "error/format.hpp"
#include "serialize/json_read/record.hpp"

namespace vostrel::json_internal {
namespace {

constexpr FieldSpec kSplitFields[] = {{"axis"}, {"bin_le"}, {"missing_left"}};
constexpr FieldSpec kTreeFields[] = {{"splits"}, {"leaves"}, {"depth"}};
constexpr FieldSpec kBankFields[] = {{"tables"}};
constexpr FieldSpec kTableFields[] = {{"axes"}, {"shape"}, {"bin_to_cell"}, {"values"}};

// In array form `[3, 17, true]` gives axis 3, bin_le 17 and missing_left true. A bin_le above 255
// is refused by read_u8.
Result<Split> read_split(JsonCursor& c) {
  Split s;
  static constexpr RecordShape kShape{kSplitTexts, kSplitFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: s.axis = VOSTREL_TRY(read_u32(c)); break;
      case 1: s.bin_le = VOSTREL_TRY(read_u8(c)); break;
      default: s.missing_left = VOSTREL_TRY(read_bool(c)); break;
    }
    return {};
  }));
  return s;
}

// Exactly `count` leaf values, the count taken from the splits (at most 256),
// so the buffer is taken once before the first value.
Result<std::vector<float>> read_fixed_leaves(JsonCursor& c, std::size_t count) {
  const std::string text = str_cat(count, kTextLeafValuesSuffix);
  if (c.peek() != '[') return fail_invalid_type<std::vector<float>>(c, text);
  VOSTREL_CHECK(c.open_container());
  std::vector<float> leaves;
  // With room for all values reserved here, the push_back calls below never have to grow the
  // vector, so running out of memory comes back as an error result.
  VOSTREL_CHECK(try_reserve(leaves, count, "tree leaves"));
  if (c.peek() == ']') return fail(detail::short_array_error(c, 0, text));
  // The count must be at least 1, because it is compared only after a value is stored. For a count
  // of 4, `[1, 2, 3]` fails with "invalid length 3".
  for (;;) {
    leaves.push_back(VOSTREL_TRY(read_f32(c)));
    // Leaves before any separator is read, so a surplus element is refused below without being
    // parsed: for a count of 2, `[1, 2, 3]` fails at the `3`.
    if (leaves.size() == count) break;
    if (!VOSTREL_TRY(next_list_element(c))) return fail(detail::short_array_error(c, leaves.size(), text));
  }
  const int b = c.peek();
  if (b == ',') {
    c.bump();
    return fail(c.error_here(c.peek() == ']' ? "trailing comma" : "trailing characters"));
  }
  if (b < 0) return fail(c.error_eof("a list"));
  if (b != ']') return fail(c.error_here("expected `,` or `]`"));
  c.close_container();
  return leaves;
}

Result<ObliviousTree> read_tree(JsonCursor& c) {
  std::vector<Split> splits;
  std::vector<float> leaves;
  std::uint8_t depth = 0;
  const int b = c.peek();
  if (b == '{') {
    static constexpr RecordShape kShape{kObliviousTreeTexts, kTreeFields, "one of `splits`, `leaves`, `depth`", true};
    // `leaves` may come before `splits` here, so its length cannot be checked while reading and a
    // plain list is used.
    VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
      switch (i) {
        case 0: splits = VOSTREL_TRY(deserialize_splits_json(c)); break;
        case 1: leaves = VOSTREL_TRY(read_list(c, read_f32, "tree leaves")); break;
        default: depth = VOSTREL_TRY(read_u8(c)); break;
      }
      return {};
    }));
  } else if (b == '[') {
    // Array form: the leaf count follows from the splits, checked before any leaf.
    static constexpr RecordShape kShape{kObliviousTreeTexts, kTreeFields};
    auto read_field = [&](std::size_t i) -> Result<void> {
      switch (i) {
        case 0: {
          splits = VOSTREL_TRY(deserialize_splits_json(c));
          // This must come before leaf_slots: it bounds the split count, and with it the buffer
          // reserved for the leaves.
          if (splits.empty() || splits.size() > kMaxTreeDepth) {
            // Steps over the comma and whitespace so that the error points at the start of the
            // next element. If the array ends after the splits, it points at the closing bracket.
            if (c.peek() == ',') {
              c.bump();
              c.peek();
            }
            return fail(c.error_here(oblivious_tree_depth_outside(splits.size())));
          }
          break;
        }
        case 1: leaves = VOSTREL_TRY(read_fixed_leaves(c, leaf_slots(static_cast<std::uint32_t>(splits.size())))); break;
        default: depth = VOSTREL_TRY(read_u8(c)); break;
      }
      return {};
    };
    // Fields are visited strictly in order, so the splits are complete when the leaf count is
    // worked out from them.
    VOSTREL_CHECK(detail::read_record_array(c, kShape, read_field));
  } else {
    return fail_invalid_type<ObliviousTree>(c, kTextObliviousTree);
  }
  // The cursor stands just past the tree's closing bracket.
  const std::size_t closing = c.offset() - 1;
  // The stored depth goes in beside the splits and leaves instead of being derived from them. A
  // refusal is reported at the tree's closing bracket, since it may concern several fields at
  // once.
  auto tree = oblivious_tree_checked(std::move(splits), std::move(leaves), depth);
  if (!tree) return fail(c.error_at(closing, tree.error()));
  return std::move(*tree);
}

// The weight comes first, as in `[0.5, {...}]`, and the tree may take either of its forms.
Result<WeightedTree> read_weighted_tree(JsonCursor& c) {
  WeightedTree t;
  VOSTREL_CHECK(read_pair(
      c,
      [&](JsonCursor& in) -> Result<void> {
        t.weight = VOSTREL_TRY(read_f32(in));
        return {};
      },
      [&](JsonCursor& in) -> Result<void> {
        t.tree = VOSTREL_TRY(read_tree(in));
        return {};
      }));
  return t;
}

Result<std::vector<std::uint32_t>> read_u32s(JsonCursor& c) { return read_list(c, read_u32, "correction indices"); }

Result<CorrectionTable> read_correction_table(JsonCursor& c) {
  CorrectionTable t;
  static constexpr RecordShape kShape{kCorrectionTableTexts, kTableFields};
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: t.axes = VOSTREL_TRY(read_u32s(c)); break;
      case 1: t.shape = VOSTREL_TRY(read_u32s(c)); break;
      // The one nested list of the table: `[[0, 1], [0]]` becomes two inner vectors, which need
      // not have equal lengths.
      case 2: t.bin_to_cell = VOSTREL_TRY(deserialize_u32_lists_json(c)); break;
      default: t.values = VOSTREL_TRY(read_list(c, read_f64, "correction values")); break;
    }
    return {};
  }));
  return t;
}

Result<CorrectionBank> read_correction_bank(JsonCursor& c) {
  CorrectionBank bank;
  static constexpr RecordShape kShape{kCorrectionBankTexts, kBankFields};
  // The index is ignored because the bank has a single field.
  VOSTREL_CHECK(read_record(c, kShape, [&](std::size_t) -> Result<void> {
    bank.tables = VOSTREL_TRY(deserialize_correction_tables_json(c));
    return {};
  }));
  return bank;
}

}  // namespace

Result<std::vector<Split>> deserialize_splits_json(JsonCursor& c) { return read_list(c, read_split, "tree splits"); }

Result<std::vector<WeightedTree>> deserialize_model_trees_json(JsonCursor& c) {
  return read_list(c, read_weighted_tree, "model trees");
}

Result<std::vector<std::vector<std::uint32_t>>> deserialize_u32_lists_json(JsonCursor& c) {
  return read_list(c, read_u32s, "correction bin maps");
}

Result<std::vector<CorrectionTable>> deserialize_correction_tables_json(JsonCursor& c) {
  return read_list(c, read_correction_table, "correction tables");
}

// `null` gives no bank at all, whereas `{"tables": []}` gives a bank that is present but empty.
Result<std::optional<CorrectionBank>> deserialize_correction_bank_json(JsonCursor& c) {
  return read_optional(c, read_correction_bank);
}

}  // namespace vostrel::json_internal
