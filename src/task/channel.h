#pragma once
// A bounded multi-producer channel between threads: the timer thread and the
// task workers report to a Vm through one, and the task executor's job queue
// is one.
//
// Senders are copyable (each copy counts as a sender); the Receiver is
// move-only and its operations may be called from several threads at once
// (the task workers share the job queue's receiving side). Dropping or
// closing the Receiver drops what is queued and releases every sender that
// waits for room; when the last Sender goes, a receiver sees the channel as
// disconnected once it has taken what is left.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qx {

enum class SendStatus : uint8_t { Sent, Full, Closed };
enum class RecvStatus : uint8_t { Received, Empty, Disconnected };

namespace channel_detail {

template <class T>
struct Core {
  explicit Core(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  const size_t capacity;
  size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) { add_sender(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender(o).swap(*this);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    Sender(std::move(o)).swap(*this);
    return *this;
  }
  ~Sender() { drop(); }

  explicit operator bool() const noexcept { return core_ != nullptr; }
  void swap(Sender& o) noexcept { core_.swap(o.core_); }

  // Queues `item` when there is room. `item` is moved from only when sent.
  SendStatus try_send(T&& item) const {
    if (!core_) return SendStatus::Closed;
    std::unique_lock lock(core_->mu);
    if (!core_->receiver_alive) return SendStatus::Closed;
    if (core_->items.size() >= core_->capacity) return SendStatus::Full;
    core_->items.push_back(std::move(item));
    lock.unlock();
    core_->not_empty.notify_one();
    return SendStatus::Sent;
  }
  SendStatus try_send(const T& item) const {
    T copy(item);
    return try_send(std::move(copy));
  }

  // Waits while the channel is full; Closed when the receiver is gone.
  SendStatus send(T item) const {
    if (!core_) return SendStatus::Closed;
    std::unique_lock lock(core_->mu);
    core_->not_full.wait(lock, [&] { return !core_->receiver_alive || core_->items.size() < core_->capacity; });
    if (!core_->receiver_alive) return SendStatus::Closed;
    core_->items.push_back(std::move(item));
    lock.unlock();
    core_->not_empty.notify_one();
    return SendStatus::Sent;
  }

  // False once the receiver has been dropped or closed.
  bool connected() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    return core_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}

  void add_sender() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  void drop() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->not_empty.notify_all();
    core_.reset();
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const noexcept { return core_ != nullptr; }

  // Takes the next item without waiting.
  RecvStatus try_recv(T& out) const {
    if (!core_) return RecvStatus::Disconnected;
    std::unique_lock lock(core_->mu);
    return take(lock, out);
  }

  // Waits for an item until `deadline`; Empty when it passed first.
  template <class Clock, class Duration>
  RecvStatus recv_until(T& out, std::chrono::time_point<Clock, Duration> deadline) const {
    if (!core_) return RecvStatus::Disconnected;
    std::unique_lock lock(core_->mu);
    core_->not_empty.wait_until(lock, deadline, [&] { return ready(); });
    return take(lock, out);
  }
  template <class Rep, class Period>
  RecvStatus recv_for(T& out, std::chrono::duration<Rep, Period> wait) const {
    return recv_until(out, std::chrono::steady_clock::now() + wait);
  }

  // Waits without a limit; Disconnected when no sender is left and nothing is queued.
  RecvStatus recv(T& out) const {
    if (!core_) return RecvStatus::Disconnected;
    std::unique_lock lock(core_->mu);
    core_->not_empty.wait(lock, [&] { return ready(); });
    return take(lock, out);
  }

  size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mu);
    return core_->items.size();
  }
  size_t capacity() const { return core_ ? core_->capacity : 0; }

  // Disconnects the senders: later sends answer Closed, waiting ones wake.
  // What was queued is dropped, outside the lock. Not to be called while
  // another thread uses this Receiver.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
    core_->not_full.notify_all();
    core_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}

  bool ready() const { return !core_->items.empty() || core_->senders == 0 || !core_->receiver_alive; }

  RecvStatus take(std::unique_lock<std::mutex>& lock, T& out) const {
    if (core_->items.empty()) {
      return core_->senders == 0 || !core_->receiver_alive ? RecvStatus::Disconnected : RecvStatus::Empty;
    }
    out = std::move(core_->items.front());
    core_->items.pop_front();
    lock.unlock();
    core_->not_full.notify_one();
    return RecvStatus::Received;
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

// A connected pair; `capacity` 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto core = std::make_shared<channel_detail::Core<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(std::move(core))};
}

}  // namespace qx
