#pragma once
// WebAssembly extensions: the module interface a package's module must offer,
// the prepared runner (checked and compiled once per load), the live instance
// (one per thread, or per shared worker) and the call path between them.
//
// Module interface: exports `memory` (32-bit, not shared), `qxs_alloc`
// fn(i32) -> i32, `qxs_call` fn(i32, i32, i32) -> i64, `qxs_free`
// fn(i32, i32), and optionally `qxs_set_module_id` fn(i64), `qxs_init`
// fn(i32, i32) -> i64, `qxs_shutdown` and `qxs_stats` fn() -> i64. A packed
// result is (pointer << 32) | length of a call-result envelope the guest owns;
// the host copies it out and hands it back with `qxs_free`.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "extensions/package.h"
#include "extensions/value_binary/value_binary.h"
#include "extensions/wasm_engine/wasm_engine.h"
#include "value/result.h"
#include "value/value.h"

namespace qx {

struct WasmRuntimeKey {
  std::string package_text;
  std::string root_text;
  std::string entry;
  uint64_t module_id = 0;
  uint64_t module_hash = 0;
  uint8_t permission_bits = 0;
  size_t hash = 0;  // of the fields, made once per runner
  bool operator==(const WasmRuntimeKey& o) const {
    return module_id == o.module_id && module_hash == o.module_hash && permission_bits == o.permission_bits &&
           package_text == o.package_text && root_text == o.root_text && entry == o.entry;
  }
};

struct WasmObjectDecl {
  std::string name;
  uint32_t type_id = 0;
};

struct WasmRunner {
  std::string name;
  std::string package_text;
  std::string project_root;
  std::string entry;
  WasmRuntimeKey runtime_key;
  std::optional<std::string> canonical_project_root;
  ExtensionRuntime runtime;
  std::shared_ptr<const wasm::WasmModule> module;
  std::unordered_map<uint32_t, std::string> function_names;
  std::unordered_map<std::string, WasmObjectDecl> objects_by_name;
  std::unordered_map<uint32_t, WasmObjectDecl> objects_by_type_id;
  uint64_t module_id = 0;
  ValueBinaryLimits encode_limits;
  ValueBinaryLimits decode_limits;
  ExtensionPermissions permissions;
  bool epoch_interruption = false;

  static Result<std::shared_ptr<const WasmRunner>> load_thread_local(uint64_t module_id, std::string_view project_root,
                                                                     const ExtensionPackage& package);
  static Result<std::shared_ptr<const WasmRunner>> load_shared(uint64_t module_id, std::string_view project_root,
                                                               const ExtensionPackage& package);
  static Result<std::shared_ptr<const WasmRunner>> load(uint64_t module_id, std::string_view project_root,
                                                        const ExtensionPackage& package, bool epoch_interruption);

  // A thread-local call on this thread's instance (made on first use).
  Result<Value> call_local(uint32_t call_id, std::string_view call_name, std::string_view returns,
                           std::span<const Value> args) const;
};

// Helpers of the module interface.
std::string format_wasm_signature(const std::vector<wasm::ValType>& params, const std::vector<wasm::ValType>& results);
std::string join_errors(std::string first, const Result<void>& second);
Result<uint32_t> u32_length_error(uint64_t length, std::string_view label);
Result<Value> setting_i64_error(std::string_view key, uint64_t value);
Value convert_runtime_settings(std::vector<std::pair<std::string, Value>> pairs);
Result<Value> decode_lifecycle_result(const WasmRunner& runner, std::string_view export_name,
                                      std::span<const uint8_t> bytes);
// The entry-point scan: a module must parse section by section and hold no
// start section.
Result<void> scan_wasm_entry_sections(std::span<const uint8_t> bytes, std::string_view extension);

struct WasmCallError {
  std::string message;
  bool interrupted = false;
};

// One live instance of a runner: used only by the thread that made it.
class WasmRunnerRuntime {
 public:
  // With a flag, `deadline_ns` bounds the guest code of the instantiation
  // as `set_deadline` does for a call.
  static Result<std::unique_ptr<WasmRunnerRuntime>> instantiate(const WasmRunner& runner,
                                                               std::shared_ptr<std::atomic<bool>> timeout_flag,
                                                               int64_t deadline_ns = 0);
  Result<std::vector<uint8_t>, WasmCallError> call(const WasmRunner& runner, uint32_t call_id,
                                                   std::string_view call_name, std::span<const uint8_t> args);
  Result<uint32_t> alloc(const WasmRunner& runner, uint32_t length, std::string_view label);
  Result<void> write_memory(const WasmRunner& runner, uint32_t ptr, std::span<const uint8_t> bytes,
                            std::string_view label);
  Result<void> check_memory_range(const WasmRunner& runner, uint32_t ptr, uint32_t length, uint64_t limit,
                                  std::string_view label);
  Result<std::vector<uint8_t>> read_result(const WasmRunner& runner, uint64_t packed, std::string_view label);
  Result<void> free(const WasmRunner& runner, uint32_t ptr, uint32_t length, std::string_view label);

  bool has_shutdown() const noexcept { return shutdown_.has_value(); }
  // A shared worker's deadline for what the guest runs next, on the steady
  // clock in nanoseconds (0: none): once it passes, the guest stops at its
  // next check as if the flag had been set, and the flag is set.
  void set_deadline(int64_t steady_ns) noexcept {
    if (deadline_) deadline_->store(steady_ns);
  }
  // Calls `qxs_shutdown` (when exported) and returns its decoded result.
  Result<Value> shutdown(const WasmRunner& runner);

 private:
  // One guest entry; false with the trap's text when the guest trapped.
  bool enter(size_t func, std::vector<uint64_t> args, uint64_t& result, std::string& trap);
  Result<uint32_t> transfer_in(const WasmRunner& runner, std::span<const uint8_t> bytes, std::string_view label);

  std::shared_ptr<wasm::WasmModule const> module_;
  std::unique_ptr<wasm::WasmInstance> instance_;
  size_t alloc_ = 0, call_ = 0, free_ = 0;
  std::optional<size_t> init_, shutdown_, stats_;
  std::shared_ptr<std::atomic<bool>> timeout_flag_;
  std::shared_ptr<std::atomic<int64_t>> deadline_;
};

// The call path shared by both modes.
Result<std::vector<Value>> wasm_prepare_path_args(const WasmRunner& runner, std::string_view call_name,
                                                  const std::vector<BindingParam>& params, std::span<const Value> args,
                                                  std::string_view current_dir);
Result<std::vector<uint8_t>> encode_extension_args(const WasmRunner& runner, std::string_view call_name,
                                                   std::span<const Value> args);
Result<void> check_path_component(std::string_view text);
Result<Value> wasm_decode_call_result(const WasmRunner& runner, std::string_view call_name, std::string_view returns,
                                      std::span<const uint8_t> bytes);

inline constexpr size_t kWasmRuntimeCacheLimit = 32;  // instances per thread
// How many instances this thread keeps, and whether it keeps one for `runner`.
size_t wasm_runtime_cache_size();
bool wasm_runtime_cached(const WasmRunner& runner);

}  // namespace qx
