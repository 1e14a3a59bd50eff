// Methods of Process values: builders that return changed copies, the three
// ways to run (status, output, child) and the control of a started child.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "libs/process/process_pipe.h"
#include "libs/process/process_spawn.h"
#include "task/env_overrides.h"
#include "value/utf8.h"
#include "vm/library.h"
#include "vm/permissions.h"
#include "vm/vm.h"

namespace qx {
namespace {

// What `child` leaves in the slot that every copy of the value shares.
struct ChildRecord final : RcObject {
  // Wait, poll and kill calls work on this one object, so copies of the process value act on the
  // same child.
  ChildProcess child;
  // Empty when the spawn returned no pipe for that stream; the read methods then pass a null
  // reader on.
  std::optional<PipeReader> stdout_reader;
  std::optional<PipeReader> stderr_reader;
};

// Null until `child` has stored a record. The pointer is borrowed from the slot, and the cast
// relies on the slot holding nothing but a `ChildRecord`.
ChildRecord* record_of(const ProcessPayload& p) {
  return p.child_slot ? static_cast<ChildRecord*>(p.child_slot->state.get()) : nullptr;
}

enum class M {
  Arg, Args, Env, Envs, EnvRemove, EnvClear, CurrentDir, Stdin, InheritStdio, NullStdio, WindowHidden, PipeLimit,
  GetProgram, GetArgs, GetEnvs, GetCurrentDir, Status, Output, Child, Pid, Kill, Suspend, Resume, Wait, TryWait,
  ChildRunning, StdoutRead, StderrRead, StdoutReadLines, StderrReadLines, Stdout,
};

// Script names for the values of `M`. `process_call_method` looks names up here, so a value
// without an entry cannot be reached from a script.
constexpr std::pair<std::string_view, M> kMethods[] = {
    {"arg", M::Arg},
    {"args", M::Args},
    {"env", M::Env},
    {"envs", M::Envs},
    {"env_remove", M::EnvRemove},
    {"env_clear", M::EnvClear},
    {"current_dir", M::CurrentDir},
    {"stdin", M::Stdin},
    {"inherit_stdio", M::InheritStdio},
    {"null_stdio", M::NullStdio},
    {"window_hidden", M::WindowHidden},
    {"pipe_limit", M::PipeLimit},
    {"get_program", M::GetProgram},
    {"get_args", M::GetArgs},
    {"get_envs", M::GetEnvs},
    {"get_current_dir", M::GetCurrentDir},
    {"status", M::Status},
    {"output", M::Output},
    {"child", M::Child},
    {"pid", M::Pid},
    {"kill", M::Kill},
    {"suspend", M::Suspend},
    {"resume", M::Resume},
    {"wait", M::Wait},
    {"try_wait", M::TryWait},
    {"child_running", M::ChildRunning},
    {"stdout_read", M::StdoutRead},
    {"stderr_read", M::StderrRead},
    {"stdout_read_lines", M::StdoutReadLines},
    {"stderr_read_lines", M::StderrReadLines},
    {"stdout", M::Stdout},
};

// ---- builders ---------------------------------------------------------------------------------

Value copy_with(const ProcessPayload& p, auto&& change) {
  // The change is applied to a fresh copy, so the receiver keeps its settings and can serve as a
  // template for several commands.
  auto next = make_rc<ProcessPayload>(p);
  change(*next);
  return Value::process(std::move(next));
}

// Replaces the value in place when the name is already present, so each name appears once and
// keeps its position: setting A=3 on A=1, B=2 gives A=3, B=2.
void set_env(ProcessPayload& p, std::string name, std::string value) {
  for (auto& [n, v] : p.env) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  p.env.emplace_back(std::move(name), std::move(value));
}

Result<uint64_t> pipe_limit_argument(std::span<const Value> args) {
  if (args.empty()) return err("process.pipe_limit() is missing the byte count argument");
  // The argument goes through its text form, so the number 4096 and the string "4096" are both
  // accepted. A minus sign, a fraction or a count beyond 64 bits fails here; zero gets its own
  // message below.
  const std::optional<uint64_t> n = parse_plain_count(args[0].to_string());
  if (!n) return err("the byte count for process.pipe_limit() must be a positive integer");
  if (*n == 0) return err("the byte count for process.pipe_limit() must be greater than 0");
  return *n;
}

// ---- running ----------------------------------------------------------------------------------

// Builds and starts the command; a failure is "{verb} process `{program}`: {error}".
Result<SpawnedChild> start(Vm& vm, const ProcessPayload& p, bool piped_output, const char* verb) {
  const auto failed = [&](const std::string& e) { return err(std::string(verb) + " process `" + p.program + "`: " + e); };
  Result<ProcessCommand> cmd = build_process_command(p, piped_output);
  if (!cmd) return failed(cmd.error());
  // Prints made before the child starts come before its lines.
  if (cmd.value().out == StdioMode::Inherit) vm.flush_output();
  Result<SpawnedChild> s = spawn_process(cmd.value());
  if (!s) return failed(s.error());
  return s;
}

constexpr const char* kExecute = "failed to execute";
// For failures after the start, such as in waiting or reading. It uses the wording of `start`, so
// a script sees one form of message for the whole run.
Err<std::string> failed(const ProcessPayload& p, const std::string& e) {
  return err(std::string(kExecute) + " process `" + p.program + "`: " + e);
}

// Delivers the stdin text of `status` and `output` beside the wait, so a
// child that fills its output pipes before reading its input cannot
// deadlock against us. A child that exits unread ends the write (EPIPE).
class StdinFeeder {
 public:
  // Takes ownership of `fd`: the thread closes it after writing, or the constructor does when no
  // thread can be started. A negative `fd` means there is no pipe to feed.
  StdinFeeder(int fd, const std::optional<std::string>& text) : fd_(fd) {
    if (fd_ < 0) return;
    try {
      // The thread gets its own copy of the text and does not depend on the payload. With no text
      // it writes nothing and closes the pipe, which gives the child end of input.
      thread_ = std::thread([fd, data = text ? *text : std::string()] {
        (void)write_all(fd, data.data(), data.size());
        ::close(fd);
      });
    } catch (const std::system_error&) {
      ::close(fd_);  // the child reads end of input at once
    }
  }
  // Destroying a `std::thread` that is still joinable ends the program, so early returns need this
  // join too. The check in `join` makes a second call harmless.
  ~StdinFeeder() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_;
  std::thread thread_;
};

Result<Value> run_status(Vm& vm, const ProcessPayload& p) {
  QX_TRY(s, start(vm, p, false, kExecute));
  // The feeder must run before the wait: a child that reads its input to the end would otherwise
  // not exit.
  StdinFeeder feeder(s.stdin_fd, p.stdin_text);
  ChildProcess child{s.pid, std::nullopt};
  Result<int> code = wait_child(child);
  feeder.join();
  // The result is checked after the join, so the writer thread has finished on both the success
  // and the failure path.
  if (!code) return failed(p, code.error());
  return Value::integer(code.value());
}

// Collected output: grown with realloc, which moves a large block by
// remapping its pages instead of copying them, and never cleared.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  // The object owns a raw block; a copy would free the same block a second time.
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer() { std::free(data_); }
  // Room for `n` more bytes at end(); false when memory runs out.
  bool reserve_more(size_t n) {
    // `size_` stays within `capacity_` as long as `grow` follows a reservation, so the subtraction
    // cannot wrap.
    if (capacity_ - size_ >= n) return true;
    // Doubling keeps the number of reallocations low. From empty, asking for 65536 gives a
    // capacity of 65536; after 1000 bytes the next request finds 64536 free and grows it to
    // max(131072, 66536) = 131072.
    const size_t want = std::max(capacity_ * 2, size_ + n);
    // Kept apart from `data_` because a failed `realloc` leaves the old block allocated;
    // overwriting the pointer would lose it.
    char* grown = static_cast<char*>(std::realloc(data_, want));
    if (!grown) return false;
    data_ = grown;
    capacity_ = want;
    return true;
  }
  char* end() { return data_ + size_; }
  // Call only after writing `n` bytes at `end()` within the reserved room.
  void grow(size_t n) { size_ += n; }
  // Valid until the next `reserve_more`, which may move the block.
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reads both pipes to their end at once (neither can fill while we block on the other).
Result<void> drain_outputs(int out_fd, int err_fd, OutputBuffer& out, OutputBuffer& err_text) {
  // An `fd` of -1 marks a stream as finished; the loop ends when both are.
  struct Stream {
    int fd;
    OutputBuffer* text;
  } streams[2] = {{out_fd, &out}, {err_fd, &err_text}};
  constexpr size_t kRead = 1 << 16;
  Result<void> result;
  for (;;) {
    // Rebuilt each round from the streams still open, so a finished pipe is no longer polled and
    // index `i` need not match the index in `streams`.
    pollfd fds[2];
    nfds_t n = 0;
    for (const Stream& s : streams)
      if (s.fd >= 0) fds[n++] = pollfd{s.fd, POLLIN, 0};
    if (n == 0) break;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      result = err(os_error_text(errno));
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Tests for any event, not just `POLLIN`: a pipe whose writer has closed may report only
      // `POLLHUP`, and the read is what reveals its end.
      if (!fds[i].revents) continue;
      Stream& s = streams[0].fd == fds[i].fd ? streams[0] : streams[1];
      if (!s.text->reserve_more(kRead)) {
        result = err(os_error_text(ENOMEM));
        break;
      }
      const ssize_t got = ::read(s.fd, s.text->end(), kRead);
      // An interrupted read loses nothing; the next `poll` reports the pipe again.
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        s.text->grow(static_cast<size_t>(got));
        continue;
      }
      // Both end of file (0) and a read error arrive here. Either way the descriptor is finished
      // with, and -1 keeps the cleanup below from closing it twice.
      if (got < 0) result = err(os_error_text(errno));
      ::close(s.fd);
      s.fd = -1;
    }
    if (!result) break;
  }
  // Closes what an error left open. The child can then no longer block on a full pipe, so the
  // caller's wait is not held up by it.
  for (const Stream& s : streams)
    if (s.fd >= 0) ::close(s.fd);
  return result;
}

// Valid text goes into the value with one copy.
Value lossy_text(std::string_view bytes) {
  return utf8_valid(bytes) ? Value::string(bytes) : Value::string(utf8_lossy(bytes));
}

Result<Value> run_output(Vm& vm, const ProcessPayload& p) {
  QX_TRY(s, start(vm, p, true, kExecute));
  StdinFeeder feeder(s.stdin_fd, p.stdin_text);
  OutputBuffer out, err_text;
  // Drained before the wait, because a child blocked on a full pipe would not exit.
  Result<void> drained = drain_outputs(s.stdout_fd, s.stderr_fd, out, err_text);
  ChildProcess child{s.pid, std::nullopt};
  Result<int> code = wait_child(child);
  feeder.join();
  // Errors are looked at only after the wait and the join, so a failed read still leaves the child
  // waited for and the writer finished. A read error takes precedence over a wait error.
  if (!drained) return failed(p, drained.error());
  if (!code) return failed(p, code.error());
  ObjectMap m;
  m.reserve(3);
  m.insert("status", Value::integer(code.value()));
  m.insert("stdout", lossy_text(out.view()));
  m.insert("stderr", lossy_text(err_text.view()));
  return Value::object_from_map(std::move(m));
}

Result<Value> run_child(Vm& vm, const ProcessPayload& p) {
  // Settings are read and checked before the start, so a bad value returns an error without
  // leaving a child behind.
  QX_TRY(config, ProcessPipeConfig::from_env());
  if (p.pipe_limit) {
    config.limit = *p.pipe_limit;
    // Checked again because the value's own limit may fall below the configured chunk: a limit of
    // 1000 with a chunk of 4096 is refused.
    QX_TRY_VOID(ProcessPipeConfig::validate(config.limit, config.read_chunk));
  }
  QX_TRY(spawned, start(vm, p, true, "failed to spawn"));
  auto record = make_rc<ChildRecord>();
  record->child.pid = spawned.pid;
  // Each reader takes over its descriptor. They start before the stdin write below, which runs on
  // this thread: a child that prints while it reads would otherwise fill its output pipe and stall
  // both sides.
  if (spawned.stdout_fd >= 0) record->stdout_reader = start_pipe_reader(spawned.stdout_fd, config, PipeStream::Stdout);
  if (spawned.stderr_fd >= 0) record->stderr_reader = start_pipe_reader(spawned.stderr_fd, config, PipeStream::Stderr);
  if (spawned.stdin_fd >= 0) {
    const std::string& text = p.stdin_text ? *p.stdin_text : std::string();
    Result<void> wrote = write_all(spawned.stdin_fd, text.data(), text.size());
    ::close(spawned.stdin_fd);
    // The record is not in the slot yet, so no script could reach this child; it is ended and
    // waited for here.
    if (!wrote) {
      (void)terminate_child(record->child);
      (void)wait_child(record->child);
      return err("failed to write to process stdin: " + wrote.error());
    }
  }
  // The payload is const but the slot it points to is shared, so the receiver and its other copies
  // see the new child too. A record from an earlier `child` call is replaced.
  p.child_slot->state = record;
  return Value::process(make_rc<ProcessPayload>(p));
}

// ---- the dispatcher ---------------------------------------------------------------------------

Result<Value> process_run_method(Vm& vm, const ProcessPayload& p, M method, std::span<const Value> args) {
  // Null when the script passed no argument; `rec` is null until `child` has run. The cases below
  // handle these themselves.
  const Value* a0 = args.empty() ? nullptr : &args[0];
  ChildRecord* rec = record_of(p);
  switch (method) {
    case M::Arg:
      return copy_with(p, [&](ProcessPayload& n) {
        if (a0) n.args.push_back(a0->to_string());
      });
    case M::Args:
      return copy_with(p, [&](ProcessPayload& n) {
        // Anything other than an array adds nothing and yields an unchanged copy.
        if (a0 && a0->is_array())
          for (const Value& v : a0->as_array().items) n.args.push_back(v.to_string());
      });
    case M::Env:
      if (!a0) return err("process.env() is missing the variable name");
      // The name is checked before the copy is made, so a refused name yields an error and no new
      // value. A missing value is stored as empty text.
      QX_TRY_VOID(check_child_env_name(a0->to_string()));
      return copy_with(p, [&](ProcessPayload& n) {
        set_env(n, a0->to_string(), args.size() > 1 ? args[1].to_string() : std::string());
      });
    case M::Envs:
      // All names are checked before any is stored, so one bad name refuses the whole object.
      if (a0 && a0->is_object())
        for (const auto& e : a0->as_object()) QX_TRY_VOID(check_child_env_name(e.key));
      return copy_with(p, [&](ProcessPayload& n) {
        if (a0 && a0->is_object())
          for (const auto& e : a0->as_object()) set_env(n, e.key, e.value.to_string());
      });
    case M::EnvRemove:
      return copy_with(p, [&](ProcessPayload& n) {
        if (!a0) return;
        const std::string name = a0->to_string();
        std::erase_if(n.env, [&](const auto& e) { return e.first == name; });
      });
    case M::EnvClear:
      // Sets a flag only; variables already added with `env` or `envs` stay in the list.
      return copy_with(p, [](ProcessPayload& n) { n.env_clear = true; });
    case M::CurrentDir:
      return copy_with(p, [&](ProcessPayload& n) { n.current_dir = a0->to_string(); });
    case M::Stdin:
      return copy_with(p, [&](ProcessPayload& n) {
        // Called without an argument, it removes a text set earlier.
        n.stdin_text = a0 ? std::optional<std::string>(a0->to_string()) : std::nullopt;
      });
    // `inherit_stdio` excludes the other two modes: it clears both flags, and each of them clears
    // it, so the later call wins. `window_hidden` leaves `null_stdio` as it was.
    case M::InheritStdio:
      return copy_with(p, [](ProcessPayload& n) {
        n.inherit_stdio = true;
        n.null_stdio = false;
        n.window_hidden = false;
      });
    case M::NullStdio:
      return copy_with(p, [](ProcessPayload& n) {
        n.null_stdio = true;
        n.inherit_stdio = false;
        n.window_hidden = true;
      });
    case M::WindowHidden:
      return copy_with(p, [](ProcessPayload& n) {
        n.window_hidden = true;
        n.inherit_stdio = false;
      });
    case M::PipeLimit: {
      QX_TRY(limit, pipe_limit_argument(args));
      return copy_with(p, [&](ProcessPayload& n) { n.pipe_limit = limit; });
    }
    case M::GetProgram:
      return Value::string(p.program);
    case M::GetArgs: {
      std::vector<Value> out;
      out.reserve(p.args.size());
      for (const std::string& a : p.args) out.push_back(Value::string(a));
      return Value::array(std::move(out));
    }
    case M::GetEnvs: {
      // Holds only the variables set on this value, not those of the running program.
      ObjectMap m;
      m.reserve(p.env.size());
      for (const auto& [name, value] : p.env) m.insert(name, Value::string(value));
      return Value::object_from_map(std::move(m));
    }
    case M::GetCurrentDir:
      return p.current_dir ? Value::string(*p.current_dir) : Value();
    case M::Status:
      return run_status(vm, p);
    case M::Output:
      return run_output(vm, p);
    case M::Child:
      return run_child(vm, p);
    case M::Pid:
      return rec ? Value::integer(rec->child.pid) : Value();
    case M::Kill:
    case M::Suspend:
    case M::Resume: {
      if (!rec) return Value::boolean(false);
      // Asks for the exit first, since the system may give the pid of a finished child to another
      // process. No child and an ended child both answer false.
      Result<std::optional<int>> ended = try_wait_child(rec->child);
      if (!ended) return err("failed to read process status: " + ended.error());
      if (*ended) return Value::boolean(false);
      // Reached only for a child that is still running, so `suspend` and `resume` give this error
      // there and false otherwise.
      if (method != M::Kill) return err("the current platform does not support process.suspend()/resume()");
      QX_TRY_VOID(terminate_child(rec->child));
      return Value::boolean(true);
    }
    case M::Wait: {
      if (!rec) return Value();
      Result<int> code = wait_child(rec->child);
      if (!code) return err("failed to wait for process: " + code.error());
      return Value::integer(code.value());
    }
    case M::TryWait: {
      if (!rec) return Value();
      Result<std::optional<int>> ended = try_wait_child(rec->child);
      if (!ended) return err("failed to read process status: " + ended.error());
      // Does not wait: a child that is still running gives the default value, an ended one its
      // code.
      return *ended ? Value::integer(**ended) : Value();
    }
    case M::ChildRunning:
      return Value::boolean(rec != nullptr);
    case M::StdoutRead:
      // Reading consumes the text, and copies of the value share the reader, so each piece goes to
      // whichever copy reads first.
      return read_pipe_text(rec && rec->stdout_reader ? &*rec->stdout_reader : nullptr);
    case M::StderrRead:
      return read_pipe_text(rec && rec->stderr_reader ? &*rec->stderr_reader : nullptr);
    case M::StdoutReadLines:
      return read_pipe_lines(rec && rec->stdout_reader ? &*rec->stdout_reader : nullptr);
    case M::StderrReadLines:
      return read_pipe_lines(rec && rec->stderr_reader ? &*rec->stderr_reader : nullptr);
    case M::Stdout:
      // Reports on the pipe without consuming its text.
      return pipe_info(rec && rec->stdout_reader ? &*rec->stdout_reader : nullptr);
  }
  return Value();
}

Result<Value, VmError> process_call_method(const LibraryCall& call) {
  // Checked before the name is looked up, so without the capability even the builders and getters
  // are refused.
  if (Result<void, VmError> ok = call.vm.require_capability(Capability::Process, call.instruction); !ok)
    return err(std::move(ok).error());
  std::optional<M> method;
  for (const auto& [name, m] : kMethods)
    if (name == call.name) method = m;
  if (!method) return err(call.error("process library has no `" + std::string(call.name) + "` method"));
  // `child` is listed for starting a process, although it does not wait for its exit.
  const bool blocking = *method == M::Status || *method == M::Output || *method == M::Child || *method == M::Wait;
  if (blocking && call.vm.web_context)
    return err(call.error("process." + std::string(call.name) +
                          "() cannot perform blocking or forking process operations in the context of a web request"));
  const ProcessPayload& payload = call.receiver.lib_payload_as<ProcessPayload>();
  // The directory argument is first resolved by the VM, which may refuse it; the other methods get
  // their arguments unchanged.
  if (*method == M::CurrentDir) {
    Result<std::vector<Value>, VmError> resolved = call.vm.call_with_path_argument(
        std::vector<Value>(call.args.begin(), call.args.end()), "process.current_dir()", call.instruction);
    if (!resolved) return err(std::move(resolved).error());
    // `resolved` must stay alive during this call, because the method receives only a span over
    // its elements.
    return lift_library_result(call, process_run_method(call.vm, payload, *method, resolved.value()));
  }
  return lift_library_result(call, process_run_method(call.vm, payload, *method, call.args));
}

}  // namespace

void register_process_module() { register_library_method(Kind::Process, &process_call_method); }

}  // namespace qx
