#include "libs/mysql/threads.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "task/settings.h"

namespace qx {

void MysqlWaker::wake() noexcept {
  if (word_.exchange(kSignalled, std::memory_order_release) == kSleeping)
    ::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool MysqlWaker::wait(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept {
  for (;;) {
    uint32_t v = word_.load(std::memory_order_acquire);
    if (v == kSignalled) {
      if (word_.compare_exchange_strong(v, kIdle, std::memory_order_acquire)) return true;
      continue;
    }
    if (v == kIdle && !word_.compare_exchange_strong(v, kSleeping, std::memory_order_acquire)) continue;
    timespec at{};
    if (deadline) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
      at.tv_sec = static_cast<time_t>(ns / 1000000000);
      at.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    // The steady clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's absolute time-out.
    const long rc = ::syscall(SYS_futex, &word_, FUTEX_WAIT_BITSET_PRIVATE, kSleeping, deadline ? &at : nullptr,
                              nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc != 0 && errno == ETIMEDOUT) return word_.load(std::memory_order_acquire) == kSignalled;
  }
}

std::shared_ptr<MysqlWaker> mysql_this_thread_waker() {
  thread_local std::shared_ptr<MysqlWaker> waker = std::make_shared<MysqlWaker>();
  return waker;
}

namespace {

class MysqlThreads {
 public:
  Result<void> submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // The thread that went idle last is woken first: its caches and its CPU are warm.
    if (!idle_.empty()) {
      std::shared_ptr<MysqlWaker> waker = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      waker->wake();
      return {};
    }
    if (threads_ >= kMysqlThreadLimit) return {};
    try {
      std::thread([this, waker = std::make_shared<MysqlWaker>()] { run(waker); }).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      if (threads_ == 0) {
        jobs_.pop_back();
        return err(std::string("Failed to start a MySQL client thread: ") + e.what());
      }
      // A running thread takes the job when it is done.
    }
    return {};
  }

 private:
  void run(const std::shared_ptr<MysqlWaker>& waker) {
    set_current_thread_name("qx-mysql");
    for (;;) {
      std::unique_lock lock(mutex_);
      if (jobs_.empty()) {
        idle_.push_back(waker);
        lock.unlock();
        waker->wait(std::nullopt);
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::shared_ptr<MysqlWaker>> idle_;  // threads asleep on their waker, most recent last
  size_t threads_ = 0;
};

}  // namespace

Result<void> mysql_thread_submit(std::function<void()> job) {
  static MysqlThreads* threads = new MysqlThreads();  // outlives main with its threads
  return threads->submit(std::move(job));
}

}  // namespace qx
