#pragma once
// Transactions: `begin` takes a connection out of the DSN's pool (or a pool
// of one connection when pooling is off), starts a transaction on it and
// hands back a MysqlTransaction value. The connection lives in the shared
// state's slot between operations; an operation takes it out, uses it
// without the lock and puts it back, so one operation at a time uses it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/mysql/pool.h"
#include "value/result.h"
#include "value/value.h"

namespace qx {

enum class MysqlTransactionStatus : uint8_t { Active, Committed, RolledBack, Closed, Failed };
const char* mysql_transaction_status_name(MysqlTransactionStatus s) noexcept;

struct MysqlTransactionShared {
  std::mutex mutex;
  std::optional<MysqlLease> slot;
  MysqlTransactionStatus status = MysqlTransactionStatus::Active;
  // A transaction dropped while active is rolled back (on a "qx-mysql"
  // thread) before its connection goes back to the pool.
  ~MysqlTransactionShared();
};

// Ends the connection's open transaction before the lease ends: ROLLBACK,
// and the connection closed when that fails. Blocks.
void mysql_release_transaction_connection(MysqlLease lease);

// The begin job (blocking): the shared state of a new active transaction.
Result<std::shared_ptr<MysqlTransactionShared>> mysql_begin_transaction(const std::string& dsn);

// The value of a begun transaction.
Value mysql_transaction_value(std::shared_ptr<MysqlTransactionShared> shared);

// The methods of MysqlTransaction values.
void register_mysql_transaction_methods();

}  // namespace qx
