/*
 * Checks the timer settings, the delay and deadline arithmetic, the event loop's wait and the
 * scheduler. Most scheduler tests run without its thread: they schedule against a clock that
 * stands still, call run_due with a chosen instant and drain the channel to see which numbers went
 * out. That clock is one shared variable, reset whenever such a scheduler is made, so these tests
 * do not affect each other. Later tests use the real thread and clock, and the process-wide
 * scheduler is tested in a child process because it is created once per process and reads the
 * environment.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "timer/scheduler.h"
#include "timer/timer_entry.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// The clock of the schedulers driven by hand.
TimerInstant g_now = TimerInstant(1000s);
// The scheduler takes its clock as a plain function pointer, which cannot carry state, so the time
// lives in a global.
TimerInstant fake_now() { return g_now; }

std::unique_ptr<TimerScheduler> manual_scheduler(uint64_t limit = kTimerLimitDefault, uint64_t first = 1) {
  g_now = TimerInstant(1000s);
  TimerScheduler::Options o;
  o.limit = limit;
  o.first_number = first;
  // With no thread running, timers go out only when a test calls run_due, which makes the order
  // and the counts exact.
  o.start_thread = false;
  o.clock = &fake_now;
  auto s = TimerScheduler::start(o);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

// Takes what is queued without waiting, in order of arrival. The channel is empty afterwards, so
// the next call shows only what was delivered in between.
std::vector<uint64_t> drain(const TimerEventReceiver& rx) {
  std::vector<uint64_t> out;
  uint64_t n = 0;
  while (rx.try_recv(n) == RecvStatus::Received) out.push_back(n);
  return out;
}

// The same text is read by two settings with their own defaults and maximums: "8193" is kept as a
// limit but cut to 8192 as a queue size, and "abc" gives 4096 and 1024.
TEST(TimerSettings, LimitAndEventQueue) {
  struct Row {
    const char* text;
    uint64_t limit;
    uint64_t queue;
  };
  const Row rows[] = {
      {nullptr, 4096, 1024},    {"abc", 4096, 1024},   {"0", 4096, 1024},  {"", 4096, 1024},
      {"100000", 65536, 8192},  {" 12 ", 12, 12},      {"+12", 12, 12},    {"65536", 65536, 8192},
      {"8193", 8193, 8192},     {"-1", 4096, 1024},    {"2", 2, 2},
  };
  for (const Row& r : rows) {
    std::optional<std::string_view> t;
    if (r.text) t = r.text;
    EXPECT_EQ(timer_limit_setting(t), r.limit) << (r.text ? r.text : "(unset)");
    EXPECT_EQ(timer_event_queue_setting(t), r.queue) << (r.text ? r.text : "(unset)");
  }
}

// A missing or negative delay counts as 0, and an interval is then raised to at least 1 so that it
// cannot repeat without pause: -5 gives 0 for a timeout and 1 for an interval.
TEST(TimerDelay, TimeoutAndIntervalRules) {
  struct Row {
    bool repeat;
    std::optional<int64_t> requested;
    uint64_t delay;
  };
  const Row rows[] = {
      {false, std::nullopt, 0}, {false, -5, 0}, {false, 0, 0}, {false, 1, 1}, {false, 250, 250},
      {true, std::nullopt, 1},  {true, -5, 1},  {true, 0, 1},  {true, 1, 1},  {true, 250, 250},
      {false, std::numeric_limits<int64_t>::min(), 0},
      {true, std::numeric_limits<int64_t>::max(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max())},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(timer_delay_ms(r.repeat, r.requested), r.delay)
        << (r.repeat ? "interval " : "timeout ") << r.requested.value_or(-999);
  }
}

TEST(TimerDeadline, HugeDelaysSaturateInsteadOfWrapping) {
  const TimerInstant from = TimerInstant(5s);
  EXPECT_EQ(timer_deadline_after(from, 0), from);
  EXPECT_EQ(timer_deadline_after(from, 1500), from + 1500ms);
  EXPECT_EQ(timer_deadline_after(from, std::numeric_limits<uint64_t>::max()), TimerInstant::max());
  // This many milliseconds still fits a signed 64-bit number but overflows once it is converted to
  // a finer clock unit, so the check must come before the conversion.
  EXPECT_EQ(timer_deadline_after(from, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())), TimerInstant::max());
  // A hundred years must still give a real future instant. It is about 3.15e12 ms, or 3.15e18 ns,
  // below the signed 64-bit maximum of about 9.22e18.
  EXPECT_GT(timer_deadline_after(TimerClock::now(), 100ull * 365 * 24 * 3600 * 1000), TimerClock::now());
}

// The wait is the time to the earliest deadline, capped at 200 ms while tasks are pending and
// never below 1 ms. Due in 5 s with a task gives 200 ms, and 3 s overdue gives 1 ms. An empty
// result means that there is nothing to wait for.
TEST(TimerWait, NextWaitOfTheEventLoop) {
  const TimerInstant now = TimerInstant(100s);
  auto table = [](std::initializer_list<std::optional<TimerInstant>> deadlines) {
    TimerTable t;
    uint64_t n = 1;
    for (const auto& d : deadlines) {
      TimerEntry e;
      // The number is stored before n is incremented in the emplace below, so the entry's number
      // equals its key.
      e.number = n;
      e.deadline = d;
      t.emplace(n++, std::move(e));
    }
    return t;
  };
  struct Row {
    const char* what;
    TimerTable timers;
    bool tasks;
    std::optional<TimerClock::duration> wait;
  };
  const Row rows[] = {
      {"nothing", table({}), false, std::nullopt},
      {"tasks only", table({}), true, 200ms},
      {"due in 5 s with a task", table({now + 5s}), true, 200ms},
      {"due in 5 s", table({now + 5s}), false, 5s},
      {"earliest wins", table({now + 5s, now + 30ms, now + 2s}), false, 30ms},
      {"overdue", table({now - 3s}), false, 1ms},
      {"exactly now", table({now}), true, 1ms},
      {"only an unscheduled interval", table({std::nullopt}), false, std::nullopt},
      {"unscheduled beside a task", table({std::nullopt}), true, 200ms},
      {"unscheduled is skipped", table({std::nullopt, now + 40ms}), false, 40ms},
  };
  for (const Row& r : rows) EXPECT_EQ(next_timer_wait(r.timers, r.tasks, now), r.wait) << r.what;
}

// The delays get numbers 1 to 6. At 15 ms the 0 ms timer 5 is due, then 2 and 4, which share 10 ms
// and go by number. The later call delivers 3 at 20 ms, then 1 and 6 at 30 ms.
TEST(TimerScheduler, DueTimersGoOutByDeadlineThenNumber) {
  auto s = manual_scheduler();
  TimerEvents ev = make_timer_events(64);
  const uint64_t delays[] = {30, 10, 20, 10, 0, 30};
  for (uint64_t d : delays) ASSERT_TRUE(s->schedule(ev.sender, d, false).ok());
  EXPECT_EQ(s->run_due(g_now - 1ms), 0u);
  EXPECT_EQ(s->run_due(g_now + 15ms), 3u);
  EXPECT_EQ(drain(ev.receiver), (std::vector<uint64_t>{5, 2, 4}));
  EXPECT_EQ(s->run_due(g_now + 1s), 3u);
  EXPECT_EQ(drain(ev.receiver), (std::vector<uint64_t>{3, 1, 6}));
  // Delivered timeouts stay live until the Vm fires them.
  EXPECT_EQ(s->live_count(), 6u);
  // The heap holds scheduled runs, not live timers, so it is empty here while six timers are still
  // live.
  EXPECT_EQ(s->heap_size(), 0u);
}

TEST(TimerScheduler, ScheduleReturnsStateNumberAndDeadline) {
  auto s = manual_scheduler(kTimerLimitDefault, 40);
  TimerEvents ev = make_timer_events(4);
  auto t = s->schedule(ev.sender, 250, true);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->number, 40u);
  EXPECT_EQ(t->state->number, 40u);
  EXPECT_EQ(t->state->status.load(), kTimerActive);
  // The fake clock does not advance during the call, so the deadline can be compared exactly.
  EXPECT_EQ(t->deadline, g_now + 250ms);
  EXPECT_TRUE(s->is_live(40));
  const Value timer = Value::timer(t->state);
  EXPECT_EQ(timer.timer_number(), 40u);
  EXPECT_EQ(timer.type_name(), "Timer");
}

TEST(TimerScheduler, LimitCountsLiveTimersOnly) {
  auto s = manual_scheduler(2);
  TimerEvents ev = make_timer_events(8);
  auto a = s->schedule(ev.sender, 0, false);
  auto b = s->schedule(ev.sender, 5, true);
  ASSERT_TRUE(a.ok() && b.ok());
  auto c = s->schedule(ev.sender, 0, false);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "The number of active timers exceeds the limit of 2");
  EXPECT_EQ(s->live_count(), 2u);
  // The timeout fires and is processed: room for a new one.
  EXPECT_EQ(s->run_due(g_now), 1u);
  EXPECT_EQ(drain(ev.receiver), std::vector<uint64_t>{a->number});
  // Delivery alone frees no place; it is remove that ends the timeout and lowers the live count.
  s->remove(a->number);
  EXPECT_EQ(a->state->status.load(), kTimerFinished);
  auto d = s->schedule(ev.sender, 0, false);
  ASSERT_TRUE(d.ok());
  // A failed creation used no number.
  EXPECT_EQ(d->number, b->number + 1);
}

// The last number handed out is the maximum less one. The next call is refused and not given the
// maximum, so the counter cannot wrap round to numbers already used.
TEST(TimerScheduler, NumbersRunOutAtTheLargestValue) {
  auto s = manual_scheduler(kTimerLimitDefault, std::numeric_limits<uint64_t>::max() - 1);
  TimerEvents ev = make_timer_events(8);
  auto last = s->schedule(ev.sender, 0, false);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->number, std::numeric_limits<uint64_t>::max() - 1);
  auto none = s->schedule(ev.sender, 0, false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "The timer number has been exhausted");
  EXPECT_EQ(s->live_count(), 1u);
}

TEST(TimerScheduler, CancelledTimersAreNotDelivered) {
  auto s = manual_scheduler();
  TimerEvents ev = make_timer_events(8);
  auto a = s->schedule(ev.sender, 5, false);
  auto b = s->schedule(ev.sender, 5, true);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(s->cancel(a->number));
  // True is returned only by the cancel that ended a live timer, so callers can count
  // cancellations by it.
  EXPECT_FALSE(s->cancel(a->number));
  EXPECT_EQ(a->state->status.load(), kTimerCancelled);
  // Both timers are due by now, but the count covers delivered numbers only, and the cancelled
  // timeout is left out.
  EXPECT_EQ(s->run_due(g_now + 1s), 1u);
  EXPECT_EQ(drain(ev.receiver), std::vector<uint64_t>{b->number});
  // Cancelling an interval after its delivery: a second cancel answers false.
  EXPECT_TRUE(s->cancel(b->number));
  EXPECT_FALSE(s->cancel(b->number));
  EXPECT_EQ(s->live_count(), 0u);
}

// Traced from 1000 s: the first run is delivered at 1000.1 s, the callback ends at 1000.15 s, and
// the next run is due at 1000.25 s, not at 1000.2 s. A slow callback therefore cannot pile up
// runs.
TEST(TimerScheduler, IntervalIsRescheduledAfterItsCallbackUnlessCancelled) {
  auto s = manual_scheduler();
  TimerEvents ev = make_timer_events(8);
  auto t = s->schedule(ev.sender, 100, true);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(s->run_due(g_now + 100ms), 1u);
  EXPECT_EQ(s->heap_size(), 0u);  // one heap entry at a time
  g_now += 150ms;                  // the callback took 50 ms past the deadline
  auto next = s->reschedule(t->number, ev.sender, 100);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, g_now + 100ms);  // fixed delay from the end of the callback
  EXPECT_EQ(s->heap_size(), 1u);
  EXPECT_EQ(s->run_due(g_now + 99ms), 0u);
  EXPECT_EQ(s->run_due(g_now + 100ms), 1u);
  // The interval was delivered but not yet rescheduled. It is still live in that gap, so the
  // cancel takes effect and the reschedule must answer empty without touching the heap.
  s->cancel(t->number);
  EXPECT_FALSE(s->reschedule(t->number, ev.sender, 100).has_value());
  EXPECT_EQ(s->heap_size(), 0u);
}

TEST(TimerScheduler, FullChannelDelaysATimeoutAndSkipsAnIntervalPeriod) {
  auto s = manual_scheduler();
  TimerEvents ev = make_timer_events(1);
  auto first = s->schedule(ev.sender, 0, false);
  auto timeout = s->schedule(ev.sender, 0, false);
  auto interval = s->schedule(ev.sender, 40, true);
  ASSERT_TRUE(first.ok() && timeout.ok() && interval.ok());
  // The three are due together and are offered by deadline, then number. The first fills the
  // single place; the other two meet a full channel and go back to the heap.
  EXPECT_EQ(s->run_due(g_now + 40ms), 1u);  // only the first fits
  EXPECT_EQ(s->heap_size(), 2u);
  EXPECT_EQ(drain(ev.receiver), std::vector<uint64_t>{first->number});
  // The timeout came back 10 ms after the offer, the interval one period after it.
  EXPECT_EQ(s->run_due(g_now + 49ms), 0u);
  EXPECT_EQ(s->run_due(g_now + 50ms), 1u);
  EXPECT_EQ(drain(ev.receiver), std::vector<uint64_t>{timeout->number});
  EXPECT_EQ(s->run_due(g_now + 79ms), 0u);
  // The run at 40 ms was skipped and not saved up, so a single number arrives for the interval
  // here.
  EXPECT_EQ(s->run_due(g_now + 80ms), 1u);
  EXPECT_EQ(drain(ev.receiver), std::vector<uint64_t>{interval->number});
  EXPECT_EQ(s->live_count(), 3u);
}

TEST(TimerScheduler, GoneReceiverFinishesTheTimer) {
  auto s = manual_scheduler();
  TimerEvents ev = make_timer_events(4);
  auto t = s->schedule(ev.sender, 10, true);
  ASSERT_TRUE(t.ok());
  ev.receiver.close();
  // Closing the receiver does nothing by itself. The scheduler finds out when it offers the
  // number, then ends the timer, and does not put the interval back or count it as delivered.
  EXPECT_EQ(s->run_due(g_now + 10ms), 0u);
  EXPECT_FALSE(s->is_live(t->number));
  EXPECT_EQ(t->state->status.load(), kTimerFinished);
  EXPECT_EQ(s->heap_size(), 0u);
}

TEST(TimerScheduler, CancelAllOfAVmThatEnds) {
  auto s = manual_scheduler();
  TimerEvents mine = make_timer_events(8);
  TimerEvents other = make_timer_events(8);
  TimerTable timers;
  for (int i = 0; i < 3; ++i) {
    // Mixes two intervals and one timeout, as cancel_all has to end both kinds.
    auto t = s->schedule(mine.sender, 10, i % 2 == 0);
    ASSERT_TRUE(t.ok());
    TimerEntry e;
    e.number = t->number;
    e.state = t->state;
    timers.emplace(t->number, std::move(e));
  }
  auto kept = s->schedule(other.sender, 10, true);
  ASSERT_TRUE(kept.ok());
  // Just the timers in the given table are cancelled, so the interval of the other owner on the
  // same scheduler keeps running.
  EXPECT_EQ(s->cancel_all(timers), 3u);
  for (const auto& [n, e] : timers) EXPECT_EQ(e.state->status.load(), kTimerCancelled);
  EXPECT_EQ(s->live_count(), 1u);
  EXPECT_EQ(s->run_due(g_now + 1s), 1u);
  EXPECT_TRUE(drain(mine.receiver).empty());
  EXPECT_EQ(drain(other.receiver), std::vector<uint64_t>{kept->number});
}

// Cancelled timers may leave entries in the heap, so these have to be purged or they would pile up
// under constant creation and cancelling. Seven timers stay live and 493 are cancelled, yet the
// bound at the end is 2 * 7 + 8 + 1 = 23 entries.
TEST(TimerScheduler, PurgeBoundsTheHeap) {
  const uint64_t limit = 8;
  auto s = manual_scheduler(limit);
  TimerEvents ev = make_timer_events(8);
  std::vector<uint64_t> live;
  for (int round = 0; round < 500; ++round) {
    auto t = s->schedule(ev.sender, 1000, false);
    ASSERT_TRUE(t.ok()) << round;
    // Stopping one below the limit leaves a free place, so the next schedule call can succeed.
    if (round % 4 == 0 && live.size() < limit - 1) {
      live.push_back(t->number);  // a few stay live
    } else {
      s->cancel(t->number);
    }
    ASSERT_LE(s->heap_size(), 2 * s->live_count() + limit + 1) << round;
  }
  EXPECT_EQ(s->live_count(), live.size());
  EXPECT_EQ(s->run_due(g_now + 2s), live.size());
  // The clock stood still, so the live timers share one deadline and come out by number, which is
  // the order in which they were collected.
  EXPECT_EQ(drain(ev.receiver), live);
}

// The real thread and clock.
TEST(TimerSchedulerThread, FiresInOrderNotEarlyOnItsNamedThread) {
  TimerScheduler::Options o;
  auto started = TimerScheduler::start(o);
  ASSERT_TRUE(started.ok());
  TimerScheduler& s = **started;
  TimerEvents ev = make_timer_events(16);
  // Keeps the returned deadline with its number, because arrival is checked against the
  // scheduler's own deadline and not against the requested delay.
  struct Made {
    uint64_t number;
    TimerInstant deadline;
  };
  std::vector<Made> made;
  for (uint64_t d : {60, 20, 40, 0}) {
    auto t = s.schedule(ev.sender, d, false);
    ASSERT_TRUE(t.ok());
    made.push_back({t->number, t->deadline});
  }
  // A far timer must not hold the nearer ones back, nor fire.
  ASSERT_TRUE(s.schedule(ev.sender, std::numeric_limits<uint64_t>::max(), false).ok());


  std::vector<uint64_t> order;
  for (int i = 0; i < 4; ++i) {
    uint64_t n = 0;
    ASSERT_EQ(ev.receiver.recv_for(n, 5s), RecvStatus::Received);
    const TimerInstant got = TimerClock::now();
    for (const Made& m : made) {
      if (m.number == n) {
        // Arriving late is allowed, since it depends on machine load; arriving before the deadline
        // is not.
        EXPECT_GE(got, m.deadline) << "timer " << n << " fired early";
      }
    }
    order.push_back(n);
  }
  // By deadline (on a loaded machine the creation times themselves may
  // differ by more than the delays), then by number.
  std::sort(made.begin(), made.end(), [](const Made& a, const Made& b) {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.number < b.number;
  });
  std::vector<uint64_t> expected;
  for (const Made& m : made) expected.push_back(m.number);
  EXPECT_EQ(order, expected);
  uint64_t n = 0;
  // The far timer is the one left and its deadline saturates at the largest instant, so the
  // channel must stay quiet.
  EXPECT_EQ(ev.receiver.recv_for(n, 30ms), RecvStatus::Empty);

  // Named before it delivered anything.
  bool named = false;
  // Linux lists the threads of a process in this directory and keeps each name in its comm file,
  // so the scheduler's thread can be found without a handle to it.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "qx-timer") named = true;
    }
    closedir(d);
  }
  EXPECT_TRUE(named);
}

TEST(TimerSchedulerThread, AnEarlierTimerWakesTheSleepingThread) {
  auto started = TimerScheduler::start(TimerScheduler::Options{});
  ASSERT_TRUE(started.ok());
  TimerScheduler& s = **started;
  TimerEvents ev = make_timer_events(16);
  auto slow = s.schedule(ev.sender, 10000, false);
  ASSERT_TRUE(slow.ok());
  std::this_thread::sleep_for(5ms);  // the thread now sleeps until the slow one
  auto fast = s.schedule(ev.sender, 5, false);
  ASSERT_TRUE(fast.ok());
  uint64_t n = 0;
  // Two seconds is far less than the ten of the slow timer, so this passes only if scheduling the
  // earlier one wakes the thread and makes it recompute its wait.
  ASSERT_EQ(ev.receiver.recv_for(n, 2s), RecvStatus::Received);
  EXPECT_EQ(n, fast->number);
  EXPECT_TRUE(s.cancel(slow->number));
}

// The process-wide scheduler in a child: created once with the limit of that
// moment, and the process exits cleanly with live intervals.
TEST(ProcessWideScheduler, ReadsTheLimitOnceAndExitsWithLiveTimers) {
  // In this style the child runs the test binary afresh and does not continue from a fork, so it
  // inherits no threads or process-wide scheduler from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each check exits with its own code, so a failing run shows which one went wrong.
  auto child = [] {
    // The variables must be set before the first timer_state call, because the limit is read when
    // the scheduler is created.
    setenv("QX_TIMER_LIMIT", "2", 1);
    setenv("QX_TIMER_EVENT_QUEUE", "3", 1);
    auto s = timer_state();
    if (!s) std::exit(10);
    if ((*s)->limit() != 2) std::exit(11);
    setenv("QX_TIMER_LIMIT", "50", 1);
    if (*timer_state() != *s || (*s)->limit() != 2) std::exit(12);
    if (env_timer_limit() != 50) std::exit(13);  // read afresh
    TimerEvents ev = make_timer_events();
    // Called without an argument, make_timer_events takes its capacity from the environment, here
    // 3.
    if (ev.receiver.capacity() != 3) std::exit(14);
    auto a = (*s)->schedule(ev.sender, 1, true);
    auto b = (*s)->schedule(ev.sender, 1, true);
    // Two intervals use up the limit of 2, so the third must be refused.
    if (!a || !b || (*s)->schedule(ev.sender, 1, true).ok()) std::exit(15);
    TimerTable table;
    // Just the first interval goes into the table. The second is cancelled by number, and
    // cancel_all must then report exactly one.
    table.emplace(a->number, TimerEntry{Value(), std::nullopt, a->state, a->number, 1, true, false});
    if (!timer_cancel(b->number) || timer_cancel(b->number)) std::exit(16);
    std::this_thread::sleep_for(20ms);
    // After the pause the interval's 1 ms has passed, so it may have been delivered and be waiting
    // for a reschedule. It still counts as live and must be cancelled like one that is waiting in
    // the heap.
    if (timer_cancel_all(table) != 1 || (*s)->live_count() != 0) std::exit(17);
    auto c = (*s)->schedule(ev.sender, 1, true);
    if (!c) std::exit(18);
    std::this_thread::sleep_for(20ms);
    std::exit(0);  // an interval is still live, its number waiting in the channel
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qx
