// Conversions, comparison, loose and strict equality, bit operators.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "value/value.h"

namespace qx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(NumberText, IntegerText) {
  const struct {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0},     {"+7", 7},  {"-7", -7},          {"9223372036854775807", kMax}, {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},         {"", std::nullopt},            {"+", std::nullopt},
      {"-", std::nullopt},    {" 1", std::nullopt},  {"1 ", std::nullopt},          {"1_000", std::nullopt},
      {"2.5", std::nullopt},  {"+-1", std::nullopt}, {"0x10", std::nullopt},        {"007", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_integer_text(c.text), c.value) << c.text;
}

TEST(NumberText, FloatText) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1", 1.0},       {"1.", 1.0},       {".5", 0.5},          {"-.5", -0.5},       {"+2.5e3", 2500.0},
      {"1E-2", 0.01},   {"inf", kInf},     {"-Infinity", -kInf}, {"INF", kInf},       {"1e400", kInf},
      {"-1e400", -kInf}, {"1e-400", 0.0},  {"0.000e999999999999", 0.0},               {"00012", 12.0},
      {".", std::nullopt}, {"", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt}, {"1e+", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x1p3", std::nullopt}, {"nan(1)", std::nullopt},
      {"infinit", std::nullopt}, {"1.2.3", std::nullopt}, {"--1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_float_text(c.text), c.value) << c.text;
  ASSERT_TRUE(parse_float_text("NaN").has_value());
  EXPECT_TRUE(std::isnan(*parse_float_text("nan")));
  // Correct rounding of a long decimal.
  EXPECT_EQ(*parse_float_text("0.30000000000000004"), 0.1 + 0.2);
}

TEST(Conversions, ToI64) {
  const struct {
    Value v;
    int64_t expect;
  } cases[] = {
      {Value::integer(-5), -5},          {Value::floating(1e300), kMax},      {Value::floating(-1e300), kMin},
      {Value::floating(kNaN), 0},        {Value::floating(-2.7), -2},         {Value::floating(2.7), 2},
      {Value::floating(9223372036854775808.0), kMax},                         {Value::floating(-9223372036854775808.0), kMin},
      {Value::boolean(true), 1},         {Value::string("12"), 12},           {Value::string(" 12"), 0},
      {Value::string("2.5"), 0},         {Value::string("+3"), 3},            {Value::null(), 0},
      {Value::array({Value::integer(1)}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.to_i64(), c.expect) << c.v.to_string();
}

TEST(Conversions, ToF64) {
  EXPECT_EQ(Value::string("1e3").to_f64(), 1000.0);
  EXPECT_TRUE(std::isnan(Value::string("nan").to_f64()));
  EXPECT_EQ(Value::string("abc").to_f64(), 0.0);
  EXPECT_EQ(Value::string(" 1").to_f64(), 0.0);  // no trimming
  EXPECT_EQ(Value::integer(3).to_f64(), 3.0);
  EXPECT_EQ(Value::boolean(true).to_f64(), 1.0);
  EXPECT_EQ(Value::null().to_f64(), 0.0);
}

TEST(Conversions, ToNumber) {
  const struct {
    Value v;
    Kind kind;
    const char* display;
  } cases[] = {
      {Value::string("abc"), Kind::Null, "null"}, {Value::string("-0"), Kind::Int, "0"},
      {Value::string("1.5"), Kind::Float, "1.5"}, {Value::string("10"), Kind::Int, "10"},
      {Value::string("1e2"), Kind::Float, "100"}, {Value::string("99999999999999999999"), Kind::Float, "100000000000000000000"},
      {Value::boolean(true), Kind::Int, "1"},     {Value::floating(2.0), Kind::Float, "2"},
      {Value::null(), Kind::Null, "null"},        {Value::array({}), Kind::Null, "null"},
  };
  for (const auto& c : cases) {
    Value n = c.v.to_number();
    EXPECT_EQ(n.kind(), c.kind) << c.v.to_string();
    EXPECT_EQ(n.to_string(), c.display);
  }
}

TEST(Conversions, NumericView) {
  EXPECT_EQ(Value::string(" 12").numeric_view(), 12.0);
  EXPECT_EQ(Value::string("\xE3\x80\x80" "7\t\n").numeric_view(), 7.0);  // U+3000 is white space
  EXPECT_EQ(Value::string("").numeric_view(), 0.0);
  EXPECT_EQ(Value::string("  ").numeric_view(), 0.0);
  EXPECT_EQ(Value::string("1x").numeric_view(), std::nullopt);
  EXPECT_EQ(Value::boolean(false).numeric_view(), 0.0);
  EXPECT_EQ(Value::null().numeric_view(), std::nullopt);
  EXPECT_EQ(Value().numeric_view(), std::nullopt);
  EXPECT_EQ(Value::string("\xFF").numeric_view(), std::nullopt);
}

TEST(Conversions, ExpectMessages) {
  EXPECT_EQ(*Value::boolean(true).expect_number(), 1.0);
  EXPECT_EQ(*Value::floating(-2.7).expect_integer(), -2);
  auto s = Value::string("5").expect_number();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "value `5` cannot be used as a number");
  auto e = Value().expect_integer();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "value `` cannot be used as an integer for this operation");
  EXPECT_EQ(Value::array({Value::integer(1)}).expect_number().error(), "value `[1]` cannot be used as a number");
}

TEST(Comparison, CompareNumeric) {
  auto cmp = [](const Value& a, const Value& b, const char* op) { return Value::compare_numeric(a, b, op); };
  EXPECT_FALSE(*cmp(Value::string("10"), Value::integer(9), "<"));
  EXPECT_TRUE(*cmp(Value::string(" "), Value::integer(1), "<"));
  EXPECT_TRUE(*cmp(Value::integer(2), Value::floating(2.0), "<="));
  EXPECT_TRUE(*cmp(Value::boolean(true), Value::integer(0), ">"));
  EXPECT_TRUE(*cmp(Value::integer(3), Value::integer(3), ">="));
  EXPECT_FALSE(*cmp(Value::integer(3), Value::integer(1), "=="));  // unknown operator
  for (const char* op : {"<", "<=", ">", ">="})
    EXPECT_FALSE(*cmp(Value::floating(kNaN), Value::floating(kNaN), op)) << op;
  // Above 2^53 integers compare as doubles.
  EXPECT_TRUE(*cmp(Value::integer(9007199254740993), Value::integer(9007199254740992), "<="));
  auto bad = cmp(Value::null(), Value::integer(1), "<");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "value `null` cannot be used as a number");
  auto bad_right = cmp(Value::integer(1), Value::string("x"), ">");
  EXPECT_EQ(bad_right.error(), "value `x` cannot be used as a number");
}

TEST(Equality, LooseMatrix) {
  const struct {
    Value a, b;
    bool loose;
  } cases[] = {
      {Value::integer(1), Value::floating(1.0), true},
      {Value::integer(1), Value::boolean(true), true},
      {Value::string("1"), Value::integer(1), true},
      {Value::string(""), Value::integer(0), true},
      {Value::string(" 2 "), Value::integer(2), true},
      {Value::boolean(true), Value::string("1"), true},
      {Value::string("1"), Value::string("1.0"), false},
      {Value::null(), Value::integer(0), false},
      {Value::null(), Value(), false},
      {Value::null(), Value::null(), true},
      {Value::boolean(true), Value::boolean(false), false},
      {Value::floating(kNaN), Value::floating(kNaN), false},
      {Value::string("abc"), Value::integer(0), false},
      {Value::string("x"), Value::string("x"), true},
      {Value::array({}), Value::array({}), false},
      {Value::floating(0.0), Value::floating(-0.0), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::loose_equals(c.a, c.b), c.loose) << c.a.to_string() << " == " << c.b.to_string();
    EXPECT_EQ(Value::loose_equals(c.b, c.a), c.loose) << "symmetric";
  }
}

TEST(Equality, StrictPerKind) {
  auto program = make_rc<RcObject>();
  auto other_program = make_rc<RcObject>();
  auto closure_a = make_rc<ClosureCell>();
  closure_a->program = program;
  closure_a->function_index = 4;
  closure_a->captures.push_back(make_rc<VarCell>(Value::integer(1)));
  auto closure_b = make_rc<ClosureCell>();
  closure_b->program = program;
  closure_b->function_index = 4;
  closure_b->captures.push_back(make_rc<VarCell>(Value::integer(2)));
  auto closure_c = make_rc<ClosureCell>();
  closure_c->program = other_program;
  closure_c->function_index = 4;
  Value arr = Value::array({Value::integer(1)});
  auto def = make_rc<ClassDef>("P", FieldMap{});
  auto def2 = make_rc<ClassDef>("P", FieldMap{});
  auto lib = make_rc<FfiLibraryState>();
  auto p1 = make_rc<FfiPointerState>();
  p1->address = 16;
  p1->owner = lib;
  auto p2 = make_rc<FfiPointerState>();
  p2->address = 16;
  p2->owner = lib;
  auto timer = make_rc<TimerState>(3);
  auto task = make_rc<ArcObject>();
  auto slot = make_rc<ProcessSlot>();
  auto proc = make_rc<ProcessPayload>();
  proc->child_slot = slot;
  auto proc2 = make_rc<ProcessPayload>();
  proc2->child_slot = slot;
  auto m1 = make_rc<MysqlBuilder>();
  m1->dsn = "mysql://x";
  m1->bound_values = {Value::integer(1), Value::string("a")};
  auto m2 = make_rc<MysqlBuilder>(*m1);
  auto m3 = make_rc<MysqlBuilder>(*m1);
  m3->bound_values[0] = Value::floating(1.0);
  auto r1 = make_rc<ReqwestBuilder>();
  r1->url = "http://a";
  auto r2 = make_rc<ReqwestBuilder>(*r1);
  auto r3 = make_rc<ReqwestBuilder>(*r1);
  r3->method = "POST";

  const struct {
    Value a, b;
    bool strict;
    const char* what;
  } cases[] = {
      {Value::null(), Value::null(), true, "null"},
      {Value(), Value(), true, "empty"},
      {Value::null(), Value(), false, "null/empty"},
      {Value::integer(1), Value::floating(1.0), false, "int/float"},
      {Value::floating(0.0), Value::floating(-0.0), true, "zeros"},
      {Value::floating(kNaN), Value::floating(kNaN), false, "nan"},
      {Value::string("ab"), Value::string("ab"), true, "string"},
      {Value::bytes({1, 2}), Value::bytes({1, 2}), true, "bytes content"},
      {Value::bytes({1, 2}), Value::bytes({1, 3}), false, "bytes differ"},
      {arr, arr, true, "same array"},
      {arr, Value::array({Value::integer(1)}), false, "equal arrays"},
      {Value::function_ref(4), Value::program_function(program, 4), true, "fnref/program fn"},
      {Value::function_ref(4), Value::closure(closure_a), true, "fnref/closure"},
      {Value::closure(closure_a), Value::closure(closure_b), true, "closures, captures differ"},
      {Value::closure(closure_a), Value::closure(closure_c), false, "closures of other programs"},
      {Value::function_ref(4), Value::function_ref(5), false, "other index"},
      {Value::native_function("len"), Value::native_function("len"), true, "native"},
      {Value::extension_function("f", 1, 2), Value::extension_function("f", 1, 3), false, "ext fn id"},
      {Value::ext_object({"T", 1, 2, 3}), Value::ext_object({"T", 1, 2, 3}), true, "ext object"},
      {Value::ext_object({"T", 1, 2, 3}), Value::ext_object({"T", 1, 9, 3}), false, "ext object handle"},
      {Value::ffi_module(), Value::ffi_module(), true, "ffi module"},
      {Value::ffi_library(lib), Value::ffi_library(lib), true, "ffi library"},
      {Value::ffi_library(lib), Value::ffi_library(make_rc<FfiLibraryState>()), false, "other library"},
      {Value::ffi_pointer(p1), Value::ffi_pointer(p2), true, "pointer same address and owner"},
      {Value::class_value(def), Value::class_value(def), true, "class"},
      {Value::class_value(def), Value::class_value(def2), false, "other definition"},
      {Value::regex("a", "g", nullptr), Value::regex("a", "g", make_rc<RcObject>()), true, "regex"},
      {Value::regex("a", "g", nullptr), Value::regex("a", "i", nullptr), false, "regex flags"},
      {Value::date(100, 0, 0), Value::date(100, 0, 3600), true, "date instant"},
      {Value::date(100, 0, 0), Value::date(101, 0, 0), false, "date"},
      {Value::html("x"), Value::html("x"), true, "html"},
      {Value::base64("x"), Value::url("x"), false, "kinds differ"},
      {Value::fs("a//b/"), Value::fs("a/./b"), true, "fs components"},
      {Value::fs("./a"), Value::fs("a"), false, "leading dot"},
      {Value::module(Kind::Math), Value::module(Kind::Math), true, "math"},
      {Value::md5(make_rc<Md5State>()), Value::md5(make_rc<Md5State>()), false, "md5"},
      {Value::mysql(m1), Value::mysql(m2), true, "mysql fields"},
      {Value::mysql(m1), Value::mysql(m3), false, "mysql bound value strictness"},
      {Value::net_handle(Kind::TcpServer, "a", 1), Value::net_handle(Kind::TcpServer, "a", 1), true, "tcp"},
      {Value::net_handle(Kind::TcpServer, "a", 1), Value::net_handle(Kind::TcpServer, "a", 2), false, "tcp id"},
      {Value::net_handle(Kind::TcpServer, "a", 1), Value::net_handle(Kind::TcpClient, "a", 1), false, "tcp kinds"},
      {Value::process(proc), Value::process(proc2), true, "process slot"},
      {Value::process(make_rc<ProcessPayload>()), Value::process(make_rc<ProcessPayload>()), false, "process"},
      {Value::reqwest(r1), Value::reqwest(r2), true, "reqwest"},
      {Value::reqwest(r1), Value::reqwest(r3), false, "reqwest method"},
      {Value::device(nullptr), Value::device(nullptr), true, "device module"},
      {Value::device(slot), Value::device(make_rc<RcObject>()), false, "device"},
      {Value::task(task), Value::task(task), true, "task"},
      {Value::task(task), Value::task(make_rc<ArcObject>()), false, "other task"},
      {Value::timer(timer), Value::timer(timer), true, "timer"},
      {Value::bound_method("m", arr, 1), Value::bound_method("m", arr, 1), true, "bound"},
      {Value::bound_method("m", arr, 1), Value::bound_method("m", arr, 0), false, "bound flag"},
      {Value::bound_method("m", arr, 1), Value::bound_method("m", Value::array({}), 1), false, "bound receiver"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::strict_equals(c.a, c.b), c.strict) << c.what;
    EXPECT_EQ(Value::strict_equals(c.b, c.a), c.strict) << c.what << " (swapped)";
  }
  Value md5 = Value::md5(make_rc<Md5State>());
  EXPECT_TRUE(Value::strict_equals(md5, md5));
  Value md5_copy = md5;
  EXPECT_FALSE(Value::strict_equals(md5, md5_copy));
}

TEST(Equality, DeepBoundMethodChainsCompareWithoutRecursion) {
  Value a = Value::integer(1), b = Value::integer(1);
  for (int i = 0; i < 200000; ++i) {
    a = Value::bound_method("m", std::move(a), 0);
    b = Value::bound_method("m", std::move(b), 0);
  }
  EXPECT_TRUE(Value::strict_equals(a, b));
}

TEST(BitOps, Table) {
  const struct {
    Value l, r;
    const char* op;
    int64_t expect;
  } cases[] = {
      {Value::integer(12), Value::integer(10), "&", 8},
      {Value::integer(12), Value::integer(10), "|", 14},
      {Value::integer(12), Value::integer(10), "^", 6},
      {Value::integer(1), Value::integer(65), "<<", 2},
      {Value::integer(-8), Value::integer(1), ">>", -4},
      {Value::integer(-1), Value::integer(63), "<<", kMin},
      {Value::integer(1), Value::integer(-1), "<<", kMin},  // count taken modulo 64
      {Value::floating(6.9), Value::boolean(true), "&", 0},
      {Value::floating(7.9), Value::integer(3), "&", 3},
      {Value::integer(5), Value::integer(1), "**", 0},
  };
  for (const auto& c : cases) {
    auto r = integer_bit_op(c.l, c.r, c.op);
    ASSERT_TRUE(r.ok()) << c.op;
    EXPECT_EQ(r->kind(), Kind::Int);
    EXPECT_EQ(r->as_int(), c.expect) << c.l.to_string() << c.op << c.r.to_string();
  }
  auto bad = integer_bit_op(Value::string("1"), Value::integer(1), "&");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "value `1` cannot be used as an integer for this operation");
  auto bad_right = integer_bit_op(Value::integer(1), Value::null(), ">>");
  EXPECT_EQ(bad_right.error(), "value `null` cannot be used as an integer for this operation");
}

}  // namespace
}  // namespace qx
