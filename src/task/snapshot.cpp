/*
 * Copies values and compiled functions into self-contained snapshots and builds new ones from
 * them. Making a snapshot can fail: copy_value walks the value depth first, and one SnapshotBudget
 * per snapshot_value call carries the counts and the open containers through the recursion.
 * Restoring has no error path and mirrors the same structure. snapshot_task_function and
 * restore_task_function apply this to a chunk's constants and parameter defaults, and call
 * themselves for nested functions.
 */
#include "task/snapshot.h"

#include <algorithm>
#include <limits>

namespace qx {

namespace {

bool on_path(const std::vector<const void*>& path, const void* id) {
  return std::find(path.begin(), path.end(), id) != path.end();
}

// Recursion is bounded by the depth limit (129 frames), so the native stack
// is safe here.
Result<TaskSnapshot> copy_value(const Value& v, uint32_t depth, SnapshotBudget& budget) {
  // The outermost value has depth 0, so an element at depth 128 is still copied and one at depth
  // 129 is refused. This also stops the recursion itself.
  if (depth > kSnapshotMaxDepth) {
    return err("The task snapshot recursion depth exceeds " + std::to_string(kSnapshotMaxDepth));
  }
  // A container counts as well as its elements: an array of three integers uses 4. The count rises
  // before the test, so value 100000 passes and value 100001 fails.
  if (++budget.values > kSnapshotMaxValues) {
    return err("The number of task snapshot values exceeds " + std::to_string(kSnapshotMaxValues));
  }
  switch (v.kind()) {
    case Kind::Null:
      return TaskSnapshot::null();
    case Kind::Empty:
      return TaskSnapshot::empty();
    case Kind::Int:
      return TaskSnapshot::integer(v.as_int());
    case Kind::Float:
      return TaskSnapshot::floating(v.as_float());
    case Kind::Bool:
      return TaskSnapshot::boolean(v.as_bool());
    case Kind::String: {
      const std::string_view s = v.as_string();
      // Charged before the copy is made, so a text over the limit is refused without being
      // duplicated.
      QX_TRY_VOID(task_snapshot_add_string(budget, s.size()));
      return TaskSnapshot::string(std::string(s));
    }
    case Kind::Bytes: {
      const std::vector<uint8_t>& b = v.as_bytes();
      QX_TRY_VOID(task_snapshot_add_string(budget, b.size()));
      return TaskSnapshot::bytes(b);
    }
    case Kind::Array: {
      const void* id = v.identity();
      // The test must come before the push, or every array would find itself on the path and look
      // circular.
      if (on_path(budget.arrays, id)) return err("Task snapshots do not support circular array references");
      budget.arrays.push_back(id);
      const ArrayCell& cell = v.as_array();
      TaskSnapshot::Items items;
      items.reserve(cell.size());
      for (const Value& item : cell.items) {
        auto copied = copy_value(item, depth + 1, budget);
        // Returning here leaves the id on the path. That has no effect, because the error passes
        // up through all outer calls and snapshot_value then drops the budget.
        if (!copied) return err(std::move(copied).error());
        items.push_back(std::move(copied).value());
      }
      // Closes the array, so that the same one may occur again as a later sibling. Without this
      // pop, [a, a] would be reported as circular.
      budget.arrays.pop_back();
      return TaskSnapshot::array(std::move(items));
    }
    case Kind::Object: {
      const void* id = v.identity();
      // Objects have their own path, but a cycle through both kinds is still caught: it must come
      // back to a container that is open in one of the two lists.
      if (on_path(budget.objects, id)) return err("Task snapshots do not support circular object references");
      budget.objects.push_back(id);
      const ObjectMap& map = v.as_object();
      TaskSnapshot::Entries entries;
      entries.reserve(map.size());
      for (const auto& e : map) {
        // Keys share the byte limit with string and bytes values: the entry "ab" with the value
        // "xyz" uses 5 bytes. Keys do not add to the value count.
        QX_TRY_VOID(task_snapshot_add_string(budget, e.key.size()));
        auto copied = copy_value(e.value, depth + 1, budget);
        if (!copied) return err(std::move(copied).error());
        entries.push_back(TaskSnapshotEntry{e.key, std::move(copied).value()});
      }
      budget.objects.pop_back();
      return TaskSnapshot::object(std::move(entries));
    }
    default:
      return err("Task snapshots do not support values of type `" + std::string(v.type_name()) + "`");
  }
}

}  // namespace

Result<void> task_snapshot_add_string(SnapshotBudget& budget, uint64_t bytes) {
  // Comparing with the room left avoids a wrapped sum, which would look small and pass the limit.
  // The total is updated even when the call fails, so later additions to that budget fail too.
  const uint64_t room = std::numeric_limits<uint64_t>::max() - budget.string_bytes;
  budget.string_bytes = bytes > room ? std::numeric_limits<uint64_t>::max() : budget.string_bytes + bytes;
  if (budget.string_bytes > kSnapshotMaxStringBytes) {
    return err("Task snapshot string data exceeds " + std::to_string(kSnapshotMaxStringBytes) + " bytes");
  }
  return {};
}

// The limits hold per call: two constants of one chunk may each use the full 16 MiB, since neither
// sees the other's budget.
Result<TaskSnapshot> snapshot_value(const Value& value) {
  SnapshotBudget budget;
  return copy_value(value, 0, budget);
}

// Recurses as deep as the snapshot is nested, which copy_value has bounded for the snapshots it
// made. Entries are inserted in the order they were copied.
Value restore_value(const TaskSnapshot& s) {
  switch (s.type()) {
    case TaskSnapshot::Type::Null:
      return Value::null();
    case TaskSnapshot::Type::Empty:
      return Value::empty();
    case TaskSnapshot::Type::Int:
      return Value::integer(s.as_int());
    case TaskSnapshot::Type::Float:
      return Value::floating(s.as_float());
    case TaskSnapshot::Type::Bool:
      return Value::boolean(s.as_bool());
    case TaskSnapshot::Type::String:
      return Value::string(s.as_string());
    case TaskSnapshot::Type::Bytes:
      return Value::bytes(s.as_bytes());
    case TaskSnapshot::Type::Array: {
      std::vector<Value> items;
      items.reserve(s.items().size());
      for (const TaskSnapshot& item : s.items()) items.push_back(restore_value(item));
      return Value::array(std::move(items));
    }
    case TaskSnapshot::Type::Object: {
      ObjectMap map;
      map.reserve(s.entries().size());
      for (const TaskSnapshotEntry& e : s.entries()) map.insert(e.key, restore_value(e.value));
      return Value::object_from_map(std::move(map));
    }
  }
  // The switch returns for every enumerator, so this is reached only by a type outside the enum.
  return Value::empty();
}

// The first constant or default that cannot be copied fails the whole function, and an error in a
// nested function passes up through its parents. The partly filled result is then discarded.
Result<FunctionSnapshot> snapshot_task_function(const Chunk& chunk) {
  FunctionSnapshot out;
  out.constants.reserve(chunk.constants.size());
  for (const Value& c : chunk.constants) {
    auto s = snapshot_value(c);
    if (!s) return err("Task function bytecode constants cannot be snapshotted: " + std::move(s).error());
    out.constants.push_back(std::move(s).value());
  }
  out.functions.reserve(chunk.functions.size());
  for (const FunctionEntry& f : chunk.functions) {
    FunctionSnapshotEntry entry;
    entry.name = f.name;
    entry.params.reserve(f.params.size());
    for (const Param& p : f.params) {
      ParamSnapshot ps;
      ps.symbol = p.symbol;
      // No default and a default of Null are different things: the first leaves the optional
      // empty, the second stores a Null snapshot.
      if (p.default_) {
        auto d = snapshot_value(*p.default_);
        if (!d) return err("Task function parameter defaults cannot be snapshotted: " + std::move(d).error());
        ps.default_ = std::move(d).value();
      }
      entry.params.push_back(std::move(ps));
    }
    if (f.chunk) {
      QX_TRY(nested, snapshot_task_function(*f.chunk));
      entry.chunk = std::make_unique<FunctionSnapshot>(std::move(nested));
    }
    out.functions.push_back(std::move(entry));
  }
  out.source_path = chunk.source_path;
  out.base_dir = chunk.base_dir;
  // Only the names are kept, in number order; restore_task_function interns them again to rebuild
  // the symbol table.
  out.symbols = chunk.symbols.names;
  out.code = chunk.code;
  out.lists = chunk.lists;
  out.spans = chunk.spans;
  out.span_files = chunk.span_files;
  out.declared = chunk.declared;
  out.register_count = chunk.register_count;
  return out;
}

// Builds the chunk on the calling thread, so its values belong there. The snapshot is only read
// and can be restored more than once, each time into a separate chunk.
Rc<Chunk> restore_task_function(const FunctionSnapshot& s) {
  Rc<Chunk> chunk = Chunk::create();
  chunk->source_path = s.source_path;
  chunk->base_dir = s.base_dir;
  chunk->constants.reserve(s.constants.size());
  for (const TaskSnapshot& c : s.constants) chunk->constants.push_back(restore_value(c));
  // For the names a, b, a, interning the third gives the earlier number 0 instead of 2, so the
  // name is appended directly. Skipping it would shift every later symbol away from the numbers
  // used by params and code.
  for (size_t i = 0; i < s.symbols.size(); ++i) {
    // Symbol numbers are positions: keep them even for a repeated name.
    if (chunk->symbols.intern(s.symbols[i]) != i) chunk->symbols.names.push_back(s.symbols[i]);
  }
  chunk->code = s.code;
  chunk->lists = s.lists;
  chunk->spans = s.spans;
  chunk->span_files = s.span_files;
  chunk->functions.reserve(s.functions.size());
  for (const FunctionSnapshotEntry& f : s.functions) {
    FunctionEntry entry;
    entry.name = f.name;
    entry.params.reserve(f.params.size());
    for (const ParamSnapshot& p : f.params) {
      Param param;
      param.symbol = p.symbol;
      if (p.default_) param.default_ = restore_value(*p.default_);
      entry.params.push_back(std::move(param));
    }
    if (f.chunk) entry.chunk = restore_task_function(*f.chunk);
    chunk->functions.push_back(std::move(entry));
  }
  chunk->declared = s.declared;
  chunk->register_count = s.register_count;
  return chunk;
}

}  // namespace qx
