#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace qx {
namespace {

using namespace qx::test;

// Receivers with members in a chosen order: "a=1,b=2" style is clumsy, so
// receivers are built from JSON and then reordered by the key list given.
Value ordered(const char* json, std::vector<const char*> order) {
  const Value src = J(json);
  ObjectMap map;
  for (const char* k : order) map.insert(k, *src.as_object().find(k));
  return Value::object_from_map(std::move(map));
}

struct Case {
  Value receiver;
  const char* method;
  std::vector<Value> args;
  std::string result;
  std::string after;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    FakeVm vm;
    const std::string before = c.receiver.to_json();
    EXPECT_EQ(show(vm.object(c.receiver, c.method, c.args)), c.result) << before << "." << c.method;
    EXPECT_EQ(c.receiver.to_json(), c.after) << before << "." << c.method << " (receiver afterwards)";
  }
}

Value abc() { return ordered(R"({"a":1,"b":2,"c":3})", {"a", "b", "c"}); }
Value cba() { return ordered(R"({"a":1,"b":2,"c":3})", {"c", "b", "a"}); }

TEST(ObjectMethods, NamesRoundTrip) {
  for (int i = 0; i < kObjectMethodCount; ++i) {
    const auto m = static_cast<ObjectMethod>(i);
    EXPECT_EQ(find_object_method(object_method_name(m)), m) << object_method_name(m);
  }
  FakeVm vm;
  EXPECT_EQ(show(vm.object(abc(), "push", {I(1)})), "Empty:null");
}

TEST(ObjectMethods, Reading) {
  run_cases({
      {abc(), "len", {}, "Int:3", R"({"a":1,"b":2,"c":3})"},
      {J("{}"), "len", {}, "Int:0", "{}"},
      {J("{}"), "is_empty", {}, "Bool:true", "{}"},
      {abc(), "is_empty", {}, "Bool:false", R"({"a":1,"b":2,"c":3})"},
      {cba(), "keys", {}, R"(Array:["c","b","a"])", R"({"c":3,"b":2,"a":1})"},
      {cba(), "values", {}, "Array:[3,2,1]", R"({"c":3,"b":2,"a":1})"},
      {cba(), "entries", {}, R"(Array:[["c",3],["b",2],["a",1]])", R"({"c":3,"b":2,"a":1})"},
      {J("{}"), "entries", {}, "Array:[]", "{}"},
      {abc(), "has_key", {S("b")}, "Bool:true", R"({"a":1,"b":2,"c":3})"},
      {abc(), "has_key", {S("z")}, "Bool:false", R"({"a":1,"b":2,"c":3})"},
      {abc(), "has_key", {}, "Bool:false", R"({"a":1,"b":2,"c":3})"},
      {J(R"({"":5})"), "has_key", {}, "Bool:true", R"({"":5})"},
      {J(R"({"1":"one"})"), "get", {I(1)}, R"(String:"one")", R"({"1":"one"})"},
      {J(R"({"1":"one"})"), "get", {S("1")}, R"(String:"one")", R"({"1":"one"})"},
      {J(R"({"1.5":"x"})"), "get", {F(1.5)}, R"(String:"x")", R"({"1.5":"x"})"},
      {J(R"({"null":"n"})"), "get", {N()}, R"(String:"n")", R"({"null":"n"})"},
      {abc(), "get", {S("z")}, "Empty:null", R"({"a":1,"b":2,"c":3})"},
      {abc(), "get", {S("z"), I(0)}, "Int:0", R"({"a":1,"b":2,"c":3})"},
      {abc(), "get", {S("a"), I(0)}, "Int:1", R"({"a":1,"b":2,"c":3})"},
      {J(R"({"a":{"b":[1]}})"), "to_string", {}, R"(String:"{\"a\":{\"b\":[1]}}")", R"({"a":{"b":[1]}})"},
      {J(R"({"a":{"b":[]}})"),
       "to_string",
       {S("JSON_PRETTY")},
       R"(String:"{\n  \"a\": {\n    \"b\": []\n  }\n}")",
       R"({"a":{"b":[]}})"},
      {J(R"({"a":1})"), "to_string", {I(1)}, R"(String:"{\"a\":1}")", R"({"a":1})"},
      {J("{}"), "to_string", {S("JSON_PRETTY")}, R"(String:"{}")", "{}"},
  });
}

TEST(ObjectMethods, ChangingTheReceiver) {
  run_cases({
      {abc(), "delete", {S("b")}, "Bool:true", R"({"a":1,"c":3})"},
      {abc(), "delete", {S("z")}, "Bool:false", R"({"a":1,"b":2,"c":3})"},
      {abc(), "delete", {}, "Bool:false", R"({"a":1,"b":2,"c":3})"},
      {J(R"({"1":true,"2":false})"), "delete", {I(1)}, "Bool:true", R"({"2":false})"},
      {abc(), "clear", {}, "Object:{}", "{}"},
  });
  // A removal keeps the order of the rest also past the hashed size.
  FakeVm vm;
  ObjectMap big;
  for (int i = 0; i < 20; ++i) {
    std::string key = "k";  // (GCC 12 misreads "k" + std::to_string(i) under -Wrestrict)
    key += std::to_string(i);
    big.insert(key, I(i));
  }
  const Value o = Value::object_from_map(std::move(big));
  EXPECT_EQ(show(vm.object(o, "delete", {S("k3")})), "Bool:true");
  EXPECT_EQ(show(vm.object(o, "get", {S("k19")})), "Int:19");
  EXPECT_EQ(show(vm.object(o, "keys", {})).substr(0, 40), R"(Array:["k0","k1","k2","k4","k5","k6","k7)");
}

TEST(ObjectMethods, BuildingNewObjects) {
  run_cases({
      {abc(), "reverse", {}, R"(Object:{"c":3,"b":2,"a":1})", R"({"a":1,"b":2,"c":3})"},
      {J("{}"), "reverse", {}, "Object:{}", "{}"},
      {abc(),
       "concat",
       {J(R"({"b":20,"d":4})"), I(5), J(R"({"a":10})")},
       R"(Object:{"a":10,"b":20,"c":3,"d":4})",
       R"({"a":1,"b":2,"c":3})"},
      {abc(), "concat", {I(5)}, R"(Object:{"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
      {abc(), "concat", {}, R"(Object:{"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
      {abc(), "pick", {S("b"), S("a")}, R"(Object:{"b":2,"a":1})", R"({"a":1,"b":2,"c":3})"},
      {abc(), "pick", {J(R"(["c","z","a"])"), S("b")}, R"(Object:{"c":3,"a":1})", R"({"a":1,"b":2,"c":3})"},
      {abc(), "pick", {S("a"), S("a")}, R"(Object:{"a":1})", R"({"a":1,"b":2,"c":3})"},
      {abc(), "pick", {}, "Object:{}", R"({"a":1,"b":2,"c":3})"},
      {J(R"({"1":1,"x":2})"), "pick", {I(1)}, R"(Object:{"1":1})", R"({"1":1,"x":2})"},
      {abc(), "omit", {S("b")}, R"(Object:{"a":1,"c":3})", R"({"a":1,"b":2,"c":3})"},
      {abc(), "omit", {J(R"(["a","c"])"), S("b")}, R"(Object:{"b":2})", R"({"a":1,"b":2,"c":3})"},
      {abc(), "omit", {}, R"(Object:{"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
      {abc(),
       "omit",
       {S("a"), S("b"), S("c"), S("d"), S("e"), S("f"), S("g"), S("h"), S("i")},
       "Object:{}",
       R"({"a":1,"b":2,"c":3})"},
      {abc(),
       "from_entries",
       {J(R"([["x",1],["y"],5,["z",2,3],[1,true],["x",9]])")},
       R"(Object:{"x":9,"z":2,"1":true})",
       R"({"a":1,"b":2,"c":3})"},
      {abc(), "from_entries", {I(3)}, "Object:{}", R"({"a":1,"b":2,"c":3})"},
      {abc(), "from_entries", {E()}, "Object:{}", R"({"a":1,"b":2,"c":3})"},
      {cba(), "from_entries", {}, R"(Object:{"c":3,"b":2,"a":1})", R"({"c":3,"b":2,"a":1})"},
  });
}

TEST(ObjectMethods, CopiesShareOrNot) {
  FakeVm vm;
  const Value o = J(R"({"a":[1]})");
  const Value deep = *vm.object(o, "clone", {});
  const Value concat = *vm.object(o, "concat", {});
  const Value copy = *vm.object(o, "from_entries", {});
  EXPECT_NE(deep.identity(), o.identity());
  EXPECT_NE(copy.identity(), o.identity());
  EXPECT_NE(deep.as_object().find("a")->identity(), o.as_object().find("a")->identity());
  EXPECT_EQ(concat.as_object().find("a")->identity(), o.as_object().find("a")->identity());
  EXPECT_EQ(copy.as_object().find("a")->identity(), o.as_object().find("a")->identity());
  EXPECT_EQ(vm.object(o, "get", {S("a")})->identity(), o.as_object().find("a")->identity());
  for (const char* m : {"clear", "update", "each"}) EXPECT_EQ(vm.object(o, m, {})->identity(), o.identity()) << m;
}

TEST(ObjectMethods, Update) {
  FakeVm vm;
  const Value o = abc();
  EXPECT_EQ(vm.object(o, "update", {J(R"({"b":20,"d":4})"), I(7), J(R"({"d":40,"e":5})")})->identity(), o.identity());
  EXPECT_EQ(o.to_json(), R"({"a":1,"b":20,"c":3,"d":40,"e":5})");

  // A value that holds the receiver is refused before anything is written.
  const Value holder = O({{"x", I(1)}, {"self", O({{"inner", o}})}});
  EXPECT_EQ(show(vm.object(o, "update", {J(R"({"a":100})"), holder})),
            "error:runtime: object update() cannot write values that would form a circular reference");
  EXPECT_EQ(o.to_json(), R"({"a":1,"b":20,"c":3,"d":40,"e":5})");
  const Value direct = O({{"me", o}});
  EXPECT_FALSE(vm.object(o, "update", {direct}).ok());
  const Value in_array = O({{"list", A({I(1), A({o})})}});
  EXPECT_FALSE(vm.object(o, "update", {in_array}).ok());
  EXPECT_EQ(o.to_json(), R"({"a":1,"b":20,"c":3,"d":40,"e":5})");

  // Updating with itself changes nothing; a copy made by clone is accepted.
  EXPECT_TRUE(vm.object(o, "update", {o}).ok());
  EXPECT_EQ(o.to_json(), R"({"a":1,"b":20,"c":3,"d":40,"e":5})");
  const Value ok = O({{"copy", O({{"inner", o.deep_clone()}})}});
  EXPECT_TRUE(vm.object(o, "update", {ok}).ok());
  EXPECT_EQ(o.as_object().size(), 6u);
}

TEST(ObjectMethods, CallbackMethods) {
  FakeVm vm;
  const Value twice = vm.fn([](std::span<const Value> a) -> Result<Value> { return I(a[0].to_i64() * 2); });
  const Value odd = vm.fn([](std::span<const Value> a) -> Result<Value> { return B(a[0].to_i64() % 2 != 0); });
  const Value key_is_b =
      vm.fn([](std::span<const Value> a) -> Result<Value> { return B(a[1].is_string() && a[1].as_string() == "b"); });
  struct CbCase {
    const char* method;
    Value fn;  // Empty: no argument
    std::string result;
    std::string calls;
  };
  const std::string all =
      "1 a {\"a\":1,\"b\":2,\"c\":3} | 2 b {\"a\":1,\"b\":2,\"c\":3} | 3 c {\"a\":1,\"b\":2,\"c\":3}";
  const std::vector<CbCase> cases = {
      {"map", twice, R"(Object:{"a":2,"b":4,"c":6})", all},
      {"filter", odd, R"(Object:{"a":1,"c":3})", all},
      {"each", twice, R"(Object:{"a":1,"b":2,"c":3})", all},
      {"every", odd, "Bool:false", "1 a {\"a\":1,\"b\":2,\"c\":3} | 2 b {\"a\":1,\"b\":2,\"c\":3}"},
      {"some", key_is_b, "Bool:true", "1 a {\"a\":1,\"b\":2,\"c\":3} | 2 b {\"a\":1,\"b\":2,\"c\":3}"},
      {"find", key_is_b, "Int:2", "1 a {\"a\":1,\"b\":2,\"c\":3} | 2 b {\"a\":1,\"b\":2,\"c\":3}"},
      {"find_key", odd, R"(String:"a")", "1 a {\"a\":1,\"b\":2,\"c\":3}"},
      {"map", E(), R"(Object:{"a":null,"b":null,"c":null})", ""},
      {"filter", E(), "Object:{}", ""},
      {"every", E(), "Bool:false", ""},
      {"some", E(), "Bool:false", ""},
      {"find", E(), "Empty:null", ""},
      {"find_key", E(), "Empty:null", ""},
      {"map", S("f"), R"(Object:{"a":null,"b":null,"c":null})", ""},
  };
  for (const CbCase& c : cases) {
    vm.log.clear();
    const Value o = abc();
    std::vector<Value> args;
    if (!c.fn.is_empty()) args.push_back(c.fn);
    EXPECT_EQ(show(vm.object(o, c.method, args)), c.result) << c.method;
    EXPECT_EQ(joined(vm.log), c.calls) << c.method;
    EXPECT_EQ(o.to_json(), R"({"a":1,"b":2,"c":3})") << c.method;
  }
  // Empty objects.
  for (const auto& [m, want] : std::vector<std::pair<const char*, const char*>>{{"every", "Bool:true"},
                                                                                {"some", "Bool:false"},
                                                                                {"find", "Empty:null"},
                                                                                {"find_key", "Empty:null"},
                                                                                {"map", "Object:{}"}}) {
    vm.log.clear();
    EXPECT_EQ(show(vm.object(J("{}"), m, {odd})), want) << m;
    EXPECT_TRUE(vm.log.empty());
  }
}

TEST(ObjectMethods, CallbacksSeeASnapshot) {
  FakeVm vm;
  const Value o = abc();
  // each deletes every key as it goes and adds one: every original entry is still visited.
  const Value wreck = vm.fn([](std::span<const Value> a) -> Result<Value> {
    ObjectMap& map = a[2].as_object();
    map.remove("c");
    map.remove(a[1].as_string());
    map.insert("new", I(0));
    return E();
  });
  ASSERT_TRUE(vm.object(o, "each", {wreck}).ok());
  EXPECT_EQ(joined(vm.log), "1 a {\"a\":1,\"b\":2,\"c\":3} | 2 b {\"b\":2,\"new\":0} | 3 c {\"new\":0}");
  EXPECT_EQ(o.to_json(), R"({"new":0})");
}

TEST(ObjectMethods, CallbackErrorsStopAtOnce) {
  FakeVm vm;
  int seen = 0;
  const Value fail_on_b = vm.fn([&seen](std::span<const Value> a) -> Result<Value> {
    ++seen;
    if (a[1].as_string() == "b") return err("thrown: at b");
    return B(true);
  });
  for (const char* m : {"each", "map", "filter", "every"}) {
    seen = 0;
    EXPECT_EQ(show(vm.object(abc(), m, {fail_on_b})), "error:thrown: at b") << m;
    EXPECT_EQ(seen, 2) << m;
  }
}

TEST(ObjectMethods, WritesRefusedWhileBorrowed) {
  FakeVm vm;
  const Value o = abc();
  ASSERT_TRUE(o.as_object_cell().borrow.try_borrow());
  EXPECT_EQ(show(vm.object(o, "clear", {})), "error:runtime: object cannot be written while it is being read");
  EXPECT_EQ(show(vm.object(o, "delete", {S("a")})), "error:runtime: object cannot be written while it is being read");
  EXPECT_EQ(show(vm.object(o, "update", {J(R"({"a":2})")})),
            "error:runtime: object cannot be written while it is being read");
  EXPECT_EQ(show(vm.object(o, "delete", {S("z")})), "Bool:false");
  EXPECT_EQ(show(vm.object(o, "len", {})), "Int:3");
  o.as_object_cell().borrow.release();
  EXPECT_EQ(o.to_json(), R"({"a":1,"b":2,"c":3})");
}

TEST(ObjectMethods, KeyList) {
  EXPECT_EQ(object_key_list(std::vector<Value>{I(1), S("b"), N()}), (std::vector<std::string>{"1", "b", "null"}));
  EXPECT_EQ(object_key_list(std::vector<Value>{J("[1,\"x\"]"), S("ignored")}), (std::vector<std::string>{"1", "x"}));
  EXPECT_TRUE(object_key_list({}).empty());
}

}  // namespace
}  // namespace qx
