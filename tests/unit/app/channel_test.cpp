// The call queue and the one-shot reply on real threads: several senders,
// a receiver that sleeps between bursts or goes away meanwhile, rounds of a
// small ring, and every way a one-shot can end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/channel.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// A lost wake-up shows as a time-out here instead of a hung test.
constexpr auto kNoHang = 20s;

TEST(AppVmChannels, RingRefusesExactlyAtCapacityRoundAfterRound) {
  for (size_t capacity : {1u, 3u, 8u}) {
    auto [sender, receiver] = BoundedQueue<int>::make(capacity);
    int next = 0, expected = 0;
    for (int round = 0; round < 5; ++round) {
      for (size_t i = 0; i < capacity; ++i) {
        int item = next;
        ASSERT_EQ(sender.try_send(item), QueueSend::Sent) << capacity << " round " << round;
        ++next;
      }
      int extra = -1;
      EXPECT_EQ(sender.try_send(extra), QueueSend::Full) << capacity << " round " << round;
      EXPECT_EQ(sender.queued(), capacity);
      // Taking one makes room for exactly one.
      int out = -1;
      ASSERT_EQ(receiver.recv_until(out, std::chrono::steady_clock::now() + kNoHang), QueueRecv::Received);
      EXPECT_EQ(out, expected++);
      int one = next++;
      EXPECT_EQ(sender.try_send(one), QueueSend::Sent);
      EXPECT_EQ(sender.try_send(extra), QueueSend::Full);
      for (size_t i = 0; i < capacity; ++i) {
        ASSERT_EQ(receiver.recv_until(out, std::chrono::steady_clock::now() + kNoHang), QueueRecv::Received);
        EXPECT_EQ(out, expected++);
      }
      EXPECT_EQ(sender.queued(), 0u);
    }
  }
}

// Senders racing for the slots of a small ring, pausing now and then so that
// the receiver also sleeps: every item arrives once, each sender's in order.
TEST(AppVmChannels, SeveralSendersLoseNothingAndKeepTheirOrder) {
  constexpr int kSenders = 4, kItems = 3000;
  auto [sender, receiver] = BoundedQueue<int>::make(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([t, s = sender]() mutable {
      for (int i = 0; i < kItems; ++i) {
        int item = t * kItems + i;
        while (s.try_send(item) == QueueSend::Full) std::this_thread::yield();
        if (i % 500 == 499) std::this_thread::sleep_for(2ms);
      }
    });
  }
  { auto last_of_main = std::move(sender); }
  std::vector<int> last(kSenders, -1);
  int received = 0;
  for (int item = 0;; ++received) {
    const QueueRecv got = receiver.recv_until(item, std::chrono::steady_clock::now() + kNoHang);
    if (got == QueueRecv::Closed) break;
    ASSERT_EQ(got, QueueRecv::Received) << "after " << received;
    const int from = item / kItems;
    ASSERT_GT(item % kItems, last[from]) << "sender " << from;
    last[from] = item % kItems;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(received, kSenders * kItems);
  for (int t = 0; t < kSenders; ++t) EXPECT_EQ(last[t], kItems - 1);
}

// Each send after a pause finds the receiver asleep (its watch has ended):
// the send alone must wake it, there is no later item to help.
TEST(AppVmChannels, ASleepingReceiverIsWokenByTheSendAlone) {
  auto [sender, receiver] = BoundedQueue<int>::make(4);
  std::atomic<int> taken{0};
  std::thread taker([&, r = std::move(receiver)]() mutable {
    int item = 0;
    while (r.recv(item) == QueueRecv::Received) taken.store(item);
  });
  for (int i = 1; i <= 10; ++i) {
    std::this_thread::sleep_for(2ms);
    int item = i;
    ASSERT_EQ(sender.try_send(item), QueueSend::Sent);
    const auto until = std::chrono::steady_clock::now() + kNoHang;
    while (taken.load() != i && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(taken.load(), i) << "the receiver slept through send " << i;
    if (taken.load() != i) break;
  }
  { auto last = std::move(sender); }  // closing wakes it in any case
  taker.join();
}

struct Call {
  int number = 0;
  OneShot<int>::Sender reply;
};

// The receiver goes while senders are still sending: every item that was
// accepted is either answered or released, so no reply is left waiting,
// though a sender still holds the queue open.
TEST(AppVmChannels, AReceiverGoingMidSendReleasesEveryAcceptedItem) {
  for (int run = 0; run < 20; ++run) {
    // Before the queue: released items reach these counters.
    std::atomic<int> answered{0}, unanswered{0}, accepted{0};
    std::atomic<bool> go{false};
    auto [sender, receiver] = BoundedQueue<Call>::make(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, s = sender]() mutable {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0;; ++i) {
          auto [reply, answer] = OneShot<int>::make();
          Call call{i, std::move(reply)};
          const QueueSend sent = s.try_send(call);
          if (sent == QueueSend::Closed) return;
          if (sent == QueueSend::Full) continue;
          ++accepted;
          std::move(answer).then([&](std::optional<int> v) { ++(v ? answered : unanswered); });
        }
      });
    }
    std::optional<BoundedQueue<Call>::Receiver> taker(std::move(receiver));
    go = true;
    Call call;
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(taker->recv(call), QueueRecv::Received);
      call.reply.send(call.number);
    }
    taker.reset();
    for (auto& thread : threads) thread.join();
    // `sender` is still open here.
    EXPECT_EQ(answered.load(), 50);
    EXPECT_EQ(answered.load() + unanswered.load(), accepted.load()) << "run " << run;
  }
}

// Records the thread that released it, moved or not.
struct Tracked {
  std::shared_ptr<std::thread::id> released_on;
  Tracked() = default;
  explicit Tracked(std::shared_ptr<std::thread::id> mark) : released_on(std::move(mark)) {}
  Tracked(Tracked&&) noexcept = default;
  Tracked& operator=(Tracked&& other) noexcept {
    release();
    released_on = std::move(other.released_on);
    return *this;
  }
  ~Tracked() { release(); }
  void release() {
    if (released_on) *released_on = std::this_thread::get_id();
    released_on.reset();
  }
};

// What a receiver took is released later by the sender that next fills its
// slot, on the sender's thread, not where the receiver took the next item.
TEST(AppVmChannels, TakenItemsAreReleasedOnTheirSendersThread) {
  auto [sender, receiver] = BoundedQueue<Tracked>::make(1);
  auto first = std::make_shared<std::thread::id>();
  std::atomic<int> step{0};
  std::thread::id sender_id;
  std::thread worker([&, s = std::move(sender)]() mutable {
    sender_id = std::this_thread::get_id();
    for (int i = 0; i < 3; ++i) {
      Tracked item(i == 0 ? first : std::make_shared<std::thread::id>());
      while (s.try_send(item) != QueueSend::Sent) std::this_thread::yield();
      while (step.load() <= i) std::this_thread::yield();
    }
  });
  Tracked out;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(receiver.recv(out), QueueRecv::Received);
    ++step;
  }
  worker.join();
  EXPECT_EQ(*first, sender_id);
  EXPECT_NE(*first, std::this_thread::get_id());
}

// Every order in which the two ends of a one-shot can finish, raced many
// times: the value reaches the receiver at most once and is always released.
TEST(AppVmChannels, OneShotEndsInEveryOrder) {
  enum class Recv { Wait, Then, Drop };
  enum class Send { Answer, Drop };
  struct Case {
    Recv recv;
    Send send;
  };
  const Case cases[] = {{Recv::Wait, Send::Answer}, {Recv::Wait, Send::Drop}, {Recv::Then, Send::Answer},
                        {Recv::Then, Send::Drop},   {Recv::Drop, Send::Answer}, {Recv::Drop, Send::Drop}};
  for (const Case& c : cases) {
    for (int run = 0; run < 120; ++run) {
      auto token = std::make_shared<int>(run);
      auto [sender, receiver] = OneShot<std::shared_ptr<int>>::make();
      std::thread replier([&, s = std::move(sender)]() mutable {
        if (run % 4 == 0) std::this_thread::sleep_for(100us);  // sometimes after the receiver sleeps
        if (c.send == Send::Answer) s.send(token);
      });
      int deliveries = 0;
      std::optional<std::shared_ptr<int>> got;
      std::atomic<bool> ran{false};
      switch (c.recv) {
        case Recv::Wait:
          got = receiver.wait();
          deliveries = 1;
          break;
        case Recv::Then:
          std::move(receiver).then([&](std::optional<std::shared_ptr<int>> v) {
            got = std::move(v);
            ran = true;
          });
          break;
        case Recv::Drop: {
          auto gone = std::move(receiver);
          break;
        }
      }
      replier.join();
      if (c.recv == Recv::Then) deliveries = ran ? 1 : 0;
      EXPECT_EQ(deliveries, c.recv == Recv::Drop ? 0 : 1);
      EXPECT_EQ(got.has_value() && *got == token, c.recv != Recv::Drop && c.send == Send::Answer);
      got.reset();
      EXPECT_EQ(token.use_count(), 1) << "a copy of the value was kept";
    }
  }
}

}  // namespace
}  // namespace qx
