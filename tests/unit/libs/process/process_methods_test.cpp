// Process values through the dispatcher, as a script's calls reach them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libs/library_test.h"
#include "task/env_overrides.h"
#include "vm/vm.h"
#include "vm/web_response.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// As the runtime's entry does: a write to an exited child is an error, not death.
const bool kPipeSignalIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// A failed construction is recorded by the expectation and gives an Empty value, so the caller
// carries on and fails at its own comparison.
Value make_process(Vm& vm, const char* program) {
  Result<Value, VmError> v = vm.call_builtin(nullptr, "process", std::vector<Value>{Value::string(program)}, 0);
  EXPECT_TRUE(v.ok());
  return v.ok() ? v.value() : Value();
}

// Nothing runs yet: `args` gives back a process value that holds the command, and the child starts
// with `child`, `status` or `output`.
Value sh(Vm& vm, const std::string& script) {
  return libtest::call(vm, make_process(vm, "sh"), "args",
                       {Value::array({Value::string("-c"), Value::string(script)})})
      .value;
}

// Failures come back as text that begins with `ERROR: `, so one string comparison covers both the
// answer and the refusal.
std::string text(Vm& vm, const Value& p, const char* method, std::vector<Value> args = {}) {
  return libtest::call_text(vm, p, method, std::move(args));
}

// The count includes the descriptor that opendir itself holds. Every count has that same extra
// one, so two counts can still be compared.
size_t open_descriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Reader threads of earlier children close their ends a moment after those
// children end: wait until the count holds still.
size_t settled_descriptors() {
  size_t n = open_descriptors();
  // Two equal counts 20 ms apart end the wait. The cap of 200 rounds, about 4 seconds of sleep,
  // stops a count that keeps moving from hanging the test.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(20ms);
    const size_t again = open_descriptors();
    if (again == n) break;
    n = again;
  }
  return n;
}

// Reads a child's stdout until the stream is done; the last answer.
std::string drain(Vm& vm, const Value& child, std::string* all = nullptr) {
  for (int i = 0; i < 1000; ++i) {
    libtest::CallOutcome r = libtest::call(vm, child, "stdout_read");
    if (!r.ok) return "ERROR: " + r.message;
    // An Empty read may be no more than a time-out. The stream is done only when the child has
    // also ended, for which try_wait no longer answers the empty text, and the reader thread has
    // marked the stream closed.
    if (r.value.is(Kind::Empty) && libtest::call_text(vm, child, "try_wait") != "" &&
        libtest::call(vm, child, "stdout").value.as_object().find("closed")->as_bool())
      return "";
    if (all && !r.value.is(Kind::Empty)) *all += r.value.to_string();
  }
  // Reached when the end never shows up within the 1000 rounds; the odd text makes the caller's
  // comparison fail instead of looping forever.
  return "gave up";
}

TEST(ProcessMethods, ArgumentAndStartMessages) {
  Vm vm;
  const Value p = make_process(vm, "sh");
  struct Row {
    Value receiver;
    const char* method;
    std::vector<Value> args;
    const char* message;
  };
  // The rows hold pointers into this string, so it has to outlive them.
  const std::string limit_word = "ERROR: the byte count for process.pipe_limit() must be a positive integer";
  // A limit given as text has to be digits throughout, with at most a leading plus: an exponent or
  // a leading space is refused, and so is 99999999999999999999, which is beyond 64 bits. Zero is a
  // well-formed number and therefore gets a message of its own. A missing program shows up only
  // when the process is started, which is why `nope` can be constructed.
  const Row rows[] = {
      {p, "pipe_limit", {}, "ERROR: process.pipe_limit() is missing the byte count argument"},
      {p, "pipe_limit", {Value::string("1e3")}, limit_word.c_str()},
      {p, "pipe_limit", {Value::string(" 5")}, limit_word.c_str()},
      {p, "pipe_limit", {Value::integer(-3)}, limit_word.c_str()},
      {p, "pipe_limit", {Value::floating(1.5)}, limit_word.c_str()},
      {p, "pipe_limit", {Value::string("99999999999999999999")}, limit_word.c_str()},
      {p, "pipe_limit", {Value::integer(0)}, "ERROR: the byte count for process.pipe_limit() must be greater than 0"},
      {p, "env", {}, "ERROR: process.env() is missing the variable name"},
      {p, "x", {}, "ERROR: process library has no `x` method"},
      {p, "current_dir", {Value::string("")}, "ERROR: process.current_dir() requires a path argument"},
      {make_process(vm, "nope"), "status", {}, "ERROR: failed to execute process `nope`: No such file or directory (os error 2)"},
      {make_process(vm, "nope"), "output", {}, "ERROR: failed to execute process `nope`: No such file or directory (os error 2)"},
      {make_process(vm, "nope"), "child", {}, "ERROR: failed to spawn process `nope`: No such file or directory (os error 2)"},
      {make_process(vm, "/etc/passwd"), "status", {}, "ERROR: failed to execute process `/etc/passwd`: Permission denied (os error 13)"},
      // A name no child could be given fails where it is set, not at the start.
      {p, "env", {Value::string("A=B"), Value::string("c")},
       "ERROR: environment variable name `A=B` is empty or contains `=`"},
      {libtest::call(vm, p, "arg", {Value::string(std::string("a\0b", 3))}).value, "status", {},
       "ERROR: failed to execute process `sh`: nul byte found in provided data"},
  };
  for (const Row& r : rows) EXPECT_EQ(text(vm, r.receiver, r.method, r.args), r.message) << r.method;
  // Asking the result for its program shows that the accepted call gives back a usable process
  // value.
  EXPECT_EQ(text(vm, libtest::call(vm, p, "pipe_limit", {Value::string("+10")}).value, "get_program"), "sh");
}

TEST(ProcessMethods, WebRequestsRefuseTheBlockingOperationsOnly) {
  Vm vm;
  const Value p = make_process(vm, "true");
  // The context is set after the process value is made; from here on the dispatcher treats each
  // call as part of a web request.
  vm.web_context = std::make_shared<WebResponseControl>();
  for (const char* m : {"status", "output", "child", "wait"})
    EXPECT_EQ(text(vm, p, m), std::string("ERROR: process.") + m +
                                  "() cannot perform blocking or forking process operations in the context of a web request");
  // With no child started, these two have nothing to act on and answer at once, so the web context
  // does not refuse them. `wait` is refused above even though it has no child either.
  EXPECT_EQ(text(vm, p, "kill"), "false");
  EXPECT_EQ(text(vm, p, "stdout_read"), "");
  EXPECT_EQ(text(vm, libtest::call(vm, p, "arg", {Value::integer(1)}).value, "get_args"), "[\"1\"]");
}

TEST(ProcessMethods, PipeLimitAgainstTheReadChunk) {
  Vm vm;
  // The script prints 11 bytes, one more than the limit of 10.
  const Value small = libtest::call(vm, sh(vm, "printf 12345678901"), "pipe_limit", {Value::integer(10)}).value;
  // The default read chunk of 8192 is larger than the limit of 10, so the pair is refused until
  // the chunk is lowered below.
  EXPECT_EQ(text(vm, small, "child"),
            "ERROR: QX_PROCESS_PIPE_READ_CHUNK cannot be greater than QX_PROCESS_PIPE_LIMIT");

  // With chunks of 4 the unread bytes grow to 4, then 8, and the last 3 would make 11, which is
  // over the limit. Nothing may be read before the stream closes, because a read would free room
  // and the overflow might not happen.
  ASSERT_TRUE(env_override_write("QX_PROCESS_PIPE_READ_CHUNK", EnvOverride("4")).ok());
  const Value child = libtest::call(vm, small, "child").value;
  EXPECT_EQ(text(vm, child, "wait"), "0");
  // The child has ended but its reader thread may still be reading: only
  // when the stream is closed has all of the output arrived unread.
  for (int i = 0; i < 1000 && !libtest::call(vm, child, "stdout").value.as_object().find("closed")->as_bool(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(drain(vm, child),
            "ERROR: process stdout unread output exceeds the QX_PROCESS_PIPE_LIMIT limit of 10 bytes");
  EXPECT_EQ(libtest::call(vm, child, "stdout").value.as_object().find("overflow")->to_string(), "true");

  // The process has its own limit of 10, yet the malformed variable is still parsed and reported.
  ASSERT_TRUE(env_override_write("QX_PROCESS_PIPE_LIMIT", EnvOverride("5 ")).ok());
  EXPECT_EQ(text(vm, small, "child"), "ERROR: QX_PROCESS_PIPE_LIMIT must be a non-negative integer");
  // An override without a value leaves the variable unset, so later tests get the defaults again.
  ASSERT_TRUE(env_override_write("QX_PROCESS_PIPE_LIMIT", EnvOverride()).ok());
  ASSERT_TRUE(env_override_write("QX_PROCESS_PIPE_READ_CHUNK", EnvOverride()).ok());
}

TEST(ProcessMethods, ReadTimeOuts) {
  Vm vm;
  struct Row {
    const char* timeout;  // null: the default of 100 ms
    std::chrono::milliseconds at_least, below;
  };
  // The lower bounds sit 10 ms under the time-out to allow for timer rounding, and the upper ones
  // are wide for a busy machine. A time-out of 0 must not wait at all, so its upper bound lies
  // below the default of 100 ms.
  const Row rows[] = {{nullptr, 90ms, 2000ms}, {"0", 0ms, 80ms}, {"300", 290ms, 2000ms}};
  for (const Row& r : rows) {
    // Written before the child starts, because the reader made for a child carries its own
    // time-out.
    ASSERT_TRUE(env_override_write("QX_PROCESS_PIPE_TIMEOUT_MS", r.timeout ? EnvOverride(r.timeout) : EnvOverride()).ok());
    const Value child = libtest::call(vm, sh(vm, "sleep 5"), "child").value;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(text(vm, child, "stdout_read"), "");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, r.at_least) << (r.timeout ? r.timeout : "default");
    EXPECT_LT(took, r.below) << (r.timeout ? r.timeout : "default");
    // Without the kill, each row would leave a child sleeping for 5 seconds. A child ended by a
    // signal has no exit code, and wait reports -1 for it.
    EXPECT_EQ(text(vm, child, "kill"), "true");
    EXPECT_EQ(text(vm, child, "wait"), "-1");
  }
  ASSERT_TRUE(env_override_write("QX_PROCESS_PIPE_TIMEOUT_MS", EnvOverride()).ok());
}

TEST(ProcessMethods, SuspendAndResumeAreRefusedWhileRunning) {
  Vm vm;
  const Value p = sh(vm, "sleep 5");
  // Whether a child is running is settled before the platform is considered: with no child, or
  // with one that has ended, the answer is false rather than the error.
  EXPECT_EQ(text(vm, p, "suspend"), "false");  // no child
  const Value child = libtest::call(vm, p, "child").value;
  for (const char* m : {"suspend", "resume"})
    EXPECT_EQ(text(vm, child, m), "ERROR: the current platform does not support process.suspend()/resume()");
  EXPECT_EQ(text(vm, child, "kill"), "true");
  EXPECT_EQ(text(vm, child, "wait"), "-1");
  EXPECT_EQ(text(vm, child, "resume"), "false");  // ended
}

TEST(ProcessMethods, AStdinWriteToAChildThatExitedFailsAndKeepsNoChild) {
  Vm vm;
  // 4 << 20 is 4 MiB, far more than a pipe buffers, so the write cannot finish unless the child
  // reads. `true` exits without reading, and the write then fails with a broken pipe. This relies
  // on SIGPIPE being ignored, since the signal would otherwise end the test program.
  const Value p = libtest::call(vm, make_process(vm, "true"), "stdin", {Value::string(std::string(4 << 20, 'x'))}).value;
  EXPECT_EQ(text(vm, p, "child"), "ERROR: failed to write to process stdin: Broken pipe (os error 32)");
  // The child that could not be fed is not kept on the process value, which can be started again
  // below.
  EXPECT_EQ(text(vm, p, "child_running"), "false");
  // status and output deliver what the child reads and do not fail when it stops reading.
  EXPECT_EQ(text(vm, p, "status"), "0");
  EXPECT_EQ(text(vm, libtest::call(vm, sh(vm, "head -c 3"), "stdin", {Value::string(std::string(1 << 20, 'y'))}).value,
                 "output"),
            "{\"status\":0,\"stdout\":\"yyy\",\"stderr\":\"\"}");
}

TEST(ProcessMethods, OwnVariablesKeepTheirFirstPlace) {
  Vm vm;
  Value p = make_process(vm, "env");
  // Setting A a second time replaces its value but not its position, so the order stays A, B with
  // A now 3.
  for (const auto& [k, v] : {std::pair{"A", "1"}, {"B", "2"}, {"A", "3"}})
    p = libtest::call(vm, p, "env", {Value::string(k), Value::string(v)}).value;
  // A process without variables of its own gives an empty map, and merging that changes nothing.
  p = libtest::call(vm, p, "envs", {libtest::call(vm, make_process(vm, "x"), "get_envs").value}).value;
  EXPECT_EQ(text(vm, p, "get_envs"), "{\"A\":\"3\",\"B\":\"2\"}");
  // Clearing drops what the child would inherit and keeps the variables set on the process, so
  // `env` prints just those two, in their order.
  EXPECT_EQ(text(vm, libtest::call(vm, p, "env_clear").value, "output"),
            "{\"status\":0,\"stdout\":\"A=3\\nB=2\\n\",\"stderr\":\"\"}");
}

TEST(ProcessMethods, NoDescriptorOutlivesItsChild) {
  Vm vm;
  // Taken after the readers of earlier tests have let go; otherwise their late closes would lower
  // the final count and could hide a leak.
  const size_t before = settled_descriptors();
  EXPECT_EQ(text(vm, sh(vm, "echo x >&2"), "status"), "0");
  EXPECT_EQ(text(vm, sh(vm, "echo out; echo err >&2"), "output"), "{\"status\":0,\"stdout\":\"out\\n\",\"stderr\":\"err\\n\"}");
  // A start that fails has to give back the pipes prepared for it, which the final count checks.
  EXPECT_EQ(text(vm, make_process(vm, "nope"), "child").rfind("ERROR: ", 0), 0u);
  const Value child = libtest::call(vm, libtest::call(vm, make_process(vm, "cat"), "stdin", {Value::string("abc")}).value,
                                    "child").value;
  // Waiting first shows that output stays readable after the child has ended.
  EXPECT_EQ(text(vm, child, "wait"), "0");
  std::string all;
  EXPECT_EQ(drain(vm, child, &all), "");
  EXPECT_EQ(all, "abc");
  // The child value is still in scope here, so its descriptors must have been closed when the
  // child and its streams ended, not when the value is destroyed.
  EXPECT_EQ(settled_descriptors(), before);
}

}  // namespace
}  // namespace qx
