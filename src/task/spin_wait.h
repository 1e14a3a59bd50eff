#pragma once
// A call handed to another thread and its answer cross threads once each.
// Sleeping on a condition variable costs a futex wake-up on both sides,
// often more than the call itself, so a waiter first watches its flag for a
// few microseconds.
#include <chrono>

namespace qx {

template <class Ready>
bool spin_briefly(Ready ready) {
  constexpr auto kBudget = std::chrono::microseconds(50);
  const auto until = std::chrono::steady_clock::now() + kBudget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      __builtin_ia32_pause();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace qx
