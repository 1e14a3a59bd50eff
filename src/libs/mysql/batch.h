#pragma once
// Batches: `exec` after `binds` runs the statement once per row, in chunks
// on several connections of a pool of its own. A plain INSERT with one
// VALUES row becomes one multi-row INSERT per chunk.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/runtime.h"
#include "libs/mysql/statement.h"
#include "value/result.h"

namespace qx {

struct MysqlInsertTemplate {
  std::string prefix;  // up to the row's "("
  std::string row;     // "(" ... ")"
  std::string suffix;  // white space and at most one ";"
  size_t placeholders = 0;
};

// The INSERT form, or none (quote-aware; backticks and comments are plain text).
std::optional<MysqlInsertTemplate> mysql_parse_insert_values(std::string_view sql);
// The prefix, `n` copies of the row joined by ", ", the suffix.
std::string mysql_values_clause(const MysqlInsertTemplate& t, size_t n);

struct MysqlBatchPlan {
  size_t rows = 0;
  size_t chunk = 0;
  size_t chunks = 0;
  uint64_t configured_workers = 1;
  size_t workers = 1;
};

// For each bind row: the common binds, then the row's values.
std::vector<std::vector<MysqlParam>> mysql_batch_rows(const MysqlBuilder& b);
MysqlBatchPlan mysql_batch_plan(const MysqlBuilder& b, size_t rows, bool insert_form);

// What `sql()` shows for a batch.
std::string mysql_batch_preview(const MysqlBuilder& b);

// Everything a batch needs, copied out of the value on the script thread.
struct MysqlBatchJob {
  std::string dsn;
  std::string sql;
  std::optional<MysqlInsertTemplate> insert;
  std::vector<std::vector<MysqlParam>> rows;
  MysqlBatchPlan plan;
  std::string context;  // "; sql=`…` binds=… …" of the pool messages
};

struct MysqlBatchOutcome {
  uint64_t items = 0;
  uint64_t rows_affected = 0;
  uint64_t last_insert_id = 0;
};

// The job for `exec` of a value with bind rows, or the parameter-count
// refusal of the INSERT form (made before anything runs).
Result<MysqlBatchJob> mysql_batch_job(const MysqlBuilder& b);
// The whole batch: its own pool, warmed up, and at most `workers` chunks at
// once on the "qx-mysql" threads; the first error stops it (queued chunks
// are dropped, chunks done stay done).
asio::awaitable<Result<MysqlBatchOutcome>> mysql_exec_batch(std::shared_ptr<const MysqlBatchJob> job);

}  // namespace qx
