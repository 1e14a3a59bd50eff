#include "app/desktop_runner.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app/desktop_shell.h"
#include "app/launch.h"
#include "vm/vm.h"

namespace qx {

AppResult<void> run_desktop_app(const std::optional<std::string>& target, std::vector<std::string> args) {
  // Line-buffered from here on: a reader on a pipe sees the report, and what
  // the application's scripts print, while the application runs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  LaunchHost host = system_launch_host();
  ResolvedLaunch launch = resolve_launch(target, std::move(args), host);
  write_stdout(startup_report(launch.plan));
  flush_stdout();
  auto url = start_url(launch.plan);
  if (!url.ok()) {
    // Releasing the plan stops what its preparation started.
    launch.plan.stop_services();
    return err(std::move(url).error());
  }
  AppJson config = launch.plan.config;
  std::string title = config.app.title;
  auto state = std::make_unique<AppState>(std::move(launch.plan), launch.dev_project);
  auto status = run_desktop_shell(std::move(state), url.value(), title, config);
  if (!status.ok()) return err(std::move(status).error());
  // The web views' threads still run: leave without the static destructors.
  flush_stdout();
  std::fflush(stderr);
  ::_exit(status.value());
}

}  // namespace qx
