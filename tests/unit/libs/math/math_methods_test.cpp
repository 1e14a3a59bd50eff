/*
 * Calls the methods of the Math module through the dispatcher and compares kind and display text
 * together, so a result of the right size but the wrong kind still fails. The table test covers
 * values, argument conversion and refusals, with one Vm shared by its rows. Results that cannot be
 * written as one fixed text, the NaN of a negative root and the random numbers, are checked apart
 * by prefix or by range.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "libs/library_test.h"

namespace qx {
namespace {

Value i(int64_t n) { return Value::integer(n); }
Value f(double x) { return Value::floating(x); }
Value s(std::string_view t) { return Value::string(t); }

// Kind and display of the result ("Int 3", "Float 2.5") or the error text.
std::string outcome(Vm& vm, std::string_view method, std::vector<Value> args) {
  // The arguments were taken by value, so they can be moved on from here while the caller's table
  // row keeps its own copy.
  libtest::CallOutcome out = libtest::call(vm, Value::module(Kind::Math), method, std::move(args));
  if (!out.ok) return "ERROR: " + out.message;
  return std::string(out.value.type_name()) + " " + out.value.to_string();
}

TEST(MathMethods, ResultsAndKinds) {
  // Read at run time, so the expected value comes from libm as the module's does,
  // not from the compiler's own exact folding.
  volatile double two = 2.0;
  // The atanh row needs this number: atanh(x) is half of log1p(2x / (1 - x)), and x = 0.5 gives 2
  // * 0.5 / 0.5 = 2.
  const double runtime_two = two;
  struct Row {
    std::string_view method;
    std::vector<Value> args;
    // Whole results that fit a 64-bit integer are expected as Int, so sqrt(16) is "Int 4"; 2 to
    // the power 63 is one past the largest such integer and stays a Float. Halves round away from
    // zero, and a text without a number counts as 0.
    std::string expected;
  } rows[] = {
      {"abs", {i(-3)}, "Int 3"},
      {"abs", {f(-2.5)}, "Float 2.5"},
      {"abs", {Value::boolean(true)}, "Int 1"},
      {"sqrt", {i(16)}, "Int 4"},
      {"sqrt", {i(2)}, "Float 1.4142135623730951"},
      {"round", {f(2.5)}, "Int 3"},
      {"round", {f(-2.5)}, "Int -3"},
      {"trunc", {f(-2.7)}, "Int -2"},
      {"floor", {f(-2.5)}, "Int -3"},
      {"ceil", {f(-0.5)}, "Int 0"},
      {"pow", {i(2), i(63)}, "Float 9223372036854776000"},
      {"pow", {i(2), i(62)}, "Int 4611686018427387904"},
      {"log", {i(8), i(2)}, "Int 3"},
      {"sign", {s("-5")}, "Int -1"},
      {"sign", {s("x")}, "Int 0"},
      {"max", {s("x")}, "Int 0"},
      {"clamp", {i(5), i(1), i(3)}, "Int 3"},
      {"clamp", {i(0), i(1), i(3)}, "Int 1"},
      {"min", {i(3), f(std::nan("")), i(1)}, "Int 1"},
      {"max", {i(3), f(7.5), i(1)}, "Float 7.5"},
      {"atan2", {i(1), i(0)}, "Float 1.5707963267948966"},
      {"hypot", {i(3), i(4)}, "Int 5"},
      {"deg", {f(M_PI)}, "Int 180"},
      {"exp2", {i(10)}, "Int 1024"},
      {"atanh", {f(0.5)}, "Float " + Value::floating(0.5 * std::log1p(runtime_two)).to_string()},
      {"pow", {i(2)}, "ERROR: Math.pow() is missing numeric argument 2"},
      {"log", {i(8)}, "ERROR: Math.log() is missing numeric argument 2"},
      {"sqrt", {}, "ERROR: Math.sqrt() is missing numeric argument 1"},
      {"clamp", {i(5), i(1)}, "ERROR: Math.clamp() is missing numeric argument 3"},
      {"clamp", {i(5), i(3), i(1)}, "ERROR: Math.clamp(): minimum cannot be greater than maximum"},
      {"min", {}, "ERROR: Math.min() requires at least 1 numeric argument"},
      {"max", {}, "ERROR: Math.max() requires at least 1 numeric argument"},
      {"PI", {}, "ERROR: Math has no method `PI`"},
  };
  Vm vm;
  for (const Row& r : rows) EXPECT_EQ(outcome(vm, r.method, r.args), r.expected) << r.method;
  // Only NaN arguments leave the starting infinity.
  EXPECT_EQ(outcome(vm, "min", {f(std::nan(""))}), "Float inf");
  // Only the six characters "Float " are compared, so whatever text the NaN displays as is
  // accepted and is shown if the kind is wrong.
  const std::string nan_sqrt = outcome(vm, "sqrt", {i(-1)});
  EXPECT_EQ(nan_sqrt.substr(0, 6), "Float ") << nan_sqrt;
}

TEST(MathMethods, RandomIsAFloatInTheUnitInterval) {
  Vm vm;
  for (int k = 0; k < 100; ++k) {
    // The argument 5 is there to show that random accepts a surplus argument and does not scale
    // its range by it.
    libtest::CallOutcome r = libtest::call(vm, Value::module(Kind::Math), "random", {i(5)});
    // This must stop the test on failure, because the reads below need a float value.
    ASSERT_TRUE(r.ok && r.value.is_float());
    EXPECT_GE(r.value.as_float(), 0.0);
    EXPECT_LT(r.value.as_float(), 1.0);
  }
}

// A member read of an unknown name gives Empty, so the no-method texts are
// reached through the dispatcher itself.
TEST(LibraryKinds, NoMethodTextsOfTheSystemObjects) {
  Vm vm;
  EXPECT_EQ(libtest::call_text(vm, Value::module(Kind::Math), "nope"), "ERROR: Math has no method `nope`");
  EXPECT_EQ(libtest::call_text(vm, Value::module(Kind::QX), "nope"), "ERROR: QX has no method `nope`");
}

}  // namespace
}  // namespace qx
