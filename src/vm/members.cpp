// Building arrays, objects and function values, and member reads and writes.
//
// A member read gives a stored value, a bound method (a later call runs it
// through the method dispatch), Empty, or a failure text; a missing member
// is never an error.
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "vm/dispatch.h"
#include "vm/extension_hooks.h"
#include "vm/ffi_names.h"
#include "vm/interp.h"
#include "vm/members_inline.h"
#include "vm/system_info.h"

namespace qx {

namespace {

// A non-negative decimal integer within 64 bits, an optional leading "+".
std::optional<uint64_t> parse_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) || __builtin_add_overflow(n, uint64_t(c - '0'), &n))
      return std::nullopt;
  }
  return n;
}

std::string key_text(const Value& key) { return key.is_string() ? std::string(key.as_string()) : key.to_string(); }

std::optional<uint64_t> array_index(const Value& key) {
  if (key.is_int() && key.as_int() >= 0) return static_cast<uint64_t>(key.as_int());
  if (key.is_string()) return parse_index(key.as_string());
  return parse_index(key.to_string());
}

// The families whose member read binds a fixed list of method names. One
// hash lookup of the name gives every family that knows it.
enum Family : uint32_t {
  kNumber = 1u << 0,
  kString = 1u << 1,
  kBytes = 1u << 2,
  kArray = 1u << 3,
  kObject = 1u << 4,
  kTask = 1u << 5,
  kTimer = 1u << 6,
  kQx = 1u << 7,
  kMath = 1u << 8,
  kFfiModule = 1u << 9,
  kFfiBuffer = 1u << 10,
  kCloseOnly = 1u << 11,  // WebServer, TcpServer, WsServer
  kTcpClient = 1u << 12,
  kUdp = 1u << 13,
  kWsSocket = 1u << 14,
};

struct FamilyList {
  uint32_t family;
  std::initializer_list<std::string_view> names;
};

// A method name: the families that know it and the dispatcher's number of it.
struct NameFamilies {
  uint32_t families = 0;
  uint32_t id = 0;
};

const std::unordered_map<std::string_view, NameFamilies>& family_table() {
  static const std::unordered_map<std::string_view, NameFamilies> table = [] {
    const FamilyList lists[] = {
        {kNumber,
         {"len", "to_number", "to_string", "to_fixed", "to_radix", "to_exponential", "to_char", "is_int", "is_float",
          "is_finite"}},
        {kString,
         {"len", "trim", "trim_start", "trim_end", "char_at", "char_code_at", "parse_json", "parse_radix_int",
          "parse_radix_str", "concat", "ends_with", "contains", "index_of", "last_index_of", "repeat", "replace",
          "replace_all", "search", "match", "slice", "split", "starts_with", "substr", "to_lowercase",
          "to_uppercase", "to_number", "to_string", "pad_start", "pad_end"}},
        {kBytes,
         {"len", "is_empty", "get", "slice", "to_array", "to_hex", "to_base64", "to_text", "append", "clone",
          "to_string"}},
        {kArray,
         {"len",   "to_string", "join",      "push",       "pop",        "first",     "last",    "at",
          "shift", "unshift",   "reverse",   "slice",      "concat",     "contains",  "index_of", "last_index_of",
          "keys",  "values",    "clone",     "entries",    "delete",     "clear",     "is_empty", "insert",
          "remove_at", "unique", "chunk",    "each",       "sort",       "splice",    "find",    "find_index",
          "find_last", "find_last_index", "every", "some", "map",        "filter",    "reduce",  "reduce_right",
          "fill",  "flat",      "flat_map"}},
        {kObject,
         {"len", "to_string", "keys", "values", "entries", "reverse", "clone", "concat", "delete", "has_key", "get",
          "is_empty", "from_entries", "filter", "every", "some", "find", "find_key", "update", "pick", "omit",
          "clear", "each", "map"}},
        {kTask, {"await", "done", "result", "on_done"}},
        {kTimer, {"cancel"}},
        {kQx,
         {"info", "env", "set_env", "remove_env", "has_env", "envs", "path_entries", "add_path", "remove_path",
          "has_path", "system", "runtime", "stats", "has", "features", "runtime_id"}},
        {kMath,
         {"random", "abs",  "pow",   "sqrt",  "cbrt",  "hypot", "exp",   "exp2",  "expm1", "ln",
          "log",    "log10", "log2", "log1p", "sin",   "cos",   "tan",   "asin",  "acos",  "atan",
          "atan2",  "sinh", "cosh",  "tanh",  "asinh", "acosh", "atanh", "round", "ceil",  "floor",
          "trunc",  "rad",  "deg",   "sign",  "clamp", "min",   "max"}},
        {kFfiModule, {"load", "close", "buffer"}},
        {kFfiBuffer, {"len", "ptr", "write", "to_bytes", "to_string", "to_wstring"}},
        {kCloseOnly, {"close"}},
        {kTcpClient, {"write", "send", "read", "read_bytes", "close"}},
        {kUdp, {"send", "close"}},
        {kWsSocket, {"send", "write", "close", "on_message", "on_close", "on_error"}},
    };
    std::unordered_map<std::string_view, NameFamilies> t;
    for (const FamilyList& l : lists)
      for (std::string_view n : l.names) {
        NameFamilies& e = t[n];
        e.families |= l.family;
        e.id = intern_method_name(n).id;
      }
    return t;
  }();
  return table;
}

// Every method read looks its name up here, so the table is open addressing
// over a hash of the name's first and last bytes, built once from
// family_table; a probe costs a few instructions and one inline compare.
class FamilyIndex {
 public:
  FamilyIndex() {
    for (const auto& [name, f] : family_table()) {
      size_t s = slot_of(name);
      while (!slots_[s].name.empty()) s = (s + 1) & (kSlots - 1);
      slots_[s] = Slot{name, f};
    }
  }
  NameFamilies find(std::string_view name) const noexcept {
    if (name.empty()) return {};
    for (size_t s = slot_of(name);; s = (s + 1) & (kSlots - 1)) {
      const Slot& e = slots_[s];
      if (e.name.empty()) return {};
      if (e.name.size() == name.size() && same_short_bytes(e.name.data(), name.data(), name.size())) return e.f;
    }
  }

 private:
  static constexpr size_t kSlots = 1024;  // a power of two, over four times the names
  struct Slot {
    std::string_view name;  // the family lists' own static texts
    NameFamilies f;
  };
  static size_t slot_of(std::string_view name) noexcept {
    const size_t n = name.size();
    uint64_t w;
    if (n >= 8) {
      uint64_t a, b;
      std::memcpy(&a, name.data(), 8);
      std::memcpy(&b, name.data() + n - 8, 8);
      w = a ^ (b * 0x9E3779B97F4A7C15ull);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, name.data(), 4);
      std::memcpy(&b, name.data() + n - 4, 4);
      w = a | (uint64_t{b} << 32);
    } else {
      w = static_cast<unsigned char>(name[0]) | (uint64_t{static_cast<unsigned char>(name[n / 2])} << 8) |
          (uint64_t{static_cast<unsigned char>(name[n - 1])} << 16);
    }
    w = (w ^ n) * 0xD6E8FEB86659FD93ull;
    return static_cast<size_t>(w >> 54) & (kSlots - 1);
  }
  Slot slots_[kSlots];
};

NameFamilies families_of(std::string_view name) {
  static const FamilyIndex index;
  return index.find(name);
}

// Whether the member read's receiver expression was `this`; asked only when
// the answer matters (a private member, or a bound method that records it).
class ThisFlag {
 public:
  explicit ThisFlag(bool fixed) : fixed_(fixed) {}
  ThisFlag(const Chunk& chunk, const CallFrame& frame, uint32_t reg) : chunk_(&chunk), frame_(&frame), reg_(reg) {}
  bool get() const { return chunk_ ? Vm::Interp::read_from_this(*chunk_, *frame_, reg_) : fixed_; }

 private:
  const Chunk* chunk_ = nullptr;
  const CallFrame* frame_ = nullptr;
  uint32_t reg_ = 0;
  bool fixed_ = false;
};

// A member read names the register it goes to: when that register holds the
// only reference to a bound method (the one a loop's previous `a.push(x)`
// left there), the cell is filled anew instead of a new one allocated. Nobody
// else can see the cell, so the reuse is invisible.
struct BindTarget {
  Value* reuse = nullptr;
};

// Fills the bound method `out` holds in place when nobody shares it; false
// when a new one must be made.
inline bool rebind(Value& out, std::string_view name, const Value& receiver, uint8_t flag, uint32_t id) {
  if (!out.is(Kind::BoundNativeMethod) || out.as_bound_method().ref_count() != 1) return false;
  BoundMethodCell& cell = out.as_bound_method();
  // A loop reads the same method of the same receiver again and again.
  if (cell.name.size() != name.size() || !same_short_bytes(cell.name.data(), name.data(), name.size()))
    cell.name.assign(name.data(), name.size());
  // The same cell of the same kind is the same value, except for the kinds
  // that keep more than the pointer (a function number, an Ffi sub-kind).
  const bool same = receiver.identity() && cell.receiver.kind() == receiver.kind() &&
                    cell.receiver.identity() == receiver.identity() && !receiver.is(Kind::ProgramFunction) &&
                    !receiver.is(Kind::Ffi);
  if (!same) cell.receiver = Value(receiver);  // copied before the old receiver goes
  cell.released_from = Kind::Empty;
  cell.flag = flag;
  cell.name_id = id;
  return true;
}

Value bound(std::string_view name, const Value& receiver, uint8_t flag, uint32_t id, BindTarget target) {
  if (target.reuse && rebind(*target.reuse, name, receiver, flag, id)) return *target.reuse;
  return Value::bound_method(std::string(name), receiver, flag, id);
}

// Kinds whose methods the dispatcher finds by name (0: no number).
Value bound(std::string_view name, const Value& receiver, const ThisFlag& this_flag, BindTarget target) {
  return bound(name, receiver, this_flag.get() ? 1 : 0, 0, target);
}

Value bound_if(uint32_t family, std::string_view name, const Value& receiver, const ThisFlag& this_flag,
               BindTarget target) {
  const NameFamilies f = families_of(name);
  return (f.families & family) ? bound(name, receiver, this_flag.get() ? 1 : 0, f.id, target) : Value();
}

// The text form of a member name: a String's own text, an Int's digits,
// otherwise the display text. Short names stay in the buffer.
struct MemberName {
  std::string owned;
  std::string_view view;
  explicit MemberName(const Value& key) {
    if (key.is_string()) {
      view = key.as_string();
    } else {
      owned = key.to_string();
      view = owned;
    }
  }
};

// The nearest doubles to the Math constants.
std::optional<double> math_constant(std::string_view name) {
  static constexpr std::pair<std::string_view, double> kConstants[] = {
      {"E", 2.718281828459045},       {"LN2", 0.6931471805599453},  {"LN10", 2.302585092994046},
      {"LOG2E", 1.4426950408889634},  {"LOG10E", 0.4342944819032518}, {"PI", 3.141592653589793},
      {"SQRT1_2", 0.7071067811865476}, {"SQRT2", 1.4142135623730951}, {"TAU", 6.283185307179586},
  };
  for (const auto& [n, v] : kConstants)
    if (n == name) return v;
  return std::nullopt;
}

std::optional<Value> qx_constant(std::string_view name) {
  if (name == "VERSION") return Value::string("1.1.3");
  if (name == "NAME") return Value::string("qx_app");
  if (name == "OS") return Value::string("linux");
  if (name == "ARCH") return Value::string("x86_64");
  if (name == "FAMILY") return Value::string("unix");
  if (name == "DEBUG") return Value::boolean(false);
  if (name == "EXE_EXT") return Value::string("");
  if (name == "LIB_EXT") return Value::string(shared_library_suffix());
  if (name == "POINTER_WIDTH") return Value::integer(64);
  if (name == "THREADS") return Value::integer(static_cast<int64_t>(available_threads()));
  return std::nullopt;
}

[[gnu::cold, gnu::noinline]] std::string private_instance_message(bool method, std::string_view name,
                                                                 std::string_view class_name) {
  const std::string word = method ? "method" : "member";
  const std::string n(name);
  return word + " `" + n + "` is a private " + word + " of class `" + std::string(class_name) +
         "` and can only be accessed via `this." + n + "` within the class";
}

[[gnu::cold, gnu::noinline]] std::string private_class_message(bool method, std::string_view name,
                                                              std::string_view class_name) {
  const std::string word = method ? "method" : "member";
  return word + " `" + std::string(name) + "` is a private " + word + " of class `" + std::string(class_name) +
         "` and can only be accessed within the class";
}

Result<Value> ffi_member(bool in_web_request, const Value& receiver, std::string_view name, BindTarget target) {
  const FfiKind k = receiver.ffi_kind();
  if (in_web_request && (k == FfiKind::Library || k == FfiKind::Buffer))
    return err("FFI resource property cannot be accessed in the context of a web request");
  switch (k) {
    case FfiKind::Module: return bound_if(kFfiModule, name, receiver, ThisFlag(false), target);
    case FfiKind::Library: {
      if (std::optional<std::string> problem = check_ffi_symbol_name(name)) return err(std::move(*problem));
      const auto* lib = static_cast<const FfiLibraryState*>(receiver.ffi_state());
      if (!lib) return Value();
      if (lib->closed) return err("FFI dynamic library has been closed");
      if (lib->schema && !lib->schema->contains(std::string(name)))
        return err("Strict schema does not declare the export symbol `" + std::string(name) +
                   "`, the current mode will not fall back to declaration-free calling");
      return bound(name, receiver, ThisFlag(false), target);
    }
    case FfiKind::Buffer: {
      const auto* buf = static_cast<const FfiBufferState*>(receiver.ffi_state());
      if (buf && buf->closed) return err("FFI Buffer has been closed");
      return bound_if(kFfiBuffer, name, receiver, ThisFlag(false), target);
    }
    case FfiKind::Pointer: return Value();
  }
  return Value();
}

}  // namespace

std::optional<std::string> check_ffi_symbol_name(std::string_view name) {
  constexpr size_t kMaxBytes = 255;
  if (name.empty()) return std::string("FFI exported symbol name cannot be empty");
  if (name.find('\0') != std::string_view::npos) return std::string("FFI exported symbol name cannot contain NUL");
  if (name.size() > kMaxBytes)
    return "FFI exported symbol name `" + std::string(name) + "` exceeds " + std::to_string(kMaxBytes) + " UTF-8 bytes";
  return std::nullopt;
}

bool Vm::Interp::new_object(Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc, const Instr& in,
                            Value& out) {
  if (!list_in_bounds(chunk, in, 2)) return bad_list(vm, pc);
  const uint32_t* w = chunk.lists.data() + in.a;
  for (uint32_t i = 0; i < in.b; ++i)
    if (w[2 * i + 1] >= frame.register_count) return read_oob(vm, pc, w[2 * i + 1]);
  ObjectMap map;
  map.reserve(in.b);
  for (uint32_t i = 0; i < in.b; ++i) {
    const uint32_t sym = w[2 * i];
    if (!chunk.symbols.contains(sym)) return fail(vm, VmError::runtime(vm, pc, "object attribute symbol is missing"));
    map.insert(std::string_view(chunk.symbols.name(sym)), frame.registers[w[2 * i + 1]]);
  }
  out = Value::object_from_map(std::move(map));
  return true;
}

namespace {

Value get_builtin_property(const Value& receiver, std::string_view name, std::string_view type_text,
                           uint32_t method_family, const ThisFlag& this_flag, BindTarget target) {
  if (name == "addr") return Value::string(receiver.as_net_handle().text);
  if (name == "type") return Value::string(type_text);
  return bound_if(method_family, name, receiver, this_flag, target);
}

[[gnu::noinline]] Result<Value> read_member(bool in_web_request, const Value& receiver, const Value& key, const ThisFlag& this_flag,
                          BindTarget target) {
  switch (receiver.kind()) {
    case Kind::Array:
    case Kind::Bytes: {
      const MemberName name(key);
      if (const std::optional<uint64_t> index = key.is_int() ? (key.as_int() >= 0 ? std::optional<uint64_t>(
                                                                                       uint64_t(key.as_int()))
                                                                                 : std::nullopt)
                                                             : parse_index(name.view)) {
        if (receiver.is_array()) {
          const ArrayCell& cell = receiver.as_array();
          return *index < cell.size() ? cell[*index] : Value();
        }
        const std::vector<uint8_t>& data = receiver.as_bytes();
        return *index < data.size() ? Value::integer(data[*index]) : Value();
      }
      return bound_if(receiver.is_array() ? kArray : kBytes, name.view, receiver, this_flag, target);
    }
    case Kind::Object: {
      const MemberName name(key);
      if (const Value* v = receiver.as_object().find(name.view)) {
        if (v->is_script_function()) return bound(name.view, receiver, this_flag, target);
        return *v;
      }
      return bound_if(kObject, name.view, receiver, this_flag, target);
    }
    case Kind::Instance: {
      const MemberName name(key);
      const InstanceCell& inst = receiver.as_instance();
      const Member* m = inst.field(name.view);
      if (!m) return Value();
      const bool fn = m->value.is_script_function();
      if (!m->is_public && !this_flag.get()) return err(private_instance_message(fn, name.view, inst.class_name));
      // Found again by name when called: the field may change in between.
      if (fn) return bound(name.view, receiver, 1, 0, target);
      return m->value;
    }
    case Kind::Class: {
      const MemberName name(key);
      const ClassDef& def = receiver.as_class();
      const Member* m = def.members.find(name.view);
      if (!m) return name.view == "new" ? bound(name.view, receiver, ThisFlag(false), target) : Value();
      const bool fn = m->value.is_script_function();
      if (!m->is_public && name.view != "new") return err(private_class_message(fn, name.view, def.name));
      if (fn) return bound(name.view, receiver, ThisFlag(false), target);
      return m->value;
    }
    case Kind::Int:
    case Kind::Float: return bound_if(kNumber, MemberName(key).view, receiver, this_flag, target);
    case Kind::String: return bound_if(kString, MemberName(key).view, receiver, this_flag, target);
    case Kind::Task: return bound_if(kTask, MemberName(key).view, receiver, this_flag, target);
    case Kind::Timer: return bound_if(kTimer, MemberName(key).view, receiver, this_flag, target);
    case Kind::QX: {
      const MemberName name(key);
      if (std::optional<Value> c = qx_constant(name.view)) return std::move(*c);
      return bound_if(kQx, name.view, receiver, this_flag, target);
    }
    case Kind::Math: {
      const MemberName name(key);
      if (std::optional<double> c = math_constant(name.view)) return Value::floating(*c);
      return bound_if(kMath, name.view, receiver, this_flag, target);
    }
    case Kind::Ffi: return ffi_member(in_web_request, receiver, MemberName(key).view, target);
    // Read without a manager (see ext_object_member): nothing to bind.
    case Kind::ExtObject: return Value();
    case Kind::WebServer:
      return get_builtin_property(receiver, MemberName(key).view, "web", kCloseOnly, this_flag, target);
    case Kind::TcpServer:
      return get_builtin_property(receiver, MemberName(key).view, "tcp", kCloseOnly, this_flag, target);
    case Kind::WsServer: {
      // As for WsSocket: an unknown method is refused by the dispatcher.
      const MemberName name(key);
      if (name.view == "addr" || name.view == "type")
        return get_builtin_property(receiver, name.view, "ws", kCloseOnly, this_flag, target);
      return bound(name.view, receiver, this_flag, target);
    }
    case Kind::TcpClient:
      return get_builtin_property(receiver, MemberName(key).view, "tcp", kTcpClient, this_flag, target);
    case Kind::UdpSocket:
      return get_builtin_property(receiver, MemberName(key).view, "udp", kUdp, this_flag, target);
    case Kind::WsSocket: {
      // Any other name is a method call that the socket's own table answers,
      // so an unknown one fails with "ws socket has no method" instead of
      // calling Empty.
      const MemberName name(key);
      if (name.view == "addr" || name.view == "type")
        return get_builtin_property(receiver, name.view, "ws", kWsSocket, this_flag, target);
      return bound(name.view, receiver, this_flag, target);
    }
    case Kind::NativeFunction:
    case Kind::Regex:
    case Kind::Date:
    case Kind::Base64:
    case Kind::Fs:
    case Kind::Html:
    case Kind::Crypto:
    case Kind::Url:
    case Kind::Path:
    case Kind::Md5:
    case Kind::Modbus:
    case Kind::Mysql:
    case Kind::MysqlTransaction:
    case Kind::Net:
    case Kind::Process:
    case Kind::Reqwest:
    case Kind::Device: return bound(MemberName(key).view, receiver, this_flag, target);
    case Kind::Null:
    case Kind::Empty:
    case Kind::Bool:
    case Kind::FunctionRef:
    case Kind::ProgramFunction:
    case Kind::Closure:
    case Kind::ExtensionFunction:
    case Kind::Iterator:
    case Kind::BoundNativeMethod: return Value();
  }
  return Value();
}

[[gnu::cold, gnu::noinline]] bool private_field_read(Vm& vm, uint64_t pc, bool method, std::string_view name,
                                                    std::string_view class_name) {
  return Vm::Interp::fail(vm, VmError::runtime(vm, pc, private_instance_message(method, name, class_name)));
}

// A member of an extension object is a bound method when its type declares
// the name, else Empty.
Value ext_object_member(const ExtensionManager* extensions, const Value& receiver, const Value& key) {
  const ExtensionHooks& hooks = extension_hooks();
  if (!extensions || !hooks.has_method || !key.is_string()) return Value();
  const std::string_view name = key.as_string();
  if (!hooks.has_method(*extensions, receiver.as_ext_object(), name)) return Value();
  return Value::bound_method(std::string(name), receiver, 0);
}

}  // namespace

Result<Value> Vm::get_member(const ExtensionManager* extensions, bool in_web_request, const Value& receiver,
                             const Value& key, bool this_flag) {
  if (receiver.is(Kind::ExtObject)) return ext_object_member(extensions, receiver, key);
  return read_member(in_web_request, receiver, key, ThisFlag(this_flag), BindTarget{});
}

// The same cell after the statement's end let its receiver go: the same
// name on an array finds the same method again. Out of line, so that the
// read that finds its method still bound stays short.
[[gnu::noinline]] bool Vm::Interp::refill_released_method(const Chunk& chunk, const CallFrame& frame, const Instr& in,
                                                         Value& out) {
  const Value& obj = frame.registers[in.b];
  const uint8_t flag = out.as_bound_method().flag;
  if (!members_inline::is_released_array_method(out, frame.registers[in.c].as_string(), flag) ||
      flag != (read_from_this(chunk, frame, in.b) ? 1 : 0))
    return false;
  BoundMethodCell& cell = out.as_bound_method();
  ::new (static_cast<void*>(&cell.receiver)) Value(obj);  // it holds Empty, which owns nothing
  cell.released_from = Kind::Empty;
  return true;
}

bool Vm::Interp::get_member(Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc, const Instr& in,
                            Value& out) {
  const Value& obj = frame.registers[in.b];
  const Value& key = frame.registers[in.c];
  // `a.push` read again by a loop finds its bound method already there (read
  // the same way: through `this` or not).
  if (out.is(Kind::BoundNativeMethod) && obj.is_array() && key.is_string()) {
    const uint8_t flag = out.as_bound_method().flag;
    if (members_inline::is_same_array_method(out, obj, key.as_string(), flag) &&
        flag == (read_from_this(chunk, frame, in.b) ? 1 : 0))
      return true;
    if (refill_released_method(chunk, frame, in, out)) return true;
  }
  // The common reads first: an element of an array by Int, a field of an
  // instance by String, an object entry by String.
  if (obj.is_array() && key.is_int() && key.as_int() >= 0) {
    const ArrayCell& cell = obj.as_array();
    const uint64_t i = static_cast<uint64_t>(key.as_int());
    out = i < cell.size() ? cell[i] : Value();
    return true;
  }
  if (obj.is_instance() && key.is_string()) {
    const std::string_view name = key.as_string();
    const InstanceCell& inst = obj.as_instance();
    const Member* m = inst.field(name);
    if (!m) {
      out = Value();
      return true;
    }
    const bool fn = m->value.is_script_function();
    if (!m->is_public && !read_from_this(chunk, frame, in.b)) [[unlikely]]
      return private_field_read(vm, pc, fn, name, inst.class_name);
    if (!fn)
      out = m->value;
    else if (!rebind(out, name, obj, 1, 0))
      out = Value::bound_method(std::string(name), obj, 1, 0);
    return true;
  }
  // An entry of an object by String key that holds no function (which would
  // read as a bound method).
  if (obj.is_object() && key.is_string()) {
    if (const Value* v = obj.as_object().find(key.as_string()); v && !v->is_script_function()) {
      out = *v;
      return true;
    }
  }
  // A method of an array or a string read by name (`a.push`, `s.len`); a
  // name that starts with a digit or "+" may be an array index instead.
  if (key.is_string() && (obj.is_array() || obj.is_string())) {
    const std::string_view name = key.as_string();
    if (!name.empty() && name[0] != '+' && (name[0] < '0' || name[0] > '9')) {
      const uint8_t flag = read_from_this(chunk, frame, in.b) ? 1 : 0;
      const NameFamilies f = families_of(name);
      if (!(f.families & (obj.is_array() ? kArray : kString))) {
        out = Value();
        return true;
      }
      if (!rebind(out, name, obj, flag, f.id)) out = Value::bound_method(std::string(name), obj, flag, f.id);
      return true;
    }
  }
  if (obj.is(Kind::ExtObject)) {
    out = ext_object_member(vm.extensions.get(), obj, key);
    return true;
  }
  Result<Value> r =
      read_member(static_cast<bool>(vm.web_context), obj, key, ThisFlag(chunk, frame, in.b), BindTarget{&out});
  if (!r) return fail(vm, VmError::runtime(vm, pc, std::move(r).error()));
  out = std::move(r).value();
  return true;
}

namespace {

[[gnu::cold, gnu::noinline]] bool cycle_write(Vm& vm, uint64_t pc) {
  return Vm::Interp::fail(
      vm, VmError::runtime(
              vm, pc,
              "cannot write the object, array, class instance or function that captures it back to itself, otherwise "
              "it will form an Rc circular reference and cause the resident process to be unable to release the "
              "memory."));
}

[[gnu::cold, gnu::noinline]] bool private_field_write(Vm& vm, uint64_t pc, std::string_view name,
                                                     std::string_view class_name) {
  const std::string n(name);
  return Vm::Interp::fail(vm, VmError::runtime(vm, pc,
                                               "member `" + n + "` is a private member of class `" +
                                                   std::string(class_name) +
                                                   "` and can only be accessed within the class through `this." + n +
                                                   "`"));
}

[[gnu::cold, gnu::noinline]] bool borrowed_instance_write(Vm& vm, uint64_t pc) {
  return Vm::Interp::fail(vm, VmError::runtime(vm, pc, "class instance cannot be written while it is being read"));
}

}  // namespace

bool Vm::Interp::set_member(Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc, const Instr& in) {
  const Value& obj = frame.registers[in.a];
  const Value& key = frame.registers[in.b];
  const Value& src = frame.registers[in.c];
  // The common write first: a field of an instance named by a String.
  if (obj.is_instance() && key.is_string()) {
    if (src.reaches(obj)) return cycle_write(vm, pc);
    InstanceCell& inst = obj.as_instance();
    if (inst.borrow.is_borrowed()) return borrowed_instance_write(vm, pc);
    const std::string_view name = key.as_string();
    if (Member* m = inst.field(name)) {
      if (!m->is_public && !read_from_this(chunk, frame, in.a)) return private_field_write(vm, pc, name, inst.class_name);
      m->value = src;
      return true;
    }
    inst.fields.insert(name, Member{src, !read_from_this(chunk, frame, in.a)});
    return true;
  }
  return set_member_general(vm, chunk, frame, pc, in);
}

bool Vm::Interp::set_member_general(Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc,
                                    const Instr& in) {
  const Value& obj = frame.registers[in.a];
  const Value& key = frame.registers[in.b];
  Value val = frame.registers[in.c];

  // Before the kind test: no container may become reachable from itself.
  if (val.reaches(obj)) return cycle_write(vm, pc);

  switch (obj.kind()) {
    case Kind::Array: {
      const std::optional<uint64_t> index = array_index(key);
      if (!index) return fail(vm, VmError::runtime(vm, pc, "array subscript must be an integer"));
      ArrayCell& cell = obj.as_array();
      if (cell.borrow.is_borrowed())
        return fail(vm, VmError::runtime(vm, pc, "array cannot be written while it is being read"));
      cell.before_write();
      if (*index >= cell.size()) {
        if (*index >= kMaxArrayGrowth)
          return fail(vm, VmError::runtime(vm, pc,
                                           "array subscript " + std::to_string(*index) +
                                               " is too large: a write may grow an array to at most " +
                                               std::to_string(kMaxArrayGrowth) + " elements"));
        const size_t old_size = cell.items.size();
        array_make_room(cell.items, static_cast<size_t>(*index) + 1);
        cell.items.resize(static_cast<size_t>(*index) + 1);
        for (size_t i = old_size; i < cell.items.size(); ++i) cell.items[i] = Value::null();
      }
      cell.items[static_cast<size_t>(*index)] = std::move(val);
      return true;
    }
    case Kind::Object: {
      ObjectCell& cell = obj.as_object_cell();
      if (cell.borrow.is_borrowed())
        return fail(vm, VmError::runtime(vm, pc, "object cannot be written while it is being read"));
      if (key.is_string())
        cell.map.insert(key.as_string(), std::move(val));
      else
        cell.map.insert(key.to_string(), std::move(val));
      return true;
    }
    case Kind::Instance: {
      InstanceCell& inst = obj.as_instance();
      if (inst.borrow.is_borrowed()) return borrowed_instance_write(vm, pc);
      const std::string name = key_text(key);
      if (Member* m = inst.field(name)) {
        if (!m->is_public && !read_from_this(chunk, frame, in.a))
          return private_field_write(vm, pc, name, inst.class_name);
        m->value = std::move(val);
        return true;
      }
      inst.fields.insert(name, Member{std::move(val), !read_from_this(chunk, frame, in.a)});
      return true;
    }
    case Kind::ExtObject:
      return fail(vm, VmError::runtime(vm, pc, "extension object properties are read-only"));
    case Kind::QX:
    case Kind::Math:
      return fail(vm, VmError::runtime(vm, pc, "Global static object properties are read-only"));
    default:
      return fail(vm, VmError::runtime(vm, pc, "Only arrays and objects can write properties"));
  }
}

bool Vm::Interp::load_function(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const Instr& in, Value& out) {
  if (in.b >= chunk.functions.size()) return fail(vm, VmError::runtime(vm, pc, "function number does not exist"));
  const Rc<Chunk>& program = program_ref(chunk, frame);
  const Chunk& inner = *program->functions[in.b].chunk;
  auto closure = make_rc<ClosureCell>();
  closure->captures.resize(inner.symbols.size());
  // The closure shares the cells of the variables it names that exist now;
  // the others resolve as globals when it runs.
  for (uint32_t i = 0; i < inner.symbols.size(); ++i) {
    if (inner.is_declared(i)) continue;
    const std::optional<uint32_t> outer = chunk.symbols.index_of(inner.symbols.name(i));
    if (outer && frame.has_cell(*outer)) closure->captures[i] = frame.box(*outer);
  }
  closure->program = Rc<RcObject>(program);
  closure->function_index = in.b;
  out = Value::closure(std::move(closure));
  return true;
}

}  // namespace qx
