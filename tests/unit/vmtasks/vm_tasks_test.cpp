/*
 * Runs script functions as tasks on worker threads and checks how their outcomes come back to the
 * Vm that started them. A task begins with builtin_task; its result is then fetched by await,
 * task_all or task_race, or delivered to an on_done callback. Callbacks run only when the Vm's
 * completions are pumped, which drain does until no timer or pending task is left. The script
 * source below supplies the functions, and its globals g and s serve as the observable state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support.h"
#include "task/executor.h"
#include "vm/vm.h"

namespace qx {
namespace {

using vmtest::drain;
using vmtest::global;
using vmtest::load;

// The globals g and s show where a change landed. The function record appends kind, ":", value,
// error and ";" to s, so a finished add(1, 2) leaves "success:3;" there.
constexpr const char* kFunctions = R"(
g = 10
s = ""
fn add(a, b) { return a + b }
fn bump() {
  g = g + 1
  return g
}
fn boom(v) { throw v }
fn fail() {
  let z = 0
  return 1 / z
}
fn nested(v) {
  let inner = (x) -> { return [x, v] }
  return inner(g)
}
fn record(value, error, kind) { s = s + kind + ":" + value + error + ";" }
)";

// The machine is declared before the chunk because members are initialised in that order and load
// runs the source in vm. The chunk stays held for as long as the tests pass its raw pointer to the
// machine.
struct Fixture {
  Vm vm;
  Rc<Chunk> chunk = load(vm, kFunctions);

  Result<Value, VmError> task(const char* fn, std::vector<Value> args = {}) {
    // The function to run goes in front: builtin_task takes it as the first argument and the
    // task's own arguments after it.
    args.insert(args.begin(), global(vm, fn));
    return vm.builtin_task(chunk.get(), args, 0);
  }
  // A failed start is recorded and gives an empty Value, because a fatal ASSERT cannot be used in
  // a function that returns a value.
  Value started(const char* fn, std::vector<Value> args = {}) {
    auto t = task(fn, std::move(args));
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().fmt());
    return t.ok() ? *t : Value();
  }
  Result<Value, VmError> call(const Value& t, std::string_view method, std::vector<Value> args = {}) {
    return vm.task_call_method(chunk.get(), t, method, args, 0);
  }
};

TEST(VmTasks, AwaitGivesTheReturnedValue) {
  Fixture f;
  Value t = f.started("add", {Value::integer(2), Value::integer(3)});
  auto r = f.call(t, "await");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  EXPECT_EQ(r->to_string(), "5");
  // Awaiting does not use up the result: the handle still answers done and result afterwards. An
  // unknown method name gives an empty value, not an error.
  EXPECT_TRUE(f.call(t, "done")->as_bool());
  EXPECT_EQ(f.call(t, "result")->to_string(), "5");
  EXPECT_TRUE(f.call(t, "unknown")->is_empty());
}

TEST(VmTasks, TheTaskWorksOnCopiesOfGlobalsAndClosures) {
  Fixture f;
  auto r = f.call(f.started("bump"), "await");
  ASSERT_TRUE(r.ok()) << r.error().fmt();
  // The task counts its own copy of g from 10 to 11, while the machine's g stays at 10.
  EXPECT_EQ(r->to_string(), "11");
  EXPECT_EQ(global(f.vm, "g").to_string(), "10");
  auto n = f.call(f.started("nested", {Value::string("v")}), "await");
  ASSERT_TRUE(n.ok()) << n.error().fmt();
  // The closure inside the task sees both the copied global g, 10, and the argument v that it
  // captured.
  EXPECT_EQ(n->to_string(), "[10,\"v\"]");
}

TEST(VmTasks, OutcomesAsAwaitSeesThem) {
  Fixture f;
  auto thrown = f.call(f.started("boom", {Value::string("bad")}), "await");
  ASSERT_FALSE(thrown.ok());
  ASSERT_TRUE(thrown.error().value) << "a thrown value stays catchable";
  EXPECT_EQ(thrown.error().value->to_string(), "bad");
  EXPECT_EQ(thrown.error().message, "Uncaught exception: bad");
  auto failed = f.call(f.started("fail"), "await");
  ASSERT_FALSE(failed.ok());
  // Only a throw carries a value. A failure such as a division by zero comes back as a message
  // alone.
  EXPECT_FALSE(failed.error().value);
  EXPECT_NE(failed.error().message.find("division by zero"), std::string::npos) << failed.error().message;
}

TEST(VmTasks, Refusals) {
  Fixture f;
  Value cyclic = Value::array({Value::integer(1)});
  // Copies of an array Value share the same items, so this makes the array contain itself.
  cyclic.as_array().items.push_back(cyclic);
  Value deep = Value::integer(0);
  // Wraps 0 in 130 arrays, just past the snapshot limit of 128 levels.
  for (int i = 0; i < 130; ++i) deep = Value::array({deep});
  struct Row {
    std::vector<Value> args;
    const char* message;
  };
  // Argument numbers in the messages leave out the function: the cyclic array directly after it is
  // argument 1, and the deep one after the integer is argument 2.
  const Row rows[] = {
      {{}, "task() requires a function parameter"},
      {{Value::string("add")}, "task() first argument must be a QX function, got String"},
      {{global(f.vm, "add"), cyclic},
       "Task argument 1 cannot be snapshotted: Task snapshots do not support circular array references"},
      {{global(f.vm, "add"), Value::integer(1), deep},
       "Task argument 2 cannot be snapshotted: The task snapshot recursion depth exceeds 128"},
  };
  for (const Row& r : rows) {
    auto t = f.vm.builtin_task(f.chunk.get(), r.args, 0);
    ASSERT_FALSE(t.ok()) << r.message;
    EXPECT_EQ(t.error().message, r.message);
  }
  cyclic.as_array().items.clear();  // let the cycle go
}

TEST(VmTasks, TaskAllReportsTheFirstFailureInArrayOrder) {
  Fixture f;
  auto all = f.vm.builtin_task_all(
      std::vector<Value>{Value::array({f.started("add", {Value::integer(1), Value::integer(2)}), f.started("bump")})},
      0);
  ASSERT_TRUE(all.ok()) << all.error().fmt();
  // Results keep the order of the array, whichever task ends first: 1 + 2 is 3, and bump gives 10
  // + 1.
  EXPECT_EQ(all->to_string(), "[3,11]");
  auto mixed = f.vm.builtin_task_all(
      std::vector<Value>{Value::array({f.started("add", {Value::integer(1), Value::integer(2)}), f.started("fail"),
                                       f.started("boom", {Value::string("x")})})},
      0);
  ASSERT_FALSE(mixed.ok());
  // Both fail and boom go wrong, and either may finish first. The missing value shows that the one
  // at the lower index was reported.
  EXPECT_FALSE(mixed.error().value) << "the failure comes first, not the throw";
  EXPECT_EQ(f.vm.builtin_task_all(std::vector<Value>{Value::array({})}, 0)->to_string(), "[]");
}

TEST(VmTasks, TaskArrayRefusals) {
  Fixture f;
  struct Row {
    std::vector<Value> args;
    const char* all;
    const char* race;
  };
  // The last row puts a real task at index 0, so the check has to go on past the first item.
  // Indexes in the message count from 0.
  const Row rows[] = {
      {{}, "task_all() requires a Task array parameter", "task_race() requires a Task array parameter"},
      {{Value::integer(1)}, "task_all() argument must be an array, got Int",
       "task_race() argument must be an array, got Int"},
      {{Value::array({f.started("bump"), Value::string("t")})}, "task_all() item at index 1 must be a Task, got String",
       "task_race() item at index 1 must be a Task, got String"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(f.vm.builtin_task_all(r.args, 0).error().message, r.all);
    EXPECT_EQ(f.vm.builtin_task_race(r.args, 0).error().message, r.race);
  }
}

TEST(VmTasks, TaskRaceGivesAFinishedTasksResult) {
  Fixture f;
  EXPECT_TRUE(f.vm.builtin_task_race(std::vector<Value>{Value::array({})}, 0)->is_empty());
  // Either task may win, so both sums are accepted. The rounds repeat the race to give different
  // finishing orders a chance.
  for (int round = 0; round < 20; ++round) {
    auto r = f.vm.builtin_task_race(
        std::vector<Value>{Value::array({f.started("add", {Value::integer(1), Value::integer(1)}),
                                         f.started("add", {Value::integer(2), Value::integer(2)})})},
        0);
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_TRUE(r->to_string() == "2" || r->to_string() == "4") << r->to_string();
  }
}

TEST(VmTasks, OnDoneReceivesTheThreeOutcomeForms) {
  Fixture f;
  Value cb = global(f.vm, "record");
  Value ok = f.started("add", {Value::integer(1), Value::integer(2)});
  ASSERT_TRUE(f.call(ok, "await").ok());  // done before registration: still runs on the next pass
  for (Value t : {ok, f.started("boom", {Value::string("B")}), f.started("fail")}) {
    auto r = f.call(t, "on_done", {cb});
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    EXPECT_EQ(r->identity(), t.identity()) << "on_done returns the same Task";
  }
  // The task that was already awaited is pending too: on_done only registers the callback, and
  // nothing runs before the drain.
  EXPECT_EQ(f.vm.pending_tasks.size(), 3u);
  testing::internal::CaptureStdout();
  drain(f.vm);
  testing::internal::GetCapturedStdout();
  const std::string s = global(f.vm, "s").to_string();
  // The pieces are searched for one by one because the order in which the callbacks run is not
  // fixed.
  EXPECT_NE(s.find("success:3;"), std::string::npos) << s;
  EXPECT_NE(s.find("throw:B;"), std::string::npos) << s;
  EXPECT_NE(s.find("failed:"), std::string::npos) << s;
  EXPECT_NE(s.find("division by zero"), std::string::npos) << s;
}

TEST(VmTasks, OnDoneRefusals) {
  Fixture f;
  Value t = f.started("bump");
  EXPECT_EQ(f.call(t, "on_done").error().message, "Task.on_done() requires a function parameter");
  EXPECT_EQ(f.call(t, "on_done", {Value::integer(3)}).error().message,
            "Task.on_done() argument must be a QX function, got Int");
  // Fills the table to its limit by hand, with entries that belong to no running task, so that the
  // next registration is the one refused.
  for (uint64_t i = 1; i <= 1024; ++i) f.vm.pending_tasks.emplace(i, PendingTask{Value(), TaskState::create(), nullptr});
  EXPECT_EQ(f.call(t, "on_done", {global(f.vm, "record")}).error().message,
            "The number of task completion callbacks exceeds 1024");
  f.vm.pending_tasks.clear();
}

// Many tasks, races, completion callbacks and timers at once: the worker
// threads and "qx-timer" run against one Vm (a ThreadSanitizer target).
TEST(VmTasks, StressTasksRacesCallbacksAndTimers) {
  Fixture f;
  Value cb = global(f.vm, "record");
  std::vector<Value> tasks;
  for (int i = 0; i < 200; ++i) {
    Value t = f.started("add", {Value::integer(i), Value::integer(1)});
    // The helper has already recorded the failure, so the test just stops.
    if (t.is_empty()) return;
    tasks.push_back(t);
    if (i % 2 == 0) {
      ASSERT_TRUE(f.call(t, "on_done", {cb}).ok());
    }
    if (i % 20 == 0) {
      // Ten timers are made, for i = 0, 20 up to 180, with delays between 0 and 6 ms.
      std::vector<Value> args{global(f.vm, "bump"), Value::integer(i % 7)};
      ASSERT_TRUE(f.vm.create_timer("set_timeout", false, f.chunk.get(), args, 0).ok());
    }
    if (i % 10 == 9) {
      // The first race comes at i = 9, when ten tasks exist, so the last five can be taken.
      auto r = f.vm.builtin_task_race(std::vector<Value>{Value::array(std::vector<Value>(tasks.end() - 5, tasks.end()))}, 0);
      ASSERT_TRUE(r.ok()) << r.error().fmt();
    }
    // Pumping on each round lets callbacks run while later tasks are still being started.
    f.vm.pump_task_completions();
  }
  // The callbacks must all have run before s is read below.
  drain(f.vm);
  auto all = f.vm.builtin_task_all(std::vector<Value>{Value::array(tasks)}, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->as_array().size(), 200u);
  const std::string s = global(f.vm, "s").to_string();
  size_t count = 0;
  for (size_t p = s.find("success:"); p != std::string::npos; p = s.find("success:", p + 1)) ++count;
  // Every second task of the 200 has a callback, and each of those appends "success:" once.
  EXPECT_EQ(count, 100u);
}

}  // namespace
}  // namespace qx
