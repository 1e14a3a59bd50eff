#pragma once
// The web sites live above the network core: the web library installs these
// entry points at start, and the network core calls them for `net.listen`
// with the type web and for the script run's final wait.
#include <string>

#include "value/result.h"
#include "value/value.h"

namespace qx {

struct WebServiceHooks {
  Result<Value> (*listen)(const Value& config, const std::string& script_dir, const std::string& base_dir) = nullptr;
  bool (*has_services)() = nullptr;
  Result<void> (*run_runner)() = nullptr;
  // The number of web services now open (for the runtime statistics).
  uint64_t (*service_count)() = nullptr;
  // Cancels every web service, waits for them to end and drops the runtime
  // (a desktop hot reload replacing its server.qx).
  Result<void> (*stop_services)() = nullptr;
};

void set_web_service_hooks(const WebServiceHooks& hooks);
const WebServiceHooks& web_service_hooks();

}  // namespace qx
