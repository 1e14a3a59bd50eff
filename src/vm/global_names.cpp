#include "vm/global_names.h"

#include <array>

namespace qx {

namespace {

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

}  // namespace qx
