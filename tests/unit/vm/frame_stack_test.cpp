#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "value/value.h"
#include "vm/frame_stack.h"

namespace qx {
namespace {

// A slot type that counts its lives: FrameStack must construct only the
// slots it hands out and destroy exactly those it constructed.
struct Counted {
  static inline int alive = 0;
  static inline int made = 0;
  int v = 0;
  Counted() { ++alive; ++made; }
  Counted(const Counted& o) : v(o.v) { ++alive; ++made; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { --alive; }
  bool is_empty() const { return v == 0; }
};

TEST(FrameStack, ConstructsOnlyTheSlotsHandedOut) {
  Counted::alive = Counted::made = 0;
  {
    FrameStack<Counted> s;
    Counted* a = s.push(10);
    EXPECT_EQ(Counted::made, 10);
    a[3].v = 5;
    s.pop(a, 10);
    EXPECT_EQ(a[3].v, 0);  // given back in the default state
    Counted* b = s.push(4);
    EXPECT_EQ(b, a);
    EXPECT_EQ(Counted::made, 10 + 1);  // reused slots; only the reset one was remade
    Counted* c = s.push(20);
    EXPECT_EQ(c, b + 4);
    EXPECT_EQ(Counted::made, 11 + 14);  // slots 10..23 built on first use
    s.pop(c, 20);
    s.pop(b, 4);
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(FrameStack, BlocksKeepTheirAddressesAcrossSegments) {
  Counted::alive = Counted::made = 0;
  {
    FrameStack<Counted> s;
    constexpr size_t kSeg = FrameStack<Counted>::kSegmentSlots;
    Counted* low = s.push(kSeg - 3);
    low[0].v = 1;
    Counted* big = s.push(kSeg + 5);  // does not fit: a new, larger segment
    EXPECT_EQ(low[0].v, 1);
    big[kSeg + 4].v = 9;
    Counted* more = s.push(2);  // the larger segment is full: a third one
    EXPECT_TRUE(more < big || more >= big + kSeg + 5);
    EXPECT_TRUE(more[0].is_empty() && more[1].is_empty());
    EXPECT_EQ(big[kSeg + 4].v, 9);
    s.pop(more, 2);
    s.pop(big, kSeg + 5);
    Counted* again = s.push(3);  // back in the first segment, above `low`
    EXPECT_EQ(again, low + kSeg - 3);
    s.pop(again, 3);
    s.pop(low, kSeg - 3);
    FrameStack<Counted> moved(std::move(s));
    Counted* m = moved.push(1);
    EXPECT_EQ(m, low);
    moved.pop(m, 1);
    FrameStack<Counted> assigned;
    assigned.push(1);
    assigned = std::move(moved);
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(FrameStack, ValueSlotsStartEmptyAndReleaseTheirPayloads) {
  FrameStack<Value> s;
  Value* r = s.push(100);
  for (size_t i = 0; i < 100; ++i) EXPECT_TRUE(r[i].is_empty()) << i;
  const Value text = Value::string(std::string(64, 'x'));
  r[7] = text;
  r[99] = Value::array({text});
  s.pop(r, 100);
  EXPECT_TRUE(r[7].is_empty());
  EXPECT_TRUE(r[99].is_empty());
  Value* again = s.push(100);
  EXPECT_EQ(again, r);
  for (size_t i = 0; i < 100; ++i) EXPECT_TRUE(again[i].is_empty()) << i;
  s.pop(again, 100);
}

TEST(FrameStack, WordSlotsAreZeroedOnEveryPush) {
  FrameStack<uint64_t> s;
  uint64_t* w = s.push(8);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(w[i], 0u);
  for (size_t i = 0; i < 8; ++i) w[i] = ~uint64_t{0};
  s.pop(w, 8);
  uint64_t* again = s.push(8);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(again[i], 0u);
  s.pop(again, 8);
}

// A later stack may be handed the memory of an earlier one's segment: its
// slots start fresh all the same, and both stacks may live at once.
TEST(FrameStack, SlotsStartFreshInMemoryAnEarlierStackUsed) {
  constexpr size_t kSeg = FrameStack<uint64_t>::kSegmentSlots;
  for (int round = 0; round < 3; ++round) {
    FrameStack<uint64_t> words;
    uint64_t* w = words.push(kSeg);
    for (size_t i = 0; i < kSeg; ++i) ASSERT_EQ(w[i], 0u) << round << " " << i;
    for (size_t i = 0; i < kSeg; ++i) w[i] = ~uint64_t{0};
    words.pop(w, kSeg);
    w = words.push(kSeg / 2);
    for (size_t i = 0; i < kSeg; ++i) w[i] = i + 1;  // dirties the whole segment again
  }
  Counted::alive = Counted::made = 0;
  for (int round = 0; round < 3; ++round) {
    FrameStack<Counted> first;
    Counted* a = first.push(kSeg);
    for (size_t i = 0; i < kSeg; ++i) a[i].v = 7;
    first.pop(a, kSeg);
    first.push(5)[2].v = 3;  // left in use when the stack goes
    {
      FrameStack<Counted> second;  // while the first still holds its segment
      Counted* b = second.push(4);
      EXPECT_TRUE(b < a || b >= a + kSeg);
      for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(b[i].is_empty());
      b[0].v = 1;
    }
  }
  EXPECT_EQ(Counted::alive, 0);
  {
    FrameStack<Counted> later;
    Counted* c = later.push(kSeg);
    for (size_t i = 0; i < kSeg; ++i) EXPECT_TRUE(c[i].is_empty()) << i;
    EXPECT_EQ(Counted::alive, static_cast<int>(kSeg));
  }
  EXPECT_EQ(Counted::alive, 0);
  FrameStack<Value> values;
  Value* r = values.push(kSeg);
  for (size_t i = 0; i < kSeg; ++i) r[i] = Value::string(std::string(40, 'v'));
  values.pop(r, kSeg);
  values = FrameStack<Value>();
  FrameStack<Value> again;
  Value* q = again.push(kSeg);
  for (size_t i = 0; i < kSeg; ++i) ASSERT_TRUE(q[i].is_empty()) << i;
  again.pop(q, kSeg);
}

// A thread that makes one stack after another (a pool worker running a
// machine per job) gets its own released segment back, even when another
// thread makes a stack in between and keeps it.
TEST(FrameStack, AThreadGetsItsOwnReleasedSegmentBack) {
  auto address = [](const uint64_t* p) { return reinterpret_cast<uintptr_t>(p); };
  std::promise<uintptr_t> first, again;
  std::promise<void> go_on;
  std::thread worker([&] {
    {
      FrameStack<uint64_t> job;
      first.set_value(address(job.push(8)));
    }
    go_on.get_future().wait();
    FrameStack<uint64_t> job;
    again.set_value(address(job.push(8)));
  });
  const uintptr_t mine = first.get_future().get();
  FrameStack<uint64_t> elsewhere;
  const uintptr_t other = address(elsewhere.push(8));
  go_on.set_value();
  const uintptr_t back = again.get_future().get();
  worker.join();
  EXPECT_NE(other, mine);
  EXPECT_EQ(back, mine);
}

}  // namespace
}  // namespace qx
