#pragma once
// The Vm-side record of one live timer, and the pieces of the timer model
// that need nothing but values: the delay rules, deadlines and the event
// loop's wait. Header-only on purpose, so the machine record can hold these
// without linking the scheduler.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>

#include "value/rc.h"
#include "value/value.h"

namespace qx {

using TimerClock = std::chrono::steady_clock;
using TimerInstant = TimerClock::time_point;

// One entry of a Vm's `timers` table (timer number -> entry).
struct TimerEntry {
  Value callback;                        // the stored callback
  std::optional<TimerInstant> deadline;  // unscheduled while an interval's callback runs
  Arc<TimerState> state;                 // shared with the scheduler and the Timer values
  uint64_t number = 0;
  uint64_t delay = 0;  // milliseconds: the timeout's delay or the interval's period
  bool repeat = false;
  bool firing = false;
};

using TimerTable = std::unordered_map<uint64_t, TimerEntry>;

// The delay of set_timeout (repeat false) or set_interval (repeat true) from
// the integer of its second argument (absent without one): a timeout waits
// max(d, 0) ms, an interval max(d, 1) ms.
inline uint64_t timer_delay_ms(bool repeat, std::optional<int64_t> requested) noexcept {
  const int64_t d = requested.value_or(0);
  if (repeat) return d >= 1 ? static_cast<uint64_t>(d) : 1;
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

// `from` plus `delay_ms`, saturating at the clock's end: a huge delay must
// not wrap into the past and fire at once.
inline TimerInstant timer_deadline_after(TimerInstant from, uint64_t delay_ms) noexcept {
  using std::chrono::milliseconds;
  const auto room = TimerInstant::max() - from;
  const auto room_ms = std::chrono::duration_cast<milliseconds>(room).count();
  if (room_ms < 0 || delay_ms >= static_cast<uint64_t>(room_ms)) return TimerInstant::max();
  return from + milliseconds(static_cast<int64_t>(delay_ms));
}

// How long the event loop may sleep before it must look at the timers again:
// until the earliest scheduled deadline (1 ms when already passed), at most
// 200 ms while tasks are pending; 200 ms for pending tasks alone; nothing when
// there is nothing to wait for.
inline std::optional<TimerClock::duration> next_timer_wait(const TimerTable& timers, bool tasks_pending,
                                                           TimerInstant now) noexcept {
  constexpr TimerClock::duration kTaskPoll = std::chrono::milliseconds(200);
  std::optional<TimerInstant> earliest;
  for (const auto& [number, entry] : timers) {
    if (entry.deadline && (!earliest || *entry.deadline < *earliest)) earliest = entry.deadline;
  }
  if (!earliest) {
    if (tasks_pending) return kTaskPoll;
    return std::nullopt;
  }
  TimerClock::duration wait = *earliest > now ? *earliest - now : TimerClock::duration(std::chrono::milliseconds(1));
  if (tasks_pending && wait > kTaskPoll) wait = kTaskPoll;
  return wait;
}

}  // namespace qx
