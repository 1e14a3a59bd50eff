/*
 * Checks when the network event queue accepts, refuses or delays an event, and that each sender's
 * order survives. The first tests push from the test's thread or plain threads with try_push and
 * read back with recv_until. The next two send through send_net_data in coroutines, which wait
 * until the reading thread has freed enough bytes. The last works on process-wide state, the count
 * of registered services and the shared queue, so it needs that count to be zero at the start and
 * leaves it at zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "net/event_room.h"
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
  // The index is the type's place in the variant: 2 is TcpCloseEvent, which the std::get below
  // relies on.
  EXPECT_EQ(e->index(), 2u);
  EXPECT_EQ(std::get<TcpCloseEvent>(*e).connection_id, 1u);
  // Nothing waiting: the wait ends at its deadline.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.recv_until(start + 20ms).has_value());
  // Only the lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(NetEventQueue, EventsOfManySendersArriveInEachSendersOrder) {
  // 4 senders of 2000 events make 8000, far below the capacity, so no push can meet a full queue
  // however late the reader starts.
  NetEventQueue q(100000);
  constexpr int kSenders = 4, kEach = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&q, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.try_push(TcpDataEvent{uint64_t(s), "", {uint8_t(i & 0xff)}}));
    });
  // next[s] counts the events taken from sender s. Only the low byte travels, so event 256 carries
  // 0 again and both sides of the comparison wrap alike.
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

// Senders on two threads offer 300-byte payloads to a queue of 1000 bytes
// while the reader takes them slowly: the bytes held never pass the bound,
// nothing is refused, and each sender's order holds.
TEST(NetEventQueue, DataWaitsForRoomWithinTheByteBound) {
  namespace asio = boost::asio;
  // Three payloads make 900 bytes and a fourth would make 1200, so the senders wait on the byte
  // bound; 80 events in all cannot reach the bound of 1000 events.
  NetEventQueue q(1000, 1000);
  asio::io_context io;
  constexpr int kSenders = 2, kEach = 40;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> refused{0};
  for (int s = 0; s < kSenders; ++s)
    asio::co_spawn(asio::make_strand(io), [&q, &refused, closed, s]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        NetEvent data = TcpDataEvent{uint64_t(s), "", std::vector<uint8_t>(300, uint8_t(i))};
        const NetEventSender sender{&q};
        if (!co_await send_net_data(sender, std::move(data), closed)) ++refused;
      }
    }, asio::detached);
  // Both coroutines are spawned before these threads start, so run() finds work, and it returns
  // once they have finished.
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&io] { io.run(); });
  std::vector<int> next(kSenders, 0);
  for (int got = 0; got < kSenders * kEach; ++got) {
    // The pause before events 0, 8, 16 and so on gives the senders time to fill the queue and have
    // to wait.
    if (got % 8 == 0) std::this_thread::sleep_for(2ms);
    EXPECT_LE(q.bytes(), 1000u);
    std::optional<NetEvent> e = q.recv_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(e.has_value());
    auto& d = std::get<TcpDataEvent>(*e);
    EXPECT_EQ(d.data[0], uint8_t(next[d.connection_id]++));
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(q.rejected.load(), 0u);
  EXPECT_EQ(q.bytes(), 0u);
}

// A payload larger than the bound passes alone; a sender waiting behind it
// whose connection closes gives up its place, and the next one gets the room.
TEST(NetEventQueue, AWaiterThatClosesGivesUpItsPlace) {
  namespace asio = boost::asio;
  NetEventQueue q(100, 1000);
  NetEvent large = UdpDataEvent{1, "", std::vector<uint8_t>(5000)};
  EXPECT_EQ(q.offer_within(large), NetEventQueue::Offer::Queued);
  asio::io_context io;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto open = std::make_shared<std::atomic<bool>>(false);
  // -1 means still waiting; afterwards 0 or 1 is the bool that send_net_data returned.
  std::atomic<int> outcome_gone{-1}, outcome_open{-1};
  const NetEventSender sender{&q};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    NetEvent e = UdpDataEvent{2, "", std::vector<uint8_t>(600)};
    outcome_gone = co_await send_net_data(sender, std::move(e), gone);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    NetEvent e = UdpDataEvent{3, "", std::vector<uint8_t>(600)};
    outcome_open = co_await send_net_data(sender, std::move(e), open);
  }, asio::detached);
  std::thread runner([&io] { io.run(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(q.queued.load(), 1u);  // both wait
  gone->store(true);
  // The waiter looks at its flag every 200 ms; then the first payload is read.
  for (int i = 0; i < 1000 && outcome_gone.load() < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome_gone.load(), 0);
  std::optional<NetEvent> first = q.recv_until(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(first.has_value());
  std::optional<NetEvent> next = q.recv_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(next.has_value());
  // Socket 3 was spawned second, so its event coming next shows that socket 2 left nothing behind
  // in the queue.
  EXPECT_EQ(std::get<UdpDataEvent>(*next).socket_id, 3u);
  runner.join();
  EXPECT_EQ(outcome_open.load(), 1);
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(NetServices, UnregisteringNeverGoesBelowZeroAndWakesTheLoop) {
  EXPECT_FALSE(has_event_services());
  register_net_service();
  EXPECT_TRUE(has_event_services());
  EXPECT_TRUE(has_network_services());
  unregister_net_service();
  // The count is already zero here; this call must leave it there and still push its Wake.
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
  // Had the count gone down to -1, this call would only bring it back to 0 and the check below
  // would fail.
  register_net_service();
  EXPECT_TRUE(has_event_services());
  unregister_net_service();
}

}  // namespace
}  // namespace qx
