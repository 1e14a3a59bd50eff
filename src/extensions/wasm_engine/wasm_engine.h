#pragma once
// Our face of the WebAssembly engine: compile a module once, inspect its
// imports and exports, instantiate it any number of times with host
// functions for its imports, call exports with integer arguments, and reach
// the instance's linear memory. Plain C++17 (the engine's own target is
// built so); every engine failure, exception or trap comes back as a text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::wasm {

enum class ValType : uint8_t { I32, I64, F32, F64, V128, FuncRef, ExternRef, Other };
enum class ExternKind : uint8_t { Func, Table, Memory, Global, Tag };

// "i32", "i64", "f32", "f64", "v128", "funcref", "externref".
std::string_view val_type_name(ValType type) noexcept;

struct ExternInfo {
  std::string module;  // imports only
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::vector<ValType> params;   // functions
  std::vector<ValType> results;  // functions
  bool memory64 = false;         // memories
  bool shared = false;           // memories
};

// The memory of the instance whose code called a host function.
struct GuestMemory {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool in_range(uint64_t ptr, uint64_t len) const noexcept { return ptr <= size && len <= size - ptr; }
};

// A host function: integer arguments and results as 64-bit patterns (an i32
// in the low half). Returning false traps the guest with `trap` as the cause.
using HostFunction = std::function<bool(GuestMemory& memory, const uint64_t* args, uint64_t* results, std::string& trap)>;
// The function for one import, or nothing when the host has none.
using ImportResolver = std::function<std::optional<HostFunction>(const ExternInfo& import)>;
// Asked by an interruptible module at its checks; false stops the guest with
// a trap whose cause is `trap`.
using InterruptCheck = std::function<bool(std::string& trap)>;

class WasmModule {
 public:
  ~WasmModule();
  const std::vector<ExternInfo>& imports() const noexcept { return imports_; }
  const std::vector<ExternInfo>& exports() const noexcept { return exports_; }
  const ExternInfo* find_export(std::string_view name) const noexcept;

  struct Impl;
  explicit WasmModule(std::unique_ptr<Impl> impl);
  const Impl& impl() const noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
  std::vector<ExternInfo> imports_;
  std::vector<ExternInfo> exports_;
};

class WasmEngine {
 public:
  // Binary modules only; memory64 and threads are read so that the caller
  // can refuse such memories by name. An interruptible module is rewritten
  // first: every function entry and loop header counts down a global of its
  // own and, each time it runs out, calls the instance's interrupt check, so
  // that a guest that never returns can still be stopped; host functions and
  // large bulk instructions ask the check too. Any module is refused when a
  // function nests blocks more than 4096 deep or when it reserves more than
  // an instance may (1 GiB per memory, 2^20 table entries, 65536 globals).
  static bool compile(const uint8_t* bytes, size_t size, std::shared_ptr<const WasmModule>& out, std::string& error,
                      bool interruptible = false);
};

class WasmInstance {
 public:
  ~WasmInstance();
  WasmInstance(const WasmInstance&) = delete;
  WasmInstance& operator=(const WasmInstance&) = delete;

  static std::unique_ptr<WasmInstance> instantiate(std::shared_ptr<const WasmModule> module,
                                                   const ImportResolver& resolve, std::string& error,
                                                   InterruptCheck interrupt = {});

  // The position of an exported function with exactly this signature, or
  // nothing with the reason in `error`.
  std::optional<size_t> typed_export(std::string_view name, const std::vector<ValType>& params,
                                     const std::vector<ValType>& results, std::string& error) const;
  bool has_memory_export(std::string_view name) const;

  // Runs the function on a fresh engine thread, so that a trap leaves nothing
  // behind for the next call. False: the guest trapped, `error` its cause.
  bool call(size_t func, const std::vector<uint64_t>& args, std::vector<uint64_t>& results, std::string& error);

  // The exported "memory" as it is now: a call may grow (and move) it.
  GuestMemory memory();

  struct Impl;

 private:
  explicit WasmInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::wasm
