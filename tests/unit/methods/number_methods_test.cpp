/*
 * Checks the methods of script numbers through the route a call takes: a method name is interned
 * to a record of per-family ids, and the number id is passed with receiver and arguments to
 * number_call_method. Results are compared as display text, one table row per call. Further tests
 * cover the cap on requested digits and the separation of method families.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vm/dispatch.h"

namespace qx {
namespace {

struct Case {
  Value receiver;
  const char* method;
  std::vector<Value> args;
  std::string expected;  // display text; "<empty>" for Empty, "<null>" for Null
};

// Empty and Null get markers of their own, so that a row can ask for them by text like any other
// result.
std::string shown(const Value& v) {
  if (v.is_empty()) return "<empty>";
  if (v.is_null()) return "<null>";
  return v.to_string();
}

// In base 2 and 16 a negative integer shows its 64-bit two's complement: -5 ends in 011 with 61
// ones before it. Bases 7 and 10 keep the minus sign, and a fractional receiver is cut to an
// integer first, so 9.9 in base 8 is `11`.
TEST(NumberMethods, TableOfResults) {
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {Value::integer(255), "to_radix", {Value::integer(16)}, "ff"},
      {Value::integer(-1), "to_radix", {Value::integer(16)}, "ffffffffffffffff"},
      {Value::integer(-5), "to_radix", {Value::integer(2)}, std::string(61, '1') + "011"},
      {Value::integer(-5), "to_radix", {Value::integer(10)}, "-5"},
      {Value::integer(-5), "to_radix", {Value::integer(7)}, "-5"},
      {Value::integer(5), "to_radix", {}, "5"},
      {Value::floating(9.9), "to_radix", {Value::integer(8)}, "11"},
      {Value::integer(0), "to_radix", {Value::integer(2)}, "0"},
      {Value::floating(2.5), "to_fixed", {}, "2"},
      {Value::floating(3.5), "to_fixed", {}, "4"},
      {Value::floating(1.25), "to_fixed", {Value::integer(1)}, "1.2"},
      {Value::floating(1.35), "to_fixed", {Value::integer(1)}, "1.4"},  // 1.35 is 1.350000000000000088...
      {Value::floating(0.125), "to_fixed", {Value::integer(2)}, "0.12"},
      {Value::integer(3), "to_fixed", {Value::integer(2)}, "3.00"},
      {Value::floating(2.5), "to_fixed", {Value::integer(-3)}, "2"},
      {Value::floating(1e21), "to_fixed", {Value::integer(1)}, "1000000000000000000000.0"},
      {Value::floating(inf), "to_fixed", {Value::integer(2)}, "inf"},
      {Value::floating(-inf), "to_exponential", {}, "-inf"},
      {Value::floating(std::nan("")), "to_fixed", {}, "NaN"},
      {Value::floating(1234.5), "to_exponential", {Value::integer(2)}, "1.23e3"},
      {Value::floating(0.5), "to_exponential", {}, "5.000000e-1"},
      {Value::floating(1.5e-7), "to_exponential", {Value::integer(1)}, "1.5e-7"},
      {Value::integer(12345), "to_exponential", {Value::integer(0)}, "1e4"},
      {Value::integer(0), "to_exponential", {Value::integer(2)}, "0.00e0"},
      {Value::integer(65), "to_char", {}, "A"},
      {Value::integer(0x20AC), "to_char", {}, "\xE2\x82\xAC"},
      {Value::integer(55296), "to_char", {}, "<null>"},
      {Value::integer(0x110000), "to_char", {}, "<null>"},
      {Value::integer(-1), "to_char", {}, "<null>"},
      {Value::integer(-12), "len", {}, "3"},
      {Value::floating(1.5), "len", {}, "3"},
      {Value::floating(3.0), "is_int", {}, "true"},
      {Value::floating(3.5), "is_int", {}, "false"},
      {Value::floating(inf), "is_int", {}, "false"},
      {Value::integer(3), "is_float", {}, "false"},
      {Value::floating(3), "is_float", {}, "true"},
      {Value::floating(inf), "is_finite", {}, "false"},
      {Value::integer(7), "is_finite", {}, "true"},
      {Value::floating(2.0), "to_number", {}, "2"},
      {Value::floating(0.1), "to_string", {}, "0.1"},
  };
  for (const Case& c : cases) {
    const MethodIds& ids = intern_method_name(c.method);
    // The id is optional, and reading it for a name that numbers do not have would be undefined.
    ASSERT_TRUE(ids.number) << c.method;
    Result<Value> r = number_call_method(c.receiver, *ids.number, c.args);
    ASSERT_TRUE(r.ok()) << c.method;
    EXPECT_EQ(shown(r.value()), c.expected) << c.receiver.to_string() << "." << c.method;
  }
}

// The cap itself is accepted and one more is refused, with the method named in the error.
TEST(NumberMethods, DigitCountAboveTheCapIsRefused) {
  for (const char* method : {"to_fixed", "to_exponential"}) {
    const NumberMethod m = *intern_method_name(method).number;
    std::vector<Value> at_cap{Value::integer(kMaxFormatDigits)};
    Result<Value> ok = number_call_method(Value::floating(0.1), m, at_cap);
    ASSERT_TRUE(ok.ok()) << method;
    // The text is longer than the digit count because the digits after the point come on top of a
    // leading digit and the point.
    EXPECT_GT(ok.value().as_string().size(), size_t(kMaxFormatDigits));
    std::vector<Value> over{Value::integer(kMaxFormatDigits + 1)};
    Result<Value> bad = number_call_method(Value::floating(0.1), m, over);
    ASSERT_FALSE(bad.ok()) << method;
    EXPECT_NE(bad.error().find(method), std::string::npos) << bad.error();
  }
  // The widest fixed text fits: the largest double with the most digits.
  std::vector<Value> cap{Value::integer(kMaxFormatDigits)};
  Result<Value> wide = number_call_method(Value::floating(-1.7976931348623157e308), NumberMethod::ToFixed, cap);
  ASSERT_TRUE(wide.ok());
  // The parts are the minus sign, 309 digits before the point (10 to the 308th has 309), the point
  // itself and the digits after it.
  EXPECT_EQ(wide.value().as_string().size(), size_t(1 + 309 + 1 + kMaxFormatDigits));
}

// One name can belong to several families at once, each with its own id. An unknown name yields a
// record with no family set, so callers test the field they need.
TEST(MethodNames, InterningSeparatesFamilies) {
  const MethodIds& len = intern_method_name("len");
  EXPECT_TRUE(len.string && len.array && len.object && len.number && len.bytes);
  EXPECT_FALSE(len.base64);
  EXPECT_TRUE(intern_method_name("close").close);
  const MethodIds& none = intern_method_name("no_such_method");
  EXPECT_FALSE(none.string || none.array || none.object || none.number || none.bytes || none.base64);
  EXPECT_FALSE(intern_method_name("Len").string);  // names are case-sensitive
}

}  // namespace
}  // namespace qx
