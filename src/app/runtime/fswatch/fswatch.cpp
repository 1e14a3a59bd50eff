/*
 * Reports file changes below chosen directories, using inotify and one background thread. The
 * kernel watches a single directory level, so a recursive root is spread over one watch for each
 * subdirectory: roots_ keeps what was asked for, by_wd_ what the kernel was given. watch, unwatch
 * and the thread's run loop change both under mutex_. The loop gathers events in a list and hands
 * them to the callback after releasing the lock.
 */
#include "app/runtime/fswatch/fswatch.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "value/os_error.h"

namespace qx::fswatch {

namespace {

// Reads and opens are not asked for, so serving a file raises no event. IN_ONLYDIR refuses a path
// that has stopped being a directory, and IN_EXCL_UNLINK silences files that are deleted but still
// open.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// The two halves of a move come in one read almost always; when the first
// half ends a read, its partner gets this long to arrive.
constexpr int kMovePartnerMs = 10;
constexpr int kGatherMs = 2;

// Gives "/p" and "/p/" the same key in roots_, so that unwatch finds what watch stored; a lone "/"
// is kept.
std::string trimmed_dir(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Strictly below: "/a/b" is not under itself, and "/a/bc" is not under "/a/b" because the byte
// after the prefix must be '/'.
bool under(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  if (dir != "/") out.append(dir);
  out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

std::string_view event_kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::Create: return "create";
    case EventKind::Modify: return "modify";
    case EventKind::Remove: return "remove";
    case EventKind::Rename: return "rename";
    case EventKind::Other: return "other";
  }
  return "other";
}

Result<std::unique_ptr<FileWatcher>, std::string> FileWatcher::create(WatchCallback callback) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    // Saved first, since close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  std::unique_ptr<FileWatcher> watcher(new FileWatcher(fd, stop, std::move(callback)));
  return watcher;
}

FileWatcher::FileWatcher(int inotify_fd, int stop_fd, WatchCallback callback)
    : fd_(inotify_fd), stop_fd_(stop_fd), callback_(std::move(callback)) {
  // Started in the body, when every member the loop uses has been initialised.
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "qx-fswatch");
}

FileWatcher::~FileWatcher() {
  uint64_t one = 1;
  // The write makes stop_fd_ readable, which wakes the thread from either of its polls. The
  // descriptors are closed only after the join, as the thread uses them until it returns.
  while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(stop_fd_);
}

Result<int, std::string> FileWatcher::add_one(const std::string& dir, bool recursive) {
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) return err(os_error_text(errno));
  // The same directory under another name (a link) keeps one watch: the
  // latest name, recursion when either wants it.
  auto [it, fresh] = by_wd_.try_emplace(wd, Watched{dir, recursive});
  if (!fresh) {
    it->second.recursive = it->second.recursive || recursive;
    it->second.path = dir;
  }
  return wd;
}

Result<void, std::string> FileWatcher::add_tree(const std::string& dir, bool recursive,
                                                std::vector<WatchEvent>* report) {
  // The watch is set before the directory is listed. A file created in between is then seen at
  // least once, perhaps twice; the other order could miss it.
  auto wd = add_one(dir, recursive);
  if (!wd.ok()) return err(std::move(wd).error());
  if (!recursive && report == nullptr) return {};
  DIR* d = ::opendir(dir.c_str());
  // Gone again, or unreadable: its own watch is all it gets.
  if (d == nullptr) return {};
  std::vector<std::string> subdirs;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = join(dir, name);
    // `report` is given when a directory turns up while running: its contents may be older than
    // its watch, so they are announced as created. The initial walk passes null and stays silent.
    if (report) report->push_back({EventKind::Create, {child}});
    if (!recursive) continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not fill in the type. lstat does not follow links, so a link to a
    // parent directory cannot make the walk endless.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) subdirs.push_back(std::move(child));
  }
  ::closedir(d);
  // Descending only after closedir keeps one directory handle open at a time, however deep the
  // tree is.
  for (const std::string& sub : subdirs) {
    auto added = add_tree(sub, true, report);
    // Found at the start, a subdirectory that cannot be watched fails the
    // whole watch; found later, it is simply not seen.
    if (!added.ok() && report == nullptr && ::access(sub.c_str(), F_OK) == 0) return added;
  }
  return {};
}

Result<void, std::string> FileWatcher::watch(const std::string& path, bool recursive) {
  std::string dir = trimmed_dir(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
  std::lock_guard lock(mutex_);
  auto added = add_tree(dir, recursive, nullptr);
  if (!added.ok()) {
    // Removes what the failed walk had added, except watches that an earlier root still needs.
    forget_under(dir);
    return added;
  }
  bool& flag = roots_[dir];
  // Watching a root again can turn recursion on but not off; that takes an unwatch first.
  flag = flag || recursive;
  return {};
}

// A path is needed when it is a root itself or lies below a recursive one. With "/p" recursive and
// "/p/a" not, "/p/a" is still needed recursively because of "/p".
bool FileWatcher::needed(const std::string& path, bool& recursive) const {
  bool found = false;
  recursive = false;
  for (const auto& [root, rec] : roots_) {
    if (root == path) {
      found = true;
      recursive = recursive || rec;
    } else if (rec && under(path, root)) {
      found = true;
      recursive = true;
    }
  }
  return found;
}

void FileWatcher::forget_under(const std::string& dir, bool gone) {
  for (auto it = by_wd_.begin(); it != by_wd_.end();) {
    bool recursive = false;
    const bool inside = it->second.path == dir || under(it->second.path, dir);
    // Moved out of the tree, its names no longer say where it is.
    if (inside && ((gone && !roots_.count(it->second.path)) || !needed(it->second.path, recursive))) {
      ::inotify_rm_watch(fd_, it->first);
      it = by_wd_.erase(it);
    } else {
      // A watch that stays may lose its recursion: once recursive "/p" is unwatched, a plain root
      // "/p/a" goes back to one level.
      if (it->second.path == dir || under(it->second.path, dir)) it->second.recursive = recursive;
      ++it;
    }
  }
}

// A kernel watch follows the directory through a rename, so only the stored names need changing:
// for "/p/a" to "/p/b", "/p/a/x" becomes "/p/b" plus "/x".
void FileWatcher::rename_under(const std::string& from, const std::string& to) {
  for (auto& [wd, w] : by_wd_) {
    if (w.path == from)
      w.path = to;
    else if (under(w.path, from))
      w.path = to + w.path.substr(from.size());
  }
}

Result<void, std::string> FileWatcher::unwatch(const std::string& path) {
  std::string dir = trimmed_dir(path);
  std::lock_guard lock(mutex_);
  if (roots_.erase(dir) == 0) return err(std::string("Path is not watched: ") + dir);
  // The root must already be erased here, since needed() decides from roots_.
  forget_under(dir);
  return {};
}

std::vector<std::pair<std::string, bool>> FileWatcher::roots() const {
  std::lock_guard lock(mutex_);
  return {roots_.begin(), roots_.end()};
}

size_t FileWatcher::watch_count() const {
  std::lock_guard lock(mutex_);
  return by_wd_.size();
}

void FileWatcher::deliver(std::vector<WatchEvent>& events) {
  // Called with mutex_ released, so a callback may use the watcher's own methods without deadlock.
  for (WatchEvent& e : events) callback_(std::move(e));
  events.clear();
}

void FileWatcher::run() {
  alignas(inotify_event) char buf[64 * 1024];
  struct PendingMove {
    uint32_t cookie;
    std::string path;
    bool is_dir;
  };
  std::optional<PendingMove> pending;
  std::vector<WatchEvent> out;
  // A move whose other half never came: out of the watched tree (or in
  // from outside, for a lone arrival).
  auto flush_pending = [&] {
    if (!pending) return;
    out.push_back({EventKind::Rename, {pending->path}});
    if (pending->is_dir) forget_under(pending->path, true);
    pending.reset();
  };
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // The timeout applies only while half a move is waiting for its partner; otherwise the thread
    // sleeps until an event or the stop signal.
    int n = ::poll(fds, 2, pending ? kMovePartnerMs : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      callback_(err(os_error_text(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    if (n == 0) {
      {
        std::lock_guard lock(mutex_);
        flush_pending();
      }
      deliver(out);
      continue;
    }
    ssize_t len = ::read(fd_, buf, sizeof buf);
    if (len < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      callback_(err(os_error_text(errno)));
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      for (ssize_t at = 0; at < len;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // Records vary in length: `len` counts the name with its padding and is 0 when the event
        // concerns the watched directory itself.
        at += ssize_t(sizeof(inotify_event) + ev->len);
        // The kernel dropped events and cannot say which, so each root is reported as changed in
        // some way. This comes before the lookup because such a record belongs to no watch.
        if (ev->mask & IN_Q_OVERFLOW) {
          flush_pending();
          for (const auto& [root, rec] : roots_) out.push_back({EventKind::Other, {root}});
          continue;
        }
        auto it = by_wd_.find(ev->wd);
        // Events queued before a watch was removed can still arrive, and are skipped.
        if (it == by_wd_.end()) continue;
        if (ev->mask & IN_IGNORED) {
          by_wd_.erase(it);
          continue;
        }
        // Copied, because flushing a pending move or adding a tree below may change by_wd_ and the
        // entry with it.
        const std::string dir = it->second.path;
        const bool recursive = it->second.recursive;
        const std::string path = ev->len > 0 ? join(dir, ev->name) : dir;
        const bool is_dir = (ev->mask & IN_ISDIR) != 0;
        // Anything but the matching second half settles the waiting move as one without a partner.
        // So a move still pending at the IN_MOVED_TO branch has the right cookie.
        if (pending && !((ev->mask & IN_MOVED_TO) && ev->cookie == pending->cookie)) flush_pending();
        if (ev->mask & IN_CREATE) {
          out.push_back({EventKind::Create, {path}});
          if (is_dir && recursive) (void)add_tree(path, true, &out);
        } else if (ev->mask & (IN_MODIFY | IN_ATTRIB)) {
          out.push_back({EventKind::Modify, {path}});
        } else if (ev->mask & IN_DELETE) {
          out.push_back({EventKind::Remove, {path}});
        } else if (ev->mask & IN_DELETE_SELF) {
          // A subdirectory's removal is reported by its parent.
          if (roots_.count(path)) out.push_back({EventKind::Remove, {path}});
        } else if (ev->mask & IN_MOVED_FROM) {
          pending = PendingMove{ev->cookie, path, is_dir};
        } else if (ev->mask & IN_MOVED_TO) {
          if (pending) {
            out.push_back({EventKind::Rename, {pending->path, path}});
            // The moved directory's watches are renamed first, then completed if its new parent is
            // recursive, or dropped where no root needs them.
            if (is_dir) {
              rename_under(pending->path, path);
              if (recursive)
                (void)add_tree(path, true, nullptr);
              else
                forget_under(path);
            }
            pending.reset();
          } else {
            out.push_back({EventKind::Rename, {path}});
            if (is_dir && recursive) (void)add_tree(path, true, &out);
          }
        }
      }
    }
    deliver(out);
    // A short read is a trickle (a program writing file after file): a
    // moment's wait lets the kernel queue gather more for the next read, so
    // a burst costs far fewer wake-ups here and in the listener.
    if (size_t(len) < sizeof buf / 2 && !pending) {
      // Only the stop signal is polled, so new file events do not cut the wait short. Below 32 KiB
      // read, half the buffer, the loop pauses 2 ms; a waiting half move skips the pause.
      pollfd stop = {stop_fd_, POLLIN, 0};
      if (::poll(&stop, 1, kGatherMs) > 0) return;
    }
  }
}

}  // namespace qx::fswatch
