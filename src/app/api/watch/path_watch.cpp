/*
 * Starts and stops directory watchers for pages, kept in one process-wide table under the ids the
 * pages choose. The watch command checks the directory, creates a watcher whose callback sends
 * JSON to the calling window, starts it, and only then stores it under the table's mutex. Until it
 * is stored the command alone owns the watcher, so an early return destroys it. The unwatch
 * command moves entries out under the same mutex and destroys them after letting it go.
 */
#include "app/api/watch/path_watch.h"

#include <sys/stat.h>

#include <vector>

#include "app/commands/ipc_json.h"
#include "value/json.h"

namespace qx {

PathWatchTable& path_watch_table() {
  // Lives for the process: watchers may still deliver while it ends.
  static PathWatchTable* table = new PathWatchTable;
  return *table;
}

bool valid_watch_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string watch_path_payload(const std::string& watch_id, const std::string& root, const fswatch::WatchEvent& event) {
  // Written directly, as the JSON writer would: a burst of notifications
  // makes one of these per file.
  std::string out;
  // Only a first guess at the size, with the first path counted twice to leave room for escaping;
  // the string still grows if needed.
  out.reserve(64 + watch_id.size() + root.size() + (event.paths.empty() ? 0 : 2 * event.paths[0].size()));
  out.append("{\"watch_id\":");
  append_json_string(out, watch_id);
  out.append(",\"root\":");
  append_json_string(out, root);
  out.append(",\"kind\":");
  append_json_string(out, fswatch::event_kind_name(event.kind));
  out.append(",\"paths\":[");
  bool first = true;
  for (const std::string& p : event.paths) {
    auto display = absolute_display_path(p);
    if (!display.ok()) continue;
    // The comma depends on what has been written, not on the position: if the first path is
    // skipped, the second must not start with one.
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, *display);
  }
  out.append("]}");
  return out;
}

void app_watch_path_command(CommandEnv&, ArgList& args, CommandCall& call) {
  const std::string& watch_id = args.text(0);
  const std::string& path = args.text(1);
  const bool recursive = args.boolean(2);
  // stat follows symbolic links, so a link to a directory is accepted.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return call.responder.fail("Watch path does not exist");
  if (!S_ISDIR(st.st_mode)) return call.responder.fail("Only directory paths can be watched");
  auto root = absolute_display_path(path);
  if (!root.ok()) return call.responder.fail(std::move(root).error());
  // on_watch_event: errors are dropped; each notification goes to the
  // window that asked, which loses it once it is gone.
  std::shared_ptr<CallingWindow> owner = call.window;
  // The callback outlives this call, so it holds its own copies of the id and root and a share in
  // the window object.
  auto on_watch_event = [owner, watch_id, root = *root](Result<fswatch::WatchEvent, std::string> item) {
    if (!item.ok() || !owner) return;
    owner->dispatch_page_event("qx://app/watch_path", watch_path_payload(watch_id, root, *item));
  };
  auto watcher = fswatch::FileWatcher::create(on_watch_event);
  if (!watcher.ok()) return call.responder.fail("Failed to create file watcher: " + watcher.error());
  // Notifications can start from here on, before the page has its answer.
  if (auto watched = (*watcher)->watch(path, recursive); !watched.ok())
    return call.responder.fail("Failed to watch directory `" + path + "`: " + watched.error());
  if (!valid_watch_id(watch_id))
    return call.responder.fail(
        "watch_id may contain only letters, digits, hyphens, and underscores and cannot exceed 128 characters");
  PathWatchTable& table = path_watch_table();
  std::unique_ptr<fswatch::FileWatcher> replaced;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(watch_id);
    // An id already in use is replaced even when the table is full; the limit applies to new ids
    // only.
    if (it != table.entries.end()) {
      replaced = std::move(it->second.watcher);
      it->second = WindowPathWatcher{std::move(watcher).value(), path};
      // The old watcher stops before the table is let go.
      replaced.reset();
    } else if (table.entries.size() >= kMaxPathWatchers) {
      return call.responder.fail("File watcher count cannot exceed " + std::to_string(kMaxPathWatchers));
    } else {
      table.entries.emplace(watch_id, WindowPathWatcher{std::move(watcher).value(), path});
    }
  }
  call.responder.ok(JsonValue::make_null());
}

void app_unwatch_path_command(CommandEnv&, ArgList& args, CommandCall& call) {
  // No id means every watcher in the table, whichever window started it. An unknown id stops
  // nothing and still answers null.
  const std::optional<std::string>& watch_id = args.optional_text(0);
  PathWatchTable& table = path_watch_table();
  // Declared outside the locked block so that the watchers moved into it survive until the mutex
  // is released.
  std::vector<WindowPathWatcher> taken;
  {
    std::lock_guard lock(table.mutex);
    if (!watch_id) {
      for (auto& [id, entry] : table.entries) taken.push_back(std::move(entry));
      table.entries.clear();
    } else if (auto it = table.entries.find(*watch_id); it != table.entries.end()) {
      taken.push_back(std::move(it->second));
      table.entries.erase(it);
    }
  }
  // Stopped outside the lock: joining a watcher's thread can take a moment.
  taken.clear();
  call.responder.ok(JsonValue::make_null());
}

}  // namespace qx
