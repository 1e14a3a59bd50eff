// A rogue MySQL server decides the columns of a result (type, flags, width,
// character set, format) and every value the client hands over for them:
// decodes such rows into cells and then into the script's row objects. A
// column either adds exactly one cell or fails with a text; a text cell is
// valid UTF-8; dates and times read in their fixed formats.
#include <mysql.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "fuzz_support.h"
#include "libs/mysql/column_read.h"
#include "libs/mysql/rows.h"
#include "value/utf8.h"

namespace {

using qx::MysqlColumnRead;

// Every field type the client reports, then raw numbers.
constexpr int kFieldTypes[] = {
    MYSQL_TYPE_DECIMAL, MYSQL_TYPE_TINY, MYSQL_TYPE_SHORT, MYSQL_TYPE_LONG, MYSQL_TYPE_FLOAT, MYSQL_TYPE_DOUBLE,
    MYSQL_TYPE_NULL, MYSQL_TYPE_TIMESTAMP, MYSQL_TYPE_LONGLONG, MYSQL_TYPE_INT24, MYSQL_TYPE_DATE, MYSQL_TYPE_TIME,
    MYSQL_TYPE_DATETIME, MYSQL_TYPE_YEAR, MYSQL_TYPE_NEWDATE, MYSQL_TYPE_VARCHAR, MYSQL_TYPE_BIT, MYSQL_TYPE_JSON,
    MYSQL_TYPE_NEWDECIMAL, MYSQL_TYPE_ENUM, MYSQL_TYPE_SET, MYSQL_TYPE_TINY_BLOB, MYSQL_TYPE_MEDIUM_BLOB,
    MYSQL_TYPE_LONG_BLOB, MYSQL_TYPE_BLOB, MYSQL_TYPE_VAR_STRING, MYSQL_TYPE_STRING, MYSQL_TYPE_GEOMETRY};

bool digits(std::string_view s, size_t from, size_t count) {
  if (from + count > s.size()) return false;
  for (size_t i = from; i < from + count; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

unsigned number(std::string_view s, size_t from, size_t count) {
  unsigned n = 0;
  for (size_t i = from; i < from + count; ++i) n = n * 10 + unsigned(s[i] - '0');
  return n;
}

// HH:MM:SS of a time of day with an optional fraction of 3 or 6 digits, at
// `from` to the end.
bool clock_format(std::string_view s, size_t from) {
  if (!digits(s, from, 2) || !digits(s, from + 3, 2) || !digits(s, from + 6, 2)) return false;
  if (s[from + 2] != ':' || s[from + 5] != ':') return false;
  if (number(s, from, 2) > 23 || number(s, from + 3, 2) > 59 || number(s, from + 6, 2) > 59) return false;
  const size_t rest = s.size() - (from + 8);
  if (rest == 0) return true;
  return s[from + 8] == '.' && (rest == 4 || rest == 7) && digits(s, from + 9, rest - 1);
}

bool date_format(std::string_view s) {
  if (!digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
    return false;
  const unsigned month = number(s, 5, 2), day = number(s, 8, 2);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

void check_cell(const qx::MysqlRows& rows, const qx::MysqlColumnSlot& slot) {
  const qx::MysqlCell& cell = rows.cells.back();
  if (cell.tag != qx::MysqlCell::Tag::Text && cell.tag != qx::MysqlCell::Tag::Json) return;
  const std::string_view text = rows.text_of(cell);
  if (!qx::utf8_valid(text)) qx::fuzz::fail("a text cell is not valid UTF-8");
  switch (slot.read) {
    case MysqlColumnRead::Date:
      if (text.size() != 10 || !date_format(text)) qx::fuzz::fail("a DATE is not YYYY-MM-DD");
      break;
    case MysqlColumnRead::Clock:
      if (!clock_format(text, 0)) qx::fuzz::fail("a TIME is not HH:MM:SS[.fff[fff]]");
      break;
    case MysqlColumnRead::DateTime:
      if (!date_format(text) || text.size() < 11 || text[10] != ' ' || !clock_format(text, 11))
        qx::fuzz::fail("a DATETIME is not YYYY-MM-DD HH:MM:SS[.fff[fff]]");
      break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::fuzz::InputReader in(data, size);
  const size_t columns = 1 + in.byte() % 6;
  std::vector<qx::MysqlColumnSlot> slots(columns);
  qx::MysqlRows rows;
  for (size_t c = 0; c < columns; ++c) {
    qx::MysqlFieldInfo info;
    const uint8_t pick = in.byte();
    info.type = pick < std::size(kFieldTypes) ? kFieldTypes[pick] : pick;
    info.flags = in.number<uint16_t>();
    info.length = in.number<uint32_t>();
    info.charsetnr = in.byte() & 1 ? 63 : 45;
    info.json = in.byte() & 1;
    qx::MysqlColumnSlot& s = slots[c];
    s.type = qx::mysql_type_name(info);
    s.read = qx::mysql_column_read(s.type);
    s.is_unsigned = (info.flags & UNSIGNED_FLAG) != 0;
    rows.names.emplace_back(in.bytes(8));
  }
  std::string error;
  for (size_t r = 0; r < 32 && !in.empty() && error.empty(); ++r) {
    for (size_t c = 0; c < columns && error.empty(); ++c) {
      qx::MysqlColumnSlot& s = slots[c];
      const uint8_t kind = in.byte();
      if (kind & 1) {
        rows.add_null();
        continue;
      }
      s.integer = in.number<int64_t>();
      s.number = in.number<double>();
      MYSQL_TIME& t = s.time;
      t.year = in.number<uint16_t>();
      t.month = in.byte();
      t.day = in.byte();
      t.hour = in.byte() & 0x80 ? in.number<uint32_t>() : in.byte();
      t.minute = in.byte();
      t.second = in.byte();
      t.second_part = in.number<uint32_t>();
      t.neg = kind & 2 ? 1 : 0;
      const std::string_view bytes = in.bytes(64);
      const size_t before = rows.cells.size();
      qx::Result<void> ok = qx::mysql_decode_cell(s, bytes, rows);
      if (!ok) {
        if (rows.cells.size() != before) qx::fuzz::fail("a failed column added a cell");
        error = qx::mysql_column_error(c, s.type, ok.error());
        if (ok.error().empty()) qx::fuzz::fail("a failed column has no text");
        break;
      }
      if (rows.cells.size() != before + 1) qx::fuzz::fail("a column added other than one cell");
      check_cell(rows, s);
    }
  }
  if (!error.empty()) return 0;  // the query fails with the column error; its rows are dropped
  // Only whole rows reach the script.
  rows.cells.resize(rows.row_count() * columns);
  const qx::Value all = qx::mysql_rows_value(rows, false);
  if (all.as_array().size() != rows.row_count()) qx::fuzz::fail("not one object per row");
  const qx::Value one = qx::mysql_rows_value(rows, true);
  if (rows.row_count() > 0 && !one.is_object()) qx::fuzz::fail("the first row is no object");
  return 0;
}
