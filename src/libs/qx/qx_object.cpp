/*
 * Answers the method calls a script makes on `QX`. qx_module_call_method finds the name in
 * kMethods, checks the Env capability where the entry asks for it, runs the function and lifts its
 * result into the VM's error form. The environment methods read through get_env_var and write
 * through env_override_write, so a change lands in the shared overrides and not in `environ`. The
 * PATH methods take the list apart with path_entries, edit the copy and put it back with
 * store_path_entries.
 */
#include "libs/qx/qx_object.h"

#include <unistd.h>

#include <array>
#include <utility>

#include "libs/qx/runtime_stats.h"
#include "task/env_overrides.h"
#include "value/path.h"
#include "value/utf8.h"
#include "vm/library.h"
#include "vm/permissions.h"
#include "vm/system_info.h"
#include "vm/vm.h"

extern char** environ;

namespace qx {
namespace {

using Method = Result<Value> (*)(const Vm&, std::span<const Value>);

constexpr std::array<std::string_view, 13> kFeatures = {
    "web", "desktop", "ffi", "net", "device", "mysql", "reqwest", "crypto", "fs", "process", "stats", "bytes", "modbus",
};

// Keeps an unset variable apart from one set to an empty text: the first gives a default Value,
// the second an empty string.
Value text_or_empty(const std::optional<std::string>& text) { return text ? Value::string(*text) : Value(); }

// A missing argument is treated like an empty name, and `operation` is the method name that opens
// the message.
Result<std::string> require_env_name(std::span<const Value> args, std::string_view operation) {
  std::string name = args.empty() ? std::string() : args[0].to_string();
  if (name.empty()) return err(std::string(operation) + " requires a non-empty environment variable name");
  return name;
}

Result<std::string> resolve_path_argument(const Vm& vm, std::span<const Value> args, std::string_view operation) {
  const std::string text = args.empty() ? std::string() : args[0].to_string();
  if (text.empty()) return err(std::string(operation) + " requires a non-empty path");
  return vm.resolve_script_path(text);
}

// Only `entry` is converted, so `display` must already have gone through display_path. Two
// spellings that display alike count as the same entry.
bool path_entry_differs(std::string_view display, std::string_view entry) { return display_path(entry) != display; }

Value object_of(std::initializer_list<std::pair<const char*, Value>> fields) {
  ObjectMap map;
  map.reserve(fields.size());
  for (const auto& [k, v] : fields) map.insert(k, v);
  return Value::object_from_map(std::move(map));
}

// Script integers are signed, so a count above INT64_MAX is held at that maximum and does not turn
// negative.
Value int_of(uint64_t n) {
  return Value::integer(n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n));
}

// ---- environment --------------------------------------------------------------------------

Result<Value> qx_env(const Vm&, std::span<const Value> args) {
  QX_TRY(name, require_env_name(args, "QX.env()"));
  return text_or_empty(get_env_var(name));
}

// Serves both set_env and remove_env. For a removal `value` stays without a text, which is how an
// override marks a variable as removed; set_env without a second argument stores an empty text.
Result<Value> write_env(std::span<const Value> args, std::string_view operation, bool remove) {
  QX_TRY(name, require_env_name(args, operation));
  // A name that no child could be given is refused here, not at every later
  // process start.
  EnvOverride value;
  if (!remove) {
    QX_TRY_VOID(check_child_env_name(name));
    value = args.size() > 1 ? args[1].to_string() : std::string();
    QX_TRY_VOID(check_child_env_value(name, *value));
  }
  // Read before the write, because the script gets the previous value as the result.
  const std::optional<std::string> earlier = get_env_var(name);
  QX_TRY_VOID(env_override_write(name, std::move(value)));
  return text_or_empty(earlier);
}

Result<Value> qx_set_env(const Vm&, std::span<const Value> args) { return write_env(args, "QX.set_env()", false); }
Result<Value> qx_remove_env(const Vm&, std::span<const Value> args) {
  return write_env(args, "QX.remove_env()", true);
}

Result<Value> qx_has_env(const Vm&, std::span<const Value> args) {
  QX_TRY(name, require_env_name(args, "QX.has_env()"));
  return Value::boolean(get_env_var(name).has_value());
}

// Variables whose name or value is not UTF-8 are left out: a script could
// not tell them apart once replaced, and they cannot be written back.
Result<Value> qx_envs(const Vm&, std::span<const Value>) {
  ObjectMap map;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || !utf8_valid(entry)) continue;
    map.insert(entry.substr(0, eq), Value::string(entry.substr(eq + 1)));
  }
  // Applied after `environ`, so that a removal can take out a name the loop above has put in.
  if (auto entries = env_overrides_entries()) {
    for (auto& [name, value] : *entries) {
      if (value) {
        map.insert(name, Value::string(*value));
      } else {
        map.remove(name);
      }
    }
  }
  return Value::object_from_map(std::move(map));
}

// ---- PATH ---------------------------------------------------------------------------------

Result<Value> qx_path_entries(const Vm&, std::span<const Value>) {
  std::vector<Value> out;
  for (const std::string& e : path_entries()) out.push_back(Value::string(display_path(e)));
  return Value::array(std::move(out));
}

// Returns false and stores nothing when the entry is already there, even if the mode asks for
// another position. With PATH "/a:/b", prepending "/c" gives "/c:/a:/b", while prepending "/b"
// leaves the order as it is.
Result<Value> qx_add_path(const Vm& vm, std::span<const Value> args) {
  QX_TRY(path, resolve_path_argument(vm, args, "QX.add_path()"));
  // Stored, a NUL would fail every later process start instead of this call.
  QX_TRY_VOID(check_child_env_value("PATH", path));
  const std::string display = display_path(path);
  const std::string mode = args.size() > 1 ? args[1].to_string() : std::string();
  // Tested before the search for duplicates, so a wrong mode fails even for a path already listed.
  // No mode means append.
  if (!mode.empty() && mode != "append" && mode != "prepend")
    return err("QX.add_path() mode must be `append` or `prepend`");
  std::vector<std::string> entries = path_entries();
  for (const std::string& e : entries)
    if (!path_entry_differs(display, e)) return Value::boolean(false);
  if (mode == "prepend") {
    entries.insert(entries.begin(), std::move(path));
  } else {
    entries.push_back(std::move(path));
  }
  QX_TRY_VOID(store_path_entries(entries));
  return Value::boolean(true);
}

Result<Value> qx_remove_path(const Vm& vm, std::span<const Value> args) {
  QX_TRY(path, resolve_path_argument(vm, args, "QX.remove_path()"));
  const std::string display = display_path(path);
  std::vector<std::string> entries = path_entries();
  std::vector<std::string> kept;
  // Drops every entry that displays like the argument, duplicates included, and keeps the order of
  // the rest.
  for (std::string& e : entries)
    if (path_entry_differs(display, e)) kept.push_back(std::move(e));
  // Moving strings out leaves the length of `entries` unchanged, so equal sizes mean nothing
  // matched and PATH need not be written.
  if (kept.size() == entries.size()) return Value::boolean(false);
  QX_TRY_VOID(store_path_entries(kept));
  return Value::boolean(true);
}

Result<Value> qx_has_path(const Vm& vm, std::span<const Value> args) {
  QX_TRY(path, resolve_path_argument(vm, args, "QX.has_path()"));
  const std::string display = display_path(path);
  for (const std::string& e : path_entries())
    if (!path_entry_differs(display, e)) return Value::boolean(true);
  return Value::boolean(false);
}

// ---- the runtime --------------------------------------------------------------------------

Result<Value> qx_info(const Vm&, std::span<const Value>) {
  const SystemInfo& s = system_info();
  return object_of({
      {"version", Value::string(s.version)},     {"name", Value::string(s.name)},
      {"os", Value::string(s.os)},               {"arch", Value::string(s.arch)},
      {"family", Value::string(s.family)},       {"debug", Value::boolean(s.debug)},
      {"exe_name", Value::string(s.exe_name)},   {"exe_ext", Value::string(s.exe_ext)},
      {"lib_ext", Value::string(s.lib_ext)},     {"pointer_width", int_of(s.pointer_width)},
      {"threads", int_of(s.threads)},            {"cwd", Value::string(s.cwd)},
      {"exe_path", Value::string(s.exe_path)},
  });
}

Result<Value> qx_system(const Vm&, std::span<const Value>) {
  const SystemInfo& s = system_info();
  return object_of({{"os", Value::string(s.os)},
                    {"arch", Value::string(s.arch)},
                    {"family", Value::string(s.family)},
                    {"threads", int_of(s.threads)}});
}

// The thread count is asked of available_threads() at the call, while qx_info and qx_system take
// theirs from SystemInfo.
Result<Value> qx_runtime(const Vm&, std::span<const Value>) {
  const uint64_t start = process_start_time();
  const uint64_t now = unix_time_secs();
  // A clock set back since the start would make the unsigned difference wrap round: with start
  // 1000 and now 990 the uptime is 0.
  return object_of({{"uptime", int_of(now > start ? now - start : 0)},
                    {"threads", int_of(available_threads())},
                    {"start_time", int_of(start)}});
}

// The names in kFeatures are lower case, so the argument is lowered first, ASCII letters only:
// "MySQL" finds "mysql". Without an argument the name is empty, matches nothing and gives false.
Result<Value> qx_has(const Vm&, std::span<const Value> args) {
  std::string name = args.empty() ? std::string() : args[0].to_string();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view f : kFeatures)
    if (f == name) return Value::boolean(true);
  return Value::boolean(false);
}

Result<Value> qx_features(const Vm&, std::span<const Value>) {
  ObjectMap map;
  map.reserve(kFeatures.size());
  for (std::string_view f : kFeatures) map.insert(f, Value::boolean(true));
  return Value::object_from_map(std::move(map));
}

Result<Value> qx_runtime_id(const Vm&, std::span<const Value>) { return Value::string(runtime_id()); }

Result<Value> qx_stats(const Vm&, std::span<const Value>) { return runtime_stats_object(); }

struct Entry {
  std::string_view name;
  bool needs_env;
  Method method;
};

// A new method needs a row here to be reachable. `needs_env` decides whether a script without the
// Env capability is turned away, so it belongs on whatever reads or changes variables or PATH.
constexpr Entry kMethods[] = {
    {"env", true, qx_env},
    {"set_env", true, qx_set_env},
    {"remove_env", true, qx_remove_env},
    {"has_env", true, qx_has_env},
    {"envs", true, qx_envs},
    {"path_entries", true, qx_path_entries},
    {"add_path", true, qx_add_path},
    {"remove_path", true, qx_remove_path},
    {"has_path", true, qx_has_path},
    {"info", false, qx_info},
    {"system", false, qx_system},
    {"runtime", false, qx_runtime},
    {"stats", false, qx_stats},
    {"has", false, qx_has},
    {"features", false, qx_features},
    {"runtime_id", false, qx_runtime_id},
};

}  // namespace

// The last piece is added before the loop ends, so "/a::/b" gives "/a", "" and "/b", and a PATH
// set to an empty text gives one empty entry.
std::vector<std::string> path_entries() {
  std::vector<std::string> out;
  const std::optional<std::string> path = get_env_var("PATH");
  if (!path) return out;
  size_t start = 0;
  for (;;) {
    const size_t colon = path->find(':', start);
    out.push_back(path->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

Result<void> store_path_entries(const std::vector<std::string>& entries) {
  std::string joined;
  // The write comes after the loop, so a bad entry anywhere in the list returns before anything is
  // stored.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(':') != std::string::npos)
      return err("Failed to update QX PATH: the entry `" + display_path(entries[i]) +
                 "` contains the separator \":\"");
    if (i) joined += ':';
    joined += entries[i];
  }
  return env_override_write("PATH", std::move(joined));
}

Result<Value, VmError> qx_module_call_method(const LibraryCall& call) {
  for (const Entry& e : kMethods) {
    // Names are compared exactly, including case.
    if (e.name != call.name) continue;
    // The capability comes before any argument is looked at.
    if (e.needs_env) {
      if (Result<void, VmError> ok = call.vm.require_capability(Capability::Env, call.instruction); !ok)
        return err(std::move(ok).error());
    }
    return lift_library_result(call, e.method(call.vm, call.args));
  }
  return err(call.no_method("QX"));
}

// Nothing here runs this by itself; start-up code has to call it before the dispatcher is known
// for Kind::QX.
void register_qx_module() { register_library_method(Kind::QX, &qx_module_call_method); }

}  // namespace qx
