#include "io/runtime.h"

#include "io/blocking_pool.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "task/settings.h"
#include "task/spin_wait.h"

namespace qx {

namespace {

// The pool whose worker the calling thread is, if any.
thread_local asio::io_context* t_pool_context = nullptr;

// Set once the runtime exists, so io_config() can read it without creating it.
std::atomic<IoRuntime*> g_created{nullptr};

Result<IoRuntime*> create_io_runtime() {
  Result<IoConfig> config = IoConfig::from_env();
  if (!config) return err(std::move(config).error());
  try {
    // Never destroyed: its threads run until the process ends.
    // A failed start leaves the object alive too: the threads that did start run it.
    IoRuntime* runtime = new IoRuntime(*config);
    runtime->start();
    g_created.store(runtime);
    return runtime;
  } catch (const std::system_error& e) {
    return err(std::string("Failed to create the asynchronous I/O runtime: ") + e.what());
  }
}

}  // namespace

IoStats& io_stats() noexcept {
  static IoStats stats;
  return stats;
}

IoRuntime::IoRuntime(const IoConfig& config)
    // No concurrency hint: a hint of 1 would drop the scheduler's locking,
    // and waits on a worker add a second runner.
    : config_(config), keep_running_(context_.get_executor()) {}

void IoRuntime::start() {
  for (uint64_t i = 0; i < config_.workers; ++i) {
    std::thread([this] {
      set_current_thread_name("qx-io");
      run_pool_worker(context_);
    }).detach();
    ++workers_;
  }
}

void run_pool_worker(asio::io_context& context) {
  t_pool_context = &context;
  for (;;) {
    try {
      context.run();
      break;
    } catch (...) {
      // A handler that threw must not take the worker with it.
    }
  }
  t_pool_context = nullptr;
}

Result<IoRuntime*> io_runtime() {
  static const Result<IoRuntime*> runtime = create_io_runtime();
  return runtime;
}

bool io_runtime_started() noexcept { return g_created.load() != nullptr; }

Result<IoConfig> io_config() {
  // The blocking pool, once it exists, answers before the runtime.
  if (const IoConfig* pool = created_blocking_pool_config()) return *pool;
  if (IoRuntime* runtime = g_created.load()) return runtime->config();
  return IoConfig::from_env();
}

std::chrono::milliseconds io_default_timeout() {
  Result<IoConfig> c = io_config();
  return std::chrono::milliseconds(c ? c->timeout_ms : 30000);
}

std::string io_timeout_message(std::chrono::nanoseconds limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return "Asynchronous I/O task execution exceeded " + std::to_string(ms) + " milliseconds";
}

Result<void> io_spawn(asio::awaitable<void> task) {
  Result<IoRuntime*> runtime = io_runtime();
  if (!runtime) {
    io_stats().async_rejected.fetch_add(1);
    return err(std::move(runtime).error());
  }
  return io_spawn_on((*runtime)->context().get_executor(), std::move(task));
}

Result<void> io_spawn_on(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  Result<IoRuntime*> runtime = io_runtime();
  if (!runtime) {
    io_stats().async_rejected.fetch_add(1);
    return err(std::move(runtime).error());
  }
  io_stats().async_active.fetch_add(1);
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {
    IoStats& s = io_stats();
    s.async_active.fetch_sub(1);
    s.async_completed.fetch_add(1);
  });
  return {};
}

namespace io_detail {

bool limit_is_unbounded(std::chrono::nanoseconds limit) noexcept {
  // The steady clock's range from now; a century is far inside it.
  return limit > std::chrono::hours(24 * 365 * 100);
}

void WaitSignal::notify() {
  std::lock_guard lock(mutex_);
  done_ = true;
  notified_.store(true, std::memory_order_release);
  cv_.notify_all();
}

bool WaitSignal::notified_soon() {
  return spin_briefly([this] { return notified_.load(std::memory_order_acquire); });
}

namespace {

// While a pool worker waits, this thread runs the pool in its place; it
// leaves at most one poll interval after the wait ended.
struct Compensation {
  std::shared_ptr<std::atomic<bool>> stop;
  explicit Compensation(asio::io_context* pool) {
    if (!pool) return;
    stop = std::make_shared<std::atomic<bool>>(false);
    std::thread([pool, stop = stop] {
      set_current_thread_name("qx-io");
      t_pool_context = pool;
      while (!stop->load()) {
        try {
          pool->run_one_for(std::chrono::milliseconds(20));
        } catch (...) {
        }
      }
    }).detach();
  }
  ~Compensation() {
    if (stop) stop->store(true);
  }
};

}  // namespace

void WaitSignal::wait() {
  Compensation helper(t_pool_context);
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return done_; });
}

bool WaitSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
  Compensation helper(t_pool_context);
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [this] { return done_; });
}

}  // namespace io_detail

void ensure_tls_crypto_provider() {
  static std::once_flag once;
  static OSSL_PROVIDER* provider = nullptr;
  std::call_once(once, [] {
    // try_load keeps a default provider that is already loaded.
    provider = OSSL_PROVIDER_try_load(nullptr, "default", 1);
    // Our reference is given back before OpenSSL's own clean-up at exit (which was registered
    // first and so runs after), so the provider is freed with the library context.
    if (provider) std::atexit([] { OSSL_PROVIDER_unload(provider); });
  });
}

}  // namespace qx
