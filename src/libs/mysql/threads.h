#pragma once
// The "qx-mysql" threads: the client's calls block, so they run here, never
// on the I/O runtime's workers. Threads start as jobs need them, at most 64,
// and live until the process ends; further jobs wait in the queue.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <cstdint>
#include <optional>

#include "io/runtime.h"
#include "task/spin_wait.h"
#include "value/result.h"

namespace qx {

inline constexpr size_t kMysqlThreadLimit = 64;

// Queues `job`; the error when no thread could be started.
Result<void> mysql_thread_submit(std::function<void()> job);

// Runs `job` on a "qx-mysql" thread and awaits its result. When the awaiting
// future is dropped first (its time limit passed), `abandoned` becomes true:
// a job that has not started then does nothing, and one that is running
// closes its connection instead of pooling it.
template <class T, class Job>
asio::awaitable<Result<T>> mysql_blocking(Job job) {
  auto completion = IoCompletion<T>::create();
  if (!completion) co_return err(std::move(completion).error());
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  struct Guard {
    std::shared_ptr<std::atomic<bool>> abandoned, delivered;
    ~Guard() {
      if (!delivered->load()) abandoned->store(true);
    }
  } guard{abandoned, delivered};
  auto c = *completion;
  Result<void> queued = mysql_thread_submit([c, abandoned, delivered, job = std::move(job)]() mutable {
    if (abandoned->load()) return c->complete(err(std::string("abandoned")));
    Result<T> r = job(*abandoned);
    delivered->store(true);
    c->complete(std::move(r));
  });
  if (!queued) {
    delivered->store(true);
    co_return err(std::move(queued).error());
  }
  co_return co_await c->wait();
}

// One thread's wake-up: a word and a futex. A condition variable made the
// woken waiter queue for the mutex its waker still held, a second sleep on
// every statement.
//
// A waiter first watches the word for a while: a futex wake-up of a thread
// whose CPU went idle costs tens of microseconds in a virtual machine, more
// than a point statement's own work, and it came twice a statement (the job
// handed over, its result handed back). The watch is skipped after a wait
// that outlasted it (slow statements, an idle script), and it ends at once
// when the waker last ran on the watcher's CPU, when the watcher lost its CPU
// (a busy machine), or when half the CPUs are watching already.
class MysqlWaker {
 public:
  void wake() noexcept;
  // Until a wake-up came (true) or the deadline passed. A wake-up meant for
  // an earlier, abandoned wait may end it early: callers check their flag.
  // Only the thread that owns the waker waits on it.
  bool wait(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept;
  // Called by the thread that will wake this waiter, where it starts the work.
  void note_waker_cpu() noexcept { waker_cpu_.set(); }

 private:
  enum class Watched : uint8_t { Seen, Busy, RanOut };
  // `begin`: when the wait began.
  Watched watch(std::chrono::steady_clock::time_point begin,
                std::optional<std::chrono::steady_clock::time_point> deadline) noexcept;

  static constexpr uint32_t kIdle = 0, kSignalled = 1, kSleeping = 2;
  std::atomic<uint32_t> word_{kIdle};
  CpuMark waker_cpu_;
  static constexpr uint32_t kMostBackoff = 64;
  // The waiter's own: the last wait ended within the watch; waits left to
  // sleep at once, and how many the last give-up left.
  bool watching_ = true;
  uint32_t skip_ = 0, backoff_ = 0;
};

// The calling thread's waker, made on first use; jobs hold it past the thread's end.
std::shared_ptr<MysqlWaker> mysql_this_thread_waker();

// The same for a thread that blocks until the job ends, at most `limit`:
// the "qx-mysql" thread hands the result straight to the waiter instead of
// through the I/O runtime, a hop and a wake-up less on every statement. The
// time-out, its message and the runtime's counters are those of io_block_on.
//
// A job may also hand over parts of its result while it runs
// (`hand_over(Part&&)`): the waiter gives each to `take` as soon as it is
// there, so the two threads work at once. Parts come in the order they were
// handed over and all before the job's own result; after a time-out the job's
// further parts are dropped.
template <class T, class Part, class Job, class Take>
Result<T> mysql_blocking_stream(Job job, Take take, std::chrono::nanoseconds limit) {
  Result<IoRuntime*> runtime = io_runtime();
  IoStats& stats = io_stats();
  if (!runtime) {
    stats.async_rejected.fetch_add(1);
    return err(std::move(runtime).error());
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (!io_detail::limit_is_unbounded(limit)) deadline = std::chrono::steady_clock::now() + limit;
  struct State {
    std::shared_ptr<MysqlWaker> waker;
    std::atomic<bool> abandoned{false};
    std::atomic<bool> done{false};
    std::optional<Result<T>> result;  // written before `done`, read only after it
    std::mutex parts_mutex;
    std::vector<Part> parts;
  };
  auto state = std::make_shared<State>();
  stats.async_active.fetch_add(1);
  auto finish = [&stats](Result<T> out) {
    stats.async_active.fetch_sub(1);
    (out ? stats.async_completed : stats.async_failed).fetch_add(1);
    return out;
  };
  state->waker = mysql_this_thread_waker();
  Result<void> queued = mysql_thread_submit([state, job = std::move(job)]() mutable {
    const auto hand_over = [&state](Part&& part) {
      if (state->abandoned.load()) return;
      {
        std::lock_guard lock(state->parts_mutex);
        state->parts.push_back(std::move(part));
      }
      state->waker->wake();
    };
    state->waker->note_waker_cpu();
    if (!state->abandoned.load()) state->result.emplace(job(state->abandoned, hand_over));
    state->done.store(true, std::memory_order_release);
    state->waker->wake();
  });
  if (!queued) return finish(err(std::move(queued).error()));
  std::vector<Part> ready;
  const auto take_ready = [&] {
    {
      std::lock_guard lock(state->parts_mutex);
      ready.swap(state->parts);
    }
    for (Part& part : ready) take(std::move(part));
    ready.clear();
  };
  for (;;) {
    const bool done = state->done.load(std::memory_order_acquire);
    take_ready();  // after reading `done`: a finished job's parts are all there
    if (done) break;
    if (!state->waker->wait(deadline) && !state->done.load(std::memory_order_acquire)) {
      // A job not started yet does nothing; a running one closes its connection.
      state->abandoned.store(true);
      stats.async_timeouts.fetch_add(1);
      return finish(err(io_timeout_message(limit)));
    }
  }
  if (!state->result) return finish(err(std::string("Asynchronous I/O task failed: its result was never delivered")));
  return finish(std::move(*state->result));
}

// A job without parts: job(abandoned) -> Result<T>.
template <class T, class Job>
Result<T> mysql_blocking_wait(Job job, std::chrono::nanoseconds limit) {
  struct NoPart {};
  return mysql_blocking_stream<T, NoPart>(
      [job = std::move(job)](const std::atomic<bool>& abandoned, const auto&) mutable { return job(abandoned); },
      [](NoPart&&) {}, limit);
}

}  // namespace qx
