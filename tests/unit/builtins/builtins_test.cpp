// The dispatcher's refusals and the generator behind `rand`.
#include <gtest/gtest.h>

#include <cmath>

#include "vm/builtins_internal.h"
#include "vm/vm.h"
#include "vm/web_response.h"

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

// header() only records display texts; the response build refuses what is
// no header (one place, one set of texts), so the call takes any text.
TEST(CallBuiltin, HeaderRecordsTextsAsGiven) {
  const std::pair<std::string, std::string> cases[] = {
      {"X-Id", "a b;c=d"},
      {"X-Id", "a\r\nSet-Cookie: s=1"},
      {"X-Id", std::string("a\0b", 3)},
      {"Bad Name", "v"},
      {"X:Y", "\x01\x7f"},
  };
  for (const auto& [name, value] : cases) {
    Vm vm;
    vm.web_context = std::make_shared<WebResponseControl>();
    const std::vector<Value> args = {Value::string(name), Value::string(value)};
    auto r = vm.call_builtin(nullptr, "header", args, 0);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_NE(vm.web_context->headers.find(name), nullptr) << name;
    EXPECT_EQ(*vm.web_context->headers.find(name), value);
  }
}

TEST(CallBuiltin, MysqlMessagesNeverQuoteTheDsn) {
  Vm vm;
  const std::vector<Value> dsn = {Value::string("mysql://admin:hunter2@127.0.0.1/db")};
  auto made = vm.call_builtin(nullptr, "mysql", dsn, 0);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made->type_name(), "Mysql");
  EXPECT_EQ(made->to_string().find("hunter2"), std::string::npos);
  auto call = vm.call_method(nullptr, *made, "no_such_method", {}, false, 0);
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().message, "mysql has no method `no_such_method`");
  auto none = vm.call_builtin(nullptr, "mysql", {}, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "mysql() requires the DSN parameter");
}

TEST(CallBuiltin, WaitsAreBoundedInAWebRequest) {
  Vm vm;
  vm.web_context = std::make_shared<WebResponseControl>();
  auto pause = vm.call_builtin(nullptr, "pause", {}, 0);
  ASSERT_FALSE(pause.ok());
  EXPECT_EQ(pause.error().message, "pause() cannot wait for terminal input in the context of a web request");
  const uint64_t limit = io_default_timeout_millis();
  ASSERT_GT(limit, 1u);
  const std::vector<Value> over = {Value::integer(static_cast<int64_t>(limit) + 1)};
  auto slept = vm.call_builtin(nullptr, "sleep", over, 0);
  ASSERT_FALSE(slept.ok());
  EXPECT_EQ(slept.error().message, "sleep() allows up to " + std::to_string(limit) +
                                       " milliseconds in a web request context, currently " +
                                       std::to_string(limit + 1) + " milliseconds");
  const std::vector<Value> small = {Value::integer(1)};
  auto ok = vm.call_builtin(nullptr, "sleep", small, 0);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_TRUE(ok->is_empty());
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

namespace qx {
namespace {

TEST(CallBuiltin, BytesRefusals) {
  auto obj = [](std::initializer_list<std::pair<const char*, const char*>> kv) {
    ObjectMap m;
    for (auto [k, v] : kv) m.insert(k, Value::string(v));
    return Value::object_from_map(std::move(m));
  };
  const Value array = Value::array({Value::integer(1)});
  struct Case {
    std::vector<Value> args;
    std::string message;
  } cases[] = {
      {{Value::string("abc"), Value::string("hex")}, "bytes: hex length must be even"},
      {{Value::string("0x12"), Value::string("hex")}, "bytes: invalid hex character `x`"},
      {{Value::array({Value::integer(1), Value::integer(256)})}, "bytes: invalid byte `256`"},
      {{array, Value::string("hex")}, "bytes: unsupported mode `hex`"},
      {{array, Value::string("base64_url")}, "bytes: unsupported mode `base64_url`"},
      {{Value::string("x"), Value::string("latin1")}, "bytes: unsupported mode `latin1`"},
      {{Value::string("aGk"), Value::string("base64")}, "bytes: base64 decoding failed: invalid padding"},
      {{obj({{"base64", "aGk="}, {"mode", "standard_no_pad"}})}, "bytes: base64 decoding failed: invalid padding"},
      {{Value::string("aGl="), Value::string("base64")},
       "bytes: base64 decoding failed: invalid last symbol 108 at offset 2"},
      {{Value::string("a*k="), Value::string("base64")}, "bytes: base64 decoding failed: invalid symbol 42 at offset 1"},
      {{obj({{"hex", "zz"}})}, "bytes: invalid hex character `z`"},
  };
  for (const Case& c : cases) {
    Vm vm;
    auto r = vm.call_builtin(nullptr, "bytes", c.args, 0);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace qx
