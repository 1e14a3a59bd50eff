#pragma once
// A mutex that owns its value and remembers when a holder left by an
// exception: the value may then be half-updated, so every later lock refuses
// it instead of reading it.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace qx {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      // Only an exception thrown since the guard was taken counts: a guard
      // taken inside a destructor during unwinding leaves it clean.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_relaxed);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks without a time limit. On a poisoned mutex the lock is released at
  // once and nothing is returned.
  std::optional<Guard> lock() {
    Guard guard(*this);
    if (poisoned_.load(std::memory_order_relaxed)) {
      guard.owner_ = nullptr;  // releasing it must not count as another poisoning
      return std::nullopt;
    }
    return std::optional<Guard>(std::move(guard));
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace qx
