#pragma once
// The script thread's side of the network event queue: taking the next event
// and running the callback it is for, in the script's own Vm.
#include <chrono>
#include <optional>

#include "net/events.h"
#include "vm/vm.h"

namespace qx {

// The next event, waiting until `deadline`; nothing when none came, or when
// the queue is unavailable. Lowers the queue's `queued` count for the event taken.
std::optional<NetEvent> next_net_event(std::chrono::steady_clock::time_point deadline);

// Calls the callback the event is for (none for Wake, an unknown id or an
// absent callback); an error event without a callback, and a failing
// callback, print their message on standard error. Flushes the output after.
void dispatch_net_event(Vm& vm, NetEvent event);

}  // namespace qx
