#pragma once
// The JSON forms of the small shared records, written member by member into
// an open object. Templates over the writer so that the record writers
// (JsonWriter) and the value builders (JsonValueBuilder) give the same
// content from one definition.
#include <string_view>

#include "engine/mod/model.hpp"
#include "error/ids.hpp"
#include "explain/measure.hpp"
#include "loss/objective.hpp"

namespace vostrel::json_forms {

// {"Name":{"field":...}}: the one-key object of a variant with fields, left
// open at the inner object for the caller's members.
template <class W>
void begin_variant(W& w, std::string_view name) {
  w.begin_object();
  w.key(name);
  w.begin_object();
}

template <class W>
void end_variant(W& w) {
  w.end_object();
  w.end_object();
}

// "link": the variant name.
template <class W>
void link(W& w, Link l) {
  w.member_string("link", link_name(l));
}

// "mode": "Exact" or {"Approximate":{"reason":...}}.
template <class W>
void exactness_mode(W& w, const ExactnessMode& mode) {
  w.key("mode");
  if (mode.exact) {
    w.write_string("Exact");
    return;
  }
  begin_variant(w, "Approximate");
  w.member_string("reason", mode.reason);
  end_variant(w);
}

// "objective": {"link","loss","tweedie_rho"}.
template <class W>
void objective(W& w, const ObjectiveTag& tag) {
  w.key("objective");
  w.begin_object();
  link(w, tag.link);
  w.member_string("loss", loss_name(tag.loss));
  w.key("tweedie_rho");
  if (tag.tweedie_rho) {
    w.write_f32(*tag.tweedie_rho);
  } else {
    w.write_null();
  }
  w.end_object();
}

// A reference measure under `key`: "Uniform", "Joint", or the variant object
// holding its float32 parameter.
template <class W>
void ref_measure(W& w, std::string_view key, const RefMeasure& m) {
  w.key(key);
  switch (m.tag) {
    case RefMeasure::Tag::Uniform: w.write_string("Uniform"); return;
    case RefMeasure::Tag::Joint: w.write_string("Joint"); return;
    case RefMeasure::Tag::ProductMarginals:
    case RefMeasure::Tag::ExposureMarginals: break;
  }
  const bool product = m.tag == RefMeasure::Tag::ProductMarginals;
  begin_variant(w, product ? "ProductMarginals" : "ExposureMarginals");
  w.member_f32(product ? "laplace" : "floor", product ? m.laplace : m.floor);
  end_variant(w);
}

// The raw ids of a feature set under `key`, as an array of integers.
template <class W>
void feature_ids(W& w, std::string_view key, const FeatureSet& u) {
  w.key(key);
  w.begin_array();
  for (const FeatureId id : u) w.write_u64(id.value);
  w.end_array();
}

}  // namespace vostrel::json_forms
