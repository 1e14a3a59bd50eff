// Bindings files: each check in its order with its exact text, against the
// permissions of the manifest.
#include <gtest/gtest.h>

#include <functional>

#include "descriptor_fixture.h"
#include "extensions/bindings.h"

namespace qx {
namespace {

// Builds bindings.json texts out of small string helpers, runs them through
// ExtensionBindings::parse and compares the outcome. The fn, param, obj and close_method helpers
// each give one JSON object, repeated and bracketed join such objects into lists and arrays, and
// bindings wraps the lists into a whole document. Values are spliced in without escaping, so an
// argument with a quote in it changes the JSON itself. The parse also takes a manifest, because
// path roles are judged against its permissions. Refusals by the checks are compared as whole
// messages, refusals by the JSON reader as fragments.
ExtensionManifest manifest_with(std::string permissions) {
  // The argument is raw JSON, so callers pass array text such as `["fs_write"]`; an empty string
  // would drop the key altogether.
  auto m = ExtensionManifest::parse(test::manifest_text({{"permissions", permissions}}));
  EXPECT_TRUE(m.ok()) << m.error();
  // ASSERT_TRUE cannot be used in a function that returns a value, so after a failed parse the
  // test goes on with a default manifest instead of taking the value of an error.
  return m.ok() ? std::move(m).value() : ExtensionManifest{};
}

// Folds both outcomes into one string, so a table row needs a single comparison and a text
// accepted by mistake shows up as `ok` against the expected message.
std::string failure(const std::string& text, const ExtensionManifest& m) {
  auto r = ExtensionBindings::parse(text, m);
  return r.ok() ? std::string("ok") : r.error();
}

// `params` must bring its own brackets, while `returns` is quoted here. For example, fn("demo", 1)
// gives {"name": "demo", "id": 1, "params": [], "returns": "int"}.
std::string fn(std::string name, int id, std::string params = "[]", std::string returns = "int") {
  return R"({"name": ")" + name + R"(", "id": )" + std::to_string(id) + R"(, "params": )" + params +
         R"(, "returns": ")" + returns + "\"}";
}

// An empty role leaves the key out rather than writing an empty string, which the reader would
// have to take as a role name. The parentheses around the conditional are needed because + binds
// tighter than ?:.
std::string param(std::string name, std::string type = "int", std::string role = "") {
  return R"({"name": ")" + name + R"(", "type": ")" + type + "\"" + (role.empty() ? "" : R"(, "role": ")" + role + "\"") +
         "}";
}

// Unlike the params of fn, `methods` comes without brackets. An empty string therefore gives `[]`,
// which the row about an object without methods relies on.
std::string obj(std::string name, int type_id, std::string methods) {
  return R"({"name": ")" + name + R"(", "type_id": )" + std::to_string(type_id) + R"(, "methods": [)" + methods + "]}";
}

// The lifecycle is fixed to dispose while name, return type and parameters can vary, so a row can
// break one dispose rule and keep the others.
std::string close_method(int id, std::string name = "close", std::string returns = "bool", std::string params = "[]") {
  return R"({"name": ")" + name + R"(", "id": )" + std::to_string(id) + R"(, "params": )" + params +
         R"(, "returns": ")" + returns + R"(", "lifecycle": "dispose"})";
}

std::string bindings(std::string functions, std::string objects = "", std::string api = "1") {
  std::string out = R"({"api_version": )" + api;
  // An empty list drops the key instead of writing `[]`, so the row that expects "at least one
  // public entry" covers a document with no functions key.
  if (!functions.empty()) out += R"(, "functions": [)" + functions + "]";
  if (!objects.empty()) out += R"(, "objects": [)" + objects + "]";
  return out + "}";
}

// Appends rather than `"f" + std::to_string(i)`, which GCC 12's overlap check misreads.
std::string numbered(const char* prefix, int i) {
  std::string out = prefix;
  out += std::to_string(i);
  return out;
}

// Turns a comma-joined list into the array text that fn takes as its params.
std::string bracketed(const std::string& items) {
  std::string out = "[";
  out += items;
  out += ']';
  return out;
}

// Counts from 1 because callers use the index as an ID, and an ID of 0 is refused. With n = 3 the
// result is item(1),item(2),item(3), with no trailing comma, which JSON would not allow.
std::string repeated(int n, const std::function<std::string(int)>& item) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    out += item(i);
  }
  return out;
}

TEST(ExtensionBindings, TemplateReads) {
  auto b = ExtensionBindings::parse(test::demo_bindings_text(), manifest_with("[]"));
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(b->functions.size(), 1u);
  EXPECT_EQ(b->functions[0].params[0].type, BindingType::Int);
  // The template gives this parameter no role, so this pins the default.
  EXPECT_EQ(b->functions[0].params[0].role, ParamRole::Value);
  ASSERT_EQ(b->objects.size(), 1u);
  ASSERT_EQ(b->objects[0].methods.size(), 3u);
  // `add` has no lifecycle key and reads as Call; only `close` asks for dispose.
  EXPECT_EQ(b->objects[0].methods[0].lifecycle, MethodLifecycle::Call);
  EXPECT_EQ(b->objects[0].methods[2].lifecycle, MethodLifecycle::Dispose);
}

// Every row must fail at the check whose message it names, even where a later rule is broken too.
// The 33 parameters all called `Bad Name` must give the count message, which shows that the count
// is checked before names and duplicates.
TEST(ExtensionBindings, ChecksInOrder) {
  const ExtensionManifest none = manifest_with("[]");
  // Each of these two manifests grants one path permission, so a role that needs the other one is
  // refused for the permission alone.
  const ExtensionManifest write_only = manifest_with(R"(["fs_write"])");
  const ExtensionManifest read_only = manifest_with(R"(["fs_read"])");
  // This function takes call ID 1. Methods in rows that include it start at 2 or higher, since
  // functions and methods share one ID space; type_id values are separate and may be 1.
  auto ok_fn = fn("demo", 1);
  struct Row {
    std::string text;
    const ExtensionManifest* manifest;
    std::string message;
  };
  // The counts sit one past their limits: 129 against 128 for functions, objects and methods, and
  // 33 against 32 for parameters. Large generated rows offset their method IDs by 100 or 1000 to
  // stay clear of ID 1, or the duplicate ID could hide the count error if the order changed.
  const Row rows[] = {
      {bindings(ok_fn, "", "2"), &none, "bindings.api_version must be 1, and it must match manifest.api_version"},
      {bindings("", obj("Demo", 1, fn("value", 2))), &none, "bindings.functions must declare at least one public entry"},
      {bindings(repeated(129, [](int i) { return fn(numbered("f", i), i); })), &none,
       "bindings.functions count cannot exceed 128"},
      {bindings(ok_fn, repeated(129, [](int i) { return obj(numbered("T", i), i, fn("m", 1000 + i)); })), &none,
       "bindings.objects count cannot exceed 128"},
      {bindings(ok_fn, obj("counter", 1, fn("m", 2))), &none,
       "bindings.objects.name `counter` must be a type name that starts with an uppercase letter"},
      {bindings(ok_fn, obj("_Counter", 1, fn("m", 2))), &none,
       "bindings.objects.name `_Counter` must be a type name that starts with an uppercase letter"},
      {bindings(ok_fn, obj("", 1, fn("m", 2))), &none,
       "bindings.objects.name `` must be a type name that starts with an uppercase letter"},
      {bindings(ok_fn, obj("A-B", 1, fn("m", 2))), &none,
       "bindings.objects.name `A-B` must be a type name that starts with an uppercase letter"},
      {bindings(ok_fn, obj("Demo", 0, fn("m", 2))), &none, "bindings.objects.Demo type_id cannot be 0"},
      {bindings(ok_fn, obj("Demo", 1, fn("m", 2)) + "," + obj("Demo", 2, fn("m", 3))), &none,
       "bindings.objects contains a duplicate object `Demo`"},
      {bindings(ok_fn, obj("Demo", 1, fn("m", 2)) + "," + obj("Other", 1, fn("m", 3))), &none,
       "bindings.objects contains a duplicate type_id `1`"},
      {bindings(ok_fn + "," + fn("demo", 2)), &none, "bindings.functions contains a duplicate entry `demo`"},
      {bindings(fn("Demo", 1)), &none,
       "bindings.functions `Demo` must use snake_case and must not start or end with an underscore"},
      {bindings(fn("demo", 0)), &none, "bindings.functions.demo id cannot be 0"},
      {bindings(ok_fn + "," + fn("other", 1)), &none, "bindings contains a duplicate call ID `1`"},
      // A function and a method share an ID: reported at the method.
      {bindings(ok_fn + "," + fn("two", 2), obj("Demo", 7, fn("m", 2))), &none, "bindings contains a duplicate call ID `2`"},
      {bindings(fn("demo", 1, bracketed(repeated(33, [](int) { return param("Bad Name"); })))), &none,
       "bindings.functions.demo parameter count cannot exceed 32"},
      {bindings(fn("demo", 1, bracketed(param("Value")))), &none,
       "bindings.functions.demo parameter `Value` must use snake_case"},
      {bindings(fn("demo", 1, bracketed(param("v") + "," + param("v", "string")))), &none,
       "bindings.functions.demo contains a duplicate parameter `v`"},
      {bindings(fn("demo", 1, bracketed(param("p", "bytes", "path_read")))), &read_only,
       "bindings.functions.demo parameter `p` using path_read role must have type string, got bytes"},
      {bindings(fn("demo", 1, bracketed(param("p", "string", "path_read")))), &write_only,
       "bindings.functions.demo parameter `p` uses path_read role, but manifest.permissions.fs_read is not declared"},
      {bindings(fn("demo", 1, bracketed(param("p", "string", "path_write")))), &read_only,
       "bindings.functions.demo parameter `p` uses path_write role, but manifest.permissions.fs_write is not declared"},
      {bindings(fn("demo", 1, bracketed(param("p", "string", "path_dir")))), &none,
       "bindings.functions.demo parameter `p` uses path_dir role, but neither manifest.permissions.fs_read nor "
       "manifest.permissions.fs_write is declared"},
      {bindings(fn("demo", 1, "[]", "any")), &none,
       "bindings.functions.demo return type `any` is neither a supported primitive type nor an object declared in "
       "bindings.objects"},
      {bindings(ok_fn, obj("Demo", 1, repeated(129, [](int i) { return fn(numbered("m", i), 100 + i); }))), &none,
       "bindings.objects.Demo method count cannot exceed 128"},
      {bindings(ok_fn, obj("Demo", 1, "")), &none, "bindings.objects.Demo must declare at least one method"},
      {bindings(ok_fn, obj("Demo", 1, fn("Add", 2))), &none,
       "bindings.objects.Demo.methods `Add` must use snake_case and must not start or end with an underscore"},
      {bindings(ok_fn, obj("Demo", 1, close_method(2, "shutdown"))), &none,
       "bindings.objects.Demo method `shutdown` marked lifecycle=dispose must be named close or dispose"},
      {bindings(ok_fn, obj("Demo", 1, close_method(2, "close", "bool", bracketed(param("x"))))), &none,
       "bindings.objects.Demo method `close` marked lifecycle=dispose cannot declare parameters"},
      {bindings(ok_fn, obj("Demo", 1, close_method(2, "dispose", "Demo"))), &none,
       "bindings.objects.Demo method `dispose` marked lifecycle=dispose must return a primitive type, got `Demo`"},
      {bindings(ok_fn, obj("Demo", 1, fn("m", 2) + "," + fn("m", 3))), &none,
       "bindings.objects.Demo contains a duplicate method `m`"},
  };
  for (const Row& row : rows) {
    // Rows with 129 entries run to thousands of characters, so the trace keeps the first 300.
    SCOPED_TRACE(row.text.substr(0, 300));
    EXPECT_EQ(failure(row.text, *row.manifest), row.message);
  }
}

// These texts sit just inside the rules of the table above: 128 functions, `any` as a parameter
// type though not as a return type, and a plain method called `close` without the dispose
// lifecycle.
TEST(ExtensionBindings, Accepted) {
  // fs_write alone is enough for the path_dir role, which is refused only when both path
  // permissions are absent.
  const ExtensionManifest write_only = manifest_with(R"(["fs_write"])");
  const std::string texts[] = {
      // 128 functions; a function returning an object declared later; a type_id equal to a call ID.
      bindings(repeated(128, [](int i) { return fn(numbered("f", i), i, "[]", i == 1 ? "Later" : "int"); }),
               obj("Later", 1, fn("m", 500))),
      bindings(fn("demo", 1, bracketed(param("x", "any") + "," + param("d", "string", "path_dir")))),
      bindings(fn("demo", 1, "[]", "null"),
               obj("Counter_2", 3, close_method(2) + "," + fn("add", 4)) + "," + obj("B", 4, fn("close", 5))),
  };
  for (const std::string& text : texts) EXPECT_EQ(failure(text, write_only), "ok") << text.substr(0, 300);
}

// These texts fail while the JSON is read into structs, before the checks on content. The first
// row also has an empty functions list, yet the unknown field is what gets reported.
TEST(ExtensionBindings, ReaderRefusalsNameTheKey) {
  const ExtensionManifest none = manifest_with("[]");
  struct Row {
    std::string text;
    // Only a fragment is compared, because the full message also carries a position in the text.
    std::string part;
  };
  const Row rows[] = {
      {R"({"api_version": 1, "functions": [], "extra": 1})", "unknown field `extra`"},
      {bindings(R"({"name": "demo", "id": 1, "returns": "int", "doc": "x"})"), "unknown field `doc`"},
      {bindings(fn("demo", 1, R"([{"name": "v", "type": "int", "default": 1}])")), "unknown field `default`"},
      {bindings(fn("demo", 1, R"([{"name": "v", "type": "integer"}])")), "unknown variant `integer`"},
      {bindings(fn("demo", 1), R"({"name": "D", "type_id": 1, "methods": [{"name": "m", "id": 2, "returns": "int", "lifecycle": "drop"}]})"),
       "unknown variant `drop`"},
      {bindings(R"({"name": "demo", "id": 1})"), "missing field `returns`"},
      {R"({"api_version": 1, "api_version": 1})", "duplicate field `api_version`"},
      {bindings(R"(["demo", 1, [], "int"])"), "struct BindingFunction"},
  };
  for (const Row& row : rows) {
    const std::string got = failure(row.text, none);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(got.rfind("Failed to parse bindings.json: ", 0), 0u) << got;
    EXPECT_NE(got.find(row.part), std::string::npos) << got;
    EXPECT_NE(got.find(" at line "), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace qx
