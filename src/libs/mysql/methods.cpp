// Methods of Mysql values: the builders return changed copies, `sql`
// renders for display, and `all`, `one` and `exec` run one prepared
// statement on a "qx-mysql" thread while the script waits.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "io/runtime.h"
#include "libs/mysql/batch.h"
#include "libs/mysql/config.h"
#include "libs/mysql/dsn.h"
#include "libs/mysql/pool.h"
#include "libs/mysql/statement.h"
#include "libs/mysql/threads.h"
#include "libs/mysql/transaction.h"
#include "vm/library.h"
#include "vm/permissions.h"
#include "vm/vm.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

const MysqlBuilder& builder_of(const LibraryCall& call) { return call.receiver.lib_payload_as<MysqlBuilder>(); }

Value with_builder(const MysqlBuilder& from, void (*change)(MysqlBuilder&, const LibraryCall&), const LibraryCall& call) {
  auto next = make_rc<MysqlBuilder>(from);
  change(*next, call);
  return Value::mysql(std::move(next));
}

Result<Value, VmError> query(const LibraryCall& call) {
  return with_builder(builder_of(call), [](MysqlBuilder& b, const LibraryCall& c) {
    b.sql = c.args.empty() ? std::string() : c.args[0].to_string();
  }, call);
}

Result<Value, VmError> bind(const LibraryCall& call) {
  return with_builder(builder_of(call), [](MysqlBuilder& b, const LibraryCall& c) {
    b.bound_values.insert(b.bound_values.end(), c.args.begin(), c.args.end());
  }, call);
}

Result<Value, VmError> binds(const LibraryCall& call) {
  if (call.args.empty()) return err(call.error("mysql.binds() requires a 2D array argument"));
  for (const Value& arg : call.args)
    if (!arg.is_array()) return err(call.error("The mysql.binds() parameter must be a two-dimensional array"));
  return with_builder(builder_of(call), [](MysqlBuilder& b, const LibraryCall& c) {
    for (const Value& arg : c.args) {
      for (const Value& item : arg.as_array().items) {
        if (item.is_array()) b.bound_rows.push_back(item.as_array().items);
        else b.bound_rows.push_back({item});
      }
    }
  }, call);
}

Result<Value, VmError> batch(const LibraryCall& call) {
  return with_builder(builder_of(call), [](MysqlBuilder& b, const LibraryCall& c) {
    const int64_t n = c.args.empty() ? 0 : c.args[0].to_i64();
    b.batch_size = n > 0 ? static_cast<uint64_t>(n) : 0;
  }, call);
}

Result<Value, VmError> workers(const LibraryCall& call) {
  return with_builder(builder_of(call), [](MysqlBuilder& b, const LibraryCall& c) {
    const int64_t n = c.args.empty() ? 1 : c.args[0].to_i64();
    b.workers = static_cast<uint64_t>(n < 1 ? 1 : n > 4096 ? 4096 : n);
  }, call);
}

Result<Value, VmError> sql(const LibraryCall& call) {
  const MysqlBuilder& b = builder_of(call);
  if (!call.args.empty() && !call.args[0].is_truthy()) return Value::string(b.sql);
  if (!b.bound_rows.empty()) return Value::string(mysql_batch_preview(b));
  return Value::string(mysql_sql_with_binds(b.sql, mysql_params(b.bound_values)));
}

// What a statement job needs, copied out of the value on the script thread.
struct StatementJob {
  std::string dsn;
  std::string sql;
  std::vector<MysqlParam> params;
  MysqlCallFigures figures;  // for a failure's message, made only then

  std::string failure(std::string_view message, std::string_view error) const {
    return mysql_error_message(sql, figures, message, error);
  }
};

StatementJob statement_job(const MysqlBuilder& b) {
  return StatementJob{b.dsn, b.sql, mysql_params(b.bound_values), mysql_call_figures(b)};
}

// Runs `work` on a connection: one of the DSN's pool, or a connection of its
// own when pooling is off. An abandoned call's connection is closed.
template <class T, class Work>
Result<T> on_connection(const StatementJob& job, const std::atomic<bool>& abandoned, Work work) {
  QX_TRY(pool, mysql_create_pool(job.dsn));
  if (!pool) {
    QX_TRY(conn, mysql_connect(job.dsn));
    return work(*conn);
  }
  QX_TRY(lease, pool->acquire());
  Result<T> out = work(*lease);
  if (abandoned.load()) lease.discard();
  return out;
}

void log_slow_call(const MysqlBuilder& b, std::string_view method, Clock::duration elapsed) {
  Result<MysqlConfig> config = mysql_config();
  if (!config || config->slow_ms == 0) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (static_cast<uint64_t>(ms) < config->slow_ms) return;
  mysql_stats().slow_calls.fetch_add(1);
  std::string line = "QX slow MySQL call: mysql." + std::string(method) + "() takes " + std::to_string(ms) +
                     " milliseconds; binds=" + std::to_string(b.bound_values.size()) +
                     " bind_rows=" + std::to_string(b.bound_rows.size()) + " batch=" + std::to_string(b.batch_size) +
                     " workers=" + std::to_string(mysql_effective_workers(b)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

template <class T, class Job>
Result<T> wait_for(const MysqlConfig& config, Job job) {
  return mysql_blocking_wait<T>(std::move(job), std::chrono::milliseconds(config.query_timeout_ms));
}

// The query's outcome as the job returns it: the rows, or the full message.
Result<MysqlRows> query_rows(MysqlConnection& conn, const StatementJob& job, size_t limit,
                             const std::function<void(MysqlRows&&)>& hand_over) {
  Result<MysqlRows, MysqlQueryError> rows = conn.query(job.sql, job.params, limit, hand_over);
  if (rows) return std::move(rows).value();
  MysqlQueryError e = std::move(rows).error();
  if (e.column) return err(std::move(e.text));
  return err(job.failure("Failed to execute MySQL query", e.text));
}

Result<Value> run_query(const MysqlBuilder& b, const MysqlConfig& config, size_t limit) {
  StatementJob job = statement_job(b);
  const auto timeout = std::chrono::milliseconds(config.query_timeout_ms);
  if (limit == 1) {
    QX_TRY(rows, wait_for<MysqlRows>(config, [job = std::move(job)](const std::atomic<bool>& abandoned) {
      return on_connection<MysqlRows>(job, abandoned, [&](MysqlConnection& conn) { return query_rows(conn, job, 1, {}); });
    }));
    return mysql_rows_value(rows, true);
  }
  // Rows become objects here while the client thread fetches the next ones.
  MysqlRowsCollector collector;
  QX_TRY(tail, (mysql_blocking_stream<MysqlRows, MysqlRows>(
                   [job = std::move(job)](const std::atomic<bool>& abandoned, const auto& hand_over) {
                     const std::function<void(MysqlRows&&)> parts(hand_over);
                     return on_connection<MysqlRows>(
                         job, abandoned, [&](MysqlConnection& conn) { return query_rows(conn, job, 0, parts); });
                   },
                   [&collector](MysqlRows&& part) { collector.add(part); }, timeout)));
  collector.add(tail);
  return collector.take();
}

Result<Value> run_exec(const MysqlBuilder& b, const MysqlConfig& config) {
  StatementJob job = statement_job(b);
  QX_TRY(done, wait_for<MysqlExecOutcome>(config, [job = std::move(job)](const std::atomic<bool>& abandoned) {
    return on_connection<MysqlExecOutcome>(job, abandoned, [&](MysqlConnection& conn) -> Result<MysqlExecOutcome> {
      Result<MysqlExecOutcome> out = conn.execute(job.sql, job.params);
      if (!out) return err(job.failure("Failed to execute MySQL statement", out.error()));
      return out;
    });
  }));
  return mysql_exec_result(1, done.rows_affected, done.last_insert_id, 1, b.batch_size, mysql_effective_workers(b));
}

Result<Value> run_batch(const MysqlBuilder& b, const MysqlConfig& config) {
  QX_TRY(job, mysql_batch_job(b));
  auto shared = std::make_shared<const MysqlBatchJob>(std::move(job));
  QX_TRY(done, io_block_on(mysql_exec_batch(shared), std::chrono::milliseconds(config.query_timeout_ms)));
  return mysql_exec_result(done.items, done.rows_affected, done.last_insert_id, shared->plan.chunks, b.batch_size,
                           shared->plan.configured_workers);
}

Result<Value> run_begin(const MysqlBuilder& b, const MysqlConfig& config) {
  QX_TRY(shared, wait_for<std::shared_ptr<MysqlTransactionShared>>(
                     config, [dsn = b.dsn](const std::atomic<bool>&) { return mysql_begin_transaction(dsn); }));
  return mysql_transaction_value(std::move(shared));
}

enum class Operation { All, One, Exec, Begin };

Result<Value> run_database_method(const MysqlBuilder& b, Operation op, std::string_view method) {
  QX_TRY_VOID(mysql_dsn_error(b.dsn, method));
  if (op != Operation::Begin) QX_TRY_VOID(mysql_require_query(b, method));
  if (op == Operation::All || op == Operation::One) QX_TRY_VOID(mysql_reject_modifiers(b, method));
  QX_TRY(config, mysql_config());
  const auto start = Clock::now();
  Result<Value> out = op == Operation::Begin  ? run_begin(b, config)
                      : op == Operation::Exec ? (b.bound_rows.empty() ? run_exec(b, config) : run_batch(b, config))
                                              : run_query(b, config, op == Operation::One ? 1 : 0);
  log_slow_call(b, method, Clock::now() - start);
  return out;
}

// The client library opens the files and the socket a DSN's options name,
// so they need `fs` as any other file would; checked before a connection.
Result<void, VmError> require_dsn_file_access(const LibraryCall& call) {
  Result<MysqlOptions> o = parse_mysql_dsn(builder_of(call).dsn);
  if (!o) return {};  // the method reports the DSN's fault
  for (const std::string* path : {&o->ssl_ca, &o->ssl_cert, &o->ssl_key, &o->socket}) {
    if (path->empty()) continue;
    QX_TRY_VOID(call.vm.require_capability(Capability::Fs, call.instruction));
    QX_TRY_VOID(call.vm.require_path_capability(*path, call.instruction));
  }
  return {};
}

Result<Value, VmError> database_method(const LibraryCall& call, Operation op, std::string_view method) {
  QX_TRY_VOID(require_dsn_file_access(call));
  return lift_library_result(call, run_database_method(builder_of(call), op, method));
}

Result<Value, VmError> all(const LibraryCall& call) { return database_method(call, Operation::All, "all"); }
Result<Value, VmError> one(const LibraryCall& call) { return database_method(call, Operation::One, "one"); }
Result<Value, VmError> exec(const LibraryCall& call) { return database_method(call, Operation::Exec, "exec"); }
Result<Value, VmError> begin(const LibraryCall& call) { return database_method(call, Operation::Begin, "begin"); }

constexpr std::pair<std::string_view, LibraryMethod> kMysqlMethods[] = {
    {"query", &query}, {"bind", &bind}, {"binds", &binds}, {"batch", &batch}, {"workers", &workers},
    {"begin", &begin}, {"all", &all},   {"one", &one},     {"exec", &exec},   {"sql", &sql},
};

Result<Value, VmError> mysql_call_method(const LibraryCall& call) {
  static const LibraryMethodTable<LibraryMethod> table(kMysqlMethods);
  return table.answer(call, "mysql");
}

}  // namespace

void register_mysql_module() {
  register_library_method(Kind::Mysql, &mysql_call_method);
  register_mysql_transaction_methods();
}

}  // namespace qx
