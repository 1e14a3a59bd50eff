#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/events.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(NetEventQueue, AFullQueueRefusesAndCountsWithoutWaiting) {
  NetEventQueue q(1);
  EXPECT_TRUE(q.try_push(TcpCloseEvent{1, "a"}));
  EXPECT_FALSE(q.try_push(TcpCloseEvent{2, "b"}));
  EXPECT_EQ(q.sent.load(), 1u);
  EXPECT_EQ(q.rejected.load(), 1u);
  EXPECT_EQ(q.queued.load(), 1u);
  std::optional<NetEvent> e = q.recv_until(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->index(), 2u);
  EXPECT_EQ(std::get<TcpCloseEvent>(*e).connection_id, 1u);
  // Nothing waiting: the wait ends at its deadline.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.recv_until(start + 20ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(NetEventQueue, EventsOfManySendersArriveInEachSendersOrder) {
  NetEventQueue q(100000);
  constexpr int kSenders = 4, kEach = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&q, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.try_push(TcpDataEvent{uint64_t(s), "", {uint8_t(i & 0xff)}}));
    });
  std::vector<int> next(kSenders, 0);
  for (int got = 0; got < kSenders * kEach; ++got) {
    std::optional<NetEvent> e = q.recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(e.has_value());
    auto& d = std::get<TcpDataEvent>(*e);
    EXPECT_EQ(d.data[0], uint8_t(next[d.connection_id]++ & 0xff));
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(q.sent.load(), uint64_t(kSenders * kEach));
}

TEST(NetServices, UnregisteringNeverGoesBelowZeroAndWakesTheLoop) {
  EXPECT_FALSE(has_event_services());
  register_net_service();
  EXPECT_TRUE(has_event_services());
  EXPECT_TRUE(has_network_services());
  unregister_net_service();
  unregister_net_service();
  EXPECT_FALSE(has_event_services());
  Result<NetEventQueue*> q = net_event_queue();
  ASSERT_TRUE(q.ok());
  // Two Wake events, one per unregistering.
  for (int i = 0; i < 2; ++i) {
    std::optional<NetEvent> e = (*q)->recv_until(std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(std::holds_alternative<WakeEvent>(*e));
  }
  register_net_service();
  EXPECT_TRUE(has_event_services());
  unregister_net_service();
}

}  // namespace
}  // namespace qx
