#pragma once
// A directory watcher over inotify: one thread per watcher, which polls the
// inotify descriptor and a stop eventfd and hands every notification to the
// callback on that thread. Recursion is ours: each directory found, created
// or moved in under a recursive root gets its own watch, and a new directory
// is scanned once it is watched, so entries made before the watch are still
// reported (as creations).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "value/result.h"

namespace qx::fswatch {

enum class EventKind : uint8_t { Create, Modify, Remove, Rename, Other };
std::string_view event_kind_name(EventKind kind);

// One notification: a rename carries the old and the new path when both lie
// under a watched directory, else the one it knows.
struct WatchEvent {
  EventKind kind;
  std::vector<std::string> paths;
};

// Called on the watcher's thread with a notification or the text of a
// failure (a read error); never with the watcher's lock held.
using WatchCallback = std::function<void(Result<WatchEvent, std::string>)>;

class FileWatcher {
 public:
  // The system's text on failure (such as the per-user instance limit).
  static Result<std::unique_ptr<FileWatcher>, std::string> create(WatchCallback callback);
  // Stops the thread and closes the descriptors; never from the callback.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches a directory (paths are used as given: notifications name
  // entries under this text); with recursive, every directory below it too.
  // A directory already watched keeps recursion when either asks for it.
  Result<void, std::string> watch(const std::string& dir, bool recursive);
  // Drops a root and the watches no other root needs; an unknown root is an
  // error.
  Result<void, std::string> unwatch(const std::string& dir);
  // The roots, for tests and the development watcher.
  std::vector<std::pair<std::string, bool>> roots() const;
  // How many directories have a watch.
  size_t watch_count() const;

 private:
  FileWatcher(int inotify_fd, int stop_fd, WatchCallback callback);
  struct Watched {
    std::string path;
    bool recursive;  // its new subdirectories get watches
  };
  void run();
  // Watches `dir` (and, when recursive, its subdirectories); with
  // `report`, the entries found are pushed as creations. Lock held.
  Result<void, std::string> add_tree(const std::string& dir, bool recursive, std::vector<WatchEvent>* report);
  Result<int, std::string> add_one(const std::string& dir, bool recursive);
  // Drops the watches at and under `dir` that no root needs; `gone`: all
  // of them but roots (the tree was moved away).
  void forget_under(const std::string& dir, bool gone = false);
  void rename_under(const std::string& from, const std::string& to);
  bool needed(const std::string& path, bool& recursive) const;
  void deliver(std::vector<WatchEvent>& events);

  const int fd_;
  const int stop_fd_;
  WatchCallback callback_;
  mutable std::mutex mutex_;
  std::map<int, Watched> by_wd_;
  std::map<std::string, bool> roots_;
  std::thread thread_;
};

}  // namespace qx::fswatch
