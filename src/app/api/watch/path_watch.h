#pragma once
// Pages watching directories: app_watch_path starts a file watcher under an
// identifier the page chose, every notification goes to the calling window
// as "qx://app/watch_path", app_unwatch_path stops one or all.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/commands/dispatcher.h"
#include "app/runtime/fswatch/fswatch.h"

namespace qx {

inline constexpr size_t kMaxPathWatchers = 64;

struct WindowPathWatcher {
  std::unique_ptr<fswatch::FileWatcher> watcher;
  std::string path;  // as the page gave it
};

// The `path_watchers` table. It belongs in the window commands' ApiState;
// until the two meet it keeps its own lock.
struct PathWatchTable {
  std::mutex mutex;
  std::map<std::string, WindowPathWatcher> entries;
};
PathWatchTable& path_watch_table();

// 1 to 128 ASCII letters, digits, '-' or '_'.
bool valid_watch_id(std::string_view id);

// The JSON of WatchPathPayload for one notification: its paths in absolute
// display form (one that cannot be made absolute is left out).
std::string watch_path_payload(const std::string& watch_id, const std::string& root, const fswatch::WatchEvent& event);

void app_watch_path_command(CommandEnv& env, ArgList& args, CommandCall& call);
void app_unwatch_path_command(CommandEnv& env, ArgList& args, CommandCall& call);

}  // namespace qx
