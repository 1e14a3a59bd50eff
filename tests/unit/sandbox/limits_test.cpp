// The limits an untrusted run is held to: the step budget (backward jumps and
// calls) and the sandbox that keeps a script away from time, the terminal,
// script files, tasks and timers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support.h"
#include "vm/vm.h"

namespace qx {
namespace {

// The message must come in a result that starts with the error prefix; `rfind` with position 0
// looks at the start only. A program that merely prints the same words does not count as having
// run out.
bool ran_out(const std::string& result) {
  return result.rfind("ERROR: ", 0) == 0 && result.find(Vm::kStepBudgetMessage) != std::string::npos;
}

// A new machine for each run means that no steps spent earlier can affect the result.
std::string run_with_budget(uint64_t steps, const std::string& source) {
  Vm vm;
  vm.set_step_budget(steps);
  return vmtest::run(vm, source);
}

TEST(StepBudget, UnsetMeansNoLimit) {
  Vm vm;
  EXPECT_FALSE(vm.has_step_budget());
  EXPECT_EQ(vmtest::run(vm, "let n = 0\nwhile n < 100000 { n = n + 1 }\nprint n\n"), "100000");
}

TEST(StepBudget, LoopsAndCallsSpendSteps) {
  // A loop spends one step per pass back to its condition, a call one step.
  const std::string loop = "let n = 0\nwhile n < 50 { n = n + 1 }\nprint n\n";
  const std::string calls = "fn f() { return 1 }\nlet s = f() + f() + f() + f() + f() + f() + f() + f()\nprint s\n";
  // The loop makes 50 passes and the second program 8 calls. The budgets lie clearly above or
  // below these numbers, so a few extra steps would not upset the rows. A budget of 0 is a real
  // limit that stops the loop, not a way to say "unlimited".
  struct Case {
    uint64_t steps;
    const std::string* source;
    bool exhausted;
  } cases[] = {
      {1000, &loop, false}, {60, &loop, false}, {40, &loop, true}, {0, &loop, true},
      {20, &calls, false},  {5, &calls, true},
  };
  for (const Case& c : cases) {
    const std::string result = run_with_budget(c.steps, *c.source);
    EXPECT_EQ(ran_out(result), c.exhausted) << c.steps << " steps: " << result;
    if (!c.exhausted) {
      // Comparing the pointers tells which program ran: the loop prints 50, the calls add up to 8.
      EXPECT_EQ(result, c.source == &loop ? "50" : "8");
    }
  }
}

TEST(StepBudget, EndlessProgramsEnd) {
  // Covers a bare loop, recursion, a loop inside a call, a range far longer than the budget, and a
  // loop started through eval.
  const char* endless[] = {
      "while true {}\n",
      "fn f(n) { return f(n) }\nf(0)\n",
      "fn f(n) { while true { n = n + 1 } }\nf(0)\n",
      "for i in 0..1000000000 { }\n",
      "eval(\"while true {}\")\n",
  };
  for (const char* source : endless) {
    const auto start = std::chrono::steady_clock::now();
    const std::string result = run_with_budget(5000, source);
    // Endless recursion may reach the call depth limit before its steps are used up, so either
    // ending is accepted.
    EXPECT_TRUE(ran_out(result) || result.find("call depth") != std::string::npos) << source << result;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << source;
  }
}

TEST(StepBudget, TryDoesNotCatchTheEnd) {
  // If the error could be caught, a script could go on after its budget is gone. Neither the
  // handler nor the statement after the try may print.
  const std::string result = run_with_budget(100, "try { while true {} } catch e { print \"caught\" }\nprint \"after\"\n");
  EXPECT_TRUE(ran_out(result)) << result;
  EXPECT_EQ(result.find("caught"), std::string::npos) << result;
  EXPECT_EQ(result.find("after"), std::string::npos) << result;
}

TEST(StepBudget, TemplateTagsSpendTheCallersSteps) {
  // One rendering takes about 60 steps inside its tag; each tag runs in a
  // child machine that must draw on the same budget.
  const std::string once = "let t = `${\nlet n = 0\nwhile n < 60 { n = n + 1 }\nreturn n\n}$`\nprint t\n";
  EXPECT_EQ(run_with_budget(100, once), "60");
  const std::string twice = "let i = 0\nwhile i < 2 {\n  let t = `${\nlet n = 0\nwhile n < 60 { n = n + 1 }\nreturn n\n}$`\n  i = i + 1\n}\n";
  // Two tags need about 120 steps together. If each child machine had its own 100 steps, both
  // would finish and this line would fail. The next line shows that the program does end with
  // enough steps.
  EXPECT_TRUE(ran_out(run_with_budget(100, twice)));
  EXPECT_FALSE(ran_out(run_with_budget(1000, twice)));
}

TEST(Sandbox, RefusesWhatReachesOutside) {
  const char* refused[] = {
      "sleep(100000)", "pause()",          "include(\"other.qx\")", "include_once(\"other.qx\")",
      "set_timeout(fn() {}, 1000000)", "set_interval(fn() {}, 1)", "task(fn() { return 1 })",
  };
  for (const char* call : refused) {
    Vm vm;
    vm.sandboxed = true;
    const auto start = std::chrono::steady_clock::now();
    const std::string result = vmtest::run(vm, std::string(call) + "\nprint \"after\"\n");
    EXPECT_NE(result.find("is not available in a sandboxed run"), std::string::npos) << call << ": " << result;
    EXPECT_EQ(result.find("after"), std::string::npos) << call;
    // The refusal must come before anything is queued; a timer or task left behind could still run
    // later.
    EXPECT_TRUE(vm.timers.empty() && vm.pending_tasks.empty()) << call;
    // Catches a refusal that is reported only after the wait has taken place.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << call;
  }
}

TEST(Sandbox, OtherBuiltinsStillWork) {
  Vm vm;
  vm.sandboxed = true;
  EXPECT_EQ(vmtest::run(vm, "print json([1, \"a\"]) + \" \" + type(1) + \" \" + eval(\"return 2 + 3\")\n"),
            "[1,\"a\"] Int 5");
  // A machine that never sets `sandboxed` may sleep, so the refusals above come from the flag and
  // not from a missing builtin.
  Vm plain;
  EXPECT_EQ(vmtest::run(plain, "sleep(1)\nprint \"slept\"\n"), "slept");
}

}  // namespace
}  // namespace qx
