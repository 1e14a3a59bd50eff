// Huge pages for the heap. On a kernel that gives transparent huge pages
// only to memory that asks for them, every 4 KiB of a growing heap is a page
// fault of its own, and under virtualisation a fault costs microseconds: a
// script building a large structure spent more time faulting than running.
// malloc, calloc and realloc here are the C library's, followed by one look
// at the program break: memory the heap grew by, and the inside of a block
// large enough for a huge page, is advised as huge-page memory before the
// caller touches it. Only the release build defines these (the sanitizers
// bring their own allocator).
//
// Linked against the shared C library, these replace its malloc by name. A
// static C library defines malloc in the same object as the allocator
// itself, so a wholly static executable renames the calls instead
// (`--wrap`, QX_HEAP_WRAPPED): every call of malloc comes here as
// __wrap_malloc, and __real_malloc is the library's.
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#ifdef QX_HEAP_WRAPPED
#define QX_HEAP_ENTRY(name) __wrap_##name
#define QX_LIBC_ALLOC(name) __real_##name
#else
#define QX_HEAP_ENTRY(name) name
#define QX_LIBC_ALLOC(name) __libc_##name
#endif

extern "C" {
void* QX_LIBC_ALLOC(malloc)(size_t n) noexcept;
void* QX_LIBC_ALLOC(calloc)(size_t count, size_t size) noexcept;
void* QX_LIBC_ALLOC(realloc)(void* p, size_t n) noexcept;
#ifndef QX_HEAP_WRAPPED
void __libc_free(void* p) noexcept;
#endif
extern void* __curbrk;  // the program break, kept by the C library's sbrk
}

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
constexpr uintptr_t kPage = 4096;

// The break when last looked at; 0 before the first allocation.
std::atomic<uintptr_t> seen_break{0};
// Set until the heap first grows: that growth is what start-up allocates,
// well under a huge page, and stays unadvised.
std::atomic<bool> first_growth{true};

uintptr_t current_break() noexcept {
  return reinterpret_cast<uintptr_t>(__atomic_load_n(&__curbrk, __ATOMIC_RELAXED));
}

[[gnu::noinline]] void break_moved(uintptr_t top) noexcept {
  const uintptr_t seen = seen_break.exchange(top, std::memory_order_relaxed);
  // A heap that shrank has nothing new to advise.
  if (top <= seen || first_growth.exchange(false, std::memory_order_relaxed)) return;
  const uintptr_t from = (seen + kPage - 1) & ~(kPage - 1);
  if (top > from) madvise(reinterpret_cast<void*>(from), top - from, MADV_HUGEPAGE);
}

// A large block usually has a mapping of its own, made for it alone: its
// whole huge pages are advised (the advice cannot reach past the block).
void advise_block(void* p, size_t n) noexcept {
  if (n < kHugePage || !p) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

inline void after_allocation(void* p, size_t n) noexcept {
  const uintptr_t top = current_break();
  if (top != seen_break.load(std::memory_order_relaxed)) [[unlikely]]
    break_moved(top);
  if (n >= kHugePage) [[unlikely]]
    advise_block(p, n);
}

// The heap grows in large steps, so that most huge pages lie wholly inside
// memory already advised when first touched (a page the break crosses is
// touched before it is advised and stays in small pages). Untouched growth
// costs nothing. Setting the step fixes the threshold for blocks that get a
// mapping of their own, which glibc would otherwise move up as blocks are
// freed: it is set to where a block holds a whole huge page.
// A static C library has made a small heap for itself before this runs; the
// growth in the large step that follows is still start-up's.
[[gnu::constructor]] void set_heap_steps() {
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  first_growth.store(true, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* QX_HEAP_ENTRY(malloc)(size_t n) noexcept {
  void* p = QX_LIBC_ALLOC(malloc)(n);
  after_allocation(p, n);
  return p;
}

void* QX_HEAP_ENTRY(calloc)(size_t count, size_t size) noexcept {
  void* p = QX_LIBC_ALLOC(calloc)(count, size);
  size_t n = 0;
  if (p && !__builtin_mul_overflow(count, size, &n)) after_allocation(p, n);
  return p;
}

void* QX_HEAP_ENTRY(realloc)(void* old, size_t n) noexcept {
  void* p = QX_LIBC_ALLOC(realloc)(old, n);
  after_allocation(p, n);
  return p;
}

#ifndef QX_HEAP_WRAPPED
// The C library's rule for a replaced malloc: free comes with it.
void free(void* p) noexcept { __libc_free(p); }
#endif

}  // extern "C"
