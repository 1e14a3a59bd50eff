// The structured instructions: iterators of `for` loops, class values,
// `use` of a module object and destructuring assignment.
//
// An iterator collects what it walks over when the loop starts (an array's
// elements, an object's entries, a string's characters), so changes the loop
// body makes to the container do not change the iteration; a Bytes walk
// shares the immutable buffer instead.
#include <string>
#include <utility>
#include <vector>

#include "vm/global_names.h"
#include "vm/interp.h"

namespace qx {

namespace {

[[gnu::cold, gnu::noinline]] bool not_integer(Vm& vm, uint64_t pc, const char* what, const Value& v) {
  return Vm::Interp::fail(vm, VmError::runtime(vm, pc,
                                               std::string(what) + " must be an integer, got " +
                                                   std::string(v.type_name())));
}

// Splits a text into one-character strings; invalid bytes stand alone.
std::vector<std::pair<Value, Value>> character_pairs(std::string_view s) {
  // The length comes from the lead byte alone: 0x41 gives 1, 0xC3 gives 2, 0xE4 gives 3, 0xF0
  // gives 4. A continuation byte such as 0x80 fits no pattern and gives 1, so each round moves on.
  std::vector<std::pair<Value, Value>> items;
  size_t i = 0;
  int64_t index = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // Keeps `i` within the text when its last sequence is cut short: with only 0xE4 0xB8 left, 3
    // bytes would pass the end, so the two bytes become two items.
    if (i + len > s.size()) len = 1;
    items.emplace_back(Value::integer(index++), Value::string(s.substr(i, len)));
    i += len;
  }
  return items;
}

// One step of an iterator: 1 a pair, 0 the end, -1 a failure (message set).
int advance(IteratorState& state, Value& key, Value& value, const char*& message) {
  // Each branch keeps its progress in the state itself, so the caller just calls again with the
  // same state. `key` and `value` count only when the result is 1.
  if (auto* p = std::get_if<IterPairs>(&state)) {
    if (p->next >= p->items.size()) return 0;
    key = p->items[p->next].first;
    value = p->items[p->next].second;
    ++p->next;
    return 1;
  }
  if (auto* v = std::get_if<IterValues>(&state)) {
    if (v->next >= v->size()) {
      v->finish();
      return 0;
    }
    key = Value::integer(static_cast<int64_t>(v->next));
    value = v->at(v->next);
    ++v->next;
    return 1;
  }
  if (auto* c = std::get_if<IterCount>(&state)) {
    if (c->taken >= c->count) return 0;
    ++c->taken;
    key = Value::integer(c->current);
    value = key;
    // The next value is computed only when another round is due, so a count whose last value sits
    // at the top of the int64 range ends normally. Count 3 with step 2 adds twice, not three
    // times.
    if (c->taken < c->count && __builtin_add_overflow(c->current, c->step, &c->current)) {
      message = "for count step overflow";
      return -1;
    }
    return 1;
  }
  if (auto* r = std::get_if<IterRange>(&state)) {
    // The flag is set in the same call that delivers the last value, and the following call ends
    // the loop here. Start 1, end 10, step 4 gives 1, 5, 9: at 9 the distance 1 is below the step.
    // An end that is hit exactly is delivered too.
    if (r->finished) return 0;
    // Copied first, because the branches below move r->current on to the next round's value before
    // this one is returned.
    const int64_t current = r->current;
    if (r->has_end && !r->descending) {
      if (current > r->end) {
        r->finished = true;
        return 0;
      }
      // end - current < step, without overflow: current <= end here.
      if (current == r->end || static_cast<uint64_t>(r->end) - static_cast<uint64_t>(current) <
                                   static_cast<uint64_t>(r->step))
        r->finished = true;
      else
        r->current = current + r->step;
    } else if (r->has_end) {
      if (current < r->end) {
        r->finished = true;
        return 0;
      }
      // From 10 down to 1 with step 4 come 10, 6 and 2. The unsigned subtraction holds even the
      // distance from INT64_MIN to INT64_MAX, where a signed one would overflow.
      if (current == r->end || static_cast<uint64_t>(current) - static_cast<uint64_t>(r->end) <
                                   static_cast<uint64_t>(r->step))
        r->finished = true;
      else
        r->current = current - r->step;
    } else if (__builtin_add_overflow(current, r->step, &r->current)) {
      message = "for range step overflow";
      return -1;
    }
    if (r->index == INT64_MAX) {
      message = "for range index overflow";
      return -1;
    }
    key = Value::integer(r->index++);
    value = Value::integer(current);
    return 1;
  }
  // std::get throws for an alternative not handled above, so a new kind of iterator needs its own
  // branch before this line.
  auto& b = std::get<IterBytes>(state);
  if (!b.bytes || b.next >= b.bytes->data.size()) return 0;
  key = Value::integer(static_cast<int64_t>(b.next));
  value = Value::integer(b.bytes->data[b.next]);
  ++b.next;
  return 1;
}

}  // namespace

// Chooses the iterator form by the kind of `src` and sets `out` only on success. An Int n runs n
// rounds, so 0 gives an empty loop; a negative Int is the one case that fails.
bool Vm::Interp::iter_init(Vm& vm, uint64_t pc, const Value& src, Value& out) {
  IteratorState state;
  switch (src.kind()) {
    case Kind::Int: {
      if (src.as_int() < 0) return fail_at(vm, pc, "for count must be a non-negative integer");
      IterCount c;
      c.count = src.as_int();
      state = c;
      break;
    }
    case Kind::String: state = IterPairs{character_pairs(src.as_string()), 0}; break;
    case Kind::Bytes: state = IterBytes{src.bytes_cell(), 0}; break;
    case Kind::Array: {
      // Made in place: the watch it registers must not move.
      auto cell = make_rc<IteratorCell>(std::in_place_type<IterValues>, src.array_cell());
      out = Value::iterator(std::move(cell));
      return true;
    }
    case Kind::Object: {
      IterPairs p;
      const ObjectMap& map = src.as_object();
      p.items.reserve(map.size());
      for (const auto& e : map) p.items.emplace_back(Value::string(e.key), e.value);
      state = std::move(p);
      break;
    }
    // A value of any other kind is walked as an empty list: the loop body is skipped and no error
    // is raised.
    default: state = IterPairs{}; break;
  }
  out = Value::iterator(make_rc<IteratorCell>(std::move(state)));
  return true;
}

// A null `step` means 1. The count is the number of rounds, not an upper bound: count 3 with step
// 5 yields three values. Each as_int() is read only after is_int() has held.
bool Vm::Interp::count_iter_init(Vm& vm, uint64_t pc, const Value& count, const Value* step, Value& out) {
  if (!count.is_int()) return not_integer(vm, pc, "for count", count);
  int64_t s = 1;
  if (step) {
    if (!step->is_int()) return not_integer(vm, pc, "for count step", *step);
    s = step->as_int();
  }
  if (count.as_int() < 0) return fail_at(vm, pc, "for count must be a non-negative integer");
  if (s < 1) return fail_at(vm, pc, "for count step must be an integer greater than 0");
  IterCount c;
  c.count = count.as_int();
  c.step = s;
  out = Value::iterator(make_rc<IteratorCell>(IteratorState(c)));
  return true;
}

// A null `end` makes an open range that climbs until the loop is left or a step fails on overflow.
// The direction comes from the bounds, since the step must be at least 1: 10 to 1 counts down.
// Equal bounds yield one value.
bool Vm::Interp::range_iter_init(Vm& vm, uint64_t pc, const Value& start, const Value* end, const Value& step,
                                 Value& out) {
  if (!start.is_int()) return not_integer(vm, pc, "for range start", start);
  if (end && !end->is_int()) return not_integer(vm, pc, "for range end", *end);
  if (!step.is_int()) return not_integer(vm, pc, "for range step", step);
  if (step.as_int() < 1) return fail_at(vm, pc, "for range step must be an integer greater than 0");
  IterRange r;
  r.has_end = end != nullptr;
  r.end = end ? end->as_int() : 0;
  r.current = start.as_int();
  r.step = step.as_int();
  r.descending = end && r.end < r.current;
  out = Value::iterator(make_rc<IteratorCell>(IteratorState(r)));
  return true;
}

// `iter` is const, yet the loop moves on: the position lives in the cell the value refers to, so
// no register has to be written back. Returns advance's codes, and on -1 the failure is already
// reported to the Vm.
int Vm::Interp::iter_step(Vm& vm, uint64_t pc, const Value& iter, Value& key, Value& value) {
  if (!iter.is(Kind::Iterator)) {
    fail_at(vm, pc, "for loop internal iterator status is invalid");
    return -1;
  }
  const char* message = nullptr;
  const int r = advance(iter.as_iterator().state, key, value, message);
  if (r < 0) fail_at(vm, pc, message);
  return r;
}

// The list holds in.b triples starting at in.a: member symbol, register of the value, and a flag
// passed to Member. With in.b of 2 the second member is w[3] to w[5]. Every register number is
// checked before the first member is built, so the second loop can index the registers directly.
bool Vm::Interp::make_class(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const Instr& in, Value& out) {
  if (!list_in_bounds(chunk, in, 3)) return bad_list(vm, pc);
  const uint32_t* w = chunk.lists.data() + in.a;
  for (uint32_t i = 0; i < in.b; ++i)
    if (w[3 * i + 1] >= frame.register_count) return read_oob(vm, pc, w[3 * i + 1]);
  std::string name = chunk.symbols.contains(in.d) ? chunk.symbols.name(in.d) : std::string("<anonymous>");
  FieldMap members;
  members.reserve(in.b);
  for (uint32_t i = 0; i < in.b; ++i) {
    const uint32_t sym = w[3 * i];
    if (!chunk.symbols.contains(sym)) return fail_at(vm, pc, "class member symbol is missing");
    Value v = frame.registers[w[3 * i + 1]];
    // A method made at the top level is a bare function number: bind it to
    // this program now, so the class and its instances carry their program
    // wherever they are called from.
    if (v.is(Kind::FunctionRef))
      v = Value::program_function(Rc<RcObject>(program_ref(chunk, frame)),
                                  static_cast<uint32_t>(v.as_function_ref()));
    members.insert(chunk.symbols.name(sym), Member{std::move(v), w[3 * i + 2] != 0});
  }
  auto def = make_rc<ClassDef>(std::move(name), std::move(members));
  // The class carries the program it was made in; instantiation hands it on
  // to each instance.
  def->program = Rc<RcObject>(program_ref(chunk, frame));
  out = Value::class_value(std::move(def));
  return true;
}

namespace {

[[gnu::cold, gnu::noinline]] bool bad_use_name(Vm& vm, uint64_t pc, std::string_view name, const char* reason) {
  return Vm::Interp::fail(vm, VmError::runtime(vm, pc, "use import variable `" + std::string(name) + "` " + reason));
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Tries a variable of the frame first and falls back to a global. In a whole-object import the
// name is an object key and may be any text, so its form is checked here at run time: "fooBar1"
// passes, "Foo" and "1a" fail.
bool Vm::Interp::bind_use_import(Vm& vm, const Chunk& chunk, CallFrame& frame, std::string_view name,
                                 const Value& value, uint64_t pc) {
  // Has to come first, since the next checks read name[0].
  if (name.empty()) return bad_use_name(vm, pc, name, "cannot be empty");
  if (name[0] >= 'A' && name[0] <= 'Z') return bad_use_name(vm, pc, name, "cannot start with an uppercase letter");
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_' || name[0] == '$'))
    return bad_use_name(vm, pc, name, "must be a lowercase English letter, _ or $");
  for (char c : name.substr(1))
    if (!(ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$'))
      return bad_use_name(vm, pc, name, "can only contain English letters, numbers, _ or $");
  if (frame.has_variables) {
    if (const std::optional<uint32_t> sym = chunk.symbols.index_of(name); sym && *sym < frame.variable_count) {
      // Occurring in the chunk's symbols is not enough: the name must be declared there or already
      // own a cell in this frame. Otherwise the import goes to the global.
      if (chunk.is_declared(*sym) || frame.has_cell(*sym)) {
        frame.write_variable(*sym, value);
        return true;
      }
    }
  }
  const uint32_t slot = vm.globals.intern(name);
  GlobalTable::Slot& s = vm.globals.slot(slot);
  // Tested before the slot is written, so a refused import leaves its value and program as they
  // were.
  if (s.constant || s.reserved || is_reserved_global_name(name))
    return fail(vm, VmError::runtime(vm, pc, "constant `" + std::string(name) + "` cannot be reassigned"));
  s.program = nullptr;
  vm.globals.store(slot, value);
  return true;
}

bool Vm::Interp::import(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const Instr& in) {
  if (!list_in_bounds(chunk, in, 1)) return bad_list(vm, pc);
  if (in.c >= frame.register_count) return read_oob(vm, pc, in.c);
  const Value module = frame.registers[in.c];
  // Only an object has names to import; any other module value binds nothing and still succeeds.
  if (!module.is_object()) return true;
  const ObjectMap& map = module.as_object();
  if (in.b == 0) {
    // Bindings may run script-visible stores: walk a snapshot of the entries.
    std::vector<std::pair<std::string, Value>> entries;
    entries.reserve(map.size());
    for (const auto& e : map) entries.emplace_back(e.key, e.value);
    for (const auto& [k, v] : entries)
      if (!bind_use_import(vm, chunk, frame, k, v, pc)) return false;
    return true;
  }
  const uint32_t* syms = chunk.lists.data() + in.a;
  for (uint32_t i = 0; i < in.b; ++i) {
    if (!chunk.symbols.contains(syms[i])) return bad_symbol(vm, pc, syms[i]);
    const std::string& name = chunk.symbols.name(syms[i]);
    const Value* v = map.find(name);
    // A requested name that the object lacks is bound to Empty, not refused. Names are bound one
    // by one, so a failure on the third leaves the first two bound.
    if (!bind_use_import(vm, chunk, frame, name, v ? *v : Value(), pc)) return false;
  }
  return true;
}

// Arrays are taken apart by position, objects by the symbol's name. A target without a match gets
// Empty: [1, 2] into three targets leaves the third Empty, while surplus elements are ignored.
bool Vm::Interp::destructure_assign(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const Value& source,
                                    const uint32_t* syms, const uint32_t* flags, uint32_t count) {
  if (!source.is_array() && !source.is_object())
    return fail_at(vm, pc, "The right side of the destructuring assignment must be array or object");
  // The stores may change the source: read every value first.
  const Value src = source;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t sym = syms[i];
    Value v;
    if (src.is_array()) {
      const ArrayCell& cell = src.as_array();
      if (i < cell.size()) v = cell[i];
    } else {
      if (!chunk.symbols.contains(sym)) return bad_symbol(vm, pc, sym);
      if (const Value* e = src.as_object().find(chunk.symbols.name(sym))) v = *e;
    }
    // A null `flags` makes every target a plain assignment; otherwise a nonzero entry defines a
    // constant.
    const bool constant = flags && flags[i] != 0;
    if (!(constant ? define_constant(vm, chunk, frame, sym, v, pc) : assign(vm, chunk, frame, sym, v, pc)))
      return false;
  }
  return true;
}

bool Vm::Interp::destructure(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const Instr& in) {
  if (!list_in_bounds(chunk, in, 2)) return bad_list(vm, pc);
  if (in.c >= frame.register_count) return read_oob(vm, pc, in.c);
  // All in.b symbols come first, then all in.b flags, not pairs: with in.b of 2 the symbols are
  // words 0 and 1 from in.a and the flags words 2 and 3.
  const uint32_t* syms = chunk.lists.data() + in.a;
  return destructure_assign(vm, chunk, frame, pc, frame.registers[in.c], syms, syms + in.b, in.b);
}

}  // namespace qx
