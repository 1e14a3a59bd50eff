// MysqlTransaction values: the begin job, the guard that keeps one
// operation at a time on a transaction, the operations and the method table.
#include "libs/mysql/transaction.h"

#include <chrono>
#include <cstdio>

#include "io/runtime.h"
#include "libs/mysql/config.h"
#include "libs/mysql/rows.h"
#include "libs/mysql/statement.h"
#include "libs/mysql/threads.h"
#include "value/utf8.h"
#include "vm/library.h"

namespace qx {

const char* mysql_transaction_status_name(MysqlTransactionStatus s) noexcept {
  switch (s) {
    case MysqlTransactionStatus::Active: return "active";
    case MysqlTransactionStatus::Committed: return "committed";
    case MysqlTransactionStatus::RolledBack: return "rolled_back";
    case MysqlTransactionStatus::Closed: return "closed";
    case MysqlTransactionStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, so the caller gets a printable name in that
  // case too.
  return "failed";
}

// Ends the open transaction before the connection can be used again. When ROLLBACK itself fails,
// the server may still hold the transaction open, so the connection is discarded.
void mysql_release_transaction_connection(MysqlLease lease) {
  if (!lease->run_plain("ROLLBACK")) lease.discard();
}

// Runs when the last owner lets go, be it a script value or a job. An empty slot means there is
// nothing to roll back here. ROLLBACK waits for the server, so it goes to a "qx-mysql" thread
// instead of holding up the thread that dropped the value.
MysqlTransactionShared::~MysqlTransactionShared() {
  if (!slot) return;
  // std::function needs a callable it can copy, which the shared_ptr provides. It also keeps the
  // lease reachable below when the submit fails.
  auto lease = std::make_shared<std::optional<MysqlLease>>(std::move(slot));
  slot.reset();
  Result<void> queued = mysql_thread_submit([lease] {
    mysql_release_transaction_connection(std::move(**lease));
    lease->reset();
  });
  // No thread to roll back on: close the connection, which ends the transaction.
  if (!queued) (*lease)->discard();
}

namespace {

// The script's handle of the shared state (values are counted per thread).
struct TransactionHandle final : RcObject {
  // Jobs copy this pointer, so the state outlives the script's values while a statement is still
  // running after a time-out.
  std::shared_ptr<MysqlTransactionShared> shared;
};

// The first letter of `what` picks the joining words: "Create …" gives "Create … `dsn` failed:
// error", while "Failed to open …" gives "Failed to open … `dsn`: error". A new text must fit one
// of the two forms.
std::string redacted_failure(const char* what, const std::string& dsn, std::string error) {
  return std::string(what) + " `" + redact_dsn(dsn) + "`" + (what[0] == 'C' ? " failed: " : ": ") +
         mysql_error_with_dsn(dsn, std::move(error));
}

Result<std::shared_ptr<MysqlTransactionShared>> begin_on(const std::string& dsn, MysqlPool& pool) {
  Result<MysqlLease> lease = pool.acquire();
  if (!lease) return err(redacted_failure("Failed to open MySQL transaction for", dsn, std::move(lease).error()));
  if (Result<void> started = (*lease)->run_plain("START TRANSACTION"); !started) {
    // After a failed START TRANSACTION the state of the session is unknown, so the connection must
    // not go back for others to use.
    lease->discard();
    return err(redacted_failure("Failed to open MySQL transaction for", dsn, started.error()));
  }
  auto shared = std::make_shared<MysqlTransactionShared>();
  // No lock is needed: no other thread can know this state before it is returned.
  shared->slot.emplace(std::move(lease).value());
  return shared;
}

}  // namespace

Result<std::shared_ptr<MysqlTransactionShared>> mysql_begin_transaction(const std::string& dsn) {
  MysqlStats& stats = mysql_stats();
  const auto failed = [&](std::string e) -> Result<std::shared_ptr<MysqlTransactionShared>> {
    stats.transactions_failed.fetch_add(1);
    return err(std::move(e));
  };
  Result<std::shared_ptr<MysqlPool>> pool = mysql_create_pool(dsn);
  if (!pool) return failed(std::move(pool).error());
  std::shared_ptr<MysqlPool> use = std::move(pool).value();
  if (!use) {
    // Pooling off: a pool of one connection for this transaction alone.
    QX_TRY(config, mysql_config());
    // A failure to build the connection counts twice, once in build_failed and once, through
    // `failed`, in transactions_failed.
    const auto build_failed = [&](std::string e) {
      stats.build_failed.fetch_add(1);
      return failed(redacted_failure("Create MySQL transaction connection", dsn, std::move(e)));
    };
    Result<MysqlOptions> options = parse_mysql_dsn(dsn);
    if (!options) return build_failed(std::move(options).error());
    ensure_tls_crypto_provider();
    MysqlPoolSettings settings = mysql_pool_settings(config);
    settings.max_connections = 1;
    settings.min_connections = 0;
    Result<std::shared_ptr<MysqlPool>> own = MysqlPool::connect(std::move(options).value(), settings);
    if (!own) return build_failed(std::move(own).error());
    use = std::move(own).value();
  }
  Result<std::shared_ptr<MysqlTransactionShared>> shared = begin_on(dsn, *use);
  if (!shared) return failed(std::move(shared).error());
  stats.transactions_started.fetch_add(1);
  // Taken back by finish() when the status leaves Active.
  stats.transactions_active.fetch_add(1);
  return shared;
}

// Two layers: the payload carries the SQL and arguments of one value, the handle leads to the
// connection that values derived from it have in common.
Value mysql_transaction_value(std::shared_ptr<MysqlTransactionShared> shared) {
  auto handle = make_rc<TransactionHandle>();
  handle->shared = std::move(shared);
  auto payload = make_rc<MysqlTransactionPayload>();
  payload->state = std::move(handle);
  return Value::mysql_transaction(std::move(payload));
}

namespace {

using Clock = std::chrono::steady_clock;
using Shared = std::shared_ptr<MysqlTransactionShared>;

const MysqlTransactionPayload& payload_of(const LibraryCall& call) {
  return call.receiver.lib_payload_as<MysqlTransactionPayload>();
}
Shared shared_of(const LibraryCall& call) {
  // The cast relies on `state` holding a TransactionHandle, which is what
  // mysql_transaction_value() puts there.
  return static_cast<const TransactionHandle&>(*payload_of(call).state).shared;
}

// Moves the connection out of the slot, so an empty slot on an active transaction marks it as
// taken. A second caller gets an error at once instead of waiting. The mutex covers just the move,
// not the statement, so status() and close() need not wait for slow SQL.
Result<MysqlLease> acquire(MysqlTransactionShared& s, std::string_view method) {
  std::lock_guard lock(s.mutex);
  if (s.status != MysqlTransactionStatus::Active)
    return err("mysql transaction." + std::string(method) + "() requires an active transaction; current status: " +
               mysql_transaction_status_name(s.status));
  if (!s.slot)
    return err("mysql transaction." + std::string(method) +
               "() is already in use; the same transaction cannot be reused concurrently");
  MysqlLease lease = std::move(*s.slot);
  // An optional that was moved from still counts as filled; without the reset the next caller
  // would take an empty lease.
  s.slot.reset();
  return lease;
}

void put_back(MysqlTransactionShared& s, MysqlLease lease) {
  {
    std::lock_guard lock(s.mutex);
    if (s.status == MysqlTransactionStatus::Active && !s.slot) {
      s.slot.emplace(std::move(lease));
      return;
    }
  }
  // Outside the lock, because the rollback is a round trip to the server.
  mysql_release_transaction_connection(std::move(lease));
}

// The operations that end a transaction hold its connection, so the slot is empty here.
void finish(MysqlTransactionShared& s, MysqlTransactionStatus to) {
  std::lock_guard lock(s.mutex);
  // Counts down only on the way out of Active, so a second call cannot lower the counter twice.
  if (s.status == MysqlTransactionStatus::Active) mysql_stats().transactions_active.fetch_sub(1);
  s.status = to;
}

void fail(MysqlTransactionShared& s) {
  mysql_stats().transactions_failed.fetch_add(1);
  finish(s, MysqlTransactionStatus::Failed);
}

void log_slow(std::string_view method, size_t binds, Clock::duration elapsed) {
  Result<MysqlConfig> config = mysql_config();
  if (!config || config->slow_ms == 0) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The limit is inclusive and fractions are cut off: with slow_ms at 200, a call of 199.9 ms
  // counts as 199 and is not logged, one of 200 ms is.
  if (static_cast<uint64_t>(ms) < config->slow_ms) return;
  mysql_stats().slow_calls.fetch_add(1);
  const std::string line = "QX slow MySQL transaction call: mysql transaction." + std::string(method) + "() takes " +
                           std::to_string(ms) + " milliseconds; binds=" + std::to_string(binds) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Settings, the wait with the query time limit, the slow line.
template <class T, class Job>
Result<T> run(const LibraryCall& call, std::string_view method, Job job) {
  QX_TRY(config, mysql_config());
  const auto start = Clock::now();
  Result<T> out = mysql_blocking_wait<T>(std::move(job), std::chrono::milliseconds(config.query_timeout_ms));
  // Failures and time-outs get here too. The time includes waiting for a free "qx-mysql" thread,
  // not just the statement.
  log_slow(method, payload_of(call).bound_values.size(), Clock::now() - start);
  return out;
}

// Changes a copy and leaves the receiver as it was, so a script can derive several statements from
// one value. The copy keeps the same `state`, hence the same connection and status.
Value with_payload(const LibraryCall& call, void (*change)(MysqlTransactionPayload&, const LibraryCall&)) {
  auto next = make_rc<MysqlTransactionPayload>(payload_of(call));
  change(*next, call);
  return Value::mysql_transaction(std::move(next));
}

Result<Value, VmError> tx_query(const LibraryCall& call) {
  return with_payload(call, [](MysqlTransactionPayload& p, const LibraryCall& c) {
    // Only the text is replaced; arguments bound earlier stay. Without an argument the SQL becomes
    // empty, which statement() rejects.
    p.sql = c.args.empty() ? std::string() : c.args[0].to_string();
  });
}

Result<Value, VmError> tx_bind(const LibraryCall& call) {
  return with_payload(call, [](MysqlTransactionPayload& p, const LibraryCall& c) {
    // Appends in call order: bind(1) followed by bind(2, 3) leaves 1, 2, 3.
    p.bound_values.insert(p.bound_values.end(), c.args.begin(), c.args.end());
  });
}

Result<Value, VmError> tx_sql(const LibraryCall& call) {
  const MysqlTransactionPayload& p = payload_of(call);
  // A falsy argument asks for the text with its "?" marks; no argument or a truthy one gives the
  // rendering with the values filled in.
  if (!call.args.empty() && !call.args[0].is_truthy()) return Value::string(p.sql);
  return Value::string(mysql_sql_with_binds(p.sql, mysql_params(p.bound_values)));
}

enum class Statement { Exec, All, One };

Result<Value> statement(const LibraryCall& call, Statement kind, std::string_view method) {
  const MysqlTransactionPayload& p = payload_of(call);
  if (trim_unicode_space(p.sql).empty())
    return err("mysql transaction." + std::string(method) + "() requires query(sql) to be called first");
  // Owns all that the job needs, since after a time-out the job may run on when the call and its
  // payload are gone. The arguments are converted on the calling thread because script values are
  // counted per thread.
  struct Job {
    Shared shared;
    std::string sql;
    std::vector<MysqlParam> params;
    std::string method;
    std::string context;
  };
  auto job = std::make_shared<Job>(Job{shared_of(call), p.sql, mysql_params(p.bound_values), std::string(method),
                                       "; sql=`" + p.sql + "` binds=" + std::to_string(p.bound_values.size())});
  if (kind == Statement::Exec) {
    QX_TRY(done, run<MysqlExecOutcome>(call, method, [job](const std::atomic<bool>& abandoned) -> Result<MysqlExecOutcome> {
      // Taken inside the job: one that timed out before it started never gets here, and the
      // transaction keeps its connection.
      QX_TRY(lease, acquire(*job->shared, job->method));
      Result<MysqlExecOutcome> out = lease->execute(job->sql, job->params);
      if (abandoned.load()) lease.discard();  // the slot stays empty, as the time-out leaves it
      else put_back(*job->shared, std::move(lease));
      // Checked after the connection went back, so a failed statement leaves the transaction
      // active and it can still be rolled back.
      if (!out) return err("failed to execute the MySQL transaction statement: " + out.error() + job->context);
      return out;
    }));
    return mysql_exec_result(1, done.rows_affected, done.last_insert_id, 1, 0, 1);
  }
  const size_t limit = kind == Statement::One ? 1 : 0;
  QX_TRY(rows, run<MysqlRows>(call, method, [job, limit](const std::atomic<bool>& abandoned) -> Result<MysqlRows> {
    QX_TRY(lease, acquire(*job->shared, job->method));
    Result<MysqlRows, MysqlQueryError> out = lease->query(job->sql, job->params, limit);
    if (abandoned.load()) lease.discard();
    else put_back(*job->shared, std::move(lease));
    if (out) return std::move(out).value();
    MysqlQueryError e = std::move(out).error();
    // An error tied to a column is passed on as it is, without the SQL and the argument count.
    if (e.column) return err(std::move(e.text));
    return err("Failed to execute MySQL transaction query: " + e.text + job->context);
  }));
  return mysql_rows_value(rows, limit == 1);
}

Result<Value, VmError> tx_exec(const LibraryCall& call) { return lift_library_result(call, statement(call, Statement::Exec, "exec")); }
Result<Value, VmError> tx_all(const LibraryCall& call) { return lift_library_result(call, statement(call, Statement::All, "all")); }
Result<Value, VmError> tx_one(const LibraryCall& call) { return lift_library_result(call, statement(call, Statement::One, "one")); }

// commit and rollback: the statement, then the new status.
Result<Value> end_with(const LibraryCall& call, std::string_view method, const char* sql, MysqlTransactionStatus to,
                       const char* failure) {
  Shared shared = shared_of(call);
  std::string name(method);
  // `sql` and `failure` are captured as bare pointers and the job may outlive this call, so
  // callers must pass string literals.
  QX_TRY(ok, run<bool>(call, method, [shared, name, sql, to, failure](const std::atomic<bool>& abandoned) -> Result<bool> {
    QX_TRY(lease, acquire(*shared, name));
    Result<void> done = lease->run_plain(sql);
    if (!done) {
      lease.discard();
      // The status becomes Failed for good: later operations are refused by acquire(), and close()
      // answers false.
      fail(*shared);
      return err(std::string(failure) + done.error());
    }
    if (abandoned.load()) lease.discard();
    // The server has carried out the statement, so the status is recorded even when the waiter has
    // given up. The connection is not put back in the slot, as its transaction is over.
    finish(*shared, to);
    MysqlStats& s = mysql_stats();
    if (to == MysqlTransactionStatus::Committed) s.transactions_committed.fetch_add(1);
    else s.transactions_rolled_back.fetch_add(1);
    // A close() is a rollback as well and adds one to both counters.
    if (to == MysqlTransactionStatus::Closed) s.transactions_closed.fetch_add(1);
    return true;
  }));
  return Value::boolean(ok);
}

Result<Value, VmError> tx_commit(const LibraryCall& call) {
  return lift_library_result(call, end_with(call, "commit", "COMMIT", MysqlTransactionStatus::Committed,
                                            "Failed to commit MySQL transaction: "));
}
Result<Value, VmError> tx_rollback(const LibraryCall& call) {
  return lift_library_result(call, end_with(call, "rollback", "ROLLBACK", MysqlTransactionStatus::RolledBack,
                                            "Failed to roll back the MySQL transaction: "));
}

Result<Value, VmError> tx_close(const LibraryCall& call) {
  Shared shared = shared_of(call);
  {
    std::lock_guard lock(shared->mutex);
    // Closing an ended transaction is no error, so close() may follow commit() or another close().
    if (shared->status != MysqlTransactionStatus::Active) return Value::boolean(false);
    if (!shared->slot)
      return err(call.error(
          "mysql transaction.close() is executing other operations and cannot close the same transaction concurrently."));
  }
  // The lock must be released by now: the job locks the same mutex on another thread while this
  // one blocks. The state may change in between, so acquire() checks it again.
  return lift_library_result(call, end_with(call, "close", "ROLLBACK", MysqlTransactionStatus::Closed,
                                            "Failed to close MySQL transaction: "));
}

Result<Value, VmError> tx_status(const LibraryCall& call) {
  Shared shared = shared_of(call);
  std::lock_guard lock(shared->mutex);
  return Value::string(mysql_transaction_status_name(shared->status));
}

constexpr std::pair<std::string_view, LibraryMethod> kTransactionMethods[] = {
    {"query", &tx_query}, {"bind", &tx_bind},         {"all", &tx_all},     {"one", &tx_one},
    {"exec", &tx_exec},   {"sql", &tx_sql},           {"commit", &tx_commit}, {"rollback", &tx_rollback},
    {"close", &tx_close}, {"status", &tx_status},
};

Result<Value, VmError> mysql_transaction_call_method(const LibraryCall& call) {
  // Built once, on the first call, and shared by later ones.
  static const LibraryMethodTable<LibraryMethod> table(kTransactionMethods);
  return table.answer(call, "mysql transaction");
}

}  // namespace

void register_mysql_transaction_methods() {
  register_library_method(Kind::MysqlTransaction, &mysql_transaction_call_method);
}

}  // namespace qx
