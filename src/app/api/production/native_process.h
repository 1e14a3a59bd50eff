#pragma once
// A native process started by a page: its shared record (held by the
// production state's map and by its three threads), output capture and stop.
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/poison_mutex.h"
#include "libs/process/process_spawn.h"
#include "value/result.h"

namespace qx {

inline constexpr size_t kNativeProcessLimit = 32;

struct NativeProcess {
  NativeProcess() = default;
  NativeProcess(const NativeProcess&) = delete;
  NativeProcess& operator=(const NativeProcess&) = delete;
  ~NativeProcess();

  std::string id, task_id, identity;
  unsigned __int128 started_at = 0;
  uint32_t pid = 0;
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  uint64_t output_limit = 65536;
  PoisonMutex<std::string> stdout_buffer, stderr_buffer;
  std::atomic<uint64_t> stdout_dropped{0}, stderr_dropped{0};
  PoisonMutex<ChildProcess> child;
  // INT64_MIN while unknown; the exit status, or -1 for a signal.
  std::atomic<int64_t> exit_code{INT64_MIN};
  std::atomic<bool> running{true};
  std::atomic<bool> timed_out{false};
  int pidfd = -1;  // the child's descriptor, for polls outside the handle lock
  // Output sent to the page and not yet run there, in bytes of both streams.
  struct OutputFlow {
    std::mutex mutex;
    std::condition_variable drained;
    uint64_t undelivered = 0;
  };
  std::shared_ptr<OutputFlow> flow = std::make_shared<OutputFlow>();
};

// At most this much of a process's output is on its way to the page at a
// time: past it the readers wait, and the full pipe holds the process back.
inline constexpr uint64_t kProcessOutputInFlight = 262144;

// Keeps the newest bytes: at most `limit` stay in `buffer`, the rest count
// as dropped.
void append_process_output(std::string& buffer, std::string_view chunk, uint64_t limit,
                           std::atomic<uint64_t>& dropped);

// Stops the process once (a later or concurrent call does nothing): its
// whole process group is killed and the leader reaped.
Result<void, std::string> stop_native_process(NativeProcess& record, bool timed_out);

// The record as the page sees it.
JsonValue process_snapshot(NativeProcess& record);

}  // namespace qx
