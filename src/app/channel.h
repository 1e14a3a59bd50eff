#pragma once
// The two channels between page calls and the App VM worker: a bounded
// queue with any number of senders, closed when the last sender goes, and a
// one-shot reply whose sender, released unanswered, closes it.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "task/spin_wait.h"

namespace qx {

// The CPU a thread on one side of a channel last ran on. A waiter whose peer
// shares its CPU does not spin: spinning only keeps the peer from running, and
// under load the scheduler often puts a woken thread beside its waker.
class CpuMark {
 public:
  void set() noexcept { cpu_.store(::sched_getcpu(), std::memory_order_relaxed); }
  bool shares_mine() const noexcept { return cpu_.load(std::memory_order_relaxed) == ::sched_getcpu(); }

 private:
  std::atomic<int> cpu_{-1};  // -1: not known yet
};

// `spin_briefly` that gives up as soon as `peer` runs on the waiter's CPU.
template <class Ready>
bool spin_beside(const CpuMark& peer, Ready ready) {
  bool beside = false;
  const bool seen = spin_briefly([&] {
    if (ready()) return true;
    beside = peer.shares_mine();
    return beside;
  });
  return seen && !beside;
}

enum class QueueSend : uint8_t { Sent, Full, Closed };
enum class QueueRecv : uint8_t { Received, TimedOut, Closed };

template <class T>
class BoundedQueue {
  struct State {
    explicit State(size_t capacity) : capacity(capacity) {}
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::atomic<size_t> queued{0};  // items.size(), readable without the lock
    CpuMark sender_cpu;             // of the last `try_send`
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
      state_->sender_cpu.set();
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver) return QueueSend::Closed;
        if (state_->items.size() >= state_->capacity) return QueueSend::Full;
        state_->items.push_back(std::move(item));
        state_->queued.store(state_->items.size(), std::memory_order_release);
      }
      state_->ready.notify_one();
      return QueueSend::Sent;
    }

    // Items waiting for the receiver at this moment.
    size_t queued() const { return state_ ? state_->queued.load(std::memory_order_acquire) : 0; }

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
      std::unique_lock lock = spin_then_lock();
      for (;;) {
        if (!state_->items.empty()) {
          pop(out);
          return QueueRecv::Received;
        }
        if (state_->senders == 0) return QueueRecv::Closed;
        if (state_->ready.wait_until(lock, deadline) == std::cv_status::timeout && state_->items.empty() &&
            state_->senders != 0)
          return QueueRecv::TimedOut;
      }
    }
    QueueRecv recv(T& out) {
      std::unique_lock lock = spin_then_lock();
      state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      if (state_->items.empty()) return QueueRecv::Closed;
      pop(out);
      return QueueRecv::Received;
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // A sender that has just queued an item may still hold the lock: taking
    // it by trying, rather than sleeping on it, spares both sides a futex call.
    std::unique_lock<std::mutex> spin_then_lock() {
      std::unique_lock lock(state_->mutex, std::defer_lock);
      if (spin_beside(state_->sender_cpu, [&] { return state_->queued.load(std::memory_order_acquire) != 0; }) &&
          spin_briefly([&] { return lock.try_lock(); }))
        return lock;
      lock.lock();
      return lock;
    }
    // Under the lock.
    void pop(T& out) {
      out = std::move(state_->items.front());
      state_->items.pop_front();
      state_->queued.store(state_->items.size(), std::memory_order_release);
    }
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
    std::atomic<bool> done{false};  // the sender answered or went; set under the lock
    CpuMark sender_cpu;             // where the answer is being made, once `started`
    // Set by `Receiver::then`: the answer goes to it instead of `value`.
    std::function<void(std::optional<T>)> then;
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
    // The answer is being made on this thread: a waiter on the same CPU
    // sleeps at once instead of spinning.
    void started() noexcept {
      if (state_) state_->sender_cpu.set();
    }
    // A receiver that has gone drops the value.
    void send(T value) { finish(std::optional<T>(std::move(value))); }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() { finish(std::nullopt); }
    // The continuation, when there is one, runs here, on the sender's thread,
    // after the lock is released.
    void finish(std::optional<T> value) {
      if (!state_) return;
      std::shared_ptr<State> state = std::move(state_);
      std::function<void(std::optional<T>)> then;
      {
        std::lock_guard lock(state->mutex);
        if (state->then) {
          then = std::move(state->then);
        } else if (value) {
          state->value.emplace(std::move(*value));
        }
        state->done.store(true, std::memory_order_release);
      }
      if (then) {
        then(std::move(value));
        return;
      }
      state->ready.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    // Without a time limit; nothing when the sender went without answering.
    std::optional<T> wait() {
      // Once `done` is seen the sender has written its last and never touches
      // the value again, so it is read without the lock.
      if (spin_beside(state_->sender_cpu, [&] { return state_->done.load(std::memory_order_acquire); }))
        return std::move(state_->value);
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return state_->done.load(std::memory_order_relaxed); });
      return std::move(state_->value);
    }

    // Instead of waiting: `then` gets the answer (nothing when the sender
    // went unanswered) exactly once, at once on this thread when it has come
    // already, else later on the sender's thread. No thread is held meanwhile.
    void then(std::function<void(std::optional<T>)> next) && {
      std::shared_ptr<State> state = std::move(state_);
      std::optional<T> value;
      {
        std::lock_guard lock(state->mutex);
        if (!state->done.load(std::memory_order_relaxed)) {
          state->then = std::move(next);
          return;
        }
        value = std::move(state->value);
      }
      next(std::move(value));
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
