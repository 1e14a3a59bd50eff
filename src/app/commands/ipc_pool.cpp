/*
 * Runs posted jobs on a fixed set of named threads that share one queue, first in, first out. post
 * wakes one waiting thread for each job.
 */
#include "app/commands/ipc_pool.h"

#include <string>

#include "task/settings.h"

namespace qx {

IpcPool& IpcPool::shared() {
  // Never destroyed: its threads may be running jobs when the process exits.
  static IpcPool* pool = new IpcPool(kThreads);
  return *pool;
}

IpcPool::IpcPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t n = 1; n <= threads; ++n) threads_.emplace_back([this, n] { work(n); });
}

void IpcPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void IpcPool::work(size_t n) {
  set_current_thread_name(("qx-ipc-" + std::to_string(n)).c_str());
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the lock released, so a long job holds up neither post nor the other threads.
    job();
  }
}

}  // namespace qx
