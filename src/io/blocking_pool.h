#pragma once
// The blocking job pool: a fixed set of "qx-blocking-{n}" threads fed by one
// bounded first-in first-out queue. Submitters on an asynchronous runtime
// offer a job without waiting for room and await its reply with a deadline
// counted from submission, so no runtime thread ever blocks on a job.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io/io_config.h"
#include "io/runtime.h"
#include "value/result.h"

namespace qx {

struct BlockingPoolStats {
  std::atomic<uint64_t> queued{0};
  std::atomic<uint64_t> running{0};
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> timeouts{0};
  std::atomic<bool> shutdown{false};  // nothing sets it: the pool lives until the process ends
};

class BlockingPool {
 public:
  using Job = std::function<void()>;

  explicit BlockingPool(const IoConfig& config) : config_(config) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Starts the workers; the message when the system refuses a thread.
  Result<void> start();
  // Queues the job without waiting: "The I/O blocking task queue is full
  // (limit: {})" and the like when it cannot.
  Result<void> offer(Job job);

  const IoConfig& config() const noexcept { return config_; }
  BlockingPoolStats& stats() noexcept { return stats_; }
  // The worker threads' names in the order they were started (tests).
  std::vector<std::string> worker_names() const;

 private:
  struct Idle;
  void worker(Idle& self);
  void close_and_wake_all();

  // A worker's own wake-up; it lives as long as the pool.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  IoConfig config_;
  BlockingPoolStats stats_;
  mutable std::mutex mutex_;
  std::deque<Job> jobs_;
  // Waiting workers, the one that went idle last at the back: a job wakes
  // that one, whose CPU and caches are warmest, and the others sleep on
  // (a shared condition woke whichever had waited longest).
  std::vector<Idle*> idle_;
  std::vector<std::unique_ptr<Idle>> slots_;
  bool closed_ = false;
  std::vector<std::thread> workers_;
  std::vector<std::string> names_;
};

// The process-wide pool, created by the first call; a creation error is kept.
Result<BlockingPool*> blocking_pool();
// The pool when it has been created and started, else null; never creates it.
BlockingPool* blocking_pool_if_started() noexcept;
// The pool's configuration once it was created successfully (io_config reads it first).
const IoConfig* created_blocking_pool_config() noexcept;

namespace blocking_detail {

// Runs the work, turning an escaped exception into the pool's panic text.
template <class T>
Result<T> guarded(const std::function<Result<T>()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return err(std::string("I/O blocking task panic: ") + e.what());
  } catch (...) {
    return err(std::string("I/O blocking task panic: Unknown error"));
  }
}

}  // namespace blocking_detail

namespace blocking_detail {

// The reply of one job: the worker posts the result to the waiter's executor,
// which stores it and cancels the timer the waiter sleeps on (set to the
// deadline). Everything here is touched on that executor only.
template <class T>
struct Reply {
  explicit Reply(const boost::asio::any_io_executor& executor) : wake(executor) {}
  boost::asio::steady_timer wake;
  std::optional<Result<T>> result;
};

}  // namespace blocking_detail

// Runs `work` on the pool; awaited on the caller's executor, which must run
// one handler at a time (a strand or a one-thread context), with the limit
// (io_default_timeout when none) counted from now, queueing included. A job
// whose waiter gave up still runs; its result is dropped.
template <class T>
boost::asio::awaitable<Result<T>> submit_blocking(std::function<Result<T>()> work,
                                                  std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
  namespace asio = boost::asio;
  Result<BlockingPool*> pool = blocking_pool();
  if (!pool) co_return err(std::move(pool).error());
  const std::chrono::nanoseconds wait = limit ? *limit : std::chrono::nanoseconds(io_default_timeout());
  auto executor = co_await asio::this_coro::executor;
  auto reply = std::make_shared<blocking_detail::Reply<T>>(executor);
  // Armed before the job can finish: its cancel must find the wait to end.
  reply->wake.expires_at(std::chrono::steady_clock::now() + wait);
  Result<void> offered = (*pool)->offer([work = std::move(work), reply, executor]() mutable {
    Result<T> result = blocking_detail::guarded<T>(work);
    // The worker keeps no hold on the reply: it is released on its executor.
    asio::post(executor, [reply = std::move(reply), result = std::move(result)]() mutable {
      reply->result.emplace(std::move(result));
      reply->wake.cancel();
    });
  });
  if (!offered) co_return err(std::move(offered).error());
  auto [ec] = co_await reply->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  if (reply->result) co_return std::move(*reply->result);
  if (ec == asio::error::operation_aborted)
    co_return err(std::string("The I/O blocking task result channel has been closed"));
  (*pool)->stats().timeouts.fetch_add(1);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  co_return err("I/O blocking task execution exceeds " + std::to_string(ms) + " milliseconds");
}

}  // namespace qx
