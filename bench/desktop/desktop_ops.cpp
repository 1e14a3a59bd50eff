// The in-process side of `bench/run desktop`:
//   desktop_ops prepare <app.qxr> <runs>   seconds per prepare_launch (copy, worker start, entry check) and release
//   desktop_ops calls <dir> <n>            seconds per call of add(2, 40) through the worker, then on this thread
//                                          with the same JSON conversions; RSS in KiB before and after
//   desktop_ops page <dir> <n>             seconds per page message qx_call('echo', i) handled whole (parse, rules,
//                                          pool, worker, event, answer text), one after the other; then per bare
//                                          VmCall round trip; then per call with 128 in flight
//   desktop_ops data <dir> <n> <bytes>     seconds per data_store + data_load of a string value whose JSON is
//                                          <bytes> long, through the dispatcher (QX_APP_DATA_HOME=<dir>)
//   desktop_ops credentials <dir> <n>      seconds per credential_store + credential_has + credential_delete
//                                          through the dispatcher and the session's Secret Service
#include <stdlib.h>

//   desktop_ops capture <runs>             seconds per capture_monitors_blocking of every monitor at scale 1
//                                          (the shell module's xcb capture; DISPLAY), then the monitor count
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <condition_variable>
#include <mutex>

#include "app/api/screen/shell_screen.h"
#include "app/app_vm.h"
#include "app/commands/ipc_json.h"
#include "app/commands/ipc_message.h"
#include "app/commands/ipc_pool.h"
#include "app/launch_plan.h"
#include "compiler/compiler.h"
#include "vm/vm.h"

using namespace qx;

namespace {

// Measures the desktop runtime from inside one process, one mode per run. Each mode function
// repeats an operation, checks what comes back and prints averages on one line; it returns 1 when
// a step fails. The worker modes hand a VmCall with the sending half of a OneShot to the worker
// and wait on the other half, or go through handle_page_message with a Responder that counts
// answers. The data and credential modes start no worker and run their commands through
// invoke_handler.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Converts what follows the six characters of the label. stol skips the blanks and stops at the
// unit, so "VmRSS:    5120 kB" gives 5120. The result is 0 when no such line turns up, also when
// the file could not be opened.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

int prepare(const std::string& path, int runs) {
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    // Taken anew for each run, so the total holds only the time between here and the end of the
    // release.
    const double start = now_s();
    auto bundle = read_qxr_file(path);
    if (!bundle.ok()) {
      std::fprintf(stderr, "%s\n", bundle.error().display().c_str());
      return 1;
    }
    AppJson config = bundle.value()->app();
    LaunchPlan plan = prepare_launch(LaunchPlan(Vfs(bundle.value()), ".", std::move(config), ResourceOrigin::ExternalQxr));
    // A plan may carry an error text or lack its worker. Either one ends the benchmark, because a
    // run without a worker start would pull the average down.
    if (plan.startup_error || !plan.app_vm) {
      std::fprintf(stderr, "%s\n", plan.startup_error.value_or("no worker").c_str());
      return 1;
    }
    plan.stop_services();
    total += now_s() - start;
  }
  std::printf("%.6f\n", total / runs);
  return 0;
}

// Times the same function twice, first through the worker's queue and then on a second Vm called
// directly. Both loops parse the arguments from text and check for 42, so the two figures differ
// mainly by the hop to the worker and back.
int calls(const std::string& dir, long n) {
  const std::string source = "fn add(a, b) { return a + b }\n";
  const std::string path = dir + "/main.qx";
  auto vm = start_app_vm(AppVmScript{path, source, dir, dir});
  if (!vm.ok()) return 1;
  const long rss_before = rss_kib();
  double start = now_s();
  for (long i = 0; i < n; ++i) {
    auto [reply, answer] = OneShot<VmReply>::make();
    VmCall call{"add", json_parse("[2, 40]").value(), std::move(reply)};
    {
      // The sender stays locked only for this block, not while the answer is awaited. Just one
      // call is outstanding at a time, so a refused send counts as a failure and is not retried.
      auto sender = vm.value()->calls.lock();
      if ((*sender)->value().try_send(call) != QueueSend::Sent) return 1;
    }
    // Three things can go wrong here: no answer at all, an answer that holds an error, or a value
    // other than 2 + 40.
    auto got = answer.wait();
    if (!got || !got->ok() || got->value().as_int() != 42) return 1;
  }
  const double queued = (now_s() - start) / static_cast<double>(n);
  const long rss_after = rss_kib();
  // Shut down before the second measurement so that the worker does not run beside it.
  vm.value()->shutdown();

  auto chunk = compile_source_text(path, dir, source);
  if (!chunk.ok()) return 1;
  Vm direct = Vm::with_base_dir_str(dir);
  // Running the top level defines add, which the calls by name below depend on.
  if (!direct.run_top_level(*chunk).ok()) return 1;
  start = now_s();
  for (long i = 0; i < n; ++i) {
    JsonValue args = json_parse("[2, 40]").value();
    std::vector<Value> values;
    for (JsonValue& item : args.items()) values.push_back(json_value_to_value(std::move(item)));
    auto result = direct.call_function_by_name("add", values);
    if (!result.ok()) return 1;
    auto back = json_parse(result->to_json(), JsonReadOptions{128});
    if (!back.ok() || back->as_int() != 42) return 1;
  }
  const double inline_call = (now_s() - start) / static_cast<double>(n);
  std::printf("%.9f %.9f %ld %ld\n", queued, inline_call, rss_before, rss_after);
  return 0;
}

// Meets the window interface without a GUI. Page events are dropped, so the page figures contain
// the answer path but no delivery of events.
struct NoWindow final : CallingWindow {
  std::string label() const override { return "main"; }
  void dispatch_page_event(std::string_view, std::string) override {}
};

// Ignores exit requests, so a command cannot end the benchmark through this handle.
struct NoApp final : AppHandle {
  void exit(int) override {}
};

// Answers counted down to zero.
struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  long left = 0;
  // Set once an answer's text differs from the expected one and never cleared, so it covers the
  // sequential and the batched part together.
  bool mixed = false;
  void wait() {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping, so answers that came in before the wait began are
    // not missed.
    done.wait(lock, [&] { return left == 0; });
  }
};

// Runs its three measurements on one worker and prints them with a verdict on the answers. Wrong
// answers do not stop the run; they show as "mixed" and as exit status 1.
int page(const std::string& dir, long n) {
  const std::string source = "fn echo(x) { return x }\n";
  const std::string path = dir + "/main.qx";
  auto vm = start_app_vm(AppVmScript{path, source, dir, dir});
  if (!vm.ok()) return 1;
  AppState state(LaunchPlan(Vfs(DirectorySource{dir}), dir, error_page_config(), ResourceOrigin::DevelopmentDirectory),
                 false);
  (*state.plan.lock())->app_vm = vm.value();
  NoApp app;
  CommandEnv env{state, app, IpcPool::shared(), {}};
  PageEventListeners listeners;
  const AccessCheck allow = [](std::string_view, std::string_view, std::string_view, const LaunchPlan&) { return true; };
  // The same key and url go into the message source and into each message text, so that a message
  // agrees with the source it is handed in with.
  const std::string key = make_ipc_key();
  const std::string url = "qx://app/index.html";
  PageMessageSource from{key, url, std::make_shared<NoWindow>(), &listeners, &allow};
  Pending pending;
  const auto send = [&](long i) {
    const std::string text = R"({"key":")" + key + R"(","url":")" + url + R"(","cmd":"qx_call","args":{"name":"echo","args":[)" +
                             std::to_string(i) + "]}}";
    // i is captured by value because the answer may come after send has returned. pending is
    // captured by reference and has to outlive all answers, which the wait after each round
    // ensures.
    handle_page_message(env, text, from, Responder([&pending, i](IpcAnswer a) {
                          const std::string wire = ipc_answer_text(a);
                          std::lock_guard lock(pending.mutex);
                          // echo returns its argument, so an answer that reached the wrong caller
                          // shows as a different number: message 7 must give
                          // {"ok":true,"value":7}.
                          if (wire != R"({"ok":true,"value":)" + std::to_string(i) + "}") pending.mixed = true;
                          // Counted down for a wrong answer too, otherwise the waiting thread
                          // would never wake.
                          if (--pending.left == 0) pending.done.notify_all();
                        }));
  };
  double start = now_s();
  for (long i = 0; i < n; ++i) {
    // Set before the send, since the answer may arrive before send returns. The previous wait saw
    // zero under the mutex, so no earlier answer can still change the count.
    pending.left = 1;
    send(i);
    pending.wait();
  }
  const double sequential = (now_s() - start) / static_cast<double>(n);

  start = now_s();
  for (long i = 0; i < n; ++i) {
    auto [reply, answer] = OneShot<VmReply>::make();
    // Appended piecewise: GCC 12 warns falsely (-Wrestrict) on "[" + to_string(i).
    std::string args = "[";
    args += std::to_string(i);
    args += ']';
    // Skips the message text and the dispatcher: only the parsing of the arguments, the queue and
    // the worker remain in this figure.
    VmCall call{"echo", json_parse(args).value(), std::move(reply)};
    {
      auto sender = vm.value()->calls.lock();
      if ((*sender)->value().try_send(call) != QueueSend::Sent) return 1;
    }
    if (!answer.wait()) return 1;
  }
  const double bare = (now_s() - start) / static_cast<double>(n);

  // 128 in flight: the queue's capacity, so none is refused.
  start = now_s();
  long sent = 0;
  while (sent < n) {
    // With n = 300 the batches are 128, 128 and 44. Each one is answered in full before the next
    // begins.
    const long batch = std::min<long>(128, n - sent);
    // The whole batch is counted before its first send. Counting up message by message could reach
    // zero early and end the wait while others are still to be sent.
    pending.left = batch;
    // Adding sent keeps the numbers distinct across batches: the second batch starts at 128.
    for (long i = 0; i < batch; ++i) send(sent + i);
    pending.wait();
    sent += batch;
  }
  const double in_flight = (now_s() - start) / static_cast<double>(n);
  std::printf("%.9f %.9f %.9f %s\n", sequential, bare, in_flight, pending.mixed ? "mixed" : "unmixed");
  (*state.plan.lock())->stop_services();
  return pending.mixed ? 1 : 0;
}

// One production command through the dispatcher; its answer's text.
std::string run_command(CommandEnv& env, const std::string& command, JsonValue payload) {
  std::string answer;
  CommandCall call{command, IpcPayload::json(std::move(payload)), nullptr,
                   Responder([&](IpcAnswer a) { answer = ipc_answer_text(a); })};
  // A command that invoke_handler does not take yields "unknown", which equals none of the texts
  // the callers compare with, so they fail.
  if (!invoke_handler(env, std::move(call))) return "unknown";
  return answer;  // these rows answer before invoke_handler returns
}

// Views: the 256 KiB value is copied once, into the payload, as a page's message would give it.
JsonValue payload_of(std::initializer_list<std::pair<const char*, std::string_view>> fields) {
  JsonValue out = JsonValue::make_object();
  for (const auto& [key, value] : fields) out.add_member(key, JsonValue::make_string(std::string(value)));
  return out;
}

// Shared by the data and credentials modes; what selects the branch, and bytes matters only to
// data. The printed average is for a whole cycle, which is two commands for data and three for
// credentials.
int production(const std::string& what, const std::string& dir, long n, size_t bytes) {
  ::setenv("QX_APP_DATA_HOME", dir.c_str(), 1);
  AppJson config = error_page_config();
  config.app.id = "com.example.bench";
  config.app.id_generated = false;
  AppState state(LaunchPlan(Vfs(DirectorySource{dir}), dir, std::move(config), ResourceOrigin::DevelopmentDirectory),
                 false);
  NoApp app;
  CommandEnv env{state, app, IpcPool::shared(), [](unsigned) { return Result<void>(); }};
  // Two bytes are left for the JSON quotes, so 262144 asks for 262142 letters. The test for sizes
  // below 2 keeps the unsigned subtraction from wrapping round.
  const std::string text(bytes < 2 ? 0 : bytes - 2, 'v');
  const double start = now_s();
  for (long i = 0; i < n; ++i) {
    if (what == "data") {
      JsonValue payload = payload_of({{"key", "bench"}, {"value", text}});
      if (run_command(env, "data_store", std::move(payload)) != R"({"ok":true,"value":null})") return 1;
      const std::string loaded = run_command(env, "data_load", payload_of({{"key", "bench"}}));
      // The wrapper adds 19 characters in front of the value and one brace behind it, so 262144
      // becomes 262164. The letter v needs no escape, which keeps the length predictable.
      if (loaded.size() != bytes + 20) return 1;  // {"ok":true,"value":...}
    } else {
      const std::string id = "bench-" + std::to_string(i);
      const std::string secret = "secret-" + std::to_string(i) + "-0123456789abcdef";
      // The operands run from left to right and stop at the first wrong answer, so the order is
      // store, look up, delete. A completed cycle has deleted its own id before the next one
      // starts.
      if (run_command(env, "credential_store", payload_of({{"credentialId", id}, {"secret", secret}})) !=
              R"({"ok":true,"value":null})" ||
          run_command(env, "credential_has", payload_of({{"credentialId", id}})) != R"({"ok":true,"value":true})" ||
          run_command(env, "credential_delete", payload_of({{"credentialId", id}})) != R"({"ok":true,"value":true})") {
        std::fprintf(stderr, "credential cycle %ld failed\n", i);
        return 1;
      }
    }
  }
  std::printf("%.9f\n", (now_s() - start) / static_cast<double>(n));
  return 0;
}

int capture(long runs) {
  // Loaded once before the clock starts, so the figure holds the captures and the release of their
  // frames but not the loading.
  auto api = load_desktop_shell();
  if (!api.ok()) {
    std::fprintf(stderr, "%s\n", api.error().display().c_str());
    return 1;
  }
  size_t monitors = 0;
  double start = now_s();
  for (long i = 0; i < runs; ++i) {
    auto frames = capture_with_shell(api.value(), 1);
    if (!frames.ok()) {
      std::fprintf(stderr, "capture: %s\n", frames.error().c_str());
      return 1;
    }
    // Overwritten by each run: the printed count is that of the last capture.
    monitors = frames.value().size();
  }
  std::printf("%.6f %zu\n", (now_s() - start) / double(runs), monitors);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argc is compared exactly in each of these tests, so a missing or extra argument falls through
  // to the usage text and status 2.
  if (argc == 5 && std::string(argv[1]) == "data") return production("data", argv[2], std::stol(argv[3]), std::stoul(argv[4]));
  if (argc == 4 && std::string(argv[1]) == "credentials") return production("credentials", argv[2], std::stol(argv[3]), 0);
  if (argc == 4 && std::string(argv[1]) == "prepare") return prepare(argv[2], std::stoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "calls") return calls(argv[2], std::stol(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "page") return page(argv[2], std::stol(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "capture") return capture(std::stol(argv[2]));
  std::fprintf(stderr,
               "usage: desktop_ops prepare <app.qxr> <runs> | calls <dir> <n> | page <dir> <n> | data <dir> <n> <bytes>"
               " | credentials <dir> <n> | capture <runs>\n");
  return 2;
}
