#include "libs/mysql/threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "task/settings.h"
#include "task/spin_wait.h"

namespace qx {

namespace {

class MysqlThreads {
 public:
  Result<void> submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    // A thread for every queued job: idle ones first, then new ones up to the limit.
    if (idle_ >= jobs_.size() || threads_ >= kMysqlThreadLimit) {
      ready_.notify_one();
      return {};
    }
    try {
      std::thread([this] { run(); }).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      if (threads_ == 0) {
        jobs_.pop_back();
        queued_.store(jobs_.size(), std::memory_order_release);
        return err(std::string("Failed to start a MySQL client thread: ") + e.what());
      }
    }
    ready_.notify_one();
    return {};
  }

 private:
  void run() {
    set_current_thread_name("qx-mysql");
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      if (jobs_.empty()) {
        // Statements often come one after another: watch for the next before sleeping.
        lock.unlock();
        spin_briefly([this] { return queued_.load(std::memory_order_acquire) != 0; });
        lock.lock();
      }
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<size_t> queued_{0};  // jobs_.size(), for threads that watch it unlocked
  size_t threads_ = 0;
  size_t idle_ = 0;
};

}  // namespace

Result<void> mysql_thread_submit(std::function<void()> job) {
  static MysqlThreads* threads = new MysqlThreads();  // outlives main with its threads
  return threads->submit(std::move(job));
}

}  // namespace qx
