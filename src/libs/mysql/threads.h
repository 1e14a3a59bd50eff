#pragma once
// The "qx-mysql" threads: the client's calls block, so they run here, never
// on the I/O runtime's workers. Threads start as jobs need them, at most 64,
// and live until the process ends; further jobs wait in the queue.
#include <atomic>
#include <functional>
#include <memory>

#include "io/runtime.h"
#include "value/result.h"

namespace qx {

inline constexpr size_t kMysqlThreadLimit = 64;

// Queues `job`; the error when no thread could be started.
Result<void> mysql_thread_submit(std::function<void()> job);

// Runs `job` on a "qx-mysql" thread and awaits its result. When the awaiting
// future is dropped first (its time limit passed), `abandoned` becomes true:
// a job that has not started then does nothing, and one that is running
// closes its connection instead of pooling it.
template <class T, class Job>
asio::awaitable<Result<T>> mysql_blocking(Job job) {
  auto completion = IoCompletion<T>::create();
  if (!completion) co_return err(std::move(completion).error());
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  struct Guard {
    std::shared_ptr<std::atomic<bool>> abandoned, delivered;
    ~Guard() {
      if (!delivered->load()) abandoned->store(true);
    }
  } guard{abandoned, delivered};
  auto c = *completion;
  Result<void> queued = mysql_thread_submit([c, abandoned, delivered, job = std::move(job)]() mutable {
    if (abandoned->load()) return c->complete(err(std::string("abandoned")));
    Result<T> r = job(*abandoned);
    delivered->store(true);
    c->complete(std::move(r));
  });
  if (!queued) {
    delivered->store(true);
    co_return err(std::move(queued).error());
  }
  co_return co_await c->wait();
}

}  // namespace qx
