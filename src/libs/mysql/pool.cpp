/*
 * Keeps MySQL connections open for reuse and holds a registry of pools by DSN. mysql_create_pool
 * searches the registry under its mutex; on a miss it opens a pool with that mutex released, then
 * searches again before storing it. In a pool, acquire hands out a lease, whose destructor passes
 * the connection to give_back, which wakes a waiter. Both methods open, ping and close connections
 * with the pool's mutex released, relying on open_ to keep count of the places taken.
 * mysql_connect bypasses all this and opens a single connection.
 */
#include "libs/mysql/pool.h"

#include <atomic>

#include "io/runtime.h"

namespace qx {

namespace {

// An idle connection older than this is pinged before it is handed out.
constexpr auto kPingAfterIdle = std::chrono::seconds(30);

struct Registry {
  std::mutex mutex;
  MysqlPoolMap map;
};
// Set when registry() first runs, so that mysql_registry_figures can tell whether a registry
// exists without creating one.
std::atomic<Registry*> g_created_registry{nullptr};

Registry& registry() {
  static Registry* r = [] {  // reached from threads that outlive main
    auto* made = new Registry();
    g_created_registry.store(made);
    return made;
  }();
  return *r;
}

std::string pool_failure(const std::string& dsn, std::string error) {
  return "Create MySQL connection pool `" + redact_dsn(dsn) + "` failed: " + mysql_error_with_dsn(dsn, std::move(error));
}

}  // namespace

// Moving a lease leaves both pointers of the source null, so only the final holder gives the
// connection back.
MysqlLease::~MysqlLease() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), !discard_ && conn_->usable());
}

std::shared_ptr<MysqlPool> MysqlPool::create(MysqlOptions options, MysqlPoolSettings settings) {
  return std::shared_ptr<MysqlPool>(new MysqlPool(std::move(options), settings));
}

Result<std::shared_ptr<MysqlPool>> MysqlPool::connect(MysqlOptions options, MysqlPoolSettings settings) {
  std::shared_ptr<MysqlPool> pool = create(std::move(options), settings);
  // With min 0 and max 8 one connection is opened; with min 3 and max 2 the loop stops at two.
  const uint64_t first = settings.min_connections > 0 ? settings.min_connections : 1;
  for (uint64_t i = 0; i < first && i < settings.max_connections; ++i) {
    QX_TRY(conn, MysqlConnection::open(pool->options_, settings.timeouts));
    std::lock_guard lock(pool->mutex_);
    ++pool->open_;
    pool->idle_.push_back(Idle{std::move(conn), Clock::now()});
  }
  return pool;
}

bool MysqlPool::expired(const MysqlConnection& conn, Clock::time_point now) const {
  // Age counts from the opening of the connection, however often it was used. Zero does not mean
  // "no limit" here, as it does for idle_timeout_ms: every connection would count as expired.
  return now - conn.created() >= std::chrono::milliseconds(settings_.lifetime_ms);
}

Result<MysqlLease> MysqlPool::acquire() {
  // Fixed once, so that repeated wake-ups do not lengthen the wait. It bounds only the waiting
  // below, not a ping or an open.
  const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.acquire_timeout_ms);
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = Clock::now();
    // Taking from the back reuses the most recently returned connection, while those at the front
    // age. Idle connections are checked for age only here, when they are popped.
    while (!idle_.empty()) {
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      const bool stale = settings_.idle_timeout_ms > 0 &&
                         now - entry.since >= std::chrono::milliseconds(settings_.idle_timeout_ms);
      if (stale || expired(*entry.conn, now)) {
        --open_;
        lock.unlock();
        entry.conn.reset();
        lock.lock();
        continue;
      }
      if (now - entry.since >= kPingAfterIdle) {
        // The entry has left idle_ but still counts in open_, so its place stays reserved while
        // other threads use the pool. A failed ping frees the place once the lock is held again.
        lock.unlock();
        const bool alive = entry.conn->ping();
        if (alive) return MysqlLease(shared_from_this(), std::move(entry.conn));
        entry.conn.reset();
        lock.lock();
        --open_;
        continue;
      }
      return MysqlLease(shared_from_this(), std::move(entry.conn));
    }
    if (open_ < settings_.max_connections) {
      // The place is claimed before the lock is released, so parallel callers cannot pass the
      // maximum: with max 8 and open_ at 7, one caller opens and the next waits.
      ++open_;
      lock.unlock();
      Result<std::unique_ptr<MysqlConnection>> conn = MysqlConnection::open(options_, settings_.timeouts);
      if (!conn) {
        lock.lock();
        --open_;
        // The failed open gave its place back, so a thread waiting at the maximum may now try its
        // own.
        freed_.notify_one();
        return err(std::move(conn).error());
      }
      return MysqlLease(shared_from_this(), std::move(conn).value());
    }
    // A time-out alone is not a failure: if a connection or a place became free at the last
    // moment, the loop goes round and takes it. Spurious wake-ups also just go round.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline &&
        idle_.empty() && open_ >= settings_.max_connections)
      return err("timed out after " + std::to_string(settings_.acquire_timeout_ms) +
                 " milliseconds waiting for a free connection of the pool (" +
                 std::to_string(settings_.max_connections) + " connections)");
  }
}

// Either outcome helps a waiter, through an idle connection or a free place, hence the single
// notify at the end. The idle time starts at the moment of return.
void MysqlPool::give_back(std::unique_ptr<MysqlConnection> conn, bool reusable) {
  std::unique_lock lock(mutex_);
  if (reusable && !expired(*conn, Clock::now())) {
    idle_.push_back(Idle{std::move(conn), Clock::now()});
  } else {
    --open_;
    lock.unlock();
    conn.reset();
    lock.lock();
  }
  freed_.notify_one();
}

size_t MysqlPool::size() const {
  std::lock_guard lock(mutex_);
  return open_;
}

size_t MysqlPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

size_t prune_idle_mysql_pools(MysqlPoolMap& map, std::chrono::steady_clock::time_point now, uint64_t idle_ttl_ms) {
  if (idle_ttl_ms == 0) return 0;
  size_t removed = 0;
  for (auto it = map.begin(); it != map.end();) {
    // Another thread may have set last_use after this caller read its clock; such an entry counts
    // as idle for zero time.
    const auto idle = now > it->second.last_use ? now - it->second.last_use : std::chrono::steady_clock::duration(0);
    if (idle >= std::chrono::milliseconds(idle_ttl_ms)) {
      // Erasing drops only the registry's reference. Leases hold their own, so a pool with
      // connections still out lives until they end.
      it = map.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

bool evict_oldest_mysql_pool(MysqlPoolMap& map) {
  if (map.empty()) return false;
  auto oldest = map.begin();
  for (auto it = map.begin(); it != map.end(); ++it)
    if (it->second.last_use < oldest->second.last_use) oldest = it;
  map.erase(oldest);
  return true;
}

MysqlTimeouts mysql_timeouts(const MysqlConfig& config) {
  return MysqlTimeouts{config.connect_timeout_ms, config.query_timeout_ms};
}

MysqlPoolSettings mysql_pool_settings(const MysqlConfig& config) {
  // lifetime_ms is not set from the config and keeps its default of 1800000 ms. idle_ttl_ms serves
  // twice, for idle connections here and for whole pools in the registry.
  MysqlPoolSettings s;
  s.max_connections = config.max_connections;
  s.min_connections = config.min_connections;
  s.acquire_timeout_ms = config.connect_timeout_ms;
  s.idle_timeout_ms = config.idle_ttl_ms;
  s.timeouts = mysql_timeouts(config);
  return s;
}

Result<std::shared_ptr<MysqlPool>> mysql_create_pool(const std::string& dsn) {
  QX_TRY(config, mysql_config());
  MysqlStats& stats = mysql_stats();
  if (!config.pool) {
    stats.bypassed.fetch_add(1);
    // Success with a null pointer means pooling is off, so callers must test the pointer as well
    // as the result.
    return std::shared_ptr<MysqlPool>();
  }
  const auto now = std::chrono::steady_clock::now();
  Registry& reg = registry();
  {
    // Pruning comes before the search, so a pool past its idle time is replaced and not revived.
    std::lock_guard lock(reg.mutex);
    stats.evicted.fetch_add(prune_idle_mysql_pools(reg.map, now, config.idle_ttl_ms));
    if (auto it = reg.map.find(dsn); it != reg.map.end()) {
      it->second.last_use = now;
      stats.hits.fetch_add(1);
      return it->second.pool;
    }
    stats.misses.fetch_add(1);
  }
  Result<MysqlOptions> options = parse_mysql_dsn(dsn);
  if (!options) {
    stats.build_failed.fetch_add(1);
    return err(pool_failure(dsn, std::move(options).error()));
  }
  ensure_tls_crypto_provider();
  Result<std::shared_ptr<MysqlPool>> pool = MysqlPool::connect(std::move(options).value(), mysql_pool_settings(config));
  if (!pool) {
    stats.build_failed.fetch_add(1);
    return err(pool_failure(dsn, std::move(pool).error()));
  }
  stats.created.fetch_add(1);
  std::shared_ptr<MysqlPool> dropped;  // released after the lock
  std::lock_guard lock(reg.mutex);
  // Another thread may have stored a pool for this DSN during the connect. Its pool wins and ours
  // is dropped; this call has then counted a miss, a creation and a hit.
  if (auto it = reg.map.find(dsn); it != reg.map.end()) {
    it->second.last_use = now;
    stats.hits.fetch_add(1);
    dropped = std::move(*pool);
    return it->second.pool;
  }
  stats.evicted.fetch_add(prune_idle_mysql_pools(reg.map, now, config.idle_ttl_ms));
  // Makes room for one entry. With a pool_limit of 0 and an empty map nothing is evicted, and the
  // new pool is stored all the same.
  if (reg.map.size() >= config.pool_limit && evict_oldest_mysql_pool(reg.map)) stats.evicted.fetch_add(1);
  reg.map.emplace(dsn, MysqlPoolEntry{*pool, now});
  return *pool;
}

Result<std::unique_ptr<MysqlConnection>> mysql_connect(const std::string& dsn) {
  QX_TRY(config, mysql_config());
  const auto failure = [&](std::string error) {
    return "Failed to connect to MySQL `" + redact_dsn(dsn) + "`: " + mysql_error_with_dsn(dsn, std::move(error));
  };
  Result<MysqlOptions> options = parse_mysql_dsn(dsn);
  if (!options) return err(failure(std::move(options).error()));
  ensure_tls_crypto_provider();
  Result<std::unique_ptr<MysqlConnection>> conn = MysqlConnection::open(*options, mysql_timeouts(config));
  if (!conn) return err(failure(std::move(conn).error()));
  return conn;
}

std::optional<MysqlRegistryFigures> mysql_registry_figures() {
  Registry* created = g_created_registry.load();
  if (!created) return std::nullopt;
  MysqlRegistryFigures f;
  Registry& reg = *created;
  std::lock_guard lock(reg.mutex);
  f.entries = reg.map.size();
  for (const auto& [dsn, entry] : reg.map) {
    // The registry's mutex is held while each pool's is taken; MysqlPool's methods never take them
    // in the reverse order. The two counts are read separately, so a connection may move between
    // them.
    f.connections += entry.pool->size();
    f.idle += entry.pool->idle();
  }
  return f;
}

}  // namespace qx
