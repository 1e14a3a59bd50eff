#pragma once
// A call handed to another thread and its answer cross threads once each.
// Sleeping on a condition variable costs a futex wake-up on both sides,
// often more than the call itself, so a waiter first watches its flag for a
// few microseconds.
#include <sched.h>

#include <atomic>
#include <chrono>

namespace qx {

// Watches `ready` for up to `budget` (50 us unless given); `give_up`,
// checked between rounds of a few pauses (a pause is some 20 ns), ends the
// watch early. True when `ready` held.
template <class Ready, class GiveUp>
bool spin_briefly(Ready ready, GiveUp give_up, std::chrono::nanoseconds budget = std::chrono::microseconds(50)) {
  if (ready()) return true;
  // The clock is first read after a round: a flag set within it, the
  // common case between busy threads, costs no clock read.
  std::chrono::steady_clock::time_point until{};
  for (bool first = true;; first = false) {
    for (int i = 0; i < 16; ++i) {
      if (ready()) return true;
      __builtin_ia32_pause();
    }
    if (give_up()) return ready();
    const auto now = std::chrono::steady_clock::now();
    if (first) {
      until = now + budget;
    } else if (now >= until) {
      return ready();
    }
  }
}

template <class Ready>
bool spin_briefly(Ready ready) {
  return spin_briefly(ready, [] { return false; });
}

// The CPU a thread on one side of a hand-over last ran on. A waiter whose
// peer shares its CPU does not spin: spinning only keeps the peer from
// running, and under load the scheduler often puts a woken thread beside its
// waker.
class CpuMark {
 public:
  // Written only when it changed: the waiter reads this line while it spins.
  void set() noexcept {
    const int cpu = ::sched_getcpu();
    if (cpu_.load(std::memory_order_relaxed) != cpu) cpu_.store(cpu, std::memory_order_relaxed);
  }
  bool shares_mine() const noexcept { return cpu_.load(std::memory_order_relaxed) == ::sched_getcpu(); }

 private:
  std::atomic<int> cpu_{-1};  // -1: not known yet
};

}  // namespace qx
