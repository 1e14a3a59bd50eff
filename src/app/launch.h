#pragma once
// Deciding what the desktop runner runs: a .qxr file, a project directory,
// the bundle appended to the executable, a directory with only an
// index.html, or the built-in setup page; and the start-up report.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/launch_plan.h"

namespace qx {

// What the resolution asks of the process, so tests can stand in for it.
struct LaunchHost {
  std::function<AppResult<std::string>()> executable_path;
  std::function<AppResult<std::string>()> current_dir;
  // The payload appended to the executable, or nothing.
  std::function<AppResult<std::optional<std::vector<uint8_t>>>(const std::string&)> read_appended_bundle;
};

// The running process: /proc/self/exe, getcwd, the bundle trailer.
LaunchHost system_launch_host();

struct ResolvedLaunch {
  LaunchPlan plan;
  bool dev_project = false;
};

// Never fails: an error while choosing or preparing the application gives
// the error plan (built-in page, the given arguments dropped).
ResolvedLaunch resolve_launch(const std::optional<std::string>& target, std::vector<std::string> args,
                              LaunchHost& host);

// The setup page of a directory that holds neither app.json nor index.html.
AppJson setup_page_config();
inline constexpr const char* kSetupPageName = "__qx_starter__/index.html";
LaunchPlan setup_launch_plan(const std::string& cwd);

// The report's lines, each ending in '\n'; every text of the application
// in them as `printable_text` gives it.
std::string startup_report(const LaunchPlan& plan);

// `text` for a terminal: control characters (U+0000 to U+001F, U+007F to
// U+009F) as \xNN or \u00NN, so a name cannot send escape sequences; with
// `keep_lines` a line break stays one.
std::string printable_text(std::string_view text, bool keep_lines = false);

// The arguments from `start` on, one leading "--" skipped.
std::vector<std::string> script_args(const std::vector<std::string>& args, size_t start);

}  // namespace qx
