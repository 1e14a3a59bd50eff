// The shared service: admission by two counters (calls in progress, calls
// waiting in any queue), one bounded queue per worker, one reply slot per
// call waited on until the caller's deadline, and the routes of the objects
// that live in the workers' instances. No lock is held while guest code runs
// or a caller waits, and no two locks are held together.
#include "extensions/shared/shared_service.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <semaphore>

#include "extensions/registry.h"
#include "task/spin_wait.h"

namespace qx {

namespace {

// One call's reply: written once by the worker, read by the caller until its
// deadline. `abandoned` tells the worker nobody waits any more.
struct Reply {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> ready{false};  // done, readable without the lock
  bool ok = false;
  std::atomic<bool> abandoned{false};  // the caller stopped waiting
  std::vector<uint8_t> bytes;
  std::string message;
  uint64_t instance = 0;
};

constexpr int64_t kDeadlineGrace = 500'000'000;  // ns

int64_t steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::string ext(const std::string& name) { return "extension `" + name + "` "; }

}  // namespace

struct SharedService::Job {
  uint64_t id = 0;  // per worker, from 1
  uint32_t call_id = 0;
  std::string call_name;
  std::vector<uint8_t> args;
  std::shared_ptr<Reply> reply;
  int64_t deadline = 0;  // the caller's, steady clock ns: the job never runs past it
};

// What a worker is doing, for the shutdown to read without a lock: what it
// may interrupt depends on it.
enum class Phase : uint8_t { Starting, Rebuilding, Serving, Stopping, Done };

struct SharedService::Worker {
  uint32_t index = 0;
  uint32_t capacity = 0;
  std::shared_ptr<std::atomic<bool>> flag;
  std::mutex m;  // the receiver's lock: only this worker waits on it
  std::condition_variable cv;
  std::deque<Job> queue;
  std::atomic<size_t> queued{0};  // queue.size(), readable without the lock
  bool closed = false;
  std::atomic<Phase> phase{Phase::Starting};
  std::atomic<int64_t> phase_since{0};            // steady clock, ns
  uint64_t next_job = 1;
  uint64_t running = 0;                // the job the worker runs now, 0 for none
  // The job it runs has nobody waiting: its caller gave up before it began,
  // or after (the caller sets it under `m`, since the job's start clears the
  // flag the caller sets).
  std::atomic<bool> running_orphan{false};
  std::binary_semaphore finished{0};  // released once, as the thread ends
  // Counts the instances the worker made: objects live in one of them.
  std::atomic<uint64_t> instance{1};

  void enter(Phase p) {
    phase_since.store(steady_now());
    phase.store(p);
  }
};

namespace {

void deliver(Reply& r, Result<std::vector<uint8_t>> outcome, uint64_t instance) {
  std::lock_guard lock(r.m);
  r.done = true;
  r.instance = instance;
  r.ok = outcome.ok();
  if (r.ok) r.bytes = std::move(outcome).value();
  else r.message = std::move(outcome).error();
  r.ready.store(true, std::memory_order_release);
  r.cv.notify_all();
}

bool abandoned(const std::shared_ptr<Reply>& r) { return r && r->abandoned.load(); }

void name_thread(const std::string& name) {
  // Linux keeps 15 bytes of a thread's name; a longer one would be refused.
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

void run_worker(std::shared_ptr<const WasmRunner> runner, std::shared_ptr<SharedService::Worker> w,
                std::shared_ptr<SharedServiceCounters> counters) {
  const std::string& name = runner->name;
  name_thread("qx-ext-" + name + "-" + std::to_string(w->index));
  const std::string worker = ext(name) + "shared worker " + std::to_string(w->index) + " ";
  std::unique_ptr<WasmRunnerRuntime> rt;
  std::string kept;
  // The `qxs_init` of a rebuild gets one call time-out: the callers that
  // time out meanwhile are those of jobs it will drop.
  auto rebuild = [&](std::string_view failure) {
    w->enter(Phase::Rebuilding);
    w->instance.fetch_add(1);
    w->flag->store(false);
    const int64_t deadline =
        (std::chrono::steady_clock::now() + std::chrono::milliseconds(runner->runtime.call_timeout_ms))
            .time_since_epoch()
            .count();
    auto again = WasmRunnerRuntime::instantiate(*runner, w->flag, deadline);
    if (again.ok()) {
      rt = std::move(again).value();
      rt->set_deadline(0);
    } else {
      rt.reset();
      kept = worker + std::string(failure) + again.error();
    }
    w->enter(Phase::Serving);
  };
  {
    auto made = WasmRunnerRuntime::instantiate(*runner, w->flag);
    if (made.ok()) rt = std::move(made).value();
    else kept = worker + "failed to initialize: " + made.error();
  }
  w->enter(Phase::Serving);
  for (;;) {
    SharedService::Job job;
    {
      spin_briefly([&] { return w->queued.load(std::memory_order_acquire) != 0; });
      std::unique_lock lock(w->m);
      w->cv.wait(lock, [&] { return !w->queue.empty() || w->closed; });
      if (w->queue.empty()) break;
      job = std::move(w->queue.front());
      w->queue.pop_front();
      w->queued.store(w->queue.size(), std::memory_order_release);
      w->running = job.id;
      // The job's start clears the flag, under the lock its caller takes to
      // set it: a caller that gives up from here on stops this job, and one
      // that gave up before is seen below.
      w->flag->store(false);
      w->running_orphan.store(abandoned(job.reply));
    }
    counters->waiting.fetch_sub(1);
    auto finish = [&] {
      std::lock_guard lock(w->m);
      w->running = 0;
      w->running_orphan.store(false);
    };
    // A job whose caller gave up (or is about to) has nobody to answer, and
    // may be the very call that never ends: it is dropped unstarted. One
    // that starts runs under its caller's deadline.
    if (abandoned(job.reply) || steady_now() >= job.deadline) {
      finish();
      continue;
    }
    Result<std::vector<uint8_t>> outcome = err(kept);
    const uint64_t instance = w->instance.load();
    if (rt) {
      try {
        // The caller's time-out sets the flag; the deadline, a little later so
        // that the caller's own message comes first, stops the job should the
        // caller not get to set it (a thread not run in time).
        rt->set_deadline(job.deadline + kDeadlineGrace);
        auto r = rt->call(*runner, job.call_id, job.call_name, job.args);
        if (rt) rt->set_deadline(0);
        if (r.ok()) {
          outcome = std::move(r).value();
        } else {
          outcome = err(r.error().message);
          if (r.error().interrupted) rebuild("failed to rebuild after timeout: ");
        }
      } catch (const std::exception& e) {
        outcome = err(worker + "failed: " + e.what());
        rebuild("failed to rebuild: ");
      } catch (...) {
        outcome = err(worker + "failed with an unknown exception");
        rebuild("failed to rebuild: ");
      }
    }
    deliver(*job.reply, std::move(outcome), instance);
    finish();
  }
  // What the shutdown export says is not reported anywhere; the shutdown
  // gives it one call time-out.
  if (rt && rt->has_shutdown()) {
    w->enter(Phase::Stopping);
    w->flag->store(false);
    try {
      (void)rt->shutdown(*runner);
    } catch (...) {
    }
  }
  rt.reset();
  w->phase.store(Phase::Done);
  w->finished.release();
}

}  // namespace

SharedService::SharedService(std::shared_ptr<const WasmRunner> runner) : runner_(std::move(runner)) {
  const ExtensionRuntime& s = runner_->runtime;
  name_ = runner_->name;
  workers_ = std::max<uint32_t>(s.workers, 1);
  queue_limit_ = std::max<uint32_t>(s.queue_limit, 1);
  call_timeout_ms_ = s.call_timeout_ms;
  max_inflight_calls_ = s.max_inflight_calls;
  max_objects_ = s.max_objects;
  max_worker_objects_ = s.max_worker_objects;
  counters_ = std::make_shared<SharedServiceCounters>();
  worker_object_counts_.assign(workers_, 0);
}

Result<std::shared_ptr<SharedService>> SharedService::start(std::shared_ptr<const WasmRunner> runner) {
  std::shared_ptr<SharedService> s(new SharedService(std::move(runner)));
  std::vector<std::shared_ptr<Worker>> senders;
  for (uint32_t i = 0; i < s->workers_; ++i) {
    auto w = std::make_shared<Worker>();
    w->index = i;
    w->capacity = s->queue_limit_;
    w->flag = std::make_shared<std::atomic<bool>>(false);
    s->timeout_flags_.push_back(w->flag);
    senders.push_back(w);
  }
  s->queue_senders_ = senders;
  s->all_workers_ = senders;
  s->self_ = s;
  for (uint32_t i = 0; i < s->workers_; ++i) {
    try {
      s->worker_handles_.emplace_back(run_worker, s->runner_, senders[i], s->counters_);
    } catch (const std::exception& e) {
      // The workers started so far see their queues close and end.
      s->shutdown();
      return err(ext(s->name_) + "shared service failed to start worker " + std::to_string(i) + ": " + e.what());
    }
  }
  return s;
}

SharedService::~SharedService() { shutdown(); }

Result<SharedCallOutcome> SharedService::submit_call(std::optional<uint32_t> target, uint32_t call_id,
                                                     std::string_view call_name, std::vector<uint8_t> args) {
  const std::string call(call_name);
  uint64_t inflight = counters_->inflight.load();
  do {
    if (inflight >= max_inflight_calls_)
      return err(ext(name_) + "shared call `" + call + "` exceeds inflight limit max_inflight_calls=" +
                 std::to_string(max_inflight_calls_));
  } while (!counters_->inflight.compare_exchange_weak(inflight, inflight + 1));
  struct Release {
    std::atomic<uint64_t>& n;
    ~Release() { n.fetch_sub(1); }
  } release{counters_->inflight};

  uint32_t index;
  if (target) {
    if (*target >= workers_) return err(ext(name_) + "shared worker " + std::to_string(*target) + " does not exist");
    index = *target;
  } else {
    index = static_cast<uint32_t>(next_worker_.fetch_add(1) % workers_);
  }
  const std::string shut = ext(name_) + "shared service is shut down";
  if (shutdown_.load()) return err(shut);
  std::shared_ptr<Worker> w;
  {
    std::lock_guard lock(queue_lock_);
    if (shutdown_.load() || !queue_senders_) return err(shut);
    if (index >= queue_senders_->size() || !(*queue_senders_)[index])
      return err(ext(name_) + "shared worker " + std::to_string(index) + " queue does not exist");
    w = (*queue_senders_)[index];
  }
  auto reply = std::make_shared<Reply>();
  Job job{0, call_id, call, std::move(args), reply, 0};

  uint64_t waiting = counters_->waiting.load();
  do {
    if (waiting >= queue_limit_)
      return err(ext(name_) + "shared call `" + call + "` waiting queue is full, queue_limit=" +
                 std::to_string(queue_limit_));
  } while (!counters_->waiting.compare_exchange_weak(waiting, waiting + 1));
  uint64_t id = 0;
  std::chrono::steady_clock::time_point deadline_at;
  {
    std::lock_guard lock(w->m);
    deadline_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(call_timeout_ms_);
    if (w->closed || w->queue.size() >= w->capacity) {
      const bool closed = w->closed;
      counters_->waiting.fetch_sub(1);
      return err(closed ? shut : ext(name_) + "shared service queue is full, queue_limit=" + std::to_string(queue_limit_));
    }
    job.id = w->next_job++;
    id = job.id;
    // Taken under the queue's lock, so that the deadlines of one worker's
    // jobs follow their order.
    job.deadline = deadline_at.time_since_epoch().count();
    w->queue.push_back(std::move(job));
    w->queued.store(w->queue.size(), std::memory_order_release);
  }
  w->cv.notify_all();

  spin_briefly([&] { return reply->ready.load(std::memory_order_acquire); });
  std::unique_lock lock(reply->m);
  if (!reply->cv.wait_until(lock, deadline_at, [&] { return reply->done; })) {
    reply->abandoned.store(true);
    lock.unlock();
    // Only this call is stopped: one still queued never starts, and the one
    // the worker runs has a deadline of its own, never later than this one.
    // Set under the queue's lock: the worker's next job starts after it and
    // clears it, so no later call is stopped for this one. A first start
    // that outlasts a time-out is stopped too (a rebuild has a deadline of
    // its own).
    {
      std::lock_guard wl(w->m);
      if (w->running == id) w->running_orphan.store(true);
      if (w->running == id || w->phase.load() == Phase::Starting) timeout_flags_[index]->store(true);
    }
    return err(ext(name_) + "shared call `" + call + "` waited over " + std::to_string(call_timeout_ms_) +
               "ms for a result; worker " + std::to_string(index) + " was interrupted");
  }
  if (!reply->ok) return err(std::move(reply->message));
  return SharedCallOutcome{index, std::move(reply->bytes), reply->instance};
}

uint64_t SharedService::current_instance(uint32_t worker) const {
  return worker < all_workers_.size() ? all_workers_[worker]->instance.load() : 0;
}

void SharedService::sweep_stale_routes() {
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (it->second.instance == current_instance(it->second.worker)) {
      ++it;
      continue;
    }
    it = erase_route(it);
  }
}

SharedService::RouteMap::iterator SharedService::erase_route(RouteMap::iterator it) {
  const uint32_t worker = it->second.worker;
  if (worker < worker_object_counts_.size() && worker_object_counts_[worker] > 0) --worker_object_counts_[worker];
  return routes_.erase(it);
}

Result<Value> SharedService::register_object(uint32_t worker, std::string_view call_name, std::string_view returns,
                                             Value value, uint64_t instance) {
  if (is_primitive_type_name(returns)) return value;
  if (!value.is(Kind::ExtObject))
    return err(ext(name_) + "call `" + std::string(call_name) + "` returned `" + std::string(returns) +
               "` without an extension object handle");
  ExtensionObjectHandle h = value.as_ext_object();
  std::lock_guard lock(routing_lock_);
  if (worker >= worker_object_counts_.size())
    return err(ext(name_) + "shared object route references nonexistent worker " + std::to_string(worker));
  if (instance == 0) instance = current_instance(worker);
  // Objects of an instance that is gone can no longer be reached.
  if (routes_.size() >= max_objects_ || worker_object_counts_[worker] >= max_worker_objects_) sweep_stale_routes();
  if (routes_.size() >= max_objects_)
    return err(ext(name_) + "shared service exceeds object limit max_objects=" + std::to_string(max_objects_));
  if (worker_object_counts_[worker] >= max_worker_objects_)
    return err(ext(name_) + "shared worker " + std::to_string(worker) +
               " exceeds object limit max_worker_objects=" + std::to_string(max_worker_objects_));
  if (next_host_id_ == UINT64_MAX) return err(ext(name_) + "exhausted shared host object IDs");
  const uint64_t id = next_host_id_++;
  if (next_generation_ == UINT64_MAX) return err(ext(name_) + "exhausted shared host object generations");
  const uint64_t generation = next_generation_++;
  if (!routes_.emplace(id, SharedObjectRoute{h.handle, generation, worker, h.type_id, instance}).second)
    return err("Extension `" + name_ + "` shared host object ID " + std::to_string(id) + " already exists");
  ++worker_object_counts_[worker];
  h.handle = id;
  return Value::ext_object(std::move(h));
}

Result<SharedObjectRoute> SharedService::resolve_route(const ExtensionObjectHandle& receiver, uint32_t method_type_id) {
  std::lock_guard lock(routing_lock_);
  auto it = routes_.find(receiver.handle);
  if (it != routes_.end() && it->second.instance != current_instance(it->second.worker)) {
    erase_route(it);
    it = routes_.end();
  }
  if (it == routes_.end())
    return err(ext(name_) + "shared object `" + receiver.type_name + "` handle " + std::to_string(receiver.handle) +
               " is no longer valid");
  if (it->second.type_id != method_type_id)
    return err(ext(name_) + "shared object handle " + std::to_string(receiver.handle) +
               " has type ID mismatch: expected " + std::to_string(it->second.type_id) + ", got " +
               std::to_string(method_type_id));
  return it->second;
}

void SharedService::release_route(uint64_t host_id) {
  std::lock_guard lock(routing_lock_);
  auto it = routes_.find(host_id);
  if (it != routes_.end()) erase_route(it);
}

bool SharedService::routed(uint64_t host_id) const {
  std::lock_guard lock(routing_lock_);
  return routes_.contains(host_id);
}

size_t SharedService::routes() const {
  std::lock_guard lock(routing_lock_);
  return routes_.size();
}

// Guest code nobody waits for must not keep the shutdown's joins from
// ending: a worker still starting (a `qxs_init` that never returns), a call
// whose caller gave up and a `qxs_shutdown` past one call time-out are
// interrupted. A rebuild and a call with a caller have deadlines of their own.
void SharedService::interrupt_stranded() {
  const int64_t now = steady_now();
  const int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::milliseconds(call_timeout_ms_)).count();
  for (const auto& w : all_workers_) {
    bool stop = false;
    switch (w->phase.load()) {
      case Phase::Starting: stop = true; break;
      case Phase::Rebuilding: break;  // its own deadline ends it within one call time-out
      case Phase::Serving: stop = w->running_orphan.load(); break;
      case Phase::Stopping: stop = now - w->phase_since.load() > grace; break;
      case Phase::Done: break;
    }
    if (stop) w->flag->store(true);
  }
}

void SharedService::shutdown() {
  if (shutdown_.exchange(true)) return;
  // One lock at a time: the senders leave under the queue lock, each queue
  // closes under its own.
  std::optional<std::vector<std::shared_ptr<Worker>>> senders;
  {
    std::lock_guard lock(queue_lock_);
    senders.swap(queue_senders_);
  }
  if (senders) {
    for (const auto& w : *senders) {
      {
        std::lock_guard wl(w->m);
        w->closed = true;
      }
      w->cv.notify_all();
    }
  }
  std::lock_guard lock(handles_lock_);
  while (!worker_handles_.empty()) {
    const size_t i = worker_handles_.size() - 1;
    do interrupt_stranded();
    while (!all_workers_[i]->finished.try_acquire_for(std::chrono::milliseconds(10)));
    if (worker_handles_[i].joinable()) worker_handles_[i].join();
    worker_handles_.pop_back();
  }
}

}  // namespace qx
