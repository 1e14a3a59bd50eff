// Background tasks on the machine side: the built-ins task, task_all and
// task_race, the Task methods, the completion callbacks that the event loop
// runs, and the job that a worker runs in a fresh Vm.
//
// Nothing but snapshots (task/snapshot.h) crosses between the caller's thread
// and the workers: the caller's values are copied into the job, and the
// worker's result comes back as a TaskOutcome that the caller restores.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "task/executor.h"
#include "task/snapshot.h"
#include "task/task_state.h"
#include "vm/event_callbacks.h"
#include "vm/vm.h"

namespace qx {

namespace {

// At most this many on_done callbacks wait in one Vm.
constexpr size_t kPendingTaskLimit = 1024;

// The names of the symbols that `chunk` and its nested functions do not
// declare as their own: the globals the function may read. Names declared by
// an enclosing function of the task function are captures, not globals.
void collect_global_names(const Chunk& chunk, std::vector<std::string_view>& scope,
                          std::unordered_set<std::string_view>& seen, std::vector<std::string>& out) {
  // Entries below the mark belong to enclosing functions, entries above it to this chunk. The
  // chunk's own names go in before its nested functions are walked, so that those see them as
  // captures, and the resize at the end removes them so that a sibling function does not.
  const size_t scope_mark = scope.size();
  for (uint32_t sym = 0; sym < chunk.symbols.size(); ++sym)
    if (chunk.is_declared(sym)) scope.push_back(chunk.symbols.name(sym));
  for (uint32_t sym = 0; sym < chunk.symbols.size(); ++sym) {
    // If the task function declares x and a nested function reads x and y, only y reaches the
    // result: x is found below the nested call's mark. The set drops names already collected from
    // another chunk.
    const std::string& name = chunk.symbols.name(sym);
    if (chunk.is_declared(sym)) continue;
    bool enclosing_local = false;
    for (size_t i = 0; i < scope_mark && !enclosing_local; ++i) enclosing_local = scope[i] == name;
    if (!enclosing_local && seen.insert(name).second) out.push_back(name);
  }
  for (const FunctionEntry& f : chunk.functions)
    if (f.chunk) collect_global_names(*f.chunk, scope, seen, out);
  scope.resize(scope_mark);
}

// Runs on a worker: rebuilds program, globals, captures and arguments from the snapshots, calls
// the function in a Vm of its own and packs the end result as a snapshot or a text. Each way out
// is a TaskOutcome; a value that cannot be snapshotted becomes a failed one, so the waiting side
// still gets an answer.
TaskOutcome run_task_job(TaskJob& job) {
  Rc<Chunk> program = restore_task_function(job.program);
  Vm vm = Vm::with_base_dir(job.base_dir);
  // The fresh Vm takes over the caller's capability owner and mask before any task code runs, so a
  // task started by an extension stays bound to what that extension declared.
  vm.set_extension_capabilities(job.capability_owner, job.capability_mask);
  vm.include_root = job.include_root;
  vm.runs_only_when_called = job.runs_only_when_called;
  for (const auto& [name, snapshot] : job.globals) vm.globals.set(name, restore_value(snapshot));
  for (const std::string& name : job.constant_names) vm.globals.add_constant(name);
  std::vector<Rc<VarCell>> cells;
  if (job.captures) {
    cells.reserve(job.captures->size());
    // The cells keep the order and count of the closure's captures. A missing cell stays an empty
    // entry instead of being left out, because dropping it would shift the later ones.
    for (const std::optional<TaskSnapshot>& c : *job.captures)
      cells.push_back(c ? make_rc<VarCell>(restore_value(*c)) : Rc<VarCell>());
  }
  std::vector<Value> args;
  args.reserve(job.arguments.size());
  for (const TaskSnapshot& a : job.arguments) args.push_back(restore_value(a));

  std::optional<Rc<PathSet>> previous = vm.enter_call_scope();
  // A null capture pointer tells a plain function from a closure whose capture list is merely
  // empty.
  Result<Value, VmError> r = vm.call_function_number(*program, job.function_number, std::move(args), std::nullopt,
                                                     job.captures ? &cells : nullptr, 0);
  vm.leave_call_scope(std::move(previous));
  // Flushed on success and failure alike, before the outcome is built and the Vm goes away.
  vm.flush_output();

  if (r) {
    Result<TaskSnapshot> snap = snapshot_value(*r);
    if (!snap) return TaskOutcome::failed("The task return value cannot be snapshotted: " + snap.error());
    return TaskOutcome::returned(std::move(*snap));
  }
  // An error with a value is an uncaught throw, so the value itself travels back and can be thrown
  // again in the caller. Any other error is reduced to its display text, which still holds the
  // worker's position because fmt runs here.
  if (r.error().value) {
    Result<TaskSnapshot> snap = snapshot_value(*r.error().value);
    if (!snap) return TaskOutcome::failed("task throw value cannot be snapshotted: " + snap.error());
    return TaskOutcome::thrown(std::move(*snap));
  }
  return TaskOutcome::failed(r.error().fmt());
}

// Checks the argument shared by task_all and task_race and returns the states in array order. An
// empty array is valid and gives an empty list; the callers decide what that means. A task listed
// twice appears twice.
Result<std::vector<Arc<TaskState>>, VmError> expect_task_array(const Vm& vm, std::span<const Value> args,
                                                                std::string_view operation, uint64_t instruction) {
  const std::string op(operation);
  if (args.empty()) return err(VmError::runtime(vm, instruction, op + " requires a Task array parameter"));
  const Value& list = args[0];
  if (!list.is_array())
    return err(VmError::runtime(vm, instruction,
                                op + " argument must be an array, got " + std::string(list.type_name())));
  const std::vector<Value>& items = list.as_array().items;
  std::vector<Arc<TaskState>> states;
  states.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is(Kind::Task))
      return err(VmError::runtime(vm, instruction,
                                  op + " item at index " + std::to_string(i) + " must be a Task, got " +
                                      std::string(items[i].type_name())));
    // Each entry holds a counted reference, so the states stay alive while the caller waits on
    // them.
    states.push_back(task_state_rc_of(items[i]));
  }
  return states;
}

// Ends the interest of task_race in its subscriptions. Each return after the first successful
// subscription must pass through here.
void clear_flags(const std::vector<SubscriptionFlag>& flags) {
  for (const SubscriptionFlag& f : flags)
    if (f) f->store(false, std::memory_order_release);
}

}  // namespace

// ---- task -----------------------------------------------------------------------------

Result<Value, VmError> Vm::builtin_task(const Chunk* program, std::span<const Value> args, uint64_t instruction) {
  if (args.empty()) return err(VmError::runtime(*this, instruction, "task() requires a function parameter"));
  TaskJob job;
  job.arguments.reserve(args.size() - 1);
  // Snapshots are taken during the call, so later changes to the caller's values do not reach the
  // task. Index 0 is the function, which makes the index in the error text count the task's own
  // arguments from 1.
  for (size_t i = 1; i < args.size(); ++i) {
    Result<TaskSnapshot> snap = snapshot_value(args[i]);
    if (!snap)
      return err(VmError::runtime(*this, instruction,
                                  "Task argument " + std::to_string(i) + " cannot be snapshotted: " + snap.error()));
    job.arguments.push_back(std::move(*snap));
  }

  const Value& fn = args[0];
  const Chunk* fn_program = nullptr;
  const ClosureCell* closure = nullptr;
  // A function number means something only together with its chunk: a plain reference belongs to
  // the running program, the other two kinds bring their own. With no program the pointer stays
  // null and the value is refused below.
  switch (fn.kind()) {
    case Kind::FunctionRef:
      fn_program = program;
      break;
    case Kind::ProgramFunction:
      fn_program = static_cast<const Chunk*>(fn.program());
      break;
    case Kind::Closure:
      closure = &fn.as_closure();
      fn_program = static_cast<const Chunk*>(closure->program.get());
      break;
    default:
      break;
  }
  if (!fn_program)
    return err(VmError::runtime(*this, instruction,
                                "task() first argument must be a QX function, got " + std::string(fn.type_name())));
  const uint64_t number = fn.function_index();
  if (number >= fn_program->functions.size() || !fn_program->functions[number].chunk)
    return err(VmError::runtime(*this, instruction, "task() function number " + std::to_string(number) +
                                                        " does not exist"));
  job.function_number = number;

  // The whole program is copied, not just the one function, so the function number stays valid in
  // the worker.
  Result<FunctionSnapshot> snapshot = snapshot_task_function(*fn_program);
  if (!snapshot) return err(VmError::runtime(*this, instruction, snapshot.error()));
  job.program = std::move(*snapshot);

  if (closure) {
    std::vector<std::optional<TaskSnapshot>> captures;
    captures.reserve(closure->captures.size());
    for (const Rc<VarCell>& cell : closure->captures) {
      if (!cell) {
        // Three cases stay apart: no cell gives an empty entry, an unassigned cell a default
        // snapshot, an assigned cell a copy of its value. The worker builds new cells from these,
        // so assignments in the task do not show in the caller's closure.
        captures.emplace_back();
        continue;
      }
      // An unassigned cell still makes the name a captured variable, not a global.
      Result<TaskSnapshot> snap = cell->value ? snapshot_value(*cell->value) : Result<TaskSnapshot>(TaskSnapshot());
      if (!snap)
        return err(VmError::runtime(*this, instruction,
                                    "Task closure capture value cannot be snapshotted: " + snap.error()));
      captures.emplace_back(std::move(*snap));
    }
    job.captures = std::move(captures);
  }

  std::vector<std::string> names;
  {
    std::vector<std::string_view> scope;
    std::unordered_set<std::string_view> seen;
    collect_global_names(*fn_program->functions[number].chunk, scope, seen, names);
  }
  for (std::string& name : names) {
    // Recorded before the value is looked up, so a constant's name is passed on even when no value
    // is found. The name is copied here because it is moved into the globals below.
    if (globals.is_constant(name)) job.constant_names.push_back(name);
    std::optional<Value> v = get_global(name);
    // A name without a value in the caller is no error at this point; the task simply starts
    // without that global.
    if (!v) continue;
    Result<TaskSnapshot> snap = snapshot_value(*v);
    if (!snap)
      return err(VmError::runtime(*this, instruction,
                                  "task global variable `" + name + "` cannot be snapshotted: " + snap.error()));
    job.globals.emplace_back(std::move(name), std::move(*snap));
  }
  job.base_dir = base_dir;
  job.capability_owner = capability_owner;
  job.capability_mask = capability_mask;
  job.include_root = include_root;
  job.runs_only_when_called = runs_only_when_called;

  // Installed before the job is submitted, so that a worker picking it up at once already has a
  // runner.
  set_task_job_runner(&run_task_job);
  Arc<TaskState> state = TaskState::create();
  Result<void> submitted = submit_task(state, std::move(job));
  if (!submitted) return err(VmError::runtime(*this, instruction, submitted.error()));
  return task_value(state);
}

// ---- task_all / task_race -------------------------------------------------------------------

Result<Value, VmError> Vm::builtin_task_all(std::span<const Value> args, uint64_t instruction) {
  if (web_context)
    return err(VmError::runtime(*this, instruction,
                                "task_all() cannot wait for background tasks in the context of a web request"));
  auto states = expect_task_array(*this, args, "task_all()", instruction);
  if (!states) return err(std::move(states).error());
  std::vector<SharedTaskOutcome> outcomes;
  outcomes.reserve(states->size());
  // Waits for all tasks before looking at any result. Array order then decides, not finishing
  // order: if the second task throws and the third fails first, the caller gets the second one's
  // exception. An empty array gives an empty array.
  for (const Arc<TaskState>& s : *states) outcomes.push_back(s->wait_done());
  std::vector<Value> results;
  results.reserve(outcomes.size());
  for (const SharedTaskOutcome& o : outcomes) {
    if (o->kind != TaskOutcome::Kind::Returned) return result_to_value(*o, instruction);
    results.push_back(restore_value(o->value));
  }
  return Value::array(std::move(results));
}

Result<Value, VmError> Vm::builtin_task_race(std::span<const Value> args, uint64_t instruction) {
  if (web_context)
    return err(VmError::runtime(*this, instruction,
                                "task_race() cannot wait for a background task in the context of a web request"));
  auto listed = expect_task_array(*this, args, "task_race()", instruction);
  if (!listed) return err(std::move(listed).error());
  const std::vector<Arc<TaskState>>& states = *listed;
  if (states.empty()) return Value();
  // With a task already finished, no channel or subscription is needed.
  if (SharedTaskOutcome o = first_finished_task(states)) return result_to_value(*o, instruction);

  // One slot per array position, so every subscription can deliver its single number without
  // finding the channel full. The number sent is the position in the array.
  auto [sender, receiver] = make_channel<uint64_t>(states.size());
  std::vector<SubscriptionFlag> flags;
  flags.reserve(states.size());
  for (size_t i = 0; i < states.size(); ++i) {
    Result<SubscriptionFlag> flag = states[i]->subscribe(i, sender);
    if (!flag) {
      clear_flags(flags);
      return err(VmError::runtime(*this, instruction, flag.error()));
    }
    // An empty flag means the task was done before it could be subscribed and will send nothing,
    // so the result is read directly.
    if (!*flag) {
      clear_flags(flags);
      SharedTaskOutcome o = first_finished_task(states);
      return o ? result_to_value(*o, instruction) : Result<Value, VmError>(Value());
    }
    flags.push_back(std::move(*flag));
  }
  // Only the subscriptions hold senders now: when every task has delivered,
  // the channel reads as disconnected instead of waiting for ever.
  { TaskNumberSender dropped = std::move(sender); }
  // A task may have finished while the later ones were being subscribed; its result is taken
  // without waiting.
  if (SharedTaskOutcome o = first_finished_task(states)) {
    clear_flags(flags);
    return result_to_value(*o, instruction);
  }
  SharedTaskOutcome winner;
  while (!winner) {
    uint64_t position = 0;
    if (receiver.recv(position) != RecvStatus::Received) {
      clear_flags(flags);
      return err(VmError::runtime(*this, instruction, "task_race() failed to wait for task completion event"));
    }
    // The received position names the finished task. If it yields no outcome, the whole list is
    // searched before waiting again.
    winner = position < states.size() ? states[position]->try_result() : nullptr;
    if (!winner) winner = first_finished_task(states);
  }
  clear_flags(flags);
  return result_to_value(*winner, instruction);
}

// ---- Task methods -----------------------------------------------------------------------------

Result<Value, VmError> Vm::task_call_method(const Chunk* program, const Value& task, std::string_view method,
                                            std::span<const Value> args, uint64_t instruction) {
  TaskState& state = task_state_of(task);
  if (method == "done") return Value::boolean(state.is_done());
  if (method == "result") {
    // Does not wait: an unfinished task gives an empty value, while await below blocks until the
    // outcome is there. Both raise the task's exception or failure through result_to_value.
    SharedTaskOutcome o = state.try_result();
    if (!o) return Value();
    return result_to_value(*o, instruction);
  }
  if (method == "await") {
    if (web_context)
      return err(VmError::runtime(
          *this, instruction, "Task.await() cannot wait for a background task in the context of a web request"));
    SharedTaskOutcome o = state.wait_done();
    return result_to_value(*o, instruction);
  }
  if (method != "on_done") return Value();

  if (web_context)
    return err(VmError::runtime(*this, instruction,
                                "Task.on_done() cannot register a callback in the web request context"));
  if (runs_only_when_called)
    return err(VmError::runtime(*this, instruction, not_after_call_message("Task.on_done()")));
  // Checked before the insert, so 1023 waiting callbacks allow one more and 1024 do not.
  if (pending_tasks.size() >= kPendingTaskLimit)
    return err(VmError::runtime(*this, instruction, "The number of task completion callbacks exceeds " +
                                                        std::to_string(kPendingTaskLimit)));
  if (args.empty()) return err(VmError::runtime(*this, instruction, "Task.on_done() requires a function parameter"));
  std::optional<Value> callback = storable_callback(program, args[0]);
  if (!callback)
    return err(VmError::runtime(*this, instruction, "Task.on_done() argument must be a QX function, got " +
                                                        std::string(args[0].type_name())));
  // Numbers wrap around, skip 0 and skip those still pending; with at most
  // 1024 pending a free one is found within 1025 tries.
  std::optional<uint64_t> number;
  // One try more than there are pending numbers. With 5 pending and 5 next, the first try is
  // taken, the second gives 6, and 7 is next.
  for (size_t tries = 0; tries <= pending_tasks.size() && !number; ++tries) {
    uint64_t candidate = next_task_number;
    next_task_number = candidate == UINT64_MAX ? 1 : candidate + 1;
    if (candidate != 0 && !pending_tasks.contains(candidate)) number = candidate;
  }
  if (!number)
    return err(VmError::runtime(*this, instruction, "Task completion callback number has been exhausted"));
  // Created by the first on_done and shared by all later ones of this Vm.
  if (!task_completions) {
    auto [sender, receiver] = make_channel<uint64_t>(kTaskCompletionQueue);
    task_completions = TaskCompletionChannel{std::move(sender), std::move(receiver)};
  }
  Arc<TaskState> rc = task_state_rc_of(task);
  // Subscribing comes before the insert, so a failure leaves no record behind. A worker may send
  // the number before the record exists, but this Vm reads the channel only later, in the pump.
  Result<SubscriptionFlag> flag = rc->subscribe(*number, task_completions->sender);
  if (!flag) return err(VmError::runtime(*this, instruction, flag.error()));
  // Must be read before the flag is moved into the record. A task that was already done sends
  // nothing, so its number is queued here, and the callback still runs from the pump and not
  // inside on_done.
  const bool already_done = !*flag;
  pending_tasks.insert_or_assign(*number, PendingTask{std::move(*callback), std::move(rc), std::move(*flag)});
  // A full channel loses nothing: the pump also looks over the pending tasks.
  if (already_done) (void)task_completions->sender.try_send(*number);
  return task;
}

// Turns an outcome into what the caller sees: a returned value, a throw raised again at the
// caller's instruction, or an error. The failure error carries only text and no value, so a try
// does not catch it.
Result<Value, VmError> Vm::result_to_value(const TaskOutcome& outcome, uint64_t instruction) {
  switch (outcome.kind) {
    case TaskOutcome::Kind::Returned:
      return restore_value(outcome.value);
    case TaskOutcome::Kind::Thrown:
      return err(uncaught_exception(instruction, restore_value(outcome.value)));
    case TaskOutcome::Kind::Failed:
      break;
  }
  return err(VmError::runtime(*this, instruction, outcome.message));
}

// ---- completions ----------------------------------------------------------------------------

void Vm::pump_task_completions() {
  if (task_completions) {
    uint64_t number = 0;
    // The channel is tested again on each round because complete_task runs a callback in between.
    while (task_completions && task_completions->receiver.try_recv(number) == RecvStatus::Received)
      complete_task(number);
  }
  // Workers never wait on a full completion channel, so a number can be lost:
  // a done task is found here as well.
  std::vector<uint64_t> done;
  for (const auto& [number, record] : pending_tasks)
    if (record.state->is_done()) done.push_back(number);
  // Numbers are gathered first because complete_task erases from the map and its callback may
  // register new tasks, either of which would disturb the loop over it.
  for (uint64_t number : done) complete_task(number);
}

void Vm::complete_task(uint64_t number) {
  auto it = pending_tasks.find(number);
  // A number can turn up both in the channel and in the scan; the second time its record is gone
  // and nothing happens, so a callback runs once.
  if (it == pending_tasks.end() || !it->second.state->is_done()) return;
  // The record leaves the map before the callback runs, which frees its place under the limit and
  // lets the callback call on_done itself.
  PendingTask record = std::move(it->second);
  pending_tasks.erase(it);
  SharedTaskOutcome o = record.state->try_result();
  std::vector<Value> args;
  args.reserve(3);
  // The callback gets result, error and status: a task returning 42 gives 42, an empty value and
  // "success". A throw passes the thrown value second, a failure its message text.
  switch (o->kind) {
    case TaskOutcome::Kind::Returned:
      args = {restore_value(o->value), Value(), Value::string("success")};
      break;
    case TaskOutcome::Kind::Thrown:
      args = {Value(), restore_value(o->value), Value::string("throw")};
      break;
    case TaskOutcome::Kind::Failed:
      args = {Value(), Value::string(o->message), Value::string("failed")};
      break;
  }
  // No program is running when the pump calls back, so an empty chunk is passed; the callback was
  // made storable with its program at registration.
  const Chunk no_program;
  run_callback(no_program, record.callback, std::move(args), "task.on_done");
}

}  // namespace qx
