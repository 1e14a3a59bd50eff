// MySQL calls in one process against the tests' private server: what a
// script cannot show, since a failed call ends it (a time-out followed by
// a working call, the registry's counters, several threads on one pool).
// The server's state file is QX_TEST_MYSQL_STATE; the binary sets its own
// MySQL settings (QX_MYSQL_POOL_LIMIT=1, and QX_MYSQL_QUERY_TIMEOUT_MS=1100 in the
// time-out tests: a limit a new connection stays within on a loaded machine,
// well before the connection's own read limit, which is whole seconds, 2 s)
// before anything reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "libs/library_test.h"
#include "libs/mysql/config.h"
#include "libs/mysql/pool.h"

// Connector/C's TLS set-up lives until the process ends (see lsan.supp).
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\nleak:libssl.so\nleak:libmariadb.so\n"; }

namespace qx {
namespace {

const bool settings_set = [] {
  setenv("QX_MYSQL_POOL_LIMIT", "1", 1);
  return true;
}();

std::string state(const std::string& key) {
  static const std::map<std::string, std::string> values = [] {
    std::map<std::string, std::string> m;
    const char* path = std::getenv("QX_TEST_MYSQL_STATE");
    std::ifstream in(path ? path : "");
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }();
  auto it = values.find(key);
  if (it == values.end()) ADD_FAILURE() << "no " << key << " in the server's state file";
  return it == values.end() ? std::string() : it->second;
}

Value query(const std::string& dsn, const std::string& sql) {
  auto b = make_rc<MysqlBuilder>();
  b->dsn = dsn;
  b->sql = sql;
  return Value::mysql(std::move(b));
}

TEST(MysqlServer, TimedOutCallIsAbandonedAndTheNextCallWorks) {
  // Before anything reads the settings (ctest runs each test in a process of its own).
  setenv("QX_MYSQL_QUERY_TIMEOUT_MS", "1100", 1);
  Vm vm;
  const std::string dsn = state("QX_TEST_MYSQL_DSN");
  ASSERT_EQ(mysql_config()->query_timeout_ms, 1100u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(libtest::call_text(vm, query(dsn, "SELECT SLEEP(3) AS s"), "all"),
            "ERROR: Asynchronous I/O task execution exceeded 1100 milliseconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // The sleeping connection is still busy: the next call gets another one.
  EXPECT_EQ(libtest::call_text(vm, query(dsn, "SELECT 7 AS n"), "one"), "{\"n\":7}");
  // Once the abandoned call ends, its connection is closed, not pooled.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const MysqlRegistryFigures f = mysql_registry_figures().value();
  EXPECT_EQ(f.connections, 1u);
  EXPECT_EQ(f.idle, 1u);
  EXPECT_EQ(libtest::call_text(vm, query(dsn, "SELECT 8 AS n"), "one"), "{\"n\":8}");
}

TEST(MysqlServer, TransactionTimedOutMidCallStaysInUse) {
  setenv("QX_MYSQL_QUERY_TIMEOUT_MS", "1100", 1);
  Vm vm;
  const std::string dsn = state("QX_TEST_MYSQL_DSN");
  ASSERT_EQ(mysql_config()->query_timeout_ms, 1100u);
  libtest::CallOutcome tx = libtest::call(vm, query(dsn, ""), "begin");
  ASSERT_TRUE(tx.ok) << tx.message;
  const Value slow = libtest::call(vm, tx.value, "query", {Value::string("SELECT SLEEP(3) AS s")}).value;
  EXPECT_EQ(libtest::call_text(vm, slow, "all"), "ERROR: Asynchronous I/O task execution exceeded 1100 milliseconds");
  // The abandoned statement took the connection with it: the transaction
  // stays active but in use, also once that statement has ended.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(libtest::call_text(vm, tx.value, "status"), "active");
    EXPECT_EQ(libtest::call_text(vm, slow, "exec"),
              "ERROR: mysql transaction.exec() is already in use; the same transaction cannot be reused concurrently");
    EXPECT_EQ(libtest::call_text(vm, tx.value, "close"),
              "ERROR: mysql transaction.close() is executing other operations and cannot close the same transaction "
              "concurrently.");
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  }
  // Its connection was closed rather than pooled with the transaction open.
  const MysqlRegistryFigures f = mysql_registry_figures().value();
  EXPECT_EQ(f.connections, f.idle);
  EXPECT_EQ(libtest::call_text(vm, query(dsn, "SELECT @@in_transaction AS open"), "one"), "{\"open\":0}");
}

Value with_sql(Vm& vm, const Value& tx, const std::string& sql, std::vector<Value> binds = {}) {
  Value q = libtest::call(vm, tx, "query", {Value::string(sql)}).value;
  return binds.empty() ? q : libtest::call(vm, q, "bind", std::move(binds)).value;
}

TEST(MysqlServer, TransactionStatementFailureKeepsItActiveAndALostConnectionFailsIt) {
  Vm vm;
  const std::string dsn = state("QX_TEST_MYSQL_DSN");
  libtest::call_text(vm, query(dsn, "DROP TABLE IF EXISTS t_srv_tx"), "exec");
  libtest::call_text(vm, query(dsn, "CREATE TABLE t_srv_tx (id INT PRIMARY KEY)"), "exec");
  const Value tx = libtest::call(vm, query(dsn, ""), "begin").value;
  const Value insert = with_sql(vm, tx, "INSERT INTO t_srv_tx VALUES (?)", {Value::integer(1)});
  EXPECT_EQ(libtest::call_text(vm, insert, "exec").rfind("{\"total\":1,", 0), 0u);
  EXPECT_EQ(libtest::call_text(vm, insert, "exec"),
            "ERROR: failed to execute the MySQL transaction statement: Duplicate entry '1' for key 'PRIMARY' "
            "(MySQL error 1062); sql=`INSERT INTO t_srv_tx VALUES (?)` binds=1");
  EXPECT_EQ(libtest::call_text(vm, tx, "status"), "active");
  EXPECT_EQ(libtest::call_text(vm, tx, "commit"), "true");
  EXPECT_EQ(libtest::call_text(vm, query(dsn, "SELECT COUNT(*) AS n FROM t_srv_tx"), "one"), "{\"n\":1}");

  // The server drops the transaction's connection: the commit fails and so does the transaction.
  MysqlStats& s = mysql_stats();
  const uint64_t failed = s.transactions_failed, active = s.transactions_active;
  const Value lost = libtest::call(vm, query(dsn, ""), "begin").value;
  EXPECT_EQ(s.transactions_active, active + 1);
  const std::string id = libtest::call(vm, with_sql(vm, lost, "SELECT CONNECTION_ID() AS id"), "one")
                             .value.as_object().find("id")->to_string();
  EXPECT_EQ(libtest::call_text(vm, query(dsn, "KILL " + id), "exec").rfind("{\"total\":1,", 0), 0u);
  EXPECT_EQ(libtest::call_text(vm, lost, "commit").rfind("ERROR: Failed to commit MySQL transaction: ", 0), 0u);
  EXPECT_EQ(libtest::call_text(vm, lost, "status"), "failed");
  EXPECT_EQ(libtest::call_text(vm, lost, "close"), "false");
  EXPECT_EQ(libtest::call_text(vm, lost, "rollback"),
            "ERROR: mysql transaction.rollback() requires an active transaction; current status: failed");
  EXPECT_EQ(s.transactions_failed, failed + 1);
  EXPECT_EQ(s.transactions_active, active);
}

TEST(MysqlServer, BatchOnSeveralWorkersWritesEveryRowOnce) {
  Vm vm;
  const std::string dsn = state("QX_TEST_MYSQL_DSN");
  ASSERT_EQ(libtest::call_text(vm, query(dsn, "DROP TABLE IF EXISTS t_srv_batch"), "exec").rfind("ERROR", 0),
            std::string::npos);
  libtest::call_text(vm, query(dsn, "CREATE TABLE t_srv_batch (id INT PRIMARY KEY, v VARCHAR(8))"), "exec");
  auto b = make_rc<MysqlBuilder>();
  b->dsn = dsn;
  b->sql = "INSERT INTO t_srv_batch (id, v) VALUES (?, ?)";
  for (int i = 0; i < 40; ++i) b->bound_rows.push_back({Value::integer(i), Value::string("v")});
  b->batch_size = 3;
  b->workers = 4;
  const std::string out = libtest::call_text(vm, Value::mysql(b), "exec");
  EXPECT_EQ(out.rfind("{\"total\":40,\"rows_affected\":40,", 0), 0u) << out;
  EXPECT_NE(out.find("\"batch_count\":14,\"batch_size\":3,\"workers\":4}"), std::string::npos) << out;
  EXPECT_EQ(libtest::call_text(vm, query(dsn, "SELECT COUNT(DISTINCT id) AS n, MAX(id) AS top FROM t_srv_batch"), "one"),
            "{\"n\":40,\"top\":39}");
}

TEST(MysqlServer, RegistryOfOnePoolEvictsAndRebuilds) {
  Vm vm;
  const std::string a = state("QX_TEST_MYSQL_DSN");
  const std::string b = a + "?charset=utf8mb4";
  MysqlStats& s = mysql_stats();
  EXPECT_EQ(libtest::call_text(vm, query(a, "SELECT 1 AS x"), "one"), "{\"x\":1}");
  EXPECT_EQ(libtest::call_text(vm, query(a, "SELECT 1 AS x"), "one"), "{\"x\":1}");
  const uint64_t hits = s.hits, misses = s.misses, created = s.created, evicted = s.evicted;
  EXPECT_EQ(libtest::call_text(vm, query(b, "SELECT 2 AS x"), "one"), "{\"x\":2}");
  EXPECT_EQ(libtest::call_text(vm, query(a, "SELECT 3 AS x"), "one"), "{\"x\":3}");
  EXPECT_EQ(s.misses - misses, 2u);
  EXPECT_EQ(s.created - created, 2u);
  EXPECT_EQ(s.evicted - evicted, 2u);
  EXPECT_EQ(s.hits - hits, 0u);
  EXPECT_EQ(mysql_registry_figures().value().entries, 1u);
}

TEST(MysqlServer, ThreadsShareOnePoolWithinItsMaximum) {
  const std::string dsn = state("QX_TEST_MYSQL_DSN");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // As many threads as the pool has connections: a wait for a free one could
  // pass the 300 ms limit of this binary.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Vm vm;
      for (int i = 0; i < 40; ++i) {
        auto b = make_rc<MysqlBuilder>();
        b->dsn = dsn;
        b->sql = "SELECT ? + ? AS n";
        b->bound_values = {Value::integer(t), Value::integer(i)};
        const std::string got = libtest::call_text(vm, Value::mysql(std::move(b)), "one");
        if (got != "{\"n\":" + std::to_string(t + i) + "}" && wrong.fetch_add(1) == 0) ADD_FAILURE() << got;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  const MysqlRegistryFigures f = mysql_registry_figures().value();
  EXPECT_LE(f.connections, 8u);  // QX_MYSQL_POOL_MAX_CONNECTIONS' default
  EXPECT_GE(f.connections, 1u);
}

}  // namespace
}  // namespace qx
