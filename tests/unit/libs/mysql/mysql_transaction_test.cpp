// The transaction's state table where no server is needed: every ended
// status refuses the statement and ending methods and lets close answer
// false; an active transaction whose connection another operation holds
// refuses them as in use. (The transitions themselves run against the test
// server: tests/mysql.)
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libs/library_test.h"
#include "libs/mysql/transaction.h"

namespace qx {
namespace {

Value with_query(Vm& vm, const Value& tx) {
  libtest::CallOutcome q = libtest::call(vm, tx, "query", {Value::string("SELECT 1")});
  EXPECT_TRUE(q.ok) << q.message;
  return q.value;
}

TEST(MysqlTransactionStates, EndedTransactionsRefuseEveryOperationButCloseAndStatus) {
  Vm vm;
  const struct {
    MysqlTransactionStatus status;
    std::string name;
  } ended[] = {
      {MysqlTransactionStatus::Committed, "committed"},
      {MysqlTransactionStatus::RolledBack, "rolled_back"},
      {MysqlTransactionStatus::Closed, "closed"},
      {MysqlTransactionStatus::Failed, "failed"},
  };
  const MysqlStats& s = mysql_stats();
  const uint64_t failed = s.transactions_failed, active = s.transactions_active;
  for (const auto& e : ended) {
    auto shared = std::make_shared<MysqlTransactionShared>();
    shared->status = e.status;
    const Value tx = with_query(vm, mysql_transaction_value(shared));
    for (const char* method : {"exec", "all", "one", "commit", "rollback"})
      EXPECT_EQ(libtest::call_text(vm, tx, method),
                "ERROR: mysql transaction." + std::string(method) +
                    "() requires an active transaction; current status: " + e.name)
          << e.name << " " << method;
    EXPECT_EQ(libtest::call_text(vm, tx, "close"), "false") << e.name;
    EXPECT_EQ(libtest::call_text(vm, tx, "status"), e.name);
    EXPECT_EQ(shared->status, e.status) << "nothing changes the status of an ended transaction";
  }
  EXPECT_EQ(s.transactions_failed, failed);
  EXPECT_EQ(s.transactions_active, active);
}

TEST(MysqlTransactionStates, AnActiveTransactionWithItsConnectionTakenIsInUse) {
  Vm vm;
  // Active with an empty slot: what an operation in flight, or one that timed
  // out and took the connection with it, leaves.
  auto shared = std::make_shared<MysqlTransactionShared>();
  const Value tx = with_query(vm, mysql_transaction_value(shared));
  for (const char* method : {"exec", "all", "one", "commit", "rollback"})
    EXPECT_EQ(libtest::call_text(vm, tx, method),
              "ERROR: mysql transaction." + std::string(method) +
                  "() is already in use; the same transaction cannot be reused concurrently")
        << method;
  EXPECT_EQ(libtest::call_text(vm, tx, "close"),
            "ERROR: mysql transaction.close() is executing other operations and cannot close the same transaction "
            "concurrently.");
  EXPECT_EQ(libtest::call_text(vm, tx, "status"), "active");
  // The statement methods check their SQL before anything else.
  const Value bare = mysql_transaction_value(shared);
  EXPECT_EQ(libtest::call_text(vm, bare, "one"), "ERROR: mysql transaction.one() requires query(sql) to be called first");
  EXPECT_EQ(libtest::call_text(vm, bare, "x"), "ERROR: mysql transaction has no method `x`");
}

}  // namespace
}  // namespace qx
