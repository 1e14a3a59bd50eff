#pragma once
// The names the runtime provides without a global variable: the four
// reserved read-only globals and the built-in functions.
#include <optional>
#include <string_view>

#include "bytecode/chunk.h"
#include "value/value.h"

namespace qx {

// "JSON_PRETTY", "QX", "Math" and "ffi": read-only; no store, definition or
// `use` may bind them.
bool is_reserved_global_name(std::string_view name) noexcept;

// The reserved global object of that name, else nothing.
std::optional<Value> builtin_object_value(std::string_view name);

// A NativeFunction holding the name, for each built-in function name, else
// nothing.
std::optional<Value> builtin_function_value(std::string_view name);

// The fifteen module-constructor names (`date`, `base64`, ... `device`).
bool is_builtin_module_name(std::string_view name) noexcept;

// Readers of option objects: a copy of the entry when `value` is an Object
// holding the key; the truth of its "binary" field; a field made storable as
// a callback (nothing when absent or not a script function).
std::optional<Value> object_get_field(const Value& value, std::string_view name);
bool options_binary_flag(const Value& value);
std::optional<Value> object_callback_field(const Chunk& program, const Value& value, std::string_view name);

}  // namespace qx
