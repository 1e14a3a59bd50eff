// The blocking pool of this binary: two workers and a queue of one job.
// Submissions are awaited on an io_context of the test's own, as the web
// runtime awaits them; jobs hold their worker until the test opens a gate.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "io/blocking_pool.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Before the first test makes the pool (a discovered test's environment holds one variable).
const bool kSettings = [] {
  ::setenv("QX_IO_BLOCKING_WORKERS", "2", 1);
  ::setenv("QX_IO_BLOCKING_QUEUE", "1", 1);
  return true;
}();

// A gate the jobs wait at until the test opens it.
class Gate {
 public:
  void open() { opened_.set_value(); }
  void wait() const { shared_.wait(); }

 private:
  std::promise<void> opened_;
  std::shared_future<void> shared_ = opened_.get_future().share();
};

// An io_context run by one thread of its own for the submitters.
class Loop {
 public:
  Loop() : guard_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~Loop() {
    guard_.reset();
    thread_.join();
  }

  template <class T>
  std::future<Result<T>> submit(std::function<Result<T>()> work,
                                std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
    auto done = std::make_shared<std::promise<Result<T>>>();
    std::future<Result<T>> out = done->get_future();
    asio::co_spawn(
        ctx_,
        [work = std::move(work), limit, done]() mutable -> asio::awaitable<void> {
          done->set_value(co_await submit_blocking<T>(std::move(work), limit));
        },
        asio::detached);
    return out;
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

BlockingPoolStats& stats() { return (*blocking_pool())->stats(); }

// Polls until `pred` holds (jobs start on other threads); false after 10 s.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // a loaded two-core machine
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::function<Result<int>()> waits_at(const Gate& gate, int result) {
  return [&gate, result]() -> Result<int> {
    gate.wait();
    return result;
  };
}

// Both workers held at the gate. One at a time: the queue holds one job, so
// the second is offered only once a worker has taken the first.
std::pair<std::future<Result<int>>, std::future<Result<int>>> occupy_both(Loop& loop, const Gate& gate) {
  // A worker counts a job as ended only after its reply is on its way: wait until none runs.
  EXPECT_TRUE(eventually([] { return stats().running.load() == 0 && stats().queued.load() == 0; }));
  auto a = loop.submit<int>(waits_at(gate, 1));
  EXPECT_TRUE(eventually([] { return stats().running.load() == 1; }));
  auto b = loop.submit<int>(waits_at(gate, 2));
  EXPECT_TRUE(eventually([] { return stats().running.load() == 2; }));
  return {std::move(a), std::move(b)};
}

TEST(IoBlockingPool, WorkersAreNamedFromOne) {
  ASSERT_TRUE(blocking_pool());
  const std::vector<std::string> names = (*blocking_pool())->worker_names();
  EXPECT_EQ(names, (std::vector<std::string>{"qx-blocking-1", "qx-blocking-2"}));
  // The names are the threads' own, as the system shows them (each thread
  // names itself as it starts).
  const std::set<std::string> expected{"qx-blocking-1", "qx-blocking-2"};
  std::set<std::string> seen;
  EXPECT_TRUE(eventually([&] {
    seen.clear();
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return false;
    while (dirent* e = ::readdir(dir)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.rfind("qx-blocking-", 0) == 0) seen.insert(name);
    }
    ::closedir(dir);
    return seen == expected;
  })) << seen.size();
}

// No job left running or queued by an earlier test.
bool settled() {
  return eventually([] { return stats().running.load() == 0 && stats().queued.load() == 0; });
}

// While one worker is held, every job still reaches the other, which goes
// idle and is woken again between the jobs: no job waits for the held one.
TEST(IoBlockingPool, AnIdleWorkerIsWokenForEveryJobWhileTheOtherIsHeld) {
  Loop loop;
  ASSERT_TRUE(settled());
  Gate gate;
  auto held = loop.submit<int>(waits_at(gate, 1));
  ASSERT_TRUE(eventually([] { return stats().running.load() == 1; }));
  for (int i = 0; i < 300; ++i) {
    auto quick = loop.submit<int>([i]() -> Result<int> { return i; });
    ASSERT_EQ(quick.wait_for(10s), std::future_status::ready) << "job " << i;
    Result<int> r = quick.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, i);
    // Now and then the free worker is let fall asleep before the next job.
    if (i % 50 == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  gate.open();
  EXPECT_EQ(*held.get(), 1);
}

TEST(IoBlockingPool, FullQueueRefusesAtOnceAndCountersFollowTheJobs) {
  Loop loop;
  ASSERT_TRUE(settled());
  const uint64_t completed = stats().completed.load();
  const uint64_t rejected = stats().rejected.load();
  Gate gate;
  auto [first, second] = occupy_both(loop, gate);
  auto third = loop.submit<int>(waits_at(gate, 3));
  ASSERT_TRUE(eventually([] { return stats().queued.load() == 1; }));

  auto refused = loop.submit<int>([]() -> Result<int> { return 4; });
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  Result<int> r = refused.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The I/O blocking task queue is full (limit: 1)");
  EXPECT_EQ(stats().rejected.load(), rejected + 1);

  gate.open();
  EXPECT_EQ(*first.get(), 1);
  EXPECT_EQ(*second.get(), 2);
  EXPECT_EQ(*third.get(), 3);
  ASSERT_TRUE(eventually([&] { return stats().completed.load() == completed + 3; }));
  EXPECT_EQ(stats().queued.load(), 0u);
  EXPECT_EQ(stats().running.load(), 0u);
}

TEST(IoBlockingPool, TimedOutJobKeepsRunningAndCompletesLater) {
  Loop loop;
  ASSERT_TRUE(settled());
  const uint64_t completed = stats().completed.load();
  const uint64_t timeouts = stats().timeouts.load();
  Gate gate;
  std::atomic<bool> finished{false};
  auto slow = loop.submit<int>(
      [&]() -> Result<int> {
        gate.wait();
        finished = true;
        return 7;
      },
      50ms);
  Result<int> r = slow.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "I/O blocking task execution exceeds 50 milliseconds");
  EXPECT_EQ(stats().timeouts.load(), timeouts + 1);
  EXPECT_EQ(stats().running.load() + stats().queued.load(), 1u);  // not withdrawn
  EXPECT_FALSE(finished);
  gate.open();
  ASSERT_TRUE(eventually([&] { return stats().completed.load() == completed + 1; }));
  EXPECT_TRUE(finished);
  EXPECT_EQ(stats().running.load(), 0u);
}

TEST(IoBlockingPool, DeadlineRunsWhileTheJobWaitsInTheQueue) {
  Loop loop;
  Gate gate;
  auto [a, b] = occupy_both(loop, gate);
  std::atomic<bool> ran{false};
  auto queued = loop.submit<int>(
      [&]() -> Result<int> {
        ran = true;
        return 3;
      },
      30ms);
  Result<int> r = queued.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "I/O blocking task execution exceeds 30 milliseconds");
  EXPECT_FALSE(ran);  // it never reached a worker in time
  gate.open();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  // Not withdrawn: it still runs once a worker is free.
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(IoBlockingPool, EscapedExceptionsBecomePanicTextsAndWorkersSurvive) {
  Loop loop;
  struct Case {
    std::function<Result<int>()> work;
    const char* expected;
  } cases[] = {
      {[]() -> Result<int> { throw std::runtime_error("boom"); }, "I/O blocking task panic: boom"},
      {[]() -> Result<int> { throw 42; }, "I/O blocking task panic: Unknown error"},
      {[]() -> Result<int> { return err(std::string("the work's own error")); }, "the work's own error"},
  };
  for (auto& c : cases) {
    Result<int> r = loop.submit<int>(c.work).get();
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error(), c.expected);
  }
  // Both workers still take jobs at the same time.
  Gate gate;
  auto [a, b] = occupy_both(loop, gate);
  gate.open();
  EXPECT_EQ(*a.get(), 1);
  EXPECT_EQ(*b.get(), 2);
}

}  // namespace
}  // namespace qx
