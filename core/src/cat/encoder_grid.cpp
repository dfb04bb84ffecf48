/*
 * Checks a fitted encoder's levels and derives from them the borders that cut encodings into bins.
 * Levels are walked in encoding order, and a border is placed between two neighbours whose bins
 * differ. An encoder whose bins do not follow the order of its encodings is rejected.
 */
#include "cat/encoder_grid.hpp"

#include <algorithm>
#include <cmath>

#include "util/alloc.hpp"
#include "util/float_key.hpp"

namespace vostrel {

Result<BorderGrid> validate_cat_encoder(const CatEncoder& encoder) {
  std::vector<const CatLevel*> sorted;
  VOSTREL_CHECK(try_reserve(sorted, encoder.levels.size(), "categorical encoder levels"));
  for (const CatLevel& l : encoder.levels) sorted.push_back(&l);
  std::stable_sort(sorted.begin(), sorted.end(), [](const CatLevel* a, const CatLevel* b) {
    // Integer keys give the sort a valid order even if an encoding is NaN, which is rejected only
    // in the loop below. Labels break ties, so the order does not depend on the input.
    const std::uint32_t ka = total_key(a->encoding), kb = total_key(b->encoding);
    if (ka != kb) return ka < kb;
    return a->label < b->label;
  });
  BorderGrid grid;
  grid.missing_bin = 0;
  VOSTREL_CHECK(try_reserve(grid.borders, sorted.size(), "categorical Fisher borders"));
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const CatLevel& l = *sorted[i];
    if (!std::isfinite(l.encoding)) {
      return fail(CoreError::invalid_input(str_cat("categorical encoder ", encoder.raw, "/", encoder.id,
                                                   " has non-finite encoding for `", l.label, "`")));
    }
    if (l.bin == 0) {
      return fail(CoreError::invalid_input(str_cat("categorical encoder ", encoder.raw, "/", encoder.id,
                                                   " assigned reserved bin 0 to `", l.label, "`")));
    }
    if (i == 0) continue;
    const CatLevel& prev = *sorted[i - 1];
    if (l.bin < prev.bin) {
      return fail(CoreError::invalid_input("categorical encoder bins must be non-decreasing in encoding order"));
    }
    // Neighbours in one bin need no border: encodings 0.1, 0.3, 0.7 in bins 1, 1, 2 give the
    // single border 0.5.
    if (l.bin == prev.bin) continue;
    // No border can separate equal values, so levels with equal encodings must share a bin.
    if (!(prev.encoding < l.encoding)) {
      return fail(CoreError::invalid_input("categorical encoder split tied encodings across bins"));
    }
    // Summed as double, since two large floats could overflow before the halving.
    float border = static_cast<float>((static_cast<double>(prev.encoding) + static_cast<double>(l.encoding)) * 0.5);
    if (!std::isfinite(border)) return fail(CoreError::invalid_input("categorical Fisher border is not finite"));
    // A midpoint that rounds up onto the upper encoding would put that level below
    // its own border; take the float just below it instead.
    if (!(border < l.encoding)) border = std::nextafter(l.encoding, -INFINITY);
    if (!grid.borders.empty() && !(border > grid.borders.back())) {
      return fail(CoreError::invalid_input("categorical Fisher borders must be strictly ascending"));
    }
    grid.borders.push_back(border);
  }
  if (grid.borders.size() > 65533) return fail(internal_error("categorical n_bins exceeded u16"));
  // One border makes two value bins, and the reserved bin 0 adds a third, hence the 2. The limit
  // above keeps the sum at 65535 or less, the largest uint16_t.
  grid.n_bins = static_cast<std::uint16_t>(grid.borders.size() + 2);
  return grid;
}

}  // namespace vostrel
