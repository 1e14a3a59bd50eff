// Extension packages bring WebAssembly modules: loads arbitrary bytes as a
// module as written and with the interrupt checks added. Both loads agree
// (the rewrite keeps a valid module valid, and an invalid one is refused
// with the text it has as written) and show the same imports and exports.
// A module of small memories and tables is then instantiated with host
// functions for its imports and each exported function of integers is
// called: the interrupt check stops the guest at its first countdown, so
// every call ends, whatever loops and calls the module makes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "extensions/wasm_engine/wasm_engine.h"
#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/ir.h"

namespace {

using qx::wasm::ExternInfo;
using qx::wasm::ValType;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool same(const std::vector<ExternInfo>& a, const std::vector<ExternInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].module != b[i].module || a[i].name != b[i].name || a[i].kind != b[i].kind ||
        a[i].params != b[i].params || a[i].results != b[i].results || a[i].memory64 != b[i].memory64 ||
        a[i].shared != b[i].shared)
      return false;
  }
  return true;
}

bool integers(const std::vector<ValType>& types) {
  for (ValType t : types)
    if (t != ValType::I32 && t != ValType::I64) return false;
  return true;
}

// Memories of at most 16 MiB and tables of at most 4096 slots, also after
// growing: larger ones only cost the fuzzer memory.
bool small(const uint8_t* data, size_t size) {
  wabt::Module module;
  wabt::Errors errors;
  wabt::Features features;
  features.enable_memory64();
  features.enable_threads();
  const wabt::ReadBinaryOptions options(features, nullptr, false, false, false);
  if (wabt::Failed(wabt::ReadBinaryIr("<module>", data, size, options, &errors, &module))) return false;
  for (const wabt::Memory* m : module.memories)
    if (!m->page_limits.has_max || m->page_limits.max > 256) return false;
  for (const wabt::Table* t : module.tables)
    if (!t->elem_limits.has_max || t->elem_limits.max > 4096) return false;
  return true;
}

void run(const std::shared_ptr<const qx::wasm::WasmModule>& module) {
  const qx::wasm::ImportResolver resolve = [](const ExternInfo&) -> std::optional<qx::wasm::HostFunction> {
    return qx::wasm::HostFunction([](qx::wasm::GuestMemory&, const uint64_t*, uint64_t*, std::string&) { return true; });
  };
  const qx::wasm::InterruptCheck stop = [](std::string& trap) {
    trap = "interrupted";
    return false;
  };
  std::string error;
  std::unique_ptr<qx::wasm::WasmInstance> instance = qx::wasm::WasmInstance::instantiate(module, resolve, error, stop);
  if (!instance) {
    if (error.empty()) fail("an instantiation failed without text");
    return;
  }
  const std::vector<ExternInfo>& exports = module->exports();
  for (const ExternInfo& e : exports) {
    if (e.kind != qx::wasm::ExternKind::Func || !integers(e.params) || !integers(e.results)) continue;
    std::optional<size_t> func = instance->typed_export(e.name, e.params, e.results, error);
    if (!func) fail("an exported function is not found with its own type");
    std::vector<uint64_t> results;
    if (!instance->call(*func, std::vector<uint64_t>(e.params.size(), 1), results, error) && error.empty())
      fail("a call trapped without text");
    error.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::shared_ptr<const qx::wasm::WasmModule> plain, checked;
  std::string plain_error, checked_error;
  const bool plain_ok = qx::wasm::WasmEngine::compile(data, size, plain, plain_error, false);
  const bool checked_ok = qx::wasm::WasmEngine::compile(data, size, checked, checked_error, true);
  if (plain_ok != checked_ok) fail("the interrupt checks change whether a module loads");
  if (!plain_ok) {
    if (plain_error.empty()) fail("a refused module has no error text");
    if (plain_error != checked_error) fail("a refused module's text differs with the interrupt checks");
    return 0;
  }
  if (!same(plain->imports(), checked->imports()) || !same(plain->exports(), checked->exports()))
    fail("the interrupt checks change the imports or exports");
  if (small(data, size)) run(checked);
  return 0;
}
