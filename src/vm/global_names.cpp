/*
 * Maps global names to built-in values and prepares the path and option arguments of built-in
 * calls. Object names yield module values or a string, while function names, module constructors
 * included, yield native function values. Path arguments are turned into text, refused when empty,
 * and resolved against the base and current script directories. Option readers share one field
 * lookup, so a value that is not an object behaves like one without the field.
 */
#include "vm/global_names.h"

#include <array>
#include <string>
#include <utility>

#include "value/path.h"
#include "vm/vm.h"

namespace qx {

namespace {

// The size must match the list: a count set too high would leave empty views at the end, and an
// empty name would then match as a module.
constexpr std::array<std::string_view, 15> kModuleNames = {
    "date", "base64", "bytes", "fs",  "html",    "crypto",  "url",    "path",
    "md5",  "modbus", "mysql", "net", "process", "reqwest", "device",
};

// The built-in functions other than the module constructors.
constexpr std::array<std::string_view, 38> kFunctionNames = {
    "envs",        "env",          "has_envs",     "has_env",     "pause",    "assert",    "echo",     "eval",
    "exit",        "include",      "include_once", "cur_dir",     "cur_file", "cur_root",  "call",     "bool",
    "type",        "number",       "string",       "float",       "int",      "array",     "object",   "json",
    "regex",       "is_empty",     "is_null",      "sleep",       "rand",     "task",      "task_all", "task_race",
    "set_timeout", "set_interval", "header",       "status_code", "redirect", "send_file",
};

}  // namespace

// Must name the same four globals as builtin_object_value; this form answers without building a
// Value.
bool is_reserved_global_name(std::string_view name) noexcept {
  return name == "JSON_PRETTY" || name == "QX" || name == "Math" || name == "ffi";
}

std::optional<Value> builtin_object_value(std::string_view name) {
  if (name == "JSON_PRETTY") return Value::string("JSON_PRETTY");
  if (name == "QX") return Value::module(Kind::QX);
  if (name == "Math") return Value::module(Kind::Math);
  if (name == "ffi") return Value::ffi_module();
  return std::nullopt;
}

// "md5" misses the first list, matches a module name and becomes a native function of that name;
// "Math" is in neither list and gives nothing.
std::optional<Value> builtin_function_value(std::string_view name) {
  for (std::string_view n : kFunctionNames)
    if (n == name) return Value::native_function(name);
  if (is_builtin_module_name(name)) return Value::native_function(name);
  return std::nullopt;
}

bool is_builtin_module_name(std::string_view name) noexcept {
  for (std::string_view n : kModuleNames)
    if (n == name) return true;
  return false;
}

// ---- script paths -----------------------------------------------------------------

std::string Vm::resolve_script_path(std::string_view path) const {
  return resolve_path(path, base_dir, current_script_dir());
}

Result<std::string, VmError> Vm::string_argument(const Value* argument, std::string_view message,
                                                 uint64_t instruction) const {
  // Null names the path "null"; only an absent argument or an empty text is refused.
  const std::string text = argument ? argument->to_string() : std::string();
  if (text.empty()) return err(VmError::runtime(*this, instruction, std::string(message)));
  return resolve_script_path(text);
}

// Only the first argument is replaced, by the display form of its resolved path; later ones pass
// through unchanged. A path error is returned before the list is touched.
Result<std::vector<Value>, VmError> Vm::call_with_path_argument(std::vector<Value> args, std::string_view operation,
                                                                uint64_t instruction) const {
  Result<std::string, VmError> path = string_argument(args.empty() ? nullptr : &args[0],
                                                      std::string(operation) + " requires a path argument",
                                                      instruction);
  if (!path) return err(std::move(path).error());
  const Value shown = Value::string(display_path(path.value()));
  if (args.empty()) args.push_back(shown);
  else args[0] = shown;
  return args;
}

// ---- option fields ------------------------------------------------------------------

std::optional<Value> object_get_field(const Value& value, std::string_view name) {
  // A field that is present but holds null still gives a value; only a missing field gives
  // nothing.
  if (!value.is_object()) return std::nullopt;
  if (const Value* v = value.as_object().find(name)) return *v;
  return std::nullopt;
}

bool options_binary_flag(const Value& value) {
  const std::optional<Value> v = object_get_field(value, "binary");
  return v && v->is_truthy();
}

// Nothing can mean either a missing field or a value that normalize_callback does not accept, so
// callers cannot tell the two apart.
std::optional<Value> object_callback_field(const Chunk& program, const Value& value, std::string_view name) {
  const std::optional<Value> v = object_get_field(value, name);
  if (!v) return std::nullopt;
  return Vm::normalize_callback(program, *v);
}

}  // namespace qx
