#pragma once
// What the runtime knows about itself and the system it runs on: fixed at
// first use and kept for the process (the first Vm fixes the start time and
// the working directory, so later directory changes are not seen).
#include <cstdint>
#include <string>

namespace qx {

struct SystemInfo {
  std::string version = "1.1.3";
  std::string name = "qx_app";
  std::string os = "linux";
  std::string arch = "x86_64";
  std::string family = "unix";
  std::string exe_name;  // file-name part of exe_path; empty when unknown
  std::string exe_ext;
  std::string lib_ext;
  std::string cwd;
  std::string exe_path;  // display form; empty when unknown
  uint64_t pointer_width = 64;
  uint64_t threads = 1;
  bool debug = false;
};

const SystemInfo& system_info();
// The process's directory at first use, in display form; empty when unreadable.
const std::string& working_directory();
// unix_time_secs at first use.
uint64_t process_start_time();
// The processors this process may run on (its affinity mask); at least 1.
uint64_t available_threads();
// Whole seconds since the Unix epoch; 0 for a clock before it.
uint64_t unix_time_secs();
// ".so".
const char* shared_library_suffix();
// "qx-qx_app-" and 16 hex digits of a hash over the identity, the start time
// and the moment of the first call: the same in one run, new in each run.
const std::string& runtime_id();

// Fixes the start time, the working directory and the executable's path (the first Vm calls it).
void init_process_identity();

}  // namespace qx
