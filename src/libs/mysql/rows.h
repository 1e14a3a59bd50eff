#pragma once
// Rows as the client threads read them: plain data with no script values,
// which become Objects on the script's thread (values stay on the thread
// of the machine that made them).
#include <cstdint>
#include <optional>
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

// One fetched value. Texts live in their result's one buffer, so a row of
// numbers and short texts costs no allocation of its own on either thread.
struct MysqlCell {
  enum class Tag : uint8_t { Null, Bool, Int, UInt, Double, Text, Json };
  Tag tag = Tag::Null;
  uint32_t size = 0;  // Text and Json: bytes at `offset` in MysqlRows::text
  union {
    int64_t i = 0;
    uint64_t u;
    double d;
    uint64_t offset;
  };
};
static_assert(sizeof(MysqlCell) == 16);

struct MysqlRows {
  std::vector<std::string> names;
  std::vector<MysqlCell> cells;  // row after row, names.size() cells each
  std::string text;              // the bytes of every Text and Json cell, one after another
  size_t row_count() const noexcept { return names.empty() ? 0 : cells.size() / names.size(); }
  std::string_view text_of(const MysqlCell& cell) const noexcept { return {text.data() + cell.offset, cell.size}; }

  void add_null() { cells.emplace_back(); }
  void add_number(MysqlCell::Tag tag, int64_t i) {
    MysqlCell& c = cells.emplace_back();
    c.tag = tag;
    c.i = i;
  }
  void add_unsigned(uint64_t u) {
    MysqlCell& c = cells.emplace_back();
    c.tag = MysqlCell::Tag::UInt;
    c.u = u;
  }
  void add_double(double d) {
    MysqlCell& c = cells.emplace_back();
    c.tag = MysqlCell::Tag::Double;
    c.d = d;
  }
  // False when the text is too long for one cell (4 GiB).
  bool add_text(MysqlCell::Tag tag, std::string_view bytes) {
    if (bytes.size() > UINT32_MAX) return false;
    MysqlCell& c = cells.emplace_back();
    c.tag = tag;
    c.size = static_cast<uint32_t>(bytes.size());
    c.offset = text.size();
    text.append(bytes);
    return true;
  }
};

// "Failed to read MySQL column {index + 1} ({type}): {error}".
std::string mysql_column_error(size_t index, std::string_view type_name, std::string_view error);

// Formats of the date and time columns; a fraction is written with 3 or 6
// digits, the fewer that hold it, and not at all when it is 0.
std::string mysql_format_date(unsigned year, unsigned month, unsigned day);
std::string mysql_format_clock(unsigned hour, unsigned minute, unsigned second, unsigned long micros);

// Objects of a result's rows: the keys are laid out once per result (a
// repeated name keeps its first place and takes the later column's value),
// then each row copies that layout and fills in its values.
class MysqlRowShape {
 public:
  explicit MysqlRowShape(const std::vector<std::string>& names);
  Value row(const MysqlRows& rows, size_t r) const;

 private:
  ObjectMap keys_;               // every key once, each holding Empty
  std::vector<uint32_t> place_;  // column -> position in keys_
};

// The row objects of a result that arrives in parts, all with the same columns.
class MysqlRowsCollector {
 public:
  void add(const MysqlRows& part);
  Value take();  // the Array of every row so far

 private:
  std::optional<MysqlRowShape> shape_;
  std::vector<Value> rows_;
};

// What `all` (an Array of every row) or `one` (the first row, or Empty) returns.
Value mysql_rows_value(const MysqlRows& rows, bool first_only);
Value mysql_cell_value(const MysqlRows& rows, const MysqlCell& cell);

}  // namespace qx
