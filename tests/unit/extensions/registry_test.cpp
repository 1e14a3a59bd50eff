// The registry over several packages: reserved names, clashes between
// packages, object types keyed by package and type_id.
#include <gtest/gtest.h>

#include "descriptor_fixture.h"
#include "extensions/registry.h"

namespace qx {
namespace {

// A package in memory with the given functions (name, id) and objects (name, type_id).
ExtensionPackage package(std::string name, std::vector<std::pair<std::string, uint32_t>> functions,
                         std::vector<std::pair<std::string, uint32_t>> objects = {}) {
  ExtensionPackage p;
  // The path is built before the name is moved into the manifest; in the other order it would be
  // made from a moved-from string.
  p.path = "extensions/" + name + ".qxs";
  p.manifest.name = std::move(name);
  p.manifest.version = "1.0.0";
  // Each function gets the same signature, one int named `value` and an int result, since the
  // tests vary only names and IDs.
  for (auto& [f, id] : functions) p.bindings.functions.push_back({f, id, {{"value", BindingType::Int}}, "int"});
  // The counter runs on across objects, so method IDs do not repeat within a package: the first
  // object gets 100 and 101, the second 102 and 103. Braced lists are evaluated from left to
  // right, so `add` gets the lower one.
  uint32_t call = 100;
  for (auto& [o, type_id] : objects)
    p.bindings.objects.push_back({o, type_id, {{"add", call++, {}, o}, {"close", call++, {}, "bool", MethodLifecycle::Dispose}}});
  return p;
}

std::string failure(std::vector<ExtensionPackage> packages) {
  auto r = build_extension_registry(std::move(packages));
  return r.ok() ? std::string("ok") : r.error();
}

TEST(ExtensionRegistry, ReservedNamesInStoredOrder) {
  // Positions are checked, not just membership, so inserting or sorting names breaks this test.
  EXPECT_EQ(kReservedExtensionNames.front(), "envs");
  EXPECT_EQ(kReservedExtensionNames[13], "cur_root");
  EXPECT_EQ(kReservedExtensionNames[43], "Math");
  EXPECT_EQ(kReservedExtensionNames.back(), "JSON_PRETTY");
  for (const char* name : {"date", "json", "is_null", "fs", "include_once", "task_race", "reqwest"})
    EXPECT_EQ(failure({package("demo", {{name, 1}})}),
              "Extension `demo` entry `" + std::string(name) + "` conflicts with a reserved name");
  // Whole names are compared with their case: `math` passes although `Math` is reserved, and
  // `dates` passes although `date` is.
  for (const char* name : {"math", "header", "status_code", "dates"}) EXPECT_EQ(failure({package("demo", {{name, 1}})}), "ok");
}

TEST(ExtensionRegistry, Clashes) {
  // Call ID 1 occurs in both packages without harm; the shared function name is what clashes.
  EXPECT_EQ(failure({package("a", {{"hello", 1}}), package("b", {{"other", 1}, {"hello", 2}})}),
            "Extension entry `hello` has already been registered by another extension");
  // The reserved-name check comes first, even when the name clashes too.
  EXPECT_EQ(failure({package("a", {{"hello", 1}}), package("b", {{"date", 2}})}),
            "Extension `b` entry `date` conflicts with a reserved name");
  // Within one package two objects may not share a type_id, even under different names.
  EXPECT_EQ(failure({package("a", {{"f", 1}}, {{"A", 3}, {"B", 3}})}), "Extension `a` has a duplicate object type_id `3`");
}

TEST(ExtensionRegistry, BuildsModulesEntriesAndTypes) {
  // The packages agree in name, call ID and type_id, so only the module index can keep them apart.
  auto reg = build_extension_registry(
      {package("same", {{"first", 7}}, {{"Thing", 1}}), package("same", {{"second", 7}}, {{"Other", 1}})});
  ASSERT_TRUE(reg.ok()) << reg.error();
  ASSERT_EQ(reg->modules.size(), 2u);
  EXPECT_EQ(reg->modules[1].index, 1u);
  EXPECT_EQ(reg->modules[1].name, "same");
  EXPECT_EQ(reg->modules[1].path, "extensions/same.qxs");
  // Entries are found by function name alone, across packages, and carry the module index that
  // leads back to their package.
  const ExtensionEntry& second = reg->entries.at("second");
  EXPECT_EQ(second.module, 1u);
  EXPECT_EQ(second.call_id, 7u);
  EXPECT_EQ(second.params.at(0).name, "value");
  ASSERT_EQ(reg->object_types.size(), 2u);
  // The key is the module index followed by the type_id.
  const ExtensionObjectType& other = reg->object_types.at({1, 1});
  EXPECT_EQ(other.name, "Other");
  ASSERT_EQ(other.methods.size(), 2u);
  // Methods keep the order of the bindings, and each one carries its object's type_id and module,
  // so a call needs no second lookup.
  EXPECT_EQ(other.methods[1].name, "close");
  EXPECT_EQ(other.methods[1].lifecycle, MethodLifecycle::Dispose);
  EXPECT_EQ(other.methods[1].type_id, 1u);
  EXPECT_EQ(other.methods[1].module, 1u);
  EXPECT_EQ(other.methods[0].returns, "Other");
  // The first package's type 1 is still there and was not replaced by the second's.
  EXPECT_EQ(reg->object_types.at({0, 1}).name, "Thing");
}

}  // namespace
}  // namespace qx
