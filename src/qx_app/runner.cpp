// The application runner's command line: what to run, or which packaging
// and inspection command. Every failure is an AppError, printed on standard
// error with status 1.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/page_wiring.h"
#include "app/desktop_runner.h"
#include "app/desktop_shell.h"
#include "app/launch.h"
#include "appjson/app_error.h"
#include "bundle/bundle_check.h"
#include "bundle/qxr.h"
#include "bundle/trailer.h"
#include "qx_app/packaging.h"
#include "qx_app/role.h"
#include "vm/vm.h"

namespace qx {

namespace {

constexpr const char* kUsage = "Usage: qx_app.exe [run|pack|info|associate|build|bundle-check|export]";

void print(const std::string& text) { write_stdout(text); }

// Builds the whole report in `out` and prints it once, so an archive that cannot be read yields
// its error and no partial report.
AppResult<void> info_command(const std::vector<std::string>& args) {
  if (args.size() < 3) return err(AppError::config("Usage: qx_app.exe info <app.qxr>"));
  const std::string& path = args[2];
  QX_TRY(bundle, read_qxr_file(path));
  const QxrManifest& m = bundle->manifest();
  const AppInfo& app = bundle->app().app;
  std::string out = "QX desktop app QXR\n";
  // The archive's texts are anyone's: none may reach the terminal raw.
  auto line = [&out](std::string_view label, std::string_view value) {
    out.append(label).append(printable_text(value)).push_back('\n');
  };
  // Even the path typed by the user passes through the filter; the sizes and counts below are
  // digits from std::to_string and need none.
  line("Path: ", path);
  out += "Format version: " + std::to_string(m.format_version) + "\n";
  line("QX build version: ", m.qx_version);
  line("Minimum QX version: ", m.qx_min_version);
  line("Application ID: ", app.id);
  line("Application name: ", app.name);
  line("Window title: ", app.title);
  line("Application version: ", app.version);
  line("Run mode: ", app.mode);
  out += "File count: " + std::to_string(bundle->list_resources().size()) + "\n";
  out += "QXR size: " + std::to_string(bundle->archive_size()) + " bytes\n";
  out += "Uncompressed size: " + std::to_string(bundle->expanded_size()) + " bytes\n";
  print(out);
  return {};
}

// Compares the last four characters with ASCII case ignored, so `Demo.QXR` passes, and so does a
// bare `.qxr`.
bool ends_with_qxr(const std::string& arg) {
  if (arg.size() < 4) return false;
  std::string tail = arg.substr(arg.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".qxr";
}

// The order of the tests is the rule. The internal launch argument wins over an appended bundle,
// and a bundle wins over the commands, so a bundled program hands even `run` or `info` to its
// application as plain arguments.
AppResult<void> dispatch(const std::vector<std::string>& args) {
  set_desktop_wiring(&wire_page_commands);
  if (args.size() > 1 && args[1] == "--qx-runtime-run-qxr-v1") {
    if (args.size() < 3) return err(AppError::config("Internal QXR launch argument is missing a file path"));
    return run_desktop_app(args[2], script_args(args, 3));
  }
  if (has_appended_bundle(executable_path()))
    return run_desktop_app(std::nullopt, {args.begin() + (args.empty() ? 0 : 1), args.end()});
  if (args.size() < 2) return run_desktop_app(std::nullopt, {});
  const std::string& command = args[1];
  if (command == "run") {
    // `run` alone or `run -- a` names no package, so script arguments are taken from index 2; `run
    // x.qxr a` names one, and they are taken from index 3.
    if (args.size() < 3 || args[2] == "--") return run_desktop_app(std::nullopt, script_args(args, 2));
    return run_desktop_app(args[2], script_args(args, 3));
  }
  if (command == "pack") return pack_command();
  if (command == "info") return info_command(args);
  if (command == "associate") return err(AppError::config("qx_app associate currently only supports Windows"));
  if (command == "build") return build_command();
  if (command == "bundle-check") {
    if (executable_path().empty()) return err(AppError::io("Cannot determine the path of the running executable"));
    std::string out;
    auto report = bundle_check_report(executable_path(), out);
    // Printed before the result is returned, so report text gathered in `out` is shown even when
    // the check fails.
    print(out);
    return report;
  }
  if (command == "export") {
    print("qx_app export: platform export support will be added later; target platform: " +
          (args.size() > 2 ? args[2] : std::string("current")) + "\n");
    return {};
  }
  // Tried after the command names: `x.qxr a` acts like `run x.qxr a`, with the arguments one index
  // earlier because `run` is absent.
  if (ends_with_qxr(command)) return run_desktop_app(command, script_args(args, 2));
  return err(AppError::config("Unknown command: " + command + "\n" + kUsage));
}

}  // namespace

int run_application_runner(const std::vector<std::string>& args) {
  auto result = dispatch(args);
  // Flushed before the error is written, so earlier output comes first when both streams share a
  // terminal.
  flush_stdout();
  if (!result.ok()) {
    // An error may quote the application's own texts.
    const std::string text = printable_text(result.error().display(), true) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace qx
