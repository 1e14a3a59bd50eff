// The "qx-mysql" threads and the blocking wait a script thread makes on
// them, with jobs that need no server: where a job runs, the result handed
// back, the time limit and what an abandoned job sees, and jobs that must
// run side by side.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/mysql/threads.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(MysqlThreads, AJobRunsOnAMysqlThreadAndItsResultComesBack) {
  const uint64_t completed = io_stats().async_completed.load();
  const uint64_t failed = io_stats().async_failed.load();
  for (int i = 0; i < 50; ++i) {
    Result<std::string> out = mysql_blocking_wait<std::string>(
        [i](const std::atomic<bool>& abandoned) -> Result<std::string> {
          if (abandoned.load()) return err(std::string("abandoned too early"));
          return thread_name() + " " + std::to_string(i);
        },
        10s);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "qx-mysql " + std::to_string(i));
  }
  Result<int> failing = mysql_blocking_wait<int>([](const std::atomic<bool>&) -> Result<int> { return err(std::string("no table")); }, 10s);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "no table");
  EXPECT_EQ(io_stats().async_completed.load() - completed, 50u);
  EXPECT_EQ(io_stats().async_failed.load() - failed, 1u);
  EXPECT_EQ(io_stats().async_active.load(), 0u);
}

TEST(MysqlThreads, AWaitPastItsLimitFailsAndTheRunningJobSeesItAbandoned) {
  // Shared: the job outlives the wait.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool started = false, release = false;
    int seen = 0;  // 1: not abandoned, 2: abandoned
  };
  auto gate = std::make_shared<Gate>();
  const uint64_t timeouts = io_stats().async_timeouts.load();
  const auto begin = std::chrono::steady_clock::now();
  Result<int> out = mysql_blocking_wait<int>(
      [gate](const std::atomic<bool>& abandoned) -> Result<int> {
        std::unique_lock lock(gate->m);
        gate->started = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->release; });
        gate->seen = abandoned.load() ? 2 : 1;
        gate->cv.notify_all();
        return 7;
      },
      100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Asynchronous I/O task execution exceeded 100 milliseconds");
  EXPECT_EQ(io_stats().async_timeouts.load() - timeouts, 1u);
  {
    std::unique_lock lock(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->started; }));
    gate->release = true;
    gate->cv.notify_all();
    ASSERT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->seen != 0; }));
    EXPECT_EQ(gate->seen, 2);
  }
  // The next call works.
  Result<int> next = mysql_blocking_wait<int>([](const std::atomic<bool>&) -> Result<int> { return 8; }, 10s);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, 8);
}

// Parts handed over while the job runs reach the waiter before the job ends
// (this job goes on only once the waiter has taken its first part), in order
// and before the job's own result; a failing job's result is its error.
TEST(MysqlThreads, PartsReachTheWaiterWhileTheJobRuns) {
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> parts;
  };
  auto seen = std::make_shared<Seen>();
  std::vector<int> taken;
  Result<int> out = mysql_blocking_stream<int, int>(
      [seen](const std::atomic<bool>&, const auto& hand_over) -> Result<int> {
        hand_over(1);
        std::unique_lock lock(seen->m);
        if (!seen->cv.wait_for(lock, 20s, [&] { return !seen->parts.empty(); }))
          return err(std::string("the first part was not taken while the job ran"));
        lock.unlock();
        for (int i = 2; i <= 5; ++i) hand_over(int{i});
        return 6;
      },
      [&](int&& part) {
        taken.push_back(part);
        std::lock_guard lock(seen->m);
        seen->parts.push_back(part);
        seen->cv.notify_all();
      },
      60s);
  ASSERT_TRUE(out) << out.error();
  taken.push_back(*out);
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  Result<int> failing = mysql_blocking_stream<int, int>(
      [](const std::atomic<bool>&, const auto& hand_over) -> Result<int> {
        hand_over(1);
        return err(std::string("column 3 failed"));
      },
      [](int&&) {}, 10s);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "column 3 failed");
}

// After its time-out a wait takes no more parts, and the job's later parts
// are dropped rather than kept for nobody.
TEST(MysqlThreads, AStreamPastItsLimitTakesNoMoreParts) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool release = false, finished = false;
  };
  auto gate = std::make_shared<Gate>();
  auto late = std::make_shared<std::atomic<int>>(0);
  int taken = 0;
  Result<int> out = mysql_blocking_stream<int, std::shared_ptr<int>>(
      [gate, late](const std::atomic<bool>&, const auto& hand_over) -> Result<int> {
        hand_over(std::make_shared<int>(1));
        std::unique_lock lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->release; });
        lock.unlock();
        auto part = std::make_shared<int>(2);
        std::weak_ptr<int> watch = part;
        hand_over(std::move(part));
        part.reset();
        if (watch.expired()) late->store(1);  // not kept
        lock.lock();
        gate->finished = true;
        gate->cv.notify_all();
        return 3;
      },
      [&](std::shared_ptr<int>&&) { ++taken; }, 100ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Asynchronous I/O task execution exceeded 100 milliseconds");
  EXPECT_EQ(taken, 1);
  std::unique_lock lock(gate->m);
  gate->release = true;
  gate->cv.notify_all();
  ASSERT_TRUE(gate->cv.wait_for(lock, 30s, [&] { return gate->finished; }));
  EXPECT_EQ(late->load(), 1);
}

// Jobs queued together each get a thread, also when fewer threads are idle
// than jobs arrive: every job here waits until all of them have started.
TEST(MysqlThreads, JobsQueuedTogetherRunSideBySide) {
  ASSERT_TRUE(mysql_blocking_wait<int>([](const std::atomic<bool>&) -> Result<int> { return 0; }, 10s));
  constexpr int kJobs = 4;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<std::thread> callers;
  std::atomic<int> met{0};
  for (int i = 0; i < kJobs; ++i)
    callers.emplace_back([&] {
      Result<bool> all = mysql_blocking_wait<bool>(
          [&](const std::atomic<bool>&) -> Result<bool> {
            std::unique_lock lock(m);
            ++arrived;
            cv.notify_all();
            return cv.wait_for(lock, 20s, [&] { return arrived == kJobs; });
          },
          60s);
      if (all && *all) met.fetch_add(1);
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(met.load(), kJobs);
}

// The wake-up the waits stand on: one kept from before the wait ends it at
// once, none ends it at its deadline and not before, and one from another
// thread ends a wait without a deadline.
TEST(MysqlThreads, AWakerWakesOnceAndKeepsItsDeadline) {
  MysqlWaker waker;
  waker.wake();
  EXPECT_TRUE(waker.wait(std::chrono::steady_clock::now() + 10s));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(waker.wait(begin + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 50ms);
  EXPECT_FALSE(waker.wait(std::chrono::steady_clock::now() - 1ms));
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    waker.wake();
  });
  EXPECT_TRUE(waker.wait(std::nullopt));
  other.join();
}

// A wait ends at its deadline and not before, whether the deadline falls
// inside the first watch of the word, after it, or has passed already.
TEST(MysqlThreads, AWaitWithoutAWakeUpKeepsItsDeadline) {
  const std::chrono::microseconds deadlines[] = {-1000us, 0us, 100us, 2000us, 30000us};
  for (const auto in : deadlines) {
    MysqlWaker waker;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(waker.wait(begin + in)) << in.count() << " us";
    EXPECT_GE(std::chrono::steady_clock::now() - begin, in) << in.count() << " us";
  }
}

// Two threads hand a turn back and forth through two wakers, many times, so
// that wake-ups land both while the other side watches and while it sleeps:
// none may be lost (a wait would time out) and none taken twice (the next
// wait would end early, which the count of turns shows).
TEST(MysqlThreads, WakeUpsBetweenTwoThreadsAreNeitherLostNorDoubled) {
  constexpr int kTurns = 10000;
  MysqlWaker to_other, to_main;
  std::atomic<int> turn{0};
  std::atomic<int> failures{0};
  std::thread other([&] {
    for (int i = 0; i < kTurns; ++i) {
      while (turn.load() == 2 * i) {
        if (!to_other.wait(std::chrono::steady_clock::now() + 30s)) {
          failures.fetch_add(1);
          return;
        }
      }
      if (turn.load() != 2 * i + 1) failures.fetch_add(1);
      turn.store(2 * i + 2);
      // Now and then the reply comes late, after the waiter went to sleep.
      if (i % 1000 == 999) std::this_thread::sleep_for(2ms);
      to_main.wake();
    }
  });
  int early = 0;
  for (int i = 0; i < kTurns && failures.load() == 0; ++i) {
    turn.store(2 * i + 1);
    to_other.wake();
    if (!to_main.wait(std::chrono::steady_clock::now() + 30s)) {
      failures.fetch_add(1);
      break;
    }
    while (turn.load() != 2 * i + 2) {
      ++early;  // a wake-up left over from before: must not happen
      if (!to_main.wait(std::chrono::steady_clock::now() + 30s)) {
        failures.fetch_add(1);
        break;
      }
    }
  }
  other.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(early, 0);
  EXPECT_EQ(turn.load(), 2 * kTurns);
  // Every wake-up was taken: a later wait without one runs to its deadline.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(to_main.wait(begin + 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 20ms);
}

}  // namespace
}  // namespace qx
