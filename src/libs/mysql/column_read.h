#pragma once
// How one column's fetched value becomes a cell: what the server's answer
// decides (the column's type, its flags, the value the client bound) turned
// into MysqlRows, with no connection of its own.
#include <mysql.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mysql/rows.h"
#include "value/result.h"

namespace qx {

// How a column is fetched and what it becomes.
enum class MysqlColumnRead : uint8_t {
  Boolean, Signed, Unsigned, Bit, Double, Date, Clock, DateTime, Decimal, Json, Binary, Text
};

// The read of a column of this SQL type name (mysql_type_name).
MysqlColumnRead mysql_column_read(const std::string& type);

// One column's bound value, as the client fills it at each fetch.
struct MysqlColumnSlot {
  std::string type;
  MysqlColumnRead read = MysqlColumnRead::Text;
  bool is_unsigned = false;
  int64_t integer = 0;
  double number = 0;
  MYSQL_TIME time{};
  std::vector<char> buffer;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// Adds the cell of a value that is not NULL; `bytes` is the value of a
// column read as bytes. The error is the third part of the column error.
Result<void> mysql_decode_cell(const MysqlColumnSlot& slot, std::string_view bytes, MysqlRows& rows);

}  // namespace qx
