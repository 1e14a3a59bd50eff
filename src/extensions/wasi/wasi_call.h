#pragma once
// What the WASI host functions share: the errno values of the guest ABI, the
// arguments of one call, and checked access to guest memory (every pointer
// and length is tested in 64 bits against the memory as it is now).
#include <cstring>

#include "extensions/wasi/wasi.h"

namespace qx::wasi_host {

using wasm::GuestMemory;

enum : uint32_t {
  kSuccess = 0,
  k2big = 1,
  kAcces = 2,
  kAgain = 6,
  kBadf = 8,
  kBusy = 10,
  kDquot = 19,
  kExist = 20,
  kFault = 21,
  kFbig = 22,
  kIntr = 27,
  kInval = 28,
  kIo = 29,
  kIsdir = 31,
  kLoop = 32,
  kMfile = 33,
  kMlink = 34,
  kNametoolong = 37,
  kNfile = 41,
  kNodev = 43,
  kNoent = 44,
  kNomem = 48,
  kNospc = 51,
  kNosys = 52,
  kNotdir = 54,
  kNotempty = 55,
  kNotsup = 58,
  kNxio = 60,
  kOverflow = 61,
  kPerm = 63,
  kPipe = 64,
  kRange = 68,
  kRofs = 69,
  kSpipe = 70,
  kTxtbsy = 74,
  kXdev = 75,
  kNotcapable = 76,
  // Not an errno: the call is to trap with the context's interrupt text.
  kInterrupted = 0xFFFFFFFF,
};

struct Call {
  WasiContext& ctx;
  GuestMemory& mem;
  const uint64_t* a;
  // An i32 argument (the low half of its slot).
  uint32_t u32(size_t i) const { return static_cast<uint32_t>(a[i]); }
};

inline bool put_u32(GuestMemory& m, uint64_t ptr, uint32_t v) {
  if (!m.in_range(ptr, 4)) return false;
  std::memcpy(m.data + ptr, &v, 4);
  return true;
}
inline bool put_u64(GuestMemory& m, uint64_t ptr, uint64_t v) {
  if (!m.in_range(ptr, 8)) return false;
  std::memcpy(m.data + ptr, &v, 8);
  return true;
}
inline bool get_u32(const GuestMemory& m, uint64_t ptr, uint32_t& v) {
  if (!m.in_range(ptr, 4)) return false;
  std::memcpy(&v, m.data + ptr, 4);
  return true;
}

inline bool is_stdio(uint64_t fd) { return fd < 3; }

// The file-system calls (wasi_files.cpp). Each also answers for the
// standard streams, which are no real descriptors.
uint32_t fd_advise(Call& c);
uint32_t fd_allocate(Call& c);
uint32_t fd_close(Call& c);
uint32_t fd_datasync(Call& c);
uint32_t fd_fdstat_get(Call& c);
uint32_t fd_fdstat_set_flags(Call& c);
uint32_t fd_fdstat_set_rights(Call& c);
uint32_t fd_filestat_get(Call& c);
uint32_t fd_filestat_set_size(Call& c);
uint32_t fd_filestat_set_times(Call& c);
uint32_t fd_pread(Call& c);
uint32_t fd_prestat_get(Call& c);
uint32_t fd_prestat_dir_name(Call& c);
uint32_t fd_pwrite(Call& c);
uint32_t fd_read(Call& c);
uint32_t fd_readdir(Call& c);
uint32_t fd_renumber(Call& c);
uint32_t fd_seek(Call& c);
uint32_t fd_sync(Call& c);
uint32_t fd_tell(Call& c);
uint32_t fd_write(Call& c);
uint32_t path_create_directory(Call& c);
uint32_t path_filestat_get(Call& c);
uint32_t path_filestat_set_times(Call& c);
uint32_t path_open(Call& c);
uint32_t path_readlink(Call& c);
uint32_t path_remove_directory(Call& c);
uint32_t path_rename(Call& c);
uint32_t path_unlink_file(Call& c);

// Whether poll_oneoff may report `fd` ready.
bool is_open_fd(const WasiContext& ctx, uint64_t fd);

}  // namespace qx::wasi_host
