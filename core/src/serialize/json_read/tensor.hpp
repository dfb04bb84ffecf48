#pragma once
// Reader of a tensor: its shape and its dense or sparse data, exactly as
// written. How the parts relate (value count, entry order, indices inside the
// shape) is checked by the tensor operations and the load checks.
#include "error/error.hpp"
#include "explain/tensor.hpp"
#include "serialize/json_read/cursor.hpp"

namespace vostrel {

// {"Dense": [f64, ...]} or {"Sparse": [SparseEntry, ...]}: newtype variants,
// so a bare "Dense" is refused.
Result<decltype(Tensor::data)> deserialize_tensor_data_json(JsonCursor& c);
// shape, data.
Result<Tensor> deserialize_tensor_json(JsonCursor& c);

}  // namespace vostrel
