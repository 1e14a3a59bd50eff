/*
 * Keeps a running application in step with its project directory. The file watcher's callback
 * pushes notifications into a DevWatchChannel; dev_watch_thread takes them out, asks
 * dev_watch_should_reload whether they matter, waits for a quiet spell and calls dev_reload. After
 * each reload watch_project_paths runs again, because the new configuration may name other files.
 * The launch plan is the shared state: it is read and replaced under its lock, which is released
 * before the project is loaded, the watcher changed or the window driven.
 */
#include "app/runtime/devwatch/dev_watch.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "appjson/app_json.h"
#include "bundle/pack.h"
#include "net/web_hooks.h"
#include "value/path.h"

namespace qx {

namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives an empty list.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) out.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// The project-relative resource path of a notification's path, or nothing
// when it does not lie strictly inside the project.
std::optional<std::string> project_relative(const DevWatchState& state, const std::string& path) {
  // A relative path counts from the project directory. Everything here works on the text alone, so
  // a file that has just been deleted can still be placed.
  std::string absolute = !path.empty() && path[0] == '/' ? path : state.project_dir + "/" + path;
  std::vector<std::string> normal;
  for (std::string& c : components(absolute)) {
    if (c == ".") continue;
    if (c == "..") {
      // A ".." with nothing left to remove would climb above the root, so the path is refused.
      if (normal.empty()) return std::nullopt;
      normal.pop_back();
      continue;
    }
    normal.push_back(std::move(c));
  }
  const std::vector<std::string> root = components(state.project_dir);
  // Comparing whole components keeps "/work/app2/x" out of the project "/work/app", which a plain
  // string prefix would let in.
  if (normal.size() < root.size() || !std::equal(root.begin(), root.end(), normal.begin())) return std::nullopt;
  std::string rest;
  for (size_t i = root.size(); i < normal.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += normal[i];
  }
  auto relative = to_bundle_path(rest);
  if (!relative.ok()) return std::nullopt;
  return std::move(relative).value();
}

bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// "/a/b" gives "/a" and "/a" gives "/". The root and a name without a slash have no parent, which
// is what ends the climb in add_pattern_root.
std::optional<std::string> parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || path == "/") return std::nullopt;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The watch pattern list of a plan (watching enabled).
std::vector<std::string> watch_pattern_list(const LaunchPlan& plan) {
  const AppJson& c = plan.config;
  std::vector<std::string> list;
  for (const std::string& r : c.resources) push_unique_path(list, r);
  push_unique_path(list, "app.json");
  if (c.app.mode == "static") push_unique_path(list, c.app.entry);
  if (c.app.main.kind == AppMain::Kind::Auto) push_unique_path(list, "main.qx");
  if (c.app.main.kind == AppMain::Kind::Path) push_unique_path(list, c.app.main.path);
  // One sign is enough: server mode, the file being in the plan's resources, or a resource entry
  // of exactly that name. The last works from the configuration alone, so the file need not exist
  // yet.
  bool server = c.app.mode == "server" || plan.vfs.exists("server.qx");
  for (const std::string& r : c.resources) server = server || to_forward_slashes(r) == "server.qx";
  if (server) push_unique_path(list, "server.qx");
  if (c.app.icon) push_unique_path(list, *c.app.icon);
  return list;
}

// A missing directory cannot be watched, so this climbs to the nearest existing ancestor. With
// base "assets/img" and only "assets" on disk, the root becomes "assets", where the creation of
// "img" will be noticed.
void add_pattern_root(WatchRoots& roots, const std::string& project, const std::string& raw) {
  const std::string pattern = to_forward_slashes(raw);
  if (pattern.empty()) return;
  const std::string base = glob_base_dir(pattern);
  std::string candidate = base == "." ? project : project + "/" + base;
  // Settled before the climb, from the base as the pattern names it: an existing directory or a
  // "**" segment asks for recursion, and an ancestor reached later inherits the answer.
  bool recursive = is_directory(candidate);
  for (const std::string& seg : components(pattern)) recursive = recursive || seg == "**";
  for (;;) {
    if (exists(candidate)) {
      // Only directories are registered, so a pattern naming a single file watches the directory
      // that holds it.
      std::optional<std::string> root = is_regular(candidate) ? parent(candidate) : std::optional(candidate);
      if (!root) return;
      add_watch_root(roots, *root, *root == project ? false : recursive);
      return;
    }
    // Reached only when the project directory itself does not exist at this moment; it is the
    // upper bound of the climb.
    if (candidate == project) {
      add_watch_root(roots, project, false);
      return;
    }
    auto up = parent(candidate);
    if (!up) return;
    candidate = *up;
  }
}

void print_stop(const DevPrinter& print, const AppError& e) {
  print(true, "Development-mode file watcher stopped: " + e.display() + "\n");
}

}  // namespace

bool dev_watch_should_reload(const DevWatchState& state, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    auto relative = project_relative(state, path);
    if (!relative) continue;
    // Tested before watch_enabled and the exclude list, so an edit of the configuration reloads
    // even with watching switched off.
    if (*relative == "app.json") return true;
    if (!state.watch_enabled) continue;
    bool wanted = false;
    for (const WatchPattern& p : state.watch) {
      const std::string& b = p.base;
      // A path is wanted when the pattern matches it or when it is the pattern's base or lies
      // below it. Base "assets" takes "assets/a.txt", since the byte at index 6 is '/', but not
      // "assets2/a.txt"; base "." takes everything.
      wanted = p.matches(*relative) || b == "." || b == *relative ||
               (relative->size() > b.size() && relative->compare(0, b.size(), b) == 0 && (*relative)[b.size()] == '/');
      if (wanted) break;
    }
    if (!wanted) continue;
    // Excludes count by match alone, not by base. An excluded path does not settle the answer: the
    // remaining paths of the notification are still tried.
    bool excluded = false;
    for (const WatchPattern& p : state.exclude) excluded = excluded || p.matches(*relative);
    if (!excluded) return true;
  }
  return false;
}

DevPrinter standard_dev_printer() {
  return [](bool to_stderr, const std::string& line) {
    std::FILE* f = to_stderr ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), f);
    // Flushed at once, because standard output is fully buffered when it goes to a pipe or file.
    std::fflush(f);
  };
}

AppResult<DevWatchState> watch_project_paths(AppState& app_state, fswatch::FileWatcher& watcher,
                                             WatchRoots& registered) {
  // All that depends on the plan is worked out in locals first, so a bad pattern or a missing
  // directory returns before the watcher is touched.
  DevWatchState state;
  WatchRoots roots;
  {
    auto plan = lock_runtime_state(app_state);
    if (!plan.ok()) return err(std::move(plan).error());
    const LaunchPlan& p = **plan;
    char buf[PATH_MAX];
    // Links are resolved once here. The roots are built from this string, so the paths the watcher
    // reports begin with it and project_relative can compare by text.
    if (::realpath(p.project_dir.c_str(), buf) == nullptr) return err(AppError::os(errno));
    state.project_dir = buf;
    if (!is_directory(state.project_dir))
      return err(AppError::config("project directory does not exist: " + p.project_dir));
    // Only a plan served from a directory has source files to follow. Otherwise the pattern list
    // stays empty and just the project directory is watched, which is enough to see app.json
    // change.
    state.watch_enabled = p.config.dev.watch && std::holds_alternative<DirectorySource>(p.vfs.source());
    state.delay = p.config.dev.delay;
    std::vector<std::string> patterns;
    if (state.watch_enabled) patterns = watch_pattern_list(p);
    auto watch = compile_resource_globs(state.project_dir, patterns);
    if (!watch.ok()) return err(std::move(watch).error());
    auto exclude = compile_resource_globs(state.project_dir, p.config.exclude);
    if (!exclude.ok()) return err(std::move(exclude).error());
    state.watch = std::move(watch).value();
    state.exclude = std::move(exclude).value();
    add_watch_root(roots, state.project_dir, false);
    for (const std::string& pattern : patterns) add_pattern_root(roots, state.project_dir, pattern);
  }
  // Old roots go before new ones are added, so a directory in both lists is not dropped again
  // afterwards. `registered` is updated only once every watch has succeeded; the thread ends on a
  // failure.
  for (const auto& [dir, recursive] : registered) (void)watcher.unwatch(dir);
  for (const auto& [dir, recursive] : roots) {
    if (auto watched = watcher.watch(dir, recursive); !watched.ok())
      return err(AppError::runtime("failed to watch `" + display_path(dir) + "`: " + watched.error()));
  }
  registered = std::move(roots);
  return state;
}

// The target is made absolute first, so both sides of the comparison have the browser's normal
// form. An unchanged address needs reload(), since replace() to the same address with a fragment
// would only scroll; replace() adds no history entry.
std::string hot_reload_script(const std::string& target) {
  std::string json;
  append_json_string(json, target);
  return "(function () { var target = new URL(" + json +
         ", window.location.href).href; if (target === window.location.href) { window.location.reload(); } "
         "else { window.location.replace(target); } })();";
}

void dev_reload(AppState& state, ReloadWindow& window, const DevPrinter& print) {
  auto failed = [&](const AppError& e) { print(true, "Development-mode hot reload failed: " + e.display() + "\n"); };
  std::string dir;
  AppJson config;
  std::vector<std::string> args;
  {
    auto plan = lock_runtime_state(state);
    if (!plan.ok()) return failed(plan.error());
    // Copies are taken so that the lock is not held during the slow loading below, when requests
    // still need the current plan.
    dir = (*plan)->project_dir;
    config = (*plan)->config;
    args = (*plan)->args;
  }
  const std::string app_json = dir + "/app.json";
  // Checked before anything is stopped, so a refused change leaves the running application as it
  // was. A file that fails to load is not reported here; the load below deals with it.
  if (auto loaded = load_app_json(app_json); loaded.ok() && loaded->window.transparent != config.window.transparent)
    return failed(AppError::config(
        "window.transparent can only be applied when creating the window; restart qx_app after changing it"));
  if (auto stop = web_service_hooks().stop_services) {
    if (auto stopped = stop(); !stopped.ok()) return failed(AppError::runtime(stopped.error()));
  }
  LaunchPlan fresh = is_regular(app_json)
                         ? load_project_with_window(dir, config)
                         : error_launch_plan_keep_window(dir, "app.json does not exist: " + app_json, config);
  // The arguments belong to this run, not to the project on disk, so they are carried over to the
  // new plan.
  fresh.args = std::move(args);
  // The start URL and the two copies below are taken while `fresh` still holds its contents; it is
  // moved into the shared state next. A URL error returns with the old plan still in place.
  auto url = start_url(fresh);
  if (!url.ok()) return failed(url.error());
  AppJson new_config = fresh.config;
  std::optional<std::string> startup_error = fresh.startup_error;
  {
    auto plan = lock_runtime_state(state);
    if (!plan.ok()) return failed(plan.error());
    // The old plan goes while the lock is held: its worker is joined and its
    // copies removed before anyone sees the new one half-made.
    LaunchPlan old(std::move(**plan));
    **plan = std::move(fresh);
  }
  auto applied = window.apply_settings(new_config);
  if (!applied.ok()) return failed(applied.error());
  // False means no main window is open: there is no page to send anywhere, yet the new plan is in
  // force and the reload counts as complete.
  if (*applied) {
    if (auto evaluated = window.eval(hot_reload_script(serialize_url(*url))); !evaluated.ok())
      return failed(evaluated.error());
  }
  if (startup_error)
    print(false, "development-mode hot reload opened the error page: " + *startup_error + "\n");
  else
    print(false, "Development-mode hot reload complete\n");
}

void DevWatchChannel::push(Item item) {
  std::lock_guard lock(mutex_);
  // Items arriving after close() are dropped, while those already queued stay and next() hands
  // them out before it reports Closed.
  if (closed_) return;
  items_.push_back(std::move(item));
  changed_.notify_all();
}

void DevWatchChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

DevWatchChannel::Got DevWatchChannel::next(std::optional<std::chrono::steady_clock::time_point> deadline,
                                           std::optional<Item>& out) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !items_.empty() || closed_; };
  if (deadline) {
    // The wait returns the condition's value, so an item that is present when the deadline passes
    // is still delivered rather than reported as a timeout.
    if (!changed_.wait_until(lock, *deadline, ready)) return Got::Timeout;
  } else {
    changed_.wait(lock, ready);
  }
  if (items_.empty()) return Got::Closed;
  out.emplace(std::move(items_.front()));
  items_.pop_front();
  return Got::Item;
}

void dev_watch_thread(AppState& state, ReloadWindow& window, const DevPrinter& print,
                      const std::shared_ptr<DevWatchChannel>& channel) {
  // The callback owns a share of the channel, so the channel stays alive for as long as the
  // watcher's thread can push into it.
  auto watcher = fswatch::FileWatcher::create([channel](DevWatchChannel::Item item) { channel->push(std::move(item)); });
  if (!watcher.ok()) return print_stop(print, AppError::runtime("Failed to create file watcher: " + watcher.error()));
  WatchRoots registered;
  auto spec = watch_project_paths(state, **watcher, registered);
  if (!spec.ok()) return print_stop(print, spec.error());
  auto report_error = [&](const std::string& e) { print(true, "File-watch event error: " + e + "\n"); };
  for (;;) {
    std::optional<DevWatchChannel::Item> item;
    if (channel->next(std::nullopt, item) == DevWatchChannel::Got::Closed)
      return print_stop(print, AppError::runtime("File-watch event channel has closed"));
    if (!item->ok()) {
      report_error(item->error());
      continue;
    }
    if (!dev_watch_should_reload(*spec, (*item)->paths)) continue;
    if (spec->delay > 0) {
      // Any item, wanted or not, starts the quiet time again.
      for (;;) {
        // A delay past any clock's range waits for the next item alone.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        // 2^40 milliseconds is about 35 years, or 1.1e18 nanoseconds, which still fits a signed
        // 64-bit clock. With a delay of 500, changes at 0 and 300 ms lead to one reload at 800 ms.
        if (spec->delay < (uint64_t(1) << 40))
          deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(spec->delay);
        std::optional<DevWatchChannel::Item> next;
        // Closed ends the wait just as Timeout does: the change already accepted is still
        // reloaded, and the outer loop then sees the closed channel.
        if (channel->next(deadline, next) != DevWatchChannel::Got::Item) break;
        if (!next->ok()) report_error(next->error());
      }
    }
    dev_reload(state, window, print);
    spec = watch_project_paths(state, **watcher, registered);
    if (!spec.ok()) return print_stop(print, spec.error());
  }
}

void start_dev_watch(AppState& state, std::shared_ptr<ReloadWindow> window) {
  // The thread is detached, so it shares ownership of the window but holds the state by reference;
  // the state must outlive it.
  std::thread thread([&state, window] {
    pthread_setname_np(pthread_self(), "qx-app-dev-watch");
    auto channel = std::make_shared<DevWatchChannel>();
    dev_watch_thread(state, *window, standard_dev_printer(), channel);
  });
  thread.detach();
}

}  // namespace qx
