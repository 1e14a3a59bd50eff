#include "app/commands/qx_call.h"

#include <memory>
#include <optional>

#include "app/api/production/common.h"
#include "app/app_vm.h"
#include "app/launch_plan.h"

namespace qx {

namespace {

constexpr std::string_view kNoAppMain =
    "The current application has no app.main configured, so QX functions cannot be called";

// One call from its queueing to its answer. The holders keep the worker and
// its script directory alive while the call is out, also when the plan is
// replaced or stopped meanwhile.
struct PendingCall {
  Executor* pool;
  std::string name;
  std::shared_ptr<CallingWindow> window;
  std::optional<Responder> responder;
  std::shared_ptr<AppVm> vm;
  std::shared_ptr<TempDirGuard> vm_dir;
  std::optional<VmReply> reply;  // written by the worker's continuation before it posts
};

// On the pool, never on the worker: the holder released here may be the last
// one, and the last one joins the worker's thread.
// Everything the call holds is let go here too, not wherever the last
// reference to it happens to drop.
void finish_call(PendingCall& call, VmReply result) {
  std::shared_ptr<CallingWindow> window = std::move(call.window);
  Responder responder = std::move(*call.responder);
  call.responder.reset();
  if (window) window->dispatch_page_event(kBackendEvent, backend_payload_json(call.name, result.ok(), now_millis()));
  call.vm.reset();
  call.vm_dir.reset();
  if (result.ok()) {
    responder.ok(std::move(result).value());
  } else {
    responder.fail(std::move(result).error());
  }
}

}  // namespace

std::string backend_payload_json(std::string_view name, bool ok, unsigned __int128 at) {
  std::string out = "{\"name\":";
  append_json_string(out, name);
  out += ok ? ",\"ok\":true,\"at\":" : ",\"ok\":false,\"at\":";
  out += millis_text(at);
  out += '}';
  return out;
}

void qx_call_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  auto pending = std::make_shared<PendingCall>();
  pending->pool = &env.pool;
  pending->name = std::move(args.text(0));
  pending->window = call.window;
  pending->responder.emplace(call.responder);
  {
    auto plan = lock_runtime_state(env.app_state);
    if (!plan.ok()) {
      call.responder.fail(plan.error().display());
      return;
    }
    if (!(*plan)->app_vm) {
      call.responder.fail(std::string(kNoAppMain));
      return;
    }
    pending->vm = (*plan)->app_vm;
    pending->vm_dir = (*plan)->app_vm_dir;
  }

  auto [reply, receiver] = OneShot<VmReply>::make();
  VmCall vm_call{pending->name, std::move(args.json(1)), std::move(reply)};
  std::optional<VmCallQueue::Sender> sender;
  std::optional<std::string> failure;
  if (auto calls = pending->vm->calls.lock(); !calls) {
    failure = "QX VM call channel is poisoned";
  } else if (!**calls) {
    failure = "QX VM worker has exited";
  } else {
    sender.emplace(***calls);
  }
  if (sender) {
    switch (sender->try_send(vm_call)) {
      case QueueSend::Sent: break;
      case QueueSend::Full: failure = "QX VM call queue is full; please try again later"; break;
      case QueueSend::Closed: failure = "QX VM worker has exited"; break;
    }
    sender.reset();
  }
  if (failure) {
    // The refused call, and its reply's sending end, go here; nobody waits
    // on the receiver.
    { VmCall discarded = std::move(vm_call); }
    finish_call(*pending, err(std::move(*failure)));
    return;
  }
  std::move(receiver).then([pending](std::optional<VmReply> answer) {
    if (answer) {
      pending->reply = std::move(answer);
    } else {
      pending->reply.emplace(err(std::string("QX VM did not return a call result")));
    }
    pending->pool->post([pending] { finish_call(*pending, std::move(*pending->reply)); });
  });
}

}  // namespace qx
