// Byte-exact and text-exact forms of the persisted records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "serialize/model_writers.hpp"
#include "serialize/save.hpp"
#include "serialize/schema_writers.hpp"
#include "serialize/table_writers.hpp"
#include "support/table_fixtures.hpp"
#include "support/tree_fixtures.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

using Bytes = std::vector<std::uint8_t>;

// Runs one serializer against a fresh writer and returns the bytes it finished with. A failed
// finish is recorded as a non-fatal test failure and yields an empty vector, so the caller's
// comparison still runs instead of dereferencing an empty result.
template <class Write>
Bytes binary_of(Write&& write) {
  BinWriter w;
  write(w);
  // finish() is called on the writer as an rvalue, so the writer is spent here and must not be
  // written to again.
  auto out = std::move(w).finish();
  EXPECT_TRUE(out.has_value());
  return out ? *out : Bytes{};
}

// A member writer's text inside a compact object, braces stripped.
template <class Write>
std::string json_member(Write&& write) {
  // Member writers emit a key with its value, which is only valid inside an object, hence the
  // begin_object/end_object pair around the call.
  JsonWriter w(JsonLayout::Compact, NonFinite::Refuse);
  w.begin_object();
  write(w);
  w.end_object();
  auto out = std::move(w).finish();
  EXPECT_TRUE(out.has_value());
  // Dropping the first and last characters removes exactly the two braces, which is exact only
  // because the layout is compact.
  return out ? out->substr(1, out->size() - 2) : std::string{};
}

// Copies the doubles in host byte order, eight bytes each, with no count in front. The result
// matches the low-byte-first literals in these tests on a little-endian host.
Bytes f64_bytes(std::vector<double> v) {
  Bytes out(v.size() * 8);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Needs n <= b.size(); a larger n would form an iterator before the start of the buffer.
Bytes tail(const Bytes& b, std::size_t n) { return Bytes(b.end() - static_cast<std::ptrdiff_t>(n), b.end()); }

// Takes its first argument by value so that a braced header can be extended in place and returned.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case pins one small record to its literal bytes. Integers up to 250 take one byte here,
// while 300 becomes the marker 251 followed by 44, 1 (44 + 256), low byte first.
TEST(SharedRecordWriters, WorkedBytes) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  BorderGrid empty;
  empty.n_bins = 1;
  BorderGrid wide;
  // 253 borders put four bytes each ahead of the fields of interest, so the case compares only the
  // last four bytes. There n_bins 255 no longer fits the one-byte form and is written as 251, 255,
  // 0.
  wide.borders.assign(253, 0.0f);
  wide.n_bins = 255;
  // The optional power costs a presence byte: 1 followed by 1.5f as 0, 0, 192, 63 when set, and a
  // lone 0 when not.
  ObjectiveTag tweedie{Link::Log, Loss::Tweedie, 1.5f};
  ObjectiveTag plain{Link::Identity, Loss::Poisson, std::nullopt};
  // Absent and empty labels must stay distinguishable: absent is the single byte 0, while empty is
  // presence 1 followed by a count of 0.
  const std::optional<std::vector<std::string>> no_labels;
  const std::optional<std::vector<std::string>> empty_labels = std::vector<std::string>{};
  const std::vector<AxisProvenance> prov = {{300, AxisKind::numeric()}};
  const std::vector<Case> cases = {
      {"grid without borders",
       binary_of([&](BinWriter& w) { serialize_border_grids_binary(w, std::span(&empty, 1)); }), {1, 0, 1, 0}},
      {"n_bins 255",
       tail(binary_of([&](BinWriter& w) { serialize_border_grids_binary(w, std::span(&wide, 1)); }), 4),
       {251, 255, 0, 0}},
      {"raw 300 numeric", binary_of([&](BinWriter& w) { serialize_axis_provenance_binary(w, prov); }),
       {1, 251, 44, 1, 0}},
      {"categorical channel 0",
       binary_of([](BinWriter& w) { serialize_axis_kind_binary(w, AxisKind::categorical_ts(TsEncodingId{0})); }),
       {1, 0}},
      {"tweedie", binary_of([&](BinWriter& w) { serialize_objective_tag_binary(w, tweedie); }),
       {1, 4, 1, 0, 0, 192, 63}},
      {"no tweedie power", binary_of([&](BinWriter& w) { serialize_objective_tag_binary(w, plain); }), {0, 2, 0}},
      {"labels absent", binary_of([&](BinWriter& w) { serialize_class_labels_binary(w, no_labels); }), {0}},
      {"labels empty", binary_of([&](BinWriter& w) { serialize_class_labels_binary(w, empty_labels); }), {1, 0}},
      {"approximate, empty reason",
       binary_of([](BinWriter& w) { serialize_exactness_mode_binary(w, ExactnessMode{false, ""}); }), {1, 0}},
      {"exact", binary_of([](BinWriter& w) { serialize_exactness_mode_binary(w, ExactnessMode{}); }), {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Compares one schema's full text first, then changes single fields and looks for their fragments.
// Choices without a payload appear as bare strings such as "Auto", those with one as a single-key
// object such as {"ClassFreq":{"class":1}}.
TEST(SharedRecordWriters, SchemaJsonForms) {
  ModelSchema s;
  s.feature_names = {"a"};
  s.feature_kinds = {AxisKind::categorical_ts(TsEncodingId{2})};
  CatEncoder e;
  e.raw = FeatureId{0};
  e.id = TsEncodingId{2};
  e.levels = {{"x", {}, 0.5f, 1, 2.0f}};
  e.base = 0.25f;
  e.config.leakage = LeakageScheme::leave_one_out();
  e.config.smooth = Smooth::automatic();
  e.config.target = CatTarget::class_freq(1);
  s.cat_encoders.encoders = {e};
  s.objective = {Link::Log, Loss::Tweedie, 1.5f};
  // target_borders, one_hot_max_size and min_data_per_group are not set above, so the expected
  // text also pins their defaults; changing a default breaks this comparison.
  EXPECT_EQ(json_member([&](JsonWriter& w) { serialize_model_schema_json(w, s); }),
            R"("schema":{"feature_names":["a"],"feature_kinds":[{"CategoricalTS":{"encoding":2}}],)"
            R"("cat_encoders":{"encoders":[{"raw":0,"id":2,"levels":[{"label":"x","members":[],"encoding":0.5,)"
            R"("bin":1,"weight":2.0}],"base":0.25,"config":{"leakage":"LeaveOneOut","smooth":"Auto",)"
            R"("target":{"ClassFreq":{"class":1}},"target_borders":16,"one_hot_max_size":0,"min_data_per_group":0.0}}]},)"
            R"("class_labels":null,"objective":{"link":"Log","loss":"Tweedie","tweedie_rho":1.5}})");
  // An engaged but empty list must print as [], where the unset one above printed null.
  s.class_labels = std::vector<std::string>{};
  s.cat_encoders.encoders[0].config.leakage = LeakageScheme::ordered(3);
  s.cat_encoders.encoders[0].config.smooth = Smooth::fixed(2.0f);
  // Clearing the power keeps its key in the output with a null value, rather than dropping the
  // member.
  s.objective.tweedie_rho.reset();
  const std::string text = json_member([&](JsonWriter& w) { serialize_model_schema_json(w, s); });
  EXPECT_NE(text.find(R"("leakage":{"Ordered":{"n_perms":3}},"smooth":{"Fixed":{"m":2.0}})"), std::string::npos);
  EXPECT_NE(text.find(R"("class_labels":[],)"), std::string::npos);
  EXPECT_NE(text.find(R"("tweedie_rho":null)"), std::string::npos);
  EXPECT_EQ(json_member([](JsonWriter& w) { serialize_exactness_mode_json(w, ExactnessMode{false, "r"}); }),
            R"("mode":{"Approximate":{"reason":"r"}})");
}

// Pins the layout of one weighted tree: 4 bytes of weight, 1 of split count, 3 for the split, 32
// for eight float leaves and 1 for depth, 41 in total. No leaf count is written.
TEST(ModelRecordWriter, DepthOnePairIs41Bytes) {
  Model m = test::tree_model(3, {});
  WeightedTree t;
  t.weight = 1.0f;
  t.tree.splits = {{2, 5, false}};
  t.tree.depth = 1;
  // All eight leaf slots are written even though a depth of one reaches only two of them.
  t.tree.leaves.assign(8, 0.0f);
  m.trees.push_back(t);
  const Bytes b = binary_of([&](BinWriter& w) { serialize_model_binary(w, m); });
  // Weight 1.0f, one split, then axis 2, bin 5 and the missing_left flag as 0.
  Bytes want = {0, 0, 128, 63, 1, 2, 5, 0};
  want.resize(want.size() + 32, 0);
  want.push_back(1);
  // Checks the hand-built expectation itself, since the slice from 5 to 46 below relies on this
  // size.
  ASSERT_EQ(want.size(), 41u);
  // After the float32 f0 and the tree count.
  EXPECT_EQ(Bytes(b.begin() + 5, b.begin() + 46), want);
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b.back(), 0);  // no corrections
}

// Covers the end of the model record: a filled correction bank, an empty one, and a gate report
// that must leave no trace in either format.
TEST(ModelRecordWriter, CorrectionsAndRuntimeGateReport) {
  Model m = test::tree_model(2, {{0, 1}});
  CorrectionTable ct;
  ct.axes = {0};
  ct.shape = {2};
  // Three bins map onto two cells, so values holds one entry per cell, not per bin.
  ct.bin_to_cell = {{0, 1, 1}};
  ct.values = {0.5, -0.5};
  m.correction = CorrectionBank{{ct}};
  const Bytes b = binary_of([&](BinWriter& w) { serialize_model_binary(w, m); });
  // In order: bank present, one table, one axis (0), one shape entry (2), one map of three bins
  // (0, 1, 1), and two values, followed by their 16 bytes.
  const Bytes want_tail = cat({1, 1, 1, 0, 1, 2, 1, 3, 0, 1, 1, 2}, f64_bytes({0.5, -0.5}));
  EXPECT_EQ(tail(b, want_tail.size()), want_tail);

  JsonWriter w(JsonLayout::Compact, NonFinite::Refuse);
  serialize_model_json(w, m);
  const std::string text = *std::move(w).finish();
  EXPECT_TRUE(text.ends_with(
      R"("schema_version":7,"correction":{"tables":[{"axes":[0],"shape":[2],"bin_to_cell":[[0,1,1]],"values":[0.5,-0.5]}]}})"))
      << text;
  // A tree is written as a two-element array of weight and tree, not as an object with named
  // members.
  EXPECT_TRUE(text.starts_with(R"({"f0":0.5,"trees":[[1.0,{"splits":[{"axis":0,"bin_le":1,"missing_left":false},)"))
      << text;

  m.correction = CorrectionBank{};
  // An empty bank still counts as present and ends in 1, 0; a model without a bank ends in a
  // single 0.
  EXPECT_EQ(tail(binary_of([&](BinWriter& bw) { serialize_model_binary(bw, m); }), 2), (Bytes{1, 0}));

  Model gated = m;
  gated.gate_report = DeltaStepGateReport{};
  gated.gate_report->engaged = true;
  // The two models differ only in gate_report, so equal output shows that the report is not
  // persisted.
  EXPECT_EQ(*encode_model_bytes(gated), *encode_model_bytes(m));
  EXPECT_EQ(*encode_model_json(gated), *encode_model_json(m));
}

// A tensor is its rank, its dimensions, a form byte (0 dense, 1 sparse) and a count. Dense values
// follow as plain doubles; sparse entries are each an index and a double.
TEST(TableRecordWriter, TensorBytes) {
  const Tensor dense = test::fixture_dense({2, 3});
  EXPECT_EQ(binary_of([&](BinWriter& w) { serialize_tensor_binary(w, dense); }),
            cat({2, 2, 3, 0, 6}, f64_bytes(std::get<Tensor::Dense>(dense.data).values)));
  const Tensor sparse = test::fixture_sparse({2, 3}, {{4, 1.25}});
  EXPECT_EQ(binary_of([&](BinWriter& w) { serialize_tensor_binary(w, sparse); }),
            cat({2, 2, 3, 1, 1, 4}, f64_bytes({1.25})));
  const Tensor none = test::fixture_sparse({300}, {});
  EXPECT_EQ(binary_of([&](BinWriter& w) { serialize_tensor_binary(w, none); }), (Bytes{1, 251, 44, 1, 1, 0}));
  // The shape has 2^33 cells, so index 2^32 is in range yet too large for 32 bits. It takes marker
  // 253 and eight bytes, while each dimension of 65536 takes marker 252 and four.
  const Tensor far = test::fixture_sparse({65536, 65536, 2}, {{4294967296ull, 1.0}});
  EXPECT_EQ(binary_of([&](BinWriter& w) { serialize_tensor_binary(w, far); }),
            cat({3, 252, 0, 0, 1, 0, 252, 0, 0, 1, 0, 2, 1, 1, 253, 0, 0, 0, 0, 1, 0, 0, 0}, f64_bytes({1.0})));
  EXPECT_EQ(json_member([&](JsonWriter& w) { serialize_tensor_json(w, "values", sparse); }),
            R"("values":{"shape":[2,3],"data":{"Sparse":[{"index":4,"value":1.25}]}})");
  EXPECT_EQ(json_member([&](JsonWriter& w) { serialize_tensor_json(w, "support", none); }),
            R"("support":{"shape":[300],"data":{"Sparse":[]}})");
}

TEST(TableRecordWriter, AxisOptionsAbsentAndEmpty) {
  AxisId a;
  a.raw = 2;
  a.borders = {0.5f};
  a.cells = 3;
  // One axis, raw 2, one border (0.5f as 0, 0, 0, 63) and 3 cells; the optional lists come after
  // this shared prefix.
  const Bytes head = {1, 2, 1, 0, 0, 0, 63, 3};
  EXPECT_EQ(binary_of([&](BinWriter& w) { serialize_axis_ids_binary(w, std::span(&a, 1)); }), cat(head, {0, 0}));
  EXPECT_EQ(json_member([&](JsonWriter& w) { serialize_axis_ids_json(w, std::span(&a, 1)); }),
            R"("axes":[{"raw":2,"borders":[0.5],"cells":3,"joint_channels":null,"band_of":null}])");
  a.joint_channels = std::vector<std::uint8_t>{};
  a.band_of = std::vector<std::uint32_t>{};
  EXPECT_EQ(binary_of([&](BinWriter& w) { serialize_axis_ids_binary(w, std::span(&a, 1)); }),
            cat(head, {1, 0, 1, 0}));
  EXPECT_EQ(json_member([&](JsonWriter& w) { serialize_axis_ids_json(w, std::span(&a, 1)); }),
            R"("axes":[{"raw":2,"borders":[0.5],"cells":3,"joint_channels":[],"band_of":[]}])");
  // The element type decides the encoding: 255 in the byte list stays a single byte without a
  // marker, while 300 in the 32-bit list becomes 251, 44, 1.
  a.joint_channels = std::vector<std::uint8_t>{0, 255};
  a.band_of = std::vector<std::uint32_t>{0, 300};
  EXPECT_EQ(binary_of([&](BinWriter& w) { serialize_axis_ids_binary(w, std::span(&a, 1)); }),
            cat(head, {1, 2, 0, 255, 1, 2, 0, 251, 44, 1}));
}

// Checks fragments of a populated model's text, then the exact start of an empty bank, where
// offsets can be counted by hand.
TEST(TableRecordWriter, BankForms) {
  TableModel t = test::fixture_table_model({.factored = true, .joint = true});
  JsonWriter w(JsonLayout::Compact, NonFinite::Refuse);
  serialize_table_model_json(w, t);
  const std::string text = *std::move(w).finish();
  EXPECT_TRUE(text.starts_with(R"({"bank":{"f0":0.5,"tables":[{"u":[0],"axes":[{"raw":0,)")) << text;
  EXPECT_NE(text.find(R"("w":{"ProductMarginals":{"laplace":1.0}},"factored":[{"u":[0,1,2],)"), std::string::npos);
  EXPECT_NE(text.find(R"("se_band":{"per_cell":{"shape":[4],"data":{"Dense":[)"), std::string::npos);
  EXPECT_NE(text.find(R"("se_band":null,"variance":0.125})"), std::string::npos);
  EXPECT_NE(text.find(R"("low":[[true,true,false,false],)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("schema_version":7})"));

  TableModel empty;
  // The JSON must show 0.001, the short float form, not the longer digits the value has once
  // widened to double.
  empty.bank.w = RefMeasure::exposure_marginals(0.001f);
  JsonWriter e(JsonLayout::Compact, NonFinite::Refuse);
  serialize_table_model_json(e, empty);
  EXPECT_TRUE(std::move(e).finish()->starts_with(
      R"({"bank":{"f0":0.0,"tables":[],"merged_grids":[],"w":{"ExposureMarginals":{"floor":0.001}},"factored":[]},)"));

  const Bytes b = binary_of([&](BinWriter& bw) { serialize_table_model_binary(bw, empty); });
  // f0, no tables, no merged grids, w (index 3 and the float32 floor), no factored effects.
  Bytes want = f64_bytes({0.0});
  // After eight bytes of f0, the two zero counts sit at 8 and 9, the measure index at 10, the
  // floor at 11 to 14 and the factored count at 15, which makes the 16 bytes compared.
  want.insert(want.end(), {0, 0, 3, 0x6f, 0x12, 0x83, 0x3a, 0});
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), want);
  TableBank uniform;
  uniform.w = RefMeasure::uniform();
  empty.bank = uniform;
  // The uniform measure has index 1 and no payload, so the factored count moves up to byte 11,
  // directly behind it.
  EXPECT_EQ(binary_of([&](BinWriter& bw) { serialize_table_model_binary(bw, empty); })[10], 1);
  EXPECT_EQ(binary_of([&](BinWriter& bw) { serialize_table_model_binary(bw, empty); })[11], 0);
}

}  // namespace
}  // namespace vostrel
