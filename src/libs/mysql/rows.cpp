/*
 * Names MySQL column types, formats dates and times, and turns fetched cells into script values.
 * mysql_cell_value converts one cell by its tag, reading texts from the result's shared buffer.
 * For whole results, MysqlRowsCollector builds one MysqlRowShape from the first part that has rows
 * and uses it for every later row, so column names are resolved once. mysql_rows_value picks
 * between that path and a direct one for a single row.
 */
#include "libs/mysql/rows.h"

#include <mysql.h>

#include <cstdio>

#include "value/json.h"

namespace qx {

std::string mysql_type_name(const MysqlFieldInfo& f) {
  const bool is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
  const auto integer = [&](const char* name) { return std::string(name) + (is_unsigned ? " UNSIGNED" : ""); };
  // Character set 63 is MySQL's binary one; it separates BINARY from CHAR and BLOB from TEXT,
  // which share type codes.
  const bool binary = f.charsetnr == 63;
  switch (static_cast<enum_field_types>(f.type)) {
    // The width is tested before the sign, so an unsigned column of width 1 is also plain BOOLEAN.
    case MYSQL_TYPE_TINY: return f.length == 1 ? "BOOLEAN" : integer("TINYINT");
    case MYSQL_TYPE_SHORT: return integer("SMALLINT");
    case MYSQL_TYPE_INT24: return integer("MEDIUMINT");
    case MYSQL_TYPE_LONG: return integer("INT");
    case MYSQL_TYPE_LONGLONG: return integer("BIGINT");
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_STRING:
      if (f.json) return "JSON";
      // ENUM and SET columns arrive with the string type code, and only their flags tell them from
      // CHAR.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      if (f.json) return "JSON";
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB: {
      if (f.json) return "JSON";
      // The server reports every BLOB and TEXT column as BLOB; its width tells which.
      const char* size = f.length <= 255 ? "TINY" : f.length <= 65535 ? "" : f.length <= 16777215 ? "MEDIUM" : "LONG";
      // A binary column of length 65535 gives "BLOB"; a text column of length 16777215 gives
      // "MEDIUMTEXT".
      return std::string(size) + (binary ? "BLOB" : "TEXT");
    }
    default: return "UNKNOWN";
  }
}

std::string mysql_column_error(size_t index, std::string_view type_name, std::string_view error) {
  std::string out = "Failed to read MySQL column " + std::to_string(index + 1) + " (";
  out += type_name;
  out += "): ";
  out += error;
  return out;
}

std::string mysql_format_date(unsigned year, unsigned month, unsigned day) {
  char buf[48];  // room for three numbers of ten digits
  const int n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", year, month, day);
  return std::string(buf, static_cast<size_t>(n));
}

std::string mysql_format_clock(unsigned hour, unsigned minute, unsigned second, unsigned long micros) {
  char buf[64];  // room for three numbers of ten digits and a fraction of twenty
  // Two digits are a minimum, so an hour of 100 is written in full.
  int n = std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", hour, minute, second);
  if (micros != 0) {
    // 500000 gives ".500", 1500 gives ".001500". micros must stay below 1000000, or the fraction
    // gets too many digits.
    if (micros % 1000 == 0) n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%03lu", micros / 1000);
    else n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06lu", micros);
  }
  return std::string(buf, static_cast<size_t>(n));
}

Value mysql_cell_value(const MysqlRows& rows, const MysqlCell& cell) {
  // The tag says which union member was written, so each case must read that one; Bool shares `i`
  // with Int.
  switch (cell.tag) {
    case MysqlCell::Tag::Null: return Value::null();
    case MysqlCell::Tag::Bool: return Value::boolean(cell.i != 0);
    case MysqlCell::Tag::Int: return Value::integer(cell.i);
    case MysqlCell::Tag::UInt:
      // Script integers are signed 64-bit: 9223372036854775807 stays a number, and one more
      // becomes a string that keeps every digit.
      if (cell.u <= static_cast<uint64_t>(INT64_MAX)) return Value::integer(static_cast<int64_t>(cell.u));
      return Value::string(std::to_string(cell.u));
    case MysqlCell::Tag::Double: return Value::floating(cell.d);
    case MysqlCell::Tag::Text: return Value::string(rows.text_of(cell));
    case MysqlCell::Tag::Json: {
      const std::string_view text = rows.text_of(cell);
      Result<Value> parsed = json_parse_value(text);
      if (parsed) return std::move(parsed).value();
      // Text that does not parse as JSON is passed on as a string, so one bad cell does not fail
      // the row.
      return Value::string(text);
    }
  }
  return Value::null();
}

MysqlRowShape::MysqlRowShape(const std::vector<std::string>& names) {
  keys_.reserve(names.size());
  place_.reserve(names.size());
  for (const std::string& name : names) {
    // Columns a, b, a give the keys a, b and the places 0, 1, 0.
    size_t at = keys_.index_of(name);
    if (at == ObjectMap::npos) {
      at = keys_.size();
      keys_.insert(std::string_view(name), Value());
    }
    place_.push_back(static_cast<uint32_t>(at));
  }
}

Value MysqlRowShape::row(const MysqlRows& rows, size_t r) const {
  // `rows` must have as many columns as the names given to the constructor, and `r` must be below
  // its row count. With 3 columns, row 2 starts at cell 6. Cells are written in column order,
  // which is why the later of two equal names wins.
  ObjectMap map(keys_);  // room for every key before the first value
  const size_t n = place_.size();
  const MysqlCell* cells = rows.cells.data() + r * n;
  for (size_t c = 0; c < n; ++c) map.entry_at(place_[c]).value = mysql_cell_value(rows, cells[c]);
  return Value::object_from_map(std::move(map));
}

void MysqlRowsCollector::add(const MysqlRows& part) {
  const size_t count = part.row_count();
  // A part without rows must not fix the shape, as its names may be empty.
  if (count == 0) return;
  if (!shape_) shape_.emplace(part.names);
  // Only the first part reserves an exact size; after that the vector grows by its own steps,
  // which avoids a reallocation for each small part.
  if (rows_.empty()) rows_.reserve(count);
  for (size_t r = 0; r < count; ++r) rows_.push_back(shape_->row(part, r));
}

// Moves the rows out, so call it after the last add. With no rows added it gives an empty Array.
Value MysqlRowsCollector::take() { return Value::array(std::move(rows_)); }

Value mysql_rows_value(const MysqlRows& rows, bool first_only) {
  // Row 0 takes up the first names.size() cells, so the column number is also the cell index.
  if (first_only) {
    // One row: a layout of its own would cost more than it spares.
    if (rows.row_count() == 0) return Value();
    ObjectMap map;
    map.reserve(rows.names.size());
    for (size_t c = 0; c < rows.names.size(); ++c)
      map.insert(std::string_view(rows.names[c]), mysql_cell_value(rows, rows.cells[c]));
    return Value::object_from_map(std::move(map));
  }
  MysqlRowsCollector collector;
  collector.add(rows);
  return collector.take();
}

}  // namespace qx
