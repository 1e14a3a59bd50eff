/*
 * Runs submitted jobs on a fixed set of worker threads fed by one bounded queue under `mu_`.
 * submit appends a message and wakes an idle worker if needed; worker_main takes it, runs the job
 * function and completes the task's state with the outcome. The process-wide executor is built on
 * first use from the environment settings and finds its job function through an atomic pointer at
 * each job.
 */
#include "task/executor.h"

#include <sched.h>

#include <exception>
#include <system_error>

#include "task/env_overrides.h"
#include "task/settings.h"

namespace qx {

namespace {

std::atomic<TaskOutcome (*)(TaskJob&)> g_runner{nullptr};

TaskOutcome run_registered_job(TaskJob& job) {
  TaskOutcome (*runner)(TaskJob&) = g_runner.load(std::memory_order_acquire);
  if (!runner) return TaskOutcome::failed("Background task runner is not available");
  return runner(job);
}

// Built once; leaked on purpose (see the header).
Result<TaskExecutor*> init_task_executor() {
  auto started = TaskExecutor::start(env_task_queue(), env_task_workers(), &run_registered_job, task_counters(),
                                     /*detach_workers=*/true);
  if (!started) return err(std::move(started).error());
  // Gives up ownership, so the destructor and its shutdown never run for this executor.
  return started->release();
}

}  // namespace

// A limit of 0 would make submit refuse every job as full, since an empty queue already has size
// 0.
TaskExecutor::TaskExecutor(size_t queue_limit, TaskJobFunction run, TaskCounters& counters)
    : queue_limit_(queue_limit == 0 ? 1 : queue_limit), run_(std::move(run)), counters_(counters) {}

Result<std::unique_ptr<TaskExecutor>> TaskExecutor::start(size_t queue_limit, size_t workers, TaskJobFunction run,
                                                          TaskCounters& counters, bool detach_workers) {
  std::unique_ptr<TaskExecutor> ex(new TaskExecutor(queue_limit, std::move(run), counters));
  // Reserved before any thread runs, so storing a waiter below cannot fail while its worker is
  // already using it.
  ex->threads_.reserve(workers);
  ex->waiters_.reserve(workers);
  for (size_t i = 1; i <= workers; ++i) {
    // On the heap, so the reference the worker holds stays good when the pointer moves into
    // `waiters_`.
    auto waiter = std::make_unique<Waiter>();
    try {
      ex->threads_.emplace_back([p = ex.get(), i, w = waiter.get()] { p->worker_main(i, *w); });
    } catch (const std::system_error&) {
      continue;  // a worker that cannot be started is skipped; the others serve
    }
    ex->waiters_.push_back(std::move(waiter));
  }
  if (ex->threads_.empty()) return err("Background task executor thread creation failed");
  if (detach_workers) {
    // Detached threads stay in the vector, so worker_count still includes them.
    for (std::thread& t : ex->threads_) t.detach();
    ex->detached_ = true;
  }
  return ex;
}

TaskExecutor::~TaskExecutor() { shutdown(); }

void TaskExecutor::shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Only idle workers need waking; a busy one sees `closed_` at its next take.
    for (Waiter* w : idle_) {
      w->woken = true;
      w->cv.notify_one();
    }
    idle_.clear();
  }
  if (detached_) return;
  for (std::thread& t : threads_) {
    // Already joined threads are passed over, so the destructor may follow an explicit shutdown.
    if (t.joinable()) t.join();
  }
}

Result<void> TaskExecutor::submit(Arc<TaskState> state, TaskJob job) {
  // Counted before the message is visible, so that a worker taking it at
  // once never sees the count below zero.
  counters_.queued.fetch_add(1, std::memory_order_relaxed);
  Waiter* wake = nullptr;
  bool full = false;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      closed = true;
    } else if (queue_.size() >= queue_limit_) {
      full = true;
    } else {
      queue_.push_back(Message{std::move(state), std::move(job)});
      // Workers on their way back cover one job each. With one returning, a first queued job wakes
      // nobody and a second wakes one idle worker.
      if (queue_.size() > returning_ && !idle_.empty()) {
        wake = idle_.back();
        // Removed by the submitter under the lock, so the next submission picks a different
        // worker.
        idle_.pop_back();
        wake->woken = true;
      }
    }
  }
  if (!full && !closed) {
    // Safe outside the lock: waiters live as long as the executor.
    if (wake) wake->cv.notify_one();
    return {};
  }
  counters_.queued.fetch_sub(1, std::memory_order_relaxed);
  counters_.rejected.fetch_add(1, std::memory_order_relaxed);
  if (full) return err("The background task queue is full (limit: " + std::to_string(queue_limit_) + ")");
  return err("The background task executor has stopped");
}

bool TaskExecutor::take(Message& out, Waiter& waiter, bool returning) {
  std::unique_lock lock(mu_);
  // Uncounted under the same lock that checks the queue, so submit never relies on a worker that
  // has gone idle.
  if (returning) --returning_;
  for (;;) {
    // Comes before the `closed_` test, so jobs queued before a shutdown are still run.
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      return true;
    }
    if (closed_) return false;
    waiter.woken = false;
    idle_.push_back(&waiter);
    // Waiting on `woken` keeps a spurious wake-up from listing this waiter twice. Another worker
    // may have taken the job meanwhile, in which case the loop lists it again.
    waiter.cv.wait(lock, [&] { return waiter.woken; });
  }
}

void TaskExecutor::worker_main(size_t number, Waiter& waiter) {
  const std::string name = "qx-task-" + std::to_string(number);
  set_current_thread_name(name.c_str());
  // False for the first take: this worker has not yet added itself to `returning_`, and the
  // unsigned count must not drop below zero.
  bool returning = false;
  for (;;) {
    Message msg;
    if (!take(msg, waiter, returning)) return;
    counters_.queued.fetch_sub(1, std::memory_order_relaxed);
    counters_.running.fetch_add(1, std::memory_order_relaxed);
    TaskOutcome outcome;
    // An exception leaving the thread function would end the process; caught here, it still
    // reaches the counters and the waiter as a failed outcome.
    try {
      outcome = run_(msg.job);
    } catch (const std::exception& e) {
      outcome = TaskOutcome::failed(std::string("Background task panic: ") + e.what());
    } catch (...) {
      outcome = TaskOutcome::failed("Background task panic: Unknown error");
    }
    // The job's snapshots go before the outcome is published, so a waiter
    // that wakes finds the worker's memory use already down.
    msg.job = TaskJob();
    // Announced before the outcome wakes anyone: a job submitted in answer
    // to it is sure to be taken by this worker.
    {
      std::lock_guard lock(mu_);
      ++returning_;
    }
    returning = true;
    // Counted before the outcome wakes its waiter, so a script that read the
    // result then the statistics sees its task among the completed ones.
    counters_.running.fetch_sub(1, std::memory_order_relaxed);
    counters_.completed.fetch_add(1, std::memory_order_relaxed);
    msg.state->complete(std::move(outcome));
    msg.state = nullptr;
  }
}

uint64_t task_queue_setting(std::optional<std::string_view> text) noexcept {
  return setting_value(text, kTaskQueueDefault, kTaskQueueMax);
}

uint64_t task_workers_setting(std::optional<std::string_view> text, uint64_t processors) noexcept {
  if (processors == 0) processors = 1;
  const uint64_t n = setting_value(text, processors, processors);
  // With 64 processors and no setting, n is 64 and the result 32.
  return n > kTaskWorkersMax ? kTaskWorkersMax : n;
}

uint64_t env_task_queue() noexcept { return task_queue_setting(get_env_var("QX_TASK_QUEUE")); }

uint64_t env_task_workers() noexcept {
  // The text lives until the full call ends, so the view passed on stays valid.
  return task_workers_setting(get_env_var("QX_TASK_WORKERS"), available_processors());
}

uint64_t available_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors the caller may run on: pinned to 2 of 8, it gives 2. The hardware count
  // serves only when this fails.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint64_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

// Pairs with the acquire load in run_registered_job, so a worker that sees the pointer also sees
// what was set up before it.
void set_task_job_runner(TaskOutcome (*runner)(TaskJob&)) noexcept { g_runner.store(runner, std::memory_order_release); }

namespace {
std::atomic<TaskExecutor*> g_started_executor{nullptr};
}  // namespace

Result<TaskExecutor*> task_executor() {
  // Concurrent first calls build it once. A failure is kept too: later calls return the same error
  // without another try.
  static const Result<TaskExecutor*>* executor = [] {
    auto* made = new Result<TaskExecutor*>(init_task_executor());
    if (*made) g_started_executor.store(**made);
    return made;
  }();
  return *executor;
}

TaskExecutor* task_executor_if_started() noexcept { return g_started_executor.load(); }

TaskCounters& task_counters() noexcept {
  static TaskCounters* counters = new TaskCounters();
  return *counters;
}

Result<void> submit_task(Arc<TaskState> state, TaskJob job) {
  auto ex = task_executor();
  if (!ex) {
    // submit counts its own refusals, so only the lack of an executor is counted here.
    task_counters().rejected.fetch_add(1, std::memory_order_relaxed);
    return err(std::move(ex).error());
  }
  return (*ex)->submit(std::move(state), std::move(job));
}

}  // namespace qx
