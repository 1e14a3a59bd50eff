#pragma once
// The `net` object of scripts: listen, connect, resolve, interfaces and
// local_ip, with the net capability check and the callbacks of a listen.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "value/result.h"
#include "value/value.h"
#include "net/web_hooks.h"
#include "vm/vm.h"

namespace qx {

Result<Value, VmError> net_call_entry(Vm& vm, const Chunk* program, std::string_view method,
                                      std::span<const Value> args, uint64_t instruction);
// The paths of a web configuration resolve against the script's directory and the Vm's base.
Result<Value> net_listen(std::span<const Value> args, const std::string& script_dir, const std::string& base_dir,
                         const ListenRights& rights);
Result<Value> net_call_method(std::string_view method, std::span<const Value> args);
Result<std::string> detect_local_ip();

// Registers the network kinds' methods with the dispatcher (vm/library.h).
void install_net_entry_points();

}  // namespace qx
