// Every failure text of the objectives, as printed, compared byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "loss_test_util.hpp"

namespace vostrel::test {
namespace VOSTREL_TEST_SCOPE {

// NaN fails comparisons such as y >= 0, yet the cases expect the finiteness text for it and not
// the range text, as in nan_y_not_range.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One call and the text it must print. The table is built during static initialization, while run
// is not called until the test body executes, so the objectives do their work under the name of
// the case.
struct MessageCase {
  const char* name;
  std::function<std::string()> run;
  // Either "ok" or the full to_string form, whose prefix shows the error kind: invalid input,
  // shape mismatch or internal bug.
  std::string expected;
};

// GoogleTest calls this to show a parameter; without it the struct would be printed as raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

const SquaredError se;
const Logistic lg;
const Poisson po;
const Gamma ga;
const Tweedie tw(1.5f);

using V = std::vector<float>;

// The lists are taken by value so that a case can pass brace lists, and they outlive the call that
// views them. grad_hess checks y, then raw, then weight, and leaves the target range of logistic,
// gamma and Tweedie unchecked: gamma accepts y = 0 here.
std::string gh(const Objective& o, V y, V raw, V w) {
  GradHess out;
  // Overflow is caught after the computation: weight 3e38 times exp(30), about 1e13, exceeds the
  // float32 maximum of about 3.4e38, so Poisson reports g=inf, h=inf. Squared error with y = -3e38
  // and raw = 3e38 gives g=inf but h=1, its weight.
  return outcome(o.grad_hess(y, raw, w, out));
}
// deviance also checks the target range, for losses that have one, and needs a positive weight
// sum, so input without rows fails like all-zero weights. The squared-error result must fit
// float32: raw = 2^65 against y = 0 gives 2^129, half the square, beyond the maximum just under
// 2^128.
std::string dev(const Objective& o, V y, V raw, V w) { return outcome(o.deviance(y, raw, w)); }
// The fused pass applies the range checks of deviance, so gamma rejects y = 0 here although gh
// accepts it. On unequal lengths gamma and squared error name grad_hess in the text, while Tweedie
// names grad_hess_and_deviance.
std::string fused(const Objective& o, V y, V raw, V w) {
  GradHess out;
  return outcome(o.grad_hess_and_deviance(y, raw, w, out));
}
// Runs without offsets. For Poisson and logistic, an empty input prints the same text as all-zero
// weights, since both leave the weight sum at 0. Logistic also needs weight in both classes: y =
// {0, 1} with w = {1, 0} has no positive class.
std::string init(const Objective& o, V y, V w) { return outcome(o.init_score(y, w, std::nullopt)); }
// FloatSpan does not own its data, so off is a by-value parameter that lives through the call.
// Poisson checks weights, then offsets, then the target range. Finite offsets can still overflow:
// 800 for Poisson or -800 for gamma leads to exp(800), past the double maximum near exp(709.8),
// and the exposure text comes back.
std::string init_off(const Objective& o, V y, V w, V off) { return outcome(o.init_score(y, w, FloatSpan(off))); }
// The means are doubles, unlike the float scores. Checks run y, mu, weight; an infinite mean is
// rejected rather than clamped, and y = -1 passes because this path has no range check.
std::string from_mu(const Objective& o, V y, std::vector<double> mu, V w) {
  GradHess out;
  return outcome(o.grad_hess_from_mu(y, mu, w, out));
}
std::string only(const Objective& o, V y, V raw, V w, std::size_t h_size) {
  GradHess out;
  out.h.assign(h_size, 1.0f);
  return outcome(o.grad_only(y, raw, w, out));
}
// rows[i] is paired with bins[i]; in the default body, rows {0, 3} with bins {0} never reaches row
// 3 and prints ok. Squared error reads its lists by row number without comparing lengths, so a
// short list fails when a listed row lies past its end. The default body runs grad_hess first, and
// an error from it comes back unchanged.
std::string aggregate(const Objective& o, V y, V raw, V w, std::vector<std::uint32_t> rows,
                      std::vector<std::uint8_t> bins) {
  GradHess scratch;
  return outcome(o.grad_hess_aggregate(y, raw, w, rows, bins, scratch));
}

// 9000 rows of valid Poisson input with one row changed: two chunks, the bad row in one of them.
std::string poisson_9000(std::size_t row, float y_value) {
  // A target of 1 at raw 0 with weight 1 is a valid row, so the one replaced target is the sole
  // cause of an error.
  V y(9000, 1.0f), raw(9000, 0.0f), w(9000, 1.0f);
  // Row 5 lies in the first chunk of 8192 rows and row 8200 in the second, at local position 8.
  // The text must still say y[8200], so the chunk's start has to be added to the local index.
  y[row] = y_value;
  return dev(po, y, raw, w);
}

// "Σ w·e" in UTF-8 bytes.
const std::string kSigmaText = "non-positive \xCE\xA3 w\xC2\xB7" "e (all-zero weights or non-positive exposure)";

// Cases with several bad values pin the order of the checks by expecting the first one. The
// closed-form functions check y, then base, then weight; gamma and Tweedie compare lengths before
// values, so a NaN target with too few leaves reports the length. Numbers print in plain decimal,
// which is why -1e-45f is spelled out with all its zeros. A weight of -0.0f passes the row check
// and counts as zero.
const MessageCase kCases[] = {
    // Shared per-row checks, their order and global row indices.
    {"y_nan", [] { return gh(po, {1, kNaN}, {0, 0}, {1, 1}); }, "invalid input: poisson y[1] must be finite, got NaN"},
    {"raw_inf", [] { return gh(lg, {0}, {-kInf}, {1}); }, "invalid input: logistic raw[0] must be finite, got -inf"},
    {"y_before_raw", [] { return gh(ga, {kInf}, {kNaN}, {-1}); }, "invalid input: gamma y[0] must be finite, got inf"},
    {"raw_before_weight", [] { return gh(tw, {1}, {kNaN}, {-1}); },
     "invalid input: tweedie raw[0] must be finite, got NaN"},
    {"weight_negative", [] { return gh(po, {1, 1}, {0, 0}, {1, -0.5f}); },
     "invalid input: poisson weight[1] must be finite and >= 0, got -0.5"},
    {"weight_inf", [] { return gh(lg, {1}, {0}, {kInf}); },
     "invalid input: logistic weight[0] must be finite and >= 0, got inf"},
    {"weight_nan", [] { return dev(ga, {1}, {0}, {kNaN}); },
     "invalid input: gamma weight[0] must be finite and >= 0, got NaN"},
    {"weight_tiny_negative", [] { return gh(se, {1}, {0}, {-1e-45f}); },
     "invalid input: squared-error weight[0] must be finite and >= 0, got -0.000000000000000000000000000000000000000000001"},
    {"nan_y_not_range", [] { return dev(lg, {kNaN}, {0}, {1}); }, "invalid input: logistic y[0] must be finite, got NaN"},
    {"poisson_chunk0_row", [] { return poisson_9000(5, kNaN); }, "invalid input: poisson y[5] must be finite, got NaN"},
    {"poisson_chunk1_row", [] { return poisson_9000(8200, kNaN); },
     "invalid input: poisson y[8200] must be finite, got NaN"},
    {"poisson_range", [] { return poisson_9000(5, -1.0f); }, "invalid input: poisson: y[5] must be >= 0, got -1"},
    {"poisson_zero_weights", [] { return dev(po, V(9000, 1.0f), V(9000, 0.0f), V(9000, 0.0f)); },
     "invalid input: poisson deviance: all-zero weights"},
    {"poisson_non_finite_gh", [] { return gh(po, {0}, {30}, {3e38f}); },
     "invalid input: poisson grad_hess row 0 produced non-finite g/h: g=inf, h=inf"},
    // Range checks only in the deviance passes.
    {"logistic_gh_accepts_range", [] { return gh(lg, {1.5f}, {0}, {1}); }, "ok"},
    {"logistic_range", [] { return dev(lg, {1.5f}, {0}, {1}); },
     "invalid input: logistic: y[0] must be in [0, 1], got 1.5"},
    {"logistic_fused_range", [] { return fused(lg, {0, -0.25f}, {0, 0}, {1, 1}); },
     "invalid input: logistic: y[1] must be in [0, 1], got -0.25"},
    {"gamma_gh_accepts_zero", [] { return gh(ga, {0}, {3}, {1}); }, "ok"},
    {"gamma_range", [] { return dev(ga, {0}, {0}, {1}); }, "invalid input: gamma: y[0] must be > 0, got 0"},
    {"gamma_fused_range", [] { return fused(ga, {0}, {0}, {1}); }, "invalid input: gamma: y[0] must be > 0, got 0"},
    {"tweedie_gh_accepts_negative", [] { return gh(tw, {-1}, {0}, {1}); }, "ok"},
    {"tweedie_fused_range", [] { return fused(tw, {-1}, {0}, {1}); },
     "invalid input: tweedie: y[0] must be >= 0, got -1"},
    {"tweedie_dev_range", [] { return dev(tw, {-1}, {0}, {1}); }, "invalid input: tweedie: y[0] must be >= 0, got -1"},
    {"tweedie_init_range", [] { return init(tw, {-1}, {1}); }, "invalid input: tweedie: y[0] must be >= 0, got -1"},
    // Deviance reductions.
    {"se_not_representable", [] { return dev(se, {0}, {36893488147419103232.0f}, {1}); },
     "invalid input: squared-error deviance is not finite/representable as f32: "
     "680564733841877000000000000000000000000"},
    {"se_zero_weights", [] { return dev(se, {1, 2}, {0, 0}, {0, -0.0f}); },
     "invalid input: squared-error deviance: all-zero (or non-positive) weights"},
    {"se_no_rows", [] { return dev(se, {}, {}, {}); },
     "invalid input: squared-error deviance: all-zero (or non-positive) weights"},
    {"logistic_no_rows", [] { return dev(lg, {}, {}, {}); }, "invalid input: logistic deviance: all-zero weights"},
    {"gamma_zero_weights", [] { return dev(ga, {1}, {0}, {0}); }, "invalid input: gamma deviance: all-zero weights"},
    {"tweedie_fused_zero_weights", [] { return fused(tw, {1}, {0}, {0}); },
     "invalid input: tweedie deviance: all-zero weights"},
    {"gamma_non_finite_gh", [] { return gh(ga, {3e38f}, {-30}, {1}); },
     "invalid input: gamma grad_hess row 0 produced non-finite g/h: g=-inf, h=inf"},
    // Length checks.
    {"logistic_len_raw", [] { return gh(lg, {0, 0, 0}, {0, 0}, {1, 1, 1}); },
     "shape mismatch: logistic grad_hess: y=3, raw=2"},
    {"poisson_len_weight", [] { return dev(po, {0, 0}, {0, 0}, {1}); }, "shape mismatch: poisson deviance: y=2, weight=1"},
    {"tweedie_len_fused", [] { return fused(tw, {0}, {0, 0}, {1}); },
     "shape mismatch: tweedie grad_hess_and_deviance: y=1, raw=2"},
    {"gamma_fused_len_names_grad_hess", [] { return fused(ga, {1, 1}, {0}, {1, 1}); },
     "shape mismatch: gamma grad_hess: y=2, raw=1"},
    {"poisson_init_len_weight", [] { return init(po, {1, 1}, {1}); }, "shape mismatch: poisson init_score: y=2, weight=1"},
    {"gamma_init_len_offset", [] { return init_off(ga, {1, 1}, {1, 1}, {0}); },
     "shape mismatch: gamma init_score: y=2, offset=1"},
    {"refresh_mu_len",
     [] {
       // Four slots for three scores. The text labels the number of scores y, although raw is the
       // list passed.
       std::vector<double> mu(4);
       return outcome(po.refresh_mu(V{0, 0, 0}, mu));
     },
     "shape mismatch: poisson refresh_mu: y=3, mu=4"},
    {"from_mu_len_mu", [] { return from_mu(po, {0, 0}, {1, 1, 1}, {1, 1}); },
     "shape mismatch: poisson grad_hess_from_mu: y=2, mu=3"},
    {"from_mu_len_weight", [] { return from_mu(po, {0, 0}, {1, 1}, {1}); },
     "shape mismatch: poisson grad_hess_from_mu: y=2, weight=1"},
    {"lengths_before_rows", [] { return dev(po, {kNaN, 1}, {0}, {1, 1}); },
     "shape mismatch: poisson deviance: y=2, raw=1"},
    // Squared error's own templates.
    {"se_len_grad_hess", [] { return gh(se, {0, 0}, {0}, {1, 1}); }, "shape mismatch: grad_hess: y=2, raw=1, weight=2"},
    {"se_len_fused", [] { return fused(se, {0}, {0}, {1, 1}); }, "shape mismatch: grad_hess: y=1, raw=1, weight=2"},
    {"se_len_grad_only", [] { return only(se, {0, 0}, {0, 0}, {1}, 2); },
     "shape mismatch: grad(reuse-h): y=2, raw=2, weight=1"},
    {"se_len_init_weight", [] { return init(se, {0, 0}, {1}); }, "shape mismatch: init_score: y=2, weight=1"},
    {"se_len_init_offset", [] { return init_off(se, {0, 0}, {1, 1}, {0, 0, 0}); },
     "shape mismatch: init_score: y=2, offset=3"},
    {"se_len_deviance", [] { return dev(se, {0}, {0, 0}, {1}); }, "shape mismatch: deviance: y=1, raw=2, weight=1"},
    {"se_non_finite_g", [] { return gh(se, {-3e38f}, {3e38f}, {1}); },
     "invalid input: squared-error grad_hess row 0 produced non-finite g/h: g=inf, h=1"},
    {"se_grad_only_non_finite_g", [] { return only(se, {0, -3e38f}, {0, 3e38f}, {1, 2}, 2); },
     "invalid input: squared-error grad row 1 produced non-finite g: g=inf"},
    {"se_grad_only_fallback_text", [] { return only(se, {0, -3e38f}, {0, 3e38f}, {1, 2}, 1); },
     "invalid input: squared-error grad_hess row 1 produced non-finite g/h: g=inf, h=2"},
    {"se_init_offset_nan", [] { return init_off(se, {1, 1}, {1, 1}, {0, kNaN}); },
     "invalid input: squared-error offset[1] must be finite, got NaN"},
    {"se_init_zero_weights", [] { return init(se, {1}, {0}); },
     "invalid input: squared-error init_score: all-zero (or non-positive) weights"},
    {"se_aggregate_y_escaped", [] { return aggregate(se, {0, 0}, {0, 0, 0}, {1, 1, 1}, {2}, {0}); },
     "internal bug: se grad_hess_aggregate y row escaped"},
    {"se_aggregate_raw_escaped", [] { return aggregate(se, {0, 0, 0}, {0, 0}, {1, 1, 1}, {2}, {0}); },
     "internal bug: se grad_hess_aggregate raw row escaped"},
    {"se_aggregate_weight_escaped", [] { return aggregate(se, {0, 0, 0}, {0, 0, 0}, {1, 1}, {2}, {0}); },
     "internal bug: se grad_hess_aggregate weight row escaped"},
    {"se_aggregate_no_length_check", [] { return aggregate(se, {0, 0, 0}, {0, 0}, {1}, {0}, {0}); }, "ok"},
    {"se_aggregate_row_check", [] { return aggregate(se, {0, kNaN}, {0, 0}, {1, 1}, {0, 1}, {3, 3}); },
     "invalid input: squared-error y[1] must be finite, got NaN"},
    // Default bodies.
    {"default_aggregate_escaped", [] { return aggregate(po, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, {0, 3}, {0, 0}); },
     "internal bug: grad_hess_aggregate gradient row escaped"},
    {"default_aggregate_paired_prefix", [] { return aggregate(po, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, {0, 3}, {0}); },
     "ok"},
    {"default_aggregate_grad_hess_error", [] { return aggregate(lg, {1}, {kNaN}, {1}, {0}, {0}); },
     "invalid input: logistic raw[0] must be finite, got NaN"},
    {"gamma_refresh_mu",
     [] {
       // One slot for one score, so the lengths agree and the error can come solely from gamma
       // lacking incremental-mu support.
       std::vector<double> mu(1);
       return outcome(ga.refresh_mu(V{0}, mu));
     },
     "internal bug: refresh_mu called on a loss without incremental-mu support"},
    {"se_from_mu", [] { return from_mu(se, {0}, {1}, {1}); },
     "internal bug: grad_hess_from_mu called on a loss without incremental-mu support"},
    // Incremental mu.
    {"from_mu_inf", [] { return from_mu(po, {0}, {std::numeric_limits<double>::infinity()}, {1}); },
     "invalid input: poisson mu[0] must be finite, got inf"},
    {"from_mu_y_first", [] { return from_mu(po, {kNaN}, {std::nan("")}, {1}); },
     "invalid input: poisson y[0] must be finite, got NaN"},
    {"from_mu_nan_before_weight", [] { return from_mu(po, {0, 0}, {1, std::nan("")}, {1, -1}); },
     "invalid input: poisson mu[1] must be finite, got NaN"},
    {"from_mu_no_range_check", [] { return from_mu(po, {-1}, {1}, {1}); }, "ok"},
    // Initial scores.
    {"logistic_init_all_zero", [] { return init(lg, {1, 0}, {0, 0}); },
     "invalid input: logistic init_score: all-zero weights"},
    {"logistic_init_one_class", [] { return init(lg, {1, 1, 1}, {1, 2, 3}); },
     "invalid input: logistic: no positive (or no negative) class under w"},
    {"logistic_init_no_positive", [] { return init(lg, {0, 1}, {1, 0}); },
     "invalid input: logistic: no positive (or no negative) class under w"},
    {"logistic_init_offsets_first",
     [] { return init_off(lg, {0, 2, 0, 0, 0, 0}, V(6, 1.0f), {0, 0, 0, 0, 0, kNaN}); },
     "invalid input: logistic offset[5] must be finite, got NaN"},
    {"logistic_init_range", [] { return init(lg, {0, 2}, {1, 1}); },
     "invalid input: logistic: y[1] must be in [0, 1], got 2"},
    {"poisson_init_zero_weights", [] { return init(po, {1, 2}, {0, 0}); }, "invalid input: poisson init_score: " + kSigmaText},
    {"poisson_init_no_rows", [] { return init(po, {}, {}); }, "invalid input: poisson init_score: " + kSigmaText},
    {"logistic_init_no_rows", [] { return init(lg, {}, {}); }, "invalid input: logistic init_score: all-zero weights"},
    {"poisson_init_huge_offset", [] { return init_off(po, {1}, {1}, {800}); },
     "invalid input: poisson init_score: " + kSigmaText},
    {"gamma_init_zero_weights", [] { return init(ga, {1, 2}, {0, 0}); }, "invalid input: gamma init_score: " + kSigmaText},
    {"tweedie_init_zero_weights", [] { return init_off(tw, {1}, {0}, {0}); },
     "invalid input: tweedie init_score: " + kSigmaText},
    {"gamma_init_overflow", [] { return init_off(ga, {1, 1}, {1, 1}, {0, -800}); },
     "invalid input: gamma init_score: " + kSigmaText},
    {"poisson_init_order", [] { return init_off(po, {-1}, {1}, {kNaN}); },
     "invalid input: poisson offset[0] must be finite, got NaN"},
    {"poisson_init_weight_before_offset", [] { return init_off(po, {1}, {-2}, {kNaN}); },
     "invalid input: poisson weight[0] must be finite and >= 0, got -2"},
    {"gamma_init_range", [] { return init(ga, {1, -0.0f}, {1, 1}); }, "invalid input: gamma: y[1] must be > 0, got -0"},
    // Closed-form coefficients: no row index, float32 values.
    {"cf_poisson_y",
     [] { return outcome(Poisson::closed_form_coeff(V{1, -1}, V{1, 1}, V{0, 0}, std::vector<std::uint8_t>{0, 0})); },
     "invalid input: poisson: y must be finite and >= 0, got -1"},
    {"cf_poisson_y_nan",
     [] { return outcome(Poisson::closed_form_coeff(V{kNaN}, V{kNaN}, V{kNaN}, std::vector<std::uint8_t>{0})); },
     "invalid input: poisson: y must be finite and >= 0, got NaN"},
    {"cf_poisson_base",
     [] { return outcome(Poisson::closed_form_coeff(V{1}, V{kNaN}, V{kInf}, std::vector<std::uint8_t>{0})); },
     "invalid input: poisson: base raw must be finite, got inf"},
    {"cf_poisson_weight",
     [] { return outcome(Poisson::closed_form_coeff(V{-0.0f}, V{kNaN}, V{0}, std::vector<std::uint8_t>{0})); },
     "invalid input: poisson: weight must be finite and >= 0, got NaN"},
    {"cf_gamma_y",
     [] { return outcome(Gamma::closed_form_coeff(V{0}, V{1}, V{0}, std::vector<std::uint8_t>{0})); },
     "invalid input: gamma: y must be finite and > 0, got 0"},
    {"cf_gamma_base",
     [] { return outcome(Gamma::closed_form_coeff(V{1}, V{1}, V{-kInf}, std::vector<std::uint8_t>{0})); },
     "invalid input: gamma: base raw must be finite, got -inf"},
    {"cf_gamma_weight",
     [] { return outcome(Gamma::closed_form_coeff(V{1}, V{-3}, V{0}, std::vector<std::uint8_t>{0})); },
     "invalid input: gamma: weight must be finite and >= 0, got -3"},
    {"cf_gamma_length",
     [] { return outcome(Gamma::closed_form_coeff(V{kNaN, 1}, V{1, 1}, V{0, 0}, std::vector<std::uint8_t>{0})); },
     "internal bug: gamma closed-form coeff length mismatch"},
    {"cf_tweedie_y",
     [] { return outcome(Tweedie::closed_form_coeff(1.5f, V{-2.5f}, V{1}, V{0}, std::vector<std::uint8_t>{0})); },
     "invalid input: tweedie: y must be finite and >= 0, got -2.5"},
    {"cf_tweedie_base",
     [] { return outcome(Tweedie::closed_form_coeff(1.5f, V{0}, V{1}, V{kNaN}, std::vector<std::uint8_t>{0})); },
     "invalid input: tweedie: base raw must be finite, got NaN"},
    {"cf_tweedie_weight",
     [] { return outcome(Tweedie::closed_form_coeff(1.5f, V{0}, V{kInf}, V{0}, std::vector<std::uint8_t>{0})); },
     "invalid input: tweedie: weight must be finite and >= 0, got inf"},
    {"cf_tweedie_length",
     [] { return outcome(Tweedie::closed_form_coeff(1.5f, V{kNaN, 1}, V{1, 1}, V{0, 0}, std::vector<std::uint8_t>{0})); },
     "internal bug: tweedie closed-form coeff length mismatch"},
};

class MessageTest : public ::testing::TestWithParam<MessageCase> {};

// Runs one table entry per test, so a wrong text in one case does not hide the others.
TEST_P(MessageTest, PrintsExactText) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(c.run(), c.expected);
}

// The returned string becomes part of the test name, so case names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Objectives, MessageTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The Σ and · of the exposure text are the UTF-8 bytes CE A3 and C2 B7.
TEST(MessageBytes, ExposureTextIsUtf8) {
  // y = 1 and weight 0 pass the row checks; the zero weight sum is what leads to the exposure
  // text.
  auto r = Poisson().init_score(V{1}, V{0}, std::nullopt);
  // ASSERT rather than EXPECT, because the lines below read the error and must not run on a
  // success.
  ASSERT_FALSE(r.has_value());
  // message lacks the kind prefix that to_string adds, so the size check below leaves out "invalid
  // input: ".
  const std::string& m = r.error().message;
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_NE(m.find("\xCE\xA3"), std::string::npos);
  // A \x escape takes in all hex digits that follow, so B7 directly before the e of the text would
  // run on into it; kSigmaText is split into two literals at that point for this reason.
  EXPECT_NE(m.find("\xC2\xB7"), std::string::npos);
  // size counts bytes, not characters, and both symbols take two bytes, so extra text or another
  // encoding of a different length would change the total.
  EXPECT_EQ(m.size(), std::string("poisson init_score: ").size() + kSigmaText.size());
}

}  // namespace
}  // namespace vostrel::test
