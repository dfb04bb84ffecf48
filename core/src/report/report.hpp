#pragma once
// Model-quality reports over rows the caller has already scored: ranking
// quality of a predicted rate, per-cell actual-versus-expected sums and
// per-cell weighted quantiles. Pure computations over read-only spans; the
// cell reports run one task per raw feature on the current pool and give the
// same bits for every pool width.
#include "report/cell_quantiles.hpp"
#include "report/cell_sums.hpp"
#include "report/ranking.hpp"
