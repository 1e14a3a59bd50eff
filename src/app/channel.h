#pragma once
// The two channels between page calls and the App VM worker: a bounded
// queue with any number of senders, closed when the last sender goes, and a
// one-shot reply whose sender, released unanswered, closes it.
//
// While both sides are busy a round trip makes no system call and takes no
// lock: each side publishes with one atomic store that the other watches.
// A side that has watched in vain says so before it sleeps, and only then
// does the other pay for a wake-up.
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "task/spin_wait.h"

namespace qx {

// `spin_briefly` that gives up as soon as `peer` runs on the waiter's CPU.
template <class Ready>
bool spin_beside(const CpuMark& peer, Ready ready) {
  return spin_briefly(ready, [&] { return peer.shares_mine(); });
}

// A value that fits in a few bytes may travel inside the line the other
// side watches instead of as itself: one cache line crosses to the other CPU
// instead of several, and nothing the sender allocated is read or freed on
// the other thread. A type opts in with a specialisation holding
//   static constexpr size_t kBytes;             at most kSmallFormBytes
//   static bool pack(T& value, std::byte* to);  false: `value` goes whole and
//                                               is left as it was; true: what
//                                               is left of it stays behind
//   static void unpack(const std::byte* from, std::optional<T>& out);  a one-shot's answer
//   static void unpack_into(const std::byte* from, T& out);  a queue's item,
//                                                            reusing `out`
inline constexpr size_t kSmallFormBytes = 48;

template <class T>
struct SmallForm {
  static constexpr size_t kBytes = 0;
  static bool pack(T&, std::byte*) { return false; }
};

enum class QueueSend : uint8_t { Sent, Full, Closed };
enum class QueueRecv : uint8_t { Received, TimedOut, Closed };

// A ring of slots, each with a sequence number that says whose turn it is:
// position p's slot is free for a sender when its number is 2p, holds p's
// item when it is 2p + 1, and is free for position p + capacity once taken.
// (With p and p + 1 a ring of one slot could not tell full from free.)
//
// An item with a small form travels in its slot's first line, beside the
// sequence number the receiver watches. A whole item is swapped out rather
// than moved: what `out` held before, a taken item's leftovers, stays in the
// slot until the sender that next fills it releases it. So memory that a
// sender's thread allocated is mostly freed there too, which keeps both
// threads off the allocator's shared lists (an item freed on the other
// thread took a lock there).
template <class T>
class BoundedQueue {
  static constexpr size_t kSmall = SmallForm<T>::kBytes;
  static_assert(kSmall <= kSmallFormBytes);

  struct alignas(64) Slot {
    std::atomic<size_t> seq{0};
    bool small = false;     // the item is in `bytes`
    bool leftover = false;  // `item` holds what the receiver left
    std::byte bytes[kSmall > 0 ? kSmall : 1];
    alignas(64) std::optional<T> item;  // a whole item or a leftover
  };

  struct State {
    explicit State(size_t capacity) : capacity(capacity), slots(new Slot[capacity]) {
      for (size_t i = 0; i < capacity; ++i) slots[i].seq.store(free_for(i), std::memory_order_relaxed);
    }
    // A small item still here would hold its reply open.
    ~State() {
      T item;
      while (try_pop(item)) item = T();
    }

    Slot& slot(size_t pos) noexcept { return slots[pos % capacity]; }
    static size_t free_for(size_t pos) noexcept { return 2 * pos; }
    static size_t holding(size_t pos) noexcept { return 2 * pos + 1; }

    // The receiver's side, or with the mutex held once it has gone.
    bool try_pop(T& out) {
      const size_t pos = head.load(std::memory_order_relaxed);
      Slot& s = slot(pos);
      if (s.seq.load(std::memory_order_seq_cst) != holding(pos)) return false;
      bool unpacked = false;
      if constexpr (kSmall > 0) {
        if (s.small) {
          SmallForm<T>::unpack_into(s.bytes, out);
          unpacked = true;
        }
      }
      if (!unpacked) {
        std::swap(out, *s.item);
        s.leftover = true;
      }
      s.seq.store(free_for(pos + capacity), std::memory_order_release);
      head.store(pos + 1, std::memory_order_release);
      return true;
    }

    // Once the receiver has gone, whoever sees that empties the ring; the
    // items are released outside the lock, since releasing a reply may run
    // its continuation.
    void drain_abandoned() {
      std::vector<T> left;
      {
        std::lock_guard lock(mutex);
        T item;
        while (try_pop(item)) left.push_back(std::exchange(item, T()));
      }
    }

    // The receiver is told under the mutex, so a sleeper checked its state
    // either before the change, and then is waiting already, or after it.
    void wake_receiver() {
      { std::lock_guard lock(mutex); }
      ready.notify_one();
    }

    const size_t capacity;
    const std::unique_ptr<Slot[]> slots;
    alignas(64) std::atomic<size_t> tail{0};  // next position a sender claims
    alignas(64) std::atomic<size_t> head{0};  // next position the receiver takes
    // Written seldom and read on every send or wait, apart from the counters
    // above so that these stay in both threads' caches.
    alignas(64) std::atomic<bool> receiver{true};
    std::atomic<bool> closed{false};    // every sender has gone
    std::atomic<bool> sleeping{false};  // the receiver waits on `ready`
    CpuMark sender_cpu;                 // of the last `try_send`
    alignas(64) std::atomic<size_t> senders{1};
    std::mutex mutex;
    std::condition_variable ready;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!state_ || state_->senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      state_->closed.store(true, std::memory_order_seq_cst);
      state_->wake_receiver();
    }

    // Never waits: a full queue or a receiver that has gone refuses the item,
    // which then stays with the caller. Of an item sent in its small form,
    // what was not packed stays in `item`.
    QueueSend try_send(T& item) {
      if (!state_) return QueueSend::Closed;
      State& st = *state_;
      if (!st.receiver.load(std::memory_order_acquire)) return QueueSend::Closed;
      st.sender_cpu.set();
      size_t pos = st.tail.load(std::memory_order_relaxed);
      Slot* s;
      for (;;) {
        s = &st.slot(pos);
        const size_t seq = s->seq.load(std::memory_order_acquire);
        if (seq == State::free_for(pos)) {
          if (st.tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (seq < State::free_for(pos)) {
          return QueueSend::Full;  // the slot still holds the item of the round before
        } else {
          pos = st.tail.load(std::memory_order_relaxed);  // another sender took it
        }
      }
      // Released on return, once the receiver can go on.
      std::optional<T> leftover;
      if (s->leftover) {
        leftover.emplace(std::move(*s->item));
        s->item.reset();
        s->leftover = false;
      }
      s->small = SmallForm<T>::pack(item, s->bytes);
      if (!s->small) s->item.emplace(std::move(item));
      // Sequentially consistent with the receiver's `sleeping` and
      // `receiver` stores: of the two sides, one sees the other's store.
      s->seq.store(State::holding(pos), std::memory_order_seq_cst);
      if (!st.receiver.load(std::memory_order_seq_cst)) st.drain_abandoned();
      if (st.sleeping.load(std::memory_order_seq_cst)) st.wake_receiver();
      return QueueSend::Sent;
    }

    // Items waiting for the receiver at this moment.
    size_t queued() const {
      if (!state_) return 0;
      const size_t head = state_->head.load(std::memory_order_acquire);
      return state_->tail.load(std::memory_order_acquire) - head;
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
      state_->receiver.store(false, std::memory_order_seq_cst);
      state_->drain_abandoned();
    }

    // `out`'s earlier content is left to the queue (see above). Closed only
    // once every sender has gone and the queue is empty.
    template <class Clock, class Duration>
    QueueRecv recv_until(T& out, std::chrono::time_point<Clock, Duration> deadline) {
      return receive(out, [&](std::unique_lock<std::mutex>& lock) {
        return state_->ready.wait_until(lock, deadline) == std::cv_status::no_timeout;
      });
    }
    QueueRecv recv(T& out) {
      return receive(out, [&](std::unique_lock<std::mutex>& lock) {
        state_->ready.wait(lock);
        return true;
      });
    }

   private:
    friend class BoundedQueue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // `sleep` waits on the condition variable once; false: the time is up.
    template <class Sleep>
    QueueRecv receive(T& out, Sleep sleep) {
      State& st = *state_;
      if (st.try_pop(out)) return QueueRecv::Received;
      const size_t pos = st.head.load(std::memory_order_relaxed);
      const Slot& next = st.slot(pos);
      spin_beside(st.sender_cpu, [&] {
        return next.seq.load(std::memory_order_acquire) == State::holding(pos) || st.closed.load(std::memory_order_acquire);
      });
      std::unique_lock<std::mutex> lock;
      for (bool timed_out = false;;) {
        if (st.try_pop(out)) break;
        // The last sender's items were published before it closed.
        if (st.closed.load(std::memory_order_acquire)) {
          if (st.try_pop(out)) break;
          if (lock) st.sleeping.store(false, std::memory_order_relaxed);
          return QueueRecv::Closed;
        }
        if (timed_out) {
          st.sleeping.store(false, std::memory_order_relaxed);
          return QueueRecv::TimedOut;
        }
        if (!lock) {
          lock = std::unique_lock(st.mutex);
          st.sleeping.store(true, std::memory_order_seq_cst);
          continue;  // look again now that senders will wake us
        }
        timed_out = !sleep(lock);
      }
      if (lock) st.sleeping.store(false, std::memory_order_relaxed);
      return QueueRecv::Received;
    }

    std::shared_ptr<State> state_;
  };

  // `capacity`: at least 1.
  static std::pair<Sender, Receiver> make(size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

// The word a sleeping one-shot receiver waits on. A futex rather than a
// condition variable: the sender's wake-up uses the word's address only as a
// key and reads nothing there, so the woken receiver may free it at once.
inline void futex_wait_while(std::atomic<uint32_t>& word, uint32_t value) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
inline void futex_wake_all(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// One atomic word decides everything, so answering costs the sender one
// exchange and no count: whoever finds the other side finished frees the
// state. Open -> Done by the sender, or first Open -> Waiting, Then or Gone
// by the receiver; the sender then wakes it, runs the continuation, or frees.
template <class T>
class OneShot {
  enum Phase : uint32_t { Open, Waiting, Then, Gone, Done };
  static constexpr size_t kSmall = SmallForm<T>::kBytes;
  static_assert(kSmall <= kSmallFormBytes);

  // The sender writes nothing here before it answers. (A mark of its CPU,
  // written as it started, cost it the line the receiver built and watches;
  // all the mark told was that a sender was preempted on its waiter's CPU,
  // which is rare with calls this short, and the waiter's spin is bounded.)
  struct alignas(64) State {
    // The line the receiver watches; a small answer comes on it.
    std::atomic<uint32_t> phase{Open};
    bool small = false;  // the answer is in `bytes`
    alignas(8) std::byte bytes[kSmall > 0 ? kSmall : 1];
    std::optional<T> value;  // the sender's until `Done`, then the receiver's
    // Set by `Receiver::then` before `Then`: the answer goes to it.
    std::function<void(std::optional<T>)> then;
  };

  // Aligned by hand: the allocator's aligned path is several times slower
  // than its plain one, which keeps recently freed blocks at hand. The plain
  // block's address sits just before the state.
  static State* new_state() {
    constexpr uintptr_t kAlign = alignof(State);
    // The block's own alignment leaves room for its address before `at`.
    static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= sizeof(char*) && kAlign % sizeof(char*) == 0);
    char* block = static_cast<char*>(::operator new(sizeof(State) + kAlign));
    char* at = block + (kAlign - reinterpret_cast<uintptr_t>(block) % kAlign);
    reinterpret_cast<char**>(at)[-1] = block;
    return new (at) State;
  }
  static void free_state(State* state) {
    char* block = reinterpret_cast<char**>(state)[-1];
    state->~State();
    ::operator delete(block);
  }
  // The answer, once the sender is done (or has gone without one).
  static std::optional<T> take(State& state) {
    if constexpr (kSmall > 0) {
      if (state.small) {
        std::optional<T> answer;
        SmallForm<T>::unpack(state.bytes, answer);
        return answer;
      }
    }
    return std::move(state.value);
  }

 public:
  class Sender {
   public:
    Sender() = default;  // answers nobody
    Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::exchange(other.state_, nullptr);
      }
      return *this;
    }
    ~Sender() { close(); }
    // A receiver that has gone drops the value.
    void send(T value) {
      if (!state_) return;
      State* state = std::exchange(state_, nullptr);
      state->small = SmallForm<T>::pack(value, state->bytes);
      if (!state->small) state->value.emplace(std::move(value));
      finish(state);
    }

    // For a small form that carries the sending end as one word: `raw` is
    // given back exactly once with `adopt_raw`.
    void* release_raw() && noexcept { return std::exchange(state_, nullptr); }
    static Sender adopt_raw(void* raw) noexcept { return Sender(static_cast<State*>(raw)); }

   private:
    friend class OneShot;
    explicit Sender(State* state) : state_(state) {}
    void close() {
      if (state_) finish(std::exchange(state_, nullptr));
    }
    // The continuation, when there is one, runs here, on the sender's thread.
    static void finish(State* state) {
      switch (state->phase.exchange(Done, std::memory_order_acq_rel)) {
        case Waiting:
          futex_wake_all(state->phase);
          break;
        case Then: {
          std::function<void(std::optional<T>)> then = std::move(state->then);
          std::optional<T> answer = take(*state);
          free_state(state);
          then(std::move(answer));
          break;
        }
        case Gone:
          free_state(state);
          break;
        default:
          break;
      }
    }
    State* state_ = nullptr;
  };

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      // After `Done` the sender never comes back, so no exchange is needed.
      if (state_->phase.load(std::memory_order_acquire) == Done ||
          state_->phase.exchange(Gone, std::memory_order_acq_rel) == Done)
        free_state(state_);
    }

    // Without a time limit; nothing when the sender went without answering.
    std::optional<T> wait() {
      State& st = *state_;
      if (!spin_briefly([&] { return st.phase.load(std::memory_order_acquire) == Done; })) {
        uint32_t open = Open;
        if (st.phase.compare_exchange_strong(open, Waiting, std::memory_order_acq_rel))
          while (st.phase.load(std::memory_order_acquire) != Done) futex_wait_while(st.phase, Waiting);
      }
      return take(st);
    }

    // Instead of waiting: `then` gets the answer (nothing when the sender
    // went unanswered) exactly once, at once on this thread when it has come
    // already, else later on the sender's thread. No thread is held meanwhile.
    void then(std::function<void(std::optional<T>)> next) && {
      State* state = std::exchange(state_, nullptr);
      state->then = std::move(next);
      uint32_t open = Open;
      if (state->phase.compare_exchange_strong(open, Then, std::memory_order_acq_rel)) return;
      std::function<void(std::optional<T>)> now = std::move(state->then);
      std::optional<T> answer = take(*state);
      free_state(state);
      now(std::move(answer));
    }

   private:
    friend class OneShot;
    explicit Receiver(State* state) : state_(state) {}
    State* state_;
  };

  static std::pair<Sender, Receiver> make() {
    State* state = new_state();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace qx
