#pragma once
// The per-thread runtimes of extensions written in QX, the conversion of
// what their functions return, and the machine's entry points into them.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "bytecode/chunk.h"
#include "extensions/manager.h"
#include "value/value.h"

namespace qx {

class Vm;

inline constexpr size_t kPureRuntimeLimit = 64;   // runtimes per thread
inline constexpr size_t kPureHandleLimit = 4096;  // live handles per runtime

struct QxRunnerRuntime {
  std::unique_ptr<Vm> machine;  // has run the top level; holds no manager
  Rc<Chunk> program;
  std::unordered_map<uint64_t, Value> handles;
  uint64_t next_handle = 1;  // ids are never reused within a runtime
  ~QxRunnerRuntime();
};

Result<std::unique_ptr<QxRunnerRuntime>> load_pure_extension_vm(const QxRunner& runner);
// This thread's runtime of `runner`, made (and the cache made room) on first use.
Result<QxRunnerRuntime*> pure_runtime_for(const QxRunner& runner);
// Whether this thread holds a runtime of `runner` (for tests).
bool pure_runtime_cached(const QxRunner& runner);
// `receiver` and `held` are given for method calls: a method that returns its
// own receiver gives the same handle back.
Result<Value> convert_pure_return(QxRunnerRuntime& rt, const QxRunner& runner, const ExtensionObjectHandle* receiver,
                                  const Value* held, std::string_view returns, Value value);

// Arguments cross by their shared containers: code the extension puts into
// them (a function, a class instance) is refused as a return would be. The
// code already there before the call is the caller's own.
// A function of the caller among them (anywhere in the graph) is refused
// before the call, naming its parameter.
struct ArgumentCode {
  std::unordered_set<const void*> known;
  bool has_containers = false;
  std::optional<std::pair<size_t, std::string>> callable;  // argument index, what it is
  static ArgumentCode before(std::span<const Value> args);
  Result<void> refuse_callable(const QxRunner& runner, std::string_view callee,
                               std::span<const BindingParam> params) const;
  Result<void> refuse_new(const QxRunner& runner, std::span<const Value> args) const;
};

// Installs the loader and the call routing into the machine; once, at start.
void register_extension_runtime() noexcept;

}  // namespace qx
