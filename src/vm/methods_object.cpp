/*
 * Runs the built-in methods of Object values: object_method_core switches on the method, answers
 * the short ones in place and hands the rest to update, from_entries and iterate. Names become
 * ObjectMethod values through the name table, whose positions are the enum values. Results travel
 * back as a MethodOutcome: a value, a message of the method's own, or a mark that a callback
 * failed. Delete, clear and update write the receiver's shared cell, so they ask whether it is
 * borrowed before the first write.
 */
#include "vm/methods_object.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace qx {

namespace {

using detail::Callback;
using detail::MethodCall;
using detail::MethodOutcome;
using detail::MethodStatus;

// In the order of ObjectMethod.
constexpr std::array<std::string_view, kObjectMethodCount> kMethodNames = {
    "len",          "is_empty", "to_string", "keys",   "values", "entries", "has_key", "get",
    "delete",       "clear",    "reverse",   "clone",  "concat", "update",  "pick",    "omit",
    "from_entries", "each",     "map",       "filter", "every",  "some",    "find",    "find_key",
};

MethodOutcome done(Value v) { return MethodOutcome{MethodStatus::Done, std::move(v), {}}; }
// Carries no message: the callback's error stays with the caller's context, to be collected on
// this status.
MethodOutcome callback_failed() { return MethodOutcome{MethodStatus::CallbackFailed, {}, {}}; }
[[gnu::cold]] MethodOutcome failed(std::string_view message) {
  return MethodOutcome{MethodStatus::Failed, {}, std::string(message)};
}

// An absent argument reads as Empty, through one static value so that a reference can be returned.
// A method that must tell absence from an explicit Empty has to test the count itself, as
// from_entries does.
const Value& arg(std::span<const Value> args, size_t i) {
  static const Value kEmpty;
  return i < args.size() ? args[i] : kEmpty;
}

// The key named by a value: its display text, without a copy for a String.
std::string_view key_text(const Value& v, std::string& buffer) {
  // The view points into `v` or into `buffer` and holds only until that one changes, so a buffer
  // serves one live key at a time.
  if (v.is_string()) return v.as_string();
  buffer = v.to_string();
  return buffer;
}

Value object_of(ObjectMap map) { return Value::object_from_map(std::move(map)); }

// The keys of a key list, searched linearly while few.
class KeySet {
 public:
  // 8 keys are searched in the vector, 9 are hashed. The set's views point into the strings of
  // `keys`, so that vector must outlive this object and stay unchanged.
  explicit KeySet(const std::vector<std::string>& keys) : keys_(keys) {
    if (keys.size() > 8) set_.insert(keys.begin(), keys.end());
  }
  bool contains(std::string_view key) const {
    // An empty set means a short list, not an absence of keys.
    if (!set_.empty()) return set_.count(key) != 0;
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
  }

 private:
  const std::vector<std::string>& keys_;
  std::unordered_set<std::string_view> set_;
};

MethodOutcome update(const Value& self, std::span<const Value> args) {
  // Everything is checked before anything is written, so a refused update
  // leaves the receiver as it was. Keys are copied: an argument may be the
  // receiver itself, whose entries move while it is written.
  std::vector<std::pair<std::string, Value>> noted;
  for (const Value& a : args) {
    if (!a.is_object()) continue;
    for (const auto& e : a.as_object()) {
      // Refuses a value from which the receiver can be reached, since storing it would close a
      // cycle: o.update({me: o}) ends here.
      if (e.value.reaches(self)) return failed(kObjectUpdateCycleMessage);
      noted.emplace_back(e.key, e.value);
    }
  }
  ObjectCell& cell = self.as_object_cell();
  // With nothing to write (no arguments, non-objects, empty objects) a borrowed receiver is no
  // obstacle.
  if (!noted.empty() && cell.borrow.is_borrowed()) return failed(kObjectBorrowedMessage);
  for (auto& [key, value] : noted) cell.map.insert(std::move(key), std::move(value));
  return done(self);
}

Value from_entries(const Value& self, std::span<const Value> args) {
  ObjectMap out;
  // No argument at all copies the receiver's entries; an explicit argument that is not an array,
  // Empty included, gives an empty object.
  if (args.empty()) {
    const ObjectMap& map = self.as_object();
    out.reserve(map.size());
    for (const auto& e : map) out.insert(e.key, e.value);
    return object_of(std::move(out));
  }
  if (!args[0].is_array()) return object_of(std::move(out));
  const std::vector<Value>& list = args[0].as_array().items;
  out.reserve(list.size());  // at most one entry per pair
  std::string buffer;
  for (const Value& pair : list) {
    // Unusable items are skipped, not reported, and elements past the second are ignored: [["a",
    // 1, 9], ["b"], 5] yields the single entry a: 1.
    if (!pair.is_array()) continue;
    const ArrayCell& p = pair.as_array();
    if (p.size() < 2) continue;
    out.insert(key_text(p[0], buffer), p[1]);
  }
  return object_of(std::move(out));
}

MethodOutcome iterate(const Value& self, ObjectMethod m, const Callback& cb) {
  struct Pair {
    Value key;  // String
    Value value;
  };
  // Callbacks receive the object itself and may change it, so the loop walks copies taken at the
  // start: an entry deleted meanwhile is still visited, and one added is not.
  std::vector<Pair> snapshot;
  {
    const ObjectMap& map = self.as_object();
    snapshot.reserve(map.size());
    for (const auto& e : map) snapshot.push_back(Pair{Value::string(e.key), e.value});
  }
  ObjectMap out;
  if (m == ObjectMethod::Map) out.reserve(snapshot.size());
  std::array<Value, 3> cargs;
  cargs[2] = self;
  for (Pair& p : snapshot) {
    cargs[0] = p.value;
    cargs[1] = p.key;
    Value r;
    // The first failure ends the loop and drops whatever `out` has gathered.
    if (!cb.invoke(cargs, r)) return callback_failed();
    switch (m) {
      case ObjectMethod::Map:
        out.insert(p.key.as_string(), std::move(r));
        break;
      case ObjectMethod::Filter:
        // Keeps the entry's own value, not the callback's answer. Moving it is fine because each
        // pair is visited once.
        if (r.is_truthy()) out.insert(p.key.as_string(), std::move(p.value));
        break;
      case ObjectMethod::Every:
        if (!r.is_truthy()) return done(Value::boolean(false));
        break;
      case ObjectMethod::Some:
        if (r.is_truthy()) return done(Value::boolean(true));
        break;
      case ObjectMethod::Find:
        if (r.is_truthy()) return done(std::move(p.value));
        break;
      case ObjectMethod::FindKey:
        if (r.is_truthy()) return done(std::move(p.key));
        break;
      default:  // Each
        break;
    }
  }
  // Reached when no callback ended the loop early, so an empty object gives true for every and
  // false for some.
  switch (m) {
    case ObjectMethod::Map:
    case ObjectMethod::Filter:
      return done(object_of(std::move(out)));
    case ObjectMethod::Every:
      return done(Value::boolean(true));
    case ObjectMethod::Some:
      return done(Value::boolean(false));
    case ObjectMethod::Find:
    case ObjectMethod::FindKey:
      return done(Value());
    default:  // Each
      return done(self);
  }
}

}  // namespace

std::optional<ObjectMethod> find_object_method(std::string_view name) noexcept {
  for (size_t i = 0; i < kMethodNames.size(); ++i)
    if (kMethodNames[i] == name) return static_cast<ObjectMethod>(i);
  return std::nullopt;
}

// The value indexes the table unchecked, so a new ObjectMethod needs its name at the same
// position.
std::string_view object_method_name(ObjectMethod m) noexcept { return kMethodNames[static_cast<size_t>(m)]; }

// Must list the same methods that object_method_core sends to iterate.
bool object_method_calls_back(ObjectMethod m) noexcept {
  switch (m) {
    case ObjectMethod::Each:
    case ObjectMethod::Map:
    case ObjectMethod::Filter:
    case ObjectMethod::Every:
    case ObjectMethod::Some:
    case ObjectMethod::Find:
    case ObjectMethod::FindKey:
      return true;
    default:
      return false;
  }
}

// A leading array supplies the whole list and later arguments are ignored: (["a", "b"], "c") gives
// a, b. Otherwise each argument is one key, by its display text.
std::vector<std::string> object_key_list(std::span<const Value> args) {
  std::vector<std::string> keys;
  if (!args.empty() && args[0].is_array()) {
    const std::vector<Value>& items = args[0].as_array().items;
    keys.reserve(items.size());
    for (const Value& v : items) keys.push_back(v.to_string());
    return keys;
  }
  keys.reserve(args.size());
  for (const Value& v : args) keys.push_back(v.to_string());
  return keys;
}

namespace detail {

MethodOutcome object_method_core(const Value& object, ObjectMethod method, std::span<const Value> args, void* ctx,
                                 MethodCall call) {
  if (!object.is_object()) return done(Value());
  // Held by value: the caller's receiver may sit in a register that a
  // callback overwrites.
  const Value self = object;
  // The copy in `self` shares this cell with the receiver, so writes through `map` show there, and
  // it keeps the reference valid.
  ObjectCell& cell = self.as_object_cell();
  ObjectMap& map = cell.map;
  std::string buffer;

  switch (method) {
    case ObjectMethod::Len:
      return done(Value::integer(static_cast<int64_t>(map.size())));
    case ObjectMethod::IsEmpty:
      return done(Value::boolean(map.empty()));
    case ObjectMethod::ToString: {
      const Value& mode = arg(args, 0);
      const bool pretty = mode.is_string() && mode.as_string() == "JSON_PRETTY";
      return done(Value::string(pretty ? self.to_json_pretty() : self.to_json()));
    }
    case ObjectMethod::Keys: {
      std::vector<Value> out;
      out.reserve(map.size());
      for (const auto& e : map) out.push_back(Value::string(e.key));
      return done(Value::array(std::move(out)));
    }
    case ObjectMethod::Values: {
      std::vector<Value> out;
      out.reserve(map.size());
      for (const auto& e : map) out.push_back(e.value);
      return done(Value::array(std::move(out)));
    }
    case ObjectMethod::Entries: {
      std::vector<Value> out;
      out.reserve(map.size());
      for (const auto& e : map) out.push_back(Value::array({Value::string(e.key), e.value}));
      return done(Value::array(std::move(out)));
    }
    case ObjectMethod::HasKey:
      return done(Value::boolean(map.contains(key_text(arg(args, 0), buffer))));
    case ObjectMethod::Get: {
      // The default is for an absent key only; a key stored with Empty returns that Empty.
      if (const Value* v = map.find(key_text(arg(args, 0), buffer))) return done(*v);
      return done(arg(args, 1));
    }
    case ObjectMethod::Delete: {
      const std::string_view key = key_text(arg(args, 0), buffer);
      // An absent key answers false even on a borrowed object, as nothing would be written.
      if (!map.contains(key)) return done(Value::boolean(false));
      if (cell.borrow.is_borrowed()) return failed(kObjectBorrowedMessage);
      map.remove(key);
      return done(Value::boolean(true));
    }
    case ObjectMethod::Clear:
      // Unlike delete, this refuses a borrowed object even when there is nothing to remove.
      if (cell.borrow.is_borrowed()) return failed(kObjectBorrowedMessage);
      map.clear();
      return done(self);
    case ObjectMethod::Reverse: {
      ObjectMap out;
      out.reserve(map.size());
      // Testing before the decrement keeps the unsigned index from wrapping: size 3 visits 2, 1, 0
      // and size 0 visits nothing. The receiver keeps its order.
      for (size_t i = map.size(); i-- > 0;) out.insert(map.entry_at(i).key, map.entry_at(i).value);
      return done(object_of(std::move(out)));
    }
    case ObjectMethod::Clone:
      return done(self.deep_clone());
    case ObjectMethod::Concat: {
      ObjectMap out;
      out.reserve(map.size());
      for (const auto& e : map) out.insert(e.key, e.value);
      for (const Value& a : args) {
        if (!a.is_object()) continue;
        for (const auto& e : a.as_object()) out.insert(e.key, e.value);
      }
      return done(object_of(std::move(out)));
    }
    case ObjectMethod::Update:
      return update(self, args);
    case ObjectMethod::Pick: {
      ObjectMap out;
      // Entries go in by the order of the key list, not of the object, and keys it lacks are
      // skipped.
      for (const std::string& key : object_key_list(args))
        if (const Value* v = map.find(key)) out.insert(key, *v);
      return done(object_of(std::move(out)));
    }
    case ObjectMethod::Omit: {
      // Named rather than passed as a temporary, because KeySet refers to it throughout the loop.
      const std::vector<std::string> keys = object_key_list(args);
      const KeySet omitted(keys);
      ObjectMap out;
      for (const auto& e : map)
        if (!omitted.contains(e.key)) out.insert(e.key, e.value);
      return done(object_of(std::move(out)));
    }
    case ObjectMethod::FromEntries:
      return done(from_entries(self, args));
    case ObjectMethod::Each:
    case ObjectMethod::Map:
    case ObjectMethod::Filter:
    case ObjectMethod::Every:
    case ObjectMethod::Some:
    case ObjectMethod::Find:
    case ObjectMethod::FindKey:
      return iterate(self, method, Callback(arg(args, 0), ctx, call));
  }
  return done(Value());
}

}  // namespace detail

}  // namespace qx
