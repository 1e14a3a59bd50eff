#pragma once
// Task snapshots: plain, thread-transferable copies of values and compiled
// programs. Values of a Vm are single-threaded (their counts are not atomic),
// so nothing but snapshots crosses to a task worker and back. A snapshot owns
// every byte it holds; it is made on the thread that owns the values and
// restored on the thread that will own the new ones, and moved in between.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bytecode/chunk.h"
#include "value/result.h"
#include "value/value.h"

namespace qx {

inline constexpr uint32_t kSnapshotMaxDepth = 128;
inline constexpr uint64_t kSnapshotMaxValues = 100000;
inline constexpr uint64_t kSnapshotMaxStringBytes = 16777216;

struct TaskSnapshotEntry;

class TaskSnapshot {
 public:
  enum class Type : uint8_t { Null = 0, Empty = 1, Int = 2, Float = 3, Bool = 4, String = 5, Bytes = 6, Array = 7, Object = 8 };
  using Items = std::vector<TaskSnapshot>;
  using Entries = std::vector<TaskSnapshotEntry>;

  TaskSnapshot() = default;  // Empty
  // Defined below TaskSnapshotEntry: returning a snapshot by value needs its
  // destructor, which clang instantiates on the spot.
  static TaskSnapshot null();
  static TaskSnapshot empty();
  static TaskSnapshot integer(int64_t i);
  static TaskSnapshot floating(double f);
  static TaskSnapshot boolean(bool b);
  static TaskSnapshot string(std::string s);
  static TaskSnapshot bytes(std::vector<uint8_t> b);
  static TaskSnapshot array(Items items);
  static TaskSnapshot object(Entries entries);

  Type type() const noexcept { return type_; }
  int64_t as_int() const { return std::get<int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const std::vector<uint8_t>& as_bytes() const { return std::get<std::vector<uint8_t>>(data_); }
  const Items& items() const { return std::get<Items>(data_); }
  const Entries& entries() const { return std::get<Entries>(data_); }
  Items& items() { return std::get<Items>(data_); }
  Entries& entries() { return std::get<Entries>(data_); }

 private:
  using Data = std::variant<std::monostate, int64_t, double, bool, std::string, std::vector<uint8_t>, Items, Entries>;
  template <class T>
  TaskSnapshot(Type t, T&& v) : type_(t), data_(std::forward<T>(v)) {}

  Type type_ = Type::Empty;
  Data data_;
};

struct TaskSnapshotEntry {
  std::string key;
  TaskSnapshot value;
};

inline TaskSnapshot TaskSnapshot::null() { return TaskSnapshot(Type::Null, std::monostate{}); }
inline TaskSnapshot TaskSnapshot::empty() { return TaskSnapshot(); }
inline TaskSnapshot TaskSnapshot::integer(int64_t i) { return TaskSnapshot(Type::Int, i); }
inline TaskSnapshot TaskSnapshot::floating(double f) { return TaskSnapshot(Type::Float, f); }
inline TaskSnapshot TaskSnapshot::boolean(bool b) { return TaskSnapshot(Type::Bool, b); }
inline TaskSnapshot TaskSnapshot::string(std::string s) { return TaskSnapshot(Type::String, std::move(s)); }
inline TaskSnapshot TaskSnapshot::bytes(std::vector<uint8_t> b) { return TaskSnapshot(Type::Bytes, std::move(b)); }
inline TaskSnapshot TaskSnapshot::array(Items items) { return TaskSnapshot(Type::Array, std::move(items)); }
inline TaskSnapshot TaskSnapshot::object(Entries entries) { return TaskSnapshot(Type::Object, std::move(entries)); }

// What one `snapshot_value` call has used so far.
struct SnapshotBudget {
  // Containers whose contents are being copied right now (not every one seen:
  // a container that occurs twice side by side is copied twice). They are the
  // open path, at most 129 deep, so a linear search beats hashing.
  std::vector<const void*> arrays;
  std::vector<const void*> objects;
  uint64_t values = 0;
  uint64_t string_bytes = 0;  // saturating
};

// Adds `bytes` of text to the budget; fails past 16 MiB.
Result<void> task_snapshot_add_string(SnapshotBudget& budget, uint64_t bytes);

// A copy of `value` with a fresh budget. Only Null, Empty, Int, Float, Bool,
// String, Bytes, Array and Object values can be copied.
Result<TaskSnapshot> snapshot_value(const Value& value);

// Fresh values: containers shared before the snapshot come back as separate ones.
Value restore_value(const TaskSnapshot& snapshot);

struct FunctionSnapshot;

struct ParamSnapshot {
  std::optional<TaskSnapshot> default_;
  uint32_t symbol = 0;
};

struct FunctionSnapshotEntry {
  std::string name;
  std::vector<ParamSnapshot> params;
  std::unique_ptr<FunctionSnapshot> chunk;  // null only where the chunk had none
};

// A Chunk with every constant and parameter default as a TaskSnapshot; the
// other fields are copied unchanged.
struct FunctionSnapshot {
  std::string source_path;
  std::string base_dir;
  std::vector<TaskSnapshot> constants;
  std::vector<std::string> symbols;
  std::vector<Instr> code;
  std::vector<uint32_t> lists;
  std::vector<SpanRef> spans;
  std::vector<std::string> span_files;
  std::vector<FunctionSnapshotEntry> functions;
  std::vector<uint8_t> declared;
  uint32_t register_count = 0;
};

Result<FunctionSnapshot> snapshot_task_function(const Chunk& chunk);
Rc<Chunk> restore_task_function(const FunctionSnapshot& snapshot);

}  // namespace qx
