/*
 * Turns script values into MySQL parameters, writes SQL text with the parameters filled in, and
 * builds the result objects, error messages and call checks of the `mysql` script methods. Values
 * pass through value_to_mysql_param first, and mysql_sql_with_binds then renders the converted
 * parameters. The error text and the check on workers both use mysql_effective_workers, so they
 * agree on the number.
 */
#include "libs/mysql/statement.h"

#include <charconv>
#include <cmath>

#include "value/utf8.h"

namespace qx {

MysqlParam value_to_mysql_param(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return MysqlNull{};
    // Empty is bound as an empty string; only Null and non-finite floats become SQL NULL.
    case Kind::Empty: return std::string();
    case Kind::Int: return v.as_int();
    case Kind::Float: {
      const double d = v.as_float();
      if (std::isfinite(d)) return d;
      return MysqlNull{};
    }
    case Kind::Bool: return v.as_bool();
    case Kind::String: return v.to_string();
    // Containers and instances have no SQL counterpart and are bound as their JSON text.
    case Kind::Array:
    case Kind::Object:
    case Kind::Instance: return v.to_json();
    default: return v.to_string();
  }
}

std::vector<MysqlParam> mysql_params(const std::vector<Value>& values) {
  std::vector<MysqlParam> out;
  out.reserve(values.size());
  for (const Value& v : values) out.push_back(value_to_mysql_param(v));
  return out;
}

namespace {

void append_double(std::string& out, double d) {
  // Fixed notation writes no exponent, so 1e300 takes 301 digits. The longest doubles need fewer
  // than 400 characters, signs and leading zeros included.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec == std::errc()) out.append(buf, end);
  else out += "NULL";
}

void append_param(std::string& out, const MysqlParam& p) {
  if (std::holds_alternative<MysqlNull>(p)) {
    out += "NULL";
  } else if (const bool* b = std::get_if<bool>(&p)) {
    out += *b ? '1' : '0';
  } else if (const int64_t* i = std::get_if<int64_t>(&p)) {
    out += std::to_string(*i);
  } else if (const double* d = std::get_if<double>(&p)) {
    append_double(out, *d);
  } else {
    // Quotes and backslashes are doubled: it's becomes 'it''s', and a\b becomes 'a\\b'.
    out += '\'';
    for (char c : std::get<std::string>(p)) {
      if (c == '\'') out += "''";
      else if (c == '\\') out += "\\\\";
      else out += c;
    }
    out += '\'';
  }
}

}  // namespace

std::string mysql_sql_with_binds(std::string_view sql, const std::vector<MysqlParam>& params) {
  std::string out;
  out.reserve(sql.size() + 8 * params.size());
  size_t next = 0;
  char quote = 0;
  bool escaped = false;
  for (char c : sql) {
    if (quote) {
      out += c;
      // A character after a backslash cannot close the string, so \' stays inside it. A doubled
      // quote closes and at once reopens it, which comes to the same.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?' && next < params.size()) {
      append_param(out, params[next++]);
    } else {
      out += c;
    }
  }
  if (next < params.size()) out += " /* extra binds: " + std::to_string(params.size() - next) + " */";
  return out;
}

Value mysql_u64_value(uint64_t n) {
  // The same rule as for unsigned cells: above INT64_MAX the number becomes a decimal string, not
  // a negative integer.
  if (n <= static_cast<uint64_t>(INT64_MAX)) return Value::integer(static_cast<int64_t>(n));
  return Value::string(std::to_string(n));
}

Value mysql_exec_result(uint64_t total, uint64_t rows_affected, uint64_t last_insert_id, uint64_t batch_count,
                        uint64_t batch_size, uint64_t workers) {
  // The first four figures may turn into strings when very large; batch_size and workers are
  // always integers, so callers must keep them within INT64_MAX.
  ObjectMap map;
  map.reserve(6);
  map.insert("total", mysql_u64_value(total));
  map.insert("rows_affected", mysql_u64_value(rows_affected));
  map.insert("last_insert_id", mysql_u64_value(last_insert_id));
  map.insert("batch_count", mysql_u64_value(batch_count));
  map.insert("batch_size", Value::integer(static_cast<int64_t>(batch_size)));
  map.insert("workers", Value::integer(static_cast<int64_t>(workers)));
  return Value::object_from_map(std::move(map));
}

uint64_t mysql_effective_workers(const MysqlBuilder& b) noexcept {
  // Zero means not set and counts as one worker; 5000 is cut to 4096.
  if (b.workers == 0) return 1;
  return b.workers > 4096 ? 4096 : b.workers;
}

MysqlCallFigures mysql_call_figures(const MysqlBuilder& b) noexcept {
  return MysqlCallFigures{b.bound_values.size(), b.bound_rows.size(), b.batch_size, mysql_effective_workers(b)};
}

std::string mysql_error_message(std::string_view sql, const MysqlCallFigures& f, std::string_view message,
                                std::string_view error) {
  // Only the number of bound values is added, not the values. One bind and no modifiers end the
  // message with "binds=1 bind_rows=0 batch=0 workers=1".
  std::string out(message);
  out += ": ";
  out += error;
  out += "; sql=`";
  out += sql;
  out += "` binds=" + std::to_string(f.binds) + " bind_rows=" + std::to_string(f.bind_rows) +
         " batch=" + std::to_string(f.batch) + " workers=" + std::to_string(f.workers);
  return out;
}

std::string mysql_error_message(const MysqlBuilder& b, std::string_view message, std::string_view error) {
  return mysql_error_message(b.sql, mysql_call_figures(b), message, error);
}

Result<void> mysql_require_query(const MysqlBuilder& b, std::string_view method) {
  // SQL made only of white space, Unicode spaces included, counts as not set.
  if (trim_unicode_space(b.sql).empty())
    return err("mysql." + std::string(method) + "() requires query(sql) to be called first");
  return {};
}

Result<void> mysql_reject_modifiers(const MysqlBuilder& b, std::string_view method) {
  // Only the first modifier found is named, in the order binds, batch, workers. Worker settings of
  // 0 and 1 both pass, and values in bound_values are not checked here.
  const std::string name = "mysql." + std::string(method) + "() does not support ";
  if (!b.bound_rows.empty()) return err(name + "binds()");
  if (b.batch_size != 0) return err(name + "batch()");
  if (mysql_effective_workers(b) >= 2) return err(name + "workers()");
  return {};
}

}  // namespace qx
