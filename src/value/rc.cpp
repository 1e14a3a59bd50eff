#include "value/rc.h"

#include <vector>

namespace qx {

namespace {
// Objects whose count reached zero while another free was running on this
// thread. Draining them in a loop keeps the native stack flat however deep
// the freed graph is.
struct ReleaseQueue {
  std::vector<HeapObject*> pending;
  bool draining = false;
  ~ReleaseQueue();
};
thread_local ReleaseQueue t_release;
// Trivially destructible, so it stays readable after t_release is gone
// (values held in statics are freed after the thread's locals).
thread_local bool t_release_gone = false;

ReleaseQueue::~ReleaseQueue() { t_release_gone = true; }
}  // namespace

void rc_destroy(HeapObject* obj) noexcept {
  if (t_release_gone) {
    delete obj;
    return;
  }
  ReleaseQueue& q = t_release;
  if (q.draining) {
    q.pending.push_back(obj);
    return;
  }
  q.draining = true;
  delete obj;
  while (!q.pending.empty()) {
    HeapObject* next = q.pending.back();
    q.pending.pop_back();
    delete next;
  }
  q.draining = false;
}

}  // namespace qx
