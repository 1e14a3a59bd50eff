// Timer accuracy: schedules 1000 timeouts with delays spread over 1..1000 ms
// on the process-wide scheduler and prints how late each number reached its
// channel (median, 99th percentile, worst).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <vector>

#include "timer/scheduler.h"

int main() {
  using namespace qx;
  using namespace std::chrono;
  auto scheduler = timer_state();
  if (!scheduler) {
    std::fprintf(stderr, "%s\n", scheduler.error().c_str());
    return 1;
  }
  constexpr int kTimers = 1000;
  // A full channel would make the scheduler retry later, which would show up as lateness, so the
  // largest queue is used.
  TimerEvents ev = make_timer_events(kTimerEventQueueMax);
  // The fixed seed gives the same delays on each run.
  std::mt19937 rng(42);
  std::unordered_map<uint64_t, TimerInstant> deadlines;
  for (int i = 0; i < kTimers; ++i) {
    auto t = (*scheduler)->schedule(ev.sender, 1 + rng() % 1000, false);
    if (!t) return 1;
    deadlines.emplace(t->number, t->deadline);
  }
  std::vector<double> late_us;
  late_us.reserve(kTimers);
  while (static_cast<int>(late_us.size()) < kTimers) {
    uint64_t n = 0;
    // Five seconds is well beyond the longest delay of one second, so a lost number ends the run
    // instead of hanging it.
    if (ev.receiver.recv_for(n, seconds(5)) != RecvStatus::Received) return 1;
    const auto now = TimerClock::now();
    // Lateness is measured from the deadline the scheduler returned, so time spent in the creation
    // loop does not count.
    late_us.push_back(duration<double, std::micro>(now - deadlines.at(n)).count());
    (*scheduler)->remove(n);
  }
  std::sort(late_us.begin(), late_us.end());
  // With 1000 sorted samples the median is index 500 and the 99th percentile index 990.
  std::printf("timer lateness over %d timers: median %.1f us, p99 %.1f us, max %.1f us, min %.1f us\n", kTimers,
              late_us[kTimers / 2], late_us[kTimers * 99 / 100], late_us.back(), late_us.front());
  return 0;
}
