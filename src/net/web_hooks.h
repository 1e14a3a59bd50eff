#pragma once
// The web sites live above the network core: the web library installs these
// entry points at start, and the network core calls them for `net.listen`
// with the type web and for the script run's final wait.
#include <string>

#include "value/result.h"
#include "value/value.h"
#include "vm/permissions.h"

namespace qx {

// What the machine that opens a site may do: the site's request machines run
// under the same rights, so a site started by an extension is that
// extension's code wherever a request runs it.
struct ListenRights {
  std::string owner;
  uint16_t mask = Capability::kMachineAllMask;
  std::string include_root;  // the opener's (Vm::trusted_root), never the site's root
};

struct WebServiceHooks {
  Result<Value> (*listen)(const Value& config, const std::string& script_dir, const std::string& base_dir,
                          const ListenRights& rights) = nullptr;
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
