// Executor overhead for a trivial job on the process-wide executor: one job
// at a time (submit, then wait for its outcome: two thread hand-offs), and
// batches as large as the queue.
#include <chrono>
#include <cstdio>
#include <vector>

#include "task/executor.h"

namespace {
qx::TaskOutcome trivial(qx::TaskJob& job) { return qx::TaskOutcome::returned(job.arguments[0]); }
}  // namespace

int main() {
  using namespace qx;
  using namespace std::chrono;
  set_task_job_runner(&trivial);
  auto ex = task_executor();
  if (!ex) {
    std::fprintf(stderr, "%s\n", ex.error().c_str());
    return 1;
  }
  auto job = [] {
    TaskJob j;
    j.arguments.push_back(TaskSnapshot::integer(1));
    return j;
  };
  constexpr int kOneByOne = 20000;
  auto t0 = steady_clock::now();
  for (int i = 0; i < kOneByOne; ++i) {
    Arc<TaskState> s = TaskState::create();
    if (!(*ex)->submit(s, job())) return 1;
    s->wait_done();
  }
  const double one_us = duration<double, std::micro>(steady_clock::now() - t0).count() / kOneByOne;

  const size_t batch = (*ex)->queue_limit();
  constexpr int kBatches = 100;
  t0 = steady_clock::now();
  for (int b = 0; b < kBatches; ++b) {
    std::vector<Arc<TaskState>> states;
    for (size_t i = 0; i < batch; ++i) {
      states.push_back(TaskState::create());
      if (!(*ex)->submit(states.back(), job())) return 1;
    }
    for (auto& s : states) s->wait_done();
  }
  const double batch_us = duration<double, std::micro>(steady_clock::now() - t0).count() / (kBatches * batch);
  std::printf("trivial job, %zu workers: %.2f us one at a time (submit + wait), %.2f us per job in batches of %zu\n",
              (*ex)->worker_count(), one_us, batch_us, batch);
  return 0;
}
