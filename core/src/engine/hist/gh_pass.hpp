#pragma once
// A level pass that sums only the gradients and hessians. A split search
// without a credibility floor reads no row counts or weight sums, and
// counting them costs every (row, axis) an add into a count beside its g and
// h cell, and every run a merge of its counts.
#include <cstdint>
#include <span>

#include "engine/hist/histogram.hpp"
#include "error/error.hpp"

namespace vostrel {

namespace hist_fold {
class ScanShare;
}

// As assemble_histograms, every g and h cell summed chunk by chunk in the
// same order (each chunk of the row list from +0.0 in list order, the chunk
// sums added in chunk order), so the same bits; the counts and weight sums
// stay zero. With a share and fewer (leaf range, axis group) tasks than pool
// threads it runs the full pass over the share's grouping (its counts then
// cleared). The same faults fail it with the same texts.
Result<LevelHistogram> assemble_gh_histograms(const HistDesign& design, const HistRows& in,
                                              std::span<const std::uint32_t> axes,
                                              hist_fold::ScanShare* share = nullptr);

}  // namespace vostrel
