#pragma once
// The WASI preview 1 host ("wasi_snapshot_preview1") that extension modules
// import. A guest has no arguments and no environment, reads an empty
// standard input, and what it writes to standard output or error is dropped.
// Its only file system is one preopened directory, guest fd 3 named ".",
// with rights for reading and changing it that are checked on every call.
// Every guest path is resolved by the kernel beneath a descriptor the guest
// holds, so "..", absolute paths and links cannot lead out of it, even when
// the tree changes between a check and an open.
// `proc_exit` stops the guest call with a trap; it never ends the process.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extensions/wasm_engine/wasm_engine.h"

namespace qx {

struct WasiDirEntry {
  uint64_t ino = 0;
  uint8_t filetype = 0;
  std::string name;
};

// One guest descriptor above the standard streams: a host descriptor (always
// close-on-exec) with the guest's rights on it.
struct WasiDescriptor {
  int host = -1;
  uint8_t filetype = 0;
  uint64_t rights_base = 0;
  uint64_t rights_inheriting = 0;
  bool preopen = false;
  bool path_only = false;  // opened O_PATH: no reads or writes of its own
  // What fd_readdir hands out, taken afresh when a listing starts at cookie 0.
  std::vector<WasiDirEntry> listing;
};

inline constexpr size_t kWasiMaxDescriptors = 128;  // per instance, the preopen included

// The state one instance's WASI functions share; its descriptors close with it.
struct WasiContext {
  WasiContext() = default;
  WasiContext(const WasiContext&) = delete;
  WasiContext& operator=(const WasiContext&) = delete;
  ~WasiContext();

  uint64_t bytes_discarded = 0;  // written to standard output and error
  // A shared worker's interrupt: true once the guest is to stop. Long calls
  // (sleeps, large random fills and file transfers) ask it between slices
  // and then trap with `interrupt_text`.
  std::function<bool()> interrupt;
  std::string interrupt_text;
  bool interrupted() const { return interrupt && interrupt(); }
  // Indexed by guest fd; 0 to 2 (the standard streams) stay empty.
  std::vector<std::unique_ptr<WasiDescriptor>> fds;
};

// Opens `root` (a canonical directory) as guest fd 3 "." with the rights of
// the declared permissions. Fails closed when the kernel cannot resolve paths
// beneath a directory; `error` then holds the system's text.
bool wasi_preopen_root(WasiContext& context, const std::string& root, bool fs_read, bool fs_write,
                       std::string& error);

inline constexpr const char* kWasiModule = "wasi_snapshot_preview1";

// Resolves the instance's WASI imports (name and signature must match);
// anything else is left unresolved.
wasm::ImportResolver wasi_import_resolver(std::shared_ptr<WasiContext> context);

}  // namespace qx
