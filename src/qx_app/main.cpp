// Program entry: picks the role of the executable, then runs the language command line
// or the application runner.
#include <cstdio>
#include <string>
#include <vector>

#include "qx_app/cli.h"
#include "qx_app/role.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (qx::runs_as_application_runner()) {
    return qx::run_application_runner(args);
  }
  qx::run_language_command_line(args);
  return 0;
}
