// Methods of Reqwest values: builders that return changed copies, and `send`,
// which runs the request on the I/O runtime and waits for its answer.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "libs/reqwest/charset.h"
#include "libs/reqwest/http_client.h"
#include "libs/reqwest/http_request.h"
#include "libs/reqwest/reqwest_json.h"
#include "url/url.h"
#include "value/utf8.h"
#include "vm/library.h"
#include "vm/permissions.h"
#include "vm/vm.h"

namespace qx {
namespace {

// Gives the builder methods their value semantics: `change` works on a fresh copy before it is
// wrapped, so the receiver and other references to it stay as they were.
Value copy_with(const ReqwestBuilder& b, auto&& change) {
  auto next = make_rc<ReqwestBuilder>(b);
  change(*next);
  return Value::reqwest(std::move(next));
}

// Names are compared byte by byte, so "Accept" and "accept" are two entries. A replaced header
// keeps its place in the order.
void set_header(ReqwestBuilder& b, std::string name, std::string value) {
  for (auto& [n, v] : b.headers)
    if (n == name) {
      v = std::move(value);
      return;
    }
  b.headers.emplace_back(std::move(name), std::move(value));
}

// An ordered map entry by exact key, replaced in place.
template <class V>
void set_entry(std::vector<std::pair<std::string, V>>& map, std::string key, V value) {
  // A linear search keeps insertion order, which becomes the order of the parts in the body.
  for (auto& [k, v] : map)
    if (k == key) {
      v = std::move(value);
      return;
    }
  map.emplace_back(std::move(key), std::move(value));
}

// Values become their display text, in the object's own order; anything but an object is an error.
Result<std::vector<std::pair<std::string, std::string>>> object_to_string_map(const Value& v) {
  if (!v.is_object()) return err(std::string("The argument must be an object"));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : v.as_object()) out.emplace_back(e.key, e.value.to_string());
  return out;
}

// Treats a missing key, null, an empty value and a value that prints as "" alike, so each of them
// counts as an option not given.
std::optional<std::string> usable_text(const Value* v) {
  if (!v || v->is_null() || v->kind() == Kind::Empty) return std::nullopt;
  std::string text = v->to_string();
  if (text.empty()) return std::nullopt;
  return text;
}

// An object with a usable `path` becomes a file part, and `text` then holds the path instead of
// the content. Any other value, including an object without a path, is sent as its display text.
ReqwestPart multipart_part(const Value& v) {
  ReqwestPart part;
  if (v.is_object()) {
    const ObjectMap& m = v.as_object();
    if (std::optional<std::string> path = usable_text(m.find("path"))) {
      part.is_file = true;
      part.text = std::move(*path);
      part.file_name = usable_text(m.find("file_name"));
      part.mime = usable_text(m.find("mime"));
      return part;
    }
  }
  part.text = v.to_string();
  return part;
}

constexpr std::string_view kRedirectMessage =
    "reqwest.redirect_policy() accepts `default`, `none`, or a maximum redirect count";

// Accepts a number or a text. 0 and negative numbers give None, 2.9 gives Limited with 2, " NONE "
// gives None after trimming and lower-casing, and "+5" gives Limited with 5. No argument or a
// blank text gives Default.
Result<std::pair<ReqwestRedirect, uint64_t>> redirect_policy_of(std::span<const Value> args) {
  using R = std::pair<ReqwestRedirect, uint64_t>;
  if (args.empty()) return R{ReqwestRedirect::Default, 0};
  const Value& v = args[0];
  if (v.is_int()) return v.as_int() <= 0 ? R{ReqwestRedirect::None, 0} : R{ReqwestRedirect::Limited, uint64_t(v.as_int())};
  if (v.is_float()) {
    const double f = v.as_float();
    if (std::isnan(f) || f <= 0) return R{ReqwestRedirect::None, 0};
    // As a double the constant is 2^64, the first value that does not fit. Casting it or more to
    // uint64_t would be undefined, so those become UINT64_MAX.
    return R{ReqwestRedirect::Limited, f >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(f)};
  }
  std::string text(trim_unicode_space(v.to_string()));
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (text.empty() || text == "default") return R{ReqwestRedirect::Default, 0};
  if (text == "none") return R{ReqwestRedirect::None, 0};
  std::string_view digits(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return err(std::string(kRedirectMessage));
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return err(std::string(kRedirectMessage));
    const auto d = static_cast<uint64_t>(c - '0');
    // Saturates instead of wrapping: 18446744073709551615 is still exact, and one more gives
    // UINT64_MAX. The loop goes on after that, so a later non-digit is still an error.
    n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
  }
  return R{ReqwestRedirect::Limited, n};
}

// ASCII only and independent of the locale; other bytes pass unchanged.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The URL of the slow-call line: no query, no fragment, no credentials.
std::string slow_call_url(const std::string& url) {
  // A URL that cannot be parsed is not printed at all, since its query or credentials could not be
  // told apart and removed.
  Result<UrlRecord> parsed = parse_url(url);
  if (!parsed) return "<invalid-url>";
  parsed->query.reset();
  parsed->fragment.reset();
  return redact_url(serialize_url(*parsed));
}

// The script sees an object with `status`, `body` and `headers`. The body is decoded to text by
// the response's content type.
Value response_object(HttpResponseData r) {
  ObjectMap headers;
  for (auto& [name, value] : r.headers) headers.insert(std::move(name), Value::string(value));
  ObjectMap m;
  m.insert(std::string("status"), Value::integer(r.status));
  m.insert(std::string("body"), Value::string(decode_http_body(r.body, r.content_type)));
  m.insert(std::string("headers"), Value::object_from_map(std::move(headers)));
  return Value::object_from_map(std::move(m));
}

// Blocks the calling thread until the answer or the time-out. The same time-out goes into the
// request and bounds the wait.
Result<Value> send(const ReqwestBuilder& b) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t timeout = request_timeout_or_default(b.timeout_ms);
  // The coroutine gets a request of its own, so it does not depend on `b` once the wait has been
  // given up.
  ReqwestBuilder copy(b);
  // The wait is capped at 2^43 ms, about 8.8e18 ns, which still fits a signed 64-bit count of
  // nanoseconds.
  Result<HttpResponseData> r =
      io_block_on(reqwest_send(std::move(copy), timeout), std::chrono::milliseconds(std::min<uint64_t>(timeout, uint64_t{1} << 43)));
  const Result<HttpClientConfig>& config = http_client_config();
  // A configuration that could not be read, or a `slow_ms` of 0, turns the slow-call line off
  // without affecting the result.
  if (config && config->slow_ms > 0) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Runs before the result is looked at, so a slow call that failed or timed out is counted and
    // printed too.
    if (static_cast<uint64_t>(elapsed) >= config->slow_ms) {
      http_client_pool().count_slow_call();
      const std::string line = "Slow QX HTTP call: " + b.method + " " + slow_call_url(b.url) + " took " +
                               std::to_string(elapsed) + " milliseconds\n";
      // The line is built whole and written with one call, so it is not put together from pieces
      // on stderr.
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  if (!r) return err(std::move(r).error());
  return response_object(std::move(r).value());
}

// Every branch but `send` returns a changed copy or an error. `arg` is null when the call has no
// arguments, and each method decides what that means.
Result<Value> run_method(const ReqwestBuilder& b, std::string_view name, std::span<const Value> args) {
  const Value* arg = args.empty() ? nullptr : &args[0];
  if (name == "method")
    return copy_with(b, [&](ReqwestBuilder& n) { n.method = arg ? upper_ascii(arg->to_string()) : "GET"; });
  if (name == "header") {
    // With two arguments the first is the name, whatever its type; the object form needs it to be
    // the only one.
    if (args.size() >= 2)
      return copy_with(b, [&](ReqwestBuilder& n) { set_header(n, args[0].to_string(), args[1].to_string()); });
    if (arg && arg->is_object())
      return copy_with(b, [&](ReqwestBuilder& n) {
        for (const auto& e : arg->as_object()) set_header(n, e.key, e.value.to_string());
      });
    return err(std::string("reqwest.header() requires object or key/value parameters"));
  }
  if (name == "cookie")
    return copy_with(b, [&](ReqwestBuilder& n) {
      if (arg) set_header(n, "Cookie", arg->to_string());
    });
  if (name == "cookie_store")
    return copy_with(b, [&](ReqwestBuilder& n) { n.cookie_store = arg ? arg->is_truthy() : true; });
  if (name == "body")
    return copy_with(b, [&](ReqwestBuilder& n) {
      // body, json, form and multipart all overwrite `body_kind`, so the last one called decides
      // what kind of body is sent.
      n.body_kind = ReqwestBodyKind::Text;
      n.body_text = arg ? arg->to_string() : std::string();
    });
  if (name == "json")
    return copy_with(b, [&](ReqwestBuilder& n) {
      n.body_kind = ReqwestBodyKind::Json;
      // The text is made now, so later changes to the script's object do not reach the request. No
      // argument gives the body "null".
      n.body_text = value_to_json_text(arg ? *arg : Value::null());
    });
  if (name == "form") {
    if (!arg) return err(std::string("reqwest.form() requires an object argument"));
    // Converted before the copy, because the lambda given to copy_with has no way to return an
    // error.
    QX_TRY(form, object_to_string_map(*arg));
    return copy_with(b, [&](ReqwestBuilder& n) {
      n.body_kind = ReqwestBodyKind::Form;
      n.form = std::move(form);
    });
  }
  if (name == "multipart") {
    if (!arg || !arg->is_object()) return err(std::string("reqwest.multipart() requires an object argument"));
    return copy_with(b, [&](ReqwestBuilder& n) {
      n.body_kind = ReqwestBodyKind::Multipart;
      // A second call replaces the parts of the first instead of adding to them.
      n.multipart.clear();
      for (const auto& e : arg->as_object()) set_entry(n.multipart, e.key, multipart_part(e.value));
    });
  }
  if (name == "timeout")
    return copy_with(b, [&](ReqwestBuilder& n) {
      // 0, a negative number or no argument removes the request's own time-out, so send() falls
      // back to the default.
      const int64_t ms = arg ? arg->to_i64() : 0;
      n.timeout_ms = ms > 0 ? std::optional<uint64_t>(static_cast<uint64_t>(ms)) : std::nullopt;
    });
  if (name == "query")
    return copy_with(b, [&](ReqwestBuilder& n) {
      // Pairs are appended, so repeated calls add up and a repeated key is kept twice. Anything
      // but an object leaves the query as it was.
      if (arg && arg->is_object())
        for (const auto& e : arg->as_object()) n.query.emplace_back(e.key, e.value.to_string());
    });
  if (name == "proxy")
    return copy_with(b, [&](ReqwestBuilder& n) {
      std::string text = arg ? arg->to_string() : std::string();
      // A blank text clears the setting, so the proxy is again looked up in the environment. That
      // differs from a present but empty `proxy`, which means a direct connection.
      if (trim_unicode_space(text).empty()) n.proxy.reset();
      else n.proxy = std::move(text);
    });
  if (name == "redirect_policy") {
    QX_TRY(policy, redirect_policy_of(args));
    return copy_with(b, [&](ReqwestBuilder& n) {
      n.redirect = policy.first;
      n.redirect_limit = policy.second;
    });
  }
  if (name == "send") return send(b);
  return err("reqwest has no method `" + std::string(name) + "`");
}

// The kind is tested first because parts from an earlier multipart() stay in the copy after body()
// or json(); they are not sent then and need no file permission.
bool has_file_part(const ReqwestBuilder& b) {
  if (b.body_kind != ReqwestBodyKind::Multipart) return false;
  return std::any_of(b.multipart.begin(), b.multipart.end(), [](const auto& p) { return p.second.is_file; });
}

// Builder methods only make values and go straight to run_method(). For `send` the permission
// checks come first, before a file is read or a connection made.
Result<Value, VmError> reqwest_call_method(const LibraryCall& call) {
  const ReqwestBuilder& b = call.receiver.lib_payload_as<ReqwestBuilder>();
  // A file part reads a file: that needs the fs capability as well as http.
  if (call.name == "send" && has_file_part(b)) {
    if (Result<void, VmError> ok = call.vm.require_capability(Capability::Fs, call.instruction); !ok)
      return err(std::move(ok).error());
    // Each path is checked on its own after the general capability, and the first refusal ends the
    // call with nothing sent.
    for (const auto& part : b.multipart)
      if (part.second.is_file)
        if (Result<void, VmError> ok = call.vm.require_path_capability(part.second.text, call.instruction); !ok)
          return err(std::move(ok).error());
  }
  if (call.name != "send") return lift_library_result(call, run_method(b, call.name, call.args));
  // Without `env` no proxy variable is read: the request goes direct.
  std::optional<ReqwestBuilder> direct;
  // An unset `proxy` means the environment decides, so the copy gets a present but empty one
  // instead. The script's own value stays unchanged.
  if (!b.proxy && !call.vm.capability_allowed(Capability::Env)) direct.emplace(b).proxy.emplace();
  const ReqwestBuilder& sent = direct ? *direct : b;
  // A proxy on a local socket is a file of this machine.
  Result<std::string> proxy = sent.proxy ? (sent.proxy->empty() ? Result<std::string>(std::string())
                                                                 : proxy_url_from_text(*sent.proxy))
                                         : Result<std::string>(environment_proxy(sent.url));
  // A proxy text that cannot be turned into a URL is not reported at this point; the call goes on
  // to run_method().
  if (proxy)
    if (std::optional<std::string> socket = proxy_socket_path(*proxy)) {
      if (Result<void, VmError> ok = call.vm.require_capability(Capability::Fs, call.instruction); !ok)
        return err(std::move(ok).error());
      // The socket's path needs its own permission as well, like the path of a file part.
      if (Result<void, VmError> ok = call.vm.require_path_capability(*socket, call.instruction); !ok)
        return err(std::move(ok).error());
    }
  // Has to pass `sent`, not `b`: the proxy checks above were made on it, and `b` would bring the
  // environment's proxy back.
  return lift_library_result(call, run_method(sent, call.name, call.args));
}

}  // namespace

void register_reqwest_module() { register_library_method(Kind::Reqwest, &reqwest_call_method); }

}  // namespace qx
