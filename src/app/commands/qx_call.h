#pragma once
// The page's road to a QX function of app.main: `qx_call`.
#include "app/commands/dispatcher.h"

namespace qx {

inline constexpr std::string_view kBackendEvent = "qx://backend/event";

// The body of `qx_call` (name: text, args: JSON). It queues the call without
// waiting and returns; the worker's reply comes back on the pool, which sends
// "qx://backend/event" to the calling window, lets the worker's handle go and
// answers the page. No thread waits for the worker meanwhile.
void qx_call_command(CommandEnv& env, ArgList& args, CommandCall& call);

// The event's detail: {"name":..,"ok":..,"at":..}.
std::string backend_payload_json(std::string_view name, bool ok, unsigned __int128 at);

}  // namespace qx
