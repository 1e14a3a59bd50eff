#pragma once
// The methods of Object values (object maps).
//
// Most methods build a new Object; delete, clear and update change the
// receiver, which every holder of the object shares. Key arguments are
// display texts (the number 1 names the key "1"); an absent key is the empty
// key. New Objects are built by inserting in order, so a key met twice keeps
// its first position and its last value.
//
// Callback methods (each, map, filter, every, some, find, find_key) copy the
// entries first and call the callback with (value, key String, receiver);
// changes the callback makes to the receiver do not change what is visited.
// Callbacks go through `call_value`, as for the array methods (see
// vm/methods_array.h for the calling contract).
//
// The dispatcher's object rule (a key holding a script function overrides a
// method) is the dispatcher's; this family sees only calls that fell through.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"
#include "value/value.h"
#include "vm/methods_array.h"

namespace qx {

enum class ObjectMethod : uint8_t {
  Len,
  IsEmpty,
  ToString,
  Keys,
  Values,
  Entries,
  HasKey,
  Get,
  Delete,
  Clear,
  Reverse,
  Clone,
  Concat,
  Update,
  Pick,
  Omit,
  FromEntries,
  Each,
  Map,
  Filter,
  Every,
  Some,
  Find,
  FindKey,
};
inline constexpr int kObjectMethodCount = 24;

std::optional<ObjectMethod> find_object_method(std::string_view name) noexcept;
std::string_view object_method_name(ObjectMethod m) noexcept;
// True for the methods that may call a script function.
bool object_method_calls_back(ObjectMethod m) noexcept;

// The key list of pick and omit: the display texts of the first argument's
// elements when it is an Array (further arguments ignored), else of all
// arguments.
std::vector<std::string> object_key_list(std::span<const Value> args);

inline constexpr std::string_view kObjectUpdateCycleMessage =
    "object update() cannot write values that would form a circular reference";
inline constexpr std::string_view kObjectBorrowedMessage = "object cannot be written while it is being read";

namespace detail {
// `object` must be an Object value.
MethodOutcome object_method_core(const Value& object, ObjectMethod method, std::span<const Value> args, void* ctx,
                                 MethodCall call);
}  // namespace detail

// Calls `method` on `object` (an Object value). Errors come from callbacks
// (passed on unchanged) and from `update`'s cycle check
// (kObjectUpdateCycleMessage, through `runtime_error`).
template <class CallValue, class RuntimeError>
Result<Value, detail::CallbackError<CallValue>> object_call_method(const Value& object, ObjectMethod method,
                                                                   std::span<const Value> args, CallValue&& call_value,
                                                                   RuntimeError&& runtime_error) {
  return detail::run_method_core(call_value, runtime_error, [&](void* ctx, detail::MethodCall call) {
    return detail::object_method_core(object, method, args, ctx, call);
  });
}

// The same by name; a name outside the table gives Empty.
template <class CallValue, class RuntimeError>
Result<Value, detail::CallbackError<CallValue>> object_call_method(const Value& object, std::string_view method,
                                                                   std::span<const Value> args, CallValue&& call_value,
                                                                   RuntimeError&& runtime_error) {
  const std::optional<ObjectMethod> m = find_object_method(method);
  if (!m) return Value::empty();
  return object_call_method(object, *m, args, call_value, runtime_error);
}

}  // namespace qx
