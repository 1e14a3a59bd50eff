#pragma once
// The platform side of child processes: the command a Process value stands
// for, started with posix_spawn (never fork: the runtime has threads and a
// large heap), and the child handle that is waited for and killed.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "value/os_error.h"
#include "value/result.h"

namespace qx {

class ProcessPayload;

enum class StdioMode { Inherit, Null, Pipe };

// What the child is to be: every text is the child's own (no later lookup).
struct ProcessCommand {
  std::string program;            // as the value gave it (for messages)
  std::vector<std::string> argv;  // argv[0] is the program
  std::vector<std::string> envp;  // "NAME=value", the child's whole environment
  std::optional<std::string> current_dir;
  StdioMode in = StdioMode::Null;
  StdioMode out = StdioMode::Inherit;
  StdioMode err = StdioMode::Inherit;
  // A session of its own (setsid), so it outlives our terminal and group.
  bool new_session = false;
};

// The child's "NAME=value" list: the process's own variables (unless
// `clear`), the QX overrides, then `own` (a name already there keeps its
// place). Fails for a name that is empty or holds "=".
Result<std::vector<std::string>> child_environment(bool clear,
                                                   const std::vector<std::pair<std::string, std::string>>& own);

// The program the child will exec: a name without "/" searched in the PATH
// of the command's own environment ("/bin:/usr/bin" without one).
Result<std::string> resolve_program(const ProcessCommand& command);

// Program, arguments, the environment (the process's own unless env_clear,
// then the overrides, then the value's variables) and the working directory.
// Standard I/O follows the value's inherit/null choice; otherwise stdin is a
// pipe when there is a text, and `piped_output` picks pipes for stdout/stderr.
// Fails for a variable name that is empty or holds "=".
Result<ProcessCommand> build_process_command(const ProcessPayload& p, bool piped_output);

// A started child and its parent-side pipe ends (-1 where there is none).
struct SpawnedChild {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the command. A bare program name is looked up in the PATH of the
// child's environment. The child gets default signal dispositions, an empty
// signal mask and no descriptor besides its three standard ones. Failures
// are the system's text ("No such file or directory (os error 2)").
Result<SpawnedChild> spawn_process(const ProcessCommand& command);

// The child handle of a Process value: its id and, once reaped, its code.
// A child started with a process descriptor keeps it in `pidfd` (owned by
// whoever made the handle): signals and waits then go through it, so a
// recycled pid can never be hit.
struct ChildProcess {
  pid_t pid = -1;
  std::optional<int> exit_code;  // 0..255, or -1 for a child ended by a signal
  int pidfd = -1;
};

// Blocks until the child ends (a child already reaped gives its code again).
Result<int> wait_child(ChildProcess& child);
// The code once the child has ended, else nothing, without waiting.
Result<std::optional<int>> try_wait_child(ChildProcess& child);
// Forced termination (SIGKILL, by the descriptor when there is one); a child
// already reaped counts as done. Does not wait.
// Fails with "failed to terminate process: {}".
Result<void> terminate_child(const ChildProcess& child);

// Writes all of `data` to `fd` (retrying interrupted and partial writes).
Result<void> write_all(int fd, const char* data, size_t size);

}  // namespace qx
