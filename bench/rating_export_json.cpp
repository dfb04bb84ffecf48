// The rating-export writers alone, on the calling thread: an export of
// 1,000,000 dense cells (40 pair tables of 250 x 100 cells, values, relativities,
// supports and standard errors per cell) written in the pretty form
// (write_rating_export_json), turned into the per-class value
// (rating_export_value) and that value printed; and 32 per-bag bank texts of
// 31,250 cells each (write_table_bank_json). Best of three runs; the texts of
// the runs are compared (the program ends when two differ).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "report/bank_json.hpp"
#include "report/rating_export_json.hpp"

#include "bench_support.hpp"

using namespace vostrel;

namespace {

using bench::best_of_three;
using bench::must;

// Draws cells - 2 normal borders and sorts them, as drawn values come in no order and axis borders
// must ascend. The generator is passed by reference, so each axis continues the sequence and gets
// different borders. Random floats also print with many digits, unlike round numbers.
RatingAxis axis_of(std::uint32_t raw, std::uint32_t cells, std::mt19937_64& gen) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  RatingAxis a;
  a.raw = raw;
  a.name = "feature_" + std::to_string(raw);
  a.cells = cells;
  for (std::uint32_t k = 0; k + 2 < cells; ++k) a.borders.push_back(normal(gen));
  std::sort(a.borders.begin(), a.borders.end());
  return a;
}

// Builds an export directly, without a model or a decomposition, so that only the writers have
// work to do. The fields are filled to agree with one another where that is simple: relativities
// are the exponentials of the values, matching the log link.
RatingExport big_export(std::size_t n_tables, std::uint32_t rows, std::uint32_t cols) {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal(0.0, 0.3);
  RatingExport e;
  e.link = Link::Log;
  e.objective.link = Link::Log;
  e.objective.loss = Loss::Poisson;
  // The natural logarithm of 0.1, so under the log link the base level is 0.1.
  e.f0 = -2.302585092994046;
  e.reference_measure = RefMeasure::exposure_marginals(0.001f);
  for (std::size_t t = 0; t < n_tables; ++t) {
    RatingTable table;
    const auto a = static_cast<std::uint32_t>(t);
    // The offset of 100 keeps the two features of a pair apart and stops tables from sharing
    // features as long as there are at most 100 tables: 40 tables use 0 to 39 and 100 to 139.
    table.feature_set = {FeatureId{a}, FeatureId{a + 100}};
    // A braced list is evaluated from left to right, so the row axis always draws from the
    // generator before the column axis.
    table.axes = {axis_of(a, rows, gen), axis_of(a + 100, cols, gen)};
    table.feature_names = {table.axes[0].name, table.axes[1].name};
    table.shape = {rows, cols};
    const std::size_t n = std::size_t{rows} * cols;
    table.values.resize(n);
    table.support.resize(n);
    std::vector<double> rel(n), se(n);
    for (std::size_t i = 0; i < n; ++i) {
      table.values[i] = normal(gen);
      rel[i] = std::exp(table.values[i]);
      // The exponent has a standard deviation of 3, so supports span several orders of magnitude.
      // They are then cut to two decimals: 12.3456 becomes 1234 / 100 = 12.34.
      table.support[i] = std::floor(std::exp(normal(gen) * 10.0) * 100.0) / 100.0;
      se[i] = std::fabs(normal(gen)) * 0.1;
    }
    table.relativities = std::move(rel);
    table.se_band = std::move(se);
    table.variance = 0.01 * static_cast<double>(t + 1);
    // For 40 tables the variances add up to 0.01 x (1 + ... + 40) = 8.2, so the shares sum to one.
    // Another table count needs another divisor.
    table.sobol = table.variance / 8.2;
    e.tables.push_back(std::move(table));
  }
  return e;
}

// All banks have the same features and borders, and one generator runs through them all, so bags
// differ only in their drawn numbers. Every table is a main effect with a single axis.
std::vector<TableBank> bag_banks(std::size_t n_bags, std::size_t n_tables, std::uint32_t cells) {
  std::mt19937_64 gen(12);
  std::normal_distribution<double> normal(0.0, 0.3);
  std::vector<TableBank> banks(n_bags);
  for (TableBank& bank : banks) {
    bank.f0 = normal(gen);
    for (std::size_t t = 0; t < n_tables; ++t) {
      EffectTable table;
      table.u = {FeatureId{static_cast<std::uint32_t>(t)}};
      AxisId axis;
      axis.raw = static_cast<std::uint32_t>(t);
      axis.cells = cells;
      for (std::uint32_t k = 0; k + 2 < cells; ++k) axis.borders.push_back(static_cast<float>(k) * 0.37f);
      table.axes = {axis};
      std::vector<double> v(cells), s(cells);
      for (std::uint32_t i = 0; i < cells; ++i) {
        v[i] = normal(gen);
        s[i] = std::fabs(normal(gen)) * 1000.0;
      }
      // The tensor is put together from its shape and its cell vector, so the vector must hold
      // exactly cells entries. v and s are empty or unspecified after the moves.
      table.values = Tensor{{cells}, Tensor::Dense{std::move(v)}};
      table.support = Tensor{{cells}, Tensor::Dense{std::move(s)}};
      table.variance = normal(gen) * normal(gen);
      bank.tables.push_back(std::move(table));
    }
  }
  return banks;
}

}  // namespace

int main() {
  // 40 tables x 250 x 100 cells = 1,000,000 cells.
  const RatingExport e = big_export(40, 250, 100);
  std::size_t cells = 0;
  for (const RatingTable& t : e.tables) cells += t.values.size();

  std::string first;
  const double pretty_s = best_of_three([&] {
    std::string text = must(write_rating_export_json(e), "pretty form");
    // The first text becomes the reference; the returned flag says whether this run produced the
    // same text.
    if (first.empty()) first = text;
    return text == first;
  });
  JsonValue value;
  const double value_s = best_of_three([&] {
    // Nothing is compared here, hence the constant true. The value of the last run stays in place
    // for the printing step, so this step has to run before that one.
    value = must(rating_export_value(e), "per-class value");
    return true;
  });
  std::string printed;
  const double print_s = best_of_three([&] {
    std::string text = must(json_value_text(value, JsonLayout::Pretty), "value text");
    if (printed.empty()) printed = text;
    return text == printed;
  });
  // Times are converted from seconds to milliseconds, and sizes are decimal megabytes. The rate in
  // MB/s covers the pretty writer only.
  std::printf("export of %zu cells: pretty %.0f ms (%.1f MB, %.0f MB/s); per-class value %.0f ms, printed %.0f ms "
              "(%.1f MB)\n",
              cells, pretty_s * 1e3, first.size() / 1e6, first.size() / 1e6 / pretty_s, value_s * 1e3, print_s * 1e3,
              printed.size() / 1e6);

  // 125 tables of 250 cells make the 31,250 cells per bank.
  const std::vector<TableBank> banks = bag_banks(32, 125, 250);
  std::vector<std::string> bank_first;
  const double bank_s = best_of_three([&] {
    std::vector<std::string> texts = must(write_table_bank_json(banks), "per-bag banks");
    if (bank_first.empty()) bank_first = texts;
    // Compares the list of texts element by element, so a difference in one bag is enough to fail
    // the run.
    return texts == bank_first;
  });
  std::size_t bytes = 0;
  for (const std::string& t : bank_first) bytes += t.size();
  std::printf("per-bag banks: 32 banks x 31250 cells in %.0f ms (%.1f MB)\n", bank_s * 1e3, bytes / 1e6);
  return 0;
}
