// Drives one BinReader with arbitrary bytes: the first byte picks the budget, and
// every later step reads one byte through the reader itself to pick the next
// primitive, until the input ends or a read fails.
#include <regex>
#include <string>
#include <vector>

#include "decode_text.hpp"
#include "fuzz_target.hpp"
#include "serialize/bin_reader.hpp"

namespace {

using vostrel::BinDecodeError;
using vostrel::BinReader;
using vostrel::BinResult;
using vostrel::ByteBudget;

// A failure prints as exactly one of the seven decode forms.
bool is_decode_text(const std::string& t) {
  // Built once, on the first call. regex_match has to match the whole text, so a decode form with
  // anything before or after it is refused.
  static const std::regex forms(vostrel::fuzz::kDecodeForms);
  return std::regex_match(t, forms);
}

// The largest shift is at b = 11, 16 + 44 = 60, which still fits 64 bits. Values from 14 up are
// the budget itself, so it runs from 14 to 255.
ByteBudget pick_budget(std::uint8_t b, std::size_t body_len) {
  if (b < 12) return ByteBudget::of(std::uint64_t{1} << (16 + 4 * b));  // 2^16 .. 2^60
  if (b == 12) return ByteBudget::none();
  if (b == 13) return vostrel::byte_budget_for(body_len);
  return ByteBudget::of(b);  // tiny budgets reach LimitExceeded on short inputs
}

// Compares a bulk read with element-by-element decoding from the same state.
template <class T>
bool check_bulk(BinReader& r, BinResult<std::vector<T>> (BinReader::*bulk)(),
                BinResult<T> (BinReader::*one)()) {
  // Copied before the bulk read moves r, so both readers start from the same position and the same
  // claimed total.
  BinReader slow_reader = r;
  const auto fast = (r.*bulk)();
  const auto slow = slow_reader.read_list<T>([&](BinReader& x) { return (x.*one)(); });
  VOSTREL_FUZZ_CHECK(fast.has_value() == slow.has_value());
  if (fast) {
    VOSTREL_FUZZ_CHECK(fast->size() == slow->size());
    VOSTREL_FUZZ_CHECK(r.claimed() == slow_reader.claimed());
    VOSTREL_FUZZ_CHECK(r.position() == slow_reader.position());
  } else {
    // After a failure only the error texts must agree; position and claimed total are not
    // compared, and the false returned below ends the caller's loop.
    VOSTREL_FUZZ_CHECK(to_string(fast.error()) == to_string(slow.error()));
    VOSTREL_FUZZ_CHECK(is_decode_text(to_string(fast.error())));
  }
  // The copy is local, so its reservation has to be checked here; the target's loop checks only r.
  VOSTREL_FUZZ_CHECK(slow_reader.largest_first_reservation() <= vostrel::kListReserveBytes);
  return fast.has_value();
}

// One primitive; false once a read failed (the failure text is checked here).
bool step(BinReader& r, std::uint8_t op) {
  const auto ok = [](const auto& res) {
    if (res.has_value()) return true;
    VOSTREL_FUZZ_CHECK(res.error().kind != BinDecodeError::Kind::AllocationFailed);
    VOSTREL_FUZZ_CHECK(is_decode_text(to_string(res.error())));
    return false;
  };
  // Op bytes wrap modulo 18, so 0, 18 and 36 all read a byte, and default is reached only by
  // remainder 17.
  switch (op % 18) {
    case 0: return ok(r.read_byte());
    case 1: return ok(r.read_bool());
    case 2: return ok(r.read_option_tag());
    case 3: return ok(r.read_u16());
    case 4: return ok(r.read_u32());
    case 5: return ok(r.read_u64());
    case 6: return ok(r.read_len());
    case 7: return ok(r.read_f32());
    case 8: return ok(r.read_f64());
    case 9: {
      // The quotient varies the variant count: op 9 gives 1, op 27 gives 2 and op 243 gives 14, so
      // n is never zero.
      const std::uint32_t n = op / 18 + 1;
      const auto v = r.read_variant_index(n);
      if (v) VOSTREL_FUZZ_CHECK(*v < n);
      return ok(v);
    }
    case 10: {
      const std::size_t before = r.remaining();
      const auto s = r.read_string();
      if (s) {
        // validate_utf8 returns a value only for bad input, hence the negation.
        VOSTREL_FUZZ_CHECK(!vostrel::validate_utf8({reinterpret_cast<const std::uint8_t*>(s->data()), s->size()}));
        // A string uses up its own bytes plus at least one byte of length prefix, even when empty.
        VOSTREL_FUZZ_CHECK(before - r.remaining() >= s->size() + 1);
      }
      return ok(s);
    }
    case 11: return check_bulk<float>(r, &BinReader::read_f32_list, &BinReader::read_f32);
    case 12: return check_bulk<double>(r, &BinReader::read_f64_list, &BinReader::read_f64);
    case 13: return check_bulk<std::uint8_t>(r, &BinReader::read_byte_list, &BinReader::read_byte);
    case 14: return ok(r.read_list<std::uint32_t>([](BinReader& x) { return x.read_u32(); }));
    case 15: return ok(r.read_list<std::string>([](BinReader& x) { return x.read_string(); }));
    case 16:
      return ok(r.read_list<std::vector<double>>([](BinReader& x) { return x.read_f64_list(); }, 3542));
    default:
      return ok(r.read_option<std::uint64_t>([](BinReader& x) { return x.read_u64(); }));
  }
}

}  // namespace

VOSTREL_FUZZ_TARGET(bin_reader) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  BinReader r(body, pick_budget(data[0], body.size()));
  const std::uint64_t limit = r.budget().limit;
  while (!r.at_end()) {
    const auto op = r.read_byte();
    if (!op) {
      // at_end was false, so a byte is left and the budget is the only thing that can stop this
      // read.
      VOSTREL_FUZZ_CHECK(to_string(op.error()) == "LimitExceeded");
      break;
    }
    const bool more = step(r, *op);
    // These checks come before the break so that they also hold for the state a failed step leaves
    // behind.
    VOSTREL_FUZZ_CHECK(r.claimed() <= limit);
    VOSTREL_FUZZ_CHECK(r.position() <= r.length());
    VOSTREL_FUZZ_CHECK(r.largest_first_reservation() <= vostrel::kListReserveBytes);
    if (!more) break;
  }
  return 0;
}
