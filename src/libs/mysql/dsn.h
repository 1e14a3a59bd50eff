#pragma once
// DSNs: "mysql://user:password@host:port/database?option=value", read with
// the URL parser into connection options, and their redacted form for
// messages (the password shown as "***").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "value/result.h"

namespace qx {

enum class MysqlSslMode : uint8_t { Disabled, Preferred, Required, VerifyCa, VerifyIdentity };

struct MysqlOptions {
  std::string user = "root";
  std::string password;
  std::string host = "localhost";
  uint16_t port = 3306;
  std::string database;  // empty: none
  MysqlSslMode ssl_mode = MysqlSslMode::Preferred;
  std::string ssl_ca, ssl_cert, ssl_key;
  std::string charset = "utf8mb4";
  std::string collation;  // empty: the charset's default
  std::string time_zone = "+00:00";
  std::string socket;  // set: a unix socket instead of TCP
  uint64_t statement_cache_capacity = 100;
};

// The options of a DSN; the refusal says what is wrong without quoting the DSN.
Result<MysqlOptions> parse_mysql_dsn(std::string_view dsn);

// The statement every new connection runs first. The option texts are
// checked before they are written into it (they come from the DSN).
Result<std::string> mysql_setup_statement(const MysqlOptions& options);

// "mysql.{}() requires a valid DSN" when the DSN is blank.
Result<void> mysql_dsn_error(std::string_view dsn, std::string_view method);

// The DSN with its password replaced by "***", or "<invalid-dsn>".
std::string redact_dsn(std::string_view dsn);
// `error` with every occurrence of the DSN replaced by its redacted form.
std::string mysql_error_with_dsn(std::string_view dsn, std::string error);

}  // namespace qx
