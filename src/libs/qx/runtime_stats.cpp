/*
 * Builds the nested object that `QX.stats()` returns. runtime_stats_object calls one function per
 * subsystem, and each reads that subsystem's counters, state and settings into a Section and hands
 * back the finished Value. Services are looked up through functions that report absence, so a part
 * not yet started shows as a false flag with zero or configured figures. Invalid settings do not
 * fail the call: the section falls back to default figures, and some sections add the error text
 * under `config_error`. The figures are read one after another, not as one snapshot.
 */
#include "libs/qx/runtime_stats.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/blocking_pool.h"
#include "io/runtime.h"
#include "libs/ffi/ffi_state.h"
#include "libs/mysql/config.h"
#include "libs/mysql/pool.h"
#include "libs/reqwest/http_client.h"
#include "net/config.h"
#include "net/events.h"
#include "net/web_hooks.h"
#include "task/executor.h"
#include "timer/scheduler.h"
#include "timer/started.h"
#include "vm/bytes_codec.h"
#include "vm/compile_cache.h"
#include "vm/permissions.h"
#include "vm/system_info.h"

namespace qx {

namespace {

// One section: keys in insertion order.
class Section {
 public:
  // The adding methods return the section itself so that calls can be chained, and the order of
  // the chain is the order of the keys the script sees. A count above INT64_MAX is held at that
  // maximum.
  Section& count(std::string_view key, uint64_t n) {
    map_.insert(key, Value::integer(n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n)));
    return *this;
  }
  Section& flag(std::string_view key, bool b) {
    map_.insert(key, Value::boolean(b));
    return *this;
  }
  Section& put(std::string_view key, Value v) {
    map_.insert(key, std::move(v));
    return *this;
  }
  // "config_error": the group's error text, or Empty when its settings are valid.
  template <class T>
  Section& config_error(const Result<T>& settings) {
    return put("config_error", settings ? Value() : Value::string(settings.error()));
  }
  // Moves the map out, so this has to be the last call on a section.
  Value done() { return Value::object_from_map(std::move(map_)); }

 private:
  ObjectMap map_;
};

// Keeps the order of `names`; an empty list gives an empty array.
Value names_array(const std::vector<std::string>& names) {
  std::vector<Value> items;
  items.reserve(names.size());
  for (const std::string& n : names) items.push_back(Value::string(n));
  return Value::array(std::move(items));
}

Value io_section() {
  const IoStats& io = io_stats();
  IoConfig config;
  if (Result<IoConfig> read = io_config()) {
    config = *read;
  } else {
    // Used when the settings cannot be read. The processor count, held between 1 and 64, stands
    // for both kinds of workers: 8 processors give 8 and 8, and 128 give 64 and 64.
    const uint64_t cpus = std::clamp<uint64_t>(available_processors(), 1, 64);
    config = IoConfig{cpus, cpus, 256, 30000, 1000};
  }
  // Read without creating the pool: statistics never start a service.
  BlockingPool* pool = blocking_pool_if_started();
  // Takes the place of the figures of a pool that does not exist, so that one chain serves both
  // cases. It is static because `blocking` is a reference and needs an object that outlives the
  // choice.
  static const BlockingPoolStats kNotStarted;
  const BlockingPoolStats& blocking = pool ? pool->stats() : kNotStarted;
  return Section()
      .flag("async_runtime_started", io_runtime_started())
      .count("async_active", io.async_active.load())
      .count("async_completed", io.async_completed.load())
      .count("async_failed", io.async_failed.load())
      .count("async_timeouts", io.async_timeouts.load())
      .count("async_rejected", io.async_rejected.load())
      .flag("blocking_pool_started", pool != nullptr)
      .count("blocking_queued", blocking.queued.load())
      .count("blocking_running", blocking.running.load())
      .count("blocking_completed", blocking.completed.load())
      .count("blocking_rejected", blocking.rejected.load())
      .count("blocking_timeouts", blocking.timeouts.load())
      .flag("blocking_shutdown", blocking.shutdown.load())
      .put("config", Section()
                         .count("async_workers", config.workers)
                         .count("blocking_workers", config.blocking_workers)
                         .count("blocking_queue_limit", config.blocking_queue)
                         .count("default_timeout_ms", config.timeout_ms)
                         .count("shutdown_timeout_ms", config.shutdown_timeout_ms)
                         .done())
      .done();
}

// The counters and the two settings are read whether or not the executor exists; only
// `executor_started` tells an idle executor from one that was never made.
Value task_section() {
  const TaskCounters& c = task_counters();
  return Section()
      .flag("executor_started", task_executor_if_started() != nullptr)
      .count("queue_limit", env_task_queue())
      .count("workers", env_task_workers())
      .count("queued", c.queued.load())
      .count("running", c.running.load())
      .count("completed", c.completed.load())
      .count("rejected", c.rejected.load())
      .done();
}

// The pointer is fetched once and used for the whole section, so the flag and the figures agree on
// whether there is a scheduler. A running scheduler reports its own limit, and the setting is
// shown only while there is none.
Value timer_section() {
  TimerScheduler* scheduler = timer_state_if_started();
  return Section()
      .flag("runtime_started", scheduler != nullptr)
      .count("active", scheduler ? scheduler->live_count() : 0)
      .count("queued", scheduler ? scheduler->heap_size() : 0)
      .count("limit", scheduler ? scheduler->limit() : env_timer_limit())
      .count("event_queue_limit", env_timer_event_queue())
      .done();
}

Value net_section() {
  const Result<NetConfig>& read = net_config();
  // The settings are copied so that the same variable can hold either the valid values or the
  // fallback ones. This section shows no `config_error`.
  const NetConfig config = read ? *read : NetConfig{4096, 4096, 1048576, 1024, 0};
  // Holding nothing differs from holding zero: nothing means the event services were never
  // created, zero that none is left.
  const std::optional<uint64_t> event_services = net_event_services_if_created();
  const WebServiceHooks& web = web_service_hooks();
  // The hook is a function pointer that may be null; without it there are no web services to
  // count.
  const uint64_t web_services = web.service_count ? web.service_count() : 0;
  const NetEventQueue* queue = net_event_queue_if_created();
  // A running I/O runtime alone is not enough, since other parts use it too. Event services that
  // were created count as started even at zero, while web services count only when at least one
  // exists.
  return Section()
      .flag("runtime_started", io_runtime_started() && (event_services || web_services > 0))
      .count("web_services", web_services)
      .count("event_services", event_services.value_or(0))
      .flag("event_queue_bounded", true)
      .count("event_queue_limit", queue ? queue->capacity : config.event_queue)
      .count("event_queue_queued", queue ? queue->queued.load() : 0)
      .count("event_queue_sent", queue ? queue->sent.load() : 0)
      .count("event_queue_rejected", queue ? queue->rejected.load() : 0)
      .count("connection_limit", config.connection_limit)
      .count("message_limit", config.message_limit)
      .count("write_queue_limit", config.write_queue)
      .count("idle_ttl_ms", config.idle_ttl_ms)
      .done();
}

// The counters are read even when no pool exists. The size is asked only of an existing pool, and
// if that fails `entries` stays 0 and the statistics go on.
Value http_section() {
  const HttpClientPool& pool = http_client_pool();
  const HttpClientCounters c = pool.counters();
  const bool started = pool.exists();
  uint64_t entries = 0;
  if (started)
    if (Result<size_t> size = pool.size()) entries = *size;
  const Result<HttpClientConfig>& read = http_client_config();
  // With invalid settings the defaults are shown, and `config_error` below tells the script that
  // they are not the configured values.
  const HttpClientConfig config = read ? *read : HttpClientConfig{};
  return Section()
      .flag("pool_started", started)
      .count("entries", entries)
      .count("hits", c.hits)
      .count("misses", c.misses)
      .count("created", c.created)
      .count("evicted", c.evicted)
      .count("bypassed", c.bypassed)
      .count("build_failed", c.build_failed)
      .count("slow_calls", c.slow_calls)
      .put("config", Section()
                         .flag("enabled", config.enabled)
                         .count("pool_limit", config.pool_limit)
                         .count("idle_ttl_ms", config.idle_ttl_ms)
                         .count("slow_ms", config.slow_ms)
                         .config_error(read)
                         .done())
      .done();
}

// `pool_started` tells whether a registry exists, while `enabled` in the config part is only the
// setting, so a pool can be enabled and not yet started. Without a registry the entry and
// connection figures come from a default object, but the hit, slow-call and transaction counters
// are still read from the shared statistics.
Value mysql_section() {
  const std::optional<MysqlRegistryFigures> registry = mysql_registry_figures();
  const MysqlRegistryFigures figures = registry.value_or(MysqlRegistryFigures{});
  const MysqlStats& s = mysql_stats();
  const Result<MysqlConfig> read = mysql_config();
  const MysqlConfig config = read ? *read : MysqlConfig{};
  return Section()
      .flag("pool_started", registry.has_value())
      .count("entries", figures.entries)
      .count("connections", figures.connections)
      .count("idle_connections", figures.idle)
      .count("hits", s.hits.load())
      .count("misses", s.misses.load())
      .count("created", s.created.load())
      .count("evicted", s.evicted.load())
      .count("bypassed", s.bypassed.load())
      .count("build_failed", s.build_failed.load())
      .count("slow_calls", s.slow_calls.load())
      .count("transactions_active", s.transactions_active.load())
      .count("transactions_started", s.transactions_started.load())
      .count("transactions_committed", s.transactions_committed.load())
      .count("transactions_rolled_back", s.transactions_rolled_back.load())
      .count("transactions_closed", s.transactions_closed.load())
      .count("transactions_failed", s.transactions_failed.load())
      .put("config", Section()
                         .flag("enabled", config.pool)
                         .count("pool_limit", config.pool_limit)
                         .count("min_connections", config.min_connections)
                         .count("max_connections", config.max_connections)
                         .count("idle_ttl_ms", config.idle_ttl_ms)
                         .count("connect_timeout_ms", config.connect_timeout_ms)
                         .count("query_timeout_ms", config.query_timeout_ms)
                         .count("slow_ms", config.slow_ms)
                         .config_error(read)
                         .done())
      .done();
}

// The limit is itself a setting that can fail to parse; then the built-in default is shown next to
// the error text.
Value bytes_section() {
  const Result<uint64_t> limit = bytes_limit();
  return Section().count("limit", limit ? *limit : kBytesLimitDefault).config_error(limit).done();
}

// The counts come as one copied struct, so no loads are needed here. `enabled` is a constant.
Value ffi_section() {
  const FfiCounts c = ffi_counts();
  return Section()
      .flag("enabled", true)
      .count("open_libraries", c.open_libraries)
      .count("buffers", c.buffers)
      .count("buffer_bytes", c.buffer_bytes)
      .done();
}

// The calling thread's caches.
Value cache_section() {
  const CompiledFileCache& files = CompiledFileCache::for_thread();
  const TemplateFragmentCache& fragments = TemplateFragmentCache::for_thread();
  const CacheStats& s = CacheStats::for_thread();
  return Section()
      .count("compiled_file_entries", files.entry_count())
      .count("compiled_file_limit", CompiledFileCache::kMaxEntries)
      .count("compiled_file_bytes", files.total_bytes())
      .count("compiled_file_bytes_limit", CompiledFileCache::kMaxBytes)
      .count("compiled_file_hits", s.compiled_file_hits)
      .count("compiled_file_misses", s.compiled_file_misses)
      .count("compiled_file_invalidations", s.compiled_file_invalidations)
      .count("compiled_file_evictions", s.compiled_file_evictions)
      .count("compiled_file_fingerprint_checks", s.compiled_file_fingerprint_checks)
      .count("template_fragment_entries", fragments.entry_count())
      .count("template_fragment_limit", TemplateFragmentCache::kMaxEntries)
      .count("template_fragment_bytes", fragments.total_bytes())
      .count("template_fragment_bytes_limit", TemplateFragmentCache::kMaxBytes)
      .count("template_fragment_hits", s.template_fragment_hits)
      .count("template_fragment_misses", s.template_fragment_misses)
      .count("template_fragment_evictions", s.template_fragment_evictions)
      .count("template_fragment_bypassed", s.template_fragment_bypassed)
      .count("template_fragment_max_code_bytes", TemplateFragmentCache::kMaxCodeBytes)
      .done();
}

// The masks chosen here only feed the display. With invalid settings all capabilities are listed
// as allowed and none as denied, `allow_configured` is false and `config_error` holds the reason.
Value permission_section() {
  const PermissionSet& set = init_permissions();
  // While the settings are invalid the object shows the open set.
  const bool invalid = set.has_error();
  const uint16_t allow = invalid ? Capability::kAllMask : set.allow_mask();
  const uint16_t deny = invalid ? 0 : set.deny_mask();
  // `allowed` is what remains of `allow` after `deny`, so a denial wins: allow 0111 and deny 0010
  // leave 0101. The cast is needed because ~ widens the mask to int and sets the bits above the
  // sixteenth.
  return Section()
      .count("denied", permission_denial_count())
      .put("config", Section()
                         .flag("allow_configured", !invalid && set.allow_configured())
                         .put("allow", names_array(PermissionSet::names(allow)))
                         .put("deny", names_array(PermissionSet::names(deny)))
                         .put("allowed", names_array(PermissionSet::names(allow & static_cast<uint16_t>(~deny))))
                         .put("config_error", invalid ? Value::string(set.error()) : Value())
                         .done())
      .done();
}

}  // namespace

// The sections are built in the order of the chain, each at its own moment, so figures from two
// sections may not match exactly while work goes on. A start time later than the present clock
// gives an uptime of 0, because the unsigned difference would otherwise wrap to a huge number.
Value runtime_stats_object() {
  const uint64_t start = process_start_time();
  const uint64_t now = unix_time_secs();
  return Section()
      .count("uptime", now > start ? now - start : 0)
      .count("threads", available_threads())
      .count("start_time", start)
      .put("io", io_section())
      .put("task", task_section())
      .put("timer", timer_section())
      .put("net", net_section())
      .put("http", http_section())
      .put("mysql", mysql_section())
      .put("bytes", bytes_section())
      .put("ffi", ffi_section())
      .put("cache", cache_section())
      .put("permission", permission_section())
      .done();
}

}  // namespace qx
