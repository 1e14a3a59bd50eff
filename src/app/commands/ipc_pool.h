#pragma once
// The pool "qx-ipc-{n}" on which page commands run and on which the answers
// of the App VM worker are finished. It lives until the process ends: a
// continuation may still be posted to it from the worker's thread while the
// application shuts down.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.h"

namespace qx {

class IpcPool final : public Executor {
 public:
  static constexpr size_t kThreads = 8;

  // The process's pool, started on first use.
  static IpcPool& shared();

  void post(std::function<void()> job) override;

 private:
  explicit IpcPool(size_t threads);
  void work(size_t n);

  std::mutex mutex_;
  std::condition_variable ready_;
  // Not bounded: every job is a page's call or the answer to one, and the
  // calls that wait long (page calls of QX functions) wait in the App VM's
  // bounded queue, not here.
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
};

}  // namespace qx
