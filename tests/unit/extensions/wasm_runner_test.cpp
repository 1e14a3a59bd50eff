// WebAssembly extensions against real guests (tests/fixtures/wasm, built by
// CMake): the refusals of preparation and instantiation, transfers at their
// limits, traps, the per-thread instance cache and returned handles.
#include <gtest/gtest.h>

#include <thread>

#include "descriptor_fixture.h"
#include "extensions/wasm_runner.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// Guest modules are wrapped in packages built in memory, and the tests compare full error texts or
// the state that a call leaves behind. package joins manifest, bindings and module bytes,
// runner_for loads the result for thread-local use, and call_error reduces a call to one string.
// Loading checks the module but does not instantiate it; the first call does, and the instance
// then stays in a cache that belongs to the calling thread. Where the guest's state matters, a
// test therefore compares against a first reading or runs on a thread of its own.
std::vector<uint8_t> fixture_bytes(const std::string& name) {
  const std::string text = test::read_file(std::string(QX_WASM_FIXTURE_DIR) + "/" + name + ".wasm");
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A return type is either a built-in name or the name of an entry in `objects`, as with `Tally`.
// The tests pass id, name and return type to call_local themselves, so an id changed here must be
// changed in those calls too.
const char* kMirrorBindings = R"({"api_version": 1,
 "functions": [
  {"name": "mirror", "id": 1, "params": [{"name": "v", "type": "any"}], "returns": "array"},
  {"name": "mirror_int", "id": 2, "params": [{"name": "v", "type": "int"}], "returns": "int"},
  {"name": "mirror_null", "id": 5, "params": [{"name": "v", "type": "any"}], "returns": "null"},
  {"name": "mirror_object", "id": 4, "params": [{"name": "v", "type": "any"}], "returns": "object"},
  {"name": "boom", "id": 10, "params": [], "returns": "null"},
  {"name": "fail", "id": 11, "params": [], "returns": "null"},
  {"name": "entries", "id": 12, "params": [], "returns": "int"},
  {"name": "leave", "id": 16, "params": [], "returns": "null"},
  {"name": "tally", "id": 13, "params": [{"name": "start", "type": "int"}], "returns": "Tally"},
  {"name": "foreign", "id": 23, "params": [], "returns": "Tally"}],
 "objects": [{"name": "Tally", "type_id": 1, "methods": [
  {"name": "value", "id": 21, "params": [], "returns": "int"}]}]})";

// The callers' changes only add fields that the defaults lack: permissions, runtime and limits.
// Bindings are parsed against the finished manifest, so that has to be built first.
ExtensionPackage package(const std::string& fixture, const test::JsonFields& manifest_changes = {},
                         const char* bindings = kMirrorBindings) {
  test::JsonFields changes = {{"name", R"("m")"}, {"kind", R"("wasm")"}, {"abi", R"("qxs-wasi-1")"},
                              {"entry", R"("m.wasm")"}};
  changes.insert(changes.end(), manifest_changes.begin(), manifest_changes.end());
  auto manifest = ExtensionManifest::parse(test::manifest_text(changes));
  EXPECT_TRUE(manifest.ok()) << manifest.error();
  auto b = ExtensionBindings::parse(bindings, *manifest);
  EXPECT_TRUE(b.ok()) << b.error();
  ExtensionPackage p;
  p.path = "/project/extensions/m.qxs";
  p.manifest = *manifest;
  p.bindings = *b;
  // An empty fixture name leaves module_bytes empty, which is how the missing entry point is
  // produced.
  if (!fixture.empty()) p.module_bytes = fixture_bytes(fixture);
  return p;
}

// The project root does not exist, which is fine as long as the changes ask for no file
// permission. A failed load is recorded and gives nullptr, so callers that go on to use the runner
// assert it first.
std::shared_ptr<const WasmRunner> runner_for(const std::string& fixture, const test::JsonFields& changes = {},
                                             uint64_t module_id = 0) {
  auto r = WasmRunner::load_thread_local(module_id, "/nonexistent/project", package(fixture, changes));
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : nullptr;
}

// Success gives `(called)`, a text that no refusal has, so a call that unexpectedly works shows up
// as a readable mismatch. The return type is the caller's choice and may differ from the one in
// the bindings.
std::string call_error(const WasmRunner& r, uint32_t id, const std::string& name, const std::string& returns,
                       std::vector<Value> args = {}) {
  auto out = r.call_local(id, name, returns, args);
  return out.ok() ? "(called)" : out.error();
}

TEST(WasmRunner, PreparationRefusals) {
  const struct {
    std::string fixture;
    test::JsonFields changes;
    // In the first row fs_read is declared as well but not listed in the message: only `net, env`
    // are refused, joined in one text. The later rows each break one rule about the module's start
    // section or its exports.
    std::string message;
  } rows[] = {
      {"mirror", {{"permissions", R"(["fs_read", "net", "env"])"}},
       "Extension `m` declares the `net, env` permission, but the WASM runner does not currently expose that capability"},
      {"mirror", {{"runtime", R"({"mode": "shared"})"}},
       "Extension `m` declares manifest.runtime.mode=shared and cannot run in the thread-local WASM runner"},
      {"", {}, "Extension `m` is missing WASM entry point `m.wasm`"},
      {"refuse_start", {}, "Extension `m` WASM entry point must not contain a start section"},
      {"refuse_no_memory", {}, "Extension `m` is missing memory export `memory`"},
      {"refuse_memory_kind", {}, "Extension `m` export `memory` must be a memory export"},
      {"refuse_memory64", {}, "Extension `m` export `memory` cannot use memory64"},
      {"refuse_shared_memory", {}, "Extension `m` export `memory` cannot use shared memory"},
      {"refuse_missing_call", {}, "Extension `m` is missing function export `qxs_call`"},
      {"refuse_alloc_kind", {}, "Extension `m` export `qxs_alloc` must be a function"},
      {"refuse_free_signature", {}, "Extension `m` export `qxs_free` has the wrong signature; expected `fn(i32, i32)`"},
      {"refuse_init_kind", {}, "Extension `m` optional export `qxs_init` must be a function"},
      {"refuse_stats_signature", {},
       "Extension `m` optional export `qxs_stats` has the wrong signature; expected `fn() -> i64`"},
  };
  for (const auto& row : rows) {
    // Loads directly instead of through runner_for, which would count each expected refusal as a
    // test failure. No call is made, so these faults must be found before instantiation.
    auto r = WasmRunner::load_thread_local(0, "/nonexistent/project", package(row.fixture, row.changes));
    EXPECT_EQ(r.ok() ? "(loaded)" : r.error(), row.message) << row.fixture;
  }
}

// Invalid as written, each names an index that the shared mode's interrupt
// rewrite appends (global, table, type) in code, an export, an element
// segment or past an import: refused the same way in both modes, by the
// engine's validation of the module as given.
TEST(WasmRunner, ModulesInvalidAsWrittenAreRefusedInBothModes) {
  const struct {
    std::string fixture;
    // The `max` in these texts is a count, one above the highest valid index. `1 (max 1)` means
    // that one global exists and only index 0 is valid; `4 (max 4)` means types 0 to 3. The
    // hexadecimal number is a byte offset in the module.
    std::string message;
  } rows[] = {
      {"unchecked_countdown_global", "<module>:000006a: error: global variable out of range: 0 (max 0)"},
      {"unchecked_countdown_export", "<module>:0000047: error: global variable out of range: 1 (max 1)"},
      {"unchecked_countdown_import", "<module>:0000079: error: global variable out of range: 1 (max 1)"},
      {"unchecked_countdown_table", "<module>:0000077: error: table variable out of range: 0 (max 0)"},
      {"unchecked_countdown_elem", "<module>:000005d: error: table variable out of range: 0 (max 0)"},
      {"unchecked_countdown_type", "<module>:000007e: error: function type variable out of range: 4 (max 4)"},
      // Invalid without naming the rewrite's indexes: the offset is still the module's own.
      {"unchecked_stack_type", "<module>:000006b: error: type mismatch in implicit return, expected [i64] but got [i32]"},
  };
  const std::string prefix = "Extension `m` failed to compile WASM entry point `m.wasm`: ";
  for (const auto& row : rows) {
    auto local = WasmRunner::load_thread_local(0, "/nonexistent/project", package(row.fixture));
    EXPECT_EQ(local.ok() ? "(loaded)" : local.error(), prefix + row.message) << row.fixture;
    // The manifest must say shared here, just as the thread-local loader refuses a package that
    // says so. The module bytes are the same in both loads, and so is the expected text, offset
    // included.
    auto shared = WasmRunner::load_shared(0, "/nonexistent/project",
                                          package(row.fixture, {{"runtime", R"({"mode": "shared"})"}}));
    EXPECT_EQ(shared.ok() ? "(loaded)" : shared.error(), prefix + row.message) << row.fixture;
  }
}

TEST(WasmRunner, TextFormatAndFileRootsAreRefused) {
  ExtensionPackage text = package("mirror");
  // A binary module starts with a zero byte and `asm`. The text form starts with a parenthesis, so
  // it fails at the magic number, before any section is read.
  const std::string wat = "(module)";
  text.module_bytes = std::vector<uint8_t>(wat.begin(), wat.end());
  auto r = WasmRunner::load_thread_local(0, ".", text);
  EXPECT_EQ(r.ok() ? "" : r.error(), "Extension `m` failed to parse WASM entry-point sections: magic header not detected");

  test::TempDir dir;
  const std::string file = dir.path() + "/plain";
  test::write_file(file, std::string("x"));
  // The fs_write permission is what makes the loader look at the root. The path exists but is a
  // plain file, so the refusal is about its kind.
  auto f = WasmRunner::load_thread_local(0, file, package("mirror", {{"permissions", R"(["fs_write"])"}}));
  EXPECT_EQ(f.ok() ? "" : f.error(),
            "Extension `m` failed to initialize the WASI filesystem: project root `" + file + "` is not a directory");
  // Without file permissions the root is never looked at.
  auto none = WasmRunner::load_thread_local(0, "/nonexistent/project", package("mirror"));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE((*none)->canonical_project_root);
  EXPECT_EQ((*none)->runtime_key.root_text, "");
}

TEST(WasmRunner, SamePackageTwiceGivesEqualKeys) {
  // Each call reads the fixture and parses the manifest anew, so equal keys for a and b mean
  // comparison by content, not by object. Only the module id sets c apart.
  auto a = runner_for("mirror"), b = runner_for("mirror"), c = runner_for("mirror", {}, 1);
  EXPECT_TRUE(a->runtime_key == b->runtime_key);
  EXPECT_FALSE(a->runtime_key == c->runtime_key);
}

TEST(WasmRunner, InstantiationAndTransferFailures) {
  const struct {
    std::string fixture;
    // The first two rows fail while the instance is being made, the others during the call. In the
    // bounds row the result would end at 65520 + 32 = 65552, 16 bytes past the 65536 of memory. In
    // the trap row freeing the arguments fails as well, and both errors are kept, the trap first.
    std::string message;
  } rows[] = {
      {"refuse_unknown_import",
       "Extension `m` failed to instantiate WASM entry point `m.wasm`: unknown import `env::clock`"},
      {"refuse_init_error", "Extension `m` lifecycle call `qxs_init` returned an error: nope"},
      {"refuse_alloc_zero", "Extension `m` failed to allocate argument memory: `qxs_alloc` returned 0"},
      {"refuse_result_bounds", "Extension `m` result memory is out of bounds: ptr=65520, len=32, memory=65536"},
      {"refuse_trap_and_free",
       "Extension `m` call `entries` encountered a WASM trap: unreachable executed; "
       "Extension `m` failed to free argument memory: unreachable executed"},
      {"refuse_empty_result",
       "Extension `m` failed to decode the result of call `entries`: Truncated QxValueBinary data: need 1 bytes, 0 "
       "bytes remain"},
  };
  for (const auto& row : rows) {
    // All of these modules must load: an unknown import or a failing qxs_init shows only when the
    // first call instantiates the module.
    auto r = runner_for(row.fixture);
    ASSERT_TRUE(r);
    EXPECT_EQ(call_error(*r, 12, "entries", "int"), row.message) << row.fixture;
    // A failed instantiation caches nothing; a failed call keeps its instance.
    EXPECT_EQ(wasm_runtime_cached(*r), row.fixture != "refuse_unknown_import" && row.fixture != "refuse_init_error");
  }
}

TEST(WasmRunner, ArgumentAndResultLimitsAreInclusive) {
  // mirror_int(1): the arguments are 07 01000000 03 + 8 bytes = 14; the
  // envelope it returns is 00 03 + 8 bytes = 10.
  const struct {
    // The first row sets both limits to the exact sizes and must pass. Each of the others lowers
    // one limit by a single byte, which shows that the two are checked separately and which size
    // each message reports.
    uint64_t args, result;
    std::string message;
  } rows[] = {
      {14, 10, "(called)"},
      {13, 10,
       "Extension `m` failed to encode arguments for call `mirror_int`: QxValueBinary encoded size 14 exceeds the "
       "limit of 13 bytes"},
      {14, 9, "Extension `m` result memory length 10 exceeds the limit of 9"},
  };
  for (const auto& row : rows) {
    const std::string limits =
        R"({"max_args_bytes": )" + std::to_string(row.args) + R"(, "max_result_bytes": )" + std::to_string(row.result) + "}";
    auto r = runner_for("mirror", {{"limits", limits}});
    ASSERT_TRUE(r);
    EXPECT_EQ(call_error(*r, 2, "mirror_int", "int", {Value::integer(1)}), row.message) << limits;
  }
}

TEST(WasmRunner, TrapsKeepTheInstanceAndItsState) {
  for (const char* fixture : {"mirror", "mirror_command"}) {
    auto r = runner_for(fixture, {}, 7);
    ASSERT_TRUE(r);
    // The count is read as a baseline and not assumed to start at a fixed number, so only the
    // difference matters below.
    auto first = r->call_local(12, "entries", "int", {});
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(call_error(*r, 10, "boom", "null"), "Extension `m` call `boom` encountered a WASM trap: unreachable executed");
    // proc_exit in the guest must end just the call. It is reported like a trap, with the exit
    // code, and the host process carries on.
    EXPECT_EQ(call_error(*r, 16, "leave", "null"),
              "Extension `m` call `leave` encountered a WASM trap: the guest called proc_exit(3)");
    // Many traps leave nothing behind in the engine.
    for (int i = 0; i < 3000; ++i) ASSERT_FALSE(r->call_local(10, "boom", "null", {}).ok());
    auto after = r->call_local(12, "entries", "int", {});
    ASSERT_TRUE(after.ok()) << after.error();
    // The guest counts its entries, including the one that reads the count: 1 for boom, 1 for
    // leave, 3000 in the loop and 1 for this second reading make 3003. A baseline of 1 would give
    // 3004. An instance replaced after a trap would have lost the earlier count.
    EXPECT_EQ(after->as_int(), first->as_int() + 3003) << fixture;
  }
}

TEST(WasmRunner, ResultsAreCheckedAgainstTheBindings) {
  auto r = runner_for("mirror", {}, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(call_error(*r, 11, "fail", "null"), "Extension `m` call `fail` returned an error: the mirror was asked to fail");
  // Empty and null are different types for a result declared `null`, so an echoed Empty is
  // refused. The next check shows that `object` accepts the same value.
  EXPECT_EQ(call_error(*r, 5, "mirror_null", "null", {Value::empty()}),
            "WASM extension `m` call `mirror_null` returned the wrong value type: bindings require `null`, but got Empty");
  EXPECT_EQ(call_error(*r, 4, "mirror_object", "object", {Value::empty()}), "(called)");
  EXPECT_EQ(call_error(*r, 23, "foreign", "Tally"),
            "WASM extension `m` call `foreign` returned an object handle from another module");
  // The bindings declare mirror_int as returning int, but the type passed with the call is the one
  // enforced. An Int is thus refused where a `Tally` handle is asked for.
  EXPECT_EQ(call_error(*r, 2, "mirror_int", "Tally", {Value::integer(1)}),
            "WASM extension `m` call `mirror_int` must return an extension object handle for `Tally`, but got Int");
  // A type name that is neither built in nor declared under `objects` has its own refusal,
  // separate from that of a wrong value.
  EXPECT_EQ(call_error(*r, 2, "mirror_int", "Nope", {Value::integer(1)}),
            "Extension `m` return type `Nope` has no corresponding object declaration");
  auto t = r->call_local(13, "tally", "Tally", std::vector<Value>{Value::integer(4)});
  ASSERT_TRUE(t.ok()) << t.error();
  // The handle carries the module id given to runner_for, 3 here. That ties it to its module,
  // while the handle from `foreign` above is refused.
  EXPECT_EQ(t->as_ext_object().module_index, 3u);
  // A method call takes the handle as its first argument, although the bindings list no parameters
  // for `value`. It returns the 4 that tally was started with, so the object has lived on in the
  // guest between the two calls.
  auto v = r->call_local(21, "Tally.value", "int", std::vector<Value>{*t});
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->as_int(), 4);
}

TEST(WasmRunner, ThirtyThirdKeyEvictsOneInstance) {
  // A thread of its own: the cache belongs to the thread.
  std::thread([] {
    std::vector<std::shared_ptr<const WasmRunner>> runners;
    // Loading 33 runners, ids 100 to 132, fills nothing yet; an instance enters the cache with the
    // first call.
    for (uint64_t id = 0; id < 33; ++id) runners.push_back(runner_for("mirror", {}, 100 + id));
    // Loads without complaint, as its unknown import matters only at instantiation. The id 99
    // keeps it apart from the 33 others.
    auto broken = runner_for("refuse_unknown_import", {}, 99);
    // Calls all but the last runner, which brings the cache exactly to its limit of 32.
    for (size_t i = 0; i < 32; ++i) ASSERT_TRUE(runners[i]->call_local(12, "entries", "int", {}).ok());
    EXPECT_EQ(wasm_runtime_cache_size(), 32u);
    // A creation that fails evicts nothing.
    EXPECT_FALSE(broken->call_local(12, "entries", "int", {}).ok());
    size_t cached = 0;
    for (size_t i = 0; i < 32; ++i) cached += wasm_runtime_cached(*runners[i]);
    EXPECT_EQ(cached, 32u);
    // The 33rd instance goes in and one has to leave, so the size stays at 32.
    ASSERT_TRUE(runners[32]->call_local(12, "entries", "int", {}).ok());
    EXPECT_EQ(wasm_runtime_cache_size(), 32u);
    EXPECT_TRUE(wasm_runtime_cached(*runners[32]));
    cached = 0;
    for (size_t i = 0; i < 32; ++i) cached += wasm_runtime_cached(*runners[i]);
    // 31 of the first 32 plus the new one make 32. The count does not say which instance was
    // evicted, so the test holds whatever order the cache uses.
    EXPECT_EQ(cached, 31u);
  }).join();
}

}  // namespace
}  // namespace qx
