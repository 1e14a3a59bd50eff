/*
 * Moves launch plans, releases the services they hold, builds error plans and works out the URL to
 * open first. Loading a project returns a plan in either case: a prepared one, or one whose error
 * page explains why app.json could not be loaded. start_url then lets an error page win over the
 * configured entry. A move hands the local service, the app VM and its temporary directory to the
 * new plan and leaves the old one without them, so stop_services acts on them through one plan.
 */
#include "app/launch_plan.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/app_vm.h"
#include "app/protocol.h"

namespace qx {

// The error_code overload keeps a failed removal from throwing out of the destructor; without a
// path there is nothing to remove.
TempDirGuard::~TempDirGuard() {
  if (!path_) return;
  std::error_code ignored;
  std::filesystem::remove_all(*path_, ignored);
}

// A moved-from optional stays engaged, so std::exchange is what really empties the source's
// local_service.
LaunchPlan::LaunchPlan(LaunchPlan&& other) noexcept
    : startup_error(std::move(other.startup_error)),
      error_page_html(std::move(other.error_page_html)),
      local_service(std::exchange(other.local_service, std::nullopt)),
      app_vm_dir(std::move(other.app_vm_dir)),
      app_vm(std::move(other.app_vm)),
      vfs(std::move(other.vfs)),
      config(std::move(other.config)),
      args(std::move(other.args)),
      project_dir(std::move(other.project_dir)),
      origin(other.origin) {}

LaunchPlan& LaunchPlan::operator=(LaunchPlan&& other) noexcept {
  // Without this test a self-assignment would stop the plan's own services.
  if (this == &other) return *this;
  // The plan being replaced lets its services go before it takes the new ones.
  stop_services();
  startup_error = std::move(other.startup_error);
  error_page_html = std::move(other.error_page_html);
  local_service = std::exchange(other.local_service, std::nullopt);
  app_vm_dir = std::move(other.app_vm_dir);
  app_vm = std::move(other.app_vm);
  vfs = std::move(other.vfs);
  config = std::move(other.config);
  args = std::move(other.args);
  project_dir = std::move(other.project_dir);
  origin = other.origin;
  return *this;
}

void LaunchPlan::set_startup_error(std::string message) {
  // Rendered first, since the next line moves the message away. Both fields are set together:
  // start_url tests the page, startup_report the message.
  error_page_html = render_error_page("QX App failed to start", message);
  startup_error = std::move(message);
}

// Can be called again without effect, as the first call leaves the members empty.
void LaunchPlan::stop_services() {
  if (app_vm) {
    // The locals empty the members before shutdown starts, yet keep the VM and its directory alive
    // until shutdown has returned.
    std::shared_ptr<AppVm> vm = std::move(app_vm);
    std::shared_ptr<TempDirGuard> dir = std::move(app_vm_dir);
    app_vm.reset();
    app_vm_dir.reset();
    vm->shutdown();
  }
  local_service.reset();
}

namespace {

AppResult<UrlRecord> parse_entry(const std::string& text, std::string_view failure_prefix) {
  auto url = parse_url(text);
  if (!url.ok()) return err(AppError::config(std::string(failure_prefix) + url.error()));
  return std::move(url).value();
}

}  // namespace

AppResult<UrlRecord> entry_url(const LaunchPlan& plan) {
  const AppInfo& app = plan.config.app;
  if (app.mode == "server") {
    // The address given by a running local service outranks the configured entry.
    const std::string& text =
        plan.local_service && plan.local_service->url ? *plan.local_service->url : app.entry;
    return parse_entry(text, "Invalid server-mode URL: ");
  }
  if (app.mode == "static") {
    // Resource names carry no leading slash, so "/index.html" is looked up as "index.html".
    std::string_view name = app.entry;
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (!plan.vfs.exists(name)) return err(AppError::config("entry resource does not exist: " + std::string(name)));
    return parse_entry(app_resource_url_text(name), "Invalid static entry URL: ");
  }
  if (app.mode == "remote") {
    QX_TRY(url, parse_entry(app.entry, "Invalid " + app.mode + " entry URL: "));
    if (url.scheme != "http" && url.scheme != "https")
      return err(AppError::config(app.mode + " mode entry must begin with http:// or https://"));
    return url;
  }
  return err(AppError::config("Unknown run mode: " + app.mode));
}

AppResult<UrlRecord> start_url(const LaunchPlan& plan) {
  if (plan.error_page_html) return error_page_url();
  return entry_url(plan);
}

LaunchPlan error_launch_plan(const std::string& dir, std::string message) {
  LaunchPlan plan(Vfs(DirectorySource{dir}), dir, error_page_config(), ResourceOrigin::DevelopmentDirectory);
  plan.set_startup_error(std::move(message));
  return plan;
}

LaunchPlan error_launch_plan_keep_window(const std::string& dir, std::string message, const AppJson& previous) {
  LaunchPlan plan = error_launch_plan(dir, std::move(message));
  // Only the dev and window settings come from the previous configuration; the rest stays that of
  // the error page.
  plan.config.dev = previous.dev;
  plan.config.window = previous.window;
  return plan;
}

LaunchPlan load_project(const std::string& dir) { return load_project_with_window(dir, std::nullopt); }

// The previous configuration matters only when app.json fails to load; after a successful load,
// prepare_launch decides the outcome without it.
LaunchPlan load_project_with_window(const std::string& dir, const std::optional<AppJson>& previous) {
  auto config = load_app_json(dir + "/app.json");
  if (!config.ok()) {
    std::string text = config.error().display();
    return previous ? error_launch_plan_keep_window(dir, std::move(text), *previous)
                    : error_launch_plan(dir, std::move(text));
  }
  LaunchPlan plan(Vfs(DirectorySource{dir}), dir, std::move(config).value(), ResourceOrigin::DevelopmentDirectory);
  return prepare_launch(std::move(plan));
}

}  // namespace qx
