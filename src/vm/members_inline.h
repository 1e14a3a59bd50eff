#pragma once
// The inline halves of the member instructions on class instances: the read
// and the write of a field named by a String, and the re-read of a method
// into the bound method that the same instruction left in its destination.
// Each answers "not handled" for anything else, and the instruction then goes
// to Vm::Interp::get_member / set_member, which apply every rule and build
// every error; so these may only take cases where nothing can fail.
#include <string_view>

#include "value/value.h"

namespace qx::members_inline {

// True when the value can lead to a container, so that writing it into one
// needs the cycle walk; for every other kind `Value::reaches` is false.
inline bool may_reach_container(const Value& v) noexcept {
  return (kind_mask::kHoldsCells >> static_cast<unsigned>(v.kind())) & 1;
}

// Whether `out` already holds the bound method a read of `name` on instance
// `receiver` makes (that name, that receiver, flag 1, no method number); then
// the read may leave it there. A loop that calls `c.add(x)` reads the same
// method every turn. Sharing the cell is invisible: bound methods compare by
// their contents, and a cell is refilled in place only while unshared.
[[gnu::always_inline]] inline bool is_same_instance_method(const Value& out, const Value& receiver,
                                                           std::string_view name) noexcept {
  if (!out.is(Kind::BoundNativeMethod)) return false;
  const BoundMethodCell& cell = out.as_bound_method();
  // Both are instances, so their cells are compared directly.
  return cell.receiver.is_instance() && &cell.receiver.as_instance() == &receiver.as_instance() && cell.flag == 1 &&
         cell.name_id == 0 && cell.name.size() == name.size() &&
         same_short_bytes(cell.name.data(), name.data(), name.size());
}

// The same for a method of array `receiver` (`a.push` in a loop): a cell
// with this receiver, name and flag and a method number was made only by a
// read that found `name` among the array methods, which is what this read
// would find again.
[[gnu::always_inline]] inline bool is_same_array_method(const Value& out, const Value& receiver,
                                                        std::string_view name, uint8_t flag) noexcept {
  if (!out.is(Kind::BoundNativeMethod)) return false;
  const BoundMethodCell& cell = out.as_bound_method();
  return cell.receiver.is_array() && cell.receiver.identity() == receiver.identity() && cell.name_id != 0 &&
         cell.flag == flag && cell.name.size() == name.size() &&
         same_short_bytes(cell.name.data(), name.data(), name.size());
}

// Whether `out` is an unshared cell of an array method `name` whose receiver
// a finished statement let go (see BoundMethodCell::released_from).
[[gnu::always_inline]] inline bool is_released_array_method(const Value& out, std::string_view name,
                                                            uint8_t flag) noexcept {
  const BoundMethodCell& cell = out.as_bound_method();
  return cell.released_from == Kind::Array && cell.receiver.is_empty() && cell.ref_count() == 1 &&
         cell.name_id != 0 && cell.flag == flag && cell.name.size() == name.size() &&
         same_short_bytes(cell.name.data(), name.data(), name.size());
}

// The script function a call of bound method `m` on an instance runs, when
// the call needs nothing but a jump into it: the field is a public script
// function, or any one through `this`, of the receiver's own program (a
// function bound to it, or a bare function number, which runs there, or in
// the caller's program when the instance has none: `program` comes back
// null); a closure's captures are not used. The cell outlives the
// call and holds the receiver, which holds that program, so neither needs a
// hold of its own. False for everything else (no such field, a private one,
// a function of another program), which the general method call handles.
struct HeldMethodTarget {
  const RcObject* program = nullptr;
  uint64_t function = 0;
};
// `field`: what the cell's name finds in the receiver (may be null).
[[gnu::always_inline]] inline bool held_method_target_of(const BoundMethodCell& m, const Member* field,
                                                         HeldMethodTarget& t) noexcept {
  const InstanceCell& inst = m.receiver.as_instance();
  if (!field || !field->value.is_script_function() || (!field->is_public && m.flag == 0)) return false;
  const Value& fn = field->value;
  const RcObject* own = inst.program.get();
  if (fn.is(Kind::FunctionRef)) {
    t.program = own;
    t.function = fn.as_function_ref();
    return true;
  }
  if (own && fn.program() == own) {
    t.program = own;
    t.function = fn.function_index();
    return true;
  }
  return false;
}
[[gnu::always_inline]] inline bool held_method_target(const BoundMethodCell& m, HeldMethodTarget& t) noexcept {
  return held_method_target_of(m, m.receiver.as_instance().field_hinted(m.name, m.field_hint), t);
}

}  // namespace qx::members_inline
