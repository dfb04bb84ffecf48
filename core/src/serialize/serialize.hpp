#pragma once
// The serialize module: the two encoding layers every model document rests on.
//
// Binary (little-endian, no names or tags):
//   bin_writer.hpp  BinWriter: varints, raw bytes and floats, strings, lists, options.
//   bin_reader.hpp  BinReader over a body under a ByteBudget (byte_budget_for), with
//                   the claim rules, varint rules and bounded first reservations.
//   bin_error.hpp   BinDecodeError, IntegerWidth, their printed forms, to_core_error.
//   utf8.hpp        validate_utf8 with the position of the first fault.
//   endian.hpp      little-endian loads and stores.
// JSON (writing only; reading lives in json_read/):
//   json_writer.hpp JsonWriter: pretty and compact layouts, the string and integer
//                   rules, NonFinite policy (null or refusal naming the path).
//   json_float.hpp  the float rule at float32 and float64 width.
//   json_value.hpp  JsonValue, objects ordered by key bytes.
#include "serialize/bin_error.hpp"
#include "serialize/bin_reader.hpp"
#include "serialize/bin_writer.hpp"
#include "serialize/endian.hpp"
#include "serialize/json_float.hpp"
#include "serialize/json_value.hpp"
#include "serialize/json_writer.hpp"
#include "serialize/utf8.hpp"
