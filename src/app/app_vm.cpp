#include "app/app_vm.h"

#include <cerrno>
#include <chrono>
#include <memory>

#include "compiler/compiler.h"
#include "source/source.h"
#include "task/settings.h"
#include "value/os_error.h"
#include "value/utf8.h"
#include "vm/vm.h"

namespace qx {

namespace {

constexpr size_t kWorkerStack = 8u << 20;
constexpr size_t kReplyJsonDepth = 128;
constexpr size_t kKeptArgs = 16;  // at most this many argument slots go back with a call's leftovers

using InitResult = Result<void, std::string>;

struct WorkerStart {
  AppVmScript script;
  OneShot<InitResult>::Sender init;
  VmCallQueue::Receiver calls;
};

Result<Vm, std::string> start_machine(const AppVmScript& script) {
  auto directive = parse_source_directive(script.display_path, script.source);
  if (!directive.ok()) return err(std::move(directive).error());
  if (directive->is_template)
    return err("`" + script.display_path + "` is not a regular QX script and cannot be run as app.main");
  auto chunk = compile_source_text(script.display_path, script.script_dir, script.source);
  if (!chunk.ok()) return err(std::move(chunk).error());
  Vm vm = Vm::with_base_dir_str(script.root_dir);
  if (auto installed = vm.install_extensions(); !installed.ok()) return err(std::move(installed).error());
  auto ran = vm.run_top_level(*chunk);
  if (!ran.ok()) return err(ran.error().fmt());
  // The worker prints nothing: what the top level wrote is dropped.
  vm.output.clear();
  return vm;
}

VmReply serve_call(Vm& vm, VmCall& call) {
  const std::string_view name = trim_unicode_space(call.name);
  if (name.empty()) return err(std::string("qx.call() function name cannot be empty"));
  std::vector<Value> args;
  if (call.args.is_array()) {
    args.reserve(call.args.size());
    for (JsonValue& item : call.args.items()) args.push_back(json_value_to_value(std::move(item)));
  } else {
    args.push_back(json_value_to_value(std::move(call.args)));
  }
  auto result = vm.call_function_by_name(name, args);
  vm.output.clear();
  if (!result.ok()) return err(result.error().fmt());
  auto json = json_parse(result->to_json(), JsonReadOptions{kReplyJsonDepth});
  if (!json.ok()) return err("QX return value cannot be converted to JSON: " + json.error());
  return std::move(json).value();
}

void app_vm_worker(WorkerStart start) {
  auto machine = start_machine(start.script);
  if (!machine.ok()) {
    start.init.send(err(std::move(machine).error()));
    return;
  }
  Vm vm = std::move(machine).value();
  start.init.send(InitResult{});
  // Kept across calls: a receive hands the last call's leftovers back to the
  // queue, to be released on the thread that made them.
  VmCall call;
  for (;;) {
    vm.pump_timer_events();
    vm.pump_task_completions();
    const std::optional<TimerClock::duration> wait = vm.next_timer_wait();
    std::optional<TimerInstant> deadline;
    if (wait) {
      const TimerInstant now = TimerClock::now();
      if (*wait < TimerInstant::max() - now) deadline = now + *wait;
    }
    const QueueRecv got = deadline ? start.calls.recv_until(call, *deadline) : start.calls.recv(call);
    if (got == QueueRecv::Closed) break;
    if (got == QueueRecv::TimedOut) continue;
    call.reply.started();
    call.reply.send(serve_call(vm, call));
    // Held until its slot is filled again, 128 calls on: a large one goes now.
    if (call.args.items().capacity() > kKeptArgs) call.args = JsonValue();
  }
}

void* worker_main(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  set_current_thread_name("qx-app-vm");
  app_vm_worker(std::move(*start));
  return nullptr;
}

}  // namespace

NativeThread::~NativeThread() {
  if (joinable_) ::pthread_detach(id_);
}

void NativeThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_join(id_, nullptr);
}

AppVm::AppVm(NativeThread worker_thread, VmCallQueue::Sender sender)
    : worker(std::optional<NativeThread>(std::move(worker_thread))),
      calls(std::optional<VmCallQueue::Sender>(std::move(sender))) {}

void AppVm::shutdown() {
  auto sender_guard = calls.lock();
  if (!sender_guard) return;  // the queue cannot be closed: joining would wait for ever
  {
    std::optional<VmCallQueue::Sender> sender = std::move(**sender_guard);
    (**sender_guard).reset();
  }
  sender_guard.reset();
  if (auto guard = worker.lock()) {
    std::optional<NativeThread> thread = std::move(**guard);
    (**guard).reset();
    if (thread) thread->join();
  }
}

AppResult<std::shared_ptr<AppVm>> start_app_vm(AppVmScript script) {
  auto [init_sender, init_receiver] = OneShot<InitResult>::make();
  auto [call_sender, call_receiver] = VmCallQueue::make(kVmCallQueueCapacity);
  auto* start = new WorkerStart{std::move(script), std::move(init_sender), std::move(call_receiver)};
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_t id;
  const int rc = ::pthread_create(&id, &attr, &worker_main, start);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return err(AppError::runtime("Failed to create QX VM worker: " + os_error_text(rc)));
  }
  NativeThread thread(id);
  std::optional<InitResult> init = init_receiver.wait();
  if (!init || !init->ok()) {
    thread.join();
    if (!init) return err(AppError::runtime("QX VM worker did not return an initialization result after startup"));
    return err(AppError::runtime(std::move(*init).error()));
  }
  return std::make_shared<AppVm>(std::move(thread), std::move(call_sender));
}

Value json_value_to_value(JsonValue json) { return json_to_value(std::move(json)); }

}  // namespace qx
