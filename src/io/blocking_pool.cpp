/*
 * Runs queued jobs on a fixed set of threads, in a pool created once per process on first use.
 * offer pushes a job under the mutex and picks one sleeping worker to wake; workers pop the oldest
 * job and run it outside the lock. The queue, the idle list and the closed flag share that mutex,
 * while the counters are atomics.
 */
#include "io/blocking_pool.h"

#include "task/settings.h"

namespace qx {

Result<void> BlockingPool::start() {
  const uint64_t n = config_.blocking_workers;
  for (uint64_t i = 1; i <= n; ++i) {
    std::string name = "qx-blocking-" + std::to_string(i);
    try {
      // Each Idle has its own allocation, so the pointer a worker holds stays valid when slots_
      // grows.
      slots_.push_back(std::make_unique<Idle>());
      workers_.emplace_back([this, name, self = slots_.back().get()] {
        set_current_thread_name(name.c_str());
        worker(*self);
      });
    } catch (const std::system_error& e) {
      // The threads already started must see closed_ and leave, or the joins below would never
      // return.
      close_and_wake_all();
      for (std::thread& t : workers_) t.join();
      workers_.clear();
      return err(std::string("Failed to create an I/O blocking worker thread: ") + e.what());
    }
    std::lock_guard lock(mutex_);
    names_.push_back(std::move(name));
  }
  return {};
}

std::vector<std::string> BlockingPool::worker_names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

Result<void> BlockingPool::offer(Job job) {
  if (stats_.shutdown.load()) {
    stats_.rejected.fetch_add(1);
    return err(std::string("The I/O blocking thread pool has been closed"));
  }
  Idle* wake = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      stats_.rejected.fetch_add(1);
      return err(std::string("The I/O blocking thread pool has stopped"));
    }
    if (jobs_.size() >= config_.blocking_queue) {
      stats_.rejected.fetch_add(1);
      return err("The I/O blocking task queue is full (limit: " + std::to_string(config_.blocking_queue) + ")");
    }
    jobs_.push_back(std::move(job));
    stats_.queued.fetch_add(1);
    if (!idle_.empty()) {
      // Leaving idle_ here, under the lock, makes two quick offers wake two different workers.
      wake = idle_.back();
      idle_.pop_back();
      wake->woken = true;
    }
  }
  if (wake) wake->cv.notify_one();
  return {};
}

void BlockingPool::close_and_wake_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (Idle* w : idle_) {
    w->woken = true;
    w->cv.notify_one();
  }
  idle_.clear();
}

void BlockingPool::worker(Idle& self) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      while (!closed_ && jobs_.empty()) {
        self.woken = false;
        idle_.push_back(&self);
        // The flag filters out spurious wake-ups, which would otherwise list this worker in idle_
        // twice.
        self.cv.wait(lock, [&] { return self.woken; });
      }
      // Checked after closed_ ends the wait, so jobs still queued are run before the worker exits.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      stats_.queued.fetch_sub(1);
      stats_.running.fetch_add(1);
    }
    job();
    // Destroys the job's captures before it counts as completed, and while the mutex is free.
    job = nullptr;
    stats_.running.fetch_sub(1);
    stats_.completed.fetch_add(1);
  }
}

namespace {
std::atomic<BlockingPool*> g_created_pool{nullptr};
}  // namespace

BlockingPool* blocking_pool_if_started() noexcept { return g_created_pool.load(); }

const IoConfig* created_blocking_pool_config() noexcept {
  BlockingPool* p = g_created_pool.load();
  return p ? &p->config() : nullptr;
}

Result<BlockingPool*> blocking_pool() {
  // Never destroyed: its workers outlive main.
  static const Result<BlockingPool*> pool = []() -> Result<BlockingPool*> {
    QX_TRY(config, IoConfig::from_env());
    auto* p = new BlockingPool(config);
    if (Result<void> started = p->start(); !started) {
      delete p;
      return err(std::move(started).error());
    }
    // Published only after start succeeded, so the lock-free readers above never see a pool that
    // failed and was deleted.
    g_created_pool.store(p);
    return p;
  }();
  return pool;
}

}  // namespace qx
