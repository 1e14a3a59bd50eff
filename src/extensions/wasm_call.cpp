// The host side of one WebAssembly extension call: encode the arguments,
// run the call in this thread's instance of the module (kept in a cache of at
// most 32 per thread) and check the decoded result against the declared
// return type, including the identity of returned object handles.
#include <unordered_map>

#include "extensions/wasm_runner.h"

namespace qx {

namespace {

struct KeyHash {
  size_t operator()(const WasmRuntimeKey& k) const noexcept { return k.hash; }
};

using RuntimeCache = std::unordered_map<WasmRuntimeKey, std::unique_ptr<WasmRunnerRuntime>, KeyHash>;

// Belongs to its thread: no lock. Guest code reaches the host only through
// WASI, so a call never comes back into the cache on the same thread.
RuntimeCache& thread_cache() {
  thread_local RuntimeCache cache;
  return cache;
}

bool accepts(std::string_view returns, const Value& v) {
  if (returns == "empty") return v.is(Kind::Empty);
  if (returns == "null") return v.is(Kind::Null);
  if (returns == "bool") return v.is(Kind::Bool);
  if (returns == "int") return v.is(Kind::Int);
  if (returns == "float") return v.is(Kind::Float);
  if (returns == "string") return v.is(Kind::String);
  if (returns == "bytes") return v.is(Kind::Bytes);
  if (returns == "array") return v.is(Kind::Array);
  return v.is(Kind::Object) || v.is(Kind::Empty);  // "object"
}

std::string wasm_ext(const WasmRunner& r, std::string_view call) {
  return "WASM extension `" + r.name + "` call `" + std::string(call) + "` ";
}

}  // namespace

Result<std::vector<uint8_t>> encode_extension_args(const WasmRunner& runner, std::string_view call_name,
                                                   std::span<const Value> args) {
  const Value list = Value::array(std::vector<Value>(args.begin(), args.end()));
  auto bytes = encode_value_binary(list, runner.encode_limits);
  if (!bytes.ok())
    return err("Extension `" + runner.name + "` failed to encode arguments for call `" + std::string(call_name) +
               "`: " + bytes.error());
  return bytes;
}

Result<Value> wasm_decode_call_result(const WasmRunner& runner, std::string_view call_name, std::string_view returns,
                                      std::span<const uint8_t> bytes) {
  auto decoded = decode_call_result(bytes, runner.decode_limits);
  if (!decoded.ok())
    return err("Extension `" + runner.name + "` failed to decode the result of call `" + std::string(call_name) +
               "`: " + decoded.error());
  if (decoded->is_error)
    return err("Extension `" + runner.name + "` call `" + std::string(call_name) + "` returned an error: " +
               decoded->message);
  Value v = std::move(decoded->value);
  if (is_primitive_type_name(returns)) {
    if (!accepts(returns, v))
      return err(wasm_ext(runner, call_name) + "returned the wrong value type: bindings require `" +
                 std::string(returns) + "`, but got " + std::string(v.type_name()));
    return v;
  }
  auto decl = runner.objects_by_name.find(std::string(returns));
  if (decl == runner.objects_by_name.end())
    return err("Extension `" + runner.name + "` return type `" + std::string(returns) +
               "` has no corresponding object declaration");
  if (!v.is(Kind::ExtObject))
    return err(wasm_ext(runner, call_name) + "must return an extension object handle for `" + std::string(returns) +
               "`, but got " + std::string(v.type_name()));
  const ExtensionObjectHandle& h = v.as_ext_object();
  if (h.module_index != runner.module_id) return err(wasm_ext(runner, call_name) + "returned an object handle from another module");
  if (h.type_id != decl->second.type_id || h.type_name != decl->second.name)
    return err(wasm_ext(runner, call_name) + "returned the wrong object type: bindings require `" + std::string(returns) +
               "`, but got `" + h.type_name + "`");
  return v;
}

Result<Value> WasmRunner::call_local(uint32_t call_id, std::string_view call_name, std::string_view returns,
                                     std::span<const Value> args) const {
  QX_TRY(bytes, encode_extension_args(*this, call_name, args));
  RuntimeCache& cache = thread_cache();
  auto it = cache.find(runtime_key);
  if (it == cache.end()) {
    QX_TRY(rt, WasmRunnerRuntime::instantiate(*this, nullptr));
    // Any one entry goes, without a guest call: its instance is dropped.
    if (cache.size() >= kWasmRuntimeCacheLimit) cache.erase(cache.begin());
    it = cache.emplace(runtime_key, std::move(rt)).first;
  }
  // A trap leaves the instance cached: the next call enters it again.
  auto result = it->second->call(*this, call_id, call_name, bytes);
  if (!result.ok()) return err(std::move(result).error().message);
  return wasm_decode_call_result(*this, call_name, returns, *result);
}

size_t wasm_runtime_cache_size() { return thread_cache().size(); }

bool wasm_runtime_cached(const WasmRunner& runner) { return thread_cache().count(runner.runtime_key) != 0; }

}  // namespace qx
