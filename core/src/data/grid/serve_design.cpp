#include "data/grid/serve_design.hpp"

#include "data/grid/cat_seam.hpp"
#include "parallel/parallel.hpp"

namespace vostrel {

namespace {

Result<std::size_t> serve_row_count(std::span<const NumericColumn> numeric, const CatServeColumns& cat) {
  if (cat.form == CatServeColumns::Form::Codes) {
    std::optional<std::size_t> len;
    auto same = [&](std::size_t l) {
      if (!len) len = l;
      return *len == l;
    };
    for (const auto& c : numeric) {
      if (!same(c.values.size())) return fail(CoreError::shape_mismatch("serve columns have unequal lengths"));
    }
    for (const auto& c : cat.codes) {
      if (!same(c.codes.size())) return fail(CoreError::shape_mismatch("serve columns have unequal lengths"));
    }
    return len.value_or(0);
  }
  for (const auto& c : numeric) {
    if (c.values.size() != numeric[0].values.size()) {
      return fail(CoreError::shape_mismatch("serve numeric columns have unequal lengths"));
    }
  }
  const std::optional<std::size_t> common = numeric.empty()
                                                ? (cat.labels.empty() ? std::nullopt
                                                                      : std::optional(cat.labels[0].labels.size()))
                                                : std::optional(numeric[0].values.size());
  for (const auto& c : cat.labels) {
    if (c.labels.size() != *common) {
      return fail(CoreError::shape_mismatch("serve categorical columns have unequal lengths"));
    }
  }
  return common.value_or(0);
}

}  // namespace

Result<std::vector<std::uint8_t>> bind_serve_axis(const ServeBindContext& ctx, std::size_t axis,
                                                  const AxisProvenance& prov, const BorderGrid& grid) {
  switch (prov.kind.tag) {
    case AxisKind::Tag::Numeric: {
      const NumericColumn* found = nullptr;
      for (const auto& c : ctx.numeric) {
        if (c.raw.value != prov.raw) continue;
        if (found) return fail(CoreError::shape_mismatch(str_cat("duplicate numeric raw column ", c.raw)));
        found = &c;
      }
      if (!found) {
        return fail(CoreError::shape_mismatch(str_cat("missing numeric raw column ", FeatureId{prov.raw})));
      }
      if (found->values.size() != ctx.n_rows) {
        return fail(CoreError::shape_mismatch(
            str_cat("numeric raw ", found->raw, " len ", found->values.size(), " != n_rows ", ctx.n_rows)));
      }
      return bin_column(found->values, grid);
    }
    case AxisKind::Tag::CategoricalTS:
      return bind_categorical_serve_axis(ctx, axis, prov, grid);
    case AxisKind::Tag::Missing:
      return fail(CoreError::invalid_input(
          str_cat("serve axis ", axis, " is a standalone Missing axis; unsupported in v1")));
  }
  return fail(internal_error("serve axis kind escaped its variants"));
}

Result<BinnedMatrix> build_serve_columns(std::span<const NumericColumn> numeric, CatServeColumns categorical,
                                         std::span<const BorderGrid> grids,
                                         std::span<const AxisProvenance> provenance,
                                         const CatEncoderStore& encoders, const CatServeMaps* serve_maps) {
  if (serve_maps && serve_maps->size() != provenance.size()) {
    return fail(CoreError::shape_mismatch(str_cat("categorical serve maps cover ", serve_maps->size(),
                                                  " axes, provenance has ", provenance.size())));
  }
  if (grids.size() != provenance.size()) {
    return fail(CoreError::shape_mismatch(
        str_cat("serve grids len ", grids.size(), " != provenance len ", provenance.size())));
  }
  const std::size_t n = VOSTREL_TRY(serve_row_count(numeric, categorical));
  const ServeBindContext ctx{numeric, categorical, &encoders, serve_maps, n};

  BinnedMatrix m;
  if (n < kServeParallelRows) {
    m.columns.reserve(provenance.size());
    for (std::size_t a = 0; a < provenance.size(); ++a) {
      m.columns.push_back(VOSTREL_TRY(bind_serve_axis(ctx, a, provenance[a], grids[a])));
    }
  } else {
    m.columns = VOSTREL_TRY(parallel::collect(provenance.size(), [&](std::size_t a) {
      return bind_serve_axis(ctx, a, provenance[a], grids[a]);
    }));
  }
  VOSTREL_CHECK(check_row_limit(n));
  m.grids.assign(grids.begin(), grids.end());
  m.provenance.assign(provenance.begin(), provenance.end());
  m.n_rows = static_cast<std::uint32_t>(n);
  return m;
}

}  // namespace vostrel
