/*
 * Checks the worker pool that runs background jobs, from the parsing of its settings to process
 * exit. A test starts an executor with a queue limit, a worker count, a job function and counters,
 * then submits a job together with a TaskState, through which the outcome comes back. Locals that
 * the job function uses by reference are declared before the executor, so they outlive it. The
 * last test uses the process-wide executor instead, and does so in a child process.
 */
#include "task/executor.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qx {
namespace {

using namespace std::chrono_literals;

// Linux limits a thread name to 16 bytes with its terminating zero, so this buffer holds any name
// whole.
std::string thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TaskJob job_with(int64_t n) {
  TaskJob job;
  job.arguments.push_back(TaskSnapshot::integer(n));
  return job;
}

// Waits (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred) {
  // Generous: a loaded two-core machine under ThreadSanitizer.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The condition is tested before the clock, so one that already holds succeeds without sleeping.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskSettings, QueueAndWorkerCounts) {
  struct QueueRow {
    const char* text;
    uint64_t expected;
  };
  // Missing, empty, zero and non-numeric text all give the default of 256; spaces around a number
  // are ignored, and 5000 is cut to 4096.
  const QueueRow queue_rows[] = {
      {nullptr, 256}, {"", 256}, {"0", 256}, {"x", 256}, {"1", 1}, {" 64 ", 64}, {"4096", 4096}, {"5000", 4096},
  };
  for (const QueueRow& r : queue_rows) {
    std::optional<std::string_view> t;
    if (r.text) t = r.text;
    EXPECT_EQ(task_queue_setting(t), r.expected) << (r.text ? r.text : "(unset)");
  }
  struct WorkerRow {
    const char* text;
    uint64_t processors;
    uint64_t expected;
  };
  // The result is capped by both the processor count and 32: "1000" on 4 gives 4, "40" on 64 gives
  // 32. Unusable text counts as unset, and zero processors still give one worker.
  const WorkerRow worker_rows[] = {
      {"1000", 4, 4},     // lowers, never raises
      {nullptr, 64, 32},  // at most 32
      {"2", 4, 2},        {"0", 4, 4}, {"abc", 4, 4}, {" 3 ", 8, 3}, {"40", 64, 32},
      {nullptr, 0, 1},    // unknown processor count
      {"1", 1, 1},
  };
  for (const WorkerRow& r : worker_rows) {
    std::optional<std::string_view> t;
    if (r.text) t = r.text;
    EXPECT_EQ(task_workers_setting(t, r.processors), r.expected)
        << (r.text ? r.text : "(unset)") << " on " << r.processors;
  }
  EXPECT_GE(available_processors(), 1u);
}

TEST(TaskExecutor, RunsJobsOnNamedWorkersAndCounts) {
  TaskCounters counters;
  std::mutex mu;
  std::set<std::string> names;
  auto ex = TaskExecutor::start(
      16, 3,
      [&](TaskJob& job) {
        {
          std::lock_guard lock(mu);
          names.insert(thread_name());
        }
        // The pause gives other workers a chance to take jobs, but the name check below accepts
        // any non-empty subset of the three.
        std::this_thread::sleep_for(1ms);
        return TaskOutcome::returned(TaskSnapshot::integer(job.arguments[0].as_int() * 2));
      },
      counters);
  ASSERT_TRUE(ex.ok()) << ex.error();
  EXPECT_EQ((*ex)->worker_count(), 3u);
  EXPECT_EQ((*ex)->queue_limit(), 16u);
  std::vector<Arc<TaskState>> states;
  for (int i = 0; i < 12; ++i) {
    states.push_back(TaskState::create());
    ASSERT_TRUE((*ex)->submit(states.back(), job_with(i)).ok());
  }
  for (int i = 0; i < 12; ++i) {
    SharedTaskOutcome o = states[i]->wait_done();
    ASSERT_EQ(o->kind, TaskOutcome::Kind::Returned);
    EXPECT_EQ(o->value.as_int(), i * 2);
  }
  // An outcome can be seen before its job is counted, so this polls; the plain checks that follow
  // rely on `queued` and `running` having dropped by the time `completed` reaches 12.
  ASSERT_TRUE(eventually([&] { return counters.completed.load() == 12; }));
  EXPECT_EQ(counters.queued.load(), 0u);
  EXPECT_EQ(counters.running.load(), 0u);
  EXPECT_EQ(counters.rejected.load(), 0u);
  std::lock_guard lock(mu);
  ASSERT_FALSE(names.empty());
  for (const std::string& n : names) EXPECT_TRUE(n == "qx-task-1" || n == "qx-task-2" || n == "qx-task-3") << n;
}

TEST(TaskExecutor, FullQueueIsRefusedWithItsLimit) {
  TaskCounters counters;
  std::atomic<bool> release{false};
  auto ex = TaskExecutor::start(
      1, 1,
      [&](TaskJob& job) {
        while (!release.load()) std::this_thread::sleep_for(1ms);
        return TaskOutcome::returned(job.arguments[0]);
      },
      counters);
  ASSERT_TRUE(ex.ok());
  Arc<TaskState> running = TaskState::create();
  Arc<TaskState> queued = TaskState::create();
  Arc<TaskState> refused = TaskState::create();
  ASSERT_TRUE((*ex)->submit(running, job_with(1)).ok());
  // The worker must have taken the first job out of the queue; otherwise that job could still fill
  // the single slot and the second submit would be refused.
  ASSERT_TRUE(eventually([&] { return counters.running.load() == 1; }));
  ASSERT_TRUE((*ex)->submit(queued, job_with(2)).ok());
  EXPECT_EQ(counters.queued.load(), 1u);
  // The limit covers waiting jobs only: one runs, one waits, and the third is turned away at once
  // instead of blocking.
  auto r = (*ex)->submit(refused, job_with(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The background task queue is full (limit: 1)");
  EXPECT_EQ(counters.rejected.load(), 1u);
  EXPECT_EQ(counters.queued.load(), 1u);
  release = true;
  EXPECT_EQ(running->wait_done()->value.as_int(), 1);
  EXPECT_EQ(queued->wait_done()->value.as_int(), 2);
  // A refusal is reported by submit alone and leaves the state pending.
  EXPECT_FALSE(refused->is_done());
}

TEST(TaskExecutor, PanicsBecomeFailedOutcomesAndTheWorkerGoesOn) {
  TaskCounters counters;
  auto ex = TaskExecutor::start(
      8, 1,
      [](TaskJob& job) -> TaskOutcome {
        // An exception with a text, one without, and a thrown value that the job reports by
        // returning normally; the last is no panic, so its message stays empty.
        switch (job.arguments[0].as_int()) {
          case 0: throw std::runtime_error("boom");
          case 1: throw 42;
          default: return TaskOutcome::thrown(TaskSnapshot::string("thrown value"));
        }
      },
      counters);
  ASSERT_TRUE(ex.ok());
  struct Row {
    int64_t arg;
    TaskOutcome::Kind kind;
    const char* message;
  };
  const Row rows[] = {
      {0, TaskOutcome::Kind::Failed, "Background task panic: boom"},
      {1, TaskOutcome::Kind::Failed, "Background task panic: Unknown error"},
      {2, TaskOutcome::Kind::Thrown, ""},
  };
  for (const Row& r : rows) {
    Arc<TaskState> s = TaskState::create();
    ASSERT_TRUE((*ex)->submit(s, job_with(r.arg)).ok());
    // Waiting in each row means that, with a single worker, the next row can finish only if the
    // executor still works after the throw.
    SharedTaskOutcome o = s->wait_done();
    EXPECT_EQ(o->kind, r.kind) << r.arg;
    EXPECT_EQ(o->message, r.message) << r.arg;
  }
  ASSERT_TRUE(eventually([&] { return counters.completed.load() == 3; }));
}

TEST(TaskExecutor, ShutdownFinishesQueuedJobsThenRefuses) {
  TaskCounters counters;
  auto ex = TaskExecutor::start(
      8, 1,
      [](TaskJob& job) {
        // Slows the single worker so that jobs are still waiting when shutdown is called.
        std::this_thread::sleep_for(2ms);
        return TaskOutcome::returned(job.arguments[0]);
      },
      counters);
  ASSERT_TRUE(ex.ok());
  std::vector<Arc<TaskState>> states;
  for (int i = 0; i < 5; ++i) {
    states.push_back(TaskState::create());
    ASSERT_TRUE((*ex)->submit(states.back(), job_with(i)).ok());
  }
  (*ex)->shutdown();
  // Tests is_done without waiting, because shutdown must not return before all five jobs have
  // their outcomes.
  for (auto& s : states) EXPECT_TRUE(s->is_done());
  auto r = (*ex)->submit(TaskState::create(), job_with(9));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The background task executor has stopped");
  EXPECT_EQ(counters.completed.load(), 5u);
  EXPECT_EQ(counters.rejected.load(), 1u);
}

TEST(TaskExecutor, CompletionReachesTheSubscribedChannel) {
  TaskCounters counters;
  auto ex = TaskExecutor::start(4, 2, [](TaskJob& job) { return TaskOutcome::returned(job.arguments[0]); }, counters);
  ASSERT_TRUE(ex.ok());
  auto [tx, rx] = make_channel<uint64_t>(kTaskCompletionQueue);
  Arc<TaskState> s = TaskState::create();
  // Subscribing before the submit means the job cannot finish first; the inner flag is true for a
  // state still pending.
  auto flag = s->subscribe(77, tx);
  ASSERT_TRUE(flag.ok() && *flag);
  ASSERT_TRUE((*ex)->submit(s, job_with(5)).ok());
  uint64_t n = 0;
  ASSERT_EQ(rx.recv_for(n, 5s), RecvStatus::Received);
  EXPECT_EQ(n, 77u);
  // The outcome is in place before the id 77 is sent, so a receiver can read it without waiting.
  EXPECT_TRUE(s->is_done());
  EXPECT_EQ(s->try_result()->value.as_int(), 5);
}

TaskOutcome never_ending_job(TaskJob&) {
  for (;;) std::this_thread::sleep_for(1h);
}

// The process-wide executor in a child process: it reads its settings once,
// runs the registered job function, and the process exits cleanly while a
// worker is still busy.
TEST(ProcessWideExecutor, SettingsRunnerAndExitWithBusyWorkers) {
  // This style runs the test binary anew for the child, so the executor is first created under the
  // variables set there and not by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent sees just the exit status, so each step that can fail has its own code.
  auto child = [] {
    setenv("QX_TASK_WORKERS", "2", 1);
    setenv("QX_TASK_QUEUE", "3", 1);
    set_task_job_runner(nullptr);
    auto ex = task_executor();
    if (!ex) std::exit(10);
    if ((*ex)->worker_count() != 2 || (*ex)->queue_limit() != 3) std::exit(11);
    setenv("QX_TASK_WORKERS", "1", 1);
    // The same executor must come back although the worker setting has changed to 1.
    if (*task_executor() != *ex) std::exit(12);
    Arc<TaskState> s = TaskState::create();
    if (!submit_task(s, TaskJob()).ok()) std::exit(13);
    // Without a runner the submit still succeeds; the error arrives as the job's outcome.
    if (s->wait_done()->message != "Background task runner is not available") std::exit(14);
    set_task_job_runner(&never_ending_job);
    for (int i = 0; i < 2; ++i) {
      if (!submit_task(TaskState::create(), TaskJob()).ok()) std::exit(15);
    }
    // Exits only once both workers are inside jobs that never return, which is the case under
    // test.
    if (!eventually([] { return task_counters().running.load() == 2; })) std::exit(16);
    std::exit(0);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qx
