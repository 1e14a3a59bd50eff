/*
 * Lists, reads and atomically replaces files under one root directory, refusing paths that lead
 * out of it. A relative path is split into components and opened beneath the root through openat2
 * or, failing that, a component walk; the descriptor's own path is then compared with the root.
 * Reads and listings open the target again with the access they need, while writes fill a
 * temporary file beside the target and rename it. The comparisons are textual, so the root passed
 * in must already be canonical, as canonical_workspace_root returns it. The only shared state is
 * the flag that turns openat2 off.
 */
#include "app/api/production/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>

#include "app/api/production/production_state.h"
#include "libs/crypto/digest.h"
#include "libs/path/path_text.h"
#include "value/os_error.h"
#include "value/utf8.h"

namespace qx {

namespace {

constexpr std::string_view kEscapes = "Workspace path escapes its boundary";

// Set after the first ENOSYS, so later opens go straight to the walk. Relaxed order is enough
// because the flag guards no other data: a thread that misses the change only makes one more
// failing call.
std::atomic<bool> g_no_openat2{false};

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string digest_of(std::string_view s) {
  Result<std::string> d = sha256_hex(bytes_of(s));
  return d.ok() ? std::move(d).value() : std::string();
}

// Empty pieces are dropped, so "a//b/" gives a and b, and "/" gives nothing. The views point into
// `path`, which must outlive them.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string join_components(const std::vector<std::string>& parts, size_t count) {
  std::string rel;
  for (size_t i = 0; i < count; ++i) {
    if (i) rel += '/';
    rel += parts[i];
  }
  // No components means the root itself, which openat2 has to be given as "." because an empty
  // path fails with ENOENT.
  return rel.empty() ? std::string(".") : rel;
}

std::string join_path(std::string_view root, const std::vector<std::string>& parts, size_t count) {
  std::string out(root);
  for (size_t i = 0; i < count; ++i) {
    // The check keeps a root of "/" from producing "//a".
    if (out.empty() || out.back() != '/') out += '/';
    out += parts[i];
  }
  return out;
}

// The path a descriptor stands for, as the kernel knows it.
Result<std::string> fd_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0) return err(os_error_text(errno));
  // readlink writes no terminating NUL, so the length has to come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

int retry_openat2(int dir, const char* rel, uint64_t flags) {
  // The fields left unset must be zero: the kernel refuses a nonzero mode when no file is being
  // created.
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // The kernel itself refuses any step above `dir`, whether by "..", by a link or by an absolute
  // target. Magic links, such as those in /proc/self/fd, are refused because they jump to an
  // object without walking a path.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, rel, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a concurrent rename kept the kernel from proving "beneath".
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return -1;
  }
}

// Without openat2: the target's canonical form must lie inside the root, and
// its components are then opened one by one without following any link, so
// a link swapped in after the check fails the walk (EXDEV) instead.
int walk_beneath(int root_fd, const std::string& root, const std::vector<std::string>& parts, size_t count,
                 int flags) {
  const std::string joined = join_path(root, parts, count);
  char canonical[PATH_MAX];
  // errno from realpath goes to the caller unchanged, so a target that does not exist is still
  // seen as missing.
  if (!::realpath(joined.c_str(), canonical)) return -1;
  Result<std::string> rel = workspace_relative_path(root, canonical);
  if (!rel.ok()) {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string_view> names = split_components(rel.value());
  // The loop closes `cur` at each step, so it starts from a duplicate and the caller's root
  // descriptor stays open.
  int cur = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return -1;
  // The target is the root itself: there is no name to walk, and "." opens it with the flags asked
  // for.
  if (names.empty()) {
    ::close(cur);
    return ::openat(root_fd, ".", flags | O_CLOEXEC);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const std::string name(names[i]);
    // Directories on the way are opened only as places to continue from; the last name gets the
    // caller's flags. For a/b/c, a and b are opened with O_PATH and c with `flags`.
    const int next = ::openat(cur, name.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, so the result of openat is kept first.
    const int saved = errno;
    ::close(cur);
    if (next < 0) {
      // The canonical path held no links, so ELOOP means one appeared since. It must not be passed
      // on as it is, because `missing` would count it as a target that does not exist.
      errno = saved == ELOOP ? EXDEV : saved;
      return -1;
    }
    cur = next;
  }
  // O_PATH|O_NOFOLLOW opens a link itself rather than failing.
  struct stat st;
  if (::fstat(cur, &st) == 0 && S_ISLNK(st.st_mode)) {
    ::close(cur);
    errno = EXDEV;
    return -1;
  }
  return cur;
}

// The first `count` components opened beneath the root, links followed
// inside it; -1 with errno (EXDEV for a way out).
int open_beneath(int root_fd, const std::string& root, const std::vector<std::string>& parts, size_t count,
                 int flags) {
  // The kernel's check is preferred because it resolves and opens in one call. The walk takes over
  // when the call is unknown (ENOSYS) or refuses the path (EXDEV); other errors are final.
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    const std::string rel = join_components(parts, count);
    const int fd = retry_openat2(root_fd, rel.c_str(), static_cast<uint64_t>(flags));
    // EXDEV: also a link whose target is absolute, which the kernel refuses
    // even when it points back inside; the walk judges it by where it leads.
    if (fd >= 0 || (errno != ENOSYS && errno != EXDEV)) return fd;
    if (errno == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return walk_beneath(root_fd, root, parts, count, flags);
}

// ENOTDIR counts as missing because a file stands where a directory is needed, as in "a.txt/b";
// ELOOP because a circle of links leads to no target.
bool missing(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP; }

// Turns the caller's path into plain names: " ./a//b/ " gives a and b. An empty path or "." gives
// no names and so stands for the root. ".." is refused even where it would stay inside, as in
// "a/../b".
Result<std::vector<std::string>> relative_components(std::string_view relative) {
  const std::string_view trimmed = trim_unicode_space(relative);
  std::vector<std::string> out;
  // The system would see the path end at the NUL.
  if (trimmed.find('\0') != std::string_view::npos) return err(std::string("file name contained an unexpected NUL byte"));
  if (!trimmed.empty() && trimmed.front() == '/')
    return err(std::string("Workspace path must be a relative path without `..`"));
  for (std::string_view c : split_components(trimmed)) {
    if (c == "..") return err(std::string("Workspace path must be a relative path without `..`"));
    if (c == ".") continue;
    out.emplace_back(c);
  }
  return out;
}

std::string display(std::string_view p) { return path_to_slashes(p); }

// Adds the entries of one directory to `out`, each directory ahead of its own contents. `dir_path`
// must be the canonical path of `dir_fd`, since the entries' relative paths are made from its
// text. On an error `out` keeps what was added so far, and workspace_list does not return it.
Result<void> list_into(const std::string& root, int dir_fd, const std::string& dir_path, bool recursive,
                       std::vector<WorkspaceEntry>& out) {
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and `dir_fd`
  // stays usable for the *at calls below.
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!dir) {
    const int e = errno;
    if (dup >= 0) ::close(dup);
    return err("Failed to read workspace directory: " + os_error_text(e));
  }
  // Closes the stream on every way out, including the early returns inside QX_TRY.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because the calls below may have set it.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return err("Failed to read workspace directory entry: " + os_error_text(errno));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // `out` is shared by all levels of the recursion, so the limit holds for the whole listing.
    // Exactly kWorkspaceListLimit entries pass; one more fails the call instead of cutting the
    // list short.
    if (out.size() >= kWorkspaceListLimit)
      return err("Workspace listing exceeds the " + std::to_string(kWorkspaceListLimit) + "-entry limit");
    struct stat st;
    // The entry itself is examined, not what a link points to. A link to a directory is therefore
    // listed as "symlink" and never descended into, which also rules out endless link circles.
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return err("Failed to read workspace directory entry metadata: " + os_error_text(errno));
    std::string full = dir_path;
    if (full.empty() || full.back() != '/') full += '/';
    full += e->d_name;
    QX_TRY(rel, workspace_relative_path(root, full));
    WorkspaceEntry entry;
    entry.path = std::move(rel);
    // Sockets, pipes and devices are reported as "file" too, with 0 bytes, since the size is taken
    // from regular files only.
    entry.kind = S_ISLNK(st.st_mode) ? "symlink" : S_ISDIR(st.st_mode) ? "directory" : "file";
    entry.bytes = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    out.push_back(std::move(entry));
    if (recursive && S_ISDIR(st.st_mode)) {
      // A directory replaced by a link since the fstatat fails here.
      Fd sub(::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (errno == ELOOP) return err(std::string(kEscapes));
        return err("Failed to read workspace directory: " + os_error_text(errno));
      }
      QX_TRY_VOID(list_into(root, sub.get(), full, recursive, out));
    }
  }
  return {};
}

}  // namespace

// Upper-case digits are accepted as well, so a value has to pass through `lower` before it is
// compared with a computed digest.
bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Turning this off also clears a flag set by ENOSYS; the next open then tries openat2 again.
void workspace_force_component_walk(bool on) { g_no_openat2.store(on, std::memory_order_relaxed); }

// Compares text only and resolves neither links nor "..", so `target` must be a canonical path.
Result<void> ensure_inside_workspace(std::string_view root, std::string_view target) {
  if (workspace_relative_path(root, target).ok()) return {};
  return err(std::string(kEscapes));
}

// Compares whole components rather than characters: with root /w/a, the target /w/a/b/c gives
// "b/c", while /w/ab is refused although its text starts with the root's. A target equal to the
// root gives an empty string.
Result<std::string> workspace_relative_path(std::string_view root, std::string_view target) {
  const std::vector<std::string_view> r = split_components(root);
  const std::vector<std::string_view> t = split_components(target);
  const bool root_abs = !root.empty() && root.front() == '/';
  const bool target_abs = !target.empty() && target.front() == '/';
  if (root_abs != target_abs || t.size() < r.size())
    return err(std::string("Target path is outside the workspace"));
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i] != t[i]) return err(std::string("Target path is outside the workspace"));
  std::string rel;
  for (size_t i = r.size(); i < t.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += t[i];
  }
  return display(rel);
}

Result<std::string> canonical_workspace_root(std::string_view root) {
  const std::string trimmed(trim_unicode_space(root));
  char canonical[PATH_MAX];
  // An empty path never reaches realpath, so errno would be stale; ENOENT is reported in its
  // place.
  if (trimmed.empty() || !::realpath(trimmed.c_str(), canonical))
    return err("Failed to resolve the canonical workspace path: " + os_error_text(trimmed.empty() ? ENOENT : errno));
  struct stat st;
  if (::stat(canonical, &st) != 0 || !S_ISDIR(st.st_mode))
    return err(std::string("Workspace root must be an existing directory"));
  return std::string(canonical);
}

// Gives one of two results. For an existing target, `fd` holds it and `path` is its canonical
// path, with links resolved. For a missing one, allowed only without `must_exist`, `fd` stays
// empty and `path` is the root joined with the given names. `components` stay as the caller wrote
// them in both cases.
Result<WorkspaceTarget> resolve_workspace_path(const std::string& root, std::string_view relative, bool must_exist) {
  QX_TRY(parts, relative_components(relative));
  WorkspaceTarget t;
  t.components = std::move(parts);
  t.root_fd = Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!t.root_fd) {
    if (must_exist) return err(std::string("Workspace target does not exist"));
    return err(std::string("Workspace path has no existing ancestor"));
  }
  const size_t n = t.components.size();
  // O_PATH only locates the target: it needs no read permission on the file and does not set off
  // what opening a pipe or device would.
  Fd fd(open_beneath(t.root_fd.get(), root, t.components, n, O_PATH));
  if (fd) {
    Result<std::string> canonical = fd_path(fd.get());
    if (!canonical.ok()) return err("Failed to resolve workspace target: " + canonical.error());
    // The path is taken from the descriptor, so the check concerns the object that was opened and
    // not what the name may stand for by now.
    QX_TRY_VOID(ensure_inside_workspace(root, canonical.value()));
    t.path = std::move(canonical).value();
    t.fd = std::move(fd);
    return t;
  }
  // A way out is reported before the missing case, so a path leading outside is refused even when
  // the target need not exist.
  if (errno == EXDEV) return err(std::string(kEscapes));
  if (!missing(errno)) return err("Failed to resolve workspace target: " + os_error_text(errno));
  if (must_exist) return err(std::string("Workspace target does not exist"));
  // The nearest existing ancestor must lie inside too.
  for (size_t k = n; k-- > 0;) {
    // For a/b/c, k runs through 2, 1 and 0, trying a/b, then a, then the root. The first one that
    // opens decides.
    Fd up(open_beneath(t.root_fd.get(), root, t.components, k, O_PATH));
    if (up) {
      Result<std::string> canonical = fd_path(up.get());
      if (!canonical.ok()) return err("Failed to resolve workspace ancestor: " + canonical.error());
      QX_TRY_VOID(ensure_inside_workspace(root, canonical.value()));
      t.path = join_path(root, t.components, n);
      return t;
    }
    if (errno == EXDEV) return err(std::string(kEscapes));
    if (!missing(errno)) return err("Failed to resolve workspace ancestor: " + os_error_text(errno));
  }
  return err(std::string("Workspace path has no existing ancestor"));
}

Result<std::vector<WorkspaceEntry>> workspace_list(const std::string& root, std::string_view relative,
                                                   bool recursive) {
  QX_TRY(target, resolve_workspace_path(root, relative, true));
  // The resolved descriptor is O_PATH and cannot be read, so the directory is opened again beneath
  // the root.
  Fd dir(open_beneath(target.root_fd.get(), root, target.components, target.components.size(),
                           O_RDONLY | O_DIRECTORY));
  if (!dir) {
    if (errno == ENOTDIR) return err(std::string("Workspace listing target is not a directory"));
    if (errno == EXDEV) return err(std::string(kEscapes));
    return err("Failed to read workspace directory: " + os_error_text(errno));
  }
  std::vector<WorkspaceEntry> out;
  // The canonical path is passed on, so listing a link `l` that leads to `real` gives entries such
  // as "real/x", not "l/x".
  QX_TRY_VOID(list_into(root, dir.get(), target.path, recursive, out));
  return out;
}

Result<WorkspaceReadResult> workspace_read(const std::string& root, std::string_view relative, uint64_t max_bytes) {
  QX_TRY(target, resolve_workspace_path(root, relative, true));
  struct stat st;
  if (::fstat(target.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return err(std::string("Workspace read target is not a file"));
  // A request for 0 bytes becomes 1, and one above kWorkspaceReadLimit is lowered to it.
  const uint64_t limit = std::clamp<uint64_t>(max_bytes, 1, kWorkspaceReadLimit);
  // The file itself, opened beneath the root again: the O_PATH descriptor
  // cannot read.
  Fd file(open_beneath(target.root_fd.get(), root, target.components, target.components.size(),
                            O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (!file) {
    if (errno == EXDEV) return err(std::string(kEscapes));
    return err("Failed to read workspace file: " + os_error_text(errno));
  }
  // The name may stand for another file since the first check, so the opened one is examined
  // again. O_NONBLOCK keeps a pipe put there meanwhile from blocking the open.
  if (::fstat(file.get(), &st) != 0) return err("Failed to read file metadata: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string("Workspace read target is not a file"));
  // Checking the size first avoids loading a large file only to refuse it.
  if (static_cast<uint64_t>(st.st_size) > limit)
    return err("File exceeds the " + std::to_string(limit) + "-byte read limit");
  Result<std::string> bytes = read_fd(file.get());
  if (!bytes.ok()) return err("Failed to read workspace file: " + bytes.error());
  // A file that grew since the fstat is refused like one that was too big.
  if (bytes.value().size() > limit) return err("File exceeds the " + std::to_string(limit) + "-byte read limit");
  if (!utf8_valid(bytes.value())) return err(std::string("Workspace file is not UTF-8 text"));
  Result<std::string> canonical = fd_path(file.get());
  if (!canonical.ok()) return err("Failed to resolve workspace target: " + canonical.error());
  QX_TRY(rel, workspace_relative_path(root, canonical.value()));
  WorkspaceReadResult r;
  r.path = std::move(rel);
  // The digest covers the bytes as read and must be taken before they are moved into `content`. A
  // caller can hand it back as `expected_sha256` when writing.
  r.sha256 = digest_of(bytes.value());
  r.content = std::move(bytes).value();
  return r;
}

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether the dangling link `name` in `dir` (whose path is `dir_path`) leads
// to a place inside the root: its target's nearest existing ancestor lies
// inside, and nothing below that ancestor climbs back up.
bool dangling_link_inside(const std::string& root, int dir, const std::string& dir_path, const std::string& name) {
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(dir, name.c_str(), target, PATH_MAX);
  if (n <= 0) return false;
  const std::string text(target, static_cast<size_t>(n));
  // A relative link counts from the directory that holds it, not from the process's working
  // directory.
  const std::string full = text.front() == '/' ? text : dir_path + "/" + text;
  std::vector<std::string> parts;
  for (std::string_view c : split_components(full)) parts.emplace_back(c);
  // With /w/l pointing to "new/x", the parts are w, new, x. /w/new does not exist, so k drops to 1
  // and /w is the ancestor that is judged.
  for (size_t k = parts.size(); k-- > 0;) {
    std::string prefix = "/";
    for (size_t i = 0; i < k; ++i) prefix += (i ? "/" : "") + parts[i];
    char canonical[PATH_MAX];
    if (!::realpath(prefix.c_str(), canonical)) {
      if (missing(errno)) continue;
      return false;
    }
    // The names below the ancestor do not exist, so realpath could not resolve a ".." among them.
    // Without this test "/w/new/../../etc" would pass on the strength of /w.
    for (size_t i = k; i < parts.size(); ++i)
      if (parts[i] == "..") return false;
    return ensure_inside_workspace(root, canonical).ok();
  }
  return false;
}

// Reads the file `name` in `dir` without following a link at the name.
Result<std::string> read_in(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return err(os_error_text(errno));
  return read_fd(fd.get());
}

}  // namespace

// Replaces or creates a file in one step. The order matters: find the real directory and name,
// compare the old digest, fill and flush a temporary file, compare again, rename, then flush the
// directory. Without `expected_sha256` the old content is replaced whatever it was; with it, a
// missing file is a conflict as well.
Result<WorkspaceWriteResult> workspace_atomic_write(const std::string& root, std::string_view relative,
                                                    std::string_view content,
                                                    const std::optional<std::string>& expected_sha256) {
  QX_TRY(target, resolve_workspace_path(root, relative, false));
  struct stat st;
  if (target.exists() && ::fstat(target.fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
    return err(std::string("Atomic write target cannot be a directory"));
  if (expected_sha256 && !is_sha256_hex(*expected_sha256))
    return err(std::string("expected_sha256 must be 64 hexadecimal characters"));
  // The directory and name the write goes to: those of the canonical target
  // when it exists (a link inside the root is written through), else the
  // joined path's.
  Result<std::string> rel_target = workspace_relative_path(root, target.path);
  if (!rel_target.ok()) return err(std::string(kEscapes));
  std::vector<std::string> parts;
  for (std::string_view c : split_components(rel_target.value())) parts.emplace_back(c);
  // No parts are left when the target is the root itself.
  if (parts.empty()) return err(std::string("Atomic write target has no parent directory"));
  const std::string name = parts.back();
  // From here on the file is reached through this descriptor and `name`, so renaming a directory
  // above it cannot send the later steps elsewhere.
  Fd parent(open_beneath(target.root_fd.get(), root, parts, parts.size() - 1, O_PATH | O_DIRECTORY));
  if (!parent) {
    if (errno == EXDEV) return err(std::string(kEscapes));
    return err(std::string("Parent directory of the atomic write target does not exist"));
  }

  std::optional<std::string> previous;
  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat old{};
  const bool present = ::fstatat(parent.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  // Only ENOENT means there is no old file; after any other error its state is unknown, and the
  // write stops.
  if (!present && errno != ENOENT) return err("Failed to read the previous file: " + os_error_text(errno));
  Result<std::string> parent_path = fd_path(parent.get());
  // A link that leads nowhere counts as missing: the new file takes its
  // place (the rename replaces the link itself), when it led inside.
  const bool dangling = present && S_ISLNK(old.st_mode);
  if (dangling && !(parent_path.ok() && dangling_link_inside(root, parent.get(), parent_path.value(), name)))
    return err(std::string(kEscapes));
  if (present && !dangling) {
    if (S_ISDIR(old.st_mode)) return err(std::string("Atomic write target cannot be a directory"));
    Result<std::string> bytes = read_in(parent.get(), name);
    if (!bytes.ok()) return err("Failed to read the previous file: " + bytes.error());
    // Computed even when nothing is expected, because the result reports it as `previous_sha256`.
    previous = digest_of(bytes.value());
    // The replacement keeps the old file's permission bits: a private or an
    // executable file stays one.
    mode = old.st_mode & 07777;
    keep_mode = true;
  }
  if (expected_sha256 && (!previous || lower(*expected_sha256) != *previous))
    return err(std::string("Atomic write conflict: current SHA-256 does not match expected_sha256"));

  QX_TRY(hex, random_uuid_simple());
  // The temporary file lies in the target's directory because a rename cannot cross file systems.
  // Should the name be taken, O_EXCL makes the open fail and leaves the other file alone.
  const std::string temp = ".qx-production-" + std::to_string(::getpid()) + "-" + hex + ".tmp";
  // Descriptors from an O_PATH directory work for *at calls.
  Fd file(::openat(parent.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return err("Failed to create same-directory temporary file: " + os_error_text(errno));
  // Failures from here up to the rename must return through this, or the temporary file stays
  // behind. The message is built before the call, so errno is read before unlinkat can change it.
  auto fail = [&](std::string message) -> Result<WorkspaceWriteResult> {
    file = Fd();
    ::unlinkat(parent.get(), temp.c_str(), 0);
    return err(std::move(message));
  };
  // The mode given to openat is cut by the umask, so the old bits are set explicitly: 0755 stays
  // 0755. A new file keeps what the umask leaves, for example 0644 under 022.
  if (keep_mode && ::fchmod(file.get(), mode) != 0)
    return fail("Failed to create same-directory temporary file: " + os_error_text(errno));
  if (Result<void> w = write_all(file.get(), content); !w.ok())
    return fail("Failed to write temporary file: " + w.error());
  // The data is flushed ahead of the rename, so that after a crash the name does not lead to a
  // file whose content never reached the disk.
  if (::fsync(file.get()) != 0) return fail("Failed to flush temporary file: " + os_error_text(errno));
  // The first comparison was made before the temporary file was written. Reading the file again
  // turns a change made in between into a conflict, and a removal into a verification failure.
  if (expected_sha256) {
    Result<std::string> now = read_in(parent.get(), name);
    if (!now.ok()) return fail("Pre-replacement verification failed: " + now.error());
    if (digest_of(now.value()) != lower(*expected_sha256))
      return fail("Atomic write conflict: file was modified externally during the write");
  }
  // The name passes from the old file to the new in one step, so a reader opening it finds either
  // the old content or the complete new one.
  if (::renameat(parent.get(), temp.c_str(), parent.get(), name.c_str()) != 0)
    return fail("Atomic replacement failed: " + os_error_text(errno));
  file = Fd();
  // The rename itself reaches the disk with the directory.
  if (Fd d(::openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.get());

  // `parts` come from the resolved target, so a write through a link reports the path of the file
  // it leads to.
  std::string full = parent_path.ok() ? parent_path.value() : join_path(root, parts, parts.size() - 1);
  if (full.empty() || full.back() != '/') full += '/';
  full += name;
  QX_TRY(rel, workspace_relative_path(root, full));
  WorkspaceWriteResult r;
  r.path = std::move(rel);
  r.bytes = content.size();
  // This digest can serve as `expected_sha256` of the caller's next write.
  r.sha256 = digest_of(content);
  r.previous_sha256 = std::move(previous);
  return r;
}


}  // namespace qx
