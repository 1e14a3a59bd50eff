// A page message's reply reaches the module exactly once: the first answer,
// or undefined (a null text) when the last holder drops it unanswered.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_shell.h"

namespace qx {
namespace {

// An empty text records a null pointer, which differs from an empty string.
struct Sent {
  void* token;
  std::optional<std::string> text;
};
// Guards g_sent while replies arrive from several threads. The tests read it without the lock,
// once those threads are joined.
std::mutex g_mutex;
std::vector<Sent> g_sent;

void record_reply(void* token, const char* text) {
  std::lock_guard lock(g_mutex);
  // The text is copied, so the record does not depend on the pointer after the call.
  g_sent.push_back({token, text ? std::optional<std::string>(text) : std::nullopt});
}

// The other members stay zero, so reply is the one function these tests can have called.
QxShellApi fake_api() {
  QxShellApi api{};
  api.reply = record_reply;
  return api;
}

class ScriptReplyTest : public ::testing::Test {
 protected:
  void SetUp() override { g_sent.clear(); }
  QxShellApi api_ = fake_api();
  // Only its address matters, as a token to recognise.
  int token_ = 0;
};

TEST_F(ScriptReplyTest, FirstAnswerOnlyThenNothingAtDrop) {
  {
    ScriptReply reply(&api_, &token_);
    reply.answer(R"({"ok":true,"value":42})");
    reply.answer("second");
  }
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].token, &token_);
  EXPECT_EQ(g_sent[0].text, std::optional<std::string>(R"({"ok":true,"value":42})"));
}

TEST_F(ScriptReplyTest, DroppedUnansweredRepliesUndefined) {
  { ScriptReply reply(&api_, &token_); }
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].token, &token_);
  EXPECT_FALSE(g_sent[0].text.has_value());
}

TEST_F(ScriptReplyTest, RacingAnswersDeliverOne) {
  for (int round = 0; round < 50; ++round) {
    g_sent.clear();
    {
      ScriptReply reply(&api_, &token_);
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) threads.emplace_back([&reply, t] { reply.answer(std::to_string(t)); });
      // The threads hold a reference to reply, so they must end before it is destroyed.
      for (auto& t : threads) t.join();
    }
    ASSERT_EQ(g_sent.size(), 1u) << "round " << round;
    // The one record must come from an answer and not from the drop.
    EXPECT_TRUE(g_sent[0].text.has_value());
  }
}

}  // namespace
}  // namespace qx
