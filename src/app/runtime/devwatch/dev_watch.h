#pragma once
// Development mode of a project directory: the thread "qx-app-dev-watch"
// watches the project's files and, a quiet time after a change that
// concerns the application, reloads it in place (new plan, old services
// stopped, window settings applied, the page sent to the new start URL).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/launch_plan.h"
#include "app/runtime/fswatch/fswatch.h"
#include "bundle/watch.h"

namespace qx {

struct DevWatchState {
  std::string project_dir;  // canonical
  bool watch_enabled = false;
  std::vector<WatchPattern> watch;
  std::vector<WatchPattern> exclude;
  uint64_t delay = 0;  // milliseconds of quiet before a reload
};

// Whether one notification's paths concern the application (lexical only).
bool dev_watch_should_reload(const DevWatchState& state, const std::vector<std::string>& paths);

// The main window as the reload drives it.
class ReloadWindow {
 public:
  virtual ~ReloadWindow() = default;
  // Title, size, resizable, fullscreen, decorations, shadow and always on
  // top, in this order; false when no main window is open. WebView errors.
  virtual AppResult<bool> apply_settings(const AppJson& config) = 0;
  // Evaluates a script in the main window's page.
  virtual AppResult<void> eval(const std::string& script) = 0;
};

// A line for standard output (false) or standard error (true).
using DevPrinter = std::function<void(bool to_stderr, const std::string& line)>;
DevPrinter standard_dev_printer();

// The patterns, delay and roots from the current plan; the watcher's
// registrations (`registered`) are replaced by the new roots.
AppResult<DevWatchState> watch_project_paths(AppState& state, fswatch::FileWatcher& watcher, WatchRoots& registered);

// The script that sends the page to `target`, reloading when it is already
// there; the target is written as a JSON string.
std::string hot_reload_script(const std::string& target);

// One reload, steps 1 to 9; prints its outcome.
void dev_reload(AppState& state, ReloadWindow& window, const DevPrinter& print);

// The watcher's notifications on their way to the development thread.
class DevWatchChannel {
 public:
  using Item = Result<fswatch::WatchEvent, std::string>;
  enum class Got { Item, Timeout, Closed };
  void push(Item item);
  void close();
  // The next item; with a deadline, Timeout when it passes first.
  Got next(std::optional<std::chrono::steady_clock::time_point> deadline, std::optional<Item>& out);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  bool closed_ = false;
};

// The thread's body: watches, filters, waits out the quiet time, reloads,
// until the channel closes or watching fails. `channel` is the one the
// body's watcher fills (tests close it to end the body).
void dev_watch_thread(AppState& state, ReloadWindow& window, const DevPrinter& print,
                      const std::shared_ptr<DevWatchChannel>& channel);

// Starts the detached thread "qx-app-dev-watch" for the run; the state and
// window live as long as the process.
void start_dev_watch(AppState& state, std::shared_ptr<ReloadWindow> window);

}  // namespace qx
