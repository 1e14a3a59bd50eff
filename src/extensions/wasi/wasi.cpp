/*
 * Binds a guest's WASI imports to host functions through one constant table of names, signatures
 * and handlers. An import is matched against the table when it is resolved. Each later call packs
 * the shared context, guest memory and argument slots into a Call, runs the handler and stores its
 * errno as the result. Clocks, randomness and polling are handled here, while the file handlers
 * are declared in wasi_call.h. Handlers that may run long ask the context's interrupt between
 * slices and answer kInterrupted, which the wrapper turns into a trap, so the guest never sees it
 * as an errno.
 */
#include "extensions/wasi/wasi.h"

#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "extensions/wasi/wasi_call.h"

namespace qx {

namespace {

using namespace wasi_host;
using wasm::ValType;

// Leaves `out` untouched for an unknown id; poll_oneoff relies on that to keep its default clock.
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

using Handler = uint32_t (*)(Call& c);

uint32_t ok_zero_sizes(Call& c) {
  // The zero count and zero buffer size are what let args_get and environ_get succeed without
  // writing anything.
  return put_u32(c.mem, c.a[0], 0) && put_u32(c.mem, c.a[1], 0) ? kSuccess : kFault;
}
uint32_t ok_nothing(Call&) { return kSuccess; }
uint32_t not_capable(Call&) { return kNotcapable; }
uint32_t not_supported(Call&) { return kNotsup; }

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
  // Argument 1, the precision the guest asks for, is not used; the result pointer is argument 2.
  return put_u64(c.mem, c.a[2], now_ns(id)) ? kSuccess : kFault;
}

// In slices, so that a shared worker's time-out stops a fill of gigabytes.
constexpr size_t kRandomSlice = 1 << 20;

uint32_t random_get(Call& c) {
  // The whole range is tested before the first byte is written, so the loop needs no further
  // checks.
  if (!c.mem.in_range(c.a[0], c.a[1])) return kFault;
  uint8_t* p = c.mem.data + c.a[0];
  size_t left = c.a[1];
  while (left > 0) {
    if (c.ctx.interrupted()) return kInterrupted;
    // getrandom may return fewer bytes than asked, so the loop advances by the count it got. After
    // EINTR the interrupt is asked again before the retry.
    const ssize_t n = ::getrandom(p, std::min(left, kRandomSlice), 0);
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
  // A subscription takes 48 bytes and an event 32, so n = 3 needs 144 bytes in and 96 out. Room
  // for n events is tested here because the loops below write without checking.
  if (!c.mem.in_range(in, 48 * n) || !c.mem.in_range(out, 32 * n)) return kFault;
  uint32_t events = 0;
  uint64_t sleep_ns = UINT64_MAX;
  bool any_clock = false, any_fd = false;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* s = c.mem.data + in + 48 * i;
    if (s[8] == 0) {
      uint64_t timeout;
      uint16_t flags;
      // Copied with memcpy because the guest may place the records at any alignment.
      std::memcpy(&timeout, s + 24, 8);
      std::memcpy(&flags, s + 40, 2);
      uint32_t clock;
      std::memcpy(&clock, s + 16, 4);
      clockid_t id = CLOCK_MONOTONIC;
      clock_of(clock, id);
      // Bit 0 marks an absolute time, which becomes the time left on that clock. A deadline
      // already past gives 0 instead of wrapping: timeout 500 at now 700 waits 0.
      if (flags & 1) {
        const uint64_t now = now_ns(id);
        timeout = timeout > now ? timeout - now : 0;
      }
      if (timeout < sleep_ns) sleep_ns = timeout;
      any_clock = true;
    } else {
      any_fd = true;
    }
  }
  // Sleeps only when every subscription is a clock; a single descriptor subscription makes the
  // call answer at once.
  if (!any_fd && any_clock) {
    // In slices of at most 10 ms, so that a shared worker's time-out ends it;
    // a time-out past the clock's range waits for that.
    const uint64_t start = now_ns(CLOCK_MONOTONIC);
    const uint64_t end = sleep_ns > UINT64_MAX - start ? UINT64_MAX : start + sleep_ns;
    // The wait is measured on the monotonic clock whichever clock was named, so setting the wall
    // clock cannot stretch it. Time is read again each round, so a nanosleep cut short by a signal
    // only costs another round.
    for (uint64_t now = now_ns(CLOCK_MONOTONIC); now < end; now = now_ns(CLOCK_MONOTONIC)) {
      if (c.ctx.interrupted()) return kInterrupted;
      const uint64_t slice = std::min<uint64_t>(end - now, 10000000u);
      // A slice is at most 10000000 ns, below one second, so zero seconds is always right here.
      timespec ts{0, static_cast<long>(slice)};
      ::nanosleep(&ts, nullptr);
    }
  }
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* s = c.mem.data + in + 48 * i;
    // Indexed by events written, not by i, so skipped clocks leave no gaps: a clock followed by
    // two descriptors fills slots 0 and 1 and reports 2.
    uint8_t* e = c.mem.data + out + 32 * events;
    const uint8_t tag = s[8];
    if (any_fd && tag == 0) continue;
    std::memset(e, 0, 32);
    std::memcpy(e, s, 8);  // userdata
    e[10] = tag;
    if (tag != 0) {
      uint32_t fd;
      std::memcpy(&fd, s + 16, 4);
      // A descriptor that is not open still gets an event, with the error inside it; poll_oneoff
      // itself succeeds.
      const uint16_t error = is_open_fd(c.ctx, fd) ? uint16_t{0} : uint16_t{kBadf};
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
  // Null only for proc_exit, which the resolver handles itself.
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
    {"fd_advise", "iIIi", true, fd_advise},
    {"fd_allocate", "iII", true, fd_allocate},
    {"fd_close", "i", true, fd_close},
    {"fd_datasync", "i", true, fd_datasync},
    {"fd_fdstat_get", "ii", true, fd_fdstat_get},
    {"fd_fdstat_set_flags", "ii", true, fd_fdstat_set_flags},
    {"fd_fdstat_set_rights", "iII", true, fd_fdstat_set_rights},
    {"fd_filestat_get", "ii", true, fd_filestat_get},
    {"fd_filestat_set_size", "iI", true, fd_filestat_set_size},
    {"fd_filestat_set_times", "iIIi", true, fd_filestat_set_times},
    {"fd_pread", "iiiIi", true, fd_pread},
    {"fd_prestat_get", "ii", true, fd_prestat_get},
    {"fd_prestat_dir_name", "iii", true, fd_prestat_dir_name},
    {"fd_pwrite", "iiiIi", true, fd_pwrite},
    {"fd_read", "iiii", true, fd_read},
    {"fd_readdir", "iiiIi", true, fd_readdir},
    {"fd_renumber", "ii", true, fd_renumber},
    {"fd_seek", "iIii", true, fd_seek},
    {"fd_sync", "i", true, fd_sync},
    {"fd_tell", "ii", true, fd_tell},
    {"fd_write", "iiii", true, fd_write},
    {"path_create_directory", "iii", true, path_create_directory},
    {"path_filestat_get", "iiiii", true, path_filestat_get},
    {"path_filestat_set_times", "iiiiIIi", true, path_filestat_set_times},
    {"path_link", "iiiiiii", true, not_capable},
    {"path_open", "iiiiiIIii", true, path_open},
    {"path_readlink", "iiiiii", true, path_readlink},
    {"path_remove_directory", "iii", true, path_remove_directory},
    {"path_rename", "iiiiii", true, path_rename},
    {"path_symlink", "iiiii", true, not_capable},
    {"path_unlink_file", "iii", true, path_unlink_file},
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
  // Equal counts must be settled first, since the loop indexes both lists by the same i.
  if (import.params.size() != f.params.size()) return false;
  for (size_t i = 0; i < f.params.size(); ++i)
    if (import.params[i] != (f.params[i] == 'I' ? ValType::I64 : ValType::I32)) return false;
  if (f.returns_errno) return import.results.size() == 1 && import.results[0] == ValType::I32;
  return import.results.empty();
}

}  // namespace

// The returned resolver and the functions it makes hold the context by shared_ptr, so it lives as
// long as any of them.
wasm::ImportResolver wasi_import_resolver(std::shared_ptr<WasiContext> context) {
  return [context](const wasm::ExternInfo& import) -> std::optional<wasm::HostFunction> {
    if (import.module != kWasiModule) return std::nullopt;
    for (const WasiFunction& f : kFunctions) {
      if (f.name != import.name) continue;
      // Handlers read arguments by position, so a differing signature is left unresolved rather
      // than bound to the wrong slots.
      if (!signature_matches(f, import)) return std::nullopt;
      if (!f.handler) {
        // proc_exit: the call stops here; the process goes on.
        return wasm::HostFunction([](GuestMemory&, const uint64_t* args, uint64_t*, std::string& trap) {
          // The exit code is printed unsigned: proc_exit(-1) reads as 4294967295.
          trap = "the guest called proc_exit(" + std::to_string(static_cast<uint32_t>(args[0])) + ")";
          return false;
        });
      }
      const Handler h = f.handler;
      return wasm::HostFunction([context, h](GuestMemory& mem, const uint64_t* args, uint64_t* results,
                                             std::string& trap) {
        Call c{*context, mem, args};
        results[0] = h(c);
        // kInterrupted is 0xFFFFFFFF, far above the largest errno, 76, so no ordinary answer is
        // mistaken for it.
        if (results[0] != kInterrupted) return true;
        trap = context->interrupt_text;
        return false;
      });
    }
    return std::nullopt;
  };
}

}  // namespace qx
