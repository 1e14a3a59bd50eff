#pragma once
// The process-wide timer scheduler and its thread "qx-timer".
//
// The scheduler keeps the deadlines of the timers of every Vm in one min-heap
// (by deadline, then timer number) and the live timers in a table whose size
// the limit checks. When a deadline comes, the thread offers the timer's
// number to the owner Vm's bounded timer-event channel without waiting; the
// Vm drains that channel on its own thread and runs the callbacks. Cancelled
// entries leave the heap lazily: dropped when they reach the top, or by the
// purge that keeps the heap within 2 x live timers + limit.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "task/channel.h"
#include "timer/timer_entry.h"
#include "value/rc.h"
#include "value/result.h"
#include "value/value.h"

namespace qx {

inline constexpr uint64_t kTimerLimitDefault = 4096;
inline constexpr uint64_t kTimerLimitMax = 65536;
inline constexpr uint64_t kTimerEventQueueDefault = 1024;
inline constexpr uint64_t kTimerEventQueueMax = 8192;

// Timer states (TimerState::status).
inline constexpr uint8_t kTimerActive = 0;
inline constexpr uint8_t kTimerCancelled = 1;
inline constexpr uint8_t kTimerFinished = 2;

using TimerEventSender = Sender<uint64_t>;
using TimerEventReceiver = Receiver<uint64_t>;

// A Vm's timer-event channel: the Vm keeps both ends; every heap entry of its
// timers holds a copy of the sender.
struct TimerEvents {
  TimerEventSender sender;
  TimerEventReceiver receiver;
};
// With the capacity `env_timer_event_queue` gives now.
TimerEvents make_timer_events();
TimerEvents make_timer_events(size_t capacity);

// A timer just created: what the Vm stores in its TimerEntry and Timer value.
struct ScheduledTimer {
  Arc<TimerState> state;
  uint64_t number = 0;
  TimerInstant deadline;
};

class TimerScheduler {
 public:
  struct Options {
    uint64_t limit = kTimerLimitDefault;
    uint64_t first_number = 1;
    // Tests drive a scheduler without a thread through `run_due`, on their own clock.
    bool start_thread = true;
    TimerInstant (*clock)() = &TimerClock::now;
  };

  // Fails with "failed to create timer scheduler thread: {}" when the thread
  // cannot be started.
  static Result<std::unique_ptr<TimerScheduler>> start(Options options);
  // Stops and joins the thread (the process-wide scheduler is never destroyed).
  ~TimerScheduler();
  TimerScheduler(const TimerScheduler&) = delete;
  TimerScheduler& operator=(const TimerScheduler&) = delete;

  // A new active timer due `delay_ms` from now, whose number goes to `owner`.
  // Fails with "The number of active timers exceeds the limit of {}" or "The
  // timer number has been exhausted", leaving no trace.
  Result<ScheduledTimer> schedule(const TimerEventSender& owner, uint64_t delay_ms, bool repeat);

  // Takes the timer out of the live table and marks it cancelled; false when
  // it was not live.
  bool cancel(uint64_t number);
  // The same, marking it finished (a fired timeout, or an owner that is gone).
  void remove(uint64_t number);
  // Cancels every number (a Vm that ends); returns how many were live.
  size_t cancel_all(std::span<const uint64_t> numbers);
  size_t cancel_all(const TimerTable& timers);

  // The next period of an interval whose callback just ended: when it is
  // still live and active, a new heap entry due `delay_ms` from now; its
  // deadline, or nothing when the timer is gone.
  std::optional<TimerInstant> reschedule(uint64_t number, const TimerEventSender& owner, uint64_t delay_ms);

  bool is_live(uint64_t number) const;
  size_t live_count() const;
  size_t heap_size() const;
  uint64_t limit() const noexcept { return limit_; }

  // Offers every entry due at `now`, in heap order, as the thread does, and
  // returns how many numbers were accepted by their channels. For schedulers
  // without a thread.
  size_t run_due(TimerInstant now);

 private:
  struct HeapEntry {
    TimerEventSender owner;
    TimerInstant deadline;
    uint64_t number;
    uint64_t delay;
    bool repeat;
  };
  // Heap order: the earliest deadline on top, then the lower number.
  static bool later(const HeapEntry& a, const HeapEntry& b) noexcept {
    return a.deadline != b.deadline ? a.deadline > b.deadline : a.number > b.number;
  }

  explicit TimerScheduler(const Options& options);
  void thread_main();
  void push_locked(HeapEntry entry);
  HeapEntry pop_locked();
  bool remove_locked(uint64_t number, uint8_t status);
  void purge_locked();
  // Offers one due entry; returns true when its channel took the number.
  bool offer(HeapEntry entry, TimerInstant now);

  mutable std::mutex mu_;  // the only lock of the scheduler
  std::condition_variable wake_;
  std::vector<HeapEntry> heap_;
  std::unordered_map<uint64_t, Arc<TimerState>> states_;
  uint64_t next_number_;
  const uint64_t limit_;
  TimerInstant (*const clock_)();
  bool stop_ = false;
  std::thread thread_;
};

// The effective settings: QX_TIMER_LIMIT (default 4096, at most 65536) and
// QX_TIMER_EVENT_QUEUE (default 1024, at most 8192).
uint64_t timer_limit_setting(std::optional<std::string_view> text) noexcept;
uint64_t timer_event_queue_setting(std::optional<std::string_view> text) noexcept;
// The same from the environment, read afresh on every call.
uint64_t env_timer_limit() noexcept;
uint64_t env_timer_event_queue() noexcept;

// The process-wide scheduler, made on first call (`init_timer_scheduler`)
// with the QX_TIMER_LIMIT of that moment, or the failure text that kept it
// from starting.
Result<TimerScheduler*> timer_state();

// Cancels a timer of the process-wide scheduler; false when it was not live
// or the scheduler is unavailable.
bool timer_cancel(uint64_t number);
// Marks a timer finished.
void timer_remove(TimerScheduler& scheduler, uint64_t number);
// Cancels every timer of a Vm's table (when the Vm ends).
size_t timer_cancel_all(const TimerTable& timers);

}  // namespace qx
