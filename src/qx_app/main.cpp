// Program entry: picks the role of the executable, then runs the language command line
// or the application runner.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "extensions/qx_runtime.h"
#include "libs/libs.h"
#include "net/net_module.h"
#include "qx_app/cli.h"
#include "qx_app/role.h"
#include "vm/regex.h"
#include "web/web_runtime.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Regex literals are checked when they are compiled, so a bad pattern is a compile error.
  qx::set_regex_builder(&qx::make_regex_value);
  qx::register_library_modules();
  qx::register_extension_runtime();
  // A write to a child that has exited fails with EPIPE instead of ending
  // the runtime; our own standard output closing still ends it (vm/vm.h).
  std::signal(SIGPIPE, SIG_IGN);
  // Only pointers: the I/O runtime starts with the first network operation.
  qx::install_net_entry_points();
  qx::install_web_entry_points();
  if (qx::runs_as_application_runner()) {
    return qx::run_application_runner(args);
  }
  return qx::run_language_command_line(args);
}
