// The module constructors (`date`, `bytes`, `fs`, ... `device`) and the
// web-response built-ins (`header`, `status_code`, `redirect`, `send_file`).
//
// Constructors that need a capability check it before they look at their
// arguments, so a denied script learns nothing from argument errors. The
// methods of the values built here belong to the library modules.
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "value/path.h"
#include "vm/builtins_internal.h"
#include "vm/bytes_codec.h"
#include "vm/permissions.h"
#include "vm/web_response.h"

namespace qx {

namespace {

// ---- byte helpers ------------------------------------------------------------------------

Result<std::vector<uint8_t>> text_bytes(std::string_view operation, std::string_view text) {
  QX_TRY_VOID(check_bytes_limit(operation, text.size()));
  return std::vector<uint8_t>(text.begin(), text.end());
}

Result<std::vector<uint8_t>> bytes_data(std::span<const Value> args) {
  if (args.empty()) return std::vector<uint8_t>();
  const Value& data = args[0];
  const std::string mode = arg_text(args, 1);
  if (mode.empty()) {
    if (!data.is_object()) return value_to_bytes_or_error(data, "bytes");
    const ObjectMap& map = data.as_object();
    if (const Value* hex = map.find("hex")) return hex_decode_value(hex->to_string());
    if (const Value* b64 = map.find("base64")) return base64_decode_value(b64->to_string(), map.find("mode"));
    if (const Value* text = map.find("text")) return text_bytes("bytes", text->to_string());
    if (const Value* raw = map.find("data")) return value_to_bytes_or_error(*raw, "bytes");
    return std::vector<uint8_t>();
  }
  if (data.is_string()) {
    if (mode == "hex") return hex_decode_value(data.as_string());
    if (mode == "base64") return base64_decode_with_option(data.as_string(), std::nullopt);
    if (mode == "base64_url") return base64_decode_with_option(data.as_string(), "url_safe");
  }
  if (mode == "utf8" || mode == "text") return text_bytes("bytes", data.to_string());
  return err("bytes: unsupported mode `" + mode + "`");
}

// ---- dates -----------------------------------------------------------------------------

Result<Value> date_from_timestamp(int64_t seconds, uint32_t nanos = 0) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (static_cast<int64_t>(t) != seconds || !localtime_r(&t, &local))
    return err("Timestamp `" + std::to_string(seconds) + "` cannot be converted to local time");
  return Value::date(seconds, nanos, static_cast<int32_t>(local.tm_gmtoff));
}

// Reads exactly `width` digits at `pos`.
bool read_digits(std::string_view s, size_t& pos, size_t width, int& out) {
  if (pos + width > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

bool read_time(std::string_view s, size_t& pos, std::tm& tm) {
  if (!read_digits(s, pos, 2, tm.tm_hour) || pos >= s.size() || s[pos++] != ':' ||
      !read_digits(s, pos, 2, tm.tm_min))
    return false;
  tm.tm_sec = 0;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!read_digits(s, pos, 2, tm.tm_sec)) return false;
  }
  return tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

Result<Value> parse_date_text(std::string_view text) {
  const std::string_view s = text;
  if (s.find_first_not_of(" \t\r\n") == std::string_view::npos) return err("date() cannot parse an empty date string");
  auto fail = [&] { return err("date() cannot parse a date string `" + std::string(text) + "`"); };
  std::tm tm{};
  size_t pos = 0;
  if (s.size() >= 10 && s[4] == '-') {
    if (!read_digits(s, pos, 4, tm.tm_year) || s[pos++] != '-' || !read_digits(s, pos, 2, tm.tm_mon) ||
        s[pos++] != '-' || !read_digits(s, pos, 2, tm.tm_mday))
      return fail();
    if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31) return fail();
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    if (pos < s.size()) {
      if (s[pos] != ' ' && s[pos] != 'T') return fail();
      ++pos;
      if (!read_time(s, pos, tm)) return fail();
    }
  } else {
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &tm);
    if (!read_time(s, pos, tm)) return fail();
  }
  if (pos != s.size()) return fail();
  const int want_mday = tm.tm_mday;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != want_mday) return fail();
  return date_from_timestamp(static_cast<int64_t>(t));
}

BuiltinResult builtin_date(Vm& vm, std::span<const Value> args, uint64_t instruction) {
  Result<Value> r = err(std::string());
  if (args.empty()) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    r = date_from_timestamp(secs.count(),
                            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()));
  } else if (args[0].is_int()) {
    r = date_from_timestamp(args[0].as_int());
  } else if (args[0].is_float()) {
    const double f = args[0].as_float();
    const int64_t ts = std::isnan(f) ? 0
                       : f >= 9223372036854775807.0 ? INT64_MAX
                       : f <= -9223372036854775808.0 ? INT64_MIN
                                                     : static_cast<int64_t>(f);
    r = date_from_timestamp(ts);
  } else if (args[0].is_string()) {
    r = parse_date_text(args[0].as_string());
  } else {
    return builtin_error(vm, instruction,
                         "date() accepts no argument, a timestamp, or a date string; received " +
                             std::string(args[0].type_name()));
  }
  if (!r) return builtin_error(vm, instruction, std::move(r).error());
  return std::move(r).value();
}

// ---- URLs --------------------------------------------------------------------------------

std::string url_build(const ObjectMap& parts) {
  auto text = [&](std::string_view key) -> std::string {
    const Value* v = parts.find(key);
    return v && !v->is_null() && !v->is_empty() ? v->to_string() : std::string();
  };
  std::string scheme = text("scheme");
  std::string out = (scheme.empty() ? std::string("http") : scheme) + "://";
  const std::string user = text("user");
  const std::string password = text("password");
  if (!user.empty()) {
    out += user;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += text("host");
  const std::string port = text("port");
  if (!port.empty()) out += ":" + port;
  std::string path = text("path");
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  out += path;
  if (const Value* query = parts.find("query"); query && !query->is_null() && !query->is_empty()) {
    std::string q;
    if (query->is_object()) {
      for (const auto& e : query->as_object()) {
        if (!q.empty()) q += '&';
        q += e.key + "=" + e.value.to_string();
      }
    } else {
      q = query->to_string();
    }
    if (!q.empty()) out += "?" + q;
  }
  const std::string fragment = text("fragment");
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

// A present argument's display text; absent gives the empty text.
Value text_payload(Kind kind, std::span<const Value> args) { return Value::text(kind, arg_text(args, 0)); }

}  // namespace

BuiltinResult call_module_constructor(Vm& vm, std::string_view name, std::span<const Value> args,
                                      uint64_t instruction) {
  auto need = [&](unsigned capability) { return vm.require_capability(capability, instruction); };
  if (name == "date") return builtin_date(vm, args, instruction);
  if (name == "base64") return text_payload(Kind::Base64, args);
  if (name == "bytes") {
    Result<std::vector<uint8_t>> data = bytes_data(args);
    if (!data) return builtin_error(vm, instruction, std::move(data).error());
    Result<Value> bytes = bytes_to_value(std::move(data).value());
    if (!bytes) return builtin_error(vm, instruction, std::move(bytes).error());
    return std::move(bytes).value();
  }
  if (name == "fs") {
    if (auto ok = need(Capability::Fs); !ok) return err(std::move(ok).error());
    const std::string text = arg_text(args, 0);
    if (text.empty()) return builtin_error(vm, instruction, "fs() requires a path argument");
    return Value::fs(vm.resolve_script_path(text));
  }
  if (name == "html") return text_payload(Kind::Html, args);
  if (name == "crypto") return text_payload(Kind::Crypto, args);
  if (name == "url") {
    if (!args.empty() && args[0].is_object()) return Value::url(url_build(args[0].as_object()));
    return text_payload(Kind::Url, args);
  }
  if (name == "path") return text_payload(Kind::Path, args);
  if (name == "md5") {
    auto state = make_rc<Md5State>();
    if (!args.empty()) state->update(args[0].to_string());
    return Value::md5(std::move(state));
  }
  if (name == "modbus") return Value::module(Kind::Modbus);
  if (name == "mysql") {
    if (auto ok = need(Capability::Mysql); !ok) return err(std::move(ok).error());
    // The DSN may carry a password: it is stored, never quoted in a message.
    if (args.empty()) return builtin_error(vm, instruction, "mysql() requires the DSN parameter");
    auto builder = make_rc<MysqlBuilder>();
    builder->dsn = args[0].to_string();
    return Value::mysql(std::move(builder));
  }
  if (name == "net") {
    if (auto ok = need(Capability::Net); !ok) return err(std::move(ok).error());
    return Value::module(Kind::Net);
  }
  if (name == "process") {
    if (auto ok = need(Capability::Process); !ok) return err(std::move(ok).error());
    std::string program = arg_text(args, 0);
    if (program.empty()) return builtin_error(vm, instruction, "process() requires a program path argument");
    if (is_path_like(program)) program = display_path(vm.resolve_script_path(program));
    auto payload = make_rc<ProcessPayload>();
    payload->program = std::move(program);
    return Value::process(std::move(payload));
  }
  if (name == "reqwest") {
    if (auto ok = need(Capability::Http); !ok) return err(std::move(ok).error());
    if (args.empty()) return builtin_error(vm, instruction, "reqwest() requires a URL argument");
    auto builder = make_rc<ReqwestBuilder>();
    builder->url = args[0].to_string();
    return Value::reqwest(std::move(builder));
  }
  if (name == "device") {
    if (auto ok = need(Capability::Device); !ok) return err(std::move(ok).error());
    return Value::device(nullptr);
  }
  return builtin_error(vm, instruction, "Unknown system function `" + std::string(name) + "`");
}

// ---- web-response built-ins ------------------------------------------------------------

namespace {

bool is_http_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    switch (c) {
      case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
      case '^': case '_': case '`': case '|': case '~': continue;
      default: return false;
    }
  }
  return true;
}

bool is_safe_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Holds the context for writing for the length of one call.
class ResponseWrite {
 public:
  explicit ResponseWrite(WebResponseControl& c) : c_(c), ok_(c.borrow.try_borrow_mut()) {}
  ~ResponseWrite() {
    if (ok_) c_.borrow.release_mut();
  }
  ResponseWrite(const ResponseWrite&) = delete;
  ResponseWrite& operator=(const ResponseWrite&) = delete;
  bool ok() const { return ok_; }

 private:
  WebResponseControl& c_;
  bool ok_;
};

}  // namespace

bool is_web_response_builtin(std::string_view name) noexcept {
  return name == "header" || name == "status_code" || name == "redirect" || name == "send_file";
}

BuiltinResult call_web_response_builtin(Vm& vm, std::string_view name, std::span<const Value> args,
                                        uint64_t instruction) {
  if (!vm.web_context) return builtin_error(vm, instruction, std::string(name) + "() can only be called in a web request");
  std::string file;
  if (name == "send_file") {
    if (auto ok = vm.require_capability(Capability::Fs, instruction); !ok) return err(std::move(ok).error());
    const std::string text = arg_text(args, 0);
    if (text.empty()) return builtin_error(vm, instruction, "send_file() requires a path argument");
    file = display_path(vm.resolve_script_path(text));
  }
  WebResponseControl& response = *vm.web_context;
  ResponseWrite guard(response);
  if (!guard.ok()) return builtin_error(vm, instruction, std::string(name) + "(): the web response is in use");
  if (name == "header") {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (args.size() == 1 && args[0].is_object()) {
      for (const auto& e : args[0].as_object()) pairs.emplace_back(e.key, e.value.to_string());
    } else if (args.size() >= 2) {
      pairs.emplace_back(args[0].to_string(), args[1].to_string());
    } else {
      return builtin_error(vm, instruction, "header() requires an object or key/value argument");
    }
    // Checked before anything is set: a refused call changes no header.
    for (const auto& [key, value] : pairs) {
      if (!is_http_token(key))
        return builtin_error(vm, instruction, "header() name `" + display_path(key) + "` is not a valid HTTP header name");
      if (!is_safe_header_value(value))
        return builtin_error(vm, instruction, "header() value of `" + key + "` contains CR, LF or NUL");
    }
    for (auto& [key, value] : pairs) response.headers.insert(key, std::move(value));
  } else if (name == "status_code") {
    if (args.empty()) return builtin_error(vm, instruction, "status_code() requires status code parameter");
    const int64_t code = args[0].to_i64();
    if (code < 100 || code > 999)
      return builtin_error(vm, instruction, "HTTP status code `" + std::to_string(code) + "` is outside the valid range");
    response.status_code = static_cast<uint16_t>(code);
  } else if (name == "redirect") {
    const std::string location = arg_text(args, 0);
    if (location.empty()) return builtin_error(vm, instruction, "redirect() requires a non-empty URL parameter");
    response.redirect_location = location;
    response.send_file_path.reset();
    if (!response.status_code) response.status_code = 302;
  } else {
    response.send_file_path = std::move(file);
    response.redirect_location.reset();
  }
  return Value::boolean(true);
}

}  // namespace qx
