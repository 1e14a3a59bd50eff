#pragma once
// GlobalTable: the global names of one Vm.
//
// One table holds what the machine record describes as three: the global
// values (`globals`), the names that are constants (`constants`) and the
// program that defined each global function (`function_programs`). Every
// name gets a slot with a stable number the first time it is mentioned, so
// the instruction loop resolves a symbol to its slot once per call and then
// reads and writes globals without hashing. A slot whose name has no global
// value is "absent"; absent slots are invisible through the name-based API.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bytecode/chunk.h"
#include "value/value.h"

namespace qx {

class GlobalTable {
 public:
  struct Slot {
    std::string name;
    Value value;
    Rc<Chunk> program;      // function_programs entry; null when none
    bool present = false;   // the name is a key of `globals`
    bool constant = false;  // the name is in `constants`
    bool reserved = false;  // one of the four read-only runtime globals
    // The built-in function or reserved object of this name (what a variable
    // read finds when there is no global); computed on first need.
    bool builtin_known = false;
    std::optional<Value> builtin;
  };

  GlobalTable() = default;
  GlobalTable(const GlobalTable&) = default;
  GlobalTable& operator=(const GlobalTable&) = default;
  GlobalTable(GlobalTable&&) noexcept = default;
  GlobalTable& operator=(GlobalTable&&) noexcept = default;

  // The slot number of `name`, adding an absent slot when new.
  uint32_t intern(std::string_view name);
  std::optional<uint32_t> find(std::string_view name) const;
  Slot& slot(uint32_t id) noexcept { return slots_[id]; }
  const Slot& slot(uint32_t id) const noexcept { return slots_[id]; }
  size_t slot_count() const noexcept { return slots_.size(); }

  // ---- `globals` ---------------------------------------------------------
  const Value* get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  // Inserts or replaces.
  void set(std::string_view name, Value value);
  // Removes the value (the constant flag and function program stay).
  bool erase(std::string_view name);
  size_t size() const noexcept { return present_count_; }
  // Visits every present global as (name, value), in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.present) f(s.name, s.value);
  }

  // ---- `constants` ---------------------------------------------------------
  bool is_constant(std::string_view name) const;
  void add_constant(std::string_view name);
  template <class F>
  void for_each_constant(F&& f) const {
    for (const Slot& s : slots_)
      if (s.constant) f(s.name);
  }

  // ---- `function_programs` ---------------------------------------------------
  const Rc<Chunk>* function_program(std::string_view name) const;
  void set_function_program(std::string_view name, Rc<Chunk> program);
  void erase_function_program(std::string_view name);

  // Marks a slot present with `value` (slot-level store used by the loop).
  void store(uint32_t id, Value value) {
    Slot& s = slots_[id];
    if (!s.present) {
      s.present = true;
      ++present_count_;
    }
    s.value = std::move(value);
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Slot> slots_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_;
  size_t present_count_ = 0;
};

}  // namespace qx
