// The App VM worker on its own thread: start-up failures, calls as tables,
// timers between calls, shutdown with calls still queued, a full queue.
#include <gtest/gtest.h>
#include <sched.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/app_vm.h"
#include "compiler/compiler.h"
#include "vm/vm.h"
#include "zip_fixture.h"

namespace qx {
namespace {

AppResult<std::shared_ptr<AppVm>> start(const test::TempDir& dir, std::string source) {
  test::write_file(dir.file("main.qx"), std::string_view(source));
  return start_app_vm(AppVmScript{dir.file("main.qx"), std::move(source), dir.path(), dir.path()});
}

// Queues one call; the receiver of its reply.
OneShot<VmReply>::Receiver queue_call(AppVm& vm, std::string name, std::string args_json, QueueSend* sent = nullptr) {
  auto [reply, receiver] = OneShot<VmReply>::make();
  auto args = json_parse(args_json);
  EXPECT_TRUE(args.ok()) << args_json;
  VmCall call{std::move(name), std::move(args).value(), std::move(reply)};
  auto guard = vm.calls.lock();
  EXPECT_TRUE(guard.has_value());
  QueueSend status = (*guard)->value().try_send(call);
  if (sent) *sent = status;
  return std::move(receiver);
}

std::string reply_text(OneShot<VmReply>::Receiver receiver) {
  std::optional<VmReply> reply = receiver.wait();
  if (!reply) return "<closed unanswered>";
  if (!reply->ok()) return "error: " + reply->error();
  return json_to_value(std::move(*reply).value()).to_json();
}

std::string call(AppVm& vm, std::string name, std::string args_json) {
  return reply_text(queue_call(vm, std::move(name), std::move(args_json)));
}

TEST(AppVmChannels, QueueClosesWithTheLastSenderAfterItsItems) {
  auto [sender, receiver] = BoundedQueue<int>::make(2);
  std::optional<BoundedQueue<int>::Sender> clone(sender);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(sender.try_send(a), QueueSend::Sent);
  EXPECT_EQ(clone->try_send(b), QueueSend::Sent);
  EXPECT_EQ(sender.try_send(c), QueueSend::Full);
  EXPECT_EQ(c, 3);  // a refused item stays with the caller
  int out = 0;
  EXPECT_EQ(receiver.recv(out), QueueRecv::Received);
  EXPECT_EQ(out, 1);
  {
    BoundedQueue<int>::Sender last = std::move(sender);
  }
  clone.reset();
  // Every sender has gone, but what was queued still comes first.
  EXPECT_EQ(receiver.recv(out), QueueRecv::Received);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(receiver.recv_until(out, std::chrono::steady_clock::now() + std::chrono::seconds(5)), QueueRecv::Closed);

  auto [open_sender, open_receiver] = BoundedQueue<int>::make(1);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(open_receiver.recv_until(out, before + std::chrono::milliseconds(30)), QueueRecv::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
  std::thread later([s = std::move(open_sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int v = 9;
    (void)s.try_send(v);
  });
  EXPECT_EQ(open_receiver.recv(out), QueueRecv::Received);
  EXPECT_EQ(out, 9);
  later.join();
  EXPECT_EQ(open_receiver.recv(out), QueueRecv::Closed);  // the thread took the only sender with it

  auto [gone_sender, gone_receiver] = BoundedQueue<int>::make(1);
  { auto dropped = std::move(gone_receiver); }
  int d = 4;
  EXPECT_EQ(gone_sender.try_send(d), QueueSend::Closed);
}

TEST(AppVmChannels, OneShotAcrossThreads) {
  for (bool answer : {true, false}) {
    auto [sender, receiver] = OneShot<std::string>::make();
    std::thread replier([s = std::move(sender), answer]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (answer) s.send("yes");
      // otherwise the sender is released unanswered with the thread's lambda
    });
    std::optional<std::string> got = receiver.wait();
    replier.join();
    EXPECT_EQ(got.value_or("<closed>"), answer ? "yes" : "<closed>");
  }
}

TEST(AppVmChannels, OneShotContinuationRunsOnceWhereTheAnswerIs) {
  // Attached first: it runs on the sender's thread when the answer comes.
  for (bool answer : {true, false}) {
    auto [sender, receiver] = OneShot<std::string>::make();
    std::optional<std::string> got;
    std::thread::id ran_on;
    int runs = 0;
    std::move(receiver).then([&](std::optional<std::string> v) {
      got = std::move(v);
      ran_on = std::this_thread::get_id();
      ++runs;
    });
    EXPECT_EQ(runs, 0);
    std::thread replier([s = std::move(sender), answer]() mutable {
      if (answer) s.send("yes");
    });
    const std::thread::id replier_id = replier.get_id();
    replier.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran_on, replier_id);
    EXPECT_EQ(got.value_or("<closed>"), answer ? "yes" : "<closed>");
  }
  // Attached after the answer: it runs at once, on the caller's thread.
  auto [sender, receiver] = OneShot<std::string>::make();
  sender.send("early");
  std::optional<std::string> got;
  std::move(receiver).then([&](std::optional<std::string> v) { got = std::move(v); });
  EXPECT_EQ(got.value_or("<none>"), "early");
}

TEST(AppVmStart, FailuresAreTheWorkersTexts) {
  struct Case {
    const char* source;
    const char* expected_start;  // the error text begins with it ("{}" is the script path)
  };
  const Case cases[] = {
      {"# TPL\n<p>{{ 1 }}</p>\n", "`{}` is not a regular QX script and cannot be run as app.main"},
      {"# XYZ\nprintln 1\n", "{}:1:1: Unsupported source-file directive `# XYZ`"},
      {"fn broken( {\n", "{}"},
      {"println \"before\"\nthrow \"boom\"\n", ""},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    auto vm = start(dir, c.source);
    ASSERT_FALSE(vm.ok()) << c.source;
    EXPECT_EQ(vm.error().kind, AppError::Kind::Runtime);
    std::string expected = c.expected_start;
    if (size_t at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, dir.file("main.qx"));
    EXPECT_EQ(vm.error().message.rfind(expected, 0), 0u) << vm.error().message;
  }
  test::TempDir dir;
  auto thrown = start(dir, "println \"before\"\nthrow \"boom\"\n");
  ASSERT_FALSE(thrown.ok());
  EXPECT_NE(thrown.error().message.find("Uncaught exception: boom"), std::string::npos) << thrown.error().message;
  EXPECT_EQ(thrown.error().message.find("before"), std::string::npos);  // the worker prints nothing, reports nothing of it
}

TEST(AppVmCalls, Table) {
  test::TempDir dir;
  auto vm = start(dir, R"(
let calls = 0
fn add(a, b) { calls = calls + 1; return a + b }
fn count() { return calls }
fn kinds(a, b, c, d, e) { return [type(a), type(b), type(c), type(d), type(e)] }
fn first(a, b, c) { return [type(a), type(b), type(c)] }
fn keys(o) { let out = []; for k, v in o { out.push(k) } return out }
fn fail() { throw "bad call" }
fn bytes_back() { return bytes("ab") }
fn deep(n) { let v = 1; for i in n { v = [v] } return v }
)");
  ASSERT_TRUE(vm.ok()) << vm.error().display();
  AppVm& app = *vm.value();
  struct Case {
    const char* name;
    const char* args;
    const char* expected;
  };
  const Case cases[] = {
      {"add", "[2, 40]", "42"},
      {"  add\t", "[1, 2]", "3"},
      {"   ", "[1, 2]", "error: qx.call() function name cannot be empty"},
      // No stale position of an earlier call in the text.
      {"nope", "[]", "error: VM error @0: Callable QX function not found `nope`"},
      {"first", "[[]]", "[\"Array\",\"Empty\",\"Empty\"]"},
      {"first", "{\"a\": 1}", "[\"Object\",\"Empty\",\"Empty\"]"},
      {"first", "[1, \"x\", null]", "[\"Int\",\"String\",\"Null\"]"},
      {"first", "\"x\"", "[\"String\",\"Empty\",\"Empty\"]"},
      {"first", "null", "[\"Null\",\"Empty\",\"Empty\"]"},
      {"first", "[]", "[\"Empty\",\"Empty\",\"Empty\"]"},
      {"keys", "{\"b\": 1, \"a\": 2}", "[\"a\",\"b\"]"},
      {"kinds", "[1, 2.5, \"x\", null, true]", "[\"Int\",\"Float\",\"String\",\"Null\",\"Bool\"]"},
      {"kinds", "[9223372036854775807, 9223372036854775808, -9223372036854775808, 1e3, 1.0]",
       "[\"Int\",\"Float\",\"Int\",\"Float\",\"Float\"]"},
      {"fail", "[]", nullptr},
      {"count", "[]", "2"},  // the failing call left the globals alone
      {"bytes_back", "[]", "{\"data\":\"YWI=\",\"encoding\":\"base64\",\"type\":\"bytes\"}"},
  };
  for (const Case& c : cases) {
    const std::string got = call(app, c.name, c.args);
    if (c.expected) {
      EXPECT_EQ(got, c.expected) << c.name << " " << c.args;
    } else {
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
      EXPECT_NE(got.find("bad call"), std::string::npos) << got;
    }
  }
  // 128 levels are the reader's limit; one more has no JSON form.
  EXPECT_EQ(call(app, "deep", "[128]"), std::string(128, '[') + "1" + std::string(128, ']'));
  const std::string too_deep = call(app, "deep", "[129]");
  EXPECT_EQ(too_deep.rfind("error: QX return value cannot be converted to JSON: ", 0), 0u) << too_deep.substr(0, 80);
}

// Calls whose functions end with a bare name answer its value and leave the
// variable as it was (the App VM's own road, and eval inside a call).
TEST(AppVmCalls, BareNameEndingsLeaveTheirVariables) {
  test::TempDir dir;
  auto vm = start(dir, R"(
g = 4
arr = [1, 2]
obj = {n: 1}
fn twice(x) { x * 2 }
fn state() { [g, arr, obj, twice(5)] }
fn end_global() { g }
fn end_local() {
  let a = {k: [g]}
  a
}
fn end_array() { arr }
fn end_object() { obj }
fn end_fn_called() {
  let f = twice
  f(21)
}
fn end_eval(code) { eval(code) }
fn grow() {
  arr.push(3)
  obj.n = 2
  arr
}
)");
  ASSERT_TRUE(vm.ok()) << vm.error().display();
  AppVm& app = *vm.value();
  const std::string unchanged = R"([4,[1,2],{"n":1},10])";
  struct Case {
    const char* name;
    const char* args;
    const char* expected;
  };
  const Case cases[] = {
      {"end_global", "[]", "4"},
      {"end_local", "[]", R"({"k":[4]})"},
      {"end_array", "[]", "[1,2]"},
      {"end_object", "[]", R"({"n":1})"},
      {"end_fn_called", "[]", "42"},
      {"end_eval", R"(["g"])", "4"},
      {"end_eval", R"(["arr"])", "[1,2]"},
      {"end_eval", R"(["obj;"])", R"({"n":1})"},
      {"end_eval", R"(["let l = [g]\nl"])", "[4]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(app, c.name, c.args), c.expected) << c.name << " " << c.args;
    EXPECT_EQ(call(app, "state", "[]"), unchanged) << "after " << c.name << " " << c.args;
  }
  EXPECT_EQ(call(app, "end_eval", R"js(["twice(4)"])js"), "8");
  EXPECT_EQ(call(app, "grow", "[]"), "[1,2,3]");
  EXPECT_EQ(call(app, "state", "[]"), R"([4,[1,2,3],{"n":2},10])");
}

// Pins this thread and every "qx-app-vm" worker to `cpus`.
void pin_with_workers(const cpu_set_t& cpus) {
  ASSERT_EQ(::sched_setaffinity(0, sizeof cpus, &cpus), 0);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "qx-app-vm") continue;
    ASSERT_EQ(::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof cpus, &cpus), 0);
  }
}

// Caller and worker on one CPU, where a waiter must not spin for its peer,
// then free again: every answer still comes, in order.
TEST(AppVmCalls, RoundTripsWithCallerAndWorkerOnOneCpu) {
  test::TempDir dir;
  auto vm = start(dir, "fn add(a, b) { return a + b }\n");
  ASSERT_TRUE(vm.ok()) << vm.error().display();
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  for (const cpu_set_t* cpus : {&one, &all}) {
    pin_with_workers(*cpus);
    for (int i = 0; i < 300; ++i) {
      std::string args = "[";
      args.append(std::to_string(i)).append(", 1]");
      ASSERT_EQ(call(*vm.value(), "add", args), std::to_string(i + 1)) << (cpus == &one);
    }
  }
}

// The same document kind for kind: a UInt stays a UInt, a Float keeps its
// bits (-0.0 is not 0.0), members keep their order.
bool same_json(const JsonValue& a, const JsonValue& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonValue::Type::Null: return true;
    case JsonValue::Type::Bool: return a.as_bool() == b.as_bool();
    case JsonValue::Type::Int: return a.as_int() == b.as_int();
    case JsonValue::Type::UInt: return a.as_uint() == b.as_uint();
    case JsonValue::Type::Float: return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
    case JsonValue::Type::String: return a.as_string() == b.as_string();
    case JsonValue::Type::Array:
    case JsonValue::Type::Object:
      if (a.keys() != b.keys() || a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same_json(a.items()[i], b.items()[i])) return false;
      return true;
  }
  return false;
}

JsonValue parsed(const std::string& text) {
  auto json = json_parse(text);
  EXPECT_TRUE(json.ok()) << text;
  return json.ok() ? std::move(json).value() : JsonValue();
}

// A call travels in its slot's line only when all of it fits; either way
// the worker sees the name and arguments as sent, and its reply reaches
// the caller. A refused call is left whole, its reply still attached.
TEST(AppVmSmallForms, CallsArriveAsSentPackedOrWhole) {
  const std::string fits(32, 's');  // "echo" with one text of 32 bytes fills the line
  struct Case {
    std::string name;
    std::string args;
    bool packs;
  };
  const Case cases[] = {
      {"add", "[2, 40]", true},
      {"f", "[]", true},
      {"f", "null", true},
      {"f", "\"x\"", true},
      {"  add\t", "[1]", true},
      {"f", "[9223372036854775807, 18446744073709551615, -9223372036854775808]", true},
      {"f", "[1e3, -0.0, 2.5, true, false, null]", true},
      {"echo", "[\"" + fits + "\"]", true},
      {"echo", "[\"" + fits + "t\"]", false},
      {"echo", "[\"\u00e9\u4e2d\"]", true},
      {"f", "[[1]]", false},
      {"f", "[{}]", false},
      {"f", "{\"a\": 1}", false},
      {std::string(40, 'n'), "[]", false},
  };
  for (const Case& c : cases) {
    auto [reply, answer] = OneShot<VmReply>::make();
    VmCall call{c.name, parsed(c.args), std::move(reply)};
    const JsonValue sent = parsed(c.args);
    std::byte line[kSmallFormBytes];
    const bool packed = SmallForm<VmCall>::pack(call, line);
    EXPECT_EQ(packed, c.packs) << c.name << " " << c.args;
    // The worker's call still holds the last one, as it does between calls.
    VmCall out{"previous", parsed("[1, \"two\", 3]"), {}};
    VmCall& seen = packed ? out : call;
    if (packed) SmallForm<VmCall>::unpack_into(line, out);
    EXPECT_EQ(seen.name, c.name);
    EXPECT_TRUE(same_json(seen.args, sent)) << c.args;
    seen.reply.send(JsonValue::make_int(7));
    std::optional<VmReply> got = answer.wait();
    ASSERT_TRUE(got && got->ok()) << c.args;
    EXPECT_EQ(got->value().as_int(), 7);
  }
}

// A reply comes on the caller's line when it is a number, a flag, null or
// a text that fits, with its position; anything else comes whole.
TEST(AppVmSmallForms, RepliesArriveAsSentPackedOrWhole) {
  struct Case {
    std::string json;  // empty: an error reply
    bool packs;
  };
  const Case cases[] = {
      {"-9223372036854775808", true}, {"18446744073709551615", true}, {"-0.0", true},
      {"1e300", true},                {"true", true},                 {"null", true},
      {"\"" + std::string(kSmallFormBytes - 10, 's') + "\"", true},
      {"\"" + std::string(kSmallFormBytes - 9, 'w') + "\"", false},
      {"[1]", false},                 {"", false},
  };
  for (const Case& c : cases) {
    const auto make = [&]() -> VmReply {
      if (c.json.empty()) return err(std::string("bad call"));
      JsonValue value = parsed(c.json);
      value.set_offset(5);
      return value;
    };
    VmReply reply = make();
    const VmReply sent = make();
    std::byte line[kSmallFormBytes];
    const bool packed = SmallForm<VmReply>::pack(reply, line);
    EXPECT_EQ(packed, c.packs) << c.json;
    std::optional<VmReply> got;
    if (packed) {
      SmallForm<VmReply>::unpack(line, got);
    } else {
      got.emplace(std::move(reply));
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->ok(), sent.ok()) << c.json;
    if (!sent.ok()) {
      EXPECT_EQ(got->error(), sent.error());
      continue;
    }
    EXPECT_TRUE(same_json(got->value(), sent.value())) << c.json;
    EXPECT_EQ(got->value().offset(), 5u) << c.json;
  }
}

// Through the worker, calls at and past the edges of the small forms answer
// exactly as the same conversions and call do on one thread.
TEST(AppVmCalls, AnswersAsTheSameCallOnOneThread) {
  test::TempDir dir;
  const std::string source = R"(
fn echo(x) { return x }
fn pair(a, b) { return [a, b] }
fn text(n) { let s = ""; for i in n { s = s + "t" } return s }
fn fail(x) { throw "failed with " + x }
)";
  auto vm = start(dir, source);
  ASSERT_TRUE(vm.ok()) << vm.error().display();
  auto chunk = compile_source_text(dir.file("main.qx"), dir.path(), source);
  ASSERT_TRUE(chunk.ok());
  Vm here = Vm::with_base_dir_str(dir.path());
  ASSERT_TRUE(here.run_top_level(*chunk).ok());
  const std::string fits(32, 's');
  const std::pair<const char*, std::string> cases[] = {
      {"echo", "[\"" + fits + "\"]"},
      {"echo", "[\"" + fits + "t\"]"},
      {"echo", "[\"\u00e9\u4e2d\"]"},
      {"echo", "[18446744073709551615]"},
      {"echo", "[-0.0]"},
      {"echo", "[null]"},
      {"echo", "[[1, [2]]]"},
      {"echo", "[{\"b\": 1, \"a\": 2}]"},
      {"pair", "[9223372036854775807, 1e3]"},
      {"pair", "[true]"},
      {"text", "[38]"},
      {"text", "[39]"},
      {"fail", "[\"x\"]"},
  };
  for (const auto& [name, args] : cases) {
    std::optional<VmReply> got = queue_call(*vm.value(), name, args).wait();
    ASSERT_TRUE(got.has_value()) << name << " " << args;
    std::vector<Value> values;
    JsonValue doc = parsed(args);
    for (JsonValue& item : doc.items()) values.push_back(json_value_to_value(std::move(item)));
    auto result = here.call_function_by_name(name, values);
    if (!result.ok()) {
      ASSERT_FALSE(got->ok()) << name << " " << args;
      EXPECT_EQ(got->error(), result.error().fmt());
      continue;
    }
    auto expected = json_parse(result->to_json(), JsonReadOptions{128});
    ASSERT_TRUE(expected.ok());
    ASSERT_TRUE(got->ok()) << got->error();
    EXPECT_TRUE(same_json(got->value(), expected.value())) << name << " " << args;
  }
}

TEST(AppVmCalls, JsonValueToValueMakesNewContainers) {
  const char* text = R"({"b": [1, {"z": 1, "y": 2}], "a": 18446744073709551615})";
  Value one = json_value_to_value(json_parse(text).value());
  Value two = json_value_to_value(json_parse(text).value());
  const ObjectMap& map = one.as_object();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->key, "a");  // byte order of the keys, not the text's
  EXPECT_TRUE(map.begin()->value.is_float());
  EXPECT_EQ(map.begin()->value.as_float(), 18446744073709551615.0);
  // Two conversions share nothing: changing one leaves the other.
  two.as_object().begin()->value = Value::integer(1);
  EXPECT_TRUE(one.as_object().begin()->value.is_float());
}

TEST(AppVmLoop, ATopLevelTimerFiresWithoutAnyCall) {
  test::TempDir dir;
  // The first timer is far enough off that the first call comes before it
  // even on a loaded machine; the rest is polled, never slept for.
  auto vm = start(dir, R"(
let fired = 0
set_timeout(() -> { fired = fired + 1 }, 1500)
fn state() { return fired }
fn later() { set_timeout(() -> { fired = fired + 10 }, 1); return fired }
)");
  ASSERT_TRUE(vm.ok()) << vm.error().display();
  EXPECT_EQ(call(*vm.value(), "state", "[]"), "0");
  auto state_becomes = [&](const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string got;
    while ((got = call(*vm.value(), "state", "[]")) != want && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return got;
  };
  EXPECT_EQ(state_becomes("1"), "1");
  EXPECT_EQ(call(*vm.value(), "later", "[]"), "1");  // a timer set during a call fires after it returned
  EXPECT_EQ(state_becomes("11"), "11");
}

const char* const kBusyScript = R"(
fn busy(ms) { sleep(ms); return "done" }
fn echo(x) { return x }
)";

TEST(AppVmShutdown, AnswersTheQueuedCallsFirst) {
  test::TempDir dir;
  auto vm = start(dir, kBusyScript);
  ASSERT_TRUE(vm.ok()) << vm.error().display();
  std::vector<OneShot<VmReply>::Receiver> replies;
  replies.push_back(queue_call(*vm.value(), "busy", "[150]"));
  for (int i = 0; i < 5; ++i) replies.push_back(queue_call(*vm.value(), "echo", "[" + std::to_string(i) + "]"));
  const auto started = std::chrono::steady_clock::now();
  vm.value()->shutdown();
  // It waited for the busy call, so the worker had ended.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_EQ(reply_text(std::move(replies[0])), "\"done\"");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reply_text(std::move(replies[i + 1])), std::to_string(i));
  // Closed now: a late call is refused, and a second shutdown returns at once.
  auto guard = vm.value()->calls.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE((*guard)->has_value());
  guard.reset();
  vm.value()->shutdown();
}

TEST(AppVmShutdown, TheNamedWorkerEndsWithIt) {
  test::TempDir dir;
  const int before = test::threads_named("qx-app-vm");
  auto vm = start(dir, kBusyScript);
  ASSERT_TRUE(vm.ok()) << vm.error().display();
  EXPECT_EQ(test::threads_named("qx-app-vm"), before + 1);
  vm.value()->shutdown();
  // Joined, not left running.
  EXPECT_TRUE(test::threads_named_become("qx-app-vm", before)) << test::threads_named("qx-app-vm");
}

TEST(AppVmQueue, HoldsExactly128CallsBehindABusyOne) {
  test::TempDir dir;
  auto vm = start(dir, kBusyScript);
  ASSERT_TRUE(vm.ok()) << vm.error().display();
  auto busy = queue_call(*vm.value(), "busy", "[400]");
  // Wait until the worker has taken it off the queue.
  for (int i = 0; i < 2000; ++i) {
    auto guard = vm.value()->calls.lock();
    ASSERT_TRUE(guard.has_value() && (*guard)->has_value());
    if ((*guard)->value().queued() == 0) break;
    guard.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<OneShot<VmReply>::Receiver> queued;
  for (size_t i = 0; i < kVmCallQueueCapacity; ++i) {
    QueueSend sent;
    queued.push_back(queue_call(*vm.value(), "echo", "[1]", &sent));
    ASSERT_EQ(sent, QueueSend::Sent) << i;
  }
  QueueSend refused;
  auto extra = queue_call(*vm.value(), "echo", "[1]", &refused);
  EXPECT_EQ(refused, QueueSend::Full);
  EXPECT_EQ(reply_text(std::move(extra)), "<closed unanswered>");  // its reply sender went with the refused call
  EXPECT_EQ(reply_text(std::move(busy)), "\"done\"");
  for (auto& r : queued) EXPECT_EQ(reply_text(std::move(r)), "1");
}

TEST(AppVmShutdown, PoisonedLocksSkipTheirStepWithoutHanging) {
  test::TempDir dir;
  auto vm = start(dir, kBusyScript);
  ASSERT_TRUE(vm.ok());
  EXPECT_THROW(
      {
        auto guard = vm.value()->worker.lock();
        throw std::runtime_error("x");
      },
      std::runtime_error);
  // The queue still closes; the worker ends on its own, unjoined.
  vm.value()->shutdown();
  auto guard = vm.value()->calls.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE((*guard)->has_value());
  guard.reset();

  auto other = start(dir, kBusyScript);
  ASSERT_TRUE(other.ok());
  EXPECT_THROW(
      {
        auto g = other.value()->calls.lock();
        throw std::runtime_error("x");
      },
      std::runtime_error);
  // It cannot close the queue, so it must not wait for the worker.
  auto done = std::async(std::launch::async, [&] { other.value()->shutdown(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace qx
