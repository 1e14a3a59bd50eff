// Shared WebAssembly extensions on real workers running the service guest
// (tests/fixtures/wasm/service.c): the order of workers, routed objects and
// their limits, admission, named threads, a looping call stopped by its
// time-out, and a shutdown that ends even with a looping call left behind, a
// start-up or a shutdown export that never returns, or a call in progress.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "descriptor_fixture.h"
#include "extensions/manager.h"
#include "extensions/shared/shared_service.h"
#include "zip_fixture.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kCounter = 1, kSpin = 2, kTally = 3, kWaitFor = 4, kSleepMs = 5, kTallyValue = 21;

class Shared : public ::testing::Test {
 public:
  std::shared_ptr<SharedService> start(const std::string& runtime, const std::string& module = "service.wasm") {
    auto manifest = ExtensionManifest::parse(
        test::manifest_text({{"name", R"("svc")"}, {"kind", R"("wasm")"}, {"abi", R"("qxs-wasi-1")"},
                             {"entry", R"("service.wasm")"}, {"permissions", R"(["fs_write"])"},
                             {"runtime", runtime}}));
    EXPECT_TRUE(manifest.ok()) << manifest.error();
    if (!manifest.ok()) return nullptr;
    ExtensionPackage p;
    p.path = dir.path() + "/extensions/svc.qxs";
    p.manifest = *manifest;
    const std::string text = test::read_file(std::string(QX_WASM_FIXTURE_DIR) + "/" + module);
    p.module_bytes = std::vector<uint8_t>(text.begin(), text.end());
    auto runner = WasmRunner::load_shared(0, dir.path(), p);
    EXPECT_TRUE(runner.ok()) << runner.error();
    if (!runner.ok()) return nullptr;
    auto service = SharedService::start(*runner);
    EXPECT_TRUE(service.ok()) << service.error();
    return service.ok() ? *service : nullptr;
  }

  // One call; the decoded value and the worker, or the message.
  struct Answer {
    std::string error;
    Value value;
    uint32_t worker = 0;
  };
  static Answer call(SharedService& s, uint32_t id, std::vector<Value> args = {},
                     std::optional<uint32_t> target = std::nullopt) {
    auto bytes = encode_extension_args(s.runner(), "c", args);
    if (!bytes.ok()) return {bytes.error(), Value(), 0};
    auto out = s.submit_call(target, id, "c", std::move(*bytes));
    if (!out.ok()) return {out.error(), Value(), 0};
    auto decoded = decode_call_result(out->bytes, s.runner().decode_limits);
    if (!decoded.ok()) return {decoded.error(), Value(), 0};
    if (decoded->is_error) return {decoded->message, Value(), 0};
    return {"", std::move(decoded->value), out->worker};
  }

  std::string log() const { return test::read_file(dir.path() + "/log.txt"); }
  // The guest's log in some order: workers start and stop side by side.
  std::multiset<std::string> log_lines() const {
    std::multiset<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  }

  static std::multiset<std::string> thread_names() {
    std::multiset<std::string> out;
    DIR* d = ::opendir("/proc/self/task");
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("qx-ext-", 0) == 0) out.insert(name);
    }
    if (d) ::closedir(d);
    return out;
  }

  // Polls (no timing assumed) until the counters read as given.
  static bool reach(const SharedService& s, uint64_t inflight, uint64_t waiting) {
    for (int i = 0; i < 20000; ++i) {
      if (s.counters().inflight.load() == inflight && s.counters().waiting.load() == waiting) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Runs `f` on a thread of its own and waits at most `limit`. A hang fails
  // the test and ends the run at once: the thread cannot be stopped.
  template <class F>
  static void within(std::chrono::milliseconds limit, F f) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([f = std::move(f), done]() mutable {
      f();
      done->set_value();
    }).detach();
    if (ended.wait_for(limit) == std::future_status::ready) return;
    ADD_FAILURE() << "still running after " << limit.count() << " ms";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // Drops the last holder of the service, which shuts it down.
  static void release_within(std::chrono::milliseconds limit, std::shared_ptr<SharedService>& s) {
    within(limit, [last = std::move(s)]() mutable { last.reset(); });
  }

  test::TempDir dir;
};

TEST_F(Shared, EntryCallsTakeTheWorkersInTurnAndObjectsStayWithTheirWorker) {
  auto s = start(R"({"mode": "shared", "workers": 2, "call_timeout_ms": 60000})");
  ASSERT_TRUE(s);
  std::string counts, workers;
  for (int i = 0; i < 4; ++i) {
    Answer a = call(*s, kCounter);
    ASSERT_EQ(a.error, "");
    counts += std::to_string(a.value.as_int());
    workers += std::to_string(a.worker);
  }
  EXPECT_EQ(counts, "1122");
  EXPECT_EQ(workers, "0101");
  // Both instances hand out guest handle 1; the host ids tell them apart.
  Answer t0 = call(*s, kTally, {Value::integer(10)});
  Answer t1 = call(*s, kTally, {Value::integer(20)});
  ASSERT_EQ(t0.error + t1.error, "");
  auto a = s->register_object(t0.worker, "tally", "Tally", t0.value);
  auto b = s->register_object(t1.worker, "tally", "Tally", t1.value);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->as_ext_object().handle, 1u);
  EXPECT_EQ(b->as_ext_object().handle, 2u);
  for (const auto& [host, want] : {std::pair{a->as_ext_object(), 10}, std::pair{b->as_ext_object(), 20}}) {
    auto route = s->resolve_route(host, 1);
    ASSERT_TRUE(route.ok()) << route.error();
    EXPECT_EQ(route->guest_handle, 1u);
    ExtensionObjectHandle guest = host;
    guest.handle = route->guest_handle;
    Answer v = call(*s, kTallyValue, {Value::ext_object(guest)}, route->worker);
    EXPECT_EQ(v.value.as_int(), want) << v.error;
    EXPECT_EQ(v.worker, route->worker);
  }
  // A disposed object's id is gone for good.
  s->release_route(1);
  auto gone = s->resolve_route(a->as_ext_object(), 1);
  EXPECT_EQ(gone.ok() ? "" : gone.error(), "extension `svc` shared object `Tally` handle 1 is no longer valid");
  auto c = s->register_object(0, "tally", "Tally", t0.value);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->as_ext_object().handle, 3u);
  auto wrong = s->resolve_route(c->as_ext_object(), 2);
  EXPECT_EQ(wrong.ok() ? "" : wrong.error(), "extension `svc` shared object handle 3 has type ID mismatch: expected 1, got 2");
}

TEST_F(Shared, RegistrationsKeepTheObjectLimits) {
  auto s = start(R"({"mode": "shared", "workers": 2, "max_objects": 2, "max_worker_objects": 1})");
  ASSERT_TRUE(s);
  const Value handle = Value::ext_object({"Tally", 0, 7, 1});
  auto text = [&](uint32_t worker, std::string_view returns, const Value& v) {
    auto r = s->register_object(worker, "c", returns, v);
    return r.ok() ? std::string(r->is(Kind::ExtObject) ? "id " + std::to_string(r->as_ext_object().handle)
                                                       : std::string(r->type_name()))
                  : r.error();
  };
  EXPECT_EQ(text(0, "Tally", handle), "id 1");
  EXPECT_EQ(text(0, "Tally", handle), "extension `svc` shared worker 0 exceeds object limit max_worker_objects=1");
  EXPECT_EQ(text(1, "Tally", handle), "id 2");  // the refused registration used no id
  EXPECT_EQ(text(1, "Tally", handle), "extension `svc` shared service exceeds object limit max_objects=2");
  // A dispose frees a place in both bounds, but not its id.
  s->release_route(1);
  EXPECT_EQ(text(1, "Tally", handle), "extension `svc` shared worker 1 exceeds object limit max_worker_objects=1");
  EXPECT_EQ(text(0, "Tally", handle), "id 3");
  EXPECT_EQ(text(5, "Tally", handle), "extension `svc` shared object route references nonexistent worker 5");
  EXPECT_EQ(text(0, "Tally", Value::integer(1)), "extension `svc` call `c` returned `Tally` without an extension object handle");
  // A primitive return type passes even a handle through untouched.
  EXPECT_EQ(text(0, "object", handle), "id 7");
  EXPECT_EQ(s->routes(), 2u);
}

TEST_F(Shared, RoutesIntoAnInstanceThatATimeOutReplacedAreFreed) {
  auto s = start(R"({"mode": "shared", "workers": 1, "call_timeout_ms": 300, "max_objects": 2,
                     "max_worker_objects": 2})");
  ASSERT_TRUE(s);
  Answer t = call(*s, kTally, {Value::integer(10)});
  ASSERT_EQ(t.error, "");
  auto a = s->register_object(0, "tally", "Tally", t.value);
  auto b = s->register_object(0, "tally", "Tally", t.value);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(s->register_object(0, "tally", "Tally", t.value).error(),
            "extension `svc` shared service exceeds object limit max_objects=2");
  EXPECT_EQ(call(*s, kSpin).error,
            "extension `svc` shared call `c` waited over 300ms for a result; worker 0 was interrupted");
  // The next call runs on the new instance, so the rebuild is over.
  ASSERT_EQ(call(*s, kCounter).value.as_int(), 1);
  auto gone = s->resolve_route(a->as_ext_object(), 1);
  EXPECT_EQ(gone.ok() ? "" : gone.error(), "extension `svc` shared object `Tally` handle 1 is no longer valid");
  // The other object of the old instance goes when a registration needs room.
  auto c = s->register_object(0, "tally", "Tally", t.value);
  auto d = s->register_object(0, "tally", "Tally", t.value);
  EXPECT_TRUE(c.ok() && d.ok()) << (c.ok() ? d.error() : c.error());
  EXPECT_FALSE(s->routed(b->as_ext_object().handle));
  EXPECT_EQ(s->routes(), 2u);
}

TEST_F(Shared, AdmissionRefusesBeyondTheLimitsAndCountsReturnToZero) {
  const struct {
    const char* runtime;
    int queued;  // calls that wait behind the running one
    std::string refusal;
  } rows[] = {
      {R"({"mode": "shared", "workers": 1, "max_inflight_calls": 1, "call_timeout_ms": 60000})", 0,
       "extension `svc` shared call `c` exceeds inflight limit max_inflight_calls=1"},
      {R"({"mode": "shared", "workers": 2, "queue_limit": 1, "max_inflight_calls": 8, "call_timeout_ms": 60000})", 1,
       "extension `svc` shared call `c` waiting queue is full, queue_limit=1"},
  };
  for (const auto& row : rows) {
    const std::string go = dir.path() + "/go";
    ::unlink(go.c_str());
    auto s = start(row.runtime);
    ASSERT_TRUE(s);
    std::vector<std::thread> callers;
    std::vector<Answer> answers(1 + row.queued);
    callers.emplace_back([&] { answers[0] = call(*s, kWaitFor, {Value::string("go")}, 0); });
    ASSERT_TRUE(reach(*s, 1, 0));
    for (int i = 0; i < row.queued; ++i) {
      callers.emplace_back([&, i] { answers[1 + i] = call(*s, kCounter, {}, 0); });
      ASSERT_TRUE(reach(*s, 2 + i, 1 + i));
    }
    // The other worker's queue is empty, yet the service's bound holds.
    EXPECT_EQ(call(*s, kCounter, {}, row.queued ? 1 : 0).error, row.refusal);
    test::write_file(go, std::string("go"));
    for (std::thread& t : callers) t.join();
    for (const Answer& a : answers) EXPECT_EQ(a.error, "");
    EXPECT_EQ(s->counters().inflight.load(), 0u);
    EXPECT_EQ(s->counters().waiting.load(), 0u);
    s->shutdown();
    EXPECT_EQ(call(*s, kCounter).error, "extension `svc` shared service is shut down");
    s->shutdown();  // a second one returns at once
  }
}

TEST_F(Shared, WorkersAreNamedThreadsThatEndWithTheService) {
  const std::multiset<std::string> before = thread_names();
  auto s = start(R"({"mode": "shared", "workers": 2, "call_timeout_ms": 60000})");
  ASSERT_TRUE(s);
  std::thread caller([&] { call(*s, kWaitFor, {Value::string("go")}); });
  ASSERT_TRUE(reach(*s, 1, 0));
  // Each worker names itself as it starts, which may come after worker 0 has taken the call.
  const std::multiset<std::string> named{"qx-ext-svc-0", "qx-ext-svc-1"};
  std::multiset<std::string> during;
  for (int i = 0; i < 500; ++i) {
    during = thread_names();
    for (const std::string& n : before)
      if (auto it = during.find(n); it != during.end()) during.erase(it);
    if (during == named) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(during, named);
  // A worker named but still in its `qxs_init` when the service goes would be
  // stopped there, before it logs: both starts are awaited first.
  for (int i = 0; i < 500 && log_lines().count("init") < 2; ++i) std::this_thread::sleep_for(10ms);
  test::write_file(dir.path() + "/go", std::string("go"));
  caller.join();
  s.reset();
  EXPECT_EQ(thread_names(), before);
  EXPECT_EQ(log_lines(), (std::multiset<std::string>{"init", "init", "shutdown", "shutdown"}));
}

TEST_F(Shared, ALoopingCallIsStoppedAtItsTimeOutAndTheWorkerRebuilt) {
  auto s = start(R"({"mode": "shared", "workers": 2, "call_timeout_ms": 300})");
  ASSERT_TRUE(s);
  EXPECT_EQ(call(*s, kCounter, {}, 0).value.as_int(), 1);
  EXPECT_EQ(call(*s, kCounter, {}, 0).value.as_int(), 2);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call(*s, kSpin, {}, 0).error,
            "extension `svc` shared call `c` waited over 300ms for a result; worker 0 was interrupted");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // A new instance answers: its counter starts again, the other worker's does not.
  EXPECT_EQ(call(*s, kCounter, {}, 0).value.as_int(), 1);
  EXPECT_EQ(call(*s, kCounter, {}, 1).value.as_int(), 1);
  EXPECT_EQ(call(*s, kCounter, {}, 1).value.as_int(), 2);
  // A guest asleep for a minute is woken and stopped as well.
  EXPECT_EQ(call(*s, kSleepMs, {Value::integer(60000)}, 1).error,
            "extension `svc` shared call `c` waited over 300ms for a result; worker 1 was interrupted");
  EXPECT_EQ(call(*s, kCounter, {}, 1).value.as_int(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(s->counters().inflight.load(), 0u);
  s.reset();
  EXPECT_EQ(log_lines(), (std::multiset<std::string>{"init", "init", "init", "init", "shutdown", "shutdown"}));
}

TEST_F(Shared, ShutdownEndsWithALoopingCallNobodyWaitsFor) {
  auto s = start(R"({"mode": "shared", "workers": 1, "queue_limit": 4, "call_timeout_ms": 200})");
  ASSERT_TRUE(s);
  // Two looping calls: the first is stopped at its time-out, the second then
  // runs on the rebuilt instance with no caller left.
  std::vector<std::string> errors(2);
  std::thread a([&] { errors[0] = call(*s, kSpin).error; });
  std::thread b([&] { errors[1] = call(*s, kSpin).error; });
  a.join();
  b.join();
  // A caller whose deadline passes interrupts whatever the worker runs: when
  // the caller of the queued call reaches its deadline first (each deadline
  // is taken after its own submission), the running call's caller is answered
  // with the interruption instead of its own time-out.
  int waited = 0;
  for (const std::string& e : errors) {
    const bool timed_out = e.find("waited over 200ms") != std::string::npos;
    waited += timed_out;
    EXPECT_TRUE(timed_out || e == "Extension `svc` call `c` was interrupted by a shared-worker timeout") << e;
  }
  EXPECT_GE(waited, 1);
  const auto t0 = std::chrono::steady_clock::now();
  s.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_NE(log().find("shutdown\n"), std::string::npos);
}

TEST_F(Shared, ShutdownInterruptsAStartUpThatNeverEnds) {
  // No call, and a time-out far beyond the bound: only the shutdown itself can stop the start-up.
  auto s = start(R"({"mode": "shared", "workers": 2, "call_timeout_ms": 300000})", "init_loop.wasm");
  ASSERT_TRUE(s);
  release_within(5000ms, s);
  EXPECT_EQ(thread_names(), std::multiset<std::string>{});
}

TEST_F(Shared, AStartUpPastTheTimeOutFailsTheCallThatWaitsAndTellsTheNext) {
  auto s = start(R"({"mode": "shared", "workers": 1, "call_timeout_ms": 300})", "init_loop.wasm");
  ASSERT_TRUE(s);
  within(5000ms, [&] {
    EXPECT_EQ(call(*s, kCounter).error,
              "extension `svc` shared call `c` waited over 300ms for a result; worker 0 was interrupted");
    EXPECT_EQ(call(*s, kCounter).error,
              "extension `svc` shared worker 0 failed to initialize: Extension `svc` call `qxs_init` failed to "
              "initialize the shared worker: Extension `svc` shared worker received a timeout interrupt");
  });
  release_within(5000ms, s);
}

TEST_F(Shared, AShutdownExportThatNeverReturnsIsStoppedAfterOneTimeOut) {
  auto s = start(R"({"mode": "shared", "workers": 2, "call_timeout_ms": 300})", "shutdown_loop.wasm");
  ASSERT_TRUE(s);
  EXPECT_EQ(call(*s, kCounter).value.as_int(), 7);
  const auto t0 = std::chrono::steady_clock::now();
  release_within(5000ms, s);
  // Both workers' exports get their time-out, side by side.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST_F(Shared, CallsDuringShutdownAreAnsweredAndLaterOnesRefused) {
  struct Case {
    const char* module;
    const char* runtime;
    uint32_t id;
    std::vector<Value> args;
    std::string answer;  // what the caller waiting during the shutdown gets
  };
  const std::vector<Case> cases = {
      // A call in progress keeps its caller's deadline; the shutdown waits for it.
      {"service.wasm", R"({"mode": "shared", "workers": 1, "call_timeout_ms": 400})", kSleepMs,
       {Value::integer(600000)},
       "extension `svc` shared call `c` waited over 400ms for a result; worker 0 was interrupted"},
      // A call queued behind a start-up that never ends learns why at once.
      {"init_loop.wasm", R"({"mode": "shared", "workers": 1, "call_timeout_ms": 300000})", kCounter, {},
       "extension `svc` shared worker 0 failed to initialize: Extension `svc` call `qxs_init` failed to initialize "
       "the shared worker: Extension `svc` shared worker received a timeout interrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    auto s = start(c.runtime, c.module);
    ASSERT_TRUE(s);
    std::string answer;
    std::thread caller([&] { answer = call(*s, c.id, c.args).error; });
    ASSERT_TRUE(reach(*s, 1, c.id == kSleepMs ? 0 : 1));
    within(5000ms, [&] { s->shutdown(); });
    caller.join();
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(call(*s, kCounter).error, "extension `svc` shared service is shut down");
    release_within(5000ms, s);
  }
}

TEST_F(Shared, NothingTheInterruptRewriteAddsCollidesWithTheGuestsExports) {
  auto s = start(R"({"mode": "shared", "workers": 1, "call_timeout_ms": 300})", "interrupt_name_taken.wasm");
  ASSERT_TRUE(s);
  within(5000ms, [&] {
    EXPECT_EQ(call(*s, kCounter).error,
              "extension `svc` shared call `c` waited over 300ms for a result; worker 0 was interrupted");
  });
  release_within(5000ms, s);
}

TEST_F(Shared, AWorkerThatCannotInstantiateAnswersEveryCallWithWhy) {
  auto s = start(R"({"mode": "shared", "workers": 2})", "refuse_init_error.wasm");
  ASSERT_TRUE(s);
  for (uint32_t worker : {0u, 1u, 0u})
    EXPECT_EQ(call(*s, kCounter, {}, worker).error,
              "extension `svc` shared worker " + std::to_string(worker) +
                  " failed to initialize: Extension `svc` lifecycle call `qxs_init` returned an error: nope");
  EXPECT_EQ(s->counters().inflight.load(), 0u);
}

TEST_F(Shared, ALoadThatFailsAfterStartingAServiceLeavesNoWorker) {
  const std::multiset<std::string> before = thread_names();
  const std::string module = test::read_file(std::string(QX_WASM_FIXTURE_DIR) + "/service.wasm");
  const std::string counter = R"({"api_version": 1, "functions": [{"name": "counter", "id": 1, "returns": "int"}]})";
  ::mkdir((dir.path() + "/extensions").c_str(), 0755);
  test::write_file(dir.path() + "/extensions/a.qxs",
                   test::make_zip({test::fixture_file("manifest.json",
                                                      test::manifest_text({{"name", R"("svc")"},
                                                                           {"kind", R"("wasm")"},
                                                                           {"abi", R"("qxs-wasi-1")"},
                                                                           {"entry", R"("service.wasm")"},
                                                                           {"runtime", R"({"mode": "shared"})"}})),
                                   test::fixture_file("bindings.json", counter),
                                   test::fixture_file("service.wasm", module)}));
  // A second package exports the same name: the load fails after the service started.
  test::write_file(dir.path() + "/extensions/b.qxs",
                   test::make_zip({test::fixture_file("manifest.json", test::manifest_text({{"name", R"("b")"}})),
                                   test::fixture_file("bindings.json", counter),
                                   test::fixture_file("src/lib.qx", "fn counter() { return 1 }\n")}));
  auto m = load_extensions(dir.path());
  EXPECT_EQ(m.ok() ? "" : m.error(), "Extension entry `counter` has already been registered by another extension");
  EXPECT_EQ(thread_names(), before);
  EXPECT_EQ(log(), "");  // no fs permission: the guest's log stays unwritten
}

}  // namespace
}  // namespace qx
