#pragma once
// Rows as the client threads read them: plain data with no script values,
// which become Objects on the script's thread (values stay on the thread
// of the machine that made them).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"
#include "value/value.h"

namespace qx {

// What the client reports of a column (MYSQL_FIELD).
struct MysqlFieldInfo {
  int type = 0;  // enum_field_types
  unsigned flags = 0;
  unsigned long length = 0;
  unsigned charsetnr = 0;
  bool json = false;  // the format attribute "json"
};

// The SQL type name of a column: upper case, " UNSIGNED" for unsigned
// integers, BOOLEAN for TINYINT(1).
std::string mysql_type_name(const MysqlFieldInfo& field);

struct MysqlCell {
  enum class Tag : uint8_t { Null, Bool, Int, UInt, Double, Text, Json };
  Tag tag = Tag::Null;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string text;
};

struct MysqlRows {
  std::vector<std::string> names;
  std::vector<MysqlCell> cells;  // row after row, names.size() cells each
  size_t row_count() const noexcept { return names.empty() ? 0 : cells.size() / names.size(); }
};

// "Failed to read MySQL column {index + 1} ({type}): {error}".
std::string mysql_column_error(size_t index, std::string_view type_name, std::string_view error);

// Formats of the date and time columns; a fraction is written with 3 or 6
// digits, the fewer that hold it, and not at all when it is 0.
std::string mysql_format_date(unsigned year, unsigned month, unsigned day);
std::string mysql_format_clock(unsigned hour, unsigned minute, unsigned second, unsigned long micros);

// Row `r` as an Object (keys in column order; a repeated name keeps its first place).
Value mysql_row_value(const MysqlRows& rows, size_t r);
Value mysql_cell_value(const MysqlCell& cell);

}  // namespace qx
