#include "libs/mysql/threads.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "task/settings.h"

namespace qx {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Sized from measured waits: a point statement's round trip to a server on
// loopback (40-70 us, 99% under 150 us) and a script's turn between two
// statements (a few us) lie inside.
constexpr std::chrono::microseconds kWatchBudget{150};

// A watcher that was off its CPU this long between two looks lost it to another thread.
constexpr std::chrono::microseconds kPreempted{5};

std::atomic<unsigned> watchers{0};

// Half the CPUs this process may run on (as the start found them), at least one.
unsigned watcher_limit() {
  static const unsigned limit = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return cpus < 4 ? 1u : static_cast<unsigned>(cpus / 2);
  }();
  return limit;
}

}  // namespace

void MysqlWaker::wake() noexcept {
  waker_cpu_.set();
  if (word_.exchange(kSignalled, std::memory_order_release) == kSleeping)
    ::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

MysqlWaker::Watched MysqlWaker::watch(SteadyClock::time_point begin,
                                       std::optional<SteadyClock::time_point> deadline) noexcept {
  std::chrono::nanoseconds budget = kWatchBudget;
  auto last = begin;
  if (deadline) {
    if (*deadline <= last) return Watched::RanOut;
    if (*deadline - last < budget) budget = *deadline - last;
  }
  if (watchers.fetch_add(1, std::memory_order_relaxed) >= watcher_limit()) {
    watchers.fetch_sub(1, std::memory_order_relaxed);
    return Watched::Busy;
  }
  bool busy = false;
  const bool seen = spin_briefly([this] { return word_.load(std::memory_order_relaxed) == kSignalled; },
                                 [this, &last, &busy] {
                                   const auto now = SteadyClock::now();
                                   busy = now - last > kPreempted || waker_cpu_.shares_mine();
                                   last = now;
                                   return busy;
                                 },
                                 budget);
  watchers.fetch_sub(1, std::memory_order_relaxed);
  return seen ? Watched::Seen : busy ? Watched::Busy : Watched::RanOut;
}

bool MysqlWaker::wait(std::optional<SteadyClock::time_point> deadline) noexcept {
  const auto begin = SteadyClock::now();
  if (skip_ > 0) {
    --skip_;
  } else if (watching_) {
    switch (watch(begin, deadline)) {
      case Watched::Seen: backoff_ = 0; break;
      // Likely busy for a while yet: leave the CPU to others for the next waits, ever more of them.
      case Watched::Busy: skip_ = backoff_ = backoff_ == 0 ? 1 : std::min(2 * backoff_, kMostBackoff); break;
      case Watched::RanOut: break;
    }
  }
  for (;;) {
    uint32_t v = word_.load(std::memory_order_acquire);
    if (v == kSignalled) {
      if (word_.compare_exchange_strong(v, kIdle, std::memory_order_acquire)) break;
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
    if (rc != 0 && errno == ETIMEDOUT) {
      if (word_.load(std::memory_order_acquire) != kSignalled) {
        watching_ = false;
        return false;
      }
    }
  }
  watching_ = SteadyClock::now() - begin <= kWatchBudget;
  return true;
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
