#include "libs/mysql/dsn.h"

#include <charconv>

#include "url/url.h"
#include "value/utf8.h"

namespace qx {

namespace {

bool all_of_class(std::string_view text, std::string_view extra) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!word && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "+HH:MM" / "-HH:MM".
bool is_offset(std::string_view z) {
  if (z.size() != 6 || (z[0] != '+' && z[0] != '-') || z[3] != ':') return false;
  for (size_t i : {1, 2, 4, 5})
    if (z[i] < '0' || z[i] > '9') return false;
  return true;
}

Result<MysqlSslMode> ssl_mode_of(std::string_view v) {
  if (v == "disabled") return MysqlSslMode::Disabled;
  if (v == "preferred") return MysqlSslMode::Preferred;
  if (v == "required") return MysqlSslMode::Required;
  if (v == "verify_ca") return MysqlSslMode::VerifyCa;
  if (v == "verify_identity") return MysqlSslMode::VerifyIdentity;
  return err("unknown ssl-mode `" + std::string(v) +
             "` (expected disabled, preferred, required, verify_ca or verify_identity)");
}

Result<void> apply_option(MysqlOptions& o, std::string_view key, std::string value) {
  if (key == "ssl-mode" || key == "sslmode") {
    QX_TRY(mode, ssl_mode_of(value));
    o.ssl_mode = mode;
  } else if (key == "ssl-ca" || key == "sslca") {
    o.ssl_ca = std::move(value);
  } else if (key == "ssl-cert" || key == "sslcert") {
    o.ssl_cert = std::move(value);
  } else if (key == "ssl-key" || key == "sslkey") {
    o.ssl_key = std::move(value);
  } else if (key == "charset") {
    o.charset = std::move(value);
  } else if (key == "collation") {
    o.collation = std::move(value);
  } else if (key == "time-zone" || key == "timezone") {
    o.time_zone = std::move(value);
  } else if (key == "socket") {
    o.socket = std::move(value);
  } else if (key == "statement-cache-capacity") {
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty())
      return err("statement-cache-capacity must be an unsigned integer");
    o.statement_cache_capacity = n;
  } else {
    return err("unknown DSN option `" + std::string(key) + "`");
  }
  return {};
}

}  // namespace

Result<MysqlOptions> parse_mysql_dsn(std::string_view dsn) {
  Result<UrlRecord> parsed = parse_url(dsn);
  if (!parsed) return err("invalid DSN: " + std::move(parsed).error());
  const UrlRecord& url = *parsed;
  if (url.scheme != "mysql") return err("the DSN scheme must be mysql, not `" + url.scheme + "`");
  MysqlOptions o;
  if (!url.username.empty()) o.user = percent_decode(url.username);
  o.password = percent_decode(url.password);
  if (url.host && !url.host->empty()) o.host = percent_decode(*url.host);
  if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
  if (url.port) o.port = *url.port;
  std::string_view path = url.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  o.database = percent_decode(path);
  if (url.query) {
    for (auto& [key, value] : parse_form_urlencoded(*url.query)) QX_TRY_VOID(apply_option(o, key, std::move(value)));
  }
  return o;
}

Result<std::string> mysql_setup_statement(const MysqlOptions& o) {
  if (!all_of_class(o.charset, "")) return err("the charset must match [A-Za-z0-9_]+");
  if (!o.collation.empty() && !all_of_class(o.collation, "")) return err("the collation must match [A-Za-z0-9_]+");
  if (!is_offset(o.time_zone) && !all_of_class(o.time_zone, "/+-"))
    return err("the time zone must be an offset [+-]HH:MM or a name of [A-Za-z0-9_/+-]");
  std::string sql = "SET sql_mode=(SELECT CONCAT(@@sql_mode, ',PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION')),time_zone='";
  sql += o.time_zone;
  sql += "',NAMES ";
  sql += o.charset;
  if (!o.collation.empty()) {
    sql += " COLLATE ";
    sql += o.collation;
  }
  sql += ';';
  return sql;
}

Result<void> mysql_dsn_error(std::string_view dsn, std::string_view method) {
  if (trim_unicode_space(dsn).empty()) return err("mysql." + std::string(method) + "() requires a valid DSN");
  return {};
}

std::string redact_dsn(std::string_view dsn) {
  Result<UrlRecord> parsed = parse_url(dsn);
  if (!parsed) return "<invalid-dsn>";
  UrlRecord url = std::move(parsed).value();
  if (!url.password.empty()) url.password = "***";
  return serialize_url(url);
}

std::string mysql_error_with_dsn(std::string_view dsn, std::string error) {
  if (dsn.empty() || error.find(dsn) == std::string::npos) return error;
  const std::string redacted = redact_dsn(dsn);
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = error.find(dsn, at)) != std::string::npos; at = hit + dsn.size()) {
    out.append(error, at, hit - at);
    out += redacted;
  }
  out.append(error, at);
  return out;
}

}  // namespace qx
