#pragma once
// The shape shared by the process-wide socket tables (TCP, WebSocket): the
// servers' closed flags and the open connections, each under ids of its own
// series, behind one mutex that is held only for map access.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "value/result.h"

namespace qx {

using ClosedFlag = std::shared_ptr<std::atomic<bool>>;

template <class Entry>
class SocketTable {
 public:
  // `subject` names the table in the limit message ("TCP", "WebSocket").
  explicit SocketTable(std::string subject) : subject_(std::move(subject)) {}

  // Connection id, or "{subject} connection limit of {} has been reached".
  Result<uint64_t> insert(Entry entry, uint64_t limit) {
    std::lock_guard lock(mutex_);
    if (connections_.size() >= limit)
      return err(subject_ + " connection limit of " + std::to_string(limit) + " has been reached");
    const uint64_t id = next_connection_id_;
    connections_.insert_or_assign(id, std::move(entry));
    if (next_connection_id_ != UINT64_MAX) ++next_connection_id_;
    return id;
  }
  void remove(uint64_t connection_id) { take(connection_id); }
  // The entry taken out of the table, if it was there; dropped by the caller
  // outside the lock.
  std::optional<Entry> take(uint64_t connection_id) {
    std::optional<Entry> out;
    {
      std::lock_guard lock(mutex_);
      auto it = connections_.find(connection_id);
      if (it == connections_.end()) return out;
      out.emplace(std::move(it->second));
      connections_.erase(it);
    }
    return out;
  }
  std::optional<Entry> find(uint64_t connection_id) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connection_id);
    if (it == connections_.end()) return std::nullopt;
    return it->second;
  }
  uint64_t add_server(ClosedFlag closed) {
    std::lock_guard lock(mutex_);
    const uint64_t id = next_server_id_;
    servers_.insert_or_assign(id, std::move(closed));
    if (next_server_id_ != UINT64_MAX) ++next_server_id_;
    return id;
  }
  void remove_server(uint64_t server_id) {
    std::lock_guard lock(mutex_);
    servers_.erase(server_id);
  }
  // Sets the server's closed flag; false when it is gone already.
  bool close_server(uint64_t server_id) {
    std::lock_guard lock(mutex_);
    auto it = servers_.find(server_id);
    if (it == servers_.end()) return false;
    it->second->store(true);
    return true;
  }
  size_t connection_count() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

 private:
  const std::string subject_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, ClosedFlag> servers_;
  std::unordered_map<uint64_t, Entry> connections_;
  uint64_t next_server_id_ = 1;
  uint64_t next_connection_id_ = 1;
};

}  // namespace qx
