#pragma once
// Connection pools (ours, over single client connections) and the
// process-wide registry of pools keyed by DSN, with least-recently-used
// eviction and idle pruning. Everything here blocks: it runs on the
// "qx-mysql" threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/mysql/config.h"
#include "libs/mysql/connection.h"
#include "libs/mysql/dsn.h"
#include "value/result.h"

namespace qx {

struct MysqlPoolSettings {
  uint64_t max_connections = 8;
  uint64_t min_connections = 0;
  uint64_t acquire_timeout_ms = 5000;
  uint64_t idle_timeout_ms = 300000;  // 0: none
  uint64_t lifetime_ms = 1800000;
  MysqlTimeouts timeouts;
};

class MysqlPool;

// A connection taken from a pool; it goes back when the lease ends, unless
// it was marked unusable (then it is closed and its place freed).
class MysqlLease {
 public:
  MysqlLease(std::shared_ptr<MysqlPool> pool, std::unique_ptr<MysqlConnection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  MysqlLease(MysqlLease&&) noexcept = default;
  MysqlLease& operator=(MysqlLease&&) = delete;
  ~MysqlLease();
  MysqlConnection& operator*() const noexcept { return *conn_; }
  MysqlConnection* operator->() const noexcept { return conn_.get(); }
  void discard() noexcept { discard_ = true; }

 private:
  std::shared_ptr<MysqlPool> pool_;
  std::unique_ptr<MysqlConnection> conn_;
  bool discard_ = false;
};

class MysqlPool : public std::enable_shared_from_this<MysqlPool> {
 public:
  using Clock = std::chrono::steady_clock;
  // Builds the pool and opens its first connections (at least one, so that
  // an unreachable server or a refused login fails here).
  static Result<std::shared_ptr<MysqlPool>> connect(MysqlOptions options, MysqlPoolSettings settings);
  // The same without opening any connection yet.
  static std::shared_ptr<MysqlPool> create(MysqlOptions options, MysqlPoolSettings settings);
  // A connection: an idle one (pinged first when it idled long), or a new one
  // while the pool is below its maximum; else waits up to the acquire time-out.
  Result<MysqlLease> acquire();
  size_t size() const;
  size_t idle() const;

 private:
  friend class MysqlLease;
  struct Idle {
    std::unique_ptr<MysqlConnection> conn;
    Clock::time_point since;
  };
  MysqlPool(MysqlOptions options, MysqlPoolSettings settings)
      : options_(std::move(options)), settings_(settings) {}
  void give_back(std::unique_ptr<MysqlConnection> conn, bool reusable);
  bool expired(const MysqlConnection& conn, Clock::time_point now) const;

  const MysqlOptions options_;
  const MysqlPoolSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::deque<Idle> idle_;  // most recently returned last
  size_t open_ = 0;        // idle, leased and being opened
};

// The registry's figures for the statistics; nothing while the registry does
// not exist (it is never created here).
struct MysqlRegistryFigures {
  uint64_t entries = 0, connections = 0, idle = 0;
};
std::optional<MysqlRegistryFigures> mysql_registry_figures();

// The pool of `dsn` from the registry, or a new one (counted); none when
// pooling is off. Errors are the full messages ("Create MySQL connection pool `…` failed: …").
Result<std::shared_ptr<MysqlPool>> mysql_create_pool(const std::string& dsn);
// One connection for one operation: "Failed to connect to MySQL `…`: …".
Result<std::unique_ptr<MysqlConnection>> mysql_connect(const std::string& dsn);

// Pool settings from the process settings.
MysqlPoolSettings mysql_pool_settings(const MysqlConfig& config);
MysqlTimeouts mysql_timeouts(const MysqlConfig& config);

// The registry's map, exposed for the pruning and eviction rules.
struct MysqlPoolEntry {
  std::shared_ptr<MysqlPool> pool;
  std::chrono::steady_clock::time_point last_use;
};
using MysqlPoolMap = std::map<std::string, MysqlPoolEntry, std::less<>>;
// Removes entries unused for `idle_ttl_ms` or longer (none when 0); the number removed.
size_t prune_idle_mysql_pools(MysqlPoolMap& map, std::chrono::steady_clock::time_point now, uint64_t idle_ttl_ms);
// Removes the entry with the oldest last use (the first met on a tie); false when empty.
bool evict_oldest_mysql_pool(MysqlPoolMap& map);

}  // namespace qx
