#pragma once
// The launch plan: what the desktop runner shows (resources, configuration,
// arguments, the services its preparation started, or the error page that
// replaces it), the state that holds it for the run, and the loaders that
// turn a project directory into one.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/poison_mutex.h"
#include "app/runtime.h"
#include "appjson/app_error.h"
#include "appjson/app_json.h"
#include "bundle/vfs.h"
#include "url/url.h"

namespace qx {

// Owner of a temporary directory; the last holder removes it, ignoring a
// failed removal. A guard without a path (resources that are already a
// directory) removes nothing.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::optional<std::string> path) : path_(std::move(path)) {}
  ~TempDirGuard();
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  const std::optional<std::string>& path() const { return path_; }

 private:
  std::optional<std::string> path_;
};

struct LocalService {
  std::optional<std::string> url;  // absent when server.qx ran outside server mode
  std::shared_ptr<TempDirGuard> dir;
};

class AppVm;

class LaunchPlan {
 public:
  LaunchPlan(Vfs vfs, std::string project_dir, AppJson config, ResourceOrigin origin)
      : vfs(std::move(vfs)), config(std::move(config)), project_dir(std::move(project_dir)), origin(origin) {}
  LaunchPlan(LaunchPlan&& other) noexcept;
  LaunchPlan& operator=(LaunchPlan&& other) noexcept;
  LaunchPlan(const LaunchPlan&) = delete;
  LaunchPlan& operator=(const LaunchPlan&) = delete;
  // The services first; then the fields, in the reverse of their
  // declaration: project_dir, args, config, vfs, app_vm, app_vm_dir, ...
  ~LaunchPlan() { stop_services(); }

  // Renders the error page with the message; both replace earlier values,
  // every other field stays.
  void set_startup_error(std::string message);
  // Stops the App VM worker (it answers what is queued first), then lets the
  // local service go; the last holder of a copy's guard removes the copy. A
  // second call finds nothing and does nothing.
  void stop_services();

  std::optional<std::string> startup_error;
  std::optional<std::string> error_page_html;
  std::optional<LocalService> local_service;
  std::shared_ptr<TempDirGuard> app_vm_dir;  // only ever set together with app_vm
  std::shared_ptr<AppVm> app_vm;
  Vfs vfs;
  AppJson config;
  std::vector<std::string> args;
  std::string project_dir;
  ResourceOrigin origin;
};

// The plan of the whole run. `dev_project` is written once, at creation, and
// read without the lock.
struct AppState {
  AppState(LaunchPlan plan, bool dev_project) : plan(std::move(plan)), dev_project(dev_project) {}
  PoisonMutex<LaunchPlan> plan;
  const bool dev_project;
};

inline AppResult<PoisonMutex<LaunchPlan>::Guard> lock_runtime_state(AppState& state) {
  return lock_runtime_state(state.plan);
}

// The URL of the application's entry by its run mode; Config errors.
AppResult<UrlRecord> entry_url(const LaunchPlan& plan);
// The error page when the plan carries one, else the entry.
AppResult<UrlRecord> start_url(const LaunchPlan& plan);

// The error plan of a project directory: its resources, the error window.
LaunchPlan error_launch_plan(const std::string& dir, std::string message);
// The same, keeping the window and development settings of `previous`, so a
// broken app.json keeps the window size and keeps being watched.
LaunchPlan error_launch_plan_keep_window(const std::string& dir, std::string message, const AppJson& previous);

// The prepared plan of a project directory, or its error plan; never fails.
LaunchPlan load_project(const std::string& dir);
LaunchPlan load_project_with_window(const std::string& dir, const std::optional<AppJson>& previous);

// Completes a plan before any window exists: runs server.qx when the
// resources hold it, starts the App VM worker for app.main, checks the entry
// URL. Every failure becomes the startup error; a copy made by a failing
// step is removed by it.
LaunchPlan prepare_launch(LaunchPlan plan);

}  // namespace qx
