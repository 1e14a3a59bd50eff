#include "net/connection_wave.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>

namespace qx {

namespace {

constexpr int64_t kWave = 16;

std::atomic<int64_t> live{0};
// The height since the last trim.
std::atomic<int64_t> high{0};
// The height since the count was last at zero: what the last few freed
// after the last halving stayed resident too.
std::atomic<int64_t> crest{0};

void raise(std::atomic<int64_t>& mark, int64_t n) {
  int64_t m = mark.load(std::memory_order_relaxed);
  while (n > m && !mark.compare_exchange_weak(m, n, std::memory_order_relaxed)) {
  }
}

}  // namespace

ConnectionWave::ConnectionWave() {
  const int64_t n = live.fetch_add(1, std::memory_order_relaxed) + 1;
  raise(high, n);
  raise(crest, n);
}

ConnectionWave::~ConnectionWave() {
  const int64_t n = live.fetch_sub(1, std::memory_order_relaxed) - 1;
  int64_t h = high.load(std::memory_order_relaxed);
  bool trim = h - n >= kWave && n <= h / 2 && high.compare_exchange_strong(h, n, std::memory_order_relaxed);
  if (n == 0) {
    high.store(0, std::memory_order_relaxed);
    if (crest.exchange(0, std::memory_order_relaxed) >= kWave) trim = true;
  }
  if (trim) ::malloc_trim(0);
}

}  // namespace qx
