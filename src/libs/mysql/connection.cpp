#include "libs/mysql/connection.h"

#include <mysql.h>

#include <cstring>

#include "libs/mysql/client_api.h"
#include "libs/mysql/column_read.h"

namespace qx {

namespace {

const MariaDbApi& api() { return **mariadb_api(); }  // loaded before any connection exists

unsigned whole_seconds(uint64_t ms) {
  const uint64_t s = (ms + 999) / 1000;
  return s > 0xffffffffu ? 0xffffffffu : static_cast<unsigned>(s);
}

// Holds the values that the argument binds point into.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<int64_t> numbers;
  std::vector<double> doubles;
  std::vector<char> flags;

  explicit ParamBinds(const std::vector<MysqlParam>& params)
      : binds(params.size()), numbers(params.size()), doubles(params.size()), flags(params.size()) {
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const MysqlParam& p = params[i];
      if (std::holds_alternative<MysqlNull>(p)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (const bool* v = std::get_if<bool>(&p)) {
        flags[i] = *v ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.is_unsigned = 1;
        b.buffer = &flags[i];
      } else if (const int64_t* n = std::get_if<int64_t>(&p)) {
        numbers[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &numbers[i];
      } else if (const double* d = std::get_if<double>(&p)) {
        doubles[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
      } else {
        const std::string& s = std::get<std::string>(p);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        b.length_value = s.size();
        b.length = &b.length_value;
      }
    }
  }
};

}  // namespace

MysqlConnection::MysqlConnection(st_mysql* handle, size_t cache_capacity)
    : handle_(handle), cache_capacity_(cache_capacity), created_(Clock::now()) {}

MysqlConnection::~MysqlConnection() {
  for (Cached& c : lru_) api().mysql_stmt_close(c.stmt);
  if (uncached_) api().mysql_stmt_close(uncached_);
  api().mysql_close(handle_);
}

Result<std::unique_ptr<MysqlConnection>> MysqlConnection::open(const MysqlOptions& o, const MysqlTimeouts& timeouts) {
  QX_TRY(loaded, mariadb_api());
  const MariaDbApi& a = *loaded;
  QX_TRY(setup, mysql_setup_statement(o));
  a.mysql_thread_init();
  MYSQL* m = a.mysql_init(nullptr);
  if (!m) return err(std::string("out of memory for a MySQL connection"));
  const unsigned connect = whole_seconds(timeouts.connect_ms);
  const unsigned io = whole_seconds(timeouts.query_ms);
  a.mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
  if (io) {
    a.mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &io);
    a.mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &io);
  }
  // The client reads "localhost" as its default socket: TCP unless a socket is named.
  const unsigned protocol = o.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  a.mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  const unsigned no_infile = 0;
  a.mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_infile);
  a.mysql_options(m, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  if (o.ssl_mode != MysqlSslMode::Disabled) {
    const auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    a.mysql_ssl_set(m, opt(o.ssl_key), opt(o.ssl_cert), opt(o.ssl_ca), nullptr, nullptr);
    const my_bool enforce = o.ssl_mode != MysqlSslMode::Preferred;
    const my_bool verify = o.ssl_mode == MysqlSslMode::VerifyCa || o.ssl_mode == MysqlSslMode::VerifyIdentity;
    a.mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    a.mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  const char* db = o.database.empty() ? nullptr : o.database.c_str();
  const char* socket = o.socket.empty() ? nullptr : o.socket.c_str();
  if (!a.mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(), db, o.port, socket, 0)) {
    std::string why = a.mysql_error(m);
    a.mysql_close(m);
    return err(std::move(why));
  }
  std::unique_ptr<MysqlConnection> conn(new MysqlConnection(m, o.statement_cache_capacity));
  // The client goes on in the clear when the server offers no TLS, whatever
  // it was told: a mode that requires TLS checks the outcome itself.
  if (o.ssl_mode != MysqlSslMode::Disabled && o.ssl_mode != MysqlSslMode::Preferred && !a.mysql_get_ssl_cipher(m))
    return err(std::string("the server did not agree to TLS, which the DSN's ssl-mode requires"));
  QX_TRY_VOID(conn->run_plain(setup));
  return conn;
}

std::string MysqlConnection::connection_error() {
  const unsigned code = api().mysql_errno(handle_);
  note_error(code);
  return std::string(api().mysql_error(handle_)) + " (MySQL error " + std::to_string(code) + ")";
}

std::string MysqlConnection::stmt_error(st_mysql_stmt* stmt) {
  const unsigned code = api().mysql_stmt_errno(stmt);
  note_error(code);
  return std::string(api().mysql_stmt_error(stmt)) + " (MySQL error " + std::to_string(code) + ")";
}

// Client-side errors (2000-2999: lost connection, out of sync, ...) leave
// the connection in an unknown state.
void MysqlConnection::note_error(unsigned code) noexcept {
  if (code >= 2000 && code < 3000) usable_ = false;
}

Result<void> MysqlConnection::run_plain(std::string_view sql) {
  const MariaDbApi& a = api();
  if (a.mysql_real_query(handle_, sql.data(), sql.size()) != 0) return err(connection_error());
  // Drain whatever the statement answered with.
  do {
    if (MYSQL_RES* res = a.mysql_store_result(handle_)) a.mysql_free_result(res);
  } while (a.mysql_more_results(handle_) && a.mysql_next_result(handle_) == 0);
  if (a.mysql_errno(handle_) != 0) return err(connection_error());
  return {};
}

bool MysqlConnection::ping() { return usable_ && api().mysql_ping(handle_) == 0; }

Result<st_mysql_stmt*> MysqlConnection::prepared(std::string_view sql) {
  const MariaDbApi& a = api();
  if (cache_capacity_ > 0) {
    if (auto it = by_sql_.find(sql); it != by_sql_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->stmt;
    }
  }
  MYSQL_STMT* stmt = a.mysql_stmt_init(handle_);
  if (!stmt) return err(connection_error());
  if (a.mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    std::string why = stmt_error(stmt);
    a.mysql_stmt_close(stmt);
    return err(std::move(why));
  }
  if (cache_capacity_ == 0) {
    if (uncached_) a.mysql_stmt_close(uncached_);
    uncached_ = stmt;
    return stmt;
  }
  lru_.push_front(Cached{std::string(sql), stmt});
  by_sql_.emplace(lru_.front().sql, lru_.begin());
  if (lru_.size() > cache_capacity_) {
    by_sql_.erase(lru_.back().sql);
    a.mysql_stmt_close(lru_.back().stmt);
    lru_.pop_back();
  }
  return stmt;
}

Result<st_mysql_stmt*> MysqlConnection::run_statement(std::string_view sql, const std::vector<MysqlParam>& params) {
  const MariaDbApi& a = api();
  QX_TRY(stmt, prepared(sql));
  const unsigned long expected = a.mysql_stmt_param_count(stmt);
  if (expected != params.size())
    return err("the statement has " + std::to_string(expected) + " placeholders but " +
               std::to_string(params.size()) + " values were bound");
  ParamBinds binds(params);
  if (!params.empty() && a.mysql_stmt_bind_param(stmt, binds.binds.data())) return err(stmt_error(stmt));
  if (a.mysql_stmt_execute(stmt) != 0) return err(stmt_error(stmt));
  return stmt;
}

void MysqlConnection::finish(st_mysql_stmt* stmt) noexcept {
  const MariaDbApi& a = api();
  a.mysql_stmt_free_result(stmt);
  while (a.mysql_stmt_next_result(stmt) == 0) a.mysql_stmt_free_result(stmt);
}

Result<MysqlExecOutcome> MysqlConnection::execute(std::string_view sql, const std::vector<MysqlParam>& params) {
  QX_TRY(stmt, run_statement(sql, params));
  MysqlExecOutcome out;
  out.rows_affected = api().mysql_stmt_affected_rows(stmt);
  out.last_insert_id = api().mysql_stmt_insert_id(stmt);
  // A statement that answers with rows: affected rows reads as all ones.
  if (out.rows_affected == static_cast<uint64_t>(-1)) out.rows_affected = 0;
  finish(stmt);
  return out;
}

Result<MysqlRows, MysqlQueryError> MysqlConnection::query(std::string_view sql, const std::vector<MysqlParam>& params,
                                                          size_t limit, const std::function<void(MysqlRows&&)>& hand_over) {
  const MariaDbApi& a = api();
  Result<st_mysql_stmt*> ran = run_statement(sql, params);
  if (!ran) return err(MysqlQueryError{std::move(ran).error()});
  st_mysql_stmt* stmt = *ran;
  MysqlRows rows;
  MYSQL_RES* meta = a.mysql_stmt_result_metadata(stmt);
  if (!meta) {
    finish(stmt);
    return rows;
  }
  const unsigned n = a.mysql_num_fields(meta);
  MYSQL_FIELD* fields = a.mysql_fetch_fields(meta);
  std::vector<MysqlColumnSlot> slots(n);
  std::vector<MYSQL_BIND> binds(n);
  rows.names.reserve(n);
  for (unsigned c = 0; c < n; ++c) {
    const MYSQL_FIELD& f = fields[c];
    MysqlFieldInfo info{static_cast<int>(f.type), f.flags, f.length, f.charsetnr, false};
    MARIADB_CONST_STRING attr{};
    if (a.mariadb_field_attr(&attr, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && attr.str &&
        std::string_view(attr.str, attr.length) == "json")
      info.json = true;
    rows.names.emplace_back(f.name, f.name_length);
    MysqlColumnSlot& s = slots[c];
    s.type = mysql_type_name(info);
    s.read = mysql_column_read(s.type);
    s.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
    MYSQL_BIND& b = binds[c];
    std::memset(&b, 0, sizeof b);
    b.is_null = &s.is_null;
    b.length = &s.length;
    b.error = &s.error;
    switch (s.read) {
      case MysqlColumnRead::Boolean:
      case MysqlColumnRead::Signed:
      case MysqlColumnRead::Unsigned:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = s.is_unsigned ? 1 : 0;
        b.buffer = &s.integer;
        break;
      case MysqlColumnRead::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &s.number;
        break;
      case MysqlColumnRead::Date:
      case MysqlColumnRead::Clock:
      case MysqlColumnRead::DateTime:
        b.buffer_type = f.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f.type;
        b.buffer = &s.time;
        b.buffer_length = sizeof s.time;
        break;
      default: {
        const unsigned long width = f.length == 0 ? 1 : f.length;
        s.buffer.resize(width < 256 ? width : 256);
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = s.buffer.data();
        b.buffer_length = s.buffer.size();
      }
    }
  }
  a.mysql_free_result(meta);
  if (a.mysql_stmt_bind_result(stmt, binds.data())) {
    std::string why = stmt_error(stmt);
    finish(stmt);
    return err(MysqlQueryError{std::move(why)});
  }
  // Parts of 256 cells at first, doubling up to 64 Ki cells (1 MiB).
  size_t part_cells = n == 0 ? 0 : (256 + n - 1) / n * n;
  constexpr size_t kMostPartCells = size_t{1} << 16;
  if (hand_over) rows.cells.reserve(part_cells);
  std::string overflow;
  for (size_t r = 0; limit == 0 || r < limit; ++r) {
    if (hand_over && n != 0 && rows.cells.size() >= part_cells) {
      MysqlRows next;
      next.names = rows.names;
      if (part_cells < kMostPartCells) part_cells *= 2;
      next.cells.reserve(part_cells);
      next.text.reserve(rows.text.size() * 2);
      hand_over(std::move(rows));
      rows = std::move(next);
    }
    const int rc = a.mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      std::string why = stmt_error(stmt);
      finish(stmt);
      return err(MysqlQueryError{std::move(why)});
    }
    for (unsigned c = 0; c < n; ++c) {
      const MysqlColumnSlot& s = slots[c];
      if (s.is_null) {
        rows.add_null();
        continue;
      }
      std::string_view bytes;
      if (!s.buffer.empty()) {
        if (s.length > s.buffer.size()) {
          overflow.resize(s.length);
          MYSQL_BIND whole;
          std::memset(&whole, 0, sizeof whole);
          unsigned long got = 0;
          whole.buffer_type = MYSQL_TYPE_BLOB;
          whole.buffer = overflow.data();
          whole.buffer_length = overflow.size();
          whole.length = &got;
          if (a.mysql_stmt_fetch_column(stmt, &whole, c, 0) != 0) {
            std::string why = mysql_column_error(c, s.type, stmt_error(stmt));
            finish(stmt);
            return err(MysqlQueryError{std::move(why), true});
          }
          bytes = std::string_view(overflow.data(), got < overflow.size() ? got : overflow.size());
        } else {
          bytes = std::string_view(s.buffer.data(), s.length);
        }
      } else if (s.error) {
        std::string why = mysql_column_error(c, s.type, "the value does not fit the column's type");
        finish(stmt);
        return err(MysqlQueryError{std::move(why), true});
      }
      if (Result<void> ok = mysql_decode_cell(s, bytes, rows); !ok) {
        std::string why = mysql_column_error(c, s.type, ok.error());
        finish(stmt);
        return err(MysqlQueryError{std::move(why), true});
      }
    }
  }
  finish(stmt);
  return rows;
}

}  // namespace qx
