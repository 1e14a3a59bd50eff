#include "qx_app/script_run.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace qx {

Result<void> run_script_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err("Script file not found: " + path);
  return err("Running scripts is not available in this build");
}

}  // namespace qx
