/*
 * Holds the result of a task and tells those who wait for it. One mutex guards the outcome and the
 * subscriber list; complete sets the outcome once and empties the list in the same step, so a
 * subscriber is either notified or told by subscribe that the task is done.
 */
#include "task/task_state.h"

#include <algorithm>

namespace qx {

SharedTaskOutcome TaskState::wait_done() const {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return outcome_ != nullptr; });
  return outcome_;
}

SharedTaskOutcome TaskState::try_result() const {
  // Lets a poll of a pending task return without taking the mutex.
  if (!is_done()) return nullptr;
  std::lock_guard lock(mu_);
  return outcome_;
}

Result<SubscriptionFlag> TaskState::subscribe(uint64_t number, TaskNumberSender sender) {
  std::lock_guard lock(mu_);
  if (outcome_) return SubscriptionFlag();
  // Cancelled subscriptions do not count; forget them here so the list stays
  // bounded by the active ones.
  std::erase_if(subscribers_, [](const Subscriber& s) { return !s.active->load(std::memory_order_acquire); });
  if (subscribers_.size() >= kTaskSubscriberLimit) {
    return err("Task completion subscriptions exceed the limit of " + std::to_string(kTaskSubscriberLimit));
  }
  auto flag = std::make_shared<std::atomic<bool>>(true);
  subscribers_.push_back(Subscriber{std::move(sender), flag, number});
  return flag;
}

bool TaskState::complete(TaskOutcome outcome) {
  std::vector<Subscriber> subscribers;
  {
    std::lock_guard lock(mu_);
    if (outcome_) return false;
    outcome_ = std::make_shared<const TaskOutcome>(std::move(outcome));
    // Taking the list out lets the sends below run without the lock, so a channel operation does
    // not hold up other users of this task.
    subscribers.swap(subscribers_);
    done_.store(true, std::memory_order_release);
  }
  done_cv_.notify_all();
  for (Subscriber& s : subscribers) {
    if (s.active->load(std::memory_order_acquire)) (void)s.sender.try_send(s.number);
  }
  return true;
}

SharedTaskOutcome first_finished_task(std::span<const Arc<TaskState>> tasks) {
  for (const Arc<TaskState>& t : tasks) {
    if (SharedTaskOutcome o = t->try_result()) return o;
  }
  return nullptr;
}

}  // namespace qx
