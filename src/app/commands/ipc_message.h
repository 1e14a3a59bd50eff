#pragma once
// What the main thread does with a message the page bridge posts, before any
// command runs: the message's form, the bridge key, the page's origin, the
// access rules, and where the call goes. Pure: the shell passes in the
// window's label, its web view's current URI and the access check.
//
// The message is JSON text {"key", "url", "cmd", "args"}: `key` the process's
// bridge key (only scripts injected into a top-level document hold it),
// `url` the document's location at the time of the call, `args` the JSON
// object of arguments, or instead of it "bytes", a raw body in Base64.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/commands/ipc_args.h"
#include "url/url.h"
#include "value/result.h"

namespace qx {

struct AppState;
class LaunchPlan;

struct IpcMessage {
  std::string key;
  std::string url;
  std::string cmd;
  IpcPayload args;
};

Result<IpcMessage, std::string> parse_ipc_message(std::string_view text);

// 128 random bits as 32 lowercase hexadecimal digits.
std::string make_ipc_key();
// This process's key, made on first use.
const std::string& ipc_process_key();

// The access rules' decision for one invoke of `command` from the page at
// `url` (the view's own) in the window labelled `label`, under the current
// plan: the shell's `allowed`.
using AccessCheck =
    std::function<bool(std::string_view command, std::string_view label, std::string_view url, const LaunchPlan& plan)>;

enum class IpcRoute : uint8_t {
  Refuse,    // answer `error`; nothing runs
  Listen,    // the framework's event facility
  Unlisten,
  Invoke,    // the dispatcher, on the pool
};

struct IpcRouting {
  IpcRoute route;
  std::string error;
};

// "Command {} not allowed by ACL".
std::string command_not_allowed(std::string_view name);

IpcRouting route_ipc_message(const IpcMessage& message, std::string_view process_key, std::string_view window_label,
                             std::string_view view_uri, AppState& state, const AccessCheck& allowed);

// The listeners a window's pages registered with "plugin:event|listen"; the
// shell keeps one per window and clears it when a new document commits.
class PageEventListeners {
 public:
  struct Listener {
    uint32_t id;
    std::string event;
    uint32_t handler;  // the page's numbered callback
  };

  // {event, target, handler}: the new listener's id.
  Result<uint32_t, std::string> listen(IpcPayload& args);
  // {event, eventId}: removing an unknown id is no error.
  Result<void, std::string> unlisten(IpcPayload& args);
  void clear() { listeners_.clear(); }
  // The scripts that deliver one event with its JSON payload to every
  // listener of `event`, in the order they listened.
  std::vector<std::string> delivery_scripts(std::string_view event, std::string_view payload_json) const;
  size_t size() const noexcept { return listeners_.size(); }

 private:
  uint32_t next_id_ = 0;
  std::vector<Listener> listeners_;
};

// What the shell knows of the page that posted a message.
struct PageMessageSource {
  std::string_view process_key;
  std::string_view view_uri;  // the web view's current URI
  std::shared_ptr<CallingWindow> window;
  PageEventListeners* listeners;  // the window's; touched on the main thread only
  const AccessCheck* allowed;
  // The message arrived on the GUI thread: commands of `gui_thread_commands()`
  // run in place.
  bool gui_thread = false;
};

// The main thread's handler of one message: parse, route, answer listen and
// unlisten at once, run a GUI-thread command in place when the source allows
// it, and hand every other command to the dispatcher on the pool;
// `responder` gets the one answer, from whichever thread gives it.
void handle_page_message(CommandEnv& env, std::string_view text, const PageMessageSource& source, Responder responder);

// Calls the page's numbered callback `handler` with {event, id, payload}.
std::string native_event_script(uint32_t handler, std::string_view event, uint32_t id, std::string_view payload_json);

}  // namespace qx
