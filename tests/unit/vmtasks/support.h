#pragma once
// Driving a Vm's timers and tasks the way the script event loop does.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "../vm/test_support.h"
#include "vm/vm.h"

namespace qx::vmtest {

// Runs `source`'s top level in `vm` and keeps its chunk alive for the test.
inline Rc<Chunk> load(Vm& vm, std::string_view source) {
  Rc<Chunk> chunk = compile(source);
  auto out = vm.run_top_level(chunk);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().fmt());
  return chunk;
}

inline Value global(const Vm& vm, std::string_view name) {
  std::optional<Value> v = vm.get_global(name);
  return v ? *v : Value();
}

// One event-loop pass after another until nothing is left or `limit` passed.
inline void drain(Vm& vm, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    vm.pump_timer_events();
    vm.pump_task_completions();
    if (vm.timers.empty() && vm.pending_tasks.empty()) return;
    const auto wait = vm.next_timer_wait().value_or(std::chrono::milliseconds(200));
    uint64_t n = 0;
    if (!vm.timers.empty() && vm.timer_events) {
      if (vm.timer_events->receiver.recv_for(n, wait) == RecvStatus::Received) vm.fire_timer(n);
    } else if (!vm.pending_tasks.empty() && vm.task_completions) {
      if (vm.task_completions->receiver.recv_for(n, wait) == RecvStatus::Received) vm.complete_task(n);
    }
  }
  ADD_FAILURE() << "the event loop did not finish";
}

}  // namespace qx::vmtest
