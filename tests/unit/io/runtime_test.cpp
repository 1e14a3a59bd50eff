// Runs with QX_IO_WORKERS=1 (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "io/runtime.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// One reading of the counters. Tests compare two readings instead of fixed totals, so waits made
// earlier in the same process do not matter. The five loads are separate, so the reading as a
// whole is not atomic.
struct Counts {
  uint64_t active, failed, rejected, timeouts, completed;
  static Counts now() {
    IoStats& s = io_stats();
    return {s.async_active.load(), s.async_failed.load(), s.async_rejected.load(), s.async_timeouts.load(),
            s.async_completed.load()};
  }
};

asio::awaitable<Result<int>> ready(int v) { co_return v; }
asio::awaitable<Result<int>> failing() { co_return err("the future failed"); }
// Suspends on a timer for the delay, then yields v. With as_tuple the timer's error code comes
// back as a value, so a cancelled wait does not throw at this point.
asio::awaitable<Result<int>> after(std::chrono::milliseconds delay, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return v;
}

// Linux lists each thread of the process as a directory here, with the thread's name in its comm
// file. A directory that cannot be opened counts as zero threads, and a thread that ends during
// the walk leaves an empty line, which matches no name used here.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = dir ? ::readdir(dir) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  if (dir) ::closedir(dir);
  return n;
}

// Must come before any other test in the same process that makes the runtime, because the first
// check expects no worker yet.
TEST(IoRuntime, StartsTheConfiguredNumberOfNamedWorkers) {
  EXPECT_EQ(threads_named("qx-io"), 0);  // nothing before first use
  Result<IoRuntime*> rt = io_runtime();
  ASSERT_TRUE(rt.ok()) << rt.error();
  EXPECT_EQ((*rt)->worker_count(), 1u);
  EXPECT_EQ((*rt)->config().workers, 1u);
  // Threads name themselves as they start.
  for (int i = 0; i < 30000 && threads_named("qx-io") < 1; ++i) std::this_thread::sleep_for(2ms);  // 60 s at most
  EXPECT_EQ(threads_named("qx-io"), 1);
  EXPECT_EQ(io_default_timeout(), 30000ms);
}

TEST(IoStats, WaitsCountTheirOutcome) {
  const Counts before = Counts::now();
  Result<int> ok = io_block_on(ready(7), std::nullopt);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  // The future ends with its own error well inside the limit, so the wait counts as failed but not
  // as timed out.
  Result<int> bad = io_block_on(failing(), 1s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "the future failed");
  const Counts after = Counts::now();
  EXPECT_EQ(after.completed - before.completed, 1u);
  EXPECT_EQ(after.failed - before.failed, 1u);
  EXPECT_EQ(after.timeouts, before.timeouts);
  EXPECT_EQ(after.rejected, before.rejected);
  EXPECT_EQ(after.active, before.active);
}

TEST(IoStats, AnExpiredLimitIsATimeOutAndAFailure) {
  (void)io_block_on(ready(0), std::nullopt);  // the runtime exists
  // Taken after the first wait, so that wait's completion is not part of the differences.
  const Counts before = Counts::now();
  const auto start = std::chrono::steady_clock::now();
  Result<int> r = io_block_on(after(10s, 1), 1ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Asynchronous I/O task execution exceeded 1 milliseconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the future was dropped, not waited for
  const Counts after = Counts::now();
  EXPECT_EQ(after.timeouts - before.timeouts, 1u);
  EXPECT_EQ(after.failed - before.failed, 1u);
  EXPECT_EQ(after.completed, before.completed);
  EXPECT_EQ(after.active, before.active);
}

TEST(IoStats, ALimitThatIsNotReachedChangesNothing) {
  Result<int> r = io_block_on(after(5ms, 3), 10s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 3);
}

TEST(IoStats, SpawnedTasksAreActiveUntilTheyEnd) {
  (void)io_block_on(ready(0), std::nullopt);
  const Counts before = Counts::now();
  std::shared_ptr<IoCompletion<int>> release = *IoCompletion<int>::create();
  std::promise<void> finished;
  // The lambda captures nothing on purpose of lifetime: parameters are copied or moved into the
  // coroutine frame, while captures would stay in the closure object, which would then have to
  // outlive the task.
  auto task = [](std::shared_ptr<IoCompletion<int>> gate, std::promise<void>* done) -> asio::awaitable<void> {
    (void)co_await gate->wait();
    done->set_value();
  };
  ASSERT_TRUE(io_spawn(task(release, &finished)).ok());
  // Read without polling, so the task must already be counted when io_spawn returns. It cannot
  // have ended yet, because the gate is still closed.
  EXPECT_EQ(Counts::now().active - before.active, 1u);
  release->complete(1);
  finished.get_future().wait();
  // The promise is set inside the task, before the task has ended, so the active count may lag
  // behind. The poll allows 500 steps of 2 ms, about one second.
  for (int i = 0; i < 500 && Counts::now().active != before.active; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(Counts::now().active, before.active);
  // Read once, right after the active count has dropped, so a completion must be counted no later
  // than that drop.
  EXPECT_EQ(Counts::now().completed - before.completed, 1u);
}

// With one worker, a wait issued on that worker must not starve the
// runtime: the future it waits for needs a runner too.
TEST(IoBlockOn, AWaitOnTheOnlyWorkerCompletes) {
  std::promise<Result<int>> outcome;
  auto task = [](std::promise<Result<int>>* out) -> asio::awaitable<void> {
    // This blocks the worker's own thread inside the coroutine, while the inner future still needs
    // a thread to run its 20 ms timer.
    out->set_value(io_block_on(after(20ms, 42), 10s));
    co_return;
  };
  ASSERT_TRUE(io_spawn(task(&outcome)).ok());
  std::future<Result<int>> f = outcome.get_future();
  // The 20 s here exceed the inner limit of 10 s, which leaves time for an inner time-out to
  // arrive as an error text.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  Result<int> r = f.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 42);
  // The worker is free again for other work.
  Result<int> again = io_block_on(after(1ms, 5), 10s);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 5);
}

TEST(IoBlockOn, WaitsForAResultAnotherThreadDelivers) {
  Result<std::shared_ptr<IoCompletion<std::string>>> c = IoCompletion<std::string>::create();
  ASSERT_TRUE(c.ok());
  std::shared_ptr<IoCompletion<std::string>> completion = *c;
  // The thread holds its own shared pointer, so the completion stays alive until both calls are
  // done. The first result wins and the second call has no effect.
  std::thread worker([completion] {
    std::this_thread::sleep_for(20ms);
    completion->complete(std::string("from another thread"));
    completion->complete(std::string("ignored"));
  });
  Result<std::string> r = io_block_on(completion->wait(), 10s);
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a joinable
  // thread ends the process.
  worker.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "from another thread");

  // Nobody completes this one, so only the limit can end the wait.
  auto never = *IoCompletion<std::string>::create();
  Result<std::string> late = io_block_on(never->wait(), 30ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "Asynchronous I/O task execution exceeded 30 milliseconds");
}

TEST(IoBlockOn, ManyThreadsWaitAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> sum{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&sum, t] {
      for (int i = 0; i < 50; ++i) {
        // Odd rounds use a future that is ready at once and even rounds one that suspends on a
        // timer, so both paths run side by side.
        Result<int> r = io_block_on(i % 2 ? ready(t) : after(1ms, t), 10s);
        if (r.ok()) sum += *r;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Each thread adds its number 50 times, which gives 50 * 28 = 1400. A failed wait adds nothing,
  // so one in threads 1 to 7 leaves the sum short.
  EXPECT_EQ(sum.load(), 50 * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7));
}

}  // namespace
}  // namespace qx
