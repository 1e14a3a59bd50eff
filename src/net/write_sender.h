#pragma once
// A sending end of a connection's write queue, shared by the table entry and
// the tasks that queue commands. The queue closes when the last copy is
// gone, which ends the write task that drains it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace qx {

// What a connection's write queue may hold in message bytes, besides its
// count of commands: 16 MiB, or two messages of the message limit when that
// is more, so a message of the limit always fits an empty queue. With the
// count alone, a peer that never reads held 1024 messages of up to the
// limit each (1 GiB at the default).
inline uint64_t write_queue_byte_cap(uint64_t message_limit) {
  return std::max<uint64_t>(uint64_t{16} << 20, 2 * message_limit);
}

// Bytes counted against a queue while their command exists; given back when
// it is gone (written, or dropped with the queue).
class QueuedBytes {
 public:
  QueuedBytes() = default;
  QueuedBytes(std::shared_ptr<std::atomic<uint64_t>> count, uint64_t n) : count_(std::move(count)), n_(n) {}
  QueuedBytes(QueuedBytes&& o) noexcept : count_(std::move(o.count_)), n_(std::exchange(o.n_, 0)) {}
  QueuedBytes& operator=(QueuedBytes&& o) noexcept {
    if (this != &o) {
      give_back();
      count_ = std::move(o.count_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~QueuedBytes() { give_back(); }

 private:
  void give_back() {
    if (count_) count_->fetch_sub(n_, std::memory_order_relaxed);
    count_.reset();
  }
  std::shared_ptr<std::atomic<uint64_t>> count_;
  uint64_t n_ = 0;
};

template <class Channel>
class WriteSender {
 public:
  explicit WriteSender(std::shared_ptr<Channel> channel) : token_(std::make_shared<Token>(std::move(channel))) {}
  Channel& channel() const { return *token_->channel; }

  // Counts `n` bytes against the queue, or nothing when that would pass `cap`.
  std::optional<QueuedBytes> reserve(uint64_t n, uint64_t cap) const {
    std::atomic<uint64_t>& held = *token_->bytes;
    uint64_t now = held.load(std::memory_order_relaxed);
    do {
      if (n > cap || now > cap - n) return std::nullopt;
    } while (!held.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return QueuedBytes(token_->bytes, n);
  }

 private:
  struct Token {
    explicit Token(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    ~Token() { channel->close(); }
    std::shared_ptr<Channel> channel;
    std::shared_ptr<std::atomic<uint64_t>> bytes = std::make_shared<std::atomic<uint64_t>>(0);
  };
  std::shared_ptr<Token> token_;
};

}  // namespace qx
