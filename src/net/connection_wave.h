#pragma once
// The count of the process's open connections (web, WebSocket and served
// TCP connections), and the heap's release after a wave of them has gone.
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

}  // namespace qx
