/*
 * Exercises the pieces that carry a background task's result to its owner: clamped settings,
 * thread names, the bounded channel and the state that stores one outcome. In the state tests a
 * channel sender is subscribed under a number, completing the state offers that number to the
 * channel, and the test then drains the receiver to see which subscribers were told. Channel
 * capacity is part of each setup, because completion drops a number that finds no room. Real
 * threads are used where blocking or waking is what is being checked.
 */
#include "task/task_state.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "task/channel.h"
#include "task/settings.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// Text that is not a plain positive number gives the default, while one that is too large is
// clamped: "-5" gives 50 but "301" gives 300. A digit string too long for 64 bits counts as too
// large, not as malformed. Surrounding blanks are dropped, including the no-break and ideographic
// spaces.
TEST(Setting, TextsAndTheirEffectiveValues) {
  struct Row {
    const char* text;  // null: unset
    uint64_t expected;
  };
  // Default 50, maximum 300.
  const Row rows[] = {
      {nullptr, 50},   {"", 50},      {"abc", 50},        {"0", 50},        {"12", 12},
      {" 12 ", 12},    {"+12", 12},   {"\t12\n", 12},     {"\u00A012\u3000", 12},
      {"300", 300},    {"301", 300},  {"100000", 300},    {"99999999999999999999999", 300},
      {"-5", 50},      {"1.5", 50},   {"++1", 50},        {"+", 50},        {"1 2", 50},
      {"0x10", 50},    {"12\xFF", 50}, {"000007", 7},
  };
  for (const Row& r : rows) {
    std::optional<std::string_view> text;
    // A null pointer must leave the optional empty, since building a string_view from null is
    // undefined.
    if (r.text) text = r.text;
    EXPECT_EQ(setting_value(text, 50, 300), r.expected) << (r.text ? r.text : "(unset)");
  }
}

TEST(Setting, ThreadNamesPastFifteenBytesAreCut) {
  for (const auto& [name, kept] : std::vector<std::pair<std::string, std::string>>{
           {"qx-process-stdout", "qx-process-stdo"}, {"qx-timer", "qx-timer"}, {"exactly-15-byte", "exactly-15-byte"}}) {
    std::string seen;
    // The name is set on a short-lived thread so that the test runner's own thread keeps its name.
    // Linux stores at most 15 bytes and a terminator, so the 17-byte first name loses its last
    // two.
    std::thread([&] {
      set_current_thread_name(name.c_str());
      char buf[64] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    }).join();
    EXPECT_EQ(seen, kept) << name;
  }
}

TEST(Channel, BoundedSendReceiveAndDisconnection) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(rx.capacity(), 2u);
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Received);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(rx.recv_for(v, 1ms), RecvStatus::Received);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Empty);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(v, 20ms), RecvStatus::Empty);
  // Just the lower bound is checked, as a loaded machine may wake the thread much later.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);

  // What is queued when the last sender goes is still delivered.
  Sender<int> copy = tx;
  EXPECT_EQ(copy.try_send(4), SendStatus::Sent);
  // Assigning an empty sender lets go of the old one. Disconnected is reported once both tx and
  // copy are gone and the queued 4 has been taken.
  tx = Sender<int>();
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Received);
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Empty);  // `copy` still connects
  copy = Sender<int>();
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Disconnected);
  // The blocking form must notice the disconnection too, or this call would never return.
  EXPECT_EQ(rx.recv(v), RecvStatus::Disconnected);
}

TEST(Channel, ClosingTheReceiverReleasesBlockedSenders) {
  auto [tx, rx] = make_channel<std::string>(1);
  // The single slot is taken here and nobody receives, so the sends below have no way to succeed.
  ASSERT_EQ(tx.try_send(std::string("fills")), SendStatus::Sent);
  std::atomic<int> released{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, s = tx] {
      if (s.send("blocked") == SendStatus::Closed) released.fetch_add(1);
    });
  }
  // This gives the threads time to block in send. One that starts late does not upset the test,
  // because sending after the close has to answer Closed as well.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(released.load(), 0);
  rx.close();
  for (auto& t : senders) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_FALSE(tx.connected());
  std::string item = "kept";
  EXPECT_EQ(tx.try_send(std::move(item)), SendStatus::Closed);
  EXPECT_EQ(item, "kept");  // moved from only when sent
}

TEST(TaskState, OutcomeIsStoredOnceAndWakesWaiters) {
  Arc<TaskState> state = TaskState::create();
  EXPECT_FALSE(state->is_done());
  EXPECT_EQ(state->try_result(), nullptr);

  std::vector<std::thread> waiters;
  std::atomic<int> seen{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      // The waiter gets the stored outcome itself, so the value can be inspected without another
      // call to the state.
      SharedTaskOutcome o = state->wait_done();
      if (o->kind == TaskOutcome::Kind::Returned && o->value.as_int() == 5) seen.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen.load(), 0);
  EXPECT_TRUE(state->complete(TaskOutcome::returned(TaskSnapshot::integer(5))));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(seen.load(), 4);
  EXPECT_TRUE(state->is_done());
  // The first completion wins: a second one answers false and its outcome is dropped, so the kind
  // below is still Returned.
  EXPECT_FALSE(state->complete(TaskOutcome::failed("late")));
  EXPECT_EQ(state->try_result()->kind, TaskOutcome::Kind::Returned);
}

TEST(TaskOutcome, OnlyThrownIsCatchable) {
  EXPECT_FALSE(TaskOutcome::returned(TaskSnapshot::null()).catchable());
  EXPECT_TRUE(TaskOutcome::thrown(TaskSnapshot::string("x")).catchable());
  EXPECT_FALSE(TaskOutcome::failed("boom").catchable());
}

TEST(TaskState, SubscribersGetTheirNumbersUnlessCancelled) {
  Arc<TaskState> state = TaskState::create();
  // Eight places are more than three subscribers need, so a missing 12 can come only from the
  // cleared flag and not from a full channel.
  auto [tx, rx] = make_channel<uint64_t>(8);
  auto a = state->subscribe(11, tx);
  auto b = state->subscribe(12, tx);
  auto c = state->subscribe(13, tx);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  ASSERT_NE(*a, nullptr);
  (*b)->store(false);  // cancelled
  state->complete(TaskOutcome::thrown(TaskSnapshot::string("oops")));
  std::vector<uint64_t> got;
  uint64_t n = 0;
  while (rx.try_recv(n) == RecvStatus::Received) got.push_back(n);
  EXPECT_EQ(got, (std::vector<uint64_t>{11, 13}));

  // Already done: nothing to subscribe to.
  auto late = state->subscribe(14, tx);
  ASSERT_TRUE(late.ok());
  // Success with a null flag differs from both an error and a live flag: no number will arrive, so
  // the caller has to read the result itself.
  EXPECT_EQ(*late, nullptr);
  EXPECT_EQ(rx.try_recv(n), RecvStatus::Empty);
}

TEST(TaskState, ActiveSubscriptionsAreLimited) {
  Arc<TaskState> state = TaskState::create();
  auto [tx, rx] = make_channel<uint64_t>(kTaskSubscriberLimit);
  std::vector<SubscriptionFlag> flags;
  for (uint64_t i = 0; i < kTaskSubscriberLimit; ++i) {
    auto f = state->subscribe(i, tx);
    ASSERT_TRUE(f.ok()) << i;
    flags.push_back(*f);
  }
  // The failed attempt must not take a place, or the retry with the same number after the cancel
  // would fail as well.
  auto over = state->subscribe(9999, tx);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Task completion subscriptions exceed the limit of 1024");
  // A cancelled subscription frees its place.
  flags[7]->store(false);
  EXPECT_TRUE(state->subscribe(9999, tx).ok());
  // The new subscription used the one freed place, so the count is back at the limit.
  EXPECT_FALSE(state->subscribe(10000, tx).ok());
}

// The completing worker never waits for a Vm: a full channel loses the
// number (the Vm rescans its pending tasks), a closed one is ignored.
TEST(TaskState, CompletionNeverBlocksOnAFullOrClosedChannel) {
  Arc<TaskState> state = TaskState::create();
  auto [full_tx, full_rx] = make_channel<uint64_t>(1);
  ASSERT_EQ(full_tx.try_send(uint64_t{100}), SendStatus::Sent);
  auto [gone_tx, gone_rx] = make_channel<uint64_t>(4);
  ASSERT_TRUE(state->subscribe(1, full_tx).ok());
  ASSERT_TRUE(state->subscribe(2, gone_tx).ok());
  // The receiver closes after the subscription was made, so the closed channel is first met during
  // completion.
  gone_rx.close();
  std::thread worker([&] { state->complete(TaskOutcome::returned(TaskSnapshot::empty())); });
  worker.join();  // returns although one channel is full and one closed
  EXPECT_TRUE(state->is_done());
  uint64_t n = 0;
  EXPECT_EQ(full_rx.try_recv(n), RecvStatus::Received);
  // The number queued earlier survives; number 1 is the one that is lost.
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(full_rx.try_recv(n), RecvStatus::Empty);
}

TEST(TaskState, FirstFinishedTaskGoesByListOrder) {
  std::vector<Arc<TaskState>> tasks = {TaskState::create(), TaskState::create(), TaskState::create()};
  // Null stands for "none finished yet", and an empty list gets the same answer.
  EXPECT_EQ(first_finished_task(tasks), nullptr);
  EXPECT_EQ(first_finished_task({}), nullptr);
  tasks[2]->complete(TaskOutcome::failed("third"));
  EXPECT_EQ(first_finished_task(tasks)->message, "third");
  tasks[1]->complete(TaskOutcome::failed("second"));
  // Not the first to finish, but the first in the list.
  EXPECT_EQ(first_finished_task(tasks)->message, "second");
}

TEST(TaskValue, WrapsTheSharedState) {
  Arc<TaskState> state = TaskState::create();
  const Value task = task_value(state);
  EXPECT_EQ(task.type_name(), "Task");
  // Comparing addresses shows that the value refers to the same state and does not hold a clone of
  // it.
  EXPECT_EQ(&task_state_of(task), state.get());
  const Value copy = task;
  EXPECT_EQ(task_state_rc_of(copy).get(), state.get());
  EXPECT_EQ(state.use_count(), 3u);  // state, task and copy share one count
}

}  // namespace
}  // namespace qx
