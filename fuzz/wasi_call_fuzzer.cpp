// A guest module calls the WASI host with whatever arguments and memory it
// likes: runs a sequence of calls, each function picked by name through the
// host's import resolver, on a guest memory seeded from the input, against
// a preopened directory with every right. The guest's directory lives in a
// box next to a file the guest must not reach; after each input the box
// holds just the two again and the file is unchanged, and the directory is
// emptied for the next input.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "extensions/wasi/wasi.h"
#include "fuzz_input.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using qx::wasm::ValType;

struct Signature {
  const char* name;
  const char* params;  // 'i' i32, 'I' i64
  bool returns_errno;
};

// The functions of wasi_snapshot_preview1 with their signatures.
constexpr Signature kCalls[] = {
    {"args_get", "ii", true}, {"args_sizes_get", "ii", true}, {"environ_get", "ii", true},
    {"environ_sizes_get", "ii", true}, {"clock_res_get", "ii", true}, {"clock_time_get", "iIi", true},
    {"fd_advise", "iIIi", true}, {"fd_allocate", "iII", true}, {"fd_close", "i", true}, {"fd_datasync", "i", true},
    {"fd_fdstat_get", "ii", true}, {"fd_fdstat_set_flags", "ii", true}, {"fd_fdstat_set_rights", "iII", true},
    {"fd_filestat_get", "ii", true}, {"fd_filestat_set_size", "iI", true}, {"fd_filestat_set_times", "iIIi", true},
    {"fd_pread", "iiiIi", true}, {"fd_prestat_get", "ii", true}, {"fd_prestat_dir_name", "iii", true},
    {"fd_pwrite", "iiiIi", true}, {"fd_read", "iiii", true}, {"fd_readdir", "iiiIi", true},
    {"fd_renumber", "ii", true}, {"fd_seek", "iIii", true}, {"fd_sync", "i", true}, {"fd_tell", "ii", true},
    {"fd_write", "iiii", true}, {"path_create_directory", "iii", true}, {"path_filestat_get", "iiiii", true},
    {"path_filestat_set_times", "iiiiIIi", true}, {"path_link", "iiiiiii", true}, {"path_open", "iiiiiIIii", true},
    {"path_readlink", "iiiiii", true}, {"path_remove_directory", "iii", true}, {"path_rename", "iiiiii", true},
    {"path_symlink", "iiiii", true}, {"path_unlink_file", "iii", true}, {"poll_oneoff", "iiii", true},
    {"proc_exit", "i", false}, {"proc_raise", "i", true}, {"sched_yield", "", true}, {"random_get", "ii", true},
    {"sock_accept", "iii", true}, {"sock_recv", "iiiiii", true}, {"sock_send", "iiiii", true},
    {"sock_shutdown", "ii", true},
};

constexpr size_t kMemory = 65536;
constexpr uint64_t kMostAllocated = 1 << 20;  // fd_allocate really takes disk space

struct Box {
  fs::path box, root, outside;
};

const Box& box() {
  static const Box b = [] {
    char name[] = "/tmp/qx-wasi-fuzz-XXXXXX";
    if (!::mkdtemp(name)) qx::fuzz::fail("no temporary directory");
    Box made{name, fs::path(name) / "root", fs::path(name) / "outside"};
    fs::create_directory(made.root);
    std::ofstream(made.outside) << "kept";
    return made;
  }();
  // Registered after the box exists, so it runs before the box is destroyed.
  static const bool removed_at_exit = std::atexit([] {
    std::error_code ec;
    fs::remove_all(box().box, ec);
  }) == 0;
  (void)removed_at_exit;
  return b;
}

void check_and_empty_box() {
  const Box& b = box();
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(b.box)) {
    (void)e;
    ++entries;
  }
  std::ifstream in(b.outside);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (entries != 2 || kept != "kept") qx::fuzz::fail("a guest changed something outside its directory");
  for (const auto& e : fs::directory_iterator(b.root)) {
    std::error_code ec;
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(e.path(), ec);
  }
}

uint64_t argument(qx::fuzz::InputReader& in, char type) {
  if (type == 'I') return in.number<uint64_t>();
  // Mostly small numbers and addresses inside the memory.
  const uint8_t form = in.byte();
  if (form < 0xe0) return in.number<uint16_t>();
  return in.number<uint32_t>();
}

void run_calls(const std::uint8_t* data, std::size_t size) {
  const Box& b = box();
  auto context = std::make_shared<qx::WasiContext>();
  // Sleeps end at once: the guest's time-out has passed.
  context->interrupt = [] { return true; };
  context->interrupt_text = "interrupted";
  std::string error;
  if (!qx::wasi_preopen_root(*context, b.root.string(), true, true, error)) qx::fuzz::fail("no preopened root");
  const qx::wasm::ImportResolver resolve = qx::wasi_import_resolver(context);

  qx::fuzz::InputReader in(data, size);
  std::vector<uint8_t> memory(kMemory);
  const std::string_view seed = in.bytes(1024);
  std::copy(seed.begin(), seed.end(), memory.begin() + (memory.size() - seed.size()) / 2);
  qx::wasm::GuestMemory guest{memory.data(), memory.size()};
  for (size_t n = 0; n < 64 && !in.empty(); ++n) {
    const Signature& call = kCalls[in.byte() % std::size(kCalls)];
    qx::wasm::ExternInfo import;
    import.module = qx::kWasiModule;
    import.name = call.name;
    for (const char* p = call.params; *p; ++p) import.params.push_back(*p == 'I' ? ValType::I64 : ValType::I32);
    if (call.returns_errno) import.results.push_back(ValType::I32);
    std::optional<qx::wasm::HostFunction> host = resolve(import);
    if (!host) qx::fuzz::fail("a WASI function is not resolved with its own signature");
    uint64_t args[16] = {};
    for (size_t i = 0; call.params[i]; ++i) args[i] = argument(in, call.params[i]);
    if (import.name == "fd_allocate") {
      args[1] %= kMostAllocated;
      args[2] %= kMostAllocated;
    }
    // A few bytes of guest memory change between calls, as a guest would write them.
    const uint16_t at = in.number<uint16_t>();
    const std::string_view poke = in.bytes(16);
    std::copy(poke.begin(), poke.end(), memory.begin() + std::min<size_t>(at, kMemory - poke.size()));
    uint64_t results[4] = {};
    std::string trap;
    if (!(*host)(guest, args, results, trap)) {
      if (trap.empty()) qx::fuzz::fail("a trap without text");
      continue;
    }
    if (call.returns_errno && results[0] > 76) qx::fuzz::fail("an errno outside the guest ABI");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run_calls(data, size);  // the guest's descriptors close with its context
  check_and_empty_box();
  return 0;
}
