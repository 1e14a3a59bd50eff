#include "value/thread_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdint>
#include <thread>

namespace qx {
namespace {

uintptr_t here() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

TEST(ThreadStack, MainThreadLineLiesFarAboveTheBottomOfTheStack) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &rl), 0);
  const uintptr_t line = stack_lookup_line();
  EXPECT_EQ(stack_lookup_line(), line);
  if (rl.rlim_cur < (uint64_t{4} << 20)) {
    EXPECT_EQ(line, UINTPTR_MAX);
    return;
  }
  const auto top = reinterpret_cast<uintptr_t>(__libc_stack_end);
  EXPECT_EQ(line, top - (uintptr_t{256} << 10));
  // A shallow frame needs no lookup...
  EXPECT_GT(here(), line);
  // ...and below the line the stack still goes on for more than both guards keep spare.
  const ThreadStack& s = thread_stack();
  ASSERT_NE(s.size, 0u);
  EXPECT_GT(line, s.low + (size_t{2} << 20));
  EXPECT_LT(line, s.low + s.size);
}

TEST(ThreadStack, OtherThreadsLookTheBoundsUpAtOnce) {
  uintptr_t line = 0;
  std::thread([&] { line = stack_lookup_line(); }).join();
  EXPECT_EQ(line, UINTPTR_MAX);

  // A small stack too; its bounds are known there.
  struct Out {
    uintptr_t line = 0;
    uintptr_t frame = 0;
    ThreadStack stack;
  } out;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{256} << 10);
  pthread_t t;
  auto run = [](void* p) -> void* {
    auto* o = static_cast<Out*>(p);
    o->line = stack_lookup_line();
    o->frame = here();
    o->stack = thread_stack();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &out), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(out.line, UINTPTR_MAX);
  ASSERT_NE(out.stack.size, 0u);
  EXPECT_GE(out.frame, out.stack.low);
  EXPECT_LT(out.frame, out.stack.low + out.stack.size);
}

}  // namespace
}  // namespace qx
