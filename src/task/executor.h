#pragma once
// The background task executor: one bounded job queue and its worker threads
// "qx-task-1", "qx-task-2", ... One executor serves the whole process; it is
// made on first use and never freed, so workers still running a job when the
// process exits never meet a destroyed queue.
//
// What a job does (restore the program, run it in a fresh Vm, snapshot the
// result) belongs to the machine: the executor only runs a job function that
// the machine side provides.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "task/snapshot.h"
#include "task/task_state.h"
#include "value/result.h"
#include "vm/permissions.h"

namespace qx {

inline constexpr uint64_t kTaskQueueDefault = 256;
inline constexpr uint64_t kTaskQueueMax = 4096;
inline constexpr uint64_t kTaskWorkersMax = 32;

// Everything a worker needs to run one task; snapshots and plain texts only.
struct TaskJob {
  FunctionSnapshot program;      // the program that holds the task function
  uint64_t function_number = 0;  // the task function's index in it
  std::vector<TaskSnapshot> arguments;
  // Absent for a plain function; for a closure one entry per captured variable.
  std::optional<std::vector<std::optional<TaskSnapshot>>> captures;
  std::vector<std::pair<std::string, TaskSnapshot>> globals;
  std::vector<std::string> constant_names;
  std::string base_dir;
  // The submitting machine's capability limit (an extension's machine), kept by the task's machine.
  std::string capability_owner;
  uint16_t capability_mask = Capability::kMachineAllMask;
  std::string include_root;             // Vm::include_root of the submitter
  bool runs_only_when_called = false;  // submitted by an extension's machine
};

// Runs one job on a worker thread. An escaping exception becomes a Failed
// outcome ("Background task panic: {}").
using TaskJobFunction = std::function<TaskOutcome(TaskJob&)>;

struct TaskCounters {
  std::atomic<uint64_t> queued{0};     // jobs in the queue
  std::atomic<uint64_t> running{0};    // jobs being run
  std::atomic<uint64_t> completed{0};  // jobs finished, panicked ones included
  std::atomic<uint64_t> rejected{0};   // submissions refused
};

class TaskExecutor {
 public:
  // Starts up to `workers` threads over a queue of `queue_limit` messages.
  // A thread that cannot be started is skipped; with none started the result
  // is "Background task executor thread creation failed". Detached workers
  // are never waited for (the process-wide executor's).
  static Result<std::unique_ptr<TaskExecutor>> start(size_t queue_limit, size_t workers, TaskJobFunction run,
                                                     TaskCounters& counters, bool detach_workers = false);
  ~TaskExecutor();
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  // Queues a job without waiting. Fails with "The background task queue is
  // full (limit: {})" or "The background task executor has stopped"; each
  // refusal is counted.
  Result<void> submit(Arc<TaskState> state, TaskJob job);

  size_t queue_limit() const noexcept { return queue_limit_; }
  size_t worker_count() const noexcept { return threads_.size(); }
  TaskCounters& counters() const noexcept { return counters_; }

  // Closes the queue; the workers finish what is queued and end. Waits for
  // them unless they were detached. Later submissions are refused.
  void shutdown();

 private:
  struct Message {
    Arc<TaskState> state;
    TaskJob job;
  };
  // One idle worker's wake-up. Owned by the executor, so it outlives every
  // wait on it.
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };

  TaskExecutor(size_t queue_limit, TaskJobFunction run, TaskCounters& counters);
  void worker_main(size_t number, Waiter& waiter);
  // Waits for the next message; false once the queue is closed and empty.
  // `returning`: the worker counted itself in `returning_` after its last job.
  bool take(Message& out, Waiter& waiter, bool returning);

  const size_t queue_limit_;
  TaskJobFunction run_;
  TaskCounters& counters_;
  // The job queue: bounded, first in first out. Idle workers wait in a stack
  // and the most recently idle one is woken first: it is the likeliest to be
  // still warm on a processor. A worker that has just finished a job and is
  // on its way back to the queue counts in `returning_`; a new job that such
  // a worker will take anyway wakes nobody. Both keep the hand-off of one
  // task at a time (`task(f).await()` in a loop) as cheap with many workers
  // as with one.
  std::mutex mu_;
  std::deque<Message> queue_;
  std::vector<Waiter*> idle_;
  size_t returning_ = 0;
  bool closed_ = false;
  std::vector<std::unique_ptr<Waiter>> waiters_;
  std::vector<std::thread> threads_;
  bool detached_ = false;
};

// The effective QX_TASK_QUEUE: default 256, at most 4096.
uint64_t task_queue_setting(std::optional<std::string_view> text) noexcept;
// The effective QX_TASK_WORKERS for a machine of `processors`: a positive
// value lowers the count, never raises it; always 1..32.
uint64_t task_workers_setting(std::optional<std::string_view> text, uint64_t processors) noexcept;
// The same from the environment, read afresh on every call.
uint64_t env_task_queue() noexcept;
uint64_t env_task_workers() noexcept;
// Processors available to this process (1 when unknown).
uint64_t available_processors() noexcept;

// The job function of the process-wide executor; set by the machine side
// before its first `task`. Without one a job fails with "Background task
// runner is not available".
void set_task_job_runner(TaskOutcome (*runner)(TaskJob&)) noexcept;

// The process-wide executor, made on the first call with the settings of that
// moment, or the message of its failure.
Result<TaskExecutor*> task_executor();
// The executor when it has been created; never creates it.
TaskExecutor* task_executor_if_started() noexcept;

// Process-wide counters (those of the process-wide executor).
TaskCounters& task_counters() noexcept;

// `task_executor()` then `submit`; a failed executor counts a rejection.
Result<void> submit_task(Arc<TaskState> state, TaskJob job);

}  // namespace qx
