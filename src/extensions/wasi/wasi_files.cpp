// The guest's file system: descriptors over real host descriptors, with the
// guest's rights checked before every call. A guest path is never resolved by
// us: the kernel resolves it beneath the guest's directory descriptor
// (openat2 with RESOLVE_BENEATH), so "..", absolute paths and links that lead
// out fail (EXDEV, given to the guest as NOTCAPABLE) at the moment of use.
// Calls that open nothing (mkdir, unlink, rename, ...) resolve the parent
// that way and then act on one plain name with an *at call that does not
// follow it.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "extensions/wasi/wasi_call.h"
#include "value/os_error.h"

namespace qx {

namespace wasi_host {

namespace {

// Rights of the guest ABI, bit by bit.
enum : uint64_t {
  kFdDatasync = 1ull << 0,
  kFdRead = 1ull << 1,
  kFdSeek = 1ull << 2,
  kFdFdstatSetFlags = 1ull << 3,
  kFdSync = 1ull << 4,
  kFdTell = 1ull << 5,
  kFdWrite = 1ull << 6,
  kFdAdvise = 1ull << 7,
  kFdAllocate = 1ull << 8,
  kPathCreateDirectory = 1ull << 9,
  kPathCreateFile = 1ull << 10,
  kPathOpen = 1ull << 13,
  kFdReaddir = 1ull << 14,
  kPathReadlink = 1ull << 15,
  kPathRenameSource = 1ull << 16,
  kPathRenameTarget = 1ull << 17,
  kPathFilestatGet = 1ull << 18,
  kPathFilestatSetSize = 1ull << 19,
  kPathFilestatSetTimes = 1ull << 20,
  kFdFilestatGet = 1ull << 21,
  kFdFilestatSetSize = 1ull << 22,
  kFdFilestatSetTimes = 1ull << 23,
  kPathRemoveDirectory = 1ull << 25,
  kPathUnlinkFile = 1ull << 26,
  kPollFdReadwrite = 1ull << 27,
};

// The four grants of the project directory. Links are never granted: a
// guest-made link could lead other programs out of the root.
constexpr uint64_t kDirRead = kPathOpen | kFdReaddir | kPathReadlink | kPathFilestatGet | kFdFilestatGet;
constexpr uint64_t kDirMutate = kPathCreateDirectory | kPathCreateFile | kPathRenameSource | kPathRenameTarget |
                                kPathFilestatSetSize | kPathFilestatSetTimes | kFdFilestatSetTimes |
                                kPathRemoveDirectory | kPathUnlinkFile;
constexpr uint64_t kFileRead =
    kFdRead | kFdSeek | kFdTell | kFdAdvise | kFdFilestatGet | kPollFdReadwrite | kFdFdstatSetFlags;
constexpr uint64_t kFileWrite = kFdWrite | kFdSeek | kFdTell | kFdDatasync | kFdSync | kFdAllocate | kFdFilestatGet |
                                kFdFilestatSetSize | kFdFilestatSetTimes | kPollFdReadwrite | kFdFdstatSetFlags;

constexpr uint8_t kFiletypeUnknown = 0, kFiletypeBlock = 1, kFiletypeCharacter = 2, kFiletypeDirectory = 3,
                  kFiletypeRegular = 4, kFiletypeSocketStream = 6, kFiletypeSymlink = 7;

constexpr uint16_t kFdflagAppend = 1, kFdflagDsync = 2, kFdflagNonblock = 4, kFdflagRsync = 8, kFdflagSync = 16;
constexpr uint16_t kOflagCreat = 1, kOflagDirectory = 2, kOflagExcl = 4, kOflagTrunc = 8;
constexpr uint32_t kLookupFollow = 1;
constexpr uint16_t kFstAtim = 1, kFstAtimNow = 2, kFstMtim = 4, kFstMtimNow = 8;

uint32_t from_errno(int e) {
  switch (e) {
    case E2BIG: return k2big;
    case EACCES: return kAcces;
    case EAGAIN: return kAgain;
    case EBADF: return kBadf;
    case EBUSY: return kBusy;
    case EDQUOT: return kDquot;
    case EEXIST: return kExist;
    case EFAULT: return kFault;
    case EFBIG: return kFbig;
    case EINTR: return kIntr;
    case EINVAL: return kInval;
    case EISDIR: return kIsdir;
    case ELOOP: return kLoop;
    case EMFILE: return kMfile;
    case EMLINK: return kMlink;
    case ENAMETOOLONG: return kNametoolong;
    case ENFILE: return kNfile;
    case ENODEV: return kNodev;
    case ENOENT: return kNoent;
    case ENOMEM: return kNomem;
    case ENOSPC: return kNospc;
    case ENOSYS: return kNosys;
    case ENOTDIR: return kNotdir;
    case ENOTEMPTY: return kNotempty;
    case EOPNOTSUPP: return kNotsup;
    case ENXIO: return kNxio;
    case EOVERFLOW: return kOverflow;
    case EPERM: return kPerm;
    case EPIPE: return kPipe;
    case ERANGE: return kRange;
    case EROFS: return kRofs;
    case ESPIPE: return kSpipe;
    case ETXTBSY: return kTxtbsy;
    case EXDEV: return kXdev;
  }
  return kIo;
}

// A failed resolution: leaving the directory (EXDEV) is not capable, and so
// is a kernel that cannot promise to stay beneath it.
uint32_t resolve_failure(int e) { return e == EXDEV || e == ENOSYS ? kNotcapable : from_errno(e); }

class HostFd {
 public:
  HostFd() = default;
  explicit HostFd(int fd) : fd_(fd) {}
  HostFd(const HostFd&) = delete;
  HostFd& operator=(const HostFd&) = delete;
  ~HostFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// openat2 beneath `dir`; -1 with errno. Magic links (/proc/self/fd/...) are
// refused too: they jump without regard to where they sit.
int open_beneath(int dir, const char* path, uint64_t flags, uint64_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a concurrent rename kept the kernel from proving "beneath".
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return -1;
  }
}

uint8_t filetype_of(mode_t mode) {
  if (S_ISREG(mode)) return kFiletypeRegular;
  if (S_ISDIR(mode)) return kFiletypeDirectory;
  if (S_ISLNK(mode)) return kFiletypeSymlink;
  if (S_ISCHR(mode)) return kFiletypeCharacter;
  if (S_ISBLK(mode)) return kFiletypeBlock;
  if (S_ISSOCK(mode)) return kFiletypeSocketStream;
  return kFiletypeUnknown;
}

uint64_t ns_of(const timespec& t) { return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec); }

// The 64-byte filestat record.
void write_filestat(uint8_t* p, const struct stat& st) {
  std::memset(p, 0, 64);
  const uint64_t dev = st.st_dev, ino = st.st_ino, nlink = st.st_nlink, size = uint64_t(st.st_size);
  const uint64_t atim = ns_of(st.st_atim), mtim = ns_of(st.st_mtim), ctim = ns_of(st.st_ctim);
  std::memcpy(p, &dev, 8);
  std::memcpy(p + 8, &ino, 8);
  p[16] = filetype_of(st.st_mode);
  std::memcpy(p + 24, &nlink, 8);
  std::memcpy(p + 32, &size, 8);
  std::memcpy(p + 40, &atim, 8);
  std::memcpy(p + 48, &mtim, 8);
  std::memcpy(p + 56, &ctim, 8);
}

// The guest's descriptor `fd` when it holds every right in `need`.
uint32_t descriptor(Call& c, uint64_t fd, uint64_t need, WasiDescriptor*& out) {
  if (fd >= c.ctx.fds.size() || !c.ctx.fds[fd]) return kBadf;
  WasiDescriptor* d = c.ctx.fds[fd].get();
  if ((d->rights_base & need) != need) return kNotcapable;
  out = d;
  return kSuccess;
}

// A directory descriptor of the guest, for a path call.
uint32_t directory(Call& c, uint64_t fd, uint64_t need, WasiDescriptor*& out) {
  if (is_stdio(fd)) return kNotdir;
  if (const uint32_t e = descriptor(c, fd, 0, out)) return e;
  if (out->filetype != kFiletypeDirectory) return kNotdir;
  return (out->rights_base & need) == need ? kSuccess : kNotcapable;
}

uint32_t guest_path(Call& c, uint64_t ptr, uint64_t len, std::string& out) {
  if (!c.mem.in_range(ptr, len)) return kFault;
  if (len >= PATH_MAX) return kNametoolong;
  out.assign(reinterpret_cast<const char*>(c.mem.data + ptr), len);
  if (out.find('\0') != std::string::npos) return kInval;
  return kSuccess;
}

// The directory that holds a path's last name, opened beneath `dir`, and that
// name. The name must be plain: not empty, ".", or "..".
struct Parent {
  HostFd fd;
  std::string name;
  bool trailing_slash = false;
};

uint32_t open_parent(int dir, std::string path, Parent& out) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
    out.trailing_slash = true;
  }
  const size_t cut = path.rfind('/');
  const std::string parent = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  const int fd = open_beneath(dir, parent.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return resolve_failure(errno);
  out.fd.reset(fd);
  out.name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (out.name.empty()) return kNoent;
  if (out.name == "." || out.name == "..") return kInval;
  return kSuccess;
}

// Reads the path of a path call and resolves its parent beneath the guest's
// directory descriptor `fd` (which must hold `need`).
uint32_t parent_of(Call& c, uint64_t fd, uint64_t need, uint64_t ptr, uint64_t len, Parent& out) {
  WasiDescriptor* d;
  if (const uint32_t e = directory(c, fd, need, d)) return e;
  std::string path;
  if (const uint32_t e = guest_path(c, ptr, len, path)) return e;
  return open_parent(d->host, std::move(path), out);
}

// A path opened O_PATH beneath the guest's directory descriptor.
uint32_t open_path_only(Call& c, uint64_t fd, uint64_t need, bool follow, uint64_t ptr, uint64_t len, HostFd& out) {
  WasiDescriptor* d;
  if (const uint32_t e = directory(c, fd, need, d)) return e;
  std::string path;
  if (const uint32_t e = guest_path(c, ptr, len, path)) return e;
  const int h = open_beneath(d->host, path.c_str(), O_PATH | (follow ? 0 : O_NOFOLLOW));
  if (h < 0) return resolve_failure(errno);
  out.reset(h);
  return kSuccess;
}

uint32_t sys(int rc) { return rc == 0 ? kSuccess : from_errno(errno); }

// The times of the guest's set_times calls; false when both a time and "now"
// are asked for one stamp.
bool times_of(uint64_t atim, uint64_t mtim, uint32_t flags, timespec (&ts)[2]) {
  auto one = [](uint64_t t, bool set, bool now, timespec& out) {
    if (set && now) return false;
    if (now) out = {0, UTIME_NOW};
    else if (set) out = {static_cast<time_t>(t / 1000000000u), static_cast<long>(t % 1000000000u)};
    else out = {0, UTIME_OMIT};
    return true;
  };
  return one(atim, flags & kFstAtim, flags & kFstAtimNow, ts[0]) &&
         one(mtim, flags & kFstMtim, flags & kFstMtimNow, ts[1]);
}

// A descriptor opened O_PATH takes no futimens; its /proc name does, and that
// name is ours, never the guest's.
uint32_t set_times_of(int host, const timespec (&ts)[2]) {
  const std::string proc = "/proc/self/fd/" + std::to_string(host);
  return sys(::utimensat(AT_FDCWD, proc.c_str(), ts, 0));
}

// One read or write moves at most this much (a short count, which the
// guest's libc loops on), so that no single call outlives a time-out by much.
constexpr uint64_t kTransferSlice = 16u << 20;

// The guest's iovec list as host buffers pointing into its memory, cut at
// kTransferSlice bytes.
uint32_t host_iovecs(Call& c, uint64_t iovs, uint64_t count, std::vector<iovec>& out) {
  uint64_t total = 0, kept = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t buf, len;
    if (!get_u32(c.mem, iovs + 8 * i, buf) || !get_u32(c.mem, iovs + 8 * i + 4, len)) return kFault;
    if (!c.mem.in_range(buf, len)) return kFault;
    total += len;
    const uint64_t take = std::min<uint64_t>(len, kTransferSlice - kept);
    if (take > 0 && out.size() < IOV_MAX) {
      out.push_back({c.mem.data + buf, take});
      kept += take;
    }
  }
  return total > UINT32_MAX ? kInval : kSuccess;
}

// Standard input is empty; standard output and error take everything and
// keep nothing.
uint32_t stdio_transfer(Call& c, bool read) {
  std::vector<iovec> io;
  if (const uint32_t e = host_iovecs(c, c.u32(1), c.u32(2), io)) return e;
  if (read != (c.u32(0) == 0)) return kBadf;
  uint64_t total = 0;
  for (const iovec& v : io) total += v.iov_len;
  if (!read) c.ctx.bytes_discarded += total;
  return put_u32(c.mem, c.u32(3), read ? 0 : static_cast<uint32_t>(total)) ? kSuccess : kFault;
}

// Reads or writes through a real descriptor; `at` is the offset of pread and
// pwrite. The count lands at the guest pointer in argument `result_arg`.
uint32_t transfer(Call& c, bool read, const int64_t* at, size_t result_arg) {
  const uint64_t need = (read ? kFdRead : kFdWrite) | (at ? uint64_t{kFdSeek} : uint64_t{0});
  WasiDescriptor* d;
  if (const uint32_t e = descriptor(c, c.u32(0), need, d)) return e;
  std::vector<iovec> io;
  if (const uint32_t e = host_iovecs(c, c.u32(1), c.u32(2), io)) return e;
  if (!c.mem.in_range(c.u32(result_arg), 4)) return kFault;
  ssize_t n;
  do {
    if (read) n = at ? ::preadv(d->host, io.data(), int(io.size()), *at) : ::readv(d->host, io.data(), int(io.size()));
    else n = at ? ::pwritev(d->host, io.data(), int(io.size()), *at) : ::writev(d->host, io.data(), int(io.size()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return from_errno(errno);
  return put_u32(c.mem, c.u32(result_arg), static_cast<uint32_t>(n)) ? kSuccess : kFault;
}

// The lowest free guest number; EMFILE past the instance's limit.
uint32_t add_descriptor(WasiContext& ctx, std::unique_ptr<WasiDescriptor> d, uint32_t& fd) {
  size_t open = 0, free_at = 0;
  for (size_t i = 3; i < ctx.fds.size(); ++i) {
    if (ctx.fds[i]) ++open;
    else if (free_at == 0) free_at = i;
  }
  if (open >= kWasiMaxDescriptors) return kMfile;
  if (free_at == 0) {
    free_at = std::max<size_t>(ctx.fds.size(), 3);
    ctx.fds.resize(free_at + 1);
  }
  ctx.fds[free_at] = std::move(d);
  fd = static_cast<uint32_t>(free_at);
  return kSuccess;
}

uint32_t stdio_or(Call& c, uint32_t stdio_answer, uint64_t need, uint32_t (*act)(Call&, WasiDescriptor&)) {
  if (is_stdio(c.u32(0))) return stdio_answer;
  WasiDescriptor* d;
  if (const uint32_t e = descriptor(c, c.u32(0), need, d)) return e;
  return act(c, *d);
}

}  // namespace

bool is_open_fd(const WasiContext& ctx, uint64_t fd) {
  return is_stdio(fd) || (fd < ctx.fds.size() && ctx.fds[fd] != nullptr);
}

uint32_t fd_read(Call& c) { return is_stdio(c.u32(0)) ? stdio_transfer(c, true) : transfer(c, true, nullptr, 3); }
uint32_t fd_write(Call& c) { return is_stdio(c.u32(0)) ? stdio_transfer(c, false) : transfer(c, false, nullptr, 3); }

uint32_t fd_pread(Call& c) {
  if (is_stdio(c.u32(0))) return kSpipe;
  const int64_t at = static_cast<int64_t>(c.a[3]);
  return at < 0 ? kInval : transfer(c, true, &at, 4);
}
uint32_t fd_pwrite(Call& c) {
  if (is_stdio(c.u32(0))) return kSpipe;
  const int64_t at = static_cast<int64_t>(c.a[3]);
  return at < 0 ? kInval : transfer(c, false, &at, 4);
}

uint32_t fd_seek(Call& c) {
  if (is_stdio(c.u32(0))) return kSpipe;
  const int64_t offset = static_cast<int64_t>(c.a[1]);
  const uint32_t whence = c.u32(2);
  if (whence > 2) return kInval;
  WasiDescriptor* d;
  const uint64_t need = offset == 0 && whence == 1 ? kFdTell : kFdSeek;
  if (const uint32_t e = descriptor(c, c.u32(0), need, d)) return e;
  if (!c.mem.in_range(c.u32(3), 8)) return kFault;
  const off_t at = ::lseek(d->host, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
  if (at < 0) return from_errno(errno);
  return put_u64(c.mem, c.u32(3), uint64_t(at)) ? kSuccess : kFault;
}

uint32_t fd_tell(Call& c) {
  if (is_stdio(c.u32(0))) return kSpipe;
  WasiDescriptor* d;
  if (const uint32_t e = descriptor(c, c.u32(0), kFdTell, d)) return e;
  if (!c.mem.in_range(c.u32(1), 8)) return kFault;
  const off_t at = ::lseek(d->host, 0, SEEK_CUR);
  if (at < 0) return from_errno(errno);
  return put_u64(c.mem, c.u32(1), uint64_t(at)) ? kSuccess : kFault;
}

uint32_t fd_close(Call& c) {
  const uint32_t fd = c.u32(0);
  if (is_stdio(fd)) return kSuccess;
  WasiDescriptor* d;
  if (const uint32_t e = descriptor(c, fd, 0, d)) return e;
  ::close(d->host);
  c.ctx.fds[fd].reset();
  return kSuccess;
}

uint32_t fd_renumber(Call& c) {
  const uint32_t from = c.u32(0), to = c.u32(1);
  if (is_stdio(from) || is_stdio(to)) return kNotsup;
  WasiDescriptor *a, *b;
  if (const uint32_t e = descriptor(c, from, 0, a)) return e;
  if (const uint32_t e = descriptor(c, to, 0, b)) return e;
  if (from == to) return kSuccess;
  ::close(b->host);
  c.ctx.fds[to] = std::move(c.ctx.fds[from]);
  return kSuccess;
}

uint32_t fd_datasync(Call& c) {
  return stdio_or(c, kInval, kFdDatasync, [](Call&, WasiDescriptor& d) { return sys(::fdatasync(d.host)); });
}
uint32_t fd_sync(Call& c) {
  return stdio_or(c, kInval, kFdSync, [](Call&, WasiDescriptor& d) { return sys(::fsync(d.host)); });
}

uint32_t fd_advise(Call& c) {
  return stdio_or(c, kSpipe, kFdAdvise, [](Call& c, WasiDescriptor& d) -> uint32_t {
    static constexpr int kAdvice[] = {POSIX_FADV_NORMAL,   POSIX_FADV_SEQUENTIAL, POSIX_FADV_RANDOM,
                                      POSIX_FADV_WILLNEED, POSIX_FADV_DONTNEED,   POSIX_FADV_NOREUSE};
    const uint32_t advice = c.u32(3);
    if (advice > 5) return kInval;
    const int rc = ::posix_fadvise(d.host, off_t(c.a[1]), off_t(c.a[2]), kAdvice[advice]);
    return rc == 0 ? kSuccess : from_errno(rc);
  });
}

uint32_t fd_allocate(Call& c) {
  return stdio_or(c, kSpipe, kFdAllocate, [](Call& c, WasiDescriptor& d) -> uint32_t {
    const int rc = ::posix_fallocate(d.host, off_t(c.a[1]), off_t(c.a[2]));
    return rc == 0 ? kSuccess : from_errno(rc);
  });
}

uint32_t fd_fdstat_get(Call& c) {
  const uint32_t fd = c.u32(0);
  if (!c.mem.in_range(c.u32(1), 24)) return kFault;
  uint8_t* p = c.mem.data + c.u32(1);
  if (is_stdio(fd)) {
    // fd_read, fd_write, fd_fdstat_set_flags, fd_filestat_get, poll_fd_readwrite.
    constexpr uint64_t kStdioRights = kFdRead | kFdWrite | kFdFdstatSetFlags | kFdFilestatGet | kPollFdReadwrite;
    std::memset(p, 0, 24);
    p[0] = kFiletypeCharacter;
    std::memcpy(p + 8, &kStdioRights, 8);
    return kSuccess;
  }
  WasiDescriptor* d;
  if (const uint32_t e = descriptor(c, fd, 0, d)) return e;
  uint16_t flags = 0;
  if (!d->path_only) {
    const int fl = ::fcntl(d->host, F_GETFL);
    if (fl < 0) return from_errno(errno);
    if (fl & O_APPEND) flags |= kFdflagAppend;
    if (fl & O_NONBLOCK) flags |= kFdflagNonblock;
    if ((fl & O_SYNC) == O_SYNC) flags |= kFdflagSync | kFdflagRsync;
    else if (fl & O_DSYNC) flags |= kFdflagDsync;
  }
  std::memset(p, 0, 24);
  p[0] = d->filetype;
  std::memcpy(p + 2, &flags, 2);
  std::memcpy(p + 8, &d->rights_base, 8);
  std::memcpy(p + 16, &d->rights_inheriting, 8);
  return kSuccess;
}

uint32_t fd_fdstat_set_flags(Call& c) {
  return stdio_or(c, kSuccess, kFdFdstatSetFlags, [](Call& c, WasiDescriptor& d) -> uint32_t {
    const uint32_t flags = c.u32(1);
    // Linux cannot change the sync modes of an open descriptor.
    if (flags & ~uint32_t(kFdflagAppend | kFdflagNonblock)) return kNotsup;
    if (d.path_only) return kBadf;
    const int fl = ::fcntl(d.host, F_GETFL);
    if (fl < 0) return from_errno(errno);
    int next = fl & ~(O_APPEND | O_NONBLOCK);
    if (flags & kFdflagAppend) next |= O_APPEND;
    if (flags & kFdflagNonblock) next |= O_NONBLOCK;
    return sys(::fcntl(d.host, F_SETFL, next));
  });
}

// Rights only ever shrink.
uint32_t fd_fdstat_set_rights(Call& c) {
  return stdio_or(c, kSuccess, 0, [](Call& c, WasiDescriptor& d) -> uint32_t {
    const uint64_t base = c.a[1], inheriting = c.a[2];
    if ((base & ~d.rights_base) || (inheriting & ~d.rights_inheriting)) return kNotcapable;
    d.rights_base = base;
    d.rights_inheriting = inheriting;
    return kSuccess;
  });
}

uint32_t fd_filestat_get(Call& c) {
  if (!c.mem.in_range(c.u32(1), 64)) return kFault;
  uint8_t* p = c.mem.data + c.u32(1);
  if (is_stdio(c.u32(0))) {
    std::memset(p, 0, 64);
    p[16] = kFiletypeCharacter;
    return kSuccess;
  }
  WasiDescriptor* d;
  if (const uint32_t e = descriptor(c, c.u32(0), kFdFilestatGet, d)) return e;
  struct stat st;
  if (::fstat(d->host, &st) != 0) return from_errno(errno);
  write_filestat(p, st);
  return kSuccess;
}

uint32_t fd_filestat_set_size(Call& c) {
  return stdio_or(c, kInval, kFdFilestatSetSize, [](Call& c, WasiDescriptor& d) -> uint32_t {
    const int64_t size = static_cast<int64_t>(c.a[1]);
    if (size < 0) return kInval;
    return sys(::ftruncate(d.host, size));
  });
}

uint32_t fd_filestat_set_times(Call& c) {
  return stdio_or(c, kInval, kFdFilestatSetTimes, [](Call& c, WasiDescriptor& d) -> uint32_t {
    timespec ts[2];
    if (!times_of(c.a[1], c.a[2], c.u32(3), ts)) return kInval;
    return d.path_only ? set_times_of(d.host, ts) : sys(::futimens(d.host, ts));
  });
}

uint32_t fd_prestat_get(Call& c) {
  WasiDescriptor* d;
  if (is_stdio(c.u32(0)) || descriptor(c, c.u32(0), 0, d) != kSuccess || !d->preopen) return kBadf;
  if (!c.mem.in_range(c.u32(1), 8)) return kFault;
  std::memset(c.mem.data + c.u32(1), 0, 8);  // tag 0: a directory
  return put_u32(c.mem, c.u32(1) + 4, 1) ? kSuccess : kFault;
}

uint32_t fd_prestat_dir_name(Call& c) {
  WasiDescriptor* d;
  if (is_stdio(c.u32(0)) || descriptor(c, c.u32(0), 0, d) != kSuccess || !d->preopen) return kBadf;
  if (c.u32(2) < 1) return kNametoolong;
  if (!c.mem.in_range(c.u32(1), 1)) return kFault;
  c.mem.data[c.u32(1)] = '.';
  return kSuccess;
}

uint32_t fd_readdir(Call& c) {
  if (is_stdio(c.u32(0))) return kNotdir;
  WasiDescriptor* d;
  if (const uint32_t e = descriptor(c, c.u32(0), kFdReaddir, d)) return e;
  if (d->filetype != kFiletypeDirectory) return kNotdir;
  const uint64_t buf = c.u32(1), len = c.u32(2), cookie = c.a[3];
  if (!c.mem.in_range(buf, len) || !c.mem.in_range(c.u32(4), 4)) return kFault;
  if (cookie == 0 || d->listing.empty()) {
    const int h = open_beneath(d->host, ".", O_RDONLY | O_DIRECTORY);
    if (h < 0) return resolve_failure(errno);
    DIR* dir = ::fdopendir(h);
    if (!dir) {
      const int e = errno;
      ::close(h);
      return from_errno(e);
    }
    d->listing.clear();
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      WasiDirEntry entry{e->d_ino, kFiletypeUnknown, e->d_name};
      switch (e->d_type) {
        case DT_REG: entry.filetype = kFiletypeRegular; break;
        case DT_DIR: entry.filetype = kFiletypeDirectory; break;
        case DT_LNK: entry.filetype = kFiletypeSymlink; break;
        case DT_CHR: entry.filetype = kFiletypeCharacter; break;
        case DT_BLK: entry.filetype = kFiletypeBlock; break;
        case DT_SOCK: entry.filetype = kFiletypeSocketStream; break;
        default: {
          struct stat st;
          if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.filetype = filetype_of(st.st_mode);
        }
      }
      d->listing.push_back(std::move(entry));
    }
    const int e = errno;
    ::closedir(dir);
    if (e != 0) return from_errno(e);
  }
  // Entries from the cookie on; the last one is cut at the end of the buffer,
  // and the guest asks again from its cookie.
  uint64_t used = 0;
  for (uint64_t i = cookie; i < d->listing.size() && used < len; ++i) {
    const WasiDirEntry& e = d->listing[i];
    uint8_t head[24] = {};
    const uint64_t next = i + 1;
    const uint32_t namlen = static_cast<uint32_t>(e.name.size());
    std::memcpy(head, &next, 8);
    std::memcpy(head + 8, &e.ino, 8);
    std::memcpy(head + 16, &namlen, 4);
    head[20] = e.filetype;
    const uint64_t h = std::min<uint64_t>(24, len - used);
    std::memcpy(c.mem.data + buf + used, head, h);
    used += h;
    const uint64_t n = std::min<uint64_t>(namlen, len - used);
    std::memcpy(c.mem.data + buf + used, e.name.data(), n);
    used += n;
  }
  return put_u32(c.mem, c.u32(4), static_cast<uint32_t>(used)) ? kSuccess : kFault;
}

uint32_t path_open(Call& c) {
  // fd, dirflags, path, path_len, oflags, rights base, rights inheriting, fdflags, opened fd.
  WasiDescriptor* dir;
  if (const uint32_t e = directory(c, c.u32(0), kPathOpen, dir)) return e;
  const uint32_t oflags = c.u32(4), fdflags = c.u32(7);
  const uint64_t want_base = c.a[5], want_inheriting = c.a[6];
  std::string path;
  if (const uint32_t e = guest_path(c, c.u32(2), c.u32(3), path)) return e;
  if (!c.mem.in_range(c.u32(8), 4)) return kFault;
  if ((oflags & kOflagCreat) && !(dir->rights_base & kPathCreateFile)) return kNotcapable;
  if ((oflags & kOflagTrunc) && !(dir->rights_base & kPathFilestatSetSize)) return kNotcapable;
  // Reads and writes the directory does not pass on are refused; rights that
  // do not apply to what is opened are simply not granted.
  const uint64_t granted = want_base & dir->rights_inheriting;
  if ((want_base & ~dir->rights_inheriting) & (kFdRead | kFdWrite)) return kNotcapable;
  if ((fdflags & kFdflagAppend) && !(granted & kFdWrite)) return kNotcapable;
  size_t open = 0;
  for (const auto& d : c.ctx.fds) open += d != nullptr;
  if (open >= kWasiMaxDescriptors) return kMfile;

  // The least access the rights allow.
  const bool read_file = granted & kFdRead, read_dir = granted & kFdReaddir;
  const bool write = (granted & kFdWrite) || (fdflags & kFdflagAppend);
  uint64_t flags = O_NOCTTY | O_NONBLOCK;  // no open waits on a FIFO
  if (write) flags |= read_file ? O_RDWR : O_WRONLY;
  else if (read_file || (oflags & (kOflagCreat | kOflagTrunc))) flags |= O_RDONLY;
  else if (read_dir) flags |= O_RDONLY | O_DIRECTORY;
  else flags = O_PATH;
  if (!(c.u32(1) & kLookupFollow)) flags |= O_NOFOLLOW;
  if (oflags & kOflagDirectory) flags |= O_DIRECTORY;
  if (flags & O_PATH) {
    flags &= O_PATH | O_DIRECTORY | O_NOFOLLOW;
  } else {
    if (oflags & kOflagCreat) flags |= O_CREAT;
    if (oflags & kOflagExcl) flags |= O_EXCL;
    if (oflags & kOflagTrunc) flags |= O_TRUNC;
    if (fdflags & kFdflagAppend) flags |= O_APPEND;
    if (fdflags & kFdflagDsync) flags |= O_DSYNC;
    if (fdflags & (kFdflagSync | kFdflagRsync)) flags |= O_SYNC;
  }
  int h = open_beneath(dir->host, path.c_str(), flags, (flags & O_CREAT) ? 0666 : 0);  // openat2 takes a mode with O_CREAT only
  // Listing rights alone on something that is no directory: only its name.
  if (h < 0 && errno == ENOTDIR && !read_file && !write && read_dir && !(oflags & (kOflagDirectory | kOflagCreat)))
    h = open_beneath(dir->host, path.c_str(), O_PATH | (flags & O_NOFOLLOW));
  if (h < 0) return resolve_failure(errno);
  HostFd host(h);
  struct stat st;
  if (::fstat(h, &st) != 0) return from_errno(errno);
  const bool path_only = (::fcntl(h, F_GETFL) & O_PATH) != 0;
  // A read or write of a FIFO, device or socket may block beyond every
  // time-out and interrupt; only their names are reachable.
  if (!path_only && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return kNotsup;
  if (!path_only && !(fdflags & kFdflagNonblock)) {
    const int fl = ::fcntl(h, F_GETFL);
    if (fl >= 0) ::fcntl(h, F_SETFL, fl & ~O_NONBLOCK);
  }
  auto d = std::make_unique<WasiDescriptor>();
  d->filetype = filetype_of(st.st_mode);
  d->path_only = path_only;
  if (d->filetype == kFiletypeDirectory) {
    d->rights_base = granted & (kDirRead | kDirMutate);
    d->rights_inheriting = want_inheriting & dir->rights_inheriting;
  } else {
    d->rights_base = granted & (kFileRead | kFileWrite);
    if (path_only) d->rights_base &= kFdFilestatGet;
  }
  d->host = host.get();
  uint32_t fd;
  if (const uint32_t e = add_descriptor(c.ctx, std::move(d), fd)) return e;
  host.release();
  return put_u32(c.mem, c.u32(8), fd) ? kSuccess : kFault;
}

uint32_t path_create_directory(Call& c) {
  Parent p;
  if (const uint32_t e = parent_of(c, c.u32(0), kPathCreateDirectory, c.u32(1), c.u32(2), p)) return e;
  return sys(::mkdirat(p.fd.get(), p.name.c_str(), 0777));
}

uint32_t path_remove_directory(Call& c) {
  Parent p;
  if (const uint32_t e = parent_of(c, c.u32(0), kPathRemoveDirectory, c.u32(1), c.u32(2), p)) return e;
  return sys(::unlinkat(p.fd.get(), p.name.c_str(), AT_REMOVEDIR));
}

uint32_t path_unlink_file(Call& c) {
  Parent p;
  if (const uint32_t e = parent_of(c, c.u32(0), kPathUnlinkFile, c.u32(1), c.u32(2), p)) return e;
  if (p.trailing_slash) {
    struct stat st;
    if (::fstatat(p.fd.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return from_errno(errno);
    return S_ISDIR(st.st_mode) ? kIsdir : kNotdir;
  }
  return sys(::unlinkat(p.fd.get(), p.name.c_str(), 0));
}

uint32_t path_rename(Call& c) {
  // fd, old path, old len, new fd, new path, new len.
  Parent from, to;
  if (const uint32_t e = parent_of(c, c.u32(0), kPathRenameSource, c.u32(1), c.u32(2), from)) return e;
  if (const uint32_t e = parent_of(c, c.u32(3), kPathRenameTarget, c.u32(4), c.u32(5), to)) return e;
  return sys(::renameat(from.fd.get(), from.name.c_str(), to.fd.get(), to.name.c_str()));
}

uint32_t path_readlink(Call& c) {
  // fd, path, path len, buf, buf len, used.
  Parent p;
  if (const uint32_t e = parent_of(c, c.u32(0), kPathReadlink, c.u32(1), c.u32(2), p)) return e;
  if (p.trailing_slash) return kInval;
  const uint64_t buf = c.u32(3), len = c.u32(4);
  if (!c.mem.in_range(buf, len) || !c.mem.in_range(c.u32(5), 4)) return kFault;
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(p.fd.get(), p.name.c_str(), target, sizeof target);
  if (n < 0) return from_errno(errno);
  const uint64_t copied = std::min<uint64_t>(uint64_t(n), len);
  std::memcpy(c.mem.data + buf, target, copied);
  return put_u32(c.mem, c.u32(5), static_cast<uint32_t>(copied)) ? kSuccess : kFault;
}

uint32_t path_filestat_get(Call& c) {
  // fd, lookup flags, path, path len, buf.
  if (!c.mem.in_range(c.u32(4), 64)) return kFault;
  HostFd h;
  const bool follow = c.u32(1) & kLookupFollow;
  if (const uint32_t e = open_path_only(c, c.u32(0), kPathFilestatGet, follow, c.u32(2), c.u32(3), h)) return e;
  struct stat st;
  if (::fstat(h.get(), &st) != 0) return from_errno(errno);
  write_filestat(c.mem.data + c.u32(4), st);
  return kSuccess;
}

uint32_t path_filestat_set_times(Call& c) {
  // fd, lookup flags, path, path len, atim, mtim, fst flags.
  timespec ts[2];
  if (!times_of(c.a[4], c.a[5], c.u32(6), ts)) return kInval;
  const bool follow = c.u32(1) & kLookupFollow;
  if (!follow) {
    Parent p;
    const uint32_t e = parent_of(c, c.u32(0), kPathFilestatSetTimes, c.u32(2), c.u32(3), p);
    if (e == kSuccess) return sys(::utimensat(p.fd.get(), p.name.c_str(), ts, AT_SYMLINK_NOFOLLOW));
    if (e != kInval) return e;
    // "." or "..": a directory, never a link, so following changes nothing.
  }
  HostFd h;
  if (const uint32_t e = open_path_only(c, c.u32(0), kPathFilestatSetTimes, true, c.u32(2), c.u32(3), h)) return e;
  return set_times_of(h.get(), ts);
}

}  // namespace wasi_host

WasiContext::~WasiContext() {
  for (const auto& d : fds)
    if (d) ::close(d->host);
}

bool wasi_preopen_root(WasiContext& context, const std::string& root, bool fs_read, bool fs_write,
                       std::string& error) {
  using namespace wasi_host;
  const int h = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (h < 0) {
    error = os_error_text(errno);
    return false;
  }
  HostFd host(h);
  // Fail closed: without beneath resolution no guest path is safe to open.
  const int probe = open_beneath(h, ".", O_PATH | O_DIRECTORY);
  if (probe < 0) {
    error = os_error_text(errno);
    return false;
  }
  ::close(probe);
  auto d = std::make_unique<WasiDescriptor>();
  d->host = host.release();
  d->filetype = kFiletypeDirectory;
  d->preopen = true;
  d->path_only = true;
  d->rights_base = kDirRead | (fs_write ? kDirMutate : 0);
  d->rights_inheriting = d->rights_base | (fs_read ? kFileRead : 0) | (fs_write ? kFileWrite : 0);
  if (context.fds.size() < 4) context.fds.resize(4);
  context.fds[3] = std::move(d);
  return true;
}

}  // namespace qx
