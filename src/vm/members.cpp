// Building arrays, objects and function values, and member reads and writes.
#include <string>
#include <utility>

#include "vm/interp.h"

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

Value member_read(const Value& obj, const Value& key);

}  // namespace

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

// Interim member read: elements of arrays and entries of objects by key,
// Empty for everything else. The member-access subsystem replaces it with
// the full read (methods, instances, classes, library objects).
bool Vm::Interp::get_member(Vm& /*vm*/, const Chunk& /*chunk*/, const CallFrame& frame, uint64_t /*pc*/,
                            const Instr& in, Value& out) {
  out = member_read(frame.registers[in.b], frame.registers[in.c]);
  return true;
}

namespace {

Value member_read(const Value& obj, const Value& key) {
  if (obj.is_array()) {
    const std::optional<uint64_t> index =
        key.is_int() ? (key.as_int() >= 0 ? std::optional<uint64_t>(key.as_int()) : std::nullopt)
                     : parse_index(key_text(key));
    const ArrayCell& cell = obj.as_array();
    if (index && *index < cell.size()) return cell[*index];
    return Value();
  }
  if (obj.is_object()) {
    const Value* v = key.is_string() ? obj.as_object().find(key.as_string()) : obj.as_object().find(key.to_string());
    return v ? *v : Value();
  }
  return Value();
}

}  // namespace

bool Vm::Interp::set_member(Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc, const Instr& in) {
  const Value& obj = frame.registers[in.a];
  const Value& key = frame.registers[in.b];
  Value val = frame.registers[in.c];
  const bool via_this = read_from_this(chunk, frame, in.a);

  // Before the kind test: no container may become reachable from itself.
  if (val.reaches(obj))
    return fail(
        vm, VmError::runtime(
                vm, pc,
                "cannot write the object, array, class instance or function that captures it back to itself, otherwise "
                "it will form an Rc circular reference and cause the resident process to be unable to release the "
                "memory."));

  switch (obj.kind()) {
    case Kind::Array: {
      const std::optional<uint64_t> index = array_index(key);
      if (!index) return fail(vm, VmError::runtime(vm, pc, "array subscript must be an integer"));
      ArrayCell& cell = obj.as_array();
      if (cell.borrow.is_borrowed())
        return fail(vm, VmError::runtime(vm, pc, "array cannot be written while it is being read"));
      if (*index >= cell.size()) {
        if (*index >= kMaxArrayGrowth)
          return fail(vm, VmError::runtime(vm, pc,
                                           "array subscript " + std::to_string(*index) +
                                               " is too large: a write may grow an array to at most " +
                                               std::to_string(kMaxArrayGrowth) + " elements"));
        const size_t old_size = cell.items.size();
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
      if (inst.borrow.is_borrowed())
        return fail(vm, VmError::runtime(vm, pc, "class instance cannot be written while it is being read"));
      const std::string name = key_text(key);
      if (Member* m = inst.fields.find(name)) {
        if (!m->is_public && !via_this)
          return fail(vm,
                      VmError::runtime(vm, pc,
                                       "member `" + name + "` is a private member of class `" + inst.class_name +
                                           "` and can only be accessed within the class through `this." + name + "`"));
        m->value = std::move(val);
        return true;
      }
      inst.fields.insert(name, Member{std::move(val), !via_this});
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
  const Rc<Chunk>& program = program_ref(chunk, frame.program_ref);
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
