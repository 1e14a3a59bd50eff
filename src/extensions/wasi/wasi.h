#pragma once
// The WASI preview 1 host ("wasi_snapshot_preview1") that extension modules
// import. A guest has no arguments and no environment, reads an empty
// standard input, and what it writes to standard output or error is dropped.
// It sees no file system: every path call answers that it is not capable.
// `proc_exit` stops the guest call with a trap; it never ends the process.
#include <memory>

#include "extensions/wasm_engine/wasm_engine.h"

namespace qx {

// The state one instance's WASI functions share.
struct WasiContext {
  uint64_t bytes_discarded = 0;  // written to standard output and error
};

inline constexpr const char* kWasiModule = "wasi_snapshot_preview1";

// Resolves the instance's WASI imports (name and signature must match);
// anything else is left unresolved.
wasm::ImportResolver wasi_import_resolver(std::shared_ptr<WasiContext> context);

}  // namespace qx
