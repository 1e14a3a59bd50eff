#include "app/desktop_runner.h"

#include <cstdio>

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
  // Releasing the plan stops what its preparation started.
  launch.plan.stop_services();
  if (!url.ok()) return err(std::move(url).error());
  return err(AppError::desktop("the desktop shell is not built yet"));
}

}  // namespace qx
