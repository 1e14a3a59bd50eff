#pragma once
// Intrusive reference counting for everything a Value points at.
//
// RcObject carries a plain (single-threaded) count: values never leave the
// thread of the machine that made them. ArcObject carries an atomic count for
// the few payloads that worker threads and the timer thread hold too (Task and
// Timer states). Rc<T> works over both.
//
// Releasing the last reference never recurses through the object graph: an
// object whose destructor releases further objects (an array of arrays ...)
// has those queued on a per-thread work list and freed one after another, so
// freeing a 100000-deep nesting uses constant native stack.
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace qx {

// Common base of every counted object, so the release work list can delete
// either flavour through one virtual destructor.
class HeapObject {
 public:
  HeapObject() = default;
  HeapObject(const HeapObject&) {}
  HeapObject& operator=(const HeapObject&) { return *this; }
  virtual ~HeapObject() = default;
};

// Frees `obj` (whose count just reached zero). Defers nested frees while a
// free is in progress on this thread; see the file comment.
void rc_destroy(HeapObject* obj) noexcept;

class RcObject : public HeapObject {
 public:
  RcObject() = default;
  // A copied object starts unowned: the count belongs to the holder, not the contents.
  RcObject(const RcObject&) : HeapObject() {}
  RcObject& operator=(const RcObject&) { return *this; }

  void rc_inc() const noexcept { ++rc_; }
  void rc_dec() const noexcept {
    if (--rc_ == 0) rc_destroy(const_cast<RcObject*>(this));
  }
  uint32_t ref_count() const noexcept { return rc_; }

 private:
  mutable uint32_t rc_ = 0;
};

class ArcObject : public HeapObject {
 public:
  ArcObject() = default;
  ArcObject(const ArcObject&) : HeapObject() {}
  ArcObject& operator=(const ArcObject&) { return *this; }

  void rc_inc() const noexcept { rc_.fetch_add(1, std::memory_order_relaxed); }
  void rc_dec() const noexcept {
    if (rc_.fetch_sub(1, std::memory_order_acq_rel) == 1) rc_destroy(const_cast<ArcObject*>(this));
  }
  uint32_t ref_count() const noexcept { return rc_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<uint32_t> rc_{0};
};

// Rc<T>: owning pointer to a T derived from RcObject or ArcObject.
// Arc<T> is the same template; the name only documents a thread-safe payload.
template <class T>
class Rc {
 public:
  Rc() noexcept = default;
  Rc(std::nullptr_t) noexcept {}
  // Takes a new reference to `p` (which may already have holders).
  explicit Rc(T* p) noexcept : p_(p) {
    if (p_) p_->rc_inc();
  }
  Rc(const Rc& o) noexcept : p_(o.p_) {
    if (p_) p_->rc_inc();
  }
  Rc(Rc&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Rc(const Rc<U>& o) noexcept : p_(o.get()) {
    if (p_) p_->rc_inc();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Rc(Rc<U>&& o) noexcept : p_(o.leak()) {}
  ~Rc() {
    static_assert(std::is_base_of_v<HeapObject, T>);  // here: T may be incomplete where Rc<T> is named
    if (p_) p_->rc_dec();
  }
  Rc& operator=(const Rc& o) noexcept {
    Rc(o).swap(*this);
    return *this;
  }
  Rc& operator=(Rc&& o) noexcept {
    Rc(std::move(o)).swap(*this);
    return *this;
  }
  Rc& operator=(std::nullptr_t) noexcept {
    Rc().swap(*this);
    return *this;
  }

  template <class... A>
  static Rc make(A&&... args) {
    return Rc(new T(std::forward<A>(args)...));
  }
  // Wraps a pointer whose reference the caller already owns (from leak()).
  static Rc adopt(T* p) noexcept {
    Rc r;
    r.p_ = p;
    return r;
  }
  // Gives up ownership without releasing; pair with adopt().
  T* leak() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void swap(Rc& o) noexcept { std::swap(p_, o.p_); }
  uint32_t use_count() const noexcept { return p_ ? p_->ref_count() : 0; }

  friend bool operator==(const Rc& a, const Rc& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Rc& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T>
using Arc = Rc<T>;

template <class T, class... A>
Rc<T> make_rc(A&&... args) {
  return Rc<T>::make(std::forward<A>(args)...);
}

// Downcast for payloads whose concrete type an upper library owns
// (a bytecode Chunk behind Rc<RcObject>, a TaskState behind Arc<ArcObject>).
template <class T, class U>
Rc<T> rc_static_cast(const Rc<U>& p) noexcept {
  return Rc<T>(static_cast<T*>(p.get()));
}

}  // namespace qx
