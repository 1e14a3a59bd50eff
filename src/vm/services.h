#pragma once
// Records of the Vm that belong to later subsystems: network callbacks,
// timers, background tasks, extensions and the web-response context. Each is
// the least form that lets the machine record hold and clear them; the
// subsystem that owns a record fills in its fields and operations.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "task/task_state.h"
#include "timer/scheduler.h"
#include "timer/timer_entry.h"
#include "value/rc.h"
#include "value/value.h"

namespace qx {

// Callbacks of one server, connection or socket, as stored by the network module.
struct NetCallbacks {
  std::optional<Value> on_connect;
  std::optional<Value> on_message;
  std::optional<Value> on_close;
  std::optional<Value> on_error;
  bool binary = false;
};

// One timer of a Vm: TimerEntry (timer/timer_entry.h).

// A background task whose on_done callback a Vm still has to run.
struct PendingTask {
  Value callback;           // the stored callback
  Arc<TaskState> state;
  SubscriptionFlag active;  // null when the task was already done at registration
};

// Receiving (and sending) ends of the channels through which the timer thread
// and the task workers report back.
using TimerEventChannel = TimerEvents;
struct TaskCompletionChannel {
  TaskNumberSender sender;
  TaskNumberReceiver receiver;
};

// The extension set of a run (extension runners); shared by every Vm that registers it.
class ExtensionManager;

// One entry of an extension registry: published as a constant global.
struct ExtensionEntryInfo {
  std::string name;
  uint64_t module_index = 0;
  uint32_t call_id = 0;
};

// The response being built by a web request (web server).
class WebResponseControl;

// Single-threaded shared sets of the Vm record.
struct PathSet final : RcObject {
  std::unordered_set<std::string> paths;
};
struct HandleSet final : RcObject {
  std::unordered_set<ExtensionObjectHandle, ExtensionObjectHandleHash> handles;
};

}  // namespace qx
