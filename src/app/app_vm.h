#pragma once
// The App VM worker: a thread "qx-app-vm" with its own virtual machine that
// runs app.main's top level once and then serves the pages' calls of its
// functions, one at a time, in queue order.
#include <pthread.h>

#include <optional>
#include <utility>
#include <string>

#include "app/channel.h"
#include "app/poison_mutex.h"
#include "appjson/app_error.h"
#include "value/json.h"
#include "value/result.h"
#include "value/value.h"

namespace qx {

// A function's result as JSON, or the error text.
using VmReply = Result<JsonValue, std::string>;

// A result that is a number, true, false, null or a short text comes back
// on the line the caller watches.
template <>
struct SmallForm<VmReply> {
  static constexpr size_t kBytes = kSmallFormBytes;
  static bool pack(VmReply& reply, std::byte* to);
  static void unpack(const std::byte* from, std::optional<VmReply>& out);
};

struct VmCall {
  std::string name;
  JsonValue args;  // an array: the positional arguments; anything else: the one argument
  OneShot<VmReply>::Sender reply;
};

// A call of a short name with a few numbers, flags, nulls or short texts
// travels in its slot's first line; its arguments are rebuilt in the
// worker's own memory (without their text positions, which a call's values
// never show).
template <>
struct SmallForm<VmCall> {
  static constexpr size_t kBytes = kSmallFormBytes;
  static bool pack(VmCall& call, std::byte* to);
  static void unpack_into(const std::byte* from, VmCall& out);
};

inline constexpr size_t kVmCallQueueCapacity = 128;
using VmCallQueue = BoundedQueue<VmCall>;

// A native thread: joined by `join`, detached when released unjoined (a
// shutdown that could not close the queue must not wait for it).
class NativeThread {
 public:
  explicit NativeThread(pthread_t id) : id_(id) {}
  NativeThread(NativeThread&& other) noexcept : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}
  NativeThread& operator=(NativeThread&&) = delete;
  ~NativeThread();
  void join();

 private:
  pthread_t id_;
  bool joinable_ = true;
};

class AppVm {
 public:
  AppVm(NativeThread worker, VmCallQueue::Sender calls);
  AppVm(const AppVm&) = delete;
  AppVm& operator=(const AppVm&) = delete;
  // The last holder stops the worker.
  ~AppVm() { shutdown(); }

  // Closes the queue (the worker still answers what is queued) and waits for
  // the thread to end. A poisoned lock skips its step; a second call finds
  // both fields empty.
  void shutdown();

  PoisonMutex<std::optional<NativeThread>> worker;
  PoisonMutex<std::optional<VmCallQueue::Sender>> calls;
};

struct AppVmScript {
  std::string display_path;  // the source path of every message
  std::string source;
  std::string script_dir;  // the compiler's base directory
  std::string root_dir;    // the machine's base directory
};

// Starts the worker and waits, without a limit, for its initialisation:
// the running AppVm, or the Runtime error with the worker's text.
AppResult<std::shared_ptr<AppVm>> start_app_vm(AppVmScript script);

// JSON of a page call to a script value: new containers, members in the
// byte order of their keys, integers past the signed range as Float.
Value json_value_to_value(JsonValue json);

}  // namespace qx
