#pragma once
// Starting the native processes of pages. Every child is made on one
// long-lived thread, "qx-app-spawn": the kernel's parent-death signal follows
// the thread that created a child, so a child made on a short-lived IPC thread
// would be killed when that thread ends. The child is made by
// clone3(CLONE_PIDFD|CLONE_VFORK) and, before execve, only makes system
// calls: it leads a process group of its own (so a stop reaches whatever it
// starts), asks for SIGKILL when the runner dies, and starts with default
// signal dispositions and an empty mask.
#include <string>
#include <utility>
#include <vector>

#include "libs/files/fs_io.h"
#include "libs/process/process_spawn.h"
#include "value/result.h"

namespace qx {

struct NativeSpawnRequest {
  std::string program;  // unchanged; a name without "/" is looked up on PATH
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> environment;  // over the runner's own
  int cwd_fd = -1;  // the working directory, entered with fchdir
};

struct NativeChild {
  ChildProcess child;  // pid and its process descriptor, which the holder closes
  Fd stdout_fd;
  Fd stderr_fd;
};

// Runs the spawn on "qx-app-spawn" and waits for it. stdin is the null device,
// stdout and stderr two new pipes. Failures are the system's text.
Result<NativeChild> spawn_native_process(const NativeSpawnRequest& request);

// SIGKILL to the child's whole process group (the child itself included);
// a group already gone is no error.
void kill_process_group(pid_t pid);

}  // namespace qx
