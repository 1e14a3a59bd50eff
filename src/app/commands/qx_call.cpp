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

// Lets the call's holders go. The last one joins the worker's thread and
// removes its directory: never on the worker, and handed to the pool when
// this is the answering GUI thread (the worker may still be serving).
void release_holders(PendingCall& call, bool on_pool) {
  std::shared_ptr<AppVm> vm = std::move(call.vm);
  std::shared_ptr<TempDirGuard> vm_dir = std::move(call.vm_dir);
  if (!on_pool && (vm.use_count() == 1 || vm_dir.use_count() == 1)) {
    call.pool->post([vm = std::move(vm), vm_dir = std::move(vm_dir)]() mutable {
      vm.reset();
      vm_dir.reset();
    });
  }
}

// On the pool or the window's answering thread, never on the worker.
// Everything the call holds is let go here too, not wherever the last
// reference to it happens to drop.
void finish_call(PendingCall& call, VmReply result, bool on_pool) {
  std::shared_ptr<CallingWindow> window = std::move(call.window);
  Responder responder = std::move(*call.responder);
  call.responder.reset();
  IpcAnswer answer = std::move(result);
  if (!window) {
    release_holders(call, on_pool);
    return responder.respond(std::move(answer));
  }
  std::string detail = backend_payload_json(call.name, answer.ok(), now_millis());
  // Where the answer can carry the event, both go in one message, the event
  // dispatched first; otherwise the event's script goes ahead of the answer.
  if (responder.can_carry_event()) {
    release_holders(call, on_pool);
    responder.respond_after_event(std::move(answer), kBackendEvent, detail);
    return;
  }
  window->dispatch_page_event(kBackendEvent, std::move(detail));
  release_holders(call, on_pool);
  responder.respond(std::move(answer));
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
    finish_call(*pending, err(std::move(*failure)), false);
    return;
  }
  std::move(receiver).then([pending](std::optional<VmReply> answer) {
    if (answer) {
      pending->reply = std::move(answer);
    } else {
      pending->reply.emplace(err(std::string("QX VM did not return a call result")));
    }
    // Straight to the thread that answers the page when the window has one
    // (one wake-up instead of two), else through the pool.
    std::function<void()> job = [pending] { finish_call(*pending, std::move(*pending->reply), false); };
    if (pending->window && pending->window->post_to_answer_thread(job)) return;
    pending->pool->post([pending] { finish_call(*pending, std::move(*pending->reply), true); });
  });
}

}  // namespace qx
