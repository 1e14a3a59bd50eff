// Many timers and background jobs from several owner threads at once, with
// cancels, full channels and owners that go away: a test for the thread
// sanitizer build, and a check that the bookkeeping ends balanced.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "task/executor.h"
#include "task/task_state.h"
#include "timer/scheduler.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Shared by the owner threads, hence atomic. After they are joined, submitted and refused are
// compared with the executor's own counters.
struct Totals {
  std::atomic<uint64_t> fired{0};
  std::atomic<uint64_t> cancelled{0};
  std::atomic<uint64_t> submitted{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> notified{0};
  // A finished task leaves the pending map either through its number or through the rescan, so it
  // is counted in one of the two and never in both.
  std::atomic<uint64_t> found_by_rescan{0};
  std::atomic<uint64_t> races_won{0};
};

// One owner thread: what a Vm does with its timers and tasks.
void run_owner(int id, TimerScheduler& scheduler, TaskExecutor& executor, Totals& totals, int rounds) {
  // Each owner gets its own repeatable sequence of choices (id 0 seeds with 1, id 1 with 7920),
  // though the interleaving of threads still varies.
  std::mt19937 rng(static_cast<uint32_t>(id * 7919 + 1));
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  // Small channels so that "full" happens often.
  TimerEvents timer_events = make_timer_events(4);
  auto [done_tx, done_rx] = make_channel<uint64_t>(8);
  TimerTable timers;
  std::unordered_map<uint64_t, Arc<TaskState>> pending;
  // Keeps accepted tasks even after they leave pending, so that the end of the function can wait
  // for them.
  std::vector<Arc<TaskState>> all_tasks;
  uint64_t next_task_number = 1;
  // With ids 0 to 5 this picks owners 0 and 3.
  const bool ends_early = id % 3 == 0;  // drops its receivers before cancelling

  for (int round = 0; round < rounds; ++round) {
    // Timers.
    if (timers.size() < 64) {
      const bool repeat = chance(30);
      auto t = scheduler.schedule(timer_events.sender, rng() % 3, repeat);
      ASSERT_TRUE(t.ok()) << t.error();
      TimerEntry e;
      e.callback = Value::timer(t->state);
      e.deadline = t->deadline;
      e.state = t->state;
      e.number = t->number;
      // This delay is drawn anew and matters only when an interval is rescheduled; timer_delay_ms
      // raises an interval's 0 to 1.
      e.delay = timer_delay_ms(repeat, static_cast<int64_t>(rng() % 3));
      e.repeat = repeat;
      timers.emplace(t->number, std::move(e));
    }
    if (!timers.empty() && chance(20)) {
      auto it = timers.begin();
      std::advance(it, rng() % timers.size());
      // The cancel answers false when the scheduler has already ended the timer, for example
      // because its receiver was closed. The entry is dropped in both cases.
      if (scheduler.cancel(it->first)) totals.cancelled.fetch_add(1);
      timers.erase(it);
    }
    uint64_t number = 0;
    while (timer_events.receiver.try_recv(number) == RecvStatus::Received) {
      auto it = timers.find(number);
      // A number may already be queued when its timer is cancelled, so unknown numbers are
      // expected and skipped.
      if (it == timers.end()) continue;
      totals.fired.fetch_add(1);
      if (it->second.repeat) {
        // Between its delivery and this call an interval has no scheduled run. An empty answer
        // means it is no longer live, so its entry goes too.
        it->second.deadline = scheduler.reschedule(number, timer_events.sender, it->second.delay);
        if (!it->second.deadline) timers.erase(it);
      } else {
        // A delivered timeout still counts as live until it is removed; without this the live
        // count at the end would not reach zero.
        scheduler.remove(number);
        timers.erase(it);
      }
    }

    // Tasks.
    if (chance(60)) {
      Arc<TaskState> state = TaskState::create();
      const Value task = task_value(state);  // a Task value lives on this thread
      const uint64_t n = next_task_number++;
      // Subscribing comes before submitting, because a job could finish before submit returns and
      // a late subscription would get no number. On a fresh state the flag cannot be null.
      auto flag = state->subscribe(n, done_tx);
      ASSERT_TRUE(flag.ok());
      TaskJob job;
      job.arguments.push_back(TaskSnapshot::integer(static_cast<int64_t>(rng() % 5)));
      job.base_dir = "/owner/" + std::to_string(id);
      if (executor.submit(state, std::move(job)).ok()) {
        totals.submitted.fetch_add(1);
        // Just accepted tasks are recorded, as the wait at the end relies on each recorded state
        // being completed.
        pending.emplace(n, state);
        all_tasks.push_back(state);
      } else {
        totals.refused.fetch_add(1);
        (*flag)->store(false);
      }
    }
    while (done_rx.try_recv(number) == RecvStatus::Received) {
      auto it = pending.find(number);
      // The rescan may have removed this task while its number was still in the channel.
      if (it == pending.end()) continue;
      // The outcome must be visible before the number is sent, so a notified owner can read the
      // result at once.
      EXPECT_TRUE(it->second->is_done());
      totals.notified.fetch_add(1);
      pending.erase(it);
    }
    // Numbers lost to a full channel are found here.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second->is_done()) {
        totals.found_by_rescan.fetch_add(1);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    // A race over up to three of the unfinished tasks.
    if (round % 25 == 0 && !pending.empty()) {
      std::vector<Arc<TaskState>> racers;
      for (auto& [n, s] : pending) {
        racers.push_back(s);
        if (racers.size() == 3) break;
      }
      // One place per racer means that no number is lost. The numbers are indexes into racers, so
      // the winner can be looked up directly.
      auto [race_tx, race_rx] = make_channel<uint64_t>(racers.size());
      std::vector<SubscriptionFlag> flags;
      bool done_early = false;
      for (size_t i = 0; i < racers.size(); ++i) {
        auto f = racers[i]->subscribe(i, race_tx);
        ASSERT_TRUE(f.ok());
        if (!*f) {
          // A null flag means this racer finished before it could be subscribed, so the race is
          // decided without waiting.
          done_early = true;
          break;
        }
        flags.push_back(*f);
      }
      // With the owner's sender gone, the subscriptions hold the remaining ones, so losing them
      // all would end the receive as Disconnected and not after ten seconds.
      race_tx = Sender<uint64_t>();
      uint64_t winner = 0;
      if (!done_early) {
        const RecvStatus got = race_rx.recv_for(winner, 10s);
        ASSERT_EQ(got, RecvStatus::Received);
        EXPECT_TRUE(racers[winner]->is_done());
      }
      // The losers must not report to a finished race, and a cleared flag frees its place in the
      // task's subscriber limit.
      for (auto& f : flags) f->store(false);
      totals.races_won.fetch_add(1);
    }
    if (ends_early && round == rounds / 2) {
      // The rounds go on after this, so due timers and finishing tasks meet closed channels while
      // the owner still schedules and submits.
      timer_events.receiver.close();
      done_rx.close();
    }
    if (round % 10 == 0) std::this_thread::sleep_for(200us);
  }

  // The owner ends: its timers go with it; its tasks finish on their own.
  scheduler.cancel_all(timers);
  for (auto& s : all_tasks) s->wait_done();
}

TEST(ThreadsStress, TimersAndTasksFromManyOwners) {
  // Six owners with at most 64 entries each keep up to 384 timers live, so the schedule calls are
  // not expected to meet the limit.
  auto scheduler = TimerScheduler::start(TimerScheduler::Options{kTimerLimitMax, 1, true, &TimerClock::now});
  ASSERT_TRUE(scheduler.ok());
  TaskCounters counters;
  auto executor = TaskExecutor::start(
      16, 4,
      [](TaskJob& job) -> TaskOutcome {
        // The argument from 0 to 4 picks both the run time, 0 to 200 microseconds, and the ending:
        // 3 lets a C++ exception escape, 4 returns a thrown outcome, the others return an array.
        const int64_t n = job.arguments[0].as_int();
        std::this_thread::sleep_for(std::chrono::microseconds(50 * n));
        // The executor has to turn this exception into an outcome, or the owner's final wait_done
        // would never return.
        if (n == 3) throw std::runtime_error("job " + job.base_dir);
        if (n == 4) return TaskOutcome::thrown(TaskSnapshot::string(job.base_dir));
        return TaskOutcome::returned(TaskSnapshot::array({TaskSnapshot::integer(n), TaskSnapshot::string(job.base_dir)}));
      },
      counters);
  ASSERT_TRUE(executor.ok());

  Totals totals;
  std::vector<std::thread> owners;
  for (int id = 0; id < 6; ++id) {
    // The id is copied because the loop changes it; the rest is captured by reference and outlives
    // the threads, which are joined below.
    owners.emplace_back([&, id] { run_owner(id, **scheduler, **executor, totals, 1500); });
  }
  for (auto& t : owners) t.join();

  // Every timer was fired, cancelled, finished or taken by its owner's end.
  EXPECT_EQ((*scheduler)->live_count(), 0u);
  EXPECT_GT(totals.fired.load(), 100u);
  EXPECT_GT(totals.cancelled.load(), 0u);
  // Every accepted job ran; the counters balance.
  for (int i = 0; i < 2000 && counters.completed.load() != totals.submitted.load(); ++i) std::this_thread::sleep_for(1ms);
  // The loop above allows the counter about two seconds to catch up, since a task's state can be
  // done before the counter is raised.
  EXPECT_EQ(counters.completed.load(), totals.submitted.load());
  EXPECT_EQ(counters.rejected.load(), totals.refused.load());
  EXPECT_EQ(counters.queued.load(), 0u);
  EXPECT_EQ(counters.running.load(), 0u);
  EXPECT_GT(totals.submitted.load(), 100u);
  EXPECT_GT(totals.notified.load() + totals.found_by_rescan.load(), 0u);
  std::printf("fired %llu, cancelled %llu, jobs %llu, refused %llu, notified %llu, rescanned %llu, races %llu\n",
              static_cast<unsigned long long>(totals.fired.load()),
              static_cast<unsigned long long>(totals.cancelled.load()),
              static_cast<unsigned long long>(totals.submitted.load()),
              static_cast<unsigned long long>(totals.refused.load()),
              static_cast<unsigned long long>(totals.notified.load()),
              static_cast<unsigned long long>(totals.found_by_rescan.load()),
              static_cast<unsigned long long>(totals.races_won.load()));
}

}  // namespace
}  // namespace qx
