// One live instance of a WebAssembly extension: its WASI host, the typed
// exports of the module interface, and the transfers of argument and result
// bytes through guest memory. Every range the guest hands out is handed
// back with `qxs_free`, whatever else failed.
#include <chrono>
#include <climits>
#include <functional>

#include "extensions/wasi/wasi.h"
#include "extensions/wasm_runner.h"
#include "value/path.h"

namespace qx {

namespace {

using wasm::ValType;

// Brings a prepared runner to life and carries calls into its guest. Instantiation wires up the
// interrupt check and WASI, resolves exports to indexes, then passes the module ID and runs the
// guest's initialization if those exports exist. A call copies its arguments into guest memory,
// enters the guest, frees the arguments, then copies the result out and frees that too. All guest
// entries after instantiation go through one small function that reports traps as text. The
// time-out flag and the deadline are shared with the interrupt check, so a stopped call can be
// told from an ordinary trap.
std::string ext_msg(const WasmRunner& r, std::string_view rest) { return "Extension `" + r.name + "` " + std::string(rest); }

}  // namespace

// A null timeout_flag means no deadline and no interrupt check, and deadline_ns is then ignored.
// The steps below run in a fixed order, and any failure drops the half-built instance with its
// unique_ptr.
Result<std::unique_ptr<WasmRunnerRuntime>> WasmRunnerRuntime::instantiate(const WasmRunner& runner,
                                                                         std::shared_ptr<std::atomic<bool>> timeout_flag,
                                                                         int64_t deadline_ns) {
  auto rt = std::unique_ptr<WasmRunnerRuntime>(new WasmRunnerRuntime());
  rt->module_ = runner.module;
  rt->timeout_flag_ = std::move(timeout_flag);
  // A shared worker's guest stops at its next check once the service set the
  // flag or the deadline of its call passed.
  std::function<bool()> stop;
  const std::string interrupt_text = ext_msg(runner, "shared worker received a timeout interrupt");
  if (rt->timeout_flag_) {
    // The deadline is held by a shared pointer so that set_deadline can change it later for the
    // check that captured it.
    rt->deadline_ = std::make_shared<std::atomic<int64_t>>(deadline_ns);
    // The captures are copies of the shared pointers, so the check depends on neither the runner
    // nor this stack frame. Setting the flag when the deadline passes makes the stop stick: later
    // checks return at the first line, and call() can recognise the time-out. A deadline equal to
    // the current time already counts as passed, and 0 means none.
    stop = [flag = rt->timeout_flag_, deadline = rt->deadline_] {
      if (flag->load()) return true;
      const int64_t due = deadline->load(std::memory_order_relaxed);
      if (due == 0 || std::chrono::steady_clock::now().time_since_epoch().count() < due) return false;
      flag->store(true);
      return true;
    };
  }
  auto wasi = std::make_shared<WasiContext>();
  // The WASI host gets the same check and text as the engine, so time spent in host functions is
  // covered by the same flag and deadline. Without a flag the function stays empty.
  wasi->interrupt = stop;
  wasi->interrupt_text = interrupt_text;
  std::string why;
  // The canonical root is present only when load saw a file permission; otherwise no directory is
  // opened for the guest.
  if (runner.canonical_project_root &&
      !wasi_preopen_root(*wasi, *runner.canonical_project_root, runner.permissions.fs_read,
                         runner.permissions.fs_write, why))
    return err(ext_msg(runner, "failed to preopen WASI project directory `" +
                                   display_path(*runner.canonical_project_root) + "`: " + why));
  wasm::InterruptCheck interrupt;
  if (stop)
    interrupt = [stop, interrupt_text](std::string& trap) {
      if (!stop()) return true;
      trap = interrupt_text;
      return false;
    };
  rt->instance_ = wasm::WasmInstance::instantiate(runner.module, wasi_import_resolver(wasi), why, std::move(interrupt));
  if (!rt->instance_)
    return err(ext_msg(runner, "failed to instantiate WASM entry point `" + runner.entry + "`: " + why));
  if (!rt->instance_->has_memory_export("memory")) return err(ext_msg(runner, "is missing memory export `memory`"));

  // Resolves a name to the index that enter() takes and checks the type on the instance itself.
  // The type text serves only the error message and must be kept in step with the two vectors.
  auto typed = [&](std::string_view name, const std::vector<ValType>& params, const std::vector<ValType>& results,
                   std::string_view type) -> Result<size_t> {
    std::string reason;
    auto at = rt->instance_->typed_export(name, params, results, reason);
    if (!at)
      return err(ext_msg(runner, "export `" + std::string(name) + "` must have type " + std::string(type) + ": " + reason));
    return *at;
  };
  const std::vector<ValType> none, i32{ValType::I32}, i64{ValType::I64}, i32x2{ValType::I32, ValType::I32},
      i32x3{ValType::I32, ValType::I32, ValType::I32};
  QX_TRY(alloc, typed("qxs_alloc", i32, i32, "fn(i32) -> i32"));
  QX_TRY(call, typed("qxs_call", i32x3, i64, "fn(i32, i32, i32) -> i64"));
  QX_TRY(free_at, typed("qxs_free", i32x2, none, "fn(i32, i32)"));
  rt->alloc_ = alloc;
  rt->call_ = call;
  rt->free_ = free_at;
  const wasm::WasmModule& mod = *runner.module;
  // The guest learns its module ID before `qxs_init` runs, so initialization code can rely on it.
  // The ID is passed as raw 64 bits, which is why no range check is needed at this point.
  if (mod.find_export("qxs_set_module_id")) {
    QX_TRY(set_id, typed("qxs_set_module_id", i64, none, "fn(i64)"));
    uint64_t ignored;
    std::string trap;
    if (!rt->enter(set_id, {runner.module_id}, ignored, trap))
      return err(ext_msg(runner, "call `qxs_set_module_id` failed to initialize the module ID: " + trap));
  }
  if (mod.find_export("qxs_init")) {
    QX_TRY(at, typed("qxs_init", i32x2, i64, "fn(i32, i32) -> i64"));
    rt->init_ = at;
  }
  // The remaining optional exports are resolved before `qxs_init` is entered, so one of the wrong
  // type fails the instantiation before any initialization work is done.
  if (mod.find_export("qxs_shutdown")) {
    QX_TRY(at, typed("qxs_shutdown", none, i64, "fn() -> i64"));
    rt->shutdown_ = at;
  }
  if (mod.find_export("qxs_stats")) {
    QX_TRY(at, typed("qxs_stats", none, i64, "fn() -> i64"));
    rt->stats_ = at;
  }
  if (rt->init_) {
    // Unlike the raw argument above, the configuration stores the ID as a signed integer. An ID of
    // 2^63 would become negative in the cast further down, so it is refused first.
    if (runner.module_id > uint64_t(INT64_MAX)) return err(ext_msg(runner, "module ID exceeds the i64 limit"));
    const ExtensionRuntime& s = runner.runtime;
    // These two settings are unsigned 64-bit values and may not fit a signed integer, so they are
    // checked before the settings object is built.
    QX_TRY(timeout, setting_i64_error("call_timeout_ms", s.call_timeout_ms));
    QX_TRY(idle, setting_i64_error("idle_ttl_ms", s.idle_ttl_ms));
    Value settings = convert_runtime_settings({
        {"mode", Value::string(runtime_mode_name(s.mode))},
        {"workers", Value::integer(s.workers)},
        {"queue_limit", Value::integer(s.queue_limit)},
        {"call_timeout_ms", std::move(timeout)},
        {"idle_ttl_ms", std::move(idle)},
        {"max_objects", Value::integer(s.max_objects)},
        {"max_worker_objects", Value::integer(s.max_worker_objects)},
        {"max_inflight_calls", Value::integer(s.max_inflight_calls)},
    });
    Value config = convert_runtime_settings({{"module_id", Value::integer(int64_t(runner.module_id))},
                                             {"module_name", Value::string(runner.name)},
                                             {"runtime", std::move(settings)}});
    // The configuration travels the same way as call arguments, so the argument limits apply to it
    // as well.
    auto bytes = encode_value_binary(config, runner.encode_limits);
    if (!bytes.ok())
      return err(ext_msg(runner, "failed to encode configuration for call `qxs_init`: " + bytes.error()));
    const std::string_view label = "initialization configuration ";
    QX_TRY(ptr, rt->transfer_in(runner, *bytes, label));
    const uint32_t len = static_cast<uint32_t>(bytes->size());
    uint64_t packed = 0;
    std::string trap;
    // The configuration is freed before the outcome is looked at, so a trap in `qxs_init` does not
    // skip the release. If both go wrong, the two errors are joined with the trap first.
    const bool ok = rt->enter(*rt->init_, {ptr, len}, packed, trap);
    Result<void> released = rt->free(runner, ptr, len, label);
    if (!ok)
      return err(join_errors(ext_msg(runner, "call `qxs_init` failed to initialize the shared worker: " + trap), released));
    if (!released.ok()) return err(std::move(released).error());
    QX_TRY(result, rt->read_result(runner, packed, "initialization result "));
    // The decoded value is dropped, but the decoding still matters: an error envelope from
    // `qxs_init` fails the whole instantiation.
    QX_TRY(ignored, decode_lifecycle_result(runner, "qxs_init", result));
    (void)ignored;
  }
  return rt;
}

// Arguments and results are raw 64-bit slots, whatever their wasm type. An export without results
// yields 0; on a trap the result is left untouched, so callers must test the return value before
// using it.
bool WasmRunnerRuntime::enter(size_t func, std::vector<uint64_t> args, uint64_t& result, std::string& trap) {
  std::vector<uint64_t> results;
  if (!instance_->call(func, args, results, trap)) return false;
  result = results.empty() ? 0 : results[0];
  return true;
}

// On success the caller owns the guest range and must free it with the same pointer and length. If
// the write fails, the range is freed here and both errors are reported together. Empty input
// gives pointer 0 without entering the guest.
Result<uint32_t> WasmRunnerRuntime::transfer_in(const WasmRunner& runner, std::span<const uint8_t> bytes,
                                                std::string_view label) {
  QX_TRY(len, u32_length_error(bytes.size(), label));
  QX_TRY(ptr, alloc(runner, len, label));
  auto written = write_memory(runner, ptr, bytes, label);
  if (!written.ok()) return err(join_errors(std::move(written).error(), free(runner, ptr, len, label)));
  return ptr;
}

// The arguments are already encoded and the result is returned still encoded. Failures before the
// guest function is entered, and failures in reading its result, are reported as not interrupted.
Result<std::vector<uint8_t>, WasmCallError> WasmRunnerRuntime::call(const WasmRunner& runner, uint32_t call_id,
                                                                    std::string_view call_name,
                                                                    std::span<const uint8_t> args) {
  // The flag was cleared by the worker as the job began (under the lock its
  // caller sets it under); clearing it here could lose a time-out.
  const std::string_view label = "argument ";
  auto ptr = transfer_in(runner, args, label);
  if (!ptr.ok()) return err(WasmCallError{std::move(ptr).error(), false});
  const uint32_t len = static_cast<uint32_t>(args.size());
  uint64_t packed = 0;
  std::string trap;
  const bool ok = enter(call_, {call_id, *ptr, len}, packed, trap);
  // Released before the trap is examined, so both outcomes give the arguments back. The result
  // range is a separate one and stays with the guest until read_result frees it.
  Result<void> released = free(runner, *ptr, len, label);
  if (!ok) {
    // The exchange reads and clears the flag in one step, so the time-out is reported once and
    // does not carry over into the next call. Any trap found with the flag set counts as a
    // time-out.
    if (timeout_flag_ && timeout_flag_->exchange(false))
      return err(WasmCallError{
          join_errors(ext_msg(runner, "call `" + std::string(call_name) + "` was interrupted by a shared-worker timeout"),
                      released),
          true});
    return err(WasmCallError{
        join_errors(ext_msg(runner, "call `" + std::string(call_name) + "` encountered a WASM trap: " + trap), released),
        false});
  }
  auto out = read_result(runner, packed, "result ");
  // A time-out that arrives after the guest function has finished must not stop the next call, so
  // the flag is cleared on this path too. This comes after read_result because freeing the result
  // also runs guest code.
  if (timeout_flag_) timeout_flag_->store(false);
  if (!out.ok()) return err(WasmCallError{join_errors(std::move(out).error(), released), false});
  // A good result is still discarded when the arguments could not be freed: a failed release
  // counts as a failed call.
  if (!released.ok()) return err(WasmCallError{std::move(released).error(), false});
  return std::move(out).value();
}

// Length 0 is answered with pointer 0 without asking the guest, and free() skips length 0 to
// match. For any other length a 0 from the guest means that the allocation failed.
Result<uint32_t> WasmRunnerRuntime::alloc(const WasmRunner& runner, uint32_t length, std::string_view label) {
  if (length == 0) return uint32_t{0};
  uint64_t ptr = 0;
  std::string trap;
  if (!enter(alloc_, {length}, ptr, trap))
    return err(ext_msg(runner, "failed to allocate " + std::string(label) + "memory: " + trap));
  const uint32_t p = static_cast<uint32_t>(ptr);
  if (p == 0) return err(ext_msg(runner, "failed to allocate " + std::string(label) + "memory: `qxs_alloc` returned 0"));
  // The pointer comes from the guest, so the whole range is checked against its memory before
  // anything is written there.
  QX_TRY_VOID(check_memory_range(runner, p, length, runner.encode_limits.max_total_bytes, label));
  return p;
}

// Both bounds are inclusive. With a memory of 65536 bytes, ptr=65530 and len=6 end exactly at the
// limit and pass, while len=7 fails. The limit is the caller's: encode limits for data going in,
// decode limits for results.
Result<void> WasmRunnerRuntime::check_memory_range(const WasmRunner& runner, uint32_t ptr, uint32_t length,
                                                   uint64_t limit, std::string_view label) {
  if (length > limit)
    return err(ext_msg(runner, std::string(label) + "memory length " + std::to_string(length) + " exceeds the limit of " +
                                   std::to_string(limit)));
  const uint64_t size = instance_->memory().size;
  // The sum is made in 64 bits. In 32 bits, 0xFFFFFFF0 + 0x20 would wrap to 0x10 and look like a
  // valid range.
  if (uint64_t(ptr) + length > size)
    return err(ext_msg(runner, std::string(label) + "memory is out of bounds: ptr=" + std::to_string(ptr) +
                                   ", len=" + std::to_string(length) + ", memory=" + std::to_string(size)));
  return {};
}

Result<void> WasmRunnerRuntime::write_memory(const WasmRunner& runner, uint32_t ptr, std::span<const uint8_t> bytes,
                                             std::string_view label) {
  QX_TRY(len, u32_length_error(bytes.size(), label));
  QX_TRY_VOID(check_memory_range(runner, ptr, len, runner.encode_limits.max_total_bytes, label));
  // The memory's base is read again: the guest may have grown it since.
  wasm::GuestMemory mem = instance_->memory();
  // Tests the very view whose base pointer is used for the copy below.
  if (!mem.in_range(ptr, len))
    return err(ext_msg(runner, "failed to write " + std::string(label) + "memory: out of bounds memory access"));
  if (len) std::copy(bytes.begin(), bytes.end(), mem.data + ptr);
  return {};
}

// The pointer is in the upper half and the length in the lower: 0x0000040000000010 means 16 bytes
// at 1024. The bytes are copied before the range is freed, because the guest may reuse it
// afterwards. A length of 0 gives an empty vector and no call to `qxs_free`.
Result<std::vector<uint8_t>> WasmRunnerRuntime::read_result(const WasmRunner& runner, uint64_t packed,
                                                            std::string_view label) {
  const uint32_t ptr = static_cast<uint32_t>(packed >> 32);
  const uint32_t len = static_cast<uint32_t>(packed);
  std::vector<uint8_t> out;
  Result<void> got = check_memory_range(runner, ptr, len, runner.decode_limits.max_total_bytes, label);
  if (got.ok()) {
    wasm::GuestMemory mem = instance_->memory();
    if (!mem.in_range(ptr, len)) {
      got = err(ext_msg(runner, "failed to read " + std::string(label) + "memory: out of bounds memory access"));
    } else {
      // Running out of host memory becomes an ordinary error, so that the release below still
      // happens.
      try {
        out.assign(mem.data + ptr, mem.data + ptr + len);
      } catch (const std::bad_alloc&) {
        got = err(ext_msg(runner, "failed to read " + std::string(label) + "memory: out of memory"));
      }
    }
  }
  // Runs even when the range was refused or the copy failed, with the pointer and length just as
  // the guest packed them.
  Result<void> released = free(runner, ptr, len, label);
  if (!got.ok()) return err(join_errors(std::move(got).error(), released));
  if (!released.ok()) return err(std::move(released).error());
  return out;
}

// Length 0 never had an allocation behind it, so the guest is not entered.
Result<void> WasmRunnerRuntime::free(const WasmRunner& runner, uint32_t ptr, uint32_t length, std::string_view label) {
  if (length == 0) return {};
  uint64_t ignored;
  std::string trap;
  if (!enter(free_, {ptr, length}, ignored, trap))
    return err(ext_msg(runner, "failed to free " + std::string(label) + "memory: " + trap));
  return {};
}

// Without the export this returns an empty value and does not touch the guest. Otherwise the
// packed result is read and freed like that of a call, and an error envelope from the guest
// becomes an error here.
Result<Value> WasmRunnerRuntime::shutdown(const WasmRunner& runner) {
  if (!shutdown_) return Value::empty();
  uint64_t packed = 0;
  std::string trap;
  if (!enter(*shutdown_, {}, packed, trap))
    return err(ext_msg(runner, "call `qxs_shutdown` failed in a lifecycle export: " + trap));
  QX_TRY(bytes, read_result(runner, packed, "lifecycle result "));
  return decode_lifecycle_result(runner, "qxs_shutdown", bytes);
}

}  // namespace qx
