/*
 * Exercises lock_runtime_state on a PoisonMutex: an exception thrown while a guard is held poisons
 * the state, and later locks return an error in place of the data. Further tests take a guard
 * while the stack is already unwinding, move a guard, and let several threads compete for the
 * lock.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.h"

namespace qx {
namespace {

struct State {
  int count = 0;
  std::vector<std::string> log;
};

TEST(LockRuntimeState, ThrowUnderTheLockPoisonsEveryLaterLock) {
  PoisonMutex<State> state;
  {
    auto guard = lock_runtime_state(state);
    ASSERT_TRUE(guard.ok());
    guard.value()->count = 1;
  }
  // A guard released in the normal way leaves no poison.
  EXPECT_FALSE(state.poisoned());

  EXPECT_THROW(
      {
        auto guard = lock_runtime_state(state);
        ASSERT_TRUE(guard.ok());
        guard.value()->count = 2;
        throw std::runtime_error("half-way");
      },
      std::runtime_error);
  EXPECT_TRUE(state.poisoned());

  // Twice, and from another thread: the refused lock must not stay held.
  for (int i = 0; i < 2; ++i) {
    auto again = lock_runtime_state(state);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, AppError::Kind::Runtime);
    EXPECT_EQ(again.error().display(), "Runtime error: desktop runtime state lock is poisoned");
  }
  bool refused = false;
  // join returns after the thread has ended, so the plain bool can be read without further
  // locking.
  std::thread([&] { refused = !lock_runtime_state(state).ok(); }).join();
  EXPECT_TRUE(refused);
}

struct LocksWhileUnwinding {
  PoisonMutex<State>* state;
  bool locked = false;
  // Runs while an exception from elsewhere is in flight. That exception did not start under this
  // lock, so releasing the guard here must not poison it.
  ~LocksWhileUnwinding() {
    auto guard = lock_runtime_state(*state);
    locked = guard.ok();
    if (locked) guard.value()->log.push_back("cleanup");
  }
};

TEST(LockRuntimeState, GuardTakenDuringUnwindingLeavesTheLockClean) {
  PoisonMutex<State> state;
  try {
    LocksWhileUnwinding cleanup{&state};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.poisoned());
  auto guard = lock_runtime_state(state);
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(guard.value()->log, std::vector<std::string>{"cleanup"});
}

TEST(LockRuntimeState, MovedGuardUnlocksOnceAndExcludesOtherThreads) {
  PoisonMutex<State> state(State{5, {}});
  {
    auto first = lock_runtime_state(state);
    ASSERT_TRUE(first.ok());
    // Both the new guard and the emptied one are destroyed at the end of this block, and the mutex
    // may be released just once.
    auto moved = std::move(first).value();
    EXPECT_EQ(moved->count, 5);
  }
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = lock_runtime_state(state);
        if (guard.ok()) {
          // Reading and writing in separate steps would lose updates if two threads got in
          // together. The total must be 5 + 4 * 2000 = 8005.
          int seen = guard.value()->count;
          guard.value()->count = seen + 1;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto guard = lock_runtime_state(state);
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(guard.value()->count, 5 + kThreads * kRounds);
  EXPECT_FALSE(state.poisoned());
}

}  // namespace
}  // namespace qx
