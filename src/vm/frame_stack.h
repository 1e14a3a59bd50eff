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
// Invariant for Value blocks: every slot not in use holds Empty, so taking a
// block costs nothing and giving it back releases exactly what the frame
// stored.
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace qx {

template <class T>
class FrameStack {
 public:
  static constexpr size_t kSegmentSlots = size_t{1} << 14;

  FrameStack() = default;
  FrameStack(FrameStack&&) noexcept = default;
  FrameStack& operator=(FrameStack&&) noexcept = default;

  // `n` slots. Value slots are Empty; trivially copyable slots are zeroed.
  T* push(size_t n) {
    if (static_cast<size_t>(limit_ - top_) < n) [[unlikely]] next_segment(n);
    T* p = top_;
    top_ += n;
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (n) std::memset(static_cast<void*>(p), 0, n * sizeof(T));
    }
    return p;
  }

  // Gives back the most recent block of `n` slots. Non-trivial slots are
  // reset to their default (Value: released to Empty).
  void pop(T* p, size_t n) noexcept {
    if constexpr (!std::is_trivially_copyable_v<T>) {
      // Most slots of a finished call hold scalars.
      if constexpr (requires(const T& v) { T::has_heap_payload(v.kind()); }) {
        // Values: only heap payloads need their destructor; every slot is
        // then overwritten with the bytes of an empty value, one store each.
        const T empty{};
        for (size_t i = 0; i < n; ++i) {
          if (T::has_heap_payload(p[i].kind())) [[unlikely]]
            p[i].~T();
          std::memcpy(static_cast<void*>(p + i), static_cast<const void*>(&empty), sizeof(T));
        }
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

 private:
  struct Segment {
    std::unique_ptr<T[]> data;
    size_t cap = 0;
    T* saved_top = nullptr;  // where the segment stood when the next one was entered
  };

  [[gnu::noinline]] void next_segment(size_t n) {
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
    enter(cur_, segs_[cur_].data.get());
  }

  [[gnu::noinline]] void previous_segment() noexcept {
    --cur_;
    enter(cur_, segs_[cur_].saved_top);
  }

  template <class U>
  static bool is_default(const U& v) noexcept {
    if constexpr (requires { v.is_empty(); }) return v.is_empty();
    else return false;
  }

  void enter(size_t i, T* top) noexcept {
    base_ = segs_[i].data.get();
    limit_ = base_ + segs_[i].cap;
    top_ = top;
  }

  static Segment make_segment(size_t n) {
    Segment s;
    s.cap = n > kSegmentSlots ? n : kSegmentSlots;
    s.data = std::make_unique<T[]>(s.cap);
    return s;
  }

  std::vector<Segment> segs_;
  size_t cur_ = 0;
  T* base_ = nullptr;
  T* limit_ = nullptr;
  T* top_ = nullptr;
};

}  // namespace qx
