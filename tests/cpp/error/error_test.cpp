/*
 * Checks the exact texts the error code prints, the kind an error ends up with after it is
 * wrapped, and the number formatting and small vector the same library relies on. Two
 * parameterised suites run one comparison over a table of rows, while the other tests build their
 * values in place. Expected texts are compared byte for byte, so rewording a message in the
 * library means changing its row here. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "util/alloc.hpp"

namespace vostrel {
namespace VOSTREL_TEST_SCOPE {

// One row pairs an error with its whole printed form, prefix and payload together.
struct PrintCase {
  CoreError error;
  const char* text;
};

class CoreErrorPrint : public ::testing::TestWithParam<PrintCase> {};

TEST_P(CoreErrorPrint, PrintsKindPrefixAndPayloadUnchanged) {
  // The expected side is a plain C string, but the other side is a std::string, so contents are
  // compared rather than pointers.
  EXPECT_EQ(to_string(GetParam().error), GetParam().text);
}

// The first row has quotes in its payload, which must come out unescaped. Some kinds add words of
// their own: a dtype payload of float32 gains "expected", and a budget error weaves its name, cell
// count and limit into a sentence. The row with the largest 64-bit count shows that it is printed
// unsigned and in full. An empty payload still leaves the prefix with its trailing space.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, CoreErrorPrint,
    ::testing::Values(
        PrintCase{CoreError::invalid_input("x \"q\""), "invalid input: x \"q\""},
        PrintCase{CoreError::dtype_mismatch("float32"), "dtype mismatch: expected float32"},
        PrintCase{CoreError::shape_mismatch("a != b"), "shape mismatch: a != b"},
        PrintCase{CoreError::invalid_config("n_trees must be > 0"), "invalid config: n_trees must be > 0"},
        PrintCase{CoreError::invariant_violated(Invariant::ThreeWayEqual),
                  "invariant violated: ThreeWayEqual (tree == table == Shapley sum)"},
        PrintCase{CoreError::exactness_firewall("approx"), "exactness firewall: approx"},
        PrintCase{CoreError::table_budget_exceeded("table", 70000, 65536),
                  "table budget exceeded: table would materialize 70000 cells (budget 65536)"},
        PrintCase{CoreError::table_budget_exceeded("t", std::numeric_limits<std::uint64_t>::max(), 0),
                  "table budget exceeded: t would materialize 18446744073709551615 cells (budget 0)"},
        PrintCase{CoreError::serialization("bad magic"), "serialization: bad magic"},
        PrintCase{internal_error(""), "internal bug: "},
        PrintCase{internal_error("axis has no grid"), "internal bug: axis has no grid"},
        PrintCase{allocation_failed("refit solve matrix"), "out of memory: refit solve matrix allocation failed"}));

// A buffer that cannot be had is the caller's request, not a fault of this
// code: its own kind, never Internal, whether its size was checked or not.
TEST(TryResize, AnImpossibleSizeIsOutOfMemoryNamingTheBuffer) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator aborts on a size it cannot serve instead of throwing.
  GTEST_SKIP() << "an impossible allocation aborts under AddressSanitizer";
#endif
  std::vector<double> v;
  // A size of max_size() passes the vector's own length check, so the refusal has to come from the
  // allocator.
  const Result<void> r = try_resize(v, v.max_size(), "refit solve matrix", 0.0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::out_of_memory("refit solve matrix allocation failed"));
  std::vector<std::string> s;
  // Just over half of max_size() is also a legal length, so this too fails in allocation and not
  // in the length check.
  const Result<void> q = try_reserve(s, s.max_size() / 2 + 1, "labels");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error(), CoreError::out_of_memory("labels allocation failed"));
  // A failed call must leave the container as it was, here empty.
  EXPECT_TRUE(v.empty() && s.empty());
}

// A writer that could not grow its text reports this process's memory, not a
// broken record: the caller's text before the writer's, of the out-of-memory
// kind whatever kind the caller names; any other failure takes the caller's
// kind, a serialization error unless it names another.
TEST(WriterFailure, KeepsAnAllocationFailureOutOfMemoryElseTakesTheCallersKind) {
  // The cause is what the writer reported, callers_kind is what the caller asks for, and kind is
  // what the wrapped error must carry.
  struct Case {
    const char* name;
    CoreError cause;
    std::optional<ErrorKind> callers_kind;  // absent: the default
    ErrorKind kind;
  };
  const CoreError ran_out = allocation_failed("prune report");
  const CoreError keyless = internal_error("JSON object member written without a key");
  const Case cases[] = {
      {"allocation", ran_out, std::nullopt, ErrorKind::OutOfMemory},
      {"allocation under an internal caller", ran_out, ErrorKind::Internal, ErrorKind::OutOfMemory},
      {"allocation under a serialization caller", ran_out, ErrorKind::Serialization, ErrorKind::OutOfMemory},
      {"keyless member", keyless, std::nullopt, ErrorKind::Serialization},
      {"keyless member under an internal caller", keyless, ErrorKind::Internal, ErrorKind::Internal},
      {"serialization", CoreError::serialization("bad"), std::nullopt, ErrorKind::Serialization},
      {"invalid input under an internal caller", CoreError::invalid_input("bad"), ErrorKind::Internal,
       ErrorKind::Internal},
  };
  const std::string prefix = "could not serialize PruneReport: ";
  for (const Case& c : cases) {
    // An absent kind selects the call without the third argument, so the default itself is tested
    // and not merely an explicit Serialization.
    const CoreError e =
        c.callers_kind ? writer_failure(prefix, c.cause, *c.callers_kind) : writer_failure(prefix, c.cause);
    // The prefix goes before the cause's bare message, not its printed form, so no second kind
    // prefix appears: the first row gives "could not serialize PruneReport: prune report
    // allocation failed".
    EXPECT_EQ(e, (CoreError{c.kind, prefix + c.cause.message})) << c.name;
  }
}

TEST(Invariant, TextsKeepTheirUtf8Bytes) {
  // The literal is split before the 3 because a hex escape takes in every hex digit that follows,
  // and would otherwise swallow it.
  EXPECT_STREQ(invariant_text(Invariant::FeatureBudget),
               "FeatureBudget (I1: depth-3, \xe2\x89\xa4" "3 distinct raw features)");
  EXPECT_STREQ(invariant_text(Invariant::Decomposability),
               "Decomposability (purity: every table slice has w-mean zero)");
  EXPECT_STREQ(invariant_text(Invariant::MassConservation), "MassConservation (signed w-mass conserved)");
  EXPECT_STREQ(invariant_text(Invariant::Reconstruction),
               "Reconstruction (ensemble == intercept + \xce\xa3 tables)");
  EXPECT_STREQ(invariant_text(Invariant::VarianceSum),
               "VarianceSum (\xcf\x83\xc2\xb2(F) == \xce\xa3 \xcf\x83\xc2\xb2(f_u))");
  // The enum must stay one byte wide, so its underlying type cannot be widened without failing
  // here.
  EXPECT_EQ(sizeof(Invariant), 1u);
}

TEST(Identifiers, PrintForms) {
  EXPECT_EQ(to_string(FeatureId{7}), "FeatureId(7)");
  EXPECT_EQ(to_string(TsEncodingId{2}), "TsEncodingId(2)");
  EXPECT_EQ(to_string(FeatureSet{}), "FeatureSet([])");
  EXPECT_EQ(to_string(FeatureSet{FeatureId{5}}), "FeatureSet([FeatureId(5)])");
  EXPECT_EQ(to_string(FeatureSet{FeatureId{0}, FeatureId{3}}), "FeatureSet([FeatureId(0), FeatureId(3)])");
  // Nine ids do not fit the inline storage, so this prints a set held in a separate buffer, where
  // the sets above are short.
  FeatureSet nine;
  for (std::uint32_t i = 0; i < 9; ++i) nine.push_back(FeatureId{i * 10});
  EXPECT_FALSE(nine.is_inline());
  EXPECT_EQ(to_string(nine),
            "FeatureSet([FeatureId(0), FeatureId(10), FeatureId(20), FeatureId(30), FeatureId(40), "
            "FeatureId(50), FeatureId(60), FeatureId(70), FeatureId(80)])");
  EXPECT_EQ(to_string(AxisKind::numeric()), "Numeric");
  EXPECT_EQ(to_string(AxisKind::missing()), "Missing");
  EXPECT_EQ(to_string(AxisKind::categorical_ts(TsEncodingId{1})), "CategoricalTS { encoding: TsEncodingId(1) }");
  EXPECT_EQ(str_cat("duplicate categorical encoder ", TsEncodingId{0}, " for raw ", FeatureId{4}),
            "duplicate categorical encoder TsEncodingId(0) for raw FeatureId(4)");
}

TEST(SmallVector, CopyMoveAndGrowthKeepValues) {
  SmallVector<std::uint32_t, 2> v;
  for (std::uint32_t i = 0; i < 20; ++i) v.push_back(i);
  v.push_back(v[0]);  // the argument aliases the buffer that grows
  SmallVector<std::uint32_t, 2> copy = v;
  SmallVector<std::uint32_t, 2> moved = std::move(copy);
  ASSERT_EQ(moved.size(), 21u);
  // Index 20 holds the copy of v[0], which is 0, after the values 0 to 19.
  EXPECT_EQ(moved[20], 0u);
  // Comparing with v also shows that neither the copy nor the move out of that copy disturbed the
  // source.
  EXPECT_EQ(moved, v);
  // Two elements exactly fill the inline capacity. Inline elements cannot change owner by handing
  // over a pointer, so the move has to carry the values themselves.
  SmallVector<std::uint32_t, 2> small{1, 2};
  SmallVector<std::uint32_t, 2> small_moved = std::move(small);
  EXPECT_TRUE(small_moved.is_inline());
  EXPECT_EQ(small_moved[1], 2u);
}

// The value is stored as a double, and as_f32 says whether it is narrowed to float before
// formatting.
struct FloatCase {
  double value;
  bool as_f32;
  const char* text;
};

class NumberFormat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(NumberFormat, ShortestPositionalRoundTrip) {
  const auto& c = GetParam();
  EXPECT_EQ(c.as_f32 ? fmt_float(static_cast<float>(c.value)) : fmt_float(c.value), c.text);
}

// Width matters for the digits: 0.1 narrowed to float must still print as 0.1, not as the longer
// decimal of its double value. Negative zero and negative infinity keep their sign, while NaN
// prints without one. Neither 1e21 nor 1e-45 may switch to an exponent.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberFormat,
    ::testing::Values(
        FloatCase{1e-7, true, "0.0000001"}, FloatCase{3e10, true, "30000000000"},
        FloatCase{2.0, true, "2"}, FloatCase{2.0, false, "2"}, FloatCase{0.1, true, "0.1"},
        FloatCase{0.1, false, "0.1"}, FloatCase{-0.0, true, "-0"}, FloatCase{-0.0, false, "-0"},
        FloatCase{1.5, false, "1.5"}, FloatCase{123.25, true, "123.25"}, FloatCase{1e21, false, "1000000000000000000000"}, FloatCase{-2.25, true, "-2.25"},
        FloatCase{std::numeric_limits<double>::quiet_NaN(), true, "NaN"},
        FloatCase{-std::numeric_limits<double>::quiet_NaN(), false, "NaN"},
        FloatCase{std::numeric_limits<double>::infinity(), true, "inf"},
        FloatCase{-std::numeric_limits<double>::infinity(), false, "-inf"},
        FloatCase{1e-45, true, "0.000000000000000000000000000000000000000000001"}));

TEST(NumberFormat, IntegersAndDenormalDoubles) {
  EXPECT_EQ(str_cat("got ", -3), "got -3");
  EXPECT_EQ(str_cat(std::uint64_t{18446744073709551615ull}), "18446744073709551615");
  // An 8-bit value must print as the number 200, not as a character.
  EXPECT_EQ(str_cat(std::uint8_t{200}), "200");
  // The smallest positive double is about 4.94e-324, and its shortest round-trip form is 5e-324,
  // so the positional text is a long run of zeros ending in 5.
  const std::string tiny = fmt_float(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  EXPECT_EQ(tiny.back(), '5');
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
}

}  // namespace
}  // namespace vostrel
