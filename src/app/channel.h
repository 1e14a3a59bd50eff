#pragma once
// The two channels between page calls and the App VM worker: a bounded
// queue with any number of senders, closed when the last sender goes, and a
// one-shot reply whose sender, released unanswered, closes it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qx {

enum class QueueSend : uint8_t { Sent, Full, Closed };
enum class QueueRecv : uint8_t { Received, TimedOut, Closed };

template <class T>
class BoundedQueue {
  struct State {
    explicit State(size_t capacity) : capacity(capacity) {}
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    const size_t capacity;
    size_t senders = 1;
    bool receiver = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
      }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!state_) return;
      bool last;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->ready.notify_all();
    }

    // Never waits: a full queue or a receiver that has gone refuses the item,
    // which then stays with the caller.
    QueueSend try_send(T& item) {
      if (!state_) return QueueSend::Closed;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver) return QueueSend::Closed;
        if (state_->items.size() >= state_->capacity) return QueueSend::Full;
        state_->items.push_back(std::move(item));
      }
      state_->ready.notify_one();
      return QueueSend::Sent;
    }

   private:
    friend class BoundedQueue;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::deque<T> left;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver = false;
        left.swap(state_->items);
      }
    }

    // Closed only once every sender has gone and the queue is empty.
    template <class Clock, class Duration>
    QueueRecv recv_until(T& out, std::chrono::time_point<Clock, Duration> deadline) {
      std::unique_lock lock(state_->mutex);
      for (;;) {
        if (!state_->items.empty()) {
          out = std::move(state_->items.front());
          state_->items.pop_front();
          return QueueRecv::Received;
        }
        if (state_->senders == 0) return QueueRecv::Closed;
        if (state_->ready.wait_until(lock, deadline) == std::cv_status::timeout && state_->items.empty() &&
            state_->senders != 0)
          return QueueRecv::TimedOut;
      }
    }
    QueueRecv recv(T& out) {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      if (state_->items.empty()) return QueueRecv::Closed;
      out = std::move(state_->items.front());
      state_->items.pop_front();
      return QueueRecv::Received;
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sender_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;  // answers nobody
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }
    // A receiver that has gone drops the value.
    void send(T value) {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->value.emplace(std::move(value));
      }
      close();
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    // Without a time limit; nothing when the sender went without answering.
    std::optional<T> wait() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return state_->sender_gone; });
      return std::move(state_->value);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace qx
