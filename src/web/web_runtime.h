#pragma once
// The web runtime (a second io_context run by QX_WEB_WORKERS threads), the
// table of running web services, and the web branch of `net.listen`.
#include <cstdint>
#include <string>

#include "value/result.h"
#include "value/value.h"
#include "net/web_hooks.h"
#include "web/server.h"

namespace qx {

// QX_WEB_WORKERS: unset, not a number or 0 means twice the CPUs (at least 2).
uint64_t web_worker_count();

// Starts a web service for the configuration; the WebServer value or the message.
Result<Value> web_listen(const Value& config, const std::string& script_dir, const std::string& base_dir,
                         const ListenRights& rights);
// The same from a read configuration (tests give shorter deadlines).
Result<Value> web_listen_config(WebListenerConfig config, ConnectionDeadlines deadlines = {});
// Cancels the service; true (also when it is already gone).
Result<Value> web_server_close(uint64_t id);
bool has_web_services();
uint64_t web_service_count();
// Waits for every web service to end, then drops the runtime.
Result<void> run_web_runner();
// Cancels every web service, then as run_web_runner; nothing open: nothing to do.
Result<void> stop_web_services();

// Installs the hooks above into the network core and the WebServer methods.
void install_web_entry_points();

}  // namespace qx
