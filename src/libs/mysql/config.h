#pragma once
// The process-wide MySQL settings, read once from the environment, and the
// counters that the runtime statistics show under "mysql".
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "value/result.h"

namespace qx {

struct MysqlConfig {
  uint64_t pool_limit = 16;
  uint64_t min_connections = 0;
  uint64_t max_connections = 8;
  uint64_t idle_ttl_ms = 300000;
  uint64_t connect_timeout_ms = 5000;
  uint64_t query_timeout_ms = 30000;
  uint64_t slow_ms = 0;
  bool pool = true;
};

// Reads the settings through `lookup` (a variable's text, or nothing when it
// is unset or not UTF-8); the first bad one is the error.
Result<MysqlConfig> read_mysql_config(const std::function<std::optional<std::string>(const char*)>& lookup);
// The settings of the process (read on the first call) or their error text.
Result<MysqlConfig> mysql_config();

struct MysqlStats {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> created{0};
  std::atomic<uint64_t> evicted{0};
  std::atomic<uint64_t> bypassed{0};
  std::atomic<uint64_t> build_failed{0};
  std::atomic<uint64_t> slow_calls{0};
  std::atomic<uint64_t> transactions_started{0};
  std::atomic<uint64_t> transactions_active{0};
  std::atomic<uint64_t> transactions_committed{0};
  std::atomic<uint64_t> transactions_rolled_back{0};
  std::atomic<uint64_t> transactions_closed{0};
  std::atomic<uint64_t> transactions_failed{0};
};
MysqlStats& mysql_stats() noexcept;

}  // namespace qx
