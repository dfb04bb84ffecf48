#pragma once
// Python lists built from engine values, shared by the model classes. Each
// returns a new reference, or nullptr with an error set.
#include <Python.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/boost/stop_record.hpp"
#include "error/ids.hpp"

namespace vostrel::py {

PyObject* str_list(const std::vector<std::string>& v);
PyObject* float_list(const std::vector<double>& v);
// Raw feature ids as a list of int.
PyObject* id_list(std::span<const std::uint32_t> ids);
PyObject* feature_set_list(const FeatureSet& set);

// (raw feature ids, share) tuples in the given order.
PyObject* sobol_share_list(std::span<const std::pair<FeatureSet, double>> shares);

// (raw id, labels) tuples in ascending raw id.
PyObject* label_listing(const std::map<std::uint32_t, std::vector<std::string>>& by_raw);

// One (trees_kept, rounds_trained, stop_reason, train_deviance_history,
// eval_deviance_history) tuple per record, in stored order.
PyObject* stop_record_list(const std::vector<StopRecord>& records);

}  // namespace vostrel::py
