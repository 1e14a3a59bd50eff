/*
 * Checks script timers from creation to firing, cancelling and the end of their Vm. Timers are
 * created directly on the machine, and their callbacks run only while the test pumps events,
 * mostly through drain. The callbacks leave their traces in script globals, which the tests read
 * afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support.h"
#include "timer/scheduler.h"
#include "vm/vm.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using vmtest::drain;
using vmtest::global;
using vmtest::load;

// The functions a to d each add their letter to s, so s shows the order of firing. The function
// self_cancel reads a global h that the script does not set; the test has to store the timer there
// first.
constexpr const char* kCallbacks = R"(
s = ""
n = 0
fn a() { s = s + "a" }
fn b() { s = s + "b" }
fn c() { s = s + "c" }
fn d() { s = s + "d" }
fn tick(t) {
  n = n + 1
  if n == 3 {
    first = t.cancel()
    second = t.cancel()
  }
}
fn self_cancel() { r = h.cancel() }
fn leave() {
  s = s + "x"
  exit("bye")
  s = s + "y"
}
fn bad() {
  let z = 0
  s = s + (1 / z)
}
)";

// With no delay given, the argument is left out altogether, so the machine's own default applies.
Value timer(Vm& vm, const Chunk& chunk, bool repeat, const char* fn, std::optional<int64_t> delay) {
  std::vector<Value> args{global(vm, fn)};
  if (delay) args.push_back(Value::integer(*delay));
  auto t = vm.create_timer(repeat ? "set_interval" : "set_timeout", repeat, &chunk, args, 0);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().fmt());
  return t.ok() ? *t : Value();
}

TEST(VmTimers, CreationRefusals) {
  struct Row {
    const char* name;
    std::vector<Value> args;
    const char* message;
  };
  const Row rows[] = {
      {"set_timeout", {}, "set_timeout() requires a function parameter"},
      {"set_interval", {Value::string("a")}, "set_interval() first argument must be a QX function, got String"},
      {"set_timeout", {Value::integer(5), Value::integer(5)}, "set_timeout() first argument must be a QX function, got Int"},
  };
  for (const Row& r : rows) {
    Vm vm;
    // A null chunk is enough here, as each row is refused because of its arguments.
    auto t = vm.create_timer(r.name, std::string_view(r.name) == "set_interval", nullptr, r.args, 0);
    ASSERT_FALSE(t.ok()) << r.message;
    EXPECT_EQ(t.error().message, r.message);
    EXPECT_FALSE(t.error().value) << "creation errors are not catchable";
    EXPECT_TRUE(vm.timers.empty());
  }
}

TEST(VmTimers, TimeoutsFireByDelayThenCreationOrder) {
  Vm vm;
  Rc<Chunk> chunk = load(vm, kCallbacks);
  timer(vm, *chunk, false, "a", 40);
  timer(vm, *chunk, false, "b", std::nullopt);
  timer(vm, *chunk, false, "c", 40);
  timer(vm, *chunk, false, "d", -5);
  EXPECT_EQ(vm.timers.size(), 4u);
  drain(vm);
  // A missing delay and -5 both count as no wait, so b and d run first, in the order they were
  // created. Then a and c follow at 40 ms, again in creation order.
  EXPECT_EQ(global(vm, "s").to_string(), "bdac");
  EXPECT_TRUE(vm.timers.empty());
}

TEST(VmTimers, IntervalCancelledInsideItsCallbackStopsAfterThatRun) {
  Vm vm;
  Rc<Chunk> chunk = load(vm, kCallbacks);
  Value t = timer(vm, *chunk, true, "tick", 0);
  drain(vm, 3000ms);
  EXPECT_EQ(global(vm, "n").to_string(), "3");
  // The first cancel within the third run ends the interval and gives true; the second finds it
  // already cancelled.
  EXPECT_EQ(global(vm, "first").to_string(), "true");
  EXPECT_EQ(global(vm, "second").to_string(), "false");
  EXPECT_TRUE(vm.timers.empty());
  EXPECT_EQ(t.timer_state().status.load(), kTimerCancelled);
  // No further run comes later either.
  std::this_thread::sleep_for(20ms);
  vm.pump_timer_events();
  EXPECT_EQ(global(vm, "n").to_string(), "3");
}

TEST(VmTimers, CancelInsideItsOwnTimeoutIsFalse) {
  Vm vm;
  Rc<Chunk> chunk = load(vm, kCallbacks);
  // The timer cannot fire before h is set, however short its delay, because callbacks wait for the
  // drain.
  vm.globals.set("h", timer(vm, *chunk, false, "self_cancel", 1));
  drain(vm);
  // A timeout that is already running has nothing left to cancel, unlike an interval, which would
  // have run again.
  EXPECT_EQ(global(vm, "r").to_string(), "false");
}

TEST(VmTimers, CancelBeforeFiringRemovesTheTimer) {
  Vm vm;
  Rc<Chunk> chunk = load(vm, kCallbacks);
  Value t = timer(vm, *chunk, false, "a", 10);
  timer(vm, *chunk, false, "b", 30);
  auto first = vm.timer_call_method(t, "cancel", {}, 0);
  auto second = vm.timer_call_method(t, "cancel", {}, 0);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(first->as_bool());
  EXPECT_FALSE(second->as_bool());
  EXPECT_TRUE(vm.timer_call_method(t, "other", {}, 0)->is_empty());
  drain(vm);
  EXPECT_EQ(global(vm, "s").to_string(), "b");
}

TEST(VmTimers, ExitEndsOnlyTheCallback) {
  Vm vm;
  Rc<Chunk> chunk = load(vm, kCallbacks);
  timer(vm, *chunk, false, "leave", 0);
  timer(vm, *chunk, false, "a", 20);
  testing::internal::CaptureStdout();
  drain(vm);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "bye");
  // The callback stops at exit, so "y" is not added, but the later timer still runs and adds "a".
  EXPECT_EQ(global(vm, "s").to_string(), "xa");
  // Were the exit value to remain set, it would look as if the whole script had ended.
  EXPECT_FALSE(vm.exit_value);
}

TEST(VmTimers, FailingCallbackGoesToStandardErrorAndTheLoopGoesOn) {
  Vm vm;
  Rc<Chunk> chunk = load(vm, kCallbacks);
  timer(vm, *chunk, false, "bad", 0);
  timer(vm, *chunk, false, "a", 20);
  testing::internal::CaptureStderr();
  drain(vm);
  const std::string err = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(err.rfind("timeout Callback execution failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("division by zero"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
  // The division fails before the assignment, so bad leaves s untouched.
  EXPECT_EQ(global(vm, "s").to_string(), "a");
}

TEST(VmTimers, EndingTheVmCancelsItsTimers) {
  // The numbers are kept outside the block because they are checked after the machine is gone. The
  // timers stay live although their handles are dropped at once.
  std::vector<uint64_t> numbers;
  {
    Vm vm;
    Rc<Chunk> chunk = load(vm, kCallbacks);
    numbers.push_back(timer(vm, *chunk, true, "tick", 1).timer_number());
    numbers.push_back(timer(vm, *chunk, false, "a", 100000).timer_number());
    auto s = timer_state();
    ASSERT_TRUE(s.ok());
    for (uint64_t n : numbers) EXPECT_TRUE((*s)->is_live(n));
  }
  auto s = timer_state();
  for (uint64_t n : numbers) EXPECT_FALSE((*s)->is_live(n)) << n;
}

TEST(VmTimers, NextWaitFollowsTheEarliestTimerAndPendingTasks) {
  Vm vm;
  Rc<Chunk> chunk = load(vm, kCallbacks);
  EXPECT_FALSE(vm.next_timer_wait());
  Value far = timer(vm, *chunk, false, "a", 5000);
  auto w = vm.next_timer_wait();
  ASSERT_TRUE(w);
  EXPECT_GT(*w, 4000ms);
  EXPECT_LE(*w, 5000ms);
  vm.pending_tasks.emplace(1, PendingTask{Value(), TaskState::create(), nullptr});
  // With a task pending the wait is held to 200 ms, although the timer is almost 5 seconds away.
  EXPECT_EQ(vm.next_timer_wait(), std::optional<TimerClock::duration>(200ms));
  vm.pending_tasks.clear();
  // Moves the deadline into the past. An overdue timer gives a wait of 1 ms, not zero or a
  // negative time.
  vm.timers.begin()->second.deadline = TimerClock::now() - 1s;
  EXPECT_EQ(vm.next_timer_wait(), std::optional<TimerClock::duration>(1ms));
}

}  // namespace
}  // namespace qx
