#pragma once
// The calling thread's native stack range. pthread_getattr_np reads
// /proc/self/maps on the main thread, so the answer is kept per thread and
// shared by the compiler's and the interpreter's depth guards.

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace qx {

struct ThreadStack {
  uintptr_t low = 0;   // lowest address; 0 when unknown
  size_t size = 0;     // 0 when unknown
};

inline const ThreadStack& thread_stack() {
  thread_local const ThreadStack stack = [] {
    ThreadStack s;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return s;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      s.low = reinterpret_cast<uintptr_t>(addr);
      s.size = size;
    }
    pthread_attr_destroy(&attr);
    return s;
  }();
  return stack;
}

}  // namespace qx
