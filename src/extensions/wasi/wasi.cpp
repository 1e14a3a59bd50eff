#include "extensions/wasi/wasi.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace qx {

namespace {

using wasm::GuestMemory;
using wasm::ValType;

// WASI errno values.
enum : uint32_t {
  kSuccess = 0,
  kBadf = 8,
  kFault = 21,
  kInval = 28,
  kIo = 29,
  kNotdir = 54,
  kNotsup = 58,
  kSpipe = 70,
  kNotcapable = 76,
};

constexpr uint8_t kFiletypeCharacterDevice = 2;
// fd_read, fd_write, fd_fdstat_set_flags, poll_fd_readwrite, fd_filestat_get.
constexpr uint64_t kStdioRights = (1u << 1) | (1u << 6) | (1u << 3) | (1u << 27) | (1u << 21);

bool is_stdio(uint64_t fd) { return fd < 3; }

bool put_u32(GuestMemory& m, uint64_t ptr, uint32_t v) {
  if (!m.in_range(ptr, 4)) return false;
  std::memcpy(m.data + ptr, &v, 4);
  return true;
}
bool put_u64(GuestMemory& m, uint64_t ptr, uint64_t v) {
  if (!m.in_range(ptr, 8)) return false;
  std::memcpy(m.data + ptr, &v, 8);
  return true;
}
bool get_u32(const GuestMemory& m, uint64_t ptr, uint32_t& v) {
  if (!m.in_range(ptr, 4)) return false;
  std::memcpy(&v, m.data + ptr, 4);
  return true;
}
// Sum of an iovec list's lengths, every buffer checked against the memory.
bool iovec_total(const GuestMemory& m, uint64_t iovs, uint64_t count, uint64_t& total) {
  total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t buf, len;
    if (!get_u32(m, iovs + 8 * i, buf) || !get_u32(m, iovs + 8 * i + 4, len)) return false;
    if (!m.in_range(buf, len)) return false;
    total += len;
  }
  return true;
}

bool clock_of(uint64_t id, clockid_t& out) {
  switch (id) {
    case 0: out = CLOCK_REALTIME; return true;
    case 1: out = CLOCK_MONOTONIC; return true;
    case 2: out = CLOCK_PROCESS_CPUTIME_ID; return true;
    case 3: out = CLOCK_THREAD_CPUTIME_ID; return true;
  }
  return false;
}

uint64_t now_ns(clockid_t c) {
  timespec ts{};
  ::clock_gettime(c, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

struct Call {
  WasiContext& ctx;
  GuestMemory& mem;
  const uint64_t* a;
};

using Handler = uint32_t (*)(Call& c);

uint32_t ok_zero_sizes(Call& c) {
  return put_u32(c.mem, c.a[0], 0) && put_u32(c.mem, c.a[1], 0) ? kSuccess : kFault;
}
uint32_t ok_nothing(Call&) { return kSuccess; }
uint32_t not_capable(Call&) { return kNotcapable; }
uint32_t not_supported(Call&) { return kNotsup; }
uint32_t stdio_or_badf(Call& c) { return is_stdio(c.a[0]) ? kSuccess : kBadf; }
uint32_t stdio_spipe(Call& c) { return is_stdio(c.a[0]) ? kSpipe : kBadf; }
uint32_t stdio_inval(Call& c) { return is_stdio(c.a[0]) ? kInval : kBadf; }
uint32_t stdio_notdir(Call& c) { return is_stdio(c.a[0]) ? kNotdir : kBadf; }
uint32_t badf(Call&) { return kBadf; }

uint32_t clock_res_get(Call& c) {
  clockid_t id;
  if (!clock_of(c.a[0], id)) return kInval;
  timespec ts{};
  ::clock_getres(id, &ts);
  return put_u64(c.mem, c.a[1], uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec)) ? kSuccess : kFault;
}

uint32_t clock_time_get(Call& c) {
  clockid_t id;
  if (!clock_of(c.a[0], id)) return kInval;
  return put_u64(c.mem, c.a[2], now_ns(id)) ? kSuccess : kFault;
}

uint32_t fd_fdstat_get(Call& c) {
  if (!is_stdio(c.a[0])) return kBadf;
  if (!c.mem.in_range(c.a[1], 24)) return kFault;
  uint8_t* p = c.mem.data + c.a[1];
  std::memset(p, 0, 24);
  p[0] = kFiletypeCharacterDevice;
  std::memcpy(p + 8, &kStdioRights, 8);
  return kSuccess;
}

uint32_t fd_filestat_get(Call& c) {
  if (!is_stdio(c.a[0])) return kBadf;
  if (!c.mem.in_range(c.a[1], 64)) return kFault;
  uint8_t* p = c.mem.data + c.a[1];
  std::memset(p, 0, 64);
  p[16] = kFiletypeCharacterDevice;
  return kSuccess;
}

// Standard input is empty.
uint32_t fd_read(Call& c) {
  if (!is_stdio(c.a[0])) return kBadf;
  uint64_t total;
  if (!iovec_total(c.mem, c.a[1], c.a[2], total)) return kFault;
  if (c.a[0] != 0) return kBadf;
  return put_u32(c.mem, c.a[3], 0) ? kSuccess : kFault;
}

// Standard output and error take everything and keep nothing.
uint32_t fd_write(Call& c) {
  if (!is_stdio(c.a[0])) return kBadf;
  uint64_t total;
  if (!iovec_total(c.mem, c.a[1], c.a[2], total)) return kFault;
  if (c.a[0] == 0) return kBadf;
  if (total > UINT32_MAX) return kInval;
  c.ctx.bytes_discarded += total;
  return put_u32(c.mem, c.a[3], static_cast<uint32_t>(total)) ? kSuccess : kFault;
}

uint32_t random_get(Call& c) {
  if (!c.mem.in_range(c.a[0], c.a[1])) return kFault;
  uint8_t* p = c.mem.data + c.a[0];
  size_t left = c.a[1];
  while (left > 0) {
    const ssize_t n = ::getrandom(p, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kIo;
    }
    p += n;
    left -= size_t(n);
  }
  return kSuccess;
}

// Clock subscriptions wait; reads of standard input and writes of the
// standard streams are ready at once.
uint32_t poll_oneoff(Call& c) {
  const uint64_t in = c.a[0], out = c.a[1], n = c.a[2];
  if (n == 0) return kInval;
  if (!c.mem.in_range(in, 48 * n) || !c.mem.in_range(out, 32 * n)) return kFault;
  uint32_t events = 0;
  uint64_t sleep_ns = UINT64_MAX;
  bool any_fd = false;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* s = c.mem.data + in + 48 * i;
    if (s[8] == 0) {
      uint64_t timeout;
      uint16_t flags;
      std::memcpy(&timeout, s + 24, 8);
      std::memcpy(&flags, s + 40, 2);
      uint32_t clock;
      std::memcpy(&clock, s + 16, 4);
      clockid_t id = CLOCK_MONOTONIC;
      clock_of(clock, id);
      if (flags & 1) {
        const uint64_t now = now_ns(id);
        timeout = timeout > now ? timeout - now : 0;
      }
      if (timeout < sleep_ns) sleep_ns = timeout;
    } else {
      any_fd = true;
    }
  }
  if (!any_fd && sleep_ns != UINT64_MAX) {
    timespec ts{static_cast<time_t>(sleep_ns / 1000000000u), static_cast<long>(sleep_ns % 1000000000u)};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* s = c.mem.data + in + 48 * i;
    uint8_t* e = c.mem.data + out + 32 * events;
    const uint8_t tag = s[8];
    if (any_fd && tag == 0) continue;
    std::memset(e, 0, 32);
    std::memcpy(e, s, 8);  // userdata
    e[10] = tag;
    if (tag != 0) {
      uint32_t fd;
      std::memcpy(&fd, s + 16, 4);
      const uint16_t error = is_stdio(fd) ? uint16_t{0} : uint16_t{kBadf};
      std::memcpy(e + 8, &error, 2);
      if (tag == 1 && fd == 0) e[24] = 1;  // standard input: hung up
    }
    ++events;
  }
  return put_u32(c.mem, c.a[3], events) ? kSuccess : kFault;
}

struct WasiFunction {
  std::string_view name;
  std::string_view params;  // 'i' i32, 'I' i64
  bool returns_errno;
  Handler handler;
};

// Every function of wasi_snapshot_preview1.
constexpr WasiFunction kFunctions[] = {
    {"args_get", "ii", true, ok_nothing},
    {"args_sizes_get", "ii", true, ok_zero_sizes},
    {"environ_get", "ii", true, ok_nothing},
    {"environ_sizes_get", "ii", true, ok_zero_sizes},
    {"clock_res_get", "ii", true, clock_res_get},
    {"clock_time_get", "iIi", true, clock_time_get},
    {"fd_advise", "iIIi", true, stdio_spipe},
    {"fd_allocate", "iII", true, stdio_spipe},
    {"fd_close", "i", true, stdio_or_badf},
    {"fd_datasync", "i", true, stdio_inval},
    {"fd_fdstat_get", "ii", true, fd_fdstat_get},
    {"fd_fdstat_set_flags", "ii", true, stdio_or_badf},
    {"fd_fdstat_set_rights", "iII", true, stdio_or_badf},
    {"fd_filestat_get", "ii", true, fd_filestat_get},
    {"fd_filestat_set_size", "iI", true, stdio_inval},
    {"fd_filestat_set_times", "iIIi", true, stdio_inval},
    {"fd_pread", "iiiIi", true, stdio_spipe},
    {"fd_prestat_get", "ii", true, badf},
    {"fd_prestat_dir_name", "iii", true, badf},
    {"fd_pwrite", "iiiIi", true, stdio_spipe},
    {"fd_read", "iiii", true, fd_read},
    {"fd_readdir", "iiiIi", true, stdio_notdir},
    {"fd_renumber", "ii", true, not_supported},
    {"fd_seek", "iIii", true, stdio_spipe},
    {"fd_sync", "i", true, stdio_inval},
    {"fd_tell", "ii", true, stdio_spipe},
    {"fd_write", "iiii", true, fd_write},
    {"path_create_directory", "iii", true, not_capable},
    {"path_filestat_get", "iiiii", true, not_capable},
    {"path_filestat_set_times", "iiiiIIi", true, not_capable},
    {"path_link", "iiiiiii", true, not_capable},
    {"path_open", "iiiiiIIii", true, not_capable},
    {"path_readlink", "iiiiii", true, not_capable},
    {"path_remove_directory", "iii", true, not_capable},
    {"path_rename", "iiiiii", true, not_capable},
    {"path_symlink", "iiiii", true, not_capable},
    {"path_unlink_file", "iii", true, not_capable},
    {"poll_oneoff", "iiii", true, poll_oneoff},
    {"proc_exit", "i", false, nullptr},
    {"proc_raise", "i", true, not_supported},
    {"sched_yield", "", true, ok_nothing},
    {"random_get", "ii", true, random_get},
    {"sock_accept", "iii", true, not_supported},
    {"sock_recv", "iiiiii", true, not_supported},
    {"sock_send", "iiiii", true, not_supported},
    {"sock_shutdown", "ii", true, not_supported},
};

bool signature_matches(const WasiFunction& f, const wasm::ExternInfo& import) {
  if (import.params.size() != f.params.size()) return false;
  for (size_t i = 0; i < f.params.size(); ++i)
    if (import.params[i] != (f.params[i] == 'I' ? ValType::I64 : ValType::I32)) return false;
  if (f.returns_errno) return import.results.size() == 1 && import.results[0] == ValType::I32;
  return import.results.empty();
}

}  // namespace

wasm::ImportResolver wasi_import_resolver(std::shared_ptr<WasiContext> context) {
  return [context](const wasm::ExternInfo& import) -> std::optional<wasm::HostFunction> {
    if (import.module != kWasiModule) return std::nullopt;
    for (const WasiFunction& f : kFunctions) {
      if (f.name != import.name) continue;
      if (!signature_matches(f, import)) return std::nullopt;
      if (!f.handler) {
        // proc_exit: the call stops here; the process goes on.
        return wasm::HostFunction([](GuestMemory&, const uint64_t* args, uint64_t*, std::string& trap) {
          trap = "the guest called proc_exit(" + std::to_string(static_cast<uint32_t>(args[0])) + ")";
          return false;
        });
      }
      const Handler h = f.handler;
      return wasm::HostFunction([context, h](GuestMemory& mem, const uint64_t* args, uint64_t* results, std::string&) {
        Call c{*context, mem, args};
        results[0] = h(c);
        return true;
      });
    }
    return std::nullopt;
  };
}

}  // namespace qx
