#pragma once
// The process-wide asynchronous I/O runtime: one io_context run by `workers`
// threads named "qx-io", created on first use and kept until the process
// ends. Script code is synchronous: a built-in hands a coroutine to
// `io_block_on` and blocks until it has run on the runtime; long-lived socket
// loops start with `io_spawn`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io/io_config.h"
#include "value/result.h"

namespace qx {

namespace asio = boost::asio;

// Process-wide counters; readers snapshot each one separately.
struct IoStats {
  std::atomic<uint64_t> async_active{0};
  std::atomic<uint64_t> async_failed{0};
  std::atomic<uint64_t> async_rejected{0};
  std::atomic<uint64_t> async_timeouts{0};
  std::atomic<uint64_t> async_completed{0};
};
IoStats& io_stats() noexcept;

class IoRuntime {
 public:
  explicit IoRuntime(const IoConfig& config);
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;
  // Starts the workers; throws std::system_error when a thread cannot start.
  void start();

  asio::io_context& context() noexcept { return context_; }
  const IoConfig& config() const noexcept { return config_; }
  size_t worker_count() const noexcept { return workers_; }

 private:
  IoConfig config_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  size_t workers_ = 0;
};

// The runtime, created by the first call; a creation error (a bad setting,
// threads that could not start) is kept and returned by every later call.
Result<IoRuntime*> io_runtime();
// Whether the runtime has been created successfully; never creates it.
bool io_runtime_started() noexcept;
// The blocking pool's configuration once it exists, else the runtime's, else a fresh read.
Result<IoConfig> io_config();
// `timeout_ms` of io_config(); 30 s when it is in error.
std::chrono::milliseconds io_default_timeout();

// Runs `context` on the calling thread until it is stopped, marking the
// thread as a worker of that pool (io_block_on compensates on such threads).
void run_pool_worker(asio::io_context& context);

// "Asynchronous I/O task execution exceeded {} milliseconds".
std::string io_timeout_message(std::chrono::nanoseconds limit);

namespace io_detail {

// A limit too long to form a deadline means none.
bool limit_is_unbounded(std::chrono::nanoseconds limit) noexcept;

// Completion of one synchronous wait, signalled from any thread.
class WaitSignal {
 public:
  void notify();
  // Blocks until notified. On a worker thread of a pool, a helper thread runs
  // that pool meanwhile, so the pool keeps its full count of runners and a
  // one-thread pool cannot deadlock on its own wait.
  void wait();
  // The same with a deadline; false when it passed first.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // Watches for the notification for a few microseconds before a waiter
  // sleeps: true when it came. For answers that usually come back at once.
  bool notified_soon();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> notified_{false};
};

template <class T>
struct WaitState {
  WaitSignal signal;
  std::optional<Result<T>> result;
};

template <class T>
asio::awaitable<std::optional<Result<T>>> as_optional(asio::awaitable<Result<T>> future) {
  co_return co_await std::move(future);
}

template <class T>
asio::awaitable<void> run_into(asio::awaitable<Result<T>> future, std::shared_ptr<WaitState<T>> state) {
  state->result.emplace(co_await std::move(future));
}

inline std::string escaped_exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("Asynchronous I/O task failed: ") + ex.what();
  } catch (...) {
    return "Asynchronous I/O task failed";
  }
}

}  // namespace io_detail

// The future's result, or the time-out message when `limit` passes first
// (the future is then cancelled, and `async_timeouts` counts it).
template <class T>
asio::awaitable<Result<T>> io_with_timeout(std::chrono::nanoseconds limit, asio::awaitable<Result<T>> future) {
  if (io_detail::limit_is_unbounded(limit)) co_return co_await std::move(future);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (io_detail::as_optional(std::move(future)) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0 && std::get<0>(first)) co_return std::move(*std::get<0>(first));
  io_stats().async_timeouts.fetch_add(1);
  co_return err(io_timeout_message(limit));
}

// Runs `future` on the runtime and blocks the calling thread until it ends
// (or `limit` passes). Counts the wait in IoStats.
template <class T>
Result<T> io_block_on(asio::awaitable<Result<T>> future, std::optional<std::chrono::nanoseconds> limit) {
  Result<IoRuntime*> runtime = io_runtime();
  IoStats& stats = io_stats();
  if (!runtime) {
    stats.async_rejected.fetch_add(1);
    return err(std::move(runtime).error());
  }
  stats.async_active.fetch_add(1);
  auto state = std::make_shared<io_detail::WaitState<T>>();
  asio::awaitable<Result<T>> wrapped = limit ? io_with_timeout(*limit, std::move(future)) : std::move(future);
  asio::co_spawn((*runtime)->context(), io_detail::run_into(std::move(wrapped), state),
                 [state](std::exception_ptr e) {
                   if (e || !state->result) state->result.emplace(err(io_detail::escaped_exception_text(e)));
                   state->signal.notify();
                 });
  state->signal.wait();
  Result<T> out = std::move(*state->result);
  stats.async_active.fetch_sub(1);
  (out ? stats.async_completed : stats.async_failed).fetch_add(1);
  return out;
}

// A result that another thread delivers (a blocking job, a library's own
// thread), awaited by a future on the runtime: the wait of io_block_on then
// covers work that runs outside the runtime, with the same time limit.
template <class T>
class IoCompletion {
 public:
  // Needs the runtime; its error otherwise.
  static Result<std::shared_ptr<IoCompletion>> create() {
    Result<IoRuntime*> runtime = io_runtime();
    if (!runtime) return err(std::move(runtime).error());
    return std::shared_ptr<IoCompletion>(new IoCompletion((*runtime)->context().get_executor()));
  }
  // From any thread; only the first result counts.
  void complete(Result<T> result) { (void)channel_.try_send(boost::system::error_code(), std::move(result)); }
  // Waits for the result (once).
  asio::awaitable<Result<T>> wait() {
    auto [ec, result] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !result) co_return err("Asynchronous I/O task failed: its result was never delivered");
    co_return std::move(*result);
  }

 private:
  explicit IoCompletion(const asio::any_io_executor& executor) : channel_(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Result<T>>)> channel_;
};

// Starts a long-lived task on the runtime; the error is the runtime's.
Result<void> io_spawn(asio::awaitable<void> task);
// The same on `executor`, a strand of the runtime's context.
Result<void> io_spawn_on(const asio::any_io_executor& executor, asio::awaitable<void> task);

// Installs the TLS library's default crypto provider once per process; one
// that is already installed is kept.
void ensure_tls_crypto_provider();

}  // namespace qx
