// The call queue and the one-shot reply on real threads: several senders,
// a receiver that sleeps between bursts or goes away meanwhile, rounds of a
// small ring, and every way a one-shot can end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/channel.h"

namespace qx {
namespace {

// An item with a small form while its text is short, and an answer with
// one: both forms through the same slots and states.
struct Note {
  int number = 0;
  std::string text;
  OneShot<int>::Sender reply;
};

struct Answer {
  std::string text;
};

constexpr size_t kNoteText = kSmallFormBytes - sizeof(void*) - sizeof(int) - 1;
constexpr size_t kAnswerText = kSmallFormBytes - 1;

}  // namespace

template <>
struct SmallForm<Note> {
  static constexpr size_t kBytes = kSmallFormBytes;
  static bool pack(Note& note, std::byte* to) {
    if (note.text.size() > kNoteText) return false;
    void* reply = std::move(note.reply).release_raw();
    std::memcpy(to, &reply, sizeof reply);
    std::memcpy(to + 8, &note.number, sizeof note.number);
    to[12] = static_cast<std::byte>(note.text.size());
    std::memcpy(to + 13, note.text.data(), note.text.size());
    return true;
  }
  static void unpack_into(const std::byte* from, Note& out) {
    void* reply;
    std::memcpy(&reply, from, sizeof reply);
    out.reply = OneShot<int>::Sender::adopt_raw(reply);
    std::memcpy(&out.number, from + 8, sizeof out.number);
    out.text.assign(reinterpret_cast<const char*>(from + 13), static_cast<size_t>(from[12]));
  }
};

template <>
struct SmallForm<Answer> {
  static constexpr size_t kBytes = kSmallFormBytes;
  static bool pack(Answer& answer, std::byte* to) {
    if (answer.text.size() > kAnswerText) return false;
    to[0] = static_cast<std::byte>(answer.text.size());
    std::memcpy(to + 1, answer.text.data(), answer.text.size());
    return true;
  }
  static void unpack(const std::byte* from, std::optional<Answer>& out) {
    out.emplace().text.assign(reinterpret_cast<const char*>(from + 1), static_cast<size_t>(from[0]));
  }
};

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

// Short and long texts through a ring of three, lap after lap, in patterns
// that put a small item after a whole one in the same slot and the other way
// round: each arrives as sent, its reply reaches its own caller, and the
// ring still refuses exactly at capacity.
TEST(AppVmChannels, SmallAndWholeItemsShareTheSlots) {
  const std::string whole(kNoteText + 1, 'w');
  const std::string fits(kNoteText, 'f');
  const std::vector<std::vector<std::string>> laps = {
      {"a", whole, ""}, {whole, "b", fits}, {whole, whole, "c"}, {"d", "e", "f"}, {fits + "", whole, whole}};
  auto [sender, receiver] = BoundedQueue<Note>::make(3);
  Note out;  // kept across receives, as the worker keeps its call
  int number = 0;
  for (const auto& lap : laps) {
    std::vector<OneShot<int>::Receiver> answers;
    std::vector<int> sent;
    for (const std::string& text : lap) {
      auto [reply, answer] = OneShot<int>::make();
      Note note{++number, text, std::move(reply)};
      ASSERT_EQ(sender.try_send(note), QueueSend::Sent);
      answers.push_back(std::move(answer));
      sent.push_back(number);
    }
    Note extra{0, "x", {}};
    EXPECT_EQ(sender.try_send(extra), QueueSend::Full);
    for (size_t i = 0; i < lap.size(); ++i) {
      ASSERT_EQ(receiver.recv_until(out, std::chrono::steady_clock::now() + kNoHang), QueueRecv::Received);
      EXPECT_EQ(out.number, sent[i]);
      EXPECT_EQ(out.text, lap[i]) << "lap item " << i;
      out.reply.send(out.number * 10);
    }
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].wait().value_or(-1), sent[i] * 10);
  }
}

// Small items still queued when the receiver goes, or sent after it went,
// are released with their replies closed, as whole ones are.
TEST(AppVmChannels, SmallItemsLeftBehindCloseTheirReplies) {
  for (const std::string& text : {std::string("small"), std::string(kNoteText + 1, 'w')}) {
    int closed = 0, answered = 0;
    auto [sender, receiver] = BoundedQueue<Note>::make(4);
    std::optional<BoundedQueue<Note>::Receiver> taker(std::move(receiver));
    const auto send = [&, &s = sender] {
      auto [reply, answer] = OneShot<int>::make();
      Note note{1, text, std::move(reply)};
      const QueueSend sent = s.try_send(note);
      std::move(answer).then([&](std::optional<int> v) { ++(v ? answered : closed); });
      return sent;
    };
    ASSERT_EQ(send(), QueueSend::Sent);
    ASSERT_EQ(send(), QueueSend::Sent);
    taker.reset();
    EXPECT_EQ(closed, 2) << text.size();
    EXPECT_EQ(send(), QueueSend::Closed);
    EXPECT_EQ(closed, 3) << text.size();  // refused: its reply closed with the item
    EXPECT_EQ(answered, 0);
  }
}

// An answer with a small form comes on the state's first line, a larger one
// whole; either reaches a waiter or a continuation, before or after it
// attaches, on another thread.
TEST(AppVmChannels, OneShotCarriesSmallAndWholeAnswers) {
  enum class Recv { Wait, Then };
  for (const std::string& text : {std::string(""), std::string(kAnswerText, 's'), std::string(kAnswerText + 1, 'w')}) {
    for (Recv recv : {Recv::Wait, Recv::Then}) {
      for (bool answer_first : {true, false}) {
        auto [sender, receiver] = OneShot<Answer>::make();
        std::atomic<bool> attached{false};
        std::thread replier([&, s = std::move(sender)]() mutable {
          if (!answer_first)
            while (!attached.load()) std::this_thread::yield();
          s.send(Answer{text});
        });
        if (answer_first) replier.join();
        std::optional<Answer> got;
        if (recv == Recv::Wait) {
          attached = true;
          got = receiver.wait();
        } else {
          std::move(receiver).then([&](std::optional<Answer> v) { got = std::move(v); });
          attached = true;
        }
        if (!answer_first) replier.join();
        ASSERT_TRUE(got.has_value()) << text.size();
        EXPECT_EQ(got->text, text);
      }
    }
  }
}

}  // namespace
}  // namespace qx
