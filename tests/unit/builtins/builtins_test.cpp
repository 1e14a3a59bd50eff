// The dispatcher's refusals and the generator behind `rand`.
#include <gtest/gtest.h>

#include <cmath>

#include "vm/builtins_internal.h"
#include "vm/vm.h"

namespace qx {
namespace {

TEST(CallBuiltin, NamesOutsideTheListAreUnknown) {
  for (const char* name : {"Echo", "print", "", "header_"}) {
    Vm vm;
    auto r = vm.call_builtin(nullptr, name, {}, 0);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message, std::string("Unknown system function `") + name + "`");
  }
}

TEST(CallBuiltin, WebResponseBuiltinsNeedARequest) {
  for (const char* name : {"header", "status_code", "redirect", "send_file"}) {
    Vm vm;
    auto r = vm.call_builtin(nullptr, name, {}, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, std::string(name) + "() can only be called in a web request");
  }
}

TEST(Rand, MixIsSplitMix64) {
  // The first outputs of SplitMix64 seeded with 0 (state advanced by the increment each step).
  constexpr uint64_t kInc = 0x9E3779B97F4A7C15ull;
  EXPECT_EQ(splitmix64_mix(kInc), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(splitmix64_mix(2 * kInc), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(splitmix64_mix(3 * kInc), 0x06C45D188009454Full);
  EXPECT_DOUBLE_EQ(rand_unit_from_state(kInc), static_cast<double>(0xE220A8397B1DCDAFull) * 0x1p-64);
}

TEST(Rand, RangeAndKindFollowTheArguments) {
  struct Case {
    double r;
    std::vector<Value> args;
    Kind kind;
    double expected;
  };
  const Case cases[] = {
      {0.5, {}, Kind::Float, 0.5},
      {0.95, {Value::integer(10)}, Kind::Int, 9},
      {1.0, {Value::integer(10)}, Kind::Int, 10},
      {0.0, {Value::integer(-10)}, Kind::Int, -10},
      {0.99, {Value::integer(-10)}, Kind::Int, -1},
      {0.5, {Value::floating(1.0), Value::integer(2)}, Kind::Float, 1.5},
      {0.5, {Value::integer(1), Value::integer(2), Value::floating(3.5)}, Kind::Float, 1.5},
      {0.25, {Value::integer(8), Value::integer(4)}, Kind::Int, 5},
      {0.5, {Value::floating(NAN), Value::integer(4)}, Kind::Float, 4},
  };
  for (const Case& c : cases) {
    const Value v = rand_from_unit(c.r, c.args);
    ASSERT_EQ(v.kind(), c.kind) << c.r;
    EXPECT_DOUBLE_EQ(v.to_f64(), c.expected) << c.r;
  }
}

TEST(Rand, BuiltinStaysInRange) {
  Vm vm;
  const Value ten[] = {Value::integer(10)};
  for (int i = 0; i < 200; ++i) {
    auto r = vm.call_builtin(nullptr, "rand", ten, 0);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->is_int());
    EXPECT_GE(r->as_int(), 0);
    EXPECT_LE(r->as_int(), 10);
  }
}

}  // namespace
}  // namespace qx
