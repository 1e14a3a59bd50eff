#pragma once
// The heap's release to the system: after a wave of connections has gone
// (the count of the process's open web, WebSocket and served TCP
// connections), and after a large request, message or burst of events.
#include <cstdint>

namespace qx {

// Held for a connection's life. When a wave of connections has gone (the
// count down to half its height, and by at least 16; and once more when a
// wave of at least 16 is down to none), the heap gives back to the system
// what they freed. The allocator keeps freed memory for reuse, and after
// slow peers left, it kept it all: their bodies and buffers, grown while they
// held on, stayed resident.
class ConnectionWave {
 public:
  ConnectionWave();
  ~ConnectionWave();
  ConnectionWave(const ConnectionWave&) = delete;
  ConnectionWave& operator=(const ConnectionWave&) = delete;
};

// What one request, message or burst must have held for its end to give
// the heap back: smaller ones leave the allocator little to return.
inline constexpr uint64_t kLargeRelease = 1 << 20;

// `bytes` held by a request, message or burst that has ended: from
// kLargeRelease on, the heap is given back once the process has been quiet
// for a moment (on a thread of its own, never on the caller's). A busy
// server reuses what it freed; a trim in the middle of a burst would only
// fault the same pages in again.
void release_heap_after(uint64_t bytes);

// Every heap, the threads' own too, keeps only the C library's default pad
// of free memory at its top from now on (called by the first listen of
// any kind).
void keep_thread_heaps_small();

}  // namespace qx
