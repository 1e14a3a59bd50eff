#pragma once
// The one entry of page commands: picks the row by exact name, takes its
// arguments in order, applies its capability check, runs its body and answers
// the page once. The shell sees commands only through this header; commands
// see the shell only through the small interfaces below.
#include <array>
#include <atomic>
#include <bitset>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/production/production_state.h"
#include "app/commands/command_table.h"
#include "app/commands/ipc_args.h"
#include "value/json.h"
#include "value/result.h"

namespace qx {

struct AppState;
class SecretStore;
struct ApiState;
template <class T>
class PoisonMutex;

// A command's answer: its JSON result, or the error text the page's promise
// rejects with.
using IpcAnswer = Result<JsonValue, std::string>;

// The window whose page made the call. Held by calls still in flight, so it
// may outlive the window itself; its operations then do nothing.
class CallingWindow {
 public:
  virtual ~CallingWindow() = default;
  virtual std::string label() const = 0;
  // Evaluates the page-event script for `name` with the serialised payload in
  // the window's page, from any thread, without waiting; a closed window or a
  // failed evaluation loses the event.
  virtual void dispatch_page_event(std::string_view name, std::string payload_json) = 0;
  // The same, and `delivered` runs once, on any thread, when the page has
  // run the event or it was dropped; never when the event loop has ended.
  virtual void dispatch_page_event_tracked(std::string_view name, std::string payload_json,
                                           std::function<void()> delivered) {
    dispatch_page_event(name, std::move(payload_json));
    delivered();
  }
  // Runs `job` later on the thread that gives this window's answers, after
  // what is queued there already, without waiting. False, `job` left as it
  // was, when there is no such thread (any more): the caller uses the pool.
  virtual bool post_to_answer_thread(std::function<void()>& job) {
    (void)job;
    return false;
  }
};

// What commands ask of the application itself.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Asks the event loop to end with `status`; returns at once.
  virtual void exit(int status) = 0;
};

// Where continuations run (the "qx-ipc-{n}" pool).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> job) = 0;
};

// The one-shot answer channel of a page's call. Copies share it; only the
// first answer is delivered. A call dropped unanswered delivers nothing: the
// owner of the sink (the shell) settles the page's promise itself.
class Responder {
 public:
  using Sink = std::function<void(IpcAnswer)>;
  // An answer with a page event that the page's bridge dispatches into the
  // calling document just before it settles the call: one message instead
  // of an event script and then the answer.
  using EventAnswerSink = std::function<void(IpcAnswer, std::string_view event, std::string_view detail_json)>;
  explicit Responder(Sink sink, EventAnswerSink with_event = {})
      : state_(std::make_shared<State>(std::move(sink), std::move(with_event))) {}
  void respond(IpcAnswer answer) const;
  bool can_carry_event() const noexcept { return static_cast<bool>(state_->with_event); }
  // The answer with `event` carried along; a channel that cannot carry it
  // (see above) is left unanswered.
  void respond_after_event(IpcAnswer answer, std::string_view event, std::string_view detail_json) const;
  void ok(JsonValue value) const { respond(IpcAnswer(std::move(value))); }
  void fail(std::string text) const { respond(IpcAnswer(err(std::move(text)))); }
  bool answered() const noexcept { return state_->answered.load(std::memory_order_acquire); }

 private:
  struct State {
    State(Sink sink, EventAnswerSink with_event) : sink(std::move(sink)), with_event(std::move(with_event)) {}
    Sink sink;
    EventAnswerSink with_event;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string command;
  IpcPayload payload;
  std::shared_ptr<CallingWindow> window;
  Responder responder;
};

// The application handle and managed states, as the runner registered them.
struct CommandEnv {
  AppState& app_state;
  AppHandle& app;
  Executor& pool;
  // The capability check; the process-wide `require_capability` unless a
  // test gives its own permission set.
  std::function<Result<void>(unsigned capability)> require_capability;
  // The run's production state (credentials, data, cleanup, workspaces,
  // processes, streams); one per run, shared with what outlives a call.
  std::shared_ptr<ProductionState> production = std::make_shared<ProductionState>();
  // Where credentials keep their secrets; null: the desktop's Secret Service.
  SecretStore* secrets = nullptr;
  // The desktop API's state; null: the process's own (`process_api_state`).
  PoisonMutex<ApiState>* api_state = nullptr;
};

// A body runs after the arguments and the check; it answers through
// `call.responder`, now or later.
using CommandBody = void (*)(CommandEnv& env, ArgList& args, CommandCall& call);
// One body per row, null where the command's part has not landed: such a
// command is answered as unknown.
using CommandBodies = std::array<CommandBody, kCommandCount>;

// The bodies that exist in this build.
const CommandBodies& landed_command_bodies();

// Rows whose body never waits on another thread (no close handling, tray,
// dialog, wait for the App VM or lock held across a wait): window work, the
// application's fixed facts, and `qx_call`, which only queues its call. A
// call of one that arrives on the GUI thread runs there at once, instead of
// going to the pool and carrying its work back.
using CommandSet = std::bitset<kCommandCount>;
const CommandSet& gui_thread_commands();

// Answers the call and returns true, or returns false, having discarded the
// call, when the name is not a command with a body (the caller then answers
// "Command {} not found").
bool invoke_handler(CommandEnv& env, CommandCall call, const CommandBodies& bodies = landed_command_bodies());

// "Command {} not found".
std::string command_not_found(std::string_view name);

// Helpers of every command part.
Result<void, std::string> require_desktop(const CommandEnv& env);
Result<void, std::string> require_screen(const CommandEnv& env);
// The text unchanged, or "{label} cannot be empty" when it is blank.
Result<std::string, std::string> require_non_empty(std::string text, std::string_view label);
// A path from '/' unchanged, any other joined to the current directory, in
// display form; not normalised.
Result<std::string, std::string> absolute_display_path(std::string_view path);
std::string operation_failed(std::string_view label, std::string_view cause);

}  // namespace qx
