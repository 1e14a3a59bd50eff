// Growth of an array's element storage.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "vm/methods_array.h"

#if __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#include <sys/mman.h>
#include <unistd.h>
#define QX_HAND_BACK_PAGES 1
#else
#define QX_HAND_BACK_PAGES 0
#endif

namespace qx {

namespace {

// Storage of 1 MiB and more (in elements).
constexpr size_t kLargeStorage = (size_t{1} << 20) / sizeof(Value);

// The whole pages inside [p, p + bytes), which the caller owns and no longer
// reads, go back to the system; they read as zeros if touched again.
void hand_back_pages(void* p, size_t bytes) noexcept {
#if QX_HAND_BACK_PAGES
  constexpr uintptr_t kPage = 4096;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#else
  (void)p;
  (void)bytes;
#endif
}

// Below the program break: the heap that the C library grows with brk, as
// opposed to the mappings made for large blocks, which lie far above it.
bool in_program_heap(const void* p) noexcept {
#if QX_HAND_BACK_PAGES
  return p < ::sbrk(0);
#else
  (void)p;
  return false;
#endif
}

}  // namespace

// A large array's storage doubles like a small one's, but a block it
// outgrew in the program's heap gives its pages back before it is freed.
// Freed into the heap, it would stay resident as free memory (the heap keeps
// a large top), so an array grown to n elements would leave about as much
// again behind it. Its elements have moved out by then: nothing in it is
// read again. A block with a mapping of its own is unmapped when freed, so
// its growth is left to the vector, which moves the elements for less.
void array_make_room(std::vector<Value>& items, size_t needed) {
  if (needed <= items.capacity() || items.capacity() < kLargeStorage || !in_program_heap(items.data())) return;
  std::vector<Value> bigger;
  bigger.reserve(std::max(needed, items.capacity() * 2));
  bigger.insert(bigger.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  items.clear();
  hand_back_pages(items.data(), items.capacity() * sizeof(Value));
  items.swap(bigger);
}

void array_push_growing(std::vector<Value>& items, const Value& value) {
  Value copy = value;  // it may be an element of the array itself
  array_make_room(items, items.size() + 1);
  items.push_back(std::move(copy));
}

}  // namespace qx
