#pragma once
// The shared state of one background task: pending with its subscribers, or
// done with its outcome. Held by every Task value of the task (the Value's
// payload, atomic count), the queued job and whoever waits.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "task/channel.h"
#include "task/snapshot.h"
#include "value/rc.h"
#include "value/result.h"
#include "value/value.h"

namespace qx {

// How a job ended. Only `Thrown` becomes an error that `try` can catch.
struct TaskOutcome {
  enum class Kind : uint8_t { Returned, Thrown, Failed };
  Kind kind = Kind::Failed;
  TaskSnapshot value;   // Returned, Thrown
  std::string message;  // Failed

  static TaskOutcome returned(TaskSnapshot v) { return {Kind::Returned, std::move(v), {}}; }
  static TaskOutcome thrown(TaskSnapshot v) { return {Kind::Thrown, std::move(v), {}}; }
  static TaskOutcome failed(std::string m) { return {Kind::Failed, TaskSnapshot(), std::move(m)}; }
  bool catchable() const noexcept { return kind == Kind::Thrown; }
};
using SharedTaskOutcome = std::shared_ptr<const TaskOutcome>;

// Task numbers travel on these: a Vm's task-completion channel, or the
// private channel of one task_race.
using TaskNumberSender = Sender<uint64_t>;
using TaskNumberReceiver = Receiver<uint64_t>;

// Cleared to cancel a subscription; the worker skips an inactive subscriber.
using SubscriptionFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr size_t kTaskSubscriberLimit = 1024;
// Capacity of a Vm's task-completion channel.
inline constexpr size_t kTaskCompletionQueue = 1024;

class TaskState final : public ArcObject {
 public:
  static Arc<TaskState> create() { return make_rc<TaskState>(); }

  bool is_done() const noexcept { return done_.load(std::memory_order_acquire); }
  // Blocks until the task is done.
  SharedTaskOutcome wait_done() const;
  // The outcome when done, else null.
  SharedTaskOutcome try_result() const;

  // Subscribes `sender` to receive `number` when the task completes. Null
  // when the task is already done (nothing will be sent); fails with "Task
  // completion subscriptions exceed the limit of 1024" when that many
  // subscriptions are active.
  Result<SubscriptionFlag> subscribe(uint64_t number, TaskNumberSender sender);

  // Stores the outcome, once: wakes the waiters, then offers each active
  // subscriber its number. The offer never waits: a full channel loses the
  // number, and its owner finds the task done when it next looks over its
  // pending tasks. False (and the outcome dropped) when already done.
  bool complete(TaskOutcome outcome);

 private:
  struct Subscriber {
    TaskNumberSender sender;
    SubscriptionFlag active;
    uint64_t number;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable done_cv_;
  std::atomic<bool> done_{false};
  SharedTaskOutcome outcome_;
  std::vector<Subscriber> subscribers_;
};

// The outcome of the first task in list order that is done, else null.
SharedTaskOutcome first_finished_task(std::span<const Arc<TaskState>> tasks);

// The TaskState behind a Task value (the caller has checked the kind).
inline TaskState& task_state_of(const Value& task) { return static_cast<TaskState&>(task.task_state()); }
inline Arc<TaskState> task_state_rc_of(const Value& task) { return Arc<TaskState>(&task_state_of(task)); }
inline Value task_value(const Arc<TaskState>& state) { return Value::task(Arc<ArcObject>(state)); }

}  // namespace qx
