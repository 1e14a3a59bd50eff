#pragma once
// The methods of Array values.
//
// An Array value shares its ArrayCell with every copy, so the changing
// methods (push, sort, splice ...) change what every holder sees, and the
// methods that "return the array" return that same shared value.
//
// Arguments are read by position and never fail: integers with
// Value::to_i64, texts as display texts; an absent argument takes the
// method's default (absence is by count, an explicit Empty is a value).
//
// Methods that call script callbacks (each, map, filter, flat_map, find*,
// every, some, reduce*, sort with a comparator), and `for` loops over an
// array, see the elements as they were at the start, yet read them where
// they are: each registers an ArrayCell::Watch, which the first write fills
// with the elements as they were, and holds no reference into the element
// vector while script code runs. So every write to an existing array, here
// and elsewhere, calls ArrayCell::before_write first.
//
// The implementation is VM-independent: callbacks go through a
// `call_value(fn, args) -> Result<Value, E>` callable that the VM fills with
// its own call (the current program and instruction index bound in), and the
// methods' own messages become an E through `runtime_error(std::string)`.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "value/result.h"
#include "value/value.h"

namespace qx {

enum class ArrayMethod : uint8_t {
  // Change the array and return it (each only iterates).
  Push,
  Unshift,
  Insert,
  Reverse,
  Sort,
  Clear,
  Fill,
  Each,
  // Change the array and return something else.
  Pop,
  Shift,
  Delete,
  RemoveAt,
  Splice,
  // Read the array.
  Len,
  IsEmpty,
  First,
  Last,
  At,
  Contains,
  IndexOf,
  LastIndexOf,
  Join,
  ToString,
  // Build a new array.
  Slice,
  Concat,
  Keys,
  Values,
  Entries,
  Clone,
  Unique,
  Chunk,
  Flat,
  Map,
  Filter,
  FlatMap,
  // Search or fold with a callback.
  Find,
  FindIndex,
  FindLast,
  FindLastIndex,
  Every,
  Some,
  Reduce,
  ReduceRight,
};
inline constexpr int kArrayMethodCount = 43;

// The method of that name, for interning a member name once when it is read.
std::optional<ArrayMethod> find_array_method(std::string_view name) noexcept;
std::string_view array_method_name(ArrayMethod m) noexcept;
// True for the methods that may call a script function.
bool array_method_calls_back(ArrayMethod m) noexcept;

// Element index (at, remove_at): i >= 0 names position i, in range when
// i < length; i < 0 names length + i, in range when length >= -i.
struct ElementIndex {
  bool in_range = false;
  size_t position = 0;
};
ElementIndex normalize_index(int64_t index, size_t length) noexcept;
// Clamped position (slice, splice, insert, fill): p < 0 becomes
// max(length + p, 0), p >= 0 becomes min(p, length).
size_t clamp_position(int64_t position, size_t length) noexcept;

// Largest array that a building method (concat, flat, flat_map) makes. The
// elements may be shared arrays, so a short script can ask for far more than
// memory holds; past this the method fails instead. Same bound as an index write.
inline constexpr size_t kMaxBuiltElements = size_t{1} << 27;
// "array.{method}: result would hold more than {limit} elements".
std::string too_many_elements_message(std::string_view method);
// join refuses a text past this, the string methods' bound.
inline constexpr size_t kMaxJoinBytes = size_t{1} << 30;

// Appends `value` to `out` with arrays expanded `depth` levels (a copy of the
// value itself at depth 0 or for a non-array). An array met again inside its
// own expansion (an array pushed into itself) is appended as it is instead of
// being expanded once more, so a cycle costs one element, not `depth` levels.
// Returns false, with `out` partly filled, when `out` would pass
// kMaxBuiltElements.
bool flatten_into(const Value& value, int64_t depth, std::vector<Value>& out);

// The message of a changing method on an array that is being read.
inline constexpr std::string_view kArrayBorrowedMessage = "array cannot be written while it is being read";

// `array.push(value)` with one argument, the usual call, without the general
// dispatch: false (nothing changed) when the array is being read, the case of
// kArrayBorrowedMessage. `array` must be an Array value.
bool array_push_one(const Value& array, const Value& value);

// Room for `needed` elements in an array's storage before a write grows it.
// Only a large array's growth is done here (see the definition); a small one
// is left to the vector's own. Moves the elements: no reference into `items`
// may be held across it.
void array_make_room(std::vector<Value>& items, size_t needed);
// push_back of `value` into full storage, through array_make_room; `value`
// may be an element of `items`.
void array_push_growing(std::vector<Value>& items, const Value& value);

namespace detail {

// The type-erased callback that the method cores call: writes the result to
// `out` and returns true, or returns false after the caller's context kept
// the failure.
using MethodCall = bool (*)(void* ctx, const Value& fn, std::span<const Value> args, Value& out);

enum class MethodStatus : uint8_t { Done, CallbackFailed, Failed };
struct MethodOutcome {
  MethodStatus status = MethodStatus::Done;
  Value value;          // Done
  std::string message;  // Failed: the method's own message
};

// A callback runs only when it is a script function or an extension
// function; any other value (a missing callback included) answers every call
// with Empty and is never handed to `call`.
inline bool callback_runs(const Value& fn) noexcept {
  return fn.is_script_function() || fn.is(Kind::ExtensionFunction);
}

// The callback of a method, held by value: the argument it came from may sit
// in a register that the callback itself overwrites.
class Callback {
 public:
  Callback(const Value& fn, void* ctx, MethodCall call) : fn_(fn), ctx_(ctx), call_(call), runs_(callback_runs(fn)) {}
  bool invoke(std::span<const Value> args, Value& out) const {
    if (!runs_) {
      out = Value();
      return true;
    }
    return call_(ctx_, fn_, args, out);
  }

 private:
  Value fn_;
  void* ctx_;
  MethodCall call_;
  bool runs_;
};

// `array` must be an Array value.
MethodOutcome array_method_core(const Value& array, ArrayMethod method, std::span<const Value> args, void* ctx,
                                MethodCall call);

template <class CallValue>
using CallbackError =
    std::decay_t<decltype(std::declval<CallValue&>()(std::declval<const Value&>(), std::span<const Value>{}).error())>;

// A caller that can also call without building a Result per call:
// `call_into(fn, args, out)` answers false on failure and keeps the error
// until `take_failure()` collects it.
template <class CallValue>
concept DirectCallValue = requires(CallValue& c, const Value& fn, std::span<const Value> args, Value& out) {
  { c.call_into(fn, args, out) } -> std::same_as<bool>;
  { c.take_failure() } -> std::convertible_to<CallbackError<CallValue>>;
};

// Runs `core(ctx, thunk)` with a thunk over `call_value`, and turns its
// outcome into the caller's Result: callback errors pass unchanged, the
// method's own messages go through `runtime_error`.
template <class CallValue, class RuntimeError, class Core>
Result<Value, CallbackError<CallValue>> run_method_core(CallValue& call_value, RuntimeError& runtime_error,
                                                        Core&& core) {
  using E = CallbackError<CallValue>;
  if constexpr (DirectCallValue<CallValue>) {
    MethodCall thunk = [](void* p, const Value& fn, std::span<const Value> cargs, Value& out) -> bool {
      return static_cast<CallValue*>(p)->call_into(fn, cargs, out);
    };
    MethodOutcome outcome = core(const_cast<void*>(static_cast<const void*>(&call_value)), thunk);
    switch (outcome.status) {
      case MethodStatus::Done:
        return std::move(outcome.value);
      case MethodStatus::CallbackFailed:
        return Err<E>{E(call_value.take_failure())};
      case MethodStatus::Failed:
        break;
    }
    return Err<E>{E(runtime_error(std::move(outcome.message)))};
  }
  struct Ctx {
    CallValue& call;
    std::optional<E> failure;
  } ctx{call_value, std::nullopt};
  MethodCall thunk = [](void* p, const Value& fn, std::span<const Value> cargs, Value& out) -> bool {
    Ctx& c = *static_cast<Ctx*>(p);
    auto r = c.call(fn, cargs);
    if (!r.ok()) {
      c.failure.emplace(std::move(r).error());
      return false;
    }
    out = std::move(r).value();
    return true;
  };
  MethodOutcome outcome = core(static_cast<void*>(&ctx), thunk);
  switch (outcome.status) {
    case MethodStatus::Done:
      return std::move(outcome.value);
    case MethodStatus::CallbackFailed:
      return Err<E>{std::move(*ctx.failure)};
    case MethodStatus::Failed:
      break;
  }
  return Err<E>{E(runtime_error(std::move(outcome.message)))};
}

}  // namespace detail

// Calls `method` on `array` (an Array value) with `args`. The VM binds its
// program and instruction index into the two callables, e.g.
//   array_call_method(receiver, m, args,
//       [&](const Value& fn, std::span<const Value> a) { return call_value(program, fn, a, pc); },
//       [&](std::string msg) { return VmError::runtime(*this, pc, std::move(msg)); });
//
// `call_value(const Value& fn, std::span<const Value> args)` returns
// Result<Value, E> (the VM passes its Vm::call_value); it is called only for
// script and extension functions. `runtime_error(std::string)` turns the
// methods' own messages into an E: "empty array reduce() must provide an
// initial value", "empty array reduce_right() must provide an initial value"
// and kArrayBorrowedMessage.
template <class CallValue, class RuntimeError>
Result<Value, detail::CallbackError<CallValue>> array_call_method(const Value& array, ArrayMethod method,
                                                                  std::span<const Value> args, CallValue&& call_value,
                                                                  RuntimeError&& runtime_error) {
  return detail::run_method_core(call_value, runtime_error, [&](void* ctx, detail::MethodCall call) {
    return detail::array_method_core(array, method, args, ctx, call);
  });
}

// The same by name; a name outside the table gives Empty.
template <class CallValue, class RuntimeError>
Result<Value, detail::CallbackError<CallValue>> array_call_method(const Value& array, std::string_view method,
                                                                  std::span<const Value> args, CallValue&& call_value,
                                                                  RuntimeError&& runtime_error) {
  const std::optional<ArrayMethod> m = find_array_method(method);
  if (!m) return Value::empty();
  return array_call_method(array, *m, args, call_value, runtime_error);
}

}  // namespace qx
