/*
 * Copies and deletes directory trees with direct POSIX calls. A copy first resolves both ends to
 * canonical paths, so that a target inside its source is refused, then recurses by path with a set
 * of the directories it is currently inside, which turns a link loop into an error. A removal
 * recurses through open directory descriptors instead, each step relative to a directory already
 * held open. Both stop at the first failure and leave the work done so far in place.
 */
#include "libs/files/fs_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "libs/files/fs_io.h"
#include "value/path.h"

namespace qx {

namespace {

using DirId = std::pair<dev_t, ino_t>;

std::string copy_failed(const std::string& source, const std::string& target, const std::string& why) {
  return "Copying `" + display_path(source) + "` to `" + display_path(target) + "` failed: " + why;
}

std::optional<std::string> canonical(const std::string& path) {
  // With a null buffer realpath allocates the result, so it must be freed here. A path that does
  // not exist gives nullopt.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// The canonical form of a path that may not exist yet: the nearest existing
// ancestor made canonical, with the rest of the path after it.
std::optional<std::string> canonical_target(const std::string& path) {
  // With only "/a/b" existing, "/a/b/c/d" collects "d", then "c"; joined in reverse after the real
  // form of "/a/b", they keep their order.
  std::string head = path;
  std::vector<std::string> rest;
  for (;;) {
    if (std::optional<std::string> c = canonical(head.empty() ? std::string(".") : head)) {
      std::string out = *c;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out = join_path(out, *it);
      return normalize_path(out);
    }
    if (head.empty() || head == "/") return std::nullopt;
    std::string h = head;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    const size_t slash = h.rfind('/');
    rest.push_back(slash == std::string::npos ? h : h.substr(slash + 1));
    // "/new" must leave "/", because an empty head stands for the current directory.
    head = slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : h.substr(0, slash);
  }
}

bool inside_or_same(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  // The character after the prefix decides: "/a/bc" starts with "/a/b" but is not inside it.
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (dir == "/" || path[dir.size()] == '/');
}

// Content and permission bits of one file, replacing a file at `target`.
Result<void> copy_file(const std::string& source, const std::string& target) {
  Result<Fd> in = open_file(source, O_RDONLY);
  if (!in) return err(std::move(in).error());
  struct stat st {};
  if (::fstat(in.value().get(), &st) != 0) return err(fs_error_text(errno));
  // Must precede the open below: O_TRUNC on another hard link to the source would empty it before
  // it is read.
  if (std::optional<struct stat> t = stat_path(target); t && t->st_dev == st.st_dev && t->st_ino == st.st_ino)
    return err(std::string("the source and the target are the same file"));
  Result<Fd> out = open_file(target, O_WRONLY | O_CREAT | O_TRUNC);
  if (!out) return err(std::move(out).error());
  const int from = in.value().get(), to = out.value().get();
  // In the kernel, without a trip through a buffer of ours.
  for (;;) {
    // Null offsets use and advance both file positions, so short counts just continue, and
    // sendfile can take over at the same place.
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return err(fs_error_text(errno));
    for (;;) {  // across file systems where the call is refused
      const ssize_t m = ::sendfile(to, from, nullptr, size_t{1} << 30);
      if (m > 0) continue;
      if (m == 0) break;
      if (errno == EINTR) continue;
      return err(fs_error_text(errno));
    }
    break;
  }
  // Set explicitly because the umask limits a new file's mode and an existing target keeps its old
  // one.
  if (::fchmod(to, st.st_mode & 07777) != 0) return err(fs_error_text(errno));
  return {};
}

Result<void> copy_tree(const std::string& source, const std::string& target, std::set<DirId>& on_path) {
  const std::optional<struct stat> st = stat_path(source);
  if (st && S_ISDIR(st->st_mode)) {
    // A link back to a directory on the way down would recurse without end.
    const DirId id{st->st_dev, st->st_ino};
    // The set holds only the directories between the start and this one, not all those visited.
    if (!on_path.insert(id).second) return err(copy_failed(source, target, fs_error_text(ELOOP)));
    if (Result<void> made = create_dir_all(target); !made)
      return err("Creating target directory `" + display_path(target) + "` failed: " + made.error());
    Result<std::vector<std::string>, DirFault> names = directory_names(source);
    if (!names) {
      const DirFault& f = names.error();
      return err(f.entry ? "Failed to read directory entry: " + f.text
                         : "Reading source directory `" + display_path(source) + "` failed: " + f.text);
    }
    for (const std::string& name : names.value())
      QX_TRY_VOID(copy_tree(join_path(source, name), join_path(target, name), on_path));
    // Lets two sibling links to one directory both be copied. The error returns skip this, which
    // is harmless as they end the whole copy.
    on_path.erase(id);
    return {};
  }
  if (const std::string parent = parent_directory(target); !parent.empty()) {
    if (Result<void> made = create_dir_all(parent); !made)
      return err("Creating target directory `" + display_path(parent) + "` failed: " + made.error());
  }
  if (Result<void> copied = copy_file(source, target); !copied) return err(copy_failed(source, target, copied.error()));
  return {};
}

// Empties the directory open at `fd`, never following a link.
Result<void> remove_entries(int fd) {
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int code = errno;
    ::close(fd);
    return err(fs_error_text(code));
  }
  // The listing is finished before anything is deleted, since readdir need not be consistent while
  // entries disappear.
  std::vector<std::pair<std::string, bool>> entries;  // name, a directory by its own type
  for (;;) {
    // Null means both end and error; only an errno cleared beforehand tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) {
        const int code = errno;
        ::closedir(dir);
        return err(fs_error_text(code));
      }
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report no type, so the entry itself is examined, without following a link.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(name, is_dir);
  }
  Result<void> result;
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) {
      // O_NOFOLLOW: a directory swapped for a link since the listing is not entered.
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        // The call takes over `sub` and closes it on every path.
        if (Result<void> r = remove_entries(sub); !r) {
          result = std::move(r);
          break;
        }
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) continue;
      } else if (errno != ENOTDIR && errno != ELOOP) {
        // ENOTDIR and ELOOP do not end here: the name is no longer a directory, and the plain
        // unlink below handles it.
        result = err(fs_error_text(errno));
        break;
      }
    }
    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      result = err(fs_error_text(errno));
      break;
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

Result<void> copy_dir_recursive(const std::string& source, const std::string& target) {
  if (std::optional<struct stat> st = stat_path(source); st && S_ISDIR(st->st_mode)) {
    // Compared as canonical paths so that links cannot hide the nesting. Copying "/a" to "/a/b"
    // would otherwise list the new "b" and copy it to "/a/b/b", and so on without end.
    const std::optional<std::string> from = canonical(source);
    const std::optional<std::string> to = canonical_target(target);
    if (from && to && inside_or_same(*to, *from))
      return err(copy_failed(source, target, "the target lies inside the source directory"));
  }
  std::set<DirId> on_path;
  return copy_tree(source, target, on_path);
}

Result<void> remove_tree(const std::string& path) {
  const std::optional<struct stat> st = lstat_path(path);
  if (!st) return err(fs_error_text(errno));
  if (!S_ISDIR(st->st_mode)) {
    if (::unlink(path.c_str()) != 0) return err(fs_error_text(errno));
    return {};
  }
  // If a link replaced the directory after the lstat, this fails instead of emptying the link's
  // destination.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(fs_error_text(errno));
  QX_TRY_VOID(remove_entries(fd));
  if (::rmdir(path.c_str()) != 0) return err(fs_error_text(errno));
  return {};
}

}  // namespace qx
