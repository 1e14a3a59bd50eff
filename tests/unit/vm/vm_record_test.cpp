/*
 * Exercises the machine's own state through its public fields: what a fresh Vm holds, how call
 * scopes swap the include-once set, and what a top-level run leaves behind in output, exit value,
 * position and globals. Scripts are compiled from text and run on a local Vm, and the fields are
 * then read directly. Several tests run more than one script on the same Vm, since globals and
 * output carry over between runs. The table tests that run scripts build a new Vm for each row to
 * keep that state apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "vm/system_info.h"
#include "vm/vm.h"

namespace qx {
namespace {

using vmtest::compile;
using vmtest::run;

TEST(VmRecord, NewMachineStartsEmpty) {
  Vm vm = Vm::create();
  EXPECT_EQ(vm.base_dir, ".");
  EXPECT_FALSE(vm.exit_value);
  EXPECT_TRUE(vm.output.empty());
  EXPECT_TRUE(vm.module_stack.empty());
  EXPECT_EQ(vm.globals.size(), 0u);
  EXPECT_EQ(vm.scope_depth, 0u);
  EXPECT_EQ(vm.next_task_number, 1u);
  // The include-once set and the disposed handles exist from the start, while extensions, web
  // context and the two event channels begin unset.
  ASSERT_TRUE(vm.include_once_set);
  EXPECT_TRUE(vm.include_once_set->paths.empty());
  ASSERT_TRUE(vm.disposed_handles);
  EXPECT_FALSE(vm.extensions);
  EXPECT_FALSE(vm.web_context);
  EXPECT_FALSE(vm.timer_events);
  EXPECT_FALSE(vm.task_completions);
  EXPECT_FALSE(vm.current_span());
  EXPECT_FALSE(vm.current_function());
  EXPECT_EQ(vm.current_script_file(), ".");
  // The first machine fixed the start time and the working directory.
  EXPECT_GT(process_start_time(), 0u);
  EXPECT_FALSE(working_directory().empty());
  EXPECT_FALSE(system_info().exe_path.empty());
}

TEST(VmRecord, BaseDirIsTheDisplayFormOfTheNormalisedPath) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Empty input becomes ".", backslashes become slashes, and "." and doubled slashes vanish. In
  // "/srv//app/../x" the ".." removes "app", but a leading ".." has nothing to remove and stays.
  // Both constructors must agree.
  const Row rows[] = {
      {"", "."}, {"a/./b/", "a/b"}, {"/srv//app/../x", "/srv/x"}, {"C:\\dir\\sub", "C:/dir/sub"}, {"../up", "../up"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Vm::with_base_dir(r.in).base_dir, r.out) << r.in;
    EXPECT_EQ(Vm::with_base_dir_str(r.in).base_dir, r.out) << r.in;
  }
}

TEST(VmRecord, NestedCallScopesShareTheIncludeOnceSet) {
  Vm vm;
  Rc<PathSet> before = vm.include_once_set;
  auto outer = vm.enter_call_scope();
  ASSERT_TRUE(outer);
  // Entering the outermost scope hands the previous set to the caller and installs a new one. The
  // caller has to give it back to leave_call_scope, which is how the old set returns.
  EXPECT_EQ(outer->get(), before.get());
  EXPECT_NE(vm.include_once_set.get(), before.get());
  vm.include_once_set->paths.insert("/a.qx");
  PathSet* outer_set = vm.include_once_set.get();

  auto inner = vm.enter_call_scope();
  // An empty result means the scope was nested and nothing was swapped. Passing it back on leaving
  // therefore only lowers the depth from 2 to 1.
  EXPECT_FALSE(inner);
  EXPECT_EQ(vm.include_once_set.get(), outer_set);
  EXPECT_EQ(vm.scope_depth, 2u);
  vm.leave_call_scope(std::move(inner));
  EXPECT_EQ(vm.include_once_set.get(), outer_set);
  vm.leave_call_scope(std::move(outer));
  EXPECT_EQ(vm.scope_depth, 0u);
  EXPECT_EQ(vm.include_once_set.get(), before.get());

  // A new outermost scope starts empty; leaving too often stays at 0.
  auto again = vm.enter_call_scope();
  EXPECT_TRUE(vm.include_once_set->paths.empty());
  vm.leave_call_scope(std::move(again));
  vm.leave_call_scope(std::nullopt);
  EXPECT_EQ(vm.scope_depth, 0u);
  EXPECT_TRUE(vm.include_once_set);
}

TEST(VmRecord, FlushOutputWritesAndEmptiesTheBuffer) {
  Vm vm;
  testing::internal::CaptureStdout();
  // Flushing an empty buffer is allowed and writes nothing.
  vm.flush_output();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  vm.output = "partial\nline";
  testing::internal::CaptureStdout();
  vm.flush_output();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "partial\nline");
  EXPECT_TRUE(vm.output.empty());
}

TEST(VmRecord, TopLevelRunGivesACopyOfTheOutput) {
  Vm vm;
  vm.output = "earlier ";
  // The run appends to what the buffer already holds and returns the whole of it, "earlier "
  // included. The buffer keeps its contents, as the next line shows, so flushing remains a
  // separate step.
  EXPECT_EQ(run(vm, "print 1\nprint \"x\""), "earlier 1x");
  EXPECT_EQ(vm.output, "earlier 1x");
  EXPECT_EQ(vm.scope_depth, 0u);
  EXPECT_TRUE(vm.module_stack.empty());
}

TEST(VmRecord, ExitValueBecomesTheOutput) {
  // The exit value's text is added after what was printed before it: "a\n" and then "done". The
  // println after exit does not run, and exit() without an argument yields the text "empty".
  const std::pair<const char*, const char*> rows[] = {
      {"exit(42)", "42"},
      {"exit()", "empty"},
      {"println \"a\"\nexit(\"done\")\nprintln \"b\"", "a\ndone"},
  };
  for (const auto& [src, out] : rows) {
    Vm vm;
    EXPECT_EQ(run(vm, src), out) << src;
    // The exit value is still set after a top-level run.
    EXPECT_TRUE(vm.exit_value);
  }
}

TEST(VmRecord, UncaughtThrowBecomesAnErrorCarryingTheValue) {
  Vm vm;
  Rc<Chunk> chunk = compile("throw [1, \"two\"]");
  auto out = vm.run_top_level(chunk);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "Uncaught exception: [1,\"two\"]");
  // The thrown array is kept as a value beside the message, which holds only its text. That value
  // is what tells a throw from a failure of the machine itself.
  ASSERT_TRUE(out.error().value);
  EXPECT_TRUE(out.error().value->is_array());
  EXPECT_EQ(out.error().instruction, 0u);
  EXPECT_FALSE(out.error().function);
  ASSERT_TRUE(out.error().span);
  EXPECT_EQ(out.error().span->line, 1u);
}

TEST(VmRecord, AnErrorNamesTheFunctionItAroseIn) {
  struct Row {
    const char* src;
    const char* function;  // null: none
  };
  const Row rows[] = {
      {"fn f() { return 1 % 0 }\nf()", "f"},
      // The caller's name comes back when a nested call returns.
      {"fn g() { return 1 }\nfn f() {\n  g()\n  return 1 % 0\n}\nf()", "f"},
      {"fn g() { return 1 % 0 }\nfn f() { return g() }\nf()", "g"},
      // Back at the top level after a call: no function.
      {"fn f() { return 1 }\nf()\nlet x = 1 % 0", nullptr},
      // A function without a name runs as no function.
      {"let h = fn() { return 1 % 0 }\nh()", nullptr},
      {"fn f() { let h = fn() { return 1 % 0 }\n  return h() }\nf()", nullptr},
      {"class C {\n  pub m() { return 1 % 0 }\n}\nC::new().m()", "m"},
  };
  for (const Row& row : rows) {
    Vm vm;
    auto out = vm.run_top_level(compile(row.src));
    ASSERT_FALSE(out.ok()) << row.src;
    EXPECT_EQ(out.error().message, "modulo by zero") << row.src;
    if (row.function) {
      ASSERT_TRUE(out.error().function) << row.src;
      EXPECT_EQ(*out.error().function, row.function) << row.src;
    } else {
      EXPECT_FALSE(out.error().function) << row.src;
    }
    // The failing run stopped inside a function in most rows, yet the machine must not go on
    // reporting that function once the run is over.
    EXPECT_FALSE(vm.current_function()) << row.src;
  }
}

// The cells a call made or shared for its variables are released when it
// returns: afterwards the array is held by its global alone, as before.
TEST(VmRecord, ACallReleasesTheCellsOfItsCapturedVariables) {
  // Each body runs after "let g = [1, 2]", so g is the array whose references are counted. A
  // captured variable that outlived its call would still hold the array and raise the count.
  const char* const rows[] = {
      "fn f() {\n  let a = g\n  let c = () -> a\n  return 0\n}\nf()\nf()",
      "fn f(p) {\n  let c = () -> p\n  return 0\n}\nf(g)",
      "fn f() {\n  let a = g\n  let c = () -> a\n  return c().len()\n}\nf()",
      // The closures' calls share the outer call's cells.
      "fn f() {\n  let a = g\n  let c = () -> a.len()\n  let e = () -> c() + 1\n  return e() + c()\n}\nf()",
      // Callbacks of array methods: one frame serves every element's call.
      "fn f() {\n  return [1, 2, 3].map(x -> {\n    let a = g\n    let c = () -> a\n    return x\n  })\n}\nf()",
      "fn f() {\n  let a = g\n  return [1, 2, 3].map(x -> a.len() + x)\n}\nf()",
      "fn f() {\n  return [1, 2].filter(x -> {\n    let a = g\n    let c = () -> a\n    return c().len() > x\n  })\n}\nf()",
      // A call without captures, for comparison.
      "fn f() {\n  let a = g\n  return a.len()\n}\nf()",
  };
  // Gives the number of references to g's array after the run, read while the machine is still
  // alive. The chunk is a temporary and is already released by then.
  auto held = [](const std::string& body) -> uint32_t {
    Vm vm;
    auto out = vm.run_top_level(compile("let g = [1, 2]\n" + body));
    EXPECT_TRUE(out.ok()) << body;
    const Value* g = vm.globals.get("g");
    if (!g || !g->is_array()) {
      ADD_FAILURE() << "no array g after " << body;
      return 0;
    }
    return g->as_array().ref_count();
  };
  // The empty body gives the baseline, so the test does not depend on how many references a plain
  // global accounts for.
  const uint32_t alone = held("");
  // The helper returns 0 when it finds no array. Without this check, a failed baseline could equal
  // failed rows.
  ASSERT_GT(alone, 0u);
  for (const char* row : rows) EXPECT_EQ(held(row), alone) << row;
}

TEST(VmRecord, PositionOutlivesTheChunkAfterTheRun) {
  Vm vm;
  {
    Rc<Chunk> chunk = compile("let a = 1\nlet b = a % 0");
    ASSERT_FALSE(vm.run_top_level(chunk).ok());
  }
  // The chunk is gone; the position was kept as a copy when the scope ended.
  std::optional<InstrSpan> span = vm.current_span();
  ASSERT_TRUE(span);
  EXPECT_EQ(span->file, "test.qx");
  EXPECT_EQ(span->line, 2u);
  // Columns count from 1: in "let b = a % 0" the percent sign is the 11th character.
  EXPECT_EQ(span->column, 11u);
}

TEST(VmRecord, WithoutExtensionsInstallSucceedsAndKeepsNoManager) {
  Vm vm;
  EXPECT_TRUE(vm.install_extensions().ok());
  EXPECT_FALSE(vm.extensions);
}

TEST(VmRecord, ExtensionEntriesArePublishedAsConstantsUntilAConflict) {
  struct Row {
    const char* taken;  // the name that conflicts
    bool as_global;
  };
  // The first three names are taken in a new machine without being set here; the last one is made
  // a global by the test.
  const Row rows[] = {{"echo", false}, {"Math", false}, {"JSON_PRETTY", false}, {"existing", true}};
  for (const Row& r : rows) {
    Vm vm;
    if (r.as_global) vm.globals.set(r.taken, Value::integer(1));
    // The conflict is placed in the middle to show both sides of it: the entry before it stays
    // published, and the one after it is not reached.
    std::vector<ExtensionEntryInfo> entries = {{"first_entry", 2, 9}, {r.taken, 2, 10}, {"never", 2, 11}};
    auto res = vm.publish_extension_entries(entries);
    ASSERT_FALSE(res.ok()) << r.taken;
    EXPECT_EQ(res.error(), "extension entry `" + std::string(r.taken) + "` conflicts with the current global name");
    ASSERT_TRUE(vm.globals.get("first_entry"));
    EXPECT_TRUE(vm.globals.get("first_entry")->is(Kind::ExtensionFunction));
    EXPECT_TRUE(vm.globals.is_constant("first_entry"));
    EXPECT_FALSE(vm.globals.get("never"));
  }
  // A published entry is a constant: a script cannot reassign it.
  Vm vm;
  std::vector<ExtensionEntryInfo> entries = {{"ext_call", 0, 1}};
  ASSERT_TRUE(vm.publish_extension_entries(entries).ok());
  EXPECT_EQ(run(vm, "ext_call = 1").substr(0, 7), "ERROR: ");
  // The script can be run a second time with the same outcome because the refused assignment left
  // the constant in place.
  EXPECT_NE(run(vm, "ext_call = 1").find("constant `ext_call` cannot be reassigned"), std::string::npos);
  // The first publication took the name, so publishing the same entry again is itself a conflict.
  EXPECT_FALSE(vm.publish_extension_entries(entries).ok());
}

TEST(VmRecord, GlobalFunctionsReadBackBoundToTheirProgram) {
  Vm vm;
  ASSERT_EQ(run(vm, "fn twice(x) { return x * 2 }\nplain = 3"), "");
  std::optional<Value> f = vm.get_global("twice");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is(Kind::ProgramFunction));
  // An index of 0 means something only together with the program it belongs to, which is why the
  // function has to come back bound.
  EXPECT_EQ(f->function_index(), 0u);
  // The calling chunk is empty, so the function's code can only come from the program it is bound
  // to. Calling it with 21 gives 42.
  Rc<Chunk> caller = Chunk::create();
  auto r = vm.call_callable(*caller, *f, {Value::integer(21)}, 0);
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->as_int(), 42);
  ASSERT_TRUE(vm.get_global("plain"));
  EXPECT_EQ(vm.get_global("plain")->as_int(), 3);
  EXPECT_FALSE(vm.get_global("missing"));
  // Reassigning the name to a non-function forgets the program.
  ASSERT_EQ(run(vm, "twice = 5"), "");
  EXPECT_FALSE(vm.globals.function_program("twice"));
  EXPECT_TRUE(vm.get_global("twice")->is_int());
}

}  // namespace
}  // namespace qx
