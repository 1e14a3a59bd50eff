/*
 * Writers go through intern, which may add an absent slot, while readers go through find and leave
 * the table as it was. Slots are appended but not removed, so a slot number is an index into
 * slots_ that stays good while the table grows.
 */
#include "vm/globals.h"

#include "vm/global_names.h"

namespace qx {

uint32_t GlobalTable::intern(std::string_view name) {
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  // The size before the push is the new slot's index: the first name gets 0, the next 1.
  const uint32_t id = static_cast<uint32_t>(slots_.size());
  Slot s;
  s.name = std::string(name);
  s.reserved = is_reserved_global_name(name);
  slots_.push_back(std::move(s));
  index_.emplace(std::string(name), id);
  return id;
}

std::optional<uint32_t> GlobalTable::find(std::string_view name) const {
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  return std::nullopt;
}

// The pointer leads into slots_, so interning a new name may reallocate the vector and leave it
// dangling.
const Value* GlobalTable::get(std::string_view name) const {
  const std::optional<uint32_t> id = find(name);
  if (!id || !slots_[*id].present) return nullptr;
  return &slots_[*id].value;
}

void GlobalTable::set(std::string_view name, Value value) { store(intern(name), std::move(value)); }

bool GlobalTable::erase(std::string_view name) {
  const std::optional<uint32_t> id = find(name);
  if (!id || !slots_[*id].present) return false;
  Slot& s = slots_[*id];
  s.present = false;
  // Overwriting the value drops what the slot held, since the slot itself stays behind.
  s.value = Value();
  --present_count_;
  return true;
}

bool GlobalTable::is_constant(std::string_view name) const {
  const std::optional<uint32_t> id = find(name);
  return id && slots_[*id].constant;
}

void GlobalTable::add_constant(std::string_view name) { slots_[intern(name)].constant = true; }

const Rc<Chunk>* GlobalTable::function_program(std::string_view name) const {
  const std::optional<uint32_t> id = find(name);
  if (!id || !slots_[*id].program) return nullptr;
  return &slots_[*id].program;
}

void GlobalTable::set_function_program(std::string_view name, Rc<Chunk> program) {
  slots_[intern(name)].program = std::move(program);
}

void GlobalTable::erase_function_program(std::string_view name) {
  if (const std::optional<uint32_t> id = find(name)) slots_[*id].program = nullptr;
}

}  // namespace qx
