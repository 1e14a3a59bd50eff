#pragma once
// FrameStack<T>: the Vm-owned storage from which every call takes its
// register file (and the parallel per-register and per-symbol words).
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
    if (segs_.empty() || segs_[cur_].used + n > segs_[cur_].cap) next_segment(n);
    Segment& s = segs_[cur_];
    T* p = s.data.get() + s.used;
    s.used += n;
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (n) std::memset(static_cast<void*>(p), 0, n * sizeof(T));
    }
    return p;
  }

  // Gives back the most recent block of `n` slots. Non-trivial slots are
  // reset to their default (Value: released to Empty).
  void pop(T* p, size_t n) noexcept {
    if constexpr (!std::is_trivially_copyable_v<T>) {
      for (size_t i = 0; i < n; ++i) {
        p[i].~T();
        ::new (static_cast<void*>(p + i)) T();
      }
    }
    Segment& s = segs_[cur_];
    s.used -= n;
    if (s.used == 0 && cur_ > 0) --cur_;
  }

 private:
  struct Segment {
    std::unique_ptr<T[]> data;
    size_t cap = 0;
    size_t used = 0;
  };

  void next_segment(size_t n) {
    if (segs_.empty()) {
      segs_.push_back(make_segment(n));
      cur_ = 0;
      return;
    }
    // An empty current segment that is too small is replaced in place.
    if (segs_[cur_].used == 0) {
      segs_[cur_] = make_segment(n);
      return;
    }
    ++cur_;
    if (cur_ == segs_.size())
      segs_.push_back(make_segment(n));
    else if (segs_[cur_].cap < n)
      segs_[cur_] = make_segment(n);
  }

  static Segment make_segment(size_t n) {
    Segment s;
    s.cap = n > kSegmentSlots ? n : kSegmentSlots;
    s.data = std::make_unique<T[]>(s.cap);
    return s;
  }

  std::vector<Segment> segs_;
  size_t cur_ = 0;
};

}  // namespace qx
