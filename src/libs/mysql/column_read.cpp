/*
 * Chooses how a column is read from its type name, then turns each fetched cell into a tagged
 * entry of the row store. Integers, floating-point numbers and times are taken already converted
 * from the slot, while text, binary, BIT, decimal and JSON values are taken from the bytes. A cell
 * that fails a range, length or UTF-8 check gives an error, except that plain text with invalid
 * UTF-8 falls back to base64.
 */
#include "libs/mysql/column_read.h"

#include <cstring>

#include "value/base64.h"
#include "value/utf8.h"

namespace qx {

// The signed names are matched exactly, so INT UNSIGNED passes them by and is caught by its
// suffix; the BLOB suffix takes in TINYBLOB and LONGBLOB too. Unknown names are read as text.
MysqlColumnRead mysql_column_read(const std::string& type) {
  if (type == "BOOLEAN") return MysqlColumnRead::Boolean;
  if (type == "TINYINT" || type == "SMALLINT" || type == "MEDIUMINT" || type == "INT" || type == "BIGINT")
    return MysqlColumnRead::Signed;
  if (type.ends_with(" UNSIGNED") || type == "YEAR") return MysqlColumnRead::Unsigned;
  if (type == "BIT") return MysqlColumnRead::Bit;
  if (type == "FLOAT" || type == "DOUBLE") return MysqlColumnRead::Double;
  if (type == "DECIMAL") return MysqlColumnRead::Decimal;
  if (type == "DATE") return MysqlColumnRead::Date;
  if (type == "TIME") return MysqlColumnRead::Clock;
  if (type == "DATETIME" || type == "TIMESTAMP") return MysqlColumnRead::DateTime;
  if (type == "JSON") return MysqlColumnRead::Json;
  if (type == "BINARY" || type == "VARBINARY" || type.ends_with("BLOB")) return MysqlColumnRead::Binary;
  return MysqlColumnRead::Text;
}

namespace {

// The client copies the server's numbers as they come: a rogue server's
// minute 255 or year 65535 would not read in the formats otherwise.
bool valid_date(const MYSQL_TIME& t) {
  // The day is not checked against the month, so 30 February passes, while the zero date
  // 0000-00-00 fails on its month.
  return t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31;
}
bool valid_clock(const MYSQL_TIME& t) {
  return t.hour < 24 && t.minute < 60 && t.second < 60 && t.second_part < 1000000;
}
std::string clock_text(const MYSQL_TIME& t) { return mysql_format_clock(t.hour, t.minute, t.second, t.second_part); }

// Most column text is ASCII: eight bytes a step before the full check.
bool valid_text(std::string_view s) noexcept {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A set high bit in any of the eight bytes means non-ASCII. The bytes before i are all ASCII,
    // so the full check can start at i without splitting a character.
    if (w & 0x8080808080808080ull) return utf8_valid(s.substr(i));
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return utf8_valid(s.substr(i));
  return true;
}

Result<void> add_text(MysqlRows& rows, MysqlCell::Tag tag, std::string_view bytes) {
  if (!rows.add_text(tag, bytes)) return err(std::string("the value is too long for one text"));
  return {};
}

Result<void> add_base64(MysqlRows& rows, std::string_view bytes) {
  return add_text(rows, MysqlCell::Tag::Text,
                  base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                                Base64Engine::Standard));
}

}  // namespace

Result<void> mysql_decode_cell(const MysqlColumnSlot& s, std::string_view bytes, MysqlRows& rows) {
  using Tag = MysqlCell::Tag;
  switch (s.read) {
    case MysqlColumnRead::Boolean: {
      // The range is that of a signed byte in either reading: unsigned 200 is refused and signed
      // -128 is accepted. The number itself is passed on, not reduced to 0 or 1.
      if (s.is_unsigned ? static_cast<uint64_t>(s.integer) > 127 : (s.integer < -128 || s.integer > 127))
        return err("value " + (s.is_unsigned ? std::to_string(static_cast<uint64_t>(s.integer)) : std::to_string(s.integer)) +
                   " does not fit a signed byte");
      rows.add_number(Tag::Bool, s.integer);
      return {};
    }
    case MysqlColumnRead::Signed:
      rows.add_number(Tag::Int, s.integer);
      return {};
    case MysqlColumnRead::Unsigned:
      rows.add_unsigned(static_cast<uint64_t>(s.integer));
      return {};
    case MysqlColumnRead::Bit: {
      if (bytes.size() > 8) return err("a BIT value of more than 64 bits does not fit an unsigned integer");
      uint64_t n = 0;
      // The first byte is the most significant: 0x01 0x02 gives 1 * 256 + 2 = 258. The size limit
      // above keeps bits from being shifted out.
      for (unsigned char c : bytes) n = (n << 8) | c;
      rows.add_unsigned(n);
      return {};
    }
    case MysqlColumnRead::Double:
      rows.add_double(s.number);
      return {};
    case MysqlColumnRead::Clock: {
      const MYSQL_TIME& t = s.time;
      // Sign and whole days are tested before the general check, so durations such as -01:00:00 or
      // 30:00:00 get a message of their own.
      if (t.neg) return err("a negative time is not a time of day");
      if (t.hour >= 24 || t.day != 0) return err("a time of 24 hours or more is not a time of day");
      if (!valid_clock(t)) return err("the time " + clock_text(t) + " is out of range");
      return add_text(rows, Tag::Text, clock_text(t));
    }
    case MysqlColumnRead::Date:
    case MysqlColumnRead::DateTime: {
      const MYSQL_TIME& t = s.time;
      if (!valid_date(t)) return err("the date " + mysql_format_date(t.year, t.month, t.day) + " is out of range");
      std::string text = mysql_format_date(t.year, t.month, t.day);
      if (s.read == MysqlColumnRead::DateTime) {
        if (!valid_clock(t)) return err("the time " + clock_text(t) + " is out of range");
        text += ' ';
        text += clock_text(t);
      }
      return add_text(rows, Tag::Text, text);
    }
    case MysqlColumnRead::Decimal:
    case MysqlColumnRead::Json:
      if (!valid_text(bytes)) return err("the value is not valid UTF-8 text");
      return add_text(rows, s.read == MysqlColumnRead::Json ? Tag::Json : Tag::Text, bytes);
    case MysqlColumnRead::Binary: return add_base64(rows, bytes);
    case MysqlColumnRead::Text:
      if (valid_text(bytes)) return add_text(rows, Tag::Text, bytes);
      // Carries the same Text tag as real text, so a reader cannot tell the two apart by tag.
      return add_base64(rows, bytes);
  }
  return {};
}

}  // namespace qx
