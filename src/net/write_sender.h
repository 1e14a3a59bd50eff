#pragma once
// A sending end of a connection's write queue, shared by the table entry and
// the tasks that queue commands. The queue closes when the last copy is
// gone, which ends the write task that drains it.
#include <memory>
#include <utility>

namespace qx {

template <class Channel>
class WriteSender {
 public:
  explicit WriteSender(std::shared_ptr<Channel> channel) : token_(std::make_shared<Token>(std::move(channel))) {}
  Channel& channel() const { return *token_->channel; }

 private:
  struct Token {
    explicit Token(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    ~Token() { channel->close(); }
    std::shared_ptr<Channel> channel;
  };
  std::shared_ptr<Token> token_;
};

}  // namespace qx
