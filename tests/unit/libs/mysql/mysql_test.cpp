// The MySQL module's server-free parts: settings, DSNs and redaction, the
// set-up statement's checks, SQL rendering, argument conversion, type
// names, formats, the registry's pruning and eviction, and the checks the
// methods make before any database work. The server tests are
// tests/mysql/run-mysql-tests.
#include <gtest/gtest.h>

#include <mysql.h>

#include <cmath>
#include <limits>
#include <map>

#include "libs/library_test.h"
#include "libs/mysql/column_read.h"
#include "libs/mysql/config.h"
#include "libs/mysql/dsn.h"
#include "libs/mysql/pool.h"
#include "libs/mysql/rows.h"
#include "libs/mysql/statement.h"

namespace qx {
namespace {

std::string config_text(const std::map<std::string, std::string>& env) {
  Result<MysqlConfig> c = read_mysql_config([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  if (!c) return "ERROR: " + c.error();
  return std::to_string(c->pool_limit) + " " + std::to_string(c->min_connections) + " " +
         std::to_string(c->max_connections) + " " + std::to_string(c->idle_ttl_ms) + " " +
         std::to_string(c->connect_timeout_ms) + " " + std::to_string(c->query_timeout_ms) + " " +
         std::to_string(c->slow_ms) + (c->pool ? " pool" : " nopool");
}

TEST(MysqlConfig, SettingsAndTheirRefusals) {
  const struct {
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {{}, "16 0 8 300000 5000 30000 0 pool"},
      {{{"QX_MYSQL_POOL_MIN_CONNECTIONS", "9"}},
       "ERROR: QX_MYSQL_POOL_MIN_CONNECTIONS cannot be greater than QX_MYSQL_POOL_MAX_CONNECTIONS"},
      {{{"QX_MYSQL_POOL_MIN_CONNECTIONS", "9"}, {"QX_MYSQL_POOL_MAX_CONNECTIONS", "9"}}, "16 9 9 300000 5000 30000 0 pool"},
      {{{"QX_MYSQL_POOL_MAX_CONNECTIONS", "0"}}, "ERROR: QX_MYSQL_POOL_MAX_CONNECTIONS must be an integer between 1 and 1024"},
      {{{"QX_MYSQL_POOL", "  YES "}}, "16 0 8 300000 5000 30000 0 pool"},
      {{{"QX_MYSQL_POOL", "Off"}}, "16 0 8 300000 5000 30000 0 nopool"},
      {{{"QX_MYSQL_POOL", "2"}}, "ERROR: QX_MYSQL_POOL must be true/false or 1/0"},
      {{{"QX_MYSQL_POOL_LIMIT", "0"}}, "ERROR: QX_MYSQL_POOL_LIMIT must be an integer between 1 and 256"},
      {{{"QX_MYSQL_POOL_LIMIT", "257"}}, "ERROR: QX_MYSQL_POOL_LIMIT must be an integer between 1 and 256"},
      {{{"QX_MYSQL_POOL_LIMIT", "+16"}, {"QX_MYSQL_POOL_IDLE_TTL_MS", "0"}}, "16 0 8 0 5000 30000 0 pool"},
      {{{"QX_MYSQL_SLOW_MS", "-5"}}, "ERROR: QX_MYSQL_SLOW_MS must be an integer not less than 0"},
      {{{"QX_MYSQL_QUERY_TIMEOUT_MS", "300"}, {"QX_MYSQL_CONNECT_TIMEOUT_MS", "abc"}},
       "ERROR: QX_MYSQL_CONNECT_TIMEOUT_MS must be an integer not less than 0"},
      // The order of the checks: min/max before the flag before the limit.
      {{{"QX_MYSQL_POOL", "maybe"}, {"QX_MYSQL_POOL_LIMIT", "0"}}, "ERROR: QX_MYSQL_POOL must be true/false or 1/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_text(c.env), c.expected);
}

std::string options_text(std::string_view dsn) {
  Result<MysqlOptions> o = parse_mysql_dsn(dsn);
  if (!o) return "ERROR: " + o.error();
  return o->user + "|" + o->password + "|" + o->host + "|" + std::to_string(o->port) + "|" + o->database + "|" +
         std::to_string(static_cast<int>(o->ssl_mode)) + "|" + o->ssl_ca + "|" + o->charset + "|" + o->collation +
         "|" + o->time_zone + "|" + o->socket + "|" + std::to_string(o->statement_cache_capacity);
}

TEST(MysqlDsn, OptionsInBothSpellingsAndRefusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"mysql://localhost", "root||localhost|3306||1||utf8mb4||+00:00||100"},
      {"mysql://qx:s%40cret@127.0.0.1:3307/qx_test", "qx|s@cret|127.0.0.1|3307|qx_test|1||utf8mb4||+00:00||100"},
      {"mysql://u@[::1]:3306/db", "u||::1|3306|db|1||utf8mb4||+00:00||100"},
      {"mysql://u@h/db?ssl-mode=verify_ca&ssl-ca=/ca.pem&charset=latin1&collation=latin1_bin&time-zone=Europe/Berlin"
       "&socket=/tmp/s.sock&statement-cache-capacity=0",
       "u||h|3306|db|3|/ca.pem|latin1|latin1_bin|Europe/Berlin|/tmp/s.sock|0"},
      {"mysql://u@h/db?sslmode=disabled&sslca=/x&timezone=-05:00", "u||h|3306|db|0|/x|utf8mb4||-05:00||100"},
      {"mysql://u@h/db?sslmode=verify_identity&sslcert=/c&sslkey=/k", "u||h|3306|db|4||utf8mb4||+00:00||100"},
      {"mysql://u@h/db?ssl-mode=sometimes", "ERROR: unknown ssl-mode `sometimes` (expected disabled, preferred, "
                                             "required, verify_ca or verify_identity)"},
      {"mysql://u@h/db?pool=1", "ERROR: unknown DSN option `pool`"},
      {"mysql://u@h/db?statement-cache-capacity=many", "ERROR: statement-cache-capacity must be an unsigned integer"},
      {"postgres://u@h/db", "ERROR: the DSN scheme must be mysql, not `postgres`"},
      {"not a url", "ERROR: invalid DSN: missing scheme"},
  };
  for (const auto& [dsn, expected] : cases) EXPECT_EQ(options_text(dsn), expected) << dsn;
}

TEST(MysqlDsn, SetupStatementAndTheChecksOfItsOptions) {
  MysqlOptions o;
  EXPECT_EQ(*mysql_setup_statement(o),
            "SET sql_mode=(SELECT CONCAT(@@sql_mode, ',PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION')),time_zone='+00:00',"
            "NAMES utf8mb4;");
  o.collation = "utf8mb4_bin";
  o.time_zone = "America/Argentina/Buenos_Aires";
  EXPECT_EQ(*mysql_setup_statement(o),
            "SET sql_mode=(SELECT CONCAT(@@sql_mode, ',PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION')),"
            "time_zone='America/Argentina/Buenos_Aires',NAMES utf8mb4 COLLATE utf8mb4_bin;");
  // DSN texts written into SQL: anything outside the allowed forms is refused.
  const struct {
    std::string charset, collation, zone;
    bool ok;
  } cases[] = {
      {"utf8mb4", "", "+05:30", true},         {"utf8mb4", "", "Etc/GMT+3", true},
      {"utf8mb4", "", "-12:00", true},         {"utf8mb4; DROP TABLE t", "", "+00:00", false},
      {"", "", "+00:00", false},               {"utf8mb4", "x' OR '1", "+00:00", false},
      {"utf8mb4", "", "+00:00'; --", false},   {"utf8mb4", "", "", false},
      {"utf8mb4", "", "Europe/Berlin'", false}, {"latin1", "latin1_swedish_ci", "SYSTEM", true},
  };
  for (const auto& c : cases) {
    MysqlOptions x;
    x.charset = c.charset;
    x.collation = c.collation;
    x.time_zone = c.zone;
    EXPECT_EQ(mysql_setup_statement(x).ok(), c.ok) << c.charset << " " << c.collation << " " << c.zone;
  }
}

TEST(MysqlDsn, RedactionNeverShowsThePassword) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"mysql://qx:secret@127.0.0.1:3306/qx_test", "mysql://qx:***@127.0.0.1:3306/qx_test"},
      {"mysql://qx@127.0.0.1/qx_test?charset=utf8mb4", "mysql://qx@127.0.0.1/qx_test?charset=utf8mb4"},
      {"MYSQL://qx:p%20w@HOST/db", "mysql://qx:***@HOST/db"},
      {"no url at all", "<invalid-dsn>"},
  };
  for (const auto& [dsn, expected] : cases) EXPECT_EQ(redact_dsn(dsn), expected);
  const std::string dsn = "mysql://qx:secret@h/db";
  EXPECT_EQ(mysql_error_with_dsn(dsn, "cannot reach " + dsn + " (again " + dsn + ")"),
            "cannot reach mysql://qx:***@h/db (again mysql://qx:***@h/db)");
  EXPECT_EQ(mysql_error_with_dsn(dsn, "Access denied"), "Access denied");
}

TEST(MysqlStatement, RenderingForDisplay) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::string_view sql;
    std::vector<Value> binds;
    std::string_view expected;
  } cases[] = {
      {"SELECT ?, '?'", {Value::integer(5)}, "SELECT 5, '?'"},
      {"SELECT ?", {Value::string("a'b")}, "SELECT 'a''b'"},
      {"SELECT ?", {Value::string("a\\b")}, "SELECT 'a\\\\b'"},
      {"SELECT \"?\", 'it\\'s ?', ?", {Value::floating(1.5)}, "SELECT \"?\", 'it\\'s ?', 1.5"},
      {"SELECT ?", {Value::floating(nan)}, "SELECT NULL"},
      {"SELECT ?, ?", {Value::floating(3.0), Value::floating(0.1)}, "SELECT 3, 0.1"},
      {"SELECT ?", {Value::floating(1e21)}, "SELECT 1000000000000000000000"},
      {"SELECT ?, ?", {Value::boolean(true), Value::null()}, "SELECT 1, NULL"},
      {"SELECT ?", {Value::integer(1), Value::integer(2), Value::integer(3)}, "SELECT 1 /* extra binds: 2 */"},
      {"SELECT ?, ?, ?", {Value::integer(-7)}, "SELECT -7, ?, ?"},
      {"SELECT ?", {Value()}, "SELECT ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql_sql_with_binds(c.sql, mysql_params(c.binds)), c.expected) << c.sql;
}

TEST(MysqlStatement, ValuesBecomeArguments) {
  ObjectMap map;
  map.insert("a", Value::array({Value::integer(1), Value::string("x")}));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(std::get<std::string>(value_to_mysql_param(Value::object_from_map(std::move(map)))), "{\"a\":[1,\"x\"]}");
  EXPECT_TRUE(std::holds_alternative<MysqlNull>(value_to_mysql_param(Value::floating(inf))));
  EXPECT_TRUE(std::holds_alternative<MysqlNull>(value_to_mysql_param(Value::null())));
  EXPECT_EQ(std::get<std::string>(value_to_mysql_param(Value())), "");
  EXPECT_EQ(std::get<int64_t>(value_to_mysql_param(Value::integer(-3))), -3);
  EXPECT_EQ(std::get<bool>(value_to_mysql_param(Value::boolean(true))), true);
  EXPECT_EQ(std::get<double>(value_to_mysql_param(Value::floating(2.5))), 2.5);
  EXPECT_EQ(std::get<std::string>(value_to_mysql_param(Value::bytes({0xab, 0x01}))), "ab01");
}

TEST(MysqlRows, TypeNamesFromTheClientsFields) {
  const struct {
    int type;
    unsigned flags;
    unsigned long length;
    unsigned charset;
    bool json;
    std::string_view expected;
  } cases[] = {
      {MYSQL_TYPE_TINY, 0, 1, 63, false, "BOOLEAN"},
      {MYSQL_TYPE_TINY, UNSIGNED_FLAG, 1, 63, false, "BOOLEAN"},
      {MYSQL_TYPE_TINY, 0, 4, 63, false, "TINYINT"},
      {MYSQL_TYPE_TINY, UNSIGNED_FLAG, 3, 63, false, "TINYINT UNSIGNED"},
      {MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20, 63, false, "BIGINT UNSIGNED"},
      {MYSQL_TYPE_LONG, 0, 1, 63, false, "INT"},
      {MYSQL_TYPE_INT24, 0, 9, 63, false, "MEDIUMINT"},
      {MYSQL_TYPE_NEWDECIMAL, 0, 12, 63, false, "DECIMAL"},
      {MYSQL_TYPE_BIT, UNSIGNED_FLAG, 8, 63, false, "BIT"},
      {MYSQL_TYPE_VAR_STRING, 0, 40, 63, false, "VARBINARY"},
      {MYSQL_TYPE_VAR_STRING, 0, 40, 45, false, "VARCHAR"},
      {MYSQL_TYPE_STRING, 0, 4, 63, false, "BINARY"},
      {MYSQL_TYPE_STRING, ENUM_FLAG, 4, 45, false, "ENUM"},
      {MYSQL_TYPE_BLOB, 0, 65535, 63, false, "BLOB"},
      {MYSQL_TYPE_BLOB, 0, 4294967295ul, 63, false, "LONGBLOB"},
      {MYSQL_TYPE_BLOB, 0, 255, 45, false, "TINYTEXT"},
      {MYSQL_TYPE_BLOB, 0, 4294967295ul, 45, true, "JSON"},
      {MYSQL_TYPE_DATETIME, 0, 23, 63, false, "DATETIME"},
      {MYSQL_TYPE_TIMESTAMP, 0, 19, 63, false, "TIMESTAMP"},
      {MYSQL_TYPE_YEAR, UNSIGNED_FLAG, 4, 63, false, "YEAR"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mysql_type_name(MysqlFieldInfo{c.type, c.flags, c.length, c.charset, c.json}), c.expected) << c.expected;
}

TEST(MysqlRows, ClockFractionsAndCounts) {
  EXPECT_EQ(mysql_format_clock(3, 4, 5, 0), "03:04:05");
  EXPECT_EQ(mysql_format_clock(3, 4, 5, 120000), "03:04:05.120");
  EXPECT_EQ(mysql_format_clock(23, 59, 59, 999999), "23:59:59.999999");
  EXPECT_EQ(mysql_format_clock(0, 0, 0, 1000), "00:00:00.001");
  EXPECT_EQ(mysql_format_date(24, 1, 2), "0024-01-02");
  EXPECT_EQ(mysql_u64_value(9223372036854775807ull).as_int(), INT64_MAX);
  EXPECT_EQ(mysql_u64_value(18446744073709551615ull).to_string(), "18446744073709551615");
  EXPECT_EQ(mysql_column_error(0, "TIME", "negative"), "Failed to read MySQL column 1 (TIME): negative");
}

// The client hands over a rogue server's date and time numbers unchecked.
TEST(MysqlRows, DatesAndTimesOutOfRangeAreColumnErrors) {
  struct Case {
    const char* type;
    MYSQL_TIME time;
    const char* expected;  // the cell's text, or "ERROR: " and the error
  };
  const auto at = [](unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned long us) {
    MYSQL_TIME t{};
    t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s, t.second_part = us;
    return t;
  };
  const Case cases[] = {
      {"DATETIME", at(2024, 1, 2, 3, 4, 5, 120000), "2024-01-02 03:04:05.120"},
      {"DATETIME", at(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31 23:59:59.999999"},
      {"DATETIME", at(2024, 1, 2, 3, 255, 5, 0), "ERROR: the time 03:255:05 is out of range"},
      {"DATETIME", at(2024, 1, 2, 24, 0, 0, 0), "ERROR: the time 24:00:00 is out of range"},
      {"TIMESTAMP", at(2024, 1, 2, 3, 4, 60, 0), "ERROR: the time 03:04:60 is out of range"},
      {"DATETIME", at(2024, 1, 2, 3, 4, 5, 4000000000), "ERROR: the time 03:04:05.4000000 is out of range"},
      {"DATETIME", at(12024, 1, 2, 3, 4, 5, 0), "ERROR: the date 12024-01-02 is out of range"},
      {"DATE", at(65535, 1, 2, 0, 0, 0, 0), "ERROR: the date 65535-01-02 is out of range"},
      {"DATE", at(0, 1, 1, 0, 0, 0, 0), "0000-01-01"},
      {"TIME", at(0, 0, 0, 3, 4, 99, 0), "ERROR: the time 03:04:99 is out of range"},
      {"TIME", at(0, 0, 0, 23, 59, 59, 1000), "23:59:59.001"},
  };
  for (const Case& c : cases) {
    MysqlColumnSlot slot;
    slot.type = c.type;
    slot.read = mysql_column_read(slot.type);
    slot.time = c.time;
    MysqlRows rows;
    Result<void> ok = mysql_decode_cell(slot, {}, rows);
    const std::string got = ok ? std::string(rows.text_of(rows.cells.at(0))) : "ERROR: " + ok.error();
    EXPECT_EQ(got, c.expected) << c.type;
    EXPECT_EQ(rows.cells.size(), ok ? 1u : 0u) << c.type;
  }
}

TEST(MysqlRows, RowsBecomeObjectsAndARepeatedNameKeepsItsPlace) {
  using Tag = MysqlCell::Tag;
  MysqlRows rows;
  rows.names = {"id", "j", "id", "t"};
  rows.add_number(Tag::Int, 1);
  rows.add_text(Tag::Json, "{\"a\":[1,2]}");
  rows.add_unsigned(18446744073709551615ull);
  rows.add_text(Tag::Text, "first");
  rows.add_null();
  rows.add_text(Tag::Json, "not json");
  rows.add_number(Tag::Bool, 2);
  rows.add_text(Tag::Text, "");
  rows.add_double(-0.25);
  rows.add_text(Tag::Text, "third");
  rows.add_number(Tag::Int, -7);
  rows.add_null();
  const Value all = mysql_rows_value(rows, false);
  EXPECT_EQ(all.to_json(), "[{\"id\":\"18446744073709551615\",\"j\":{\"a\":[1,2]},\"t\":\"first\"},"
                           "{\"id\":true,\"j\":\"not json\",\"t\":\"\"},"
                           "{\"id\":-7,\"j\":\"third\",\"t\":null}]");
  // Each row is an object of its own: changing one leaves the others alone.
  all.as_array().items[0].as_object().insert("id", Value::integer(5));
  EXPECT_EQ(all.as_array().items[1].as_object().find("id")->to_json(), "true");
  EXPECT_EQ(mysql_rows_value(rows, true).to_json(), "{\"id\":\"18446744073709551615\",\"j\":{\"a\":[1,2]},\"t\":\"first\"}");
  rows.cells.clear();
  EXPECT_EQ(mysql_rows_value(rows, false).to_json(), "[]");
  EXPECT_TRUE(mysql_rows_value(rows, true).is_empty());
}

// Past eight keys an object keeps a hash index: rows copied from one layout
// must still find every key, and a key added later must not disturb them.
TEST(MysqlRows, WideRowsKeepEveryKeyFindable) {
  const auto key = [](int c) {
    std::string k = std::to_string(c);
    k.insert(k.begin(), 'c');
    return k;
  };
  MysqlRows rows;
  for (int c = 0; c < 20; ++c) rows.names.push_back(key(c));
  rows.names.push_back("c3");
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 21; ++c) rows.add_number(MysqlCell::Tag::Int, r * 100 + c);
  const Value all = mysql_rows_value(rows, false);
  ASSERT_EQ(all.as_array().items.size(), 2u);
  for (int r = 0; r < 2; ++r) {
    ObjectMap& row = all.as_array().items[r].as_object();
    EXPECT_EQ(row.size(), 20u);
    for (int c = 0; c < 20; ++c) {
      const Value* v = row.find(key(c));
      ASSERT_NE(v, nullptr) << c;
      EXPECT_EQ(v->as_int(), r * 100 + (c == 3 ? 20 : c));
    }
    row.insert("extra", Value::integer(r));
    EXPECT_EQ(row.find("c19")->as_int(), r * 100 + 19);
    EXPECT_EQ(row.find("extra")->as_int(), r);
  }
}

TEST(MysqlPoolRegistry, PruningAndEviction) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point(seconds(1000));
  MysqlPoolMap map;
  map["a"] = MysqlPoolEntry{nullptr, t0};
  map["b"] = MysqlPoolEntry{nullptr, t0 + milliseconds(400)};
  map["c"] = MysqlPoolEntry{nullptr, t0 + milliseconds(900)};
  EXPECT_EQ(prune_idle_mysql_pools(map, t0 + seconds(1), 0), 0u);  // 0: never pruned
  EXPECT_EQ(prune_idle_mysql_pools(map, t0 + seconds(1), 600), 2u);  // idle for 1000 and 600 ms
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains("c"));
  // A last use after `now` counts as no idle time at all.
  EXPECT_EQ(prune_idle_mysql_pools(map, t0, 1), 0u);
  map["d"] = MysqlPoolEntry{nullptr, t0 + milliseconds(900)};
  map["e"] = MysqlPoolEntry{nullptr, t0 + milliseconds(950)};
  ASSERT_TRUE(evict_oldest_mysql_pool(map));  // c and d tie: the first met goes
  EXPECT_FALSE(map.contains("c"));
  EXPECT_TRUE(map.contains("d") && map.contains("e"));
}

class MysqlMethods : public ::testing::Test {
 protected:
  Vm vm;
  Value make(std::string dsn = "mysql://qx@127.0.0.1:1/qx_test") {
    auto b = make_rc<MysqlBuilder>();
    b->dsn = std::move(dsn);
    return Value::mysql(std::move(b));
  }
  Value then(const Value& v, std::string_view method, std::vector<Value> args = {}) {
    libtest::CallOutcome out = libtest::call(vm, v, method, std::move(args));
    EXPECT_TRUE(out.ok) << out.message;
    return out.value;
  }
};

TEST_F(MysqlMethods, BuildersReturnChangedCopies) {
  const Value base = then(make(), "query", {Value::string("SELECT ?, ?")});
  const Value bound = then(then(base, "bind", {Value::integer(1)}), "bind", {Value::integer(2)});
  EXPECT_EQ(libtest::call_text(vm, bound, "sql"), "SELECT 1, 2");
  EXPECT_EQ(libtest::call_text(vm, base, "sql"), "SELECT ?, ?");  // the receiver is unchanged
  EXPECT_EQ(libtest::call_text(vm, then(bound, "bind"), "sql"), "SELECT 1, 2");
  EXPECT_EQ(libtest::call_text(vm, bound, "sql", {Value::boolean(false)}), "SELECT ?, ?");
  const auto& b = [&](const Value& v) -> const MysqlBuilder& { return v.lib_payload_as<MysqlBuilder>(); };
  EXPECT_EQ(b(then(base, "batch", {Value::integer(-3)})).batch_size, 0u);
  EXPECT_EQ(b(then(base, "batch", {Value::integer(5)})).batch_size, 5u);
  EXPECT_EQ(mysql_effective_workers(b(then(base, "workers", {Value::integer(0)}))), 1u);
  EXPECT_EQ(mysql_effective_workers(b(then(base, "workers", {Value::integer(-1)}))), 1u);
  EXPECT_EQ(mysql_effective_workers(b(then(base, "workers", {Value::integer(10000)}))), 4096u);
  const Value rows = then(base, "binds", {Value::array({Value::array({Value::integer(1), Value::integer(2)}),
                                                        Value::string("solo")}),
                                          Value::array({})});
  ASSERT_EQ(b(rows).bound_rows.size(), 2u);
  EXPECT_EQ(b(rows).bound_rows[0].size(), 2u);
  EXPECT_EQ(b(rows).bound_rows[1][0].to_string(), "solo");
  EXPECT_EQ(b(then(base, "query")).sql, "");
}

TEST_F(MysqlMethods, ChecksBeforeAnyDatabaseWork) {
  // Port 1 is closed: a message from the database would mean a check was skipped.
  const Value q = then(make(), "query", {Value::string("SELECT 1")});
  const Value one_row = Value::array({Value::array({Value::integer(1)})});
  const struct {
    Value receiver;
    std::string_view method;
    std::string_view expected;
  } cases[] = {
      {make("  "), "all", "ERROR: mysql.all() requires a valid DSN"},
      {make(), "one", "ERROR: mysql.one() requires query(sql) to be called first"},
      {then(make(), "query", {Value::string("   ")}), "exec", "ERROR: mysql.exec() requires query(sql) to be called first"},
      {then(q, "binds", {one_row}), "all", "ERROR: mysql.all() does not support binds()"},
      {then(q, "batch", {Value::integer(5)}), "one", "ERROR: mysql.one() does not support batch()"},
      {then(q, "workers", {Value::integer(2)}), "all", "ERROR: mysql.all() does not support workers()"},
      {q, "nothing", "ERROR: mysql has no method `nothing`"},
  };
  for (const auto& c : cases) EXPECT_EQ(libtest::call_text(vm, c.receiver, c.method), c.expected);
  EXPECT_EQ(libtest::call_text(vm, make(), "binds"), "ERROR: mysql.binds() requires a 2D array argument");
  EXPECT_EQ(libtest::call_text(vm, make(), "binds", {Value::array({}), Value::integer(1)}),
            "ERROR: The mysql.binds() parameter must be a two-dimensional array");
}

}  // namespace
}  // namespace qx
