#pragma once
// One connection of MariaDB Connector/C with its cache of prepared
// statements. A connection is used by one thread at a time (a "qx-mysql"
// thread); its calls block.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/mysql/dsn.h"
#include "libs/mysql/rows.h"
#include "libs/mysql/statement.h"
#include "value/result.h"

struct st_mysql;
struct st_mysql_stmt;

namespace qx {

struct MysqlTimeouts {
  uint64_t connect_ms = 5000;
  uint64_t query_ms = 30000;  // the driver's read and write time-outs end an abandoned call
};

// A failed query: the client's text, or a column's whole error message.
struct MysqlQueryError {
  std::string text;
  bool column = false;
};

struct MysqlExecOutcome {
  uint64_t rows_affected = 0;
  uint64_t last_insert_id = 0;
};

class MysqlConnection {
 public:
  using Clock = std::chrono::steady_clock;
  // Connects and runs the set-up statement. The error is the client's text.
  static Result<std::unique_ptr<MysqlConnection>> open(const MysqlOptions& options, const MysqlTimeouts& timeouts);
  ~MysqlConnection();
  MysqlConnection(const MysqlConnection&) = delete;
  MysqlConnection& operator=(const MysqlConnection&) = delete;

  Result<MysqlExecOutcome> execute(std::string_view sql, const std::vector<MysqlParam>& params);
  // Every row, or at most `limit` when it is not 0; a column that cannot be
  // read ends the query with its column error. With `hand_over`, rows go to
  // it in parts as they are fetched (parts that grow, so the first comes
  // soon), and the result holds the rows after the last part.
  Result<MysqlRows, MysqlQueryError> query(std::string_view sql, const std::vector<MysqlParam>& params, size_t limit,
                                           const std::function<void(MysqlRows&&)>& hand_over = {});
  // A plain statement without arguments or rows (set-up, transaction control).
  Result<void> run_plain(std::string_view sql);
  bool ping();

  // False after an error that leaves the connection unusable.
  bool usable() const noexcept { return usable_; }
  Clock::time_point created() const noexcept { return created_; }

 private:
  struct Cached {
    std::string sql;
    st_mysql_stmt* stmt;
  };
  MysqlConnection(st_mysql* handle, size_t cache_capacity);
  Result<st_mysql_stmt*> prepared(std::string_view sql);
  Result<st_mysql_stmt*> run_statement(std::string_view sql, const std::vector<MysqlParam>& params);
  std::string stmt_error(st_mysql_stmt* stmt);
  std::string connection_error();
  void note_error(unsigned code) noexcept;
  void finish(st_mysql_stmt* stmt) noexcept;

  st_mysql* handle_;
  size_t cache_capacity_;
  std::list<Cached> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> by_sql_;
  st_mysql_stmt* uncached_ = nullptr;  // the statement of a connection without a cache
  bool usable_ = true;
  Clock::time_point created_;
};

}  // namespace qx
