#include "libs/mysql/config.h"

#include <cctype>
#include <string_view>

#include "io/io_config.h"
#include "task/env_overrides.h"
#include "value/utf8.h"

namespace qx {

namespace {

using Lookup = std::function<std::optional<std::string>(const char*)>;

Result<uint64_t> u64_range(const Lookup& lookup, const char* name, uint64_t fallback, uint64_t lo, uint64_t hi) {
  const std::optional<std::string> text = lookup(name);
  if (!text) return fallback;
  const std::optional<uint64_t> n = parse_unsigned_setting(*text);
  if (!n || *n < lo || *n > hi)
    return err(std::string(name) + " must be an integer between " + std::to_string(lo) + " and " + std::to_string(hi));
  return *n;
}

Result<uint64_t> u64_min0(const Lookup& lookup, const char* name, uint64_t fallback) {
  const std::optional<std::string> text = lookup(name);
  if (!text) return fallback;
  const std::optional<uint64_t> n = parse_unsigned_setting(*text);
  if (!n) return err(std::string(name) + " must be an integer not less than 0");
  return *n;
}

Result<bool> flag(const Lookup& lookup, const char* name, bool fallback) {
  const std::optional<std::string> text = lookup(name);
  if (!text) return fallback;
  std::string word(trim_unicode_space(*text));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return err(std::string(name) + " must be true/false or 1/0");
}

}  // namespace

Result<MysqlConfig> read_mysql_config(const Lookup& lookup) {
  MysqlConfig c;
  QX_TRY(min, u64_range(lookup, "QX_MYSQL_POOL_MIN_CONNECTIONS", 0, 0, 1024));
  QX_TRY(max, u64_range(lookup, "QX_MYSQL_POOL_MAX_CONNECTIONS", 8, 1, 1024));
  if (min > max) return err(std::string("QX_MYSQL_POOL_MIN_CONNECTIONS cannot be greater than QX_MYSQL_POOL_MAX_CONNECTIONS"));
  QX_TRY(pool, flag(lookup, "QX_MYSQL_POOL", true));
  QX_TRY(limit, u64_range(lookup, "QX_MYSQL_POOL_LIMIT", 16, 1, 256));
  QX_TRY(idle, u64_min0(lookup, "QX_MYSQL_POOL_IDLE_TTL_MS", 300000));
  QX_TRY(connect, u64_min0(lookup, "QX_MYSQL_CONNECT_TIMEOUT_MS", 5000));
  QX_TRY(query, u64_min0(lookup, "QX_MYSQL_QUERY_TIMEOUT_MS", 30000));
  QX_TRY(slow, u64_min0(lookup, "QX_MYSQL_SLOW_MS", 0));
  c.min_connections = min;
  c.max_connections = max;
  c.pool = pool;
  c.pool_limit = limit;
  c.idle_ttl_ms = idle;
  c.connect_timeout_ms = connect;
  c.query_timeout_ms = query;
  c.slow_ms = slow;
  return c;
}

Result<MysqlConfig> mysql_config() {
  static const Result<MysqlConfig> config = read_mysql_config([](const char* name) { return get_env_var(name); });
  return config;
}

MysqlStats& mysql_stats() noexcept {
  static MysqlStats stats;
  return stats;
}

}  // namespace qx
