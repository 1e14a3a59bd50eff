#pragma once
// The calling thread's native stack range. pthread_getattr_np reads
// /proc/self/maps on the main thread, so the answer is kept per thread and
// shared by the compiler's and the interpreter's depth guards, and on the
// main thread they ask for it only once a frame has gone deep
// (stack_lookup_line).

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// The main thread's initial stack pointer, as glibc records it at start-up.
extern "C" void* __libc_stack_end;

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

// Frames at or above this address are too far from the bottom of the calling
// thread's stack for a depth guard to fire, so a guard needs thread_stack()
// only for a frame below it. UINTPTR_MAX when the bounds are to be looked up
// at once: on threads other than the main one they cost no file read.
//
// On the main thread the line is 256 KiB below the start-up stack pointer
// when the stack limit is at least 4 MiB. execve leaves at most a quarter of
// the limit to arguments and environment, so the stack still reaches over
// 2 MiB below the line, more than either guard keeps in reserve.
inline uintptr_t stack_lookup_line() {
  thread_local const uintptr_t line = [] {
    constexpr uint64_t kMinLimit = uint64_t{4} << 20;
    constexpr uintptr_t kWindow = uintptr_t{256} << 10;
    if (::gettid() != ::getpid()) return UINTPTR_MAX;
    const auto top = reinterpret_cast<uintptr_t>(__libc_stack_end);
    struct rlimit rl;
    if (top <= kWindow || ::getrlimit(RLIMIT_STACK, &rl) != 0 || rl.rlim_cur < kMinLimit) return UINTPTR_MAX;
    return top - kWindow;
  }();
  return line;
}

}  // namespace qx
