#pragma once
// The methods of String values. Strings are immutable: every method builds a
// new value (or hands back the receiver itself when the result is the same
// text).
//
// Character positions (len, char_at, char_code_at, slice, substr, pad_start,
// pad_end) count Unicode scalar values; index_of, last_index_of and search
// answer byte offsets. Arguments are read by position and never fail: integers
// with Value::to_i64, texts as display texts, absent ones take the method's
// default.
//
// The dispatcher sends "replace" to string_replace_with_callback (it may call
// script functions) and every other name to string_call_method.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "value/result.h"
#include "value/value.h"
#include "vm/regex.h"

namespace qx {

enum class StringMethod : uint8_t {
  Len,
  Trim,
  TrimStart,
  TrimEnd,
  CharAt,
  CharCodeAt,
  ParseJson,
  ParseRadixInt,
  ParseRadixStr,
  Concat,
  StartsWith,
  EndsWith,
  Contains,
  IndexOf,
  LastIndexOf,
  Repeat,
  ToLowercase,
  ToUppercase,
  ToNumber,
  ToString,
  Slice,
  Substr,
  Replace,
  ReplaceAll,
  Search,
  Match,
  Split,
  PadStart,
  PadEnd,
};
inline constexpr int kStringMethodCount = 29;

// The method of that name, for interning a member name once when it is read.
std::optional<StringMethod> find_string_method(std::string_view name) noexcept;
std::string_view string_method_name(StringMethod m) noexcept;

// Every method but Replace (which gives Empty here). The only failure is a
// result past kMaxStringBytes (repeat, pad_start, pad_end, replace_all), with
// a message naming the method. A name outside the table gives Empty.
Result<Value> string_call_method(std::string_view receiver, std::string_view method, std::span<const Value> args);
Result<Value> string_call_method(std::string_view receiver, StringMethod method, std::span<const Value> args);
// The same on a String value; results equal to the receiver share its text
// instead of copying it.
Result<Value> string_call_method(const Value& receiver, StringMethod method, std::span<const Value> args);

namespace detail {
// Outcome of string_replace_core: the result, a message (too large), or a
// failed callback whose error the caller holds.
struct ReplaceCore {
  CallbackReplace status = CallbackReplace::Done;
  Value value;
  std::string message;
};
// Calls `call(fn, args, out)` for a script-function replacement; `call`
// appends the display text of the result and returns false on failure.
using ReplaceCall = bool (*)(void* ctx, const Value& fn, std::span<const Value> args, std::string& out);
ReplaceCore string_replace_core(const Value* receiver_value, std::string_view receiver, std::span<const Value> args,
                                void* ctx, ReplaceCall call);
}  // namespace detail

// The method "replace" (pattern, replacement):
// - a Regex pattern and a script function (FunctionRef, ProgramFunction,
//   Closure) as replacement: for each match (all with the "g" flag, else the
//   first) the function is called through `call_value(fn, args)` with the
//   whole match, each group's text (Null when it took no part), the match's
//   start as an Int byte offset and the whole receiver; the display text of
//   its result replaces the match. The first failing call ends the method with
//   that call's error, unchanged.
// - a Regex pattern and anything else: the replacement's display text with
//   "$" expansion (see regex_replace).
// - otherwise the first occurrence of the pattern's display text is replaced
//   by the replacement's display text, literally.
//
// `call_value(const Value& fn, std::span<const Value> args)` returns
// Result<Value, E> (the VM passes its Vm::call_value); `runtime_error(std::string)`
// turns this method's own message (a result past kMaxStringBytes) into an E.
template <class CallValue, class RuntimeError>
auto string_replace_with_callback(std::string_view receiver, std::span<const Value> args, CallValue&& call_value,
                                  RuntimeError&& runtime_error, const Value* receiver_value = nullptr)
    -> Result<Value, std::decay_t<decltype(call_value(std::declval<const Value&>(), std::span<const Value>{}).error())>> {
  using E = std::decay_t<decltype(call_value(std::declval<const Value&>(), std::span<const Value>{}).error())>;
  struct Ctx {
    CallValue& call;
    std::optional<E> failure;
  } ctx{call_value, std::nullopt};
  auto thunk = [](void* p, const Value& fn, std::span<const Value> cargs, std::string& out) -> bool {
    Ctx& c = *static_cast<Ctx*>(p);
    auto r = c.call(fn, cargs);
    if (!r.ok()) {
      c.failure.emplace(std::move(r).error());
      return false;
    }
    r.value().append_display(out);
    return true;
  };
  detail::ReplaceCore core = detail::string_replace_core(receiver_value, receiver, args, &ctx, thunk);
  switch (core.status) {
    case CallbackReplace::Done:
      return std::move(core.value);
    case CallbackReplace::CallbackFailed:
      return Err<E>{std::move(*ctx.failure)};
    case CallbackReplace::TooLarge:
      break;
  }
  return Err<E>{E(runtime_error(std::move(core.message)))};
}

}  // namespace qx
