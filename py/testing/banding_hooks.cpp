// Banded tables documents for the Python tests: no fit makes a banded model
// until banding runs from Python, so the tests band one axis of a loaded
// tables model here.
#include <Python.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "banding/band_axis.hpp"
#include "banding/repurify.hpp"
#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "lib/error_map.hpp"
#include "serialize/bin_read/bin_load.hpp"
#include "serialize/save.hpp"

namespace vostrel::py::testing {

namespace {

constexpr const char* band_axis_params[] = {"tables_bytes", "raw", "band_of", "repurify"};
constexpr FnDesc band_axis_desc{"band_axis_for_testing", band_axis_params, 3};

// The model with every dense table's axis on `raw` banded by `band_of`, then
// re-purified under its own measure (with the marginals of its supports when
// they can be read) unless asked not to or it holds factored effects.
Result<DocBytes> band_document(std::span<const std::uint8_t> input, std::uint32_t raw,
                               std::span<const std::uint32_t> band_of, bool repurify) {
  TableModel model = VOSTREL_TRY(decode_tables_bytes(input));
  const auto mass = VOSTREL_TRY(banding::support_marginals(model.bank));
  TableBank bank = VOSTREL_TRY(banding::band_axis(model.bank, raw, band_of));
  if (repurify && bank.factored.empty())
    bank = VOSTREL_TRY(banding::repurify_bank(bank, bank.w, mass ? &*mass : nullptr));
  model.bank = std::move(bank);
  VOSTREL_CHECK(model.validate());
  return encode_tables_bytes(model);
}

}  // namespace

PyObject* band_axis_for_testing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 4> slots{};
  if (!extract_fastcall(band_axis_desc, args, nargs, kwnames, std::span(slots))) return nullptr;
  std::span<const std::uint8_t> input;
  std::uint32_t raw = 0;
  std::vector<std::uint32_t> band_of;
  bool repurify = true;
  if (!convert_arg(slots[0], "tables_bytes", to_bytes_view, input) || !convert_arg(slots[1], "raw", to_u32, raw) ||
      !convert_arg(slots[2], "band_of", to_u32_vec, band_of))
    return nullptr;
  if (!is_absent(slots[3]) && !convert_arg(slots[3], "repurify", to_bool, repurify)) return nullptr;
  Result<DocBytes> out = band_document(input, raw, band_of, repurify);
  if (!out) return raise_core_error(std::move(out).error());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out->data()), static_cast<Py_ssize_t>(out->size()));
}

}  // namespace vostrel::py::testing
