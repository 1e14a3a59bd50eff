#include "qx_app/script_run.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compiler/compiler.h"
#include "lexer/token.h"
#include "net/event_dispatch.h"
#include "net/events.h"
#include "parser/parser.h"
#include "source/source.h"
#include "value/path.h"
#include "vm/vm.h"

namespace qx {

namespace {

std::string system_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Result<std::string> read_text_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return err(system_error_text(EISDIR));
  }
  // Plain reads: a file stream would set up the whole classic locale first.
  errno = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(system_error_text(errno != 0 ? errno : EIO));
  // Read straight into the text, sized from the file (one byte more, so a
  // file that did not grow ends with the first short read).
  struct stat fst;
  const size_t size_hint = ::fstat(fd, &fst) == 0 && fst.st_size > 0 ? static_cast<size_t>(fst.st_size) : 0;
  std::string text(size_hint + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n > 0) {
      used += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return err(system_error_text(EIO));
    }
  }
  ::close(fd);
  text.resize(used);
  if (find_invalid_utf8(text).has_value()) return err("stream did not contain valid UTF-8");
  return text;
}

// A deadline `wait` from now; a wait too long to form one waits without a limit.
TimerInstant wait_deadline(TimerClock::duration wait) {
  const TimerInstant now = TimerClock::now();
  if (wait >= TimerInstant::max() - now) return TimerInstant::max();
  return now + wait;
}

// Keeps the script alive while it still waits for something, and runs every
// callback on this thread in the script's own Vm.
void run_event_loop(Vm& vm) {
  constexpr TimerClock::duration kIdleWait = std::chrono::milliseconds(200);
  for (;;) {
    vm.pump_timer_events();
    vm.pump_task_completions();
    const bool events = has_event_services();
    if (!events && vm.timers.empty() && vm.pending_tasks.empty()) {
      // What a service queued before it ended (its close, its last messages)
      // still reaches the callbacks: it may have ended while one ran.
      if (net_event_queue_if_created() != nullptr) {
        if (std::optional<NetEvent> event = next_net_event(TimerClock::now())) {
          dispatch_net_event(vm, std::move(*event));
          continue;
        }
      }
      return;
    }
    const TimerInstant deadline = wait_deadline(vm.next_timer_wait().value_or(kIdleWait));
    uint64_t number = 0;
    if (events) {
      // Timer and task numbers that arrive meanwhile are taken by the pumps
      // at the start of the next pass.
      if (std::optional<NetEvent> event = next_net_event(deadline)) dispatch_net_event(vm, std::move(*event));
    } else if (!vm.timers.empty() && vm.timer_events) {
      if (vm.timer_events->receiver.recv_until(number, deadline) == RecvStatus::Received) vm.fire_timer(number);
    } else if (!vm.pending_tasks.empty() && vm.task_completions) {
      if (vm.task_completions->receiver.recv_until(number, deadline) == RecvStatus::Received)
        vm.complete_task(number);
    } else {
      // Counted but without a channel: nothing can arrive, so do not spin.
      std::this_thread::sleep_until(deadline);
    }
  }
}

}  // namespace

Result<Rc<Chunk>> compile_script_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err("Script file not found: " + path);
  char resolved_buf[PATH_MAX];
  if (::realpath(path.c_str(), resolved_buf) == nullptr) {
    return err("Parsing script path `" + path + "` failed: " + system_error_text(errno));
  }
  const std::string script_path = display_path(resolved_buf);
  auto text = read_text_file(resolved_buf);
  if (!text.ok()) return err("Failed to read `" + script_path + "`: " + text.error());
  auto chunk = compile_file_text(script_path, *text);
  if (!chunk.ok()) return err(std::move(chunk).error());
  return std::move(chunk).value();
}

Result<void> run_script_file(const std::string& path) {
  QX_TRY(chunk, compile_script_file(path));
  Vm vm = Vm::with_base_dir_str(chunk->base_dir);
  QX_TRY_VOID(vm.install_extensions());
  auto out = vm.run_top_level(chunk);
  if (!out.ok()) {
    // What the script printed before failing comes first, on its own line.
    std::string text = std::move(vm.output);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += out.error().fmt();
    return err(std::move(text));
  }
  write_stdout(*out);
  flush_stdout();
  vm.output.clear();
  if (has_network_services() || !vm.timers.empty() || !vm.pending_tasks.empty()) {
    if (has_event_services() || !vm.timers.empty() || !vm.pending_tasks.empty()) run_event_loop(vm);
    if (Result<void> r = run_network_runner(); !r) {
      const std::string text = r.error() + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
  }
  return {};
}

}  // namespace qx
