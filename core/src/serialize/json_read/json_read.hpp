#pragma once
// The JSON reading layer of saved documents, by file:
//   cursor.hpp      the streaming cursor: whitespace, strings, numbers, literals,
//                   the iterative skipper, positions and found-value texts
//   record.hpp      records (object/array form), lists, pairs, optional values,
//                   enumerations and the scalar field readers
//   type_texts.hpp  the texts naming every persisted record in messages
//   objective.hpp   ObjectiveTag, Link, Loss, ExactnessMode, RefMeasure
//   ts_config.hpp   TsConfig and its LeakageScheme, Smooth, CatTarget
//   cat_encoder.hpp CatEncoderStore, CatEncoder, CatLevel
//   grid.hpp        BorderGrid lists, AxisProvenance lists, AxisKind
//   schema.hpp      ModelSchema
//   tensor.hpp      Tensor with its dense or sparse data
#include "serialize/json_read/cat_encoder.hpp"
#include "serialize/json_read/cursor.hpp"
#include "serialize/json_read/grid.hpp"
#include "serialize/json_read/objective.hpp"
#include "serialize/json_read/record.hpp"
#include "serialize/json_read/schema.hpp"
#include "serialize/json_read/tensor.hpp"
#include "serialize/json_read/ts_config.hpp"
#include "serialize/json_read/type_texts.hpp"
