// What a function of an extension written in QX hands back: primitive kinds
// taken exactly, objects kept in the runtime behind handles.
#include <gtest/gtest.h>

#include <thread>

#include "descriptor_fixture.h"
#include "extensions/qx_runtime.h"
#include "vm/vm.h"

namespace qx {
namespace {

// The module index 3 and the type_id 4 set here come back in the handles that the tests check.
// `make` returns a new instance at each call, which gives the tests real objects to convert.
QxRunner geo_runner() {
  ExtensionPackage p;
  p.path = "/proj/extensions/geo.qxs";
  p.manifest = *ExtensionManifest::parse(test::manifest_text({{"name", R"("geo")"}}));
  p.bindings = *ExtensionBindings::parse(R"({"api_version": 1,
    "functions": [{"name": "make", "id": 1, "returns": "Point"}],
    "objects": [{"name": "Point", "type_id": 4, "methods": [{"name": "x", "id": 2, "returns": "int"}]}]})",
                                         p.manifest);
  p.entry_source = "class Point {\n  pub x() { return 1 }\n}\nfn make() { return Point.new() }\n";
  auto r = QxRunner::load(3, "/proj", p);
  EXPECT_TRUE(r.ok()) << r.error();
  return std::move(r).value();
}

TEST(ConvertPureReturn, PrimitiveTypesAreTakenExactly) {
  const QxRunner runner = geo_runner();
  // One runtime serves all rows, so the check after the loop shows that none of them left a handle
  // behind, neither those that passed nor those that were refused.
  auto rt = load_pure_extension_vm(runner);
  ASSERT_TRUE(rt.ok()) << rt.error();
  struct Row {
    const char* returns;
    Value value;
    const char* error;  // null: passes unchanged
  };
  // Numbers are not converted in either direction, and the string "true" is no bool. A default
  // Value passes as `object` and as `empty`, but null is not an object. `Point` and `Line` get the
  // same wrong value, yet the messages differ because the bindings declare only `Point`.
  const Row rows[] = {
      {"int", Value::integer(1), nullptr},
      {"int", Value::floating(1.5), "pure QX extension return type mismatch: bindings require `int`, got Float"},
      {"float", Value::integer(1), "pure QX extension return type mismatch: bindings require `float`, got Int"},
      {"float", Value::floating(1.5), nullptr},
      {"object", Value(), nullptr},
      {"object", Value::null(), "pure QX extension return type mismatch: bindings require `object`, got Null"},
      {"null", Value::null(), nullptr},
      {"empty", Value(), nullptr},
      {"string", Value::string("s"), nullptr},
      {"bool", Value::string("true"), "pure QX extension return type mismatch: bindings require `bool`, got String"},
      {"Point", Value::integer(1), "pure QX extension returning `Point` must return an object or class instance, got Int"},
      {"Line", Value::integer(1), "extension `geo` return type `Line` has no corresponding object declaration"},
  };
  for (const Row& row : rows) {
    // The two null arguments say that there is no receiver, as for a plain function call.
    auto r = convert_pure_return(**rt, runner, nullptr, nullptr, row.returns, row.value);
    if (!row.error) {
      ASSERT_TRUE(r.ok()) << row.returns << ": " << r.error();
      EXPECT_EQ(r->kind(), row.value.kind());
    } else {
      ASSERT_FALSE(r.ok()) << row.returns;
      EXPECT_EQ(r.error(), row.error);
    }
  }
  EXPECT_TRUE((*rt)->handles.empty());
}

TEST(ConvertPureReturn, ObjectsBecomeHandles) {
  const QxRunner runner = geo_runner();
  auto made = load_pure_extension_vm(runner);
  ASSERT_TRUE(made.ok()) << made.error();
  // The reference points into what `made` holds, so `made` must stay alive for the whole test.
  QxRunnerRuntime& rt = **made;
  // Each use runs `make` again and so yields a distinct object, which needs a handle of its own.
  auto instance = [&] { return *rt.machine->call_function_by_name("make", {}); };
  const Value first = instance();
  auto h1 = convert_pure_return(rt, runner, nullptr, nullptr, "Point", first);
  auto h2 = convert_pure_return(rt, runner, nullptr, nullptr, "Point", instance());
  ASSERT_TRUE(h1.ok() && h2.ok());
  const ExtensionObjectHandle& a = h1->as_ext_object();
  EXPECT_EQ(a.handle, 1u);
  EXPECT_EQ(a.type_name, "Point");
  EXPECT_EQ(a.module_index, 3u);
  EXPECT_EQ(a.type_id, 4u);
  EXPECT_EQ(h2->as_ext_object().handle, 2u);
  // The receiver itself comes back under its own handle.
  auto same = convert_pure_return(rt, runner, &a, &first, "Point", first);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->as_ext_object(), a);
  // Still two: returning the receiver added nothing to the table.
  EXPECT_EQ(rt.handles.size(), 2u);
  while (rt.handles.size() < kPureHandleLimit) ASSERT_TRUE(convert_pure_return(rt, runner, nullptr, nullptr, "Point", instance()).ok());
  // The table now holds exactly 4096 handles, so the next object must be refused.
  auto over = convert_pure_return(rt, runner, nullptr, nullptr, "Point", instance());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "extension `geo` exceeds the pure QX object handle limit of 4096");
  // Ids are not reused after a handle goes.
  rt.handles.erase(1);
  // Handles 1 to 4096 have been given out and the refused conversion used none, so the next one is
  // 4097 even though 1 is free. A stale handle 1 can therefore not reach a different object.
  auto next = convert_pure_return(rt, runner, nullptr, nullptr, "Point", instance());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->as_ext_object().handle, 4097u);
}

TEST(PureRuntimeCache, ASourceChangeMakesANewRuntime) {
  QxRunner runner = geo_runner();
  auto a = pure_runtime_for(runner);
  ASSERT_TRUE(a.ok()) << a.error();
  auto again = pure_runtime_for(runner);
  ASSERT_TRUE(again.ok());
  // The pointers are compared: the second request must return the very same runtime, not an equal
  // one.
  EXPECT_EQ(*a, *again);
  // The runner is edited by hand, so the source and both hashes have to change together. Flipping
  // the lowest bit guarantees a different value.
  runner.source += "\n";
  runner.key.source_hash ^= 1;
  runner.key.hash ^= 1;
  auto changed = pure_runtime_for(runner);
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(*changed, *a);
}

// The same package (path, entry, module index and source) loaded again with
// other permissions: its runtime must be a new one whose machine holds the
// new mask, on the thread that ran the old one.
TEST(PureRuntimeCache, APermissionChangeMakesANewRuntime) {
  // A failed ASSERT returns from the lambda only, so the thread is joined in either case.
  std::thread([] {
    // Builds runners that differ in nothing but the permissions, so a cache that ignored them
    // would hand the second runner the first one's runtime.
    auto runner_with = [](const char* permissions) {
      ExtensionPackage p;
      p.path = "/proj/extensions/probe.qxs";
      p.manifest = *ExtensionManifest::parse(
          test::manifest_text({{"name", R"("probe")"}, {"permissions", permissions}}));
      p.bindings = *ExtensionBindings::parse(
          R"({"api_version": 1, "functions": [{"name": "probe", "id": 1, "returns": "bool"}]})", p.manifest);
      // The call to `process` needs a permission at run time, and the comparison with null turns
      // its result into the bool that the bindings ask for.
      p.entry_source = "fn probe() { return process(\"true\") != null }\n";
      auto r = QxRunner::load(0, "/proj", p);
      EXPECT_TRUE(r.ok()) << r.error();
      return std::move(r).value();
    };
    const QxRunner closed = runner_with("[]");
    const QxRunner open = runner_with(R"(["process", "fs_read"])");
    auto first = pure_runtime_for(closed);
    ASSERT_TRUE(first.ok()) << first.error();
    // Loading and building the runtime both succeed without the permission; the refusal comes when
    // the function calls `process`.
    auto refused = (*first)->machine->call_function_by_name("probe", {});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().fmt().find("does not declare capability `process`"), std::string::npos);
    auto second = pure_runtime_for(open);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(*second, *first);
    EXPECT_EQ((*second)->machine->capability_mask, open.capabilities);
    // Each capability is one bit of the mask, at the position given by its enumerator.
    EXPECT_FALSE(open.capabilities & (1u << Capability::FsWrite));  // fs_read alone
    auto allowed = (*second)->machine->call_function_by_name("probe", {});
    ASSERT_TRUE(allowed.ok()) << allowed.error().fmt();
    // Back to the first permissions: its own runtime, still without process.
    auto back = pure_runtime_for(closed);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *first);
  }).join();
}

// On a fresh thread: the 65th runner evicts one runtime, with its handles.
TEST(PureRuntimeCache, SixtyFifthRunnerEvictsOne) {
  std::thread([] {
    std::vector<QxRunner> runners;
    // The runners are alike except for the module index and the hash, both changed here so that
    // each has a key of its own. With equal keys they would share one runtime and nothing would be
    // evicted.
    for (uint64_t i = 0; i < 65; ++i) {
      runners.push_back(geo_runner());
      runners.back().key.module_index = i;
      runners.back().key.hash += i;
      ASSERT_TRUE(pure_runtime_for(runners.back()).ok());
    }
    size_t cached = 0;
    // Each answer adds 0 or 1. With 65 put in and one evicted, 64 are left.
    for (const QxRunner& r : runners) cached += pure_runtime_cached(r);
    EXPECT_EQ(cached, kPureRuntimeLimit);
    // The newest runner must not be the one evicted, as its caller is about to use it.
    EXPECT_TRUE(pure_runtime_cached(runners.back()));
  }).join();
}

}  // namespace
}  // namespace qx
