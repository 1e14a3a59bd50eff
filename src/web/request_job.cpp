#include "web/request_job.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "io/blocking_pool.h"
#include "net/connection_wave.h"
#include "url/url.h"
#include "value/path.h"
#include "vm/compile_cache.h"
#include "vm/permissions.h"
#include "vm/vm.h"
#include "vm/web_response.h"
#include "web/cookies.h"
#include "web/http_date.h"
#include "web/session.h"
#include "web/static_files.h"
#include "web/upload_files.h"

// With the sanitizers GCC inlines Asio's coroutine frame allocation
// (aligned_alloc) and release (free) here and takes them for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qx {

namespace asio = boost::asio;

namespace {

void append_response_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
    case Kind::Empty: out += "null"; return;
    case Kind::Int: out += std::to_string(v.as_int()); return;
    case Kind::Float:
      if (!std::isfinite(v.as_float())) {
        out += "null";
        return;
      }
      v.append_json(out);
      return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::String: append_json_string(out, v.as_string()); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_array().items) {
        if (!first) out += ',';
        first = false;
        append_response_json(out, item);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      std::vector<const ObjectMap::Entry*> members;
      for (const auto& e : v.as_object().entries()) members.push_back(&e);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
      out += '{';
      bool first = true;
      for (const auto* e : members) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, e->key);
        out += ':';
        append_response_json(out, e->value);
      }
      out += '}';
      return;
    }
    default: append_json_string(out, v.to_string()); return;
  }
}

Value string_list(const std::vector<std::string>& values) {
  if (values.size() == 1) return Value::string(values[0]);
  std::vector<Value> items;
  for (const std::string& s : values) items.push_back(Value::string(s));
  return Value::array(std::move(items));
}

Value pairs_object(const std::vector<std::pair<std::string, std::string>>& pairs) {
  ObjectMap map;
  for (const auto& [k, v] : pairs) map.insert(k, Value::string(v));
  return Value::object_from_map(std::move(map));
}

}  // namespace

Result<Value> save_uploads(const WebRequestData& d) {
  if (d.files.empty()) return Value::object_from_map(ObjectMap());
  // A site without its own `upload` still has the default directory; saving
  // into it is writing files. (The request's machine has the full mask: the
  // process-wide set is the whole check here.)
  QX_TRY_VOID(require_capability(Capability::Fs));
  OrderedMap<std::vector<Value>> by_field;
  const std::string dir = std::filesystem::path(d.files.front().target_path).parent_path().string();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return err("Failed to create upload temporary directory `" + dir + "`: " + ec.message());
  }
  for (const UploadedFile& f : d.files) {
    if (Result<void> copied = copy_upload(f.temp_path, f.target_path); !copied)
      return err("Failed to save uploaded file to `" + f.target_path + "`: " + copied.error());
    ObjectMap file;
    file.insert("filename", Value::string(f.file_name));
    file.insert("size", Value::integer(f.size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                 : static_cast<int64_t>(f.size)));
    file.insert("type", Value::string(f.content_type));
    file.insert("path", Value::string(f.target_path));
    file.insert("name", Value::string(f.field_name));
    file.insert("file", Value::fs(f.target_path));
    by_field.get_or_insert(f.field_name).push_back(Value::object_from_map(std::move(file)));
  }
  ObjectMap files;
  for (auto& e : by_field) files.insert(e.key, Value::array(std::move(e.value)));
  return Value::object_from_map(std::move(files));
}

Value web_request_object(const WebRequestData& d, Value files) {
  ObjectMap post;
  for (const auto& [name, values] : d.form_fields) post.insert(name, string_list(values));
  ObjectMap server;
  server.insert("method", Value::string(d.server_method));
  server.insert("version", Value::string(d.version));
  server.insert("scheme", Value::string(d.scheme));
  server.insert("headers", pairs_object(d.headers));
  server.insert("local_addr", Value::string(d.local_addr));
  server.insert("remote_addr", Value::string(d.remote_addr));
  server.insert("ip", d.ip ? Value::string(*d.ip) : Value::null());
  server.insert("port", d.port ? Value::integer(*d.port) : Value::null());
  ObjectMap web;
  web.insert("url", Value::string(d.url));
  web.insert("get", query_object(d.query));
  web.insert("post", Value::object_from_map(std::move(post)));
  web.insert("method", Value::string(d.method));
  web.insert("server", Value::object_from_map(std::move(server)));
  web.insert("files", std::move(files));
  web.insert("cookie", pairs_object(d.cookies));
  web.insert("session", session_value(d.session_text));
  for (const char* f : {"header", "status_code", "redirect", "send_file"}) web.insert(f, Value::native_function(f));
  return Value::object_from_map(std::move(web));
}

namespace {

std::optional<Value> request_web_state(const Vm& vm, std::string_view key) {
  std::optional<Value> web = vm.get_global("web");
  if (!web || !web->is_object()) return std::nullopt;
  const Value* member = web->as_object().find(key);
  if (!member) return std::nullopt;
  return *member;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The reason a header value is refused, or nothing.
std::optional<std::string> header_value_fault(std::string_view v) {
  if (v.size() > WebRequest::kLongHeaderPart)
    return "the value is longer than " + std::to_string(WebRequest::kLongHeaderPart) + " bytes";
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::string("failed to parse header value");
  return std::nullopt;
}

std::optional<std::string> header_name_fault(std::string_view n) {
  if (n.empty() || n.size() > WebRequest::kLongHeaderPart) return std::string("invalid HTTP header name");
  for (unsigned char c : n)
    if (!is_token_char(c)) return std::string("invalid HTTP header name");
  return std::nullopt;
}

// Cookies from request data reach Set-Cookie: names must be tokens and
// values free of what would end or extend the header or the cookie.
std::optional<std::string> cookie_fault(std::string_view name, std::string_view value) {
  if (header_name_fault(name)) return std::string("the name is not an HTTP token");
  for (unsigned char c : value)
    if (c < 0x21 || c == 0x7f || c == '"' || c == ',' || c == ';' || c == '\\')
      return std::string("the value holds a control character, blank, quote, comma, semicolon or backslash");
  return std::nullopt;
}

}  // namespace

std::string value_to_response_json(const Value& value) {
  std::string out;
  append_response_json(out, value);
  return out;
}

Value session_value(std::string_view text) {
  if (text.empty()) return Value::object_from_map(ObjectMap());
  Result<JsonValue> doc = json_parse(text);
  if (!doc || doc->is_null()) return Value::object_from_map(ObjectMap());
  return json_to_value(std::move(*doc));
}

Value query_object(std::string_view query) {
  ObjectMap map;
  for (auto& [k, v] : parse_form_urlencoded(query)) map.insert(std::move(k), Value::string(v));
  return Value::object_from_map(std::move(map));
}

Result<WebJobOutput> run_web_request_script(WebRequestJob job) {
  Vm vm = Vm::with_base_dir(display_path(normalize_path(job.root)));
  if (job.rights.mask != Capability::kMachineAllMask)
    vm.set_extension_capabilities(std::move(job.rights.owner), job.rights.mask);
  // The request's code may include what its opener could, not the whole
  // site root; the entry itself is checked again, as a link may have moved.
  vm.include_root = std::move(job.rights.include_root);
  if (Result<void, VmError> ok = vm.require_include_access(job.entry, 0); !ok) return err(ok.error().fmt());
  // Saving a client's files is writing them, under the site's rights too.
  if (!job.request.files.empty() && !(vm.capability_mask & (1u << Capability::FsWrite)))
    return err("Permission denied: extension `" + vm.capability_owner +
               "` does not declare capability `fs_write` in manifest.permissions");
  QX_TRY(files, save_uploads(job.request));
  if (job.extensions) QX_TRY_VOID(vm.register_extension_entries(job.extensions));
  auto state = std::make_shared<WebResponseControl>();
  vm.web_context = state;
  vm.globals.set("web", web_request_object(job.request, std::move(files)));
  QX_TRY(program, CompiledFileCache::for_thread().get_or_compile(job.entry, false));
  auto ran = vm.call_value_in_scope(program);
  WebJobOutput out;
  if (!ran) {
    std::string text = std::move(vm.output);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += ran.error().fmt();
    return err(std::move(text));
  }
  auto& [printed, value] = *ran;
  out.body = !printed.empty() ? std::move(printed) : value.to_string();
  for (const auto& e : state->headers.entries()) out.headers.emplace_back(e.key, e.value);
  out.status = state->status_code;
  out.redirect = state->redirect_location;
  out.send_file = state->send_file_path;
  if (std::optional<Value> cookies = request_web_state(vm, "cookie"); cookies && cookies->is_object()) {
    out.cookies.emplace();
    for (const auto& e : cookies->as_object().entries()) out.cookies->emplace_back(e.key, e.value.to_string());
  }
  std::optional<Value> session = request_web_state(vm, "session");
  out.session_json = session ? value_to_response_json(*session) : "null";
  return out;
}

Result<void> build_web_response(Exchange& ex, WebJobOutput out, const WebLimits& limits) {
  WebResponse& res = ex.res;
  if (!out.send_file && out.body.size() > limits.response_body_limit)
    return err("Web response body size of " + std::to_string(out.body.size()) + " bytes exceeds the " +
               std::to_string(limits.response_body_limit) + "-byte limit");
  res.headers.set(http::field::server, "QX");
  if (!out.send_file) res.headers.set(http::field::content_type, "text/html; charset=utf-8");
  for (const auto& [name, value] : out.headers) {
    if (std::optional<std::string> why = header_name_fault(name))
      return err("Invalid response header `" + name + "`: " + *why);
    if (std::optional<std::string> why = header_value_fault(value))
      return err("Invalid value for response header `" + name + "`: " + *why);
    res.headers.set(name, value);
  }
  if (out.status) {
    if (*out.status < 100 || *out.status > 999)
      return err("Invalid HTTP status code `" + std::to_string(*out.status) + "`: invalid status code");
    // An informational status announces an answer still to come: as the
    // answer itself the client would wait for the rest until it gave up.
    if (*out.status < 200 && !out.redirect && !out.send_file)
      return err("Invalid HTTP status code `" + std::to_string(*out.status) +
                 "`: an informational status cannot be the final answer");
    res.status = static_cast<http::status>(*out.status);
  }
  if (out.redirect) {
    if (std::optional<std::string> why = header_value_fault(*out.redirect))
      return err("Invalid redirect URL `" + *out.redirect + "`: " + *why);
    res.status = http::status::found;
    res.headers.set(http::field::location, *out.redirect);
  }
  if (out.cookies) {
    std::vector<std::string> lines;
    const std::string expired = "; Expires=" + format_http_date(static_cast<int64_t>(std::time(nullptr)) - 86400);
    // The request's cookies as the script saw them (a repeated name takes its last value).
    std::vector<CookieItem> arrived;
    for (std::string_view line : ex.req.values_of(http::field::cookie)) {
      for (CookieItem& item : parse_cookie_items(line)) {
        const std::string& name = item.name;
        if (name == kSessionCookieName) continue;
        if (name == kDefaultSessionCookieName) {
          lines.push_back(name + "=" + expired + "; Path=/");
          continue;
        }
        bool kept = false;
        for (const auto& [k, v] : *out.cookies) kept = kept || k == name;
        // A name that cannot be written back is left to the browser, and so
        // is an item without "=", which no Set-Cookie line of a name reaches.
        if (!kept && item.has_value && !header_name_fault(name)) lines.push_back(name + "=" + expired);
        std::erase_if(arrived, [&](const CookieItem& a) { return a.name == name; });
        arrived.push_back(std::move(item));
      }
    }
    for (const auto& [name, value] : *out.cookies) {
      if (is_session_cookie_name(name)) continue;
      std::optional<std::string> why = cookie_fault(name, value);
      const auto came = std::find_if(arrived.begin(), arrived.end(),
                                     [&name = name, &value = value](const CookieItem& a) {
                                       // Named captures: clang before 16 cannot capture a structured binding.
                                       return a.name == name && a.value == value;
                                     });
      if (came != arrived.end()) {
        // A cookie the browser sent and the script left as it was goes back
        // as it came, byte for byte, or not at all: never as a new cookie
        // (quotes dropped, an "=" added). One that cannot be written never
        // fails the request (another site of the host may have set it).
        if (!why && came->has_value) lines.push_back(name + "=" + came->sent);
        continue;
      }
      if (why) {
        if (header_name_fault(name)) return err("Invalid response cookie `" + name + "`: " + *why);
        return err("Invalid value for response cookie `" + name + "`: " + *why);
      }
      lines.push_back(name + "=" + value);
    }
    // One cookie per name: a later line replaces an earlier one.
    for (const std::string& line : lines) {
      const std::string name = line.substr(0, line.find('='));
      std::erase_if(res.cookies, [&](const std::string& c) { return c.substr(0, c.find('=')) == name; });
      res.cookies.push_back(line);
    }
  }
  // A new session in place of the one the request came with; it keeps the
  // issue time of that one, so a session still ends a day after it began.
  SessionData fresh;
  if (const SessionData* arrived = ex.ctx.get<SessionData>(); arrived && arrived->loaded) {
    fresh.loaded = true;
    fresh.issued_at = arrived->issued_at;
  }
  fresh.set("__qx_session_json", out.session_json);
  ex.ctx.insert(std::move(fresh));
  if (!out.send_file) {
    res.body = std::move(out.body);
    if (!res.status) res.status = http::status::ok;
    return {};
  }
  res.body.clear();
  res.status.reset();
  if (!respond_with_file(ex, *out.send_file, 0)) {
    res.status = ::access(out.send_file->c_str(), F_OK) == 0 ? http::status::internal_server_error
                                                            : http::status::not_found;
    res.headers.erase(http::field::content_type);
    return {};
  }
  return {};
}

namespace {

// The form body as the reader takes it, counted.
class CountedBody final : public RequestBodySource {
 public:
  explicit CountedBody(RequestBodySource* body) : body_(body) {}
  asio::awaitable<Result<std::string_view>> next() override {
    Result<std::string_view> piece = co_await body_->next();
    if (piece) taken += piece->size();
    co_return piece;
  }
  uint64_t taken = 0;

 private:
  RequestBodySource* body_;
};

// A coroutine of its own, so that requests without a form carry no counter
// in their frame.
asio::awaitable<Result<void>> read_counted_form(RequestBodySource* body, std::string_view type,
                                                const WebLimits& limits, const std::string& upload_dir,
                                                WebRequestData& d, uint64_t& taken) {
  CountedBody counted(body);
  Result<void> read = co_await read_form_body(&counted, type, limits, upload_dir, d);
  taken = counted.taken;
  co_return read;
}

}  // namespace

asio::awaitable<Result<void>> handle_web_request(Exchange& ex) {
  auto* site = ex.ctx.get<std::shared_ptr<const SiteState>>();
  if (!site || !*site) co_return err(std::string("Web state was not injected"));
  const Result<WebLimits>& limits = web_limits();
  if (!limits) co_return err(limits.error());
  // The request is read straight into the job, on the heap, and the intake
  // is no coroutine of its own but where a form body is read: with the
  // record in them, the frames of this handler and of the intake were each
  // past what Asio's and malloc's per-thread caches take (about 1 KiB), so
  // every request took two blocks from the shared heap, and where they
  // landed, varying from run to run, kept touching fresh pages.
  if (Result<void> ok = check_request_limits(ex.req, *limits); !ok) co_return err(std::move(ok).error());
  // The intake refuses every length the connection could not frame; should
  // one pass, the request is still not run.
  if (ex.req.unframed) co_return err(std::string("Web request Content-Length is not valid text"));
  auto job = std::make_shared<WebRequestJob>();
  // A large form, or a large answer, leaves the heap to be given back
  // after it (the job ran on a thread heap of its own).
  uint64_t held = 0;
  if (std::optional<std::string_view> form = form_content_type(ex.req)) {
    Result<void> read =
        co_await read_counted_form(ex.req.body, *form, *limits, (*site)->upload_dir, job->request, held);
    if (!read) {
      release_heap_after(held);
      co_return err(std::move(read).error());
    }
  }
  read_request_facts(ex, job->request);
  job->root = (*site)->root;
  job->entry = (*site)->entry;
  job->upload_dir = (*site)->upload_dir;
  job->extensions = (*site)->extensions;
  job->rights = (*site)->rights;
  // A named function, moved into the call: GCC 12 destroys a temporary with
  // a destructor in a co_await expression twice, and the lambda holds the job.
  std::function<Result<WebJobOutput>()> work = [job]() { return run_web_request_script(std::move(*job)); };
  job.reset();
  Result<WebJobOutput> out = co_await submit_blocking<WebJobOutput>(std::move(work));
  if (!out) {
    release_heap_after(held);
    co_return err(std::move(out).error());
  }
  release_heap_after(held + out->body.size());
  co_return build_web_response(ex, std::move(*out), *limits);
}

}  // namespace qx
