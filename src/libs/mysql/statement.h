#pragma once
// Bound arguments, the display rendering of SQL with its arguments, the
// result object of exec and the messages of the statement methods.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "value/result.h"
#include "value/value.h"

namespace qx {

struct MysqlNull {};
// One bound argument. Doubles are always finite (others bind as NULL).
using MysqlParam = std::variant<MysqlNull, bool, int64_t, double, std::string>;

MysqlParam value_to_mysql_param(const Value& v);
std::vector<MysqlParam> mysql_params(const std::vector<Value>& values);

// For display only: every "?" outside quotes replaced by the next argument.
std::string mysql_sql_with_binds(std::string_view sql, const std::vector<MysqlParam>& params);

// Int when it fits, else the decimal digits as a String.
Value mysql_u64_value(uint64_t n);
Value mysql_exec_result(uint64_t total, uint64_t rows_affected, uint64_t last_insert_id, uint64_t batch_count,
                        uint64_t batch_size, uint64_t workers);

// 1 when `workers` is 0, at most 4096.
uint64_t mysql_effective_workers(const MysqlBuilder& b) noexcept;

// What the failure messages show of a value besides its SQL, copied out of
// it so that a message can be made where the statement ran, only on failure.
struct MysqlCallFigures {
  size_t binds = 0, bind_rows = 0;
  uint64_t batch = 0, workers = 1;  // the effective workers
};
MysqlCallFigures mysql_call_figures(const MysqlBuilder& b) noexcept;

// "{message}: {error}; sql=`…` binds=… bind_rows=… batch=… workers=…".
std::string mysql_error_message(const MysqlBuilder& b, std::string_view message, std::string_view error);
std::string mysql_error_message(std::string_view sql, const MysqlCallFigures& figures, std::string_view message,
                                std::string_view error);

// The checks made before database work.
Result<void> mysql_require_query(const MysqlBuilder& b, std::string_view method);
Result<void> mysql_reject_modifiers(const MysqlBuilder& b, std::string_view method);

}  // namespace qx
