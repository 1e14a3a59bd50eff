// qx_call against a real App VM worker through the real dispatcher and pool:
// answers and their events, the failures before and after the worker was
// found, a full queue while no pool thread waits, the worker's end; answers
// given by a window's own answering thread with their event carried along;
// the application commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/api/production/common.h"
#include "app/app_vm.h"
#include "app/commands/ipc_pool.h"
#include "app/commands/qx_call.h"
#include "app/launch_plan.h"
#include "fakes.h"
#include "libs/libs.h"
#include "vm/permissions.h"
#include "zip_fixture.h"

namespace qx {
namespace {

using test::Answer;
using test::CallLog;

const char* const kScript = R"(
fn add(a, b) { return a + b }
fn echo(x) { return x }
fn first(a, b) { return [type(a), type(b)] }
fn fail() { throw "bad call" }
// Holds the worker until the test lets it go, and says when it has started.
fn hold(path) {
  fs(path).write("1")
  while !fs(path + ".go").is_exists() { sleep(5) }
  return "held"
}
)";

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 12000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class QxCallTest : public ::testing::Test {
 protected:
  QxCallTest()
      : state_(LaunchPlan(Vfs(DirectorySource{dir_.path()}), dir_.path(), error_page_config(),
                          ResourceOrigin::DevelopmentDirectory),
               false) {}

  void start_worker() {
    // As the program's entry does: the script uses fs.
    static const bool registered = (register_library_modules(), true);
    (void)registered;
    test::write_file(dir_.file("main.qx"), std::string_view(kScript));
    auto vm = start_app_vm(AppVmScript{dir_.file("main.qx"), kScript, dir_.path(), dir_.path()});
    ASSERT_TRUE(vm.ok()) << vm.error().display();
    auto plan = state_.plan.lock();
    (*plan)->app_vm = std::move(vm).value();
  }

  // Sends one command through the dispatcher; its answer arrives in `answer`.
  void send(const std::string& command, const std::string& args_json, Answer& answer, const std::string& label = "main") {
    auto args = json_parse(args_json);
    ASSERT_TRUE(args.ok()) << args_json;
    CommandCall call{command, IpcPayload::json(std::move(args).value()), std::make_shared<test::FakeWindow>(label, log_),
                     answer.responder(&log_)};
    ASSERT_TRUE(invoke_handler(env_, std::move(call)));
  }
  std::string call(const std::string& command, const std::string& args_json) {
    Answer answer;
    send(command, args_json, answer);
    return answer.wait().value_or("<no answer>");
  }

  test::TempDir dir_;
  AppState state_;
  test::FakeApp app_;
  CallLog log_;
  PermissionSet permissions_ = PermissionSet::from_lists(std::nullopt, std::nullopt);
  std::atomic<uint64_t> denials_{0};
  CommandEnv env_{state_, app_, IpcPool::shared(), [this](unsigned c) { return permissions_.check(c, denials_); }};
};

TEST_F(QxCallTest, AnswersComeAfterTheirEvent) {
  start_worker();
  struct Case {
    const char* args;
    const char* answer;
    const char* event_name;  // as the page sent it
    bool ok;
  };
  const Case cases[] = {
      {R"({"name":"add","args":[2,40]})", "ok 42", "add", true},
      {R"({"name":" add ","args":[1,2]})", "ok 3", " add ", true},
      {R"({"name":"first","args":null})", R"(ok ["Null","Empty"])", "first", true},
      {R"({"name":"first","args":[1,[2]]})", R"(ok ["Int","Array"])", "first", true},
      {R"({"name":"first","args":[]})", R"(ok ["Empty","Empty"])", "first", true},
      {R"({"name":"nope","args":[]})", "error VM error @0: Callable QX function not found `nope`", "nope", false},
      {R"({"name":"  ","args":[]})", "error qx.call() function name cannot be empty", "  ", false},
      {R"({"args":[]})", "error invalid args `name` for command `qx_call`: command qx_call missing required key name",
       nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const size_t before = log_.entries().size();
    const unsigned __int128 earliest = now_millis();
    Answer answer;
    send("qx_call", c.args, answer);
    EXPECT_EQ(answer.wait().value_or("<none>"), c.answer);
    const std::vector<std::string> entries = log_.entries();
    if (!c.event_name) {
      ASSERT_EQ(entries.size(), before + 1);  // the argument failed: no event
      continue;
    }
    ASSERT_EQ(entries.size(), before + 2);
    const std::string& event = entries[before];
    ASSERT_EQ(event.rfind("event qx://backend/event ", 0), 0u) << event;
    auto detail = json_parse(event.substr(std::string("event qx://backend/event ").size()));
    ASSERT_TRUE(detail.ok()) << event;
    ASSERT_EQ(detail->keys(), (std::vector<std::string>{"name", "ok", "at"}));
    EXPECT_EQ(detail->find("name")->as_string(), c.event_name);
    EXPECT_EQ(detail->find("ok")->as_bool(), c.ok);
    const auto at = static_cast<unsigned __int128>(detail->find("at")->as_int());
    EXPECT_GE(at, earliest);
    EXPECT_LE(at, now_millis());
    EXPECT_EQ(entries[before + 1], "answer " + std::string(c.answer));
  }
  // The pool's threads carry their names (each names itself when it starts).
  for (int n = 1; n <= 8; ++n)
    EXPECT_TRUE(eventually([&] { return test::threads_named("qx-ipc-" + std::to_string(n)) == 1; })) << n;
}

TEST_F(QxCallTest, WithoutAWorkerOrWithAPoisonedStateThereIsNoEvent) {
  EXPECT_EQ(call("qx_call", R"({"name":"add","args":[1,2]})"),
            "error The current application has no app.main configured, so QX functions cannot be called");
  EXPECT_EQ(log_.entries().size(), 1u);
  EXPECT_THROW(
      {
        auto guard = state_.plan.lock();
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_EQ(call("qx_call", R"({"name":"add","args":[1,2]})"),
            "error Runtime error: desktop runtime state lock is poisoned");
  EXPECT_EQ(call("app_version", "{}"), "error Runtime error: desktop runtime state lock is poisoned");
  EXPECT_EQ(call("app_args", "{}"), "error Runtime error: desktop runtime state lock is poisoned");
  EXPECT_EQ(log_.entries().size(), 4u);  // answers only
}

TEST_F(QxCallTest, AFullQueueIsRefusedAtOnceWhileNoPoolThreadWaits) {
  start_worker();
  const std::string marker = dir_.file("held");
  Answer held;
  send("qx_call", R"({"name":"hold","args":[")" + marker + R"("]})", held);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker) || held.now(); }) && !held.now())
      << held.now().value_or("");
  // 128 wait in the queue, far more than the pool has threads.
  std::vector<std::unique_ptr<Answer>> queued;
  for (int i = 0; i < 128; ++i) {
    queued.push_back(std::make_unique<Answer>());
    send("qx_call", R"({"name":"echo","args":[)" + std::to_string(i) + "]}", *queued.back());
  }
  Answer refused;
  send("qx_call", R"({"name":"echo","args":[-1]})", refused);
  EXPECT_EQ(refused.wait().value_or("<none>"), "error QX VM call queue is full; please try again later");
  // Its event came too, with ok false; and other commands still run.
  const std::vector<std::string> entries = log_.entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_NE(entries[entries.size() - 2].find(R"("name":"echo","ok":false)"), std::string::npos);
  EXPECT_EQ(call("app_platform", "{}"), "ok \"linux\"");
  EXPECT_FALSE(held.now().has_value());
  test::write_file(marker + ".go", std::string_view("go"));
  EXPECT_EQ(held.wait().value_or("<none>"), "ok \"held\"");
  // Each reply reached its own call.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(queued[i]->wait().value_or("<none>"), "ok " + std::to_string(i)) << i;
}

TEST_F(QxCallTest, AfterTheWorkerWasStopped) {
  start_worker();
  std::shared_ptr<AppVm> vm;
  {
    auto plan = state_.plan.lock();
    vm = (*plan)->app_vm;
  }
  // A call that found the worker before the stop: the queue's sender is gone.
  vm->shutdown();
  EXPECT_EQ(call("qx_call", R"({"name":"add","args":[1,2]})"), "error QX VM worker has exited");
  const std::vector<std::string> entries = log_.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].find(R"({"name":"add","ok":false,"at":)"), std::string::npos) << entries[0];
  // Once the plan's services are stopped the plan has no worker at all.
  (*state_.plan.lock())->stop_services();
  EXPECT_EQ(call("qx_call", R"({"name":"add","args":[1,2]})"),
            "error The current application has no app.main configured, so QX functions cannot be called");
}

TEST_F(QxCallTest, ACallInFlightKeepsTheWorkerAndReleasesItOnThePool) {
  const int workers_before = test::threads_named("qx-app-vm");
  start_worker();
  const std::string copy = dir_.file("copy");
  std::filesystem::create_directory(copy);
  {
    auto plan = state_.plan.lock();
    (*plan)->app_vm_dir = std::make_shared<TempDirGuard>(copy);
  }
  const std::string marker = dir_.file("held");
  Answer held;
  send("qx_call", R"({"name":"hold","args":[")" + marker + R"("]})", held);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker) || held.now(); }) && !held.now())
      << held.now().value_or("");
  // The plan lets its handles go (as a reload's old plan would, minus the
  // stop): the call's holders are the last.
  {
    auto plan = state_.plan.lock();
    (*plan)->app_vm.reset();
    (*plan)->app_vm_dir.reset();
  }
  EXPECT_TRUE(std::filesystem::exists(copy));
  test::write_file(marker + ".go", std::string_view("go"));
  EXPECT_EQ(held.wait().value_or("<none>"), "ok \"held\"");
  // The last release stopped and joined the worker, and removed the copy.
  EXPECT_TRUE(eventually([&] { return test::threads_named("qx-app-vm") == workers_before; }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(copy); }));
}

TEST_F(QxCallTest, ApplicationCommands) {
  {
    auto plan = state_.plan.lock();
    (*plan)->config.app.version = "2.5.0";
    (*plan)->args = {"--flag", "two words", ""};
  }
  EXPECT_EQ(call("app_version", "{}"), "ok \"2.5.0\"");
  EXPECT_EQ(call("app_engine_version", "{}"), "ok \"1.1.3\"");
  EXPECT_EQ(call("app_platform", "{\"ignored\": 1}"), "ok \"linux\"");
  EXPECT_EQ(call("app_args", "{}"), R"(ok ["--flag","two words",""])");
  EXPECT_TRUE(app_.exits.empty());
  EXPECT_EQ(call("app_quit", "{}"), "ok null");
  EXPECT_EQ(app_.exits, std::vector<int>{0});
  // A reload's new plan answers from then on.
  (*state_.plan.lock())->config.app.version = "2.6.0";
  EXPECT_EQ(call("app_version", "{}"), "ok \"2.6.0\"");
}

TEST_F(QxCallTest, DesktopDeniedStopsTheAppCommandsButNotQxCall) {
  start_worker();
  permissions_ = PermissionSet::from_lists(std::nullopt, std::string_view("desktop"));
  const std::string refusal =
      "error Permission denied: capability `desktop` is disabled; check QX_PERMISSION_ALLOW and QX_PERMISSION_DENY";
  for (const char* command : {"app_version", "app_engine_version", "app_platform", "app_args", "app_quit"})
    EXPECT_EQ(call(command, "{}"), refusal) << command;
  EXPECT_TRUE(app_.exits.empty());
  EXPECT_EQ(call("qx_call", R"({"name":"add","args":[2,40]})"), "ok 42");
}

// Jobs kept until the test runs them: the pool, or the thread that answers a
// window's page.
class HeldJobs final : public Executor {
 public:
  void post(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }
  void run_all() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> jobs_;
};

// A window whose answers are given by a thread of its own (the shell's GUI
// thread), and an answer channel that can carry a page event.
class AnsweringWindow final : public CallingWindow {
 public:
  AnsweringWindow(HeldJobs& thread, CallLog& log) : thread_(thread), log_(log) {}
  std::string label() const override { return "main"; }
  void dispatch_page_event(std::string_view name, std::string payload_json) override {
    log_.add("event " + std::string(name) + " " + payload_json);
  }
  bool post_to_answer_thread(std::function<void()>& job) override {
    thread_.post(std::move(job));
    return true;
  }

 private:
  HeldJobs& thread_;
  CallLog& log_;
};

Responder carrying_responder(CallLog& log) {
  return Responder([&log](IpcAnswer a) { log.add("answer " + ipc_answer_text(a)); },
                   [&log](IpcAnswer a, std::string_view event, std::string_view detail) {
                     log.add("answer " + ipc_answer_text_after_event(a, event, detail));
                   });
}

class AnsweringThreadTest : public QxCallTest {
 protected:
  void send_carried(const std::string& args_json) {
    auto args = json_parse(args_json);
    ASSERT_TRUE(args.ok()) << args_json;
    CommandCall call{"qx_call", IpcPayload::json(std::move(args).value()),
                     std::make_shared<AnsweringWindow>(answering_, log_), carrying_responder(log_)};
    ASSERT_TRUE(invoke_handler(env_here_, std::move(call)));
  }
  HeldJobs answering_, pool_;
  CommandEnv env_here_{state_, app_, pool_, [](unsigned) { return Result<void>(); }};
};

// The worker's reply goes to the window's answering thread (not the pool),
// and there the answer is given with its event in one text, event first.
TEST_F(AnsweringThreadTest, TheAnswerCarriesItsEventFromTheAnsweringThread) {
  send_carried(R"({"name":"add","args":[1,2]})");
  EXPECT_EQ(log_.entries(), std::vector<std::string>{
      R"(answer {"ok":false,"error":"The current application has no app.main configured, so QX functions cannot be called"})"});
  start_worker();
  struct Case {
    const char* args;
    const char* name;
    const char* ok;
    const char* rest;  // the answer after the event
  };
  const Case cases[] = {
      {R"({"name":" add ","args":[2,40]})", R"(" add ")", "true", R"("ok":true,"value":42})"},
      {R"({"name":"echo","args":[{"k":"\"q\""}]})", R"("echo")", "true", R"("ok":true,"value":{"k":"\"q\""}})"},
      {R"({"name":"nope","args":[]})", R"("nope")", "false",
       R"("ok":false,"error":"VM error @0: Callable QX function not found `nope`"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const size_t before = log_.entries().size();
    const unsigned __int128 earliest = now_millis();
    send_carried(c.args);
    ASSERT_TRUE(eventually([&] { return answering_.size() == 1; }));
    EXPECT_EQ(log_.entries().size(), before) << "answered before the answering thread ran";
    answering_.run_all();
    const std::vector<std::string> entries = log_.entries();
    ASSERT_EQ(entries.size(), before + 1);  // no event script of its own
    const std::string head = std::string(R"(answer {"event":{"name":"qx://backend/event","detail":{"name":)") + c.name +
                             R"(,"ok":)" + c.ok + R"(,"at":)";
    ASSERT_EQ(entries[before].rfind(head, 0), 0u) << entries[before];
    const std::string tail = std::string("}},") + c.rest;
    ASSERT_GT(entries[before].size(), head.size() + tail.size());
    EXPECT_EQ(entries[before].substr(entries[before].size() - tail.size()), tail) << entries[before];
    const std::string at = entries[before].substr(head.size(), entries[before].size() - head.size() - tail.size());
    const unsigned __int128 when = std::stoull(at);
    EXPECT_GE(when, earliest);
    EXPECT_LE(when, now_millis());
    // The holders were not the last: let go where the answer was given.
    EXPECT_EQ(pool_.size(), 0u);
  }
}

// The last holder of the worker is not let go on the answering thread (the
// join would hold the GUI), nor on the worker: it goes to the pool.
TEST_F(AnsweringThreadTest, TheLastHolderGoesToThePool) {
  const int workers_before = test::threads_named("qx-app-vm");
  start_worker();
  const std::string copy = dir_.file("copy");
  std::filesystem::create_directory(copy);
  (*state_.plan.lock())->app_vm_dir = std::make_shared<TempDirGuard>(copy);
  const std::string marker = dir_.file("held");
  send_carried(R"({"name":"hold","args":[")" + marker + R"("]})");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  {
    auto plan = state_.plan.lock();
    (*plan)->app_vm.reset();
    (*plan)->app_vm_dir.reset();
  }
  test::write_file(marker + ".go", std::string_view("go"));
  ASSERT_TRUE(eventually([&] { return answering_.size() == 1; }));
  answering_.run_all();
  const std::vector<std::string> entries = log_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find(R"(,"ok":true,"value":"held"})"), std::string::npos) << entries[0];
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(test::threads_named("qx-app-vm"), workers_before + 1);
  ASSERT_EQ(pool_.size(), 1u);
  pool_.run_all();
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_TRUE(eventually([&] { return test::threads_named("qx-app-vm") == workers_before; }));
}

TEST(NowMillis, DigitsAndClock) {
  EXPECT_EQ(millis_text(0), "0");
  EXPECT_EQ(millis_text(static_cast<unsigned __int128>(-1)), "340282366920938463463374607431768211455");
  const unsigned __int128 now = now_millis();
  EXPECT_GT(now, static_cast<unsigned __int128>(1700000000000ull));  // after 2023
  EXPECT_EQ(backend_payload_json("a\"b", true, 12), R"({"name":"a\"b","ok":true,"at":12})");
}

}  // namespace
}  // namespace qx
