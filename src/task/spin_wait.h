#pragma once
// A call handed to another thread and its answer cross threads once each.
// Sleeping on a condition variable costs a futex wake-up on both sides,
// often more than the call itself, so a waiter first watches its flag for a
// few microseconds.
#include <chrono>

namespace qx {

// Watches `ready` for up to 50 us; `give_up`, checked between rounds of a
// few pauses (a pause is some 20 ns), ends the watch early. True when
// `ready` held.
template <class Ready, class GiveUp>
bool spin_briefly(Ready ready, GiveUp give_up) {
  constexpr auto kBudget = std::chrono::microseconds(50);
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
      until = now + kBudget;
    } else if (now >= until) {
      return ready();
    }
  }
}

template <class Ready>
bool spin_briefly(Ready ready) {
  return spin_briefly(ready, [] { return false; });
}

}  // namespace qx
