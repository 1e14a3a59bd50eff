/*
 * Keeps timers in a heap by deadline and sends a timer's number to its owner's channel when it
 * falls due. states_ holds the live numbers, while heap_ may still contain entries of cancelled
 * ones, which are dropped when popped. One mutex guards both. thread_main or run_due pops due
 * entries and passes them to offer, which takes the mutex itself. A delivered timer stays live
 * until it is removed or cancelled; reschedule arms it again. The free functions at the end share
 * one scheduler for the process.
 */
#include "timer/scheduler.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <system_error>

#include "task/env_overrides.h"
#include "task/settings.h"
#include "timer/started.h"

namespace qx {

namespace {

// A timeout whose owner's channel is full is offered again this much later.
constexpr uint64_t kFullRetryMs = 10;
// The thread never sleeps longer than this in one wait, so a far deadline
// (up to the clock's end) never has to be turned into a system time.
constexpr auto kMaxSleep = std::chrono::hours(1);

}  // namespace

TimerEvents make_timer_events() { return make_timer_events(env_timer_event_queue()); }

TimerEvents make_timer_events(size_t capacity) {
  auto [tx, rx] = make_channel<uint64_t>(capacity);
  return TimerEvents{std::move(tx), std::move(rx)};
}

TimerScheduler::TimerScheduler(const Options& options)
    : next_number_(options.first_number == 0 ? 1 : options.first_number),
      limit_(options.limit),
      clock_(options.clock ? options.clock : &TimerClock::now) {}

Result<std::unique_ptr<TimerScheduler>> TimerScheduler::start(Options options) {
  std::unique_ptr<TimerScheduler> s(new TimerScheduler(options));
  // Without the thread nothing fires by itself, and run_due has to be called to deliver timeouts.
  if (options.start_thread) {
    try {
      s->thread_ = std::thread([p = s.get()] { p->thread_main(); });
    } catch (const std::system_error& e) {
      return err(std::string("failed to create timer scheduler thread: ") + e.what());
    }
  }
  return s;
}

TimerScheduler::~TimerScheduler() {
  {
    // Set under the mutex so that the thread cannot miss it between testing stop_ and starting to
    // wait. The lock is released before the join, because the thread needs it to leave its loop.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<ScheduledTimer> TimerScheduler::schedule(const TimerEventSender& owner, uint64_t delay_ms, bool repeat) {
  // Declared before the lock, so on an early return the lock is released first and the sender copy
  // is destroyed outside it.
  TimerEventSender sender = owner;
  std::unique_lock lock(mu_);
  // Counts live timers, not heap entries, so a cancelled timer frees its place at once.
  if (states_.size() >= limit_) {
    return err("The number of active timers exceeds the limit of " + std::to_string(limit_));
  }
  if (next_number_ == std::numeric_limits<uint64_t>::max()) return err("The timer number has been exhausted");
  const uint64_t number = next_number_++;
  Arc<TimerState> state = make_rc<TimerState>(number);
  const TimerInstant deadline = timer_deadline_after(clock_(), delay_ms);
  // State and heap entry are added under one lock: an entry seen without its state would be taken
  // for a cancelled timer and dropped.
  states_.emplace(number, state);
  push_locked(HeapEntry{std::move(sender), deadline, number, delay_ms, repeat});
  return ScheduledTimer{std::move(state), number, deadline};
}

// The heap entry stays behind until it reaches the top or a purge sweeps it out, which saves
// searching the heap. False means the number was not live.
bool TimerScheduler::cancel(uint64_t number) {
  std::lock_guard lock(mu_);
  const bool found = remove_locked(number, kTimerCancelled);
  if (found) purge_locked();
  return found;
}

void TimerScheduler::remove(uint64_t number) {
  std::lock_guard lock(mu_);
  if (remove_locked(number, kTimerFinished)) purge_locked();
}

size_t TimerScheduler::cancel_all(std::span<const uint64_t> numbers) {
  std::lock_guard lock(mu_);
  size_t found = 0;
  // A number listed twice counts once, since its state is gone by the second try. The whole batch
  // takes the lock once and purges at most once.
  for (uint64_t n : numbers) found += remove_locked(n, kTimerCancelled) ? 1 : 0;
  if (found) purge_locked();
  return found;
}

size_t TimerScheduler::cancel_all(const TimerTable& timers) {
  std::vector<uint64_t> numbers;
  numbers.reserve(timers.size());
  for (const auto& [number, entry] : timers) numbers.push_back(number);
  return cancel_all(numbers);
}

// Meant for a timer whose timeout has been delivered, when its entry is out of the heap; calling
// it earlier would give the number two entries. The new delay counts from now, not from the
// previous deadline.
std::optional<TimerInstant> TimerScheduler::reschedule(uint64_t number, const TimerEventSender& owner,
                                                       uint64_t delay_ms) {
  TimerEventSender sender = owner;
  std::lock_guard lock(mu_);
  auto it = states_.find(number);
  if (it == states_.end() || it->second->status.load(std::memory_order_acquire) != kTimerActive) return std::nullopt;
  const TimerInstant deadline = timer_deadline_after(clock_(), delay_ms);
  push_locked(HeapEntry{std::move(sender), deadline, number, delay_ms, true});
  return deadline;
}

bool TimerScheduler::is_live(uint64_t number) const {
  std::lock_guard lock(mu_);
  return states_.contains(number);
}

size_t TimerScheduler::live_count() const {
  std::lock_guard lock(mu_);
  return states_.size();
}

size_t TimerScheduler::heap_size() const {
  std::lock_guard lock(mu_);
  return heap_.size();
}

void TimerScheduler::push_locked(HeapEntry entry) {
  // Read before the move, because the comparison with the new top needs it afterwards.
  const uint64_t number = entry.number;
  heap_.push_back(std::move(entry));
  std::push_heap(heap_.begin(), heap_.end(), later);
  // The thread sleeps until the top deadline; only a new top changes that.
  // (A number has at most one heap entry at a time.)
  if (heap_.front().number == number) wake_.notify_one();
}

// The heap must not be empty. pop_heap moves the earliest entry to the back, from where it can be
// moved out.
TimerScheduler::HeapEntry TimerScheduler::pop_locked() {
  std::pop_heap(heap_.begin(), heap_.end(), later);
  HeapEntry e = std::move(heap_.back());
  heap_.pop_back();
  return e;
}

bool TimerScheduler::remove_locked(uint64_t number, uint8_t status) {
  auto it = states_.find(number);
  if (it == states_.end()) return false;
  // Holders of the TimerState keep it beyond the erase, so the status is how they learn that the
  // timer has ended.
  it->second->status.store(status, std::memory_order_release);
  states_.erase(it);
  return true;
}

void TimerScheduler::purge_locked() {
  // With 3 live timers and a limit of 10, up to 16 entries are tolerated and the 17th causes a
  // sweep. The slack spreads the cost of a sweep over many cancellations. Erasing breaks the heap
  // order, hence the make_heap.
  if (heap_.size() <= 2 * states_.size() + limit_) return;
  std::erase_if(heap_, [&](const HeapEntry& e) { return !states_.contains(e.number); });
  std::make_heap(heap_.begin(), heap_.end(), later);
}

// Call without holding mu_, which is locked here when the send fails. True means the channel took
// the number.
bool TimerScheduler::offer(HeapEntry entry, TimerInstant now) {
  uint64_t number = entry.number;
  switch (entry.owner.try_send(std::move(number))) {
    case SendStatus::Sent:
      return true;
    case SendStatus::Closed: {
      std::lock_guard lock(mu_);
      // The owner's receiver is gone, so nobody is left to remove the timer.
      if (remove_locked(entry.number, kTimerFinished)) purge_locked();
      break;
    }
    case SendStatus::Full: {
      // A full queue delays a timeout by steps of 10 ms and makes an
      // interval skip a period.
      std::lock_guard lock(mu_);
      // The timer may have been cancelled while the lock was released; pushing it again would only
      // add a dead entry.
      if (states_.contains(entry.number)) {
        // An interval of 250 ms tries again after 250 ms, and one of 0 ms after 1 ms, so that a
        // full channel does not make the thread spin.
        const uint64_t retry = entry.repeat ? std::max<uint64_t>(entry.delay, 1) : kFullRetryMs;
        entry.deadline = timer_deadline_after(now, retry);
        push_locked(std::move(entry));
      }
      break;
    }
  }
  return false;
}

void TimerScheduler::thread_main() {
  set_current_thread_name("qx-timer");
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (heap_.empty()) {
      // A wake-up without cause does no harm: the loop tests stop_ and the heap again.
      wake_.wait(lock);
      continue;
    }
    const TimerInstant now = clock_();
    const TimerInstant top = heap_.front().deadline;
    if (top > now) {
      // A deadline three hours away is reached in three waits of one hour. A new top or a stop
      // ends the wait early.
      wake_.wait_until(lock, top - now > kMaxSleep ? now + kMaxSleep : top);
      continue;
    }
    HeapEntry e = pop_locked();
    // Looked up while the lock is still held. It has to be released before offer, which would
    // otherwise block on the same mutex.
    const bool live = states_.contains(e.number);
    lock.unlock();
    // Senders are released outside the lock.
    if (live) offer(std::move(e), clock_());
    else e = HeapEntry{};
    lock.lock();
  }
}

size_t TimerScheduler::run_due(TimerInstant now) {
  // All due entries are collected before the first offer, so one that is put back for a retry is
  // not picked up again in the same call.
  std::vector<HeapEntry> due;
  {
    std::lock_guard lock(mu_);
    while (!heap_.empty() && heap_.front().deadline <= now) {
      HeapEntry e = pop_locked();
      if (states_.contains(e.number)) due.push_back(std::move(e));
    }
  }
  size_t accepted = 0;
  for (HeapEntry& e : due) accepted += offer(std::move(e), now) ? 1 : 0;
  return accepted;
}

uint64_t timer_limit_setting(std::optional<std::string_view> text) noexcept {
  return setting_value(text, kTimerLimitDefault, kTimerLimitMax);
}

uint64_t timer_event_queue_setting(std::optional<std::string_view> text) noexcept {
  return setting_value(text, kTimerEventQueueDefault, kTimerEventQueueMax);
}

uint64_t env_timer_limit() noexcept { return timer_limit_setting(get_env_var("QX_TIMER_LIMIT")); }

uint64_t env_timer_event_queue() noexcept {
  return timer_event_queue_setting(get_env_var("QX_TIMER_EVENT_QUEUE"));
}

namespace {

Result<TimerScheduler*> init_timer_scheduler() {
  TimerScheduler::Options options;
  // Read when the shared scheduler is created, so a later change of the variable does not alter
  // its limit.
  options.limit = env_timer_limit();
  auto started = TimerScheduler::start(options);
  if (!started) return err(std::move(started).error());
  // Never freed: the thread runs until the process ends, and Vms on any
  // thread may still cancel timers during exit.
  return started->release();
}

}  // namespace

namespace {
// Lets timer_state_if_started look for the scheduler without creating one.
std::atomic<TimerScheduler*> g_started_scheduler{nullptr};
}  // namespace

Result<TimerScheduler*> timer_state() {
  // The static initialiser runs once, even when several threads arrive together. A failed start is
  // kept as well, so later calls return the same error instead of trying again. The result is
  // never deleted and stays valid during exit.
  static const Result<TimerScheduler*>* scheduler = [] {
    auto* made = new Result<TimerScheduler*>(init_timer_scheduler());
    if (*made) g_started_scheduler.store(**made);
    return made;
  }();
  return *scheduler;
}

TimerScheduler* timer_state_if_started() noexcept { return g_started_scheduler.load(); }

bool timer_cancel(uint64_t number) {
  // Starts the scheduler if there is none yet; a failed start gives false, just like an unknown
  // number.
  auto s = timer_state();
  return s && (*s)->cancel(number);
}

void timer_remove(TimerScheduler& scheduler, uint64_t number) { scheduler.remove(number); }

size_t timer_cancel_all(const TimerTable& timers) {
  // With nothing to cancel, the scheduler is not started just for this call.
  if (timers.empty()) return 0;
  auto s = timer_state();
  return s ? (*s)->cancel_all(timers) : 0;
}

}  // namespace qx
