/*
 * BandRun's constructor fills a BandingContext from a RunSpec in a fixed sequence: tables and
 * boxes, the sources over them, axis orders, row draws, row values, and last the cuts, which read
 * nearly all of the rest. One generator supplies the tables, orders and training rows, so adding
 * or moving a draw changes all the random data after it; draw_rows gets the seed separately. The
 * two free helpers read a row's cells and values in a source's own axis order, for the constructor
 * and for tests alike.
 */
#pragma once
// A whole banding context built the way a run builds it: random training rows,
// the seeded draws, row values read from the tables (narrowed to float32) and
// the per-half master cuts of the real phase.
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "banding/block_priors.hpp"
#include "banding/master_cuts.hpp"
#include "banding/records.hpp"
#include "banding/row_draws.hpp"
#include "banding_fixtures.hpp"

namespace vostrel::banding::test {

struct RunSpec {
  // Entries must be positive, since row cells and box cuts are drawn modulo them.
  std::vector<std::uint64_t> raw_cells;           // merged cells per raw feature
  // A dense table stores the product of its axes' cell counts: raws of 9 and 13 cells give 117
  // values.
  std::vector<std::vector<std::uint32_t>> tables;  // raw ids per dense table
  std::vector<std::vector<std::uint32_t>> factored;  // raw ids per factored effect, after the dense tables
  std::uint64_t boxes = 6;                            // per factored effect
  std::uint64_t n_rows = 400;
  std::uint64_t max_select = 300;
  std::uint64_t pseudo_rows = 100;
  std::uint64_t seed = 5;
  double pseudo_share = 0.01;
};

// The cells, in the source's axis order, of row `row` of a row set.
inline std::vector<std::uint64_t> row_cells_of(const BandSource& s, const BandRows& rows, std::size_t row) {
  std::vector<std::uint64_t> cells;
  for (const std::uint64_t raw : s.raw_ids) cells.push_back(rows.cells[raw][row]);
  return cells;
}

// The result runs parallel to the row set. Narrowing to float drops bits of the table's doubles,
// so a comparison with exact table values needs a tolerance.
inline std::vector<float> row_values(const BandSource& s, const BandRows& rows) {
  std::vector<float> out;
  for (std::size_t i = 0; i < rows.n_rows(); ++i)
    out.push_back(static_cast<float>(source_value_at(s, row_cells_of(s, rows, i)).value()));
  return out;
}

struct BandRun {
  // Declared before ctx, so ctx is destroyed first and its sources never outlive the data they
  // were built from.
  std::vector<EffectTable> tables;
  std::vector<std::vector<FactoredBox>> boxes;
  BandingContext ctx;

  explicit BandRun(const RunSpec& spec) {
    std::mt19937_64 rng(spec.seed * 7919 + 1);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (const auto& raws : spec.tables) {
      std::vector<std::uint32_t> cells;
      std::uint64_t n = 1;
      for (const auto r : raws) {
        cells.push_back(static_cast<std::uint32_t>(spec.raw_cells[r]));
        n *= spec.raw_cells[r];
      }
      std::vector<double> v(n);
      // A smooth trend plus noise, so coarse bands lose something and fine bands recover it.
      for (std::uint64_t i = 0; i < n; ++i) v[i] = std::sin(0.37 * static_cast<double>(i)) + 0.3 * value(rng);
      tables.push_back(dense_table(raws, cells, std::move(v)));
    }
    // Threshold boxes: each axis low below a random cut, random corner values.
    for (const auto& raws : spec.factored) {
      std::vector<FactoredBox> list;
      for (std::uint64_t b = 0; b < spec.boxes; ++b) {
        FactoredBox box;
        for (const auto r : raws) {
          // The cut is at most the last cell's index, so that cell is never low, and a cut of 0
          // leaves the axis with no low cell. Six cells and a cut of 2 make cells 0 and 1 low.
          const std::uint64_t cut = rng() % spec.raw_cells[r];
          std::vector<bool> low(spec.raw_cells[r]);
          for (std::uint64_t c = 0; c < low.size(); ++c) low[c] = c < cut;
          box.low.push_back(std::move(low));
        }
        // One value for each low/high combination of the axes: three axes give 2^3 = 8 corners.
        for (std::uint64_t c = 0; c < (std::uint64_t{1} << raws.size()); ++c) box.p.push_back(value(rng));
        list.push_back(std::move(box));
      }
      boxes.push_back(std::move(list));
    }
    std::vector<BandSource> sources;
    // Sources are made only once both vectors are complete, because a later push_back could move
    // the elements they were built from.
    for (const EffectTable& t : tables) sources.push_back(dense_source(t));
    // Factored effects follow the dense tables, so effect f has table index tables.size() + f
    // throughout the context.
    for (std::size_t f = 0; f < spec.factored.size(); ++f) {
      std::vector<std::uint64_t> cells;
      for (const auto r : spec.factored[f]) cells.push_back(spec.raw_cells[r]);
      sources.push_back(factored_source(spec.factored[f], cells, boxes[f]));
    }
    // Replaces the whole context, so everything set on ctx has to come after it. The measures that
    // draw_rows needs are read from here too.
    ctx = context_for(std::move(sources), spec.raw_cells);
    for (std::size_t r = 0; r < spec.raw_cells.size(); ++r)
      ctx.axis_orders[r] = shuffled_order(static_cast<std::uint32_t>(spec.raw_cells[r]), rng);

    std::vector<std::vector<std::uint32_t>> cells(spec.raw_cells.size());
    std::vector<double> h;
    for (std::size_t r = 0; r < cells.size(); ++r)
      for (std::uint64_t i = 0; i < spec.n_rows; ++i)
        cells[r].push_back(static_cast<std::uint32_t>(rng() % spec.raw_cells[r]));
    std::uniform_real_distribution<double> curvature(0.2, 1.0);
    for (std::uint64_t i = 0; i < spec.n_rows; ++i) h.push_back(curvature(rng));

    BandingOptions o;
    o.seed = spec.seed;
    o.max_select_rows = spec.max_select;
    o.pseudo_rows = spec.pseudo_rows;
    o.pseudo_share = spec.pseudo_share;
    BandingInputs rows;
    rows.cells = cells;
    rows.h = h;
    RowDraws d = draw_rows(rows, spec.n_rows, spec.raw_cells, ctx.measures, o).value();
    ctx.selection_set = std::move(d.selection);
    ctx.pseudo_set = std::move(d.pseudo);
    ctx.half_of = std::move(d.half_of);
    ctx.pseudo_weight = d.pseudo_weight;
    ctx.total_weight = d.w;
    // Entry t of both value lists belongs to source t, and its rows must already be drawn.
    for (const BandSource& s : ctx.sources) {
      ctx.selection_values.push_back(row_values(s, ctx.selection_set));
      ctx.pseudo_values.push_back(row_values(s, ctx.pseudo_set));
    }

    // For each raw feature, the tables that use it. With tables {0, 1}, {1, 3}, {0, 2, 3} and {2,
    // 3}, raw 3 lists tables 1, 2 and 3. The entries point into ctx.sources, which must not grow
    // while they are in use.
    std::vector<std::vector<RawTable>> raw_tables(spec.raw_cells.size());
    for (std::size_t t = 0; t < ctx.sources.size(); ++t)
      for (const std::uint64_t raw : ctx.sources[t].raw_ids) raw_tables[raw].push_back({t, &ctx.sources[t]});
    const std::vector<CutTask> tasks = make_cut_tasks(raw_tables);
    MasterCutsInputs in;
    in.tasks = tasks;
    in.pass_weight = pass_weights(ctx.half_of, ctx.selection_set.weights);
    in.half_of = ctx.half_of;
    in.pseudo_share = spec.pseudo_share;
    in.pseudo_rows = spec.pseudo_rows;
    in.cell_counts = spec.raw_cells;
    in.axis_orders = ctx.axis_orders;
    in.raw_tables = raw_tables;
    in.selection_values = ctx.selection_values;
    in.pseudo_values = ctx.pseudo_values;
    in.selection = &ctx.selection_set;
    in.pseudo = &ctx.pseudo_set;
    // Runs last because its inputs are the orders, rows, values and half assignment already stored
    // in ctx.
    MasterCuts cuts = master_cuts(in).value();
    ctx.master_cuts[0] = std::move(cuts.by_pass[0]);
    ctx.master_cuts[1] = std::move(cuts.by_pass[1]);
  }
  // Declaring the copy constructor also suppresses the implicit move, so a run stays where it was
  // built, together with the tables and boxes behind its sources.
  BandRun(const BandRun&) = delete;
  BandRun& operator=(const BandRun&) = delete;
};

}  // namespace vostrel::banding::test
