#pragma once
// FrameStack<T>: the Vm-owned storage from which every call takes its
// register file, its variables and their bookkeeping words.
//
// Storage is a list of fixed segments, so a block handed out stays at its
// address while deeper calls push more (a nested call must never move the
// registers of the frames below it). Blocks are taken and given back in
// strict LIFO order, which the call discipline guarantees. A segment is
// kept once made, so steady-state calls allocate nothing.
//
// Invariant for Value blocks: every constructed slot not in use holds Empty,
// so taking a block costs nothing and giving it back releases exactly what the frame
// stored.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx {

template <class T>
class FrameStack {
 public:
  static constexpr size_t kSegmentSlots = size_t{1} << 14;

  FrameStack() = default;
  FrameStack(FrameStack&& o) noexcept { take(o); }
  FrameStack& operator=(FrameStack&& o) noexcept {
    if (this != &o) {
      sync_built();
      segs_.clear();
      take(o);
    }
    return *this;
  }
  ~FrameStack() { sync_built(); }

  // `n` slots. Value slots are Empty; trivially copyable slots are zeroed.
  T* push(size_t n) {
    if (static_cast<size_t>(limit_ - top_) < n) [[unlikely]] next_segment(n);
    T* p = top_;
    top_ += n;
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (n) std::memset(static_cast<void*>(p), 0, n * sizeof(T));
    } else {
      if (top_ > built_) [[unlikely]] build_to(top_);
    }
    return p;
  }

  // Gives back the most recent block of `n` slots. Non-trivial slots are
  // reset to their default (Value: released to Empty).
  void pop(T* p, size_t n) noexcept {
    if constexpr (!std::is_trivially_copyable_v<T>) {
      // Most slots of a finished call hold scalars.
      if constexpr (requires(const T& v) { T::has_heap_payload(v.kind()); }) {
        release_values(p, n);
      } else {
        // Other slots: only those not already in the default state are rewritten.
        for (size_t i = 0; i < n; ++i) {
          if (!is_default(p[i])) {
            p[i].~T();
            ::new (static_cast<void*>(p + i)) T();
          }
        }
      }
    }
    top_ = p;
    if (top_ == base_ && cur_ > 0) [[unlikely]] previous_segment();
  }

  // Releases `n` Value slots to Empty: only heap payloads need their
  // destructor; every slot is then overwritten with the bytes of an empty
  // value, one store each. For blocks a caller keeps and resets itself.
  static void release_values(T* p, size_t n) noexcept {
    const T empty{};
#if defined(__SSE2__)
    // The empty value's bytes stay in a vector register: one store a slot.
    static_assert(sizeof(T) == sizeof(__m128i));
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&empty));
    auto release = [bytes](T* v) {
      if (T::has_heap_payload(v->kind())) [[unlikely]]
        v->~T();
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v), bytes);
    };
#else
    auto release = [&empty](T* v) {
      if (T::has_heap_payload(v->kind())) [[unlikely]]
        v->~T();
      std::memcpy(static_cast<void*>(v), static_cast<const void*>(&empty), sizeof(T));
    };
#endif
    T* v = p;
    T* const end = p + n;
    // Two slots a turn: half the loop tests for the same stores.
    if (n & 1) release(v++);
    for (; v != end; v += 2) {
      release(v);
      release(v + 1);
    }
  }

 private:
  // Segment memory is taken from the allocator untouched: a fresh segment
  // costs no page faults until calls reach into it. Non-trivial slots are
  // constructed the first time a block covers them, up to `built`.
  struct Segment {
    T* data = nullptr;
    size_t cap = 0;
    T* saved_top = nullptr;  // where the segment stood when the next one was entered
    T* built = nullptr;      // slots [data, built) are constructed

    Segment() = default;
    Segment(Segment&& o) noexcept
        : data(std::exchange(o.data, nullptr)), cap(o.cap), saved_top(o.saved_top), built(o.built) {}
    Segment& operator=(Segment&& o) noexcept {
      if (this != &o) {
        release();
        data = std::exchange(o.data, nullptr);
        cap = o.cap;
        saved_top = o.saved_top;
        built = o.built;
      }
      return *this;
    }
    ~Segment() { release(); }

    void release() noexcept {
      if (!data) return;
      if constexpr (!std::is_trivially_destructible_v<T>) std::destroy(data, built);
      give_back(data, cap);
      data = nullptr;
    }
  };

  [[gnu::noinline]] void build_to(T* end) {
    for (; built_ < end; ++built_) ::new (static_cast<void*>(built_)) T();
  }

  // The current segment's construction mark lives in `built_` while it is
  // entered; it is written back before the segment is left or replaced.
  void sync_built() noexcept {
    if (!segs_.empty()) segs_[cur_].built = built_;
  }

  [[gnu::noinline]] void next_segment(size_t n) {
    sync_built();
    if (segs_.empty()) {
      segs_.push_back(make_segment(n));
      cur_ = 0;
    } else if (top_ == base_) {
      // An empty current segment that is too small is replaced in place.
      segs_[cur_] = make_segment(n);
    } else {
      segs_[cur_].saved_top = top_;
      ++cur_;
      if (cur_ == segs_.size()) segs_.push_back(make_segment(n));
      else if (segs_[cur_].cap < n) segs_[cur_] = make_segment(n);
    }
    enter(cur_, segs_[cur_].data);
  }

  [[gnu::noinline]] void previous_segment() noexcept {
    sync_built();
    --cur_;
    enter(cur_, segs_[cur_].saved_top);
  }

  template <class U>
  static bool is_default(const U& v) noexcept {
    if constexpr (requires { v.is_empty(); }) return v.is_empty();
    else return false;
  }

  void enter(size_t i, T* top) noexcept {
    base_ = segs_[i].data;
    limit_ = base_ + segs_[i].cap;
    built_ = segs_[i].built;
    top_ = top;
  }

  static Segment make_segment(size_t n) {
    Segment s;
    s.cap = n > kSegmentSlots ? n : kSegmentSlots;
    s.data = take_memory(s.cap);
    s.built = s.data;
    return s;
  }

  [[gnu::noinline]] static T* take_memory(size_t cap) {
    if (cap == kSegmentSlots) {
      if (!thread_spare_gone_)
        if (void* p = std::exchange(thread_spare_.segment, nullptr)) return static_cast<T*>(p);
      if (void* p = spare_.exchange(nullptr, std::memory_order_acq_rel)) return static_cast<T*>(p);
    }
    return static_cast<T*>(::operator new(cap * sizeof(T), std::align_val_t{alignof(T)}));
  }

  [[gnu::noinline]] static void give_back(T* data, size_t cap) noexcept {
    if (cap == kSegmentSlots && !thread_spare_gone_ && !thread_spare_.segment) {
      thread_spare_.segment = data;
      return;
    }
    keep_for_process(data, cap);
  }

  static void keep_for_process(void* data, size_t cap) noexcept {
    void* none = nullptr;
    if (cap == kSegmentSlots && spare_.compare_exchange_strong(none, data, std::memory_order_acq_rel)) return;
    ::operator delete(data, std::align_val_t{alignof(T)});
  }

  // Released segments of the usual size are kept raw (nothing constructed)
  // for the next FrameStack of the slot type instead of going back to the
  // allocator: a segment is a mapping of its own, and unmapping it was a
  // noticeable part of the time a short script takes, at its machine's end.
  // Each thread keeps one of its own: a thread that makes a machine per job
  // then reuses the same memory for every job, where a segment taken from
  // the heap each time landed somewhere else and touched fresh pages there.
  // A thread that ends hands its segment to the one kept for the process;
  // the process leaves that one to the exit.
  struct ThreadSpare {
    void* segment = nullptr;
    ~ThreadSpare() {
      thread_spare_gone_ = true;
      if (void* p = std::exchange(segment, nullptr)) keep_for_process(p, kSegmentSlots);
    }
  };
  static inline thread_local ThreadSpare thread_spare_;
  // Set when the thread's spare is destroyed: stacks released later in the
  // thread's exit skip it.
  static inline thread_local bool thread_spare_gone_ = false;
  static inline std::atomic<void*> spare_{nullptr};

  void take(FrameStack& o) noexcept {
    o.sync_built();
    segs_ = std::move(o.segs_);
    o.segs_.clear();
    cur_ = std::exchange(o.cur_, 0);
    base_ = std::exchange(o.base_, nullptr);
    limit_ = std::exchange(o.limit_, nullptr);
    top_ = std::exchange(o.top_, nullptr);
    built_ = std::exchange(o.built_, nullptr);
  }

  std::vector<Segment> segs_;
  size_t cur_ = 0;
  T* base_ = nullptr;
  T* limit_ = nullptr;
  T* top_ = nullptr;
  T* built_ = nullptr;  // construction mark of the current segment
};

}  // namespace qx
