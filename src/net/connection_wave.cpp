#include "net/connection_wave.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "task/settings.h"

namespace qx {

namespace {

constexpr int64_t kWave = 16;
// How long the process must be without a new release before the trim.
constexpr auto kQuiet = std::chrono::milliseconds(100);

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

// One thread, started by the first release and never ended, trims the
// heap once releases have stopped for kQuiet. malloc_trim walks every
// arena under its lock; on the thread that freed a large request it held
// up that thread's next connections.
class HeapTrimmer {
 public:
  void request() {
    {
      std::lock_guard lock(mutex_);
      last_ = std::chrono::steady_clock::now();
      if (pending_) return;
      pending_ = true;
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
        return;
      }
    }
    wake_.notify_one();
  }

 private:
  void run() {
    set_current_thread_name("qx-heap");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_; });
      // Until no release came for kQuiet.
      for (;;) {
        const auto due = last_ + kQuiet;
        if (std::chrono::steady_clock::now() >= due) break;
        wake_.wait_until(lock, due);
      }
      pending_ = false;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point last_;
  bool pending_ = false;
  bool started_ = false;
};

HeapTrimmer& trimmer() {
  // Never destroyed: its thread outlives main.
  static HeapTrimmer* t = new HeapTrimmer();
  return *t;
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
  if (trim) trimmer().request();
}

void release_heap_after(uint64_t bytes) {
  if (bytes >= kLargeRelease) trimmer().request();
}

void keep_thread_heaps_small() {
  // The executable's allocator sets a pad of 16 MiB for the main heap's
  // growth (huge pages); the C library keeps that pad on every thread's
  // heap too: free() trims a thread heap only down to it, and malloc_trim
  // never trims the top of one, so each I/O, web worker and job thread kept
  // up to 16 MiB of freed memory resident for good.
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr int kDefaultTopPad = 128 * 1024;
    ::mallopt(M_TOP_PAD, kDefaultTopPad);
  });
}

}  // namespace qx
