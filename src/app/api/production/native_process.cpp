/*
 * Starts a native child process for a page, captures its output and follows it to its end. A start
 * request is read and checked, its directory resolved inside a workspace, the child spawned and
 * its record registered; then two reader threads and one watcher thread take over, all sharing
 * that record. Readers fill the capped buffers and send events, while the watcher reports exit or
 * time-out. Status and stop requests find the record by id, task and identity together. The atomic
 * `running` flag decides who ends a process, and the child's lock keeps waiting and killing apart.
 */
#include "app/api/production/native_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "app/api/production/common.h"
#include "app/api/production/native_commands.h"
#include "app/api/production/native_spawn.h"
#include "app/api/production/strict_options.h"
#include "app/api/production/workspace.h"
#include "app/commands/ipc_json.h"
#include "libs/crypto/digest.h"
#include "libs/path/path_text.h"
#include "value/utf8.h"

namespace qx {

// The map, the threads and running commands share the record, so the descriptor closes only when
// the last of them lets go. The watcher can therefore poll it without holding a lock.
NativeProcess::~NativeProcess() {
  if (pidfd >= 0) ::close(pidfd);
}

void append_process_output(std::string& buffer, std::string_view chunk, uint64_t limit,
                           std::atomic<uint64_t>& dropped) {
  const uint64_t n = chunk.size(), b = buffer.size();
  // The chunk alone fills the limit, so the whole old buffer goes too. With limit 10, 4 bytes
  // buffered and a chunk of 12, 4 + 12 - 10 = 6 bytes count as dropped and the chunk's last 10
  // stay.
  if (n >= limit) {
    dropped.fetch_add(b + n - limit, std::memory_order_relaxed);
    buffer.assign(chunk.substr(static_cast<size_t>(n - limit)));
    return;
  }
  // With limit 10, 8 bytes buffered and a chunk of 5, the oldest 3 are cut and the buffer ends at
  // exactly 10. Since n is below the limit here, the cut is smaller than the buffer.
  if (b + n > limit) {
    const uint64_t cut = b + n - limit;
    buffer.erase(0, static_cast<size_t>(cut));
    dropped.fetch_add(cut, std::memory_order_relaxed);
  }
  buffer.append(chunk);
}

namespace {

constexpr std::string_view kProcessEvent = "qx://process/event";
// 1 MiB for each stream. A larger request is clamped to this, whereas a time-out above its maximum
// is refused.
constexpr uint64_t kOutputLimitMax = 1048576;
constexpr uint64_t kTimeoutMax = 86400000;
constexpr size_t kTextMax = 32768;

// The release store pairs with the acquire load in process_snapshot.
void set_exit(NativeProcess& r, int code) { r.exit_code.store(code, std::memory_order_release); }

// Process output may be any bytes, so it is converted lossily to give the JSON valid text.
std::string process_event_json(const NativeProcess& r, std::string_view kind, std::string_view data) {
  JsonValue p = JsonValue::make_object();
  p.add_member("process_id", JsonValue::make_string(r.id));
  p.add_member("task_id", JsonValue::make_string(r.task_id));
  p.add_member("kind", JsonValue::make_string(std::string(kind)));
  p.add_member("data", JsonValue::make_string(utf8_lossy(data)));
  p.add_member("pid", JsonValue::make_uint(r.pid));
  return json_value_text(p);
}

void emit_process_event(const std::shared_ptr<CallingWindow>& window, const NativeProcess& r, std::string_view kind,
                        std::string_view data) {
  if (window) window->dispatch_page_event(kProcessEvent, process_event_json(r, kind, data));
}

// An output event that counts against the bytes in flight until the page
// has run it.
void emit_output_event(const std::shared_ptr<CallingWindow>& window, const NativeProcess& r, std::string_view kind,
                       std::string_view data) {
  // Without a window nothing is counted, so the readers have nothing to wait for.
  if (!window) return;
  // The callback holds its own reference to the flow, as it may run after the record is gone.
  std::shared_ptr<NativeProcess::OutputFlow> flow = r.flow;
  const uint64_t n = data.size();
  {
    // Counted before the dispatch: a callback that ran first would take the unsigned count below
    // zero and wrap it. The lock is released before dispatching because the callback takes it as
    // well.
    std::lock_guard lock(flow->mutex);
    flow->undelivered += n;
  }
  window->dispatch_page_event_tracked(kProcessEvent, process_event_json(r, kind, data), [flow, n] {
    std::lock_guard lock(flow->mutex);
    flow->undelivered -= n;
    flow->drained.notify_all();
  });
}

// Until the page has taken enough of what was sent; after the loop's end
// nothing is delivered any more and the reader stays here until exit.
void wait_for_page(NativeProcess::OutputFlow& flow) {
  // Both readers share this count and test it before they read, so it can overshoot by one chunk
  // each: from 262143, two full chunks of 8192 bring it to 278527.
  std::unique_lock lock(flow.mutex);
  flow.drained.wait(lock, [&] { return flow.undelivered < kProcessOutputInFlight; });
}

// The buffer is trimmed by bytes and may begin inside a character, hence the lossy conversion. A
// poisoned lock gives an empty text.
std::string buffer_text(PoisonMutex<std::string>& buffer) {
  auto guard = buffer.lock();
  return guard ? utf8_lossy(**guard) : std::string();
}

// Runs on its own thread, one for each stream, and owns the pipe's read end, which closes on
// return.
void output_reader(std::shared_ptr<NativeProcess> r, std::shared_ptr<CallingWindow> window, Fd fd, bool is_stdout) {
  char chunk[8192];
  for (;;) {
    // Waiting before the read leaves unread data in the pipe, which is what slows the process
    // down.
    wait_for_page(*r->flow);
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every write end is closed. Descendants that inherited the stream count too,
    // so a reader can outlast the process itself.
    if (n <= 0) return;
    const std::string_view piece(chunk, static_cast<size_t>(n));
    // The buffer's lock lasts only for this statement and is free again before the event is sent.
    // If it is poisoned, the piece is not kept but still goes to the page.
    if (auto guard = (is_stdout ? r->stdout_buffer : r->stderr_buffer).lock())
      append_process_output(**guard, piece, r->output_limit, is_stdout ? r->stdout_dropped : r->stderr_dropped);
    emit_output_event(window, *r, is_stdout ? "stdout" : "stderr", piece);
  }
}

// Ends after one of three outcomes: the time-out passed, the child was reaped here, or another
// caller cleared `running`. In the last case it sends no event, since the stop commands send their
// own.
void watcher(std::shared_ptr<NativeProcess> r, std::shared_ptr<CallingWindow> window, uint64_t timeout_ms) {
  for (;;) {
    if (timeout_ms != 0 && r->running.load()) {
      const unsigned __int128 now = now_millis();
      // A clock set back gives 0 here instead of a huge unsigned difference, which would stop the
      // process at once.
      const unsigned __int128 elapsed = now > r->started_at ? now - r->started_at : 0;
      if (elapsed >= timeout_ms) {
        r->timed_out.store(true);
        (void)stop_native_process(*r, true);
        emit_process_event(window, *r, "timeout", "");
        return;
      }
    }
    // The child is reaped only under this lock, so the watcher and stop_native_process cannot both
    // wait for it at the same moment.
    if (auto guard = r->child.lock()) {
      Result<std::optional<int>> ended = try_wait_child(**guard);
      if (ended.ok() && ended.value()) {
        // The code is stored before `running` is cleared, so whoever sees an ended process here
        // also finds its exit code.
        set_exit(*r, *ended.value());
        r->running.store(false);
        // Releases the child's lock before dispatching, so status and stop calls need not wait for
        // the window.
        guard.reset();
        emit_process_event(window, *r, "exit", "");
        return;
      }
    }
    if (!r->running.load()) return;
    // The descriptor turns readable when the process ends: an exit is seen
    // at once, a time-out within one wait.
    pollfd p{r->pidfd, POLLIN, 0};
    ::poll(&p, 1, 25);
  }
}

JsonValue text_list_json(const std::vector<std::string>& items) {
  JsonValue out = JsonValue::make_array();
  for (const std::string& s : items) out.push_back(JsonValue::make_string(s));
  return out;
}

// Finds a record for a caller that must name its id, task and identity correctly. The shared
// pointer is copied under the state lock, which is then released, so the child's lock is not taken
// while holding it and the record outlives a removal from the map.
Result<std::shared_ptr<NativeProcess>, std::string> resolve_process(ProductionState& state, const std::string& id,
                                                                    const std::string& task_id,
                                                                    const std::string& identity) {
  QX_TRY_VOID(validate_identifier(id, "process_id"));
  QX_TRY_VOID(validate_identifier(task_id, "task_id"));
  if (!is_sha256_hex(identity)) return err(std::string("Process identity is invalid"));
  std::shared_ptr<NativeProcess> record;
  {
    QX_TRY(guard, lock_production_state(state));
    auto it = guard->processes.find(id);
    if (it == guard->processes.end()) return err(std::string("Native process record does not exist"));
    record = it->second;
  }
  // These fields are set before the record enters the map and are not changed afterwards, so they
  // can be read without a lock.
  if (record->task_id != task_id || record->identity != identity)
    return err(std::string("Process identity or task ownership does not match"));
  auto child = record->child.lock();
  if (!child) return err(std::string("Native process handle lock is poisoned"));
  // Refuses a record whose handle no longer refers to the process it was registered for.
  if (static_cast<uint32_t>((*child)->pid) != record->pid)
    return err(std::string("Process PID does not match the registered handle"));
  return record;
}

struct StartOptions {
  std::string task_id, program, workspace_id, cwd;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> environment;
  uint64_t timeout_ms = 0, output_limit = 65536;
};

// Fields are read in a fixed order and the first failure is returned. Limits on values are left to
// check_start_options. The defaults passed to the reader here are the ones that take effect: no
// time-out and 65536 bytes of output for each stream.
Result<StartOptions, std::string> read_start_options(const JsonValue& v) {
  QX_TRY(o, StrictOptions::read(v, "struct ProcessStartOptions",
                                {"task_id", "program", "args", "workspace_id", "cwd", "environment", "timeout_ms",
                                 "output_limit"},
                                {"task_id", "program", "workspace_id"}));
  StartOptions s;
  QX_TRY(task_id, o.required_text("task_id"));
  QX_TRY(program, o.required_text("program"));
  QX_TRY(args, o.text_list("args"));
  QX_TRY(workspace_id, o.required_text("workspace_id"));
  QX_TRY(cwd, o.text("cwd", ""));
  QX_TRY(environment, o.text_map("environment"));
  QX_TRY(timeout_ms, o.u64("timeout_ms", 0));
  QX_TRY(output_limit, o.u64("output_limit", 65536));
  s.task_id = std::move(task_id);
  s.program = std::move(program);
  s.args = std::move(args);
  s.workspace_id = std::move(workspace_id);
  s.cwd = std::move(cwd);
  s.environment = std::move(environment);
  s.timeout_ms = timeout_ms;
  s.output_limit = output_limit;
  return s;
}

// Needs no state, so it can run before any workspace is looked up. Lengths are counted in bytes: a
// program of 32768 passes, one of 32769 is refused. The output limit is not checked here, because
// process_start_command clamps it.
Result<void, std::string> check_start_options(const StartOptions& o) {
  QX_TRY_VOID(validate_identifier(o.task_id, "task_id"));
  QX_TRY_VOID(validate_identifier(o.workspace_id, "workspace_id"));
  // Trimming serves only this test; the program is passed on as it was given.
  if (trim_unicode_space(o.program).empty() || o.program.size() > kTextMax)
    return err(std::string("Native process program cannot be empty or exceed 32768 characters"));
  bool args_ok = o.args.size() <= 256;
  for (const std::string& a : o.args) args_ok = args_ok && a.size() <= kTextMax;
  if (!args_ok)
    return err(std::string("Native process args may contain at most 256 items, each no longer than 32768 characters"));
  bool env_ok = o.environment.size() <= 64;
  // A name with '=' is refused because environment entries have the form name=value, and the name
  // would end at the first '='.
  for (const auto& [name, value] : o.environment)
    env_ok = env_ok && !name.empty() && name.size() <= 256 && name.find('=') == std::string::npos &&
             value.size() <= kTextMax;
  if (!env_ok) return err(std::string("Native process environment is invalid or exceeds its limit"));
  if (o.timeout_ms > kTimeoutMax) return err(std::string("Native process timeout_ms cannot exceed 24 hours"));
  return {};
}

}  // namespace

Result<void, std::string> check_process_start_options(const JsonValue& options) {
  QX_TRY(o, read_start_options(options));
  return check_start_options(o);
}

Result<void, std::string> stop_native_process(NativeProcess& r, bool timed_out) {
  // The exchange lets exactly one caller through. A later or concurrent one gets success at once,
  // perhaps before the first has finished waiting for the child.
  if (!r.running.exchange(false)) return {};
  if (timed_out) r.timed_out.store(true);
  // Held until the child is reaped, so the watcher cannot collect it between the check, the kill
  // and the wait.
  auto guard = r.child.lock();
  if (!guard) return err(std::string("Native process handle lock is poisoned"));
  ChildProcess& child = **guard;
  if (static_cast<uint32_t>(child.pid) != r.pid)
    return err(std::string("Process PID does not match the registered handle; termination refused"));
  // The process may have ended without the watcher having noticed yet; then there is no leader
  // left to terminate.
  Result<std::optional<int>> ended = try_wait_child(child);
  if (!ended) return err("Failed to query process status: " + ended.error());
  // The group first: what the process started dies with it, also when the
  // process itself has already ended (its group then lives on in them).
  kill_process_group(child.pid);
  if (!*ended) QX_TRY_VOID(terminate_child(child));
  Result<int> code = wait_child(child);
  if (!code) return err("Failed to wait for process exit: " + code.error());
  set_exit(r, *code);
  return {};
}

JsonValue process_snapshot(NativeProcess& r) {
  JsonValue s = JsonValue::make_object();
  s.add_member("id", JsonValue::make_string(r.id));
  s.add_member("task_id", JsonValue::make_string(r.task_id));
  s.add_member("identity", JsonValue::make_string(r.identity));
  s.add_member("pid", JsonValue::make_uint(r.pid));
  s.add_member("program", JsonValue::make_string(r.program));
  s.add_member("args", text_list_json(r.args));
  s.add_member("cwd", JsonValue::make_string(r.cwd));
  // Read before the exit code on purpose: after a natural exit, false here means the code is
  // already stored. During a stop the flag falls first, so the code can still be null for a
  // moment.
  s.add_member("running", JsonValue::make_bool(r.running.load()));
  const int64_t code = r.exit_code.load(std::memory_order_acquire);
  s.add_member("exit_code", code == INT64_MIN ? JsonValue::make_null() : JsonValue::make_int(code));
  s.add_member("timed_out", JsonValue::make_bool(r.timed_out.load()));
  s.add_member("stdout", JsonValue::make_string(buffer_text(r.stdout_buffer)));
  s.add_member("stderr", JsonValue::make_string(buffer_text(r.stderr_buffer)));
  s.add_member("stdout_dropped", JsonValue::make_uint(r.stdout_dropped.load()));
  s.add_member("stderr_dropped", JsonValue::make_uint(r.stderr_dropped.load()));
  // Milliseconds since 1970 fit in 64 bits for the next 500 million years.
  s.add_member("started_at", JsonValue::make_uint(static_cast<uint64_t>(r.started_at)));
  return s;
}

// Everything that can be refused without a process is checked before the spawn. Once the child
// runs, each failure path has to stop it before answering.
void process_start_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  Result<StartOptions, std::string> read = read_start_options(args.json(0));
  if (!read) return call.responder.fail(invalid_option_args("process_start", "options", read.error()));
  StartOptions& o = *read;
  if (auto ok = check_start_options(o); !ok) return call.responder.fail(ok.error());
  Result<std::string, std::string> root = workspace_root(*env.production, o.workspace_id);
  if (!root) return call.responder.fail(std::move(root).error());
  Result<WorkspaceTarget> cwd = resolve_workspace_path(*root, o.cwd, true);
  if (!cwd) return call.responder.fail(std::move(cwd).error());
  // The directory is entered by its descriptor: no swap between the check
  // and the child's chdir.
  Fd dir(::openat(cwd->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return call.responder.fail("Process cwd must be a directory within the workspace");
  // 0 becomes 1 and 5000000 becomes 1048576.
  const uint64_t limit = std::clamp<uint64_t>(o.output_limit, 1, kOutputLimitMax);

  NativeSpawnRequest req{o.program, o.args, o.environment, dir.get()};
  Result<NativeChild> spawned = spawn_native_process(req);
  if (!spawned) return call.responder.fail("Failed to start native process: " + spawned.error());
  NativeChild& child = *spawned;

  auto r = std::make_shared<NativeProcess>();
  r->started_at = now_millis();
  Result<std::string, std::string> uuid = random_uuid_simple();
  // A failed id still gets a placeholder, because the record must first hold the pid and child
  // before stop_native_process can end the running process. The failure is answered further down.
  r->id = "process-" + (uuid ? *uuid : std::string(32, '0'));
  r->task_id = o.task_id;
  r->pid = static_cast<uint32_t>(child.child.pid);
  r->program = o.program;
  r->args = o.args;
  r->cwd = path_to_slashes(cwd->path);
  r->output_limit = limit;
  r->pidfd = child.child.pidfd;  // closed with the record
  // Ties the identity to this one start, for example the hash of
  // "process-<id>:4242:/bin/ls:1700000000000". A later process with the same pid gets a different
  // one.
  const std::string seed = r->id + ":" + std::to_string(r->pid) + ":" + r->program + ":" + millis_text(r->started_at);
  r->identity = sha256_hex({reinterpret_cast<const uint8_t*>(seed.data()), seed.size()}).value();
  {
    // Reserves little up front: 8192 bytes for a limit of 65536, but 100 for a limit of 100. The
    // locks are new and not yet shared, so they cannot be poisoned and are used unchecked.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(limit, 8192));
    (**r->stdout_buffer.lock()).reserve(room);
    (**r->stderr_buffer.lock()).reserve(room);
    **r->child.lock() = child.child;
  }
  if (!uuid) {
    (void)stop_native_process(*r, false);
    return call.responder.fail(std::move(uuid).error());
  }

  // Only noted under the state lock; the stop comes after its release, since it waits for the
  // child to end and would hold up other commands.
  std::string refused;
  {
    auto guard = lock_production_state(*env.production);
    if (!guard) {
      refused = guard.error();
    } else {
      auto& map = (*guard)->processes;
      // Makes room by dropping the ended record that started first. With 32 records, two of them
      // ended and started at 100 and 200, the one from 100 goes. Running ones are not dropped: if
      // all 32 run, the new process is refused.
      while (map.size() >= kNativeProcessLimit) {
        auto oldest = map.end();
        for (auto it = map.begin(); it != map.end(); ++it)
          if (!it->second->running.load() && (oldest == map.end() || it->second->started_at < oldest->second->started_at))
            oldest = it;
        if (oldest == map.end()) {
          refused = "Native process registration limit of " + std::to_string(kNativeProcessLimit) + " reached";
          break;
        }
        // Drops only the map's reference. Threads or commands still using the record keep it
        // alive, but its id can no longer be looked up.
        map.erase(oldest);
      }
      if (refused.empty()) map.emplace(r->id, r);
    }
  }
  if (!refused.empty()) {
    (void)stop_native_process(*r, false);
    return call.responder.fail(std::move(refused));
  }
  // Sent before the threads start, so "start" is dispatched ahead of any output or exit event.
  // Output written meanwhile waits in the pipes.
  emit_process_event(call.window, *r, "start", "");
  // The threads are detached and nobody joins them; each keeps the record and window alive through
  // its own shared pointers.
  std::thread(output_reader, r, call.window, std::move(child.stdout_fd), true).detach();
  std::thread(output_reader, r, call.window, std::move(child.stderr_fd), false).detach();
  std::thread(watcher, r, call.window, o.timeout_ms).detach();
  call.responder.ok(process_snapshot(*r));
}

void process_status_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  auto r = resolve_process(*env.production, args.text(0), args.text(1), args.text(2));
  if (!r) return call.responder.fail(std::move(r).error());
  call.responder.ok(process_snapshot(**r));
}

void process_stop_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  auto r = resolve_process(*env.production, args.text(0), args.text(1), args.text(2));
  if (!r) return call.responder.fail(std::move(r).error());
  // Returns once the process is reaped, so the snapshot below normally carries its exit code. For
  // a process that had already ended it does nothing and succeeds.
  if (auto stopped = stop_native_process(**r, false); !stopped) return call.responder.fail(stopped.error());
  emit_process_event(call.window, **r, "stopped", "");
  call.responder.ok(process_snapshot(**r));
}

void process_stop_task_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  const std::string& task_id = args.text(0);
  if (auto valid = validate_identifier(task_id, "task_id"); !valid) return call.responder.fail(valid.error());
  // Collected under the state lock and stopped after its release, because each stop waits for a
  // process to end.
  std::vector<std::shared_ptr<NativeProcess>> records;
  {
    auto guard = lock_production_state(*env.production);
    if (!guard) return call.responder.fail(std::move(guard).error());
    for (const auto& [id, r] : (*guard)->processes)
      if (r->task_id == task_id) records.push_back(r);
  }
  JsonValue out = JsonValue::make_array();
  for (const auto& r : records) {
    // Ended processes get no event but still appear in the answer. A task without processes gives
    // an empty list.
    if (r->running.load()) {
      // The first failure ends the command; processes stopped before it stay stopped.
      if (auto stopped = stop_native_process(*r, false); !stopped) return call.responder.fail(stopped.error());
      emit_process_event(call.window, *r, "stopped", "");
    }
    out.push_back(process_snapshot(*r));
  }
  call.responder.ok(std::move(out));
}

}  // namespace qx
