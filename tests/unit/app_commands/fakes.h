#pragma once
// Stand-ins for the shell: a window that records its page events, an
// application that records its exit, and answers that can be waited for.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/commands/ipc_json.h"

namespace qx::test {

// Events and answers in the order they happened, across threads.
class CallLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Waits (generously: CI is loaded) until `n` entries are there.
  bool wait_for(size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return entries_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

class FakeWindow final : public CallingWindow {
 public:
  FakeWindow(std::string label, CallLog& log) : label_(std::move(label)), log_(log) {}
  std::string label() const override { return label_; }
  void dispatch_page_event(std::string_view name, std::string payload_json) override {
    log_.add("event " + std::string(name) + " " + payload_json);
  }

 private:
  std::string label_;
  CallLog& log_;
};

class FakeApp final : public AppHandle {
 public:
  void exit(int status) override { exits.push_back(status); }
  std::vector<int> exits;
};

// One call's answer as text: "ok <json>" or "error <text>".
class Answer {
 public:
  Responder responder(CallLog* log = nullptr) {
    return Responder([this, log](IpcAnswer a) {
      std::string text = a.ok() ? "ok " + json_value_text(*a) : "error " + a.error();
      if (log) log->add("answer " + text);
      // Notified under the lock: the waiter may destroy this object as soon
      // as it sees the text.
      std::lock_guard lock(mutex_);
      text_ = std::move(text);
      done_.notify_all();
    });
  }
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, std::chrono::seconds(120), [&] { return text_.has_value(); });
    return text_;
  }
  std::optional<std::string> now() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::string> text_;
};

}  // namespace qx::test
