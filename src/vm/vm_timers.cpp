// Timers on the machine side: set_timeout / set_interval, Timer `cancel`,
// firing the numbers the "qx-timer" thread posts to this Vm's channel, the
// event loop's wait, and the running of every event callback.
//
// The scheduler (timer/scheduler.h) owns the deadlines; this side owns the
// callbacks, which never leave the Vm's thread.
#include <cstdio>
#include <string>
#include <utility>

#include "timer/scheduler.h"
#include "vm/event_callbacks.h"
#include "vm/vm.h"

namespace qx {

Result<Value, VmError> Vm::create_timer(std::string_view name, bool repeat, const Chunk* program,
                                        std::span<const Value> args, uint64_t instruction) {
  const std::string fn(name);
  if (web_context)
    return err(VmError::runtime(*this, instruction, fn + "() cannot create a timer in the context of a web request"));
  if (runs_only_when_called) return err(VmError::runtime(*this, instruction, not_after_call_message(fn + "()")));
  if (args.empty()) return err(VmError::runtime(*this, instruction, fn + "() requires a function parameter"));
  std::optional<Value> callback = storable_callback(program, args[0]);
  if (!callback)
    return err(VmError::runtime(*this, instruction,
                                fn + "() first argument must be a QX function, got " +
                                    std::string(args[0].type_name())));
  const uint64_t delay =
      timer_delay_ms(repeat, args.size() > 1 ? std::optional<int64_t>(args[1].to_i64()) : std::nullopt);
  if (!timer_events) timer_events = make_timer_events();
  Result<TimerScheduler*> scheduler = timer_state();
  if (!scheduler) return err(VmError::runtime(*this, instruction, scheduler.error()));
  Result<ScheduledTimer> t = (*scheduler)->schedule(timer_events->sender, delay, repeat);
  if (!t) return err(VmError::runtime(*this, instruction, t.error()));
  timers.insert_or_assign(t->number,
                          TimerEntry{std::move(*callback), t->deadline, t->state, t->number, delay, repeat, false});
  return Value::timer(t->state);
}

Result<Value, VmError> Vm::timer_call_method(const Value& timer, std::string_view method,
                                             std::span<const Value> /*args*/, uint64_t /*instruction*/) {
  if (method != "cancel") return Value();
  const uint64_t number = timer.timer_number();
  const bool had_entry = timers.erase(number) > 0;
  const bool was_live = timer_cancel(number);
  return Value::boolean(had_entry || was_live);
}

void Vm::pump_timer_events() {
  // Re-checked every round: a callback may end the channel's use, and the
  // timers it creates may post further numbers that this call also takes.
  while (timer_events) {
    uint64_t number = 0;
    if (timer_events->receiver.try_recv(number) != RecvStatus::Received) return;
    fire_timer(number);
  }
}

void Vm::fire_timer(uint64_t number) {
  auto it = timers.find(number);
  if (it == timers.end()) return;
  const Chunk no_program;
  if (!it->second.repeat) {
    Value callback = std::move(it->second.callback);
    timers.erase(it);
    if (Result<TimerScheduler*> s = timer_state()) timer_remove(**s, number);
    run_callback(no_program, callback, {}, "timeout");
    return;
  }
  TimerEntry& entry = it->second;
  // Already running further up the stack (a callback that pumps events itself).
  if (entry.firing) return;
  entry.firing = true;
  entry.deadline.reset();
  Value callback = entry.callback;
  std::vector<Value> args;
  args.push_back(Value::timer(entry.state));
  run_callback(no_program, callback, std::move(args), "interval");
  // The callback may have cancelled the timer or grown the table.
  it = timers.find(number);
  if (it == timers.end()) return;
  Result<TimerScheduler*> scheduler = timer_state();
  if (!timer_events || !scheduler) {
    timers.erase(it);
    timer_cancel(number);
    return;
  }
  std::optional<TimerInstant> next = (*scheduler)->reschedule(number, timer_events->sender, it->second.delay);
  if (!next) {
    timers.erase(it);
    return;
  }
  it->second.deadline = next;
  it->second.firing = false;
}

std::optional<TimerClock::duration> Vm::next_timer_wait() const {
  return qx::next_timer_wait(timers, !pending_tasks.empty(), TimerClock::now());
}

void Vm::run_callback(const Chunk& program, const Value& callback, std::vector<Value> args, std::string_view label) {
  // An `exit` inside the callback ends only the callback.
  std::optional<Value> saved_exit = std::move(exit_value);
  exit_value.reset();
  std::optional<Rc<PathSet>> previous = enter_call_scope();
  Result<Value, VmError> r = call_event_callback(*this, program, callback, std::move(args), 0);
  leave_call_scope(std::move(previous));
  exit_value = std::move(saved_exit);
  if (!r) {
    const std::string text = std::string(label) + " Callback execution failed: " + r.error().fmt() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  flush_output();
}

void Vm::cancel_timers() noexcept {
  // A Vm that never made a timer must not start the scheduler on its way out.
  if (timers.empty()) return;
  timer_cancel_all(timers);
  timers.clear();
}

}  // namespace qx
