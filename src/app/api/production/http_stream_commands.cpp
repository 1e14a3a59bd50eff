// Streaming requests: the registration numbers a request's events under the
// production lock and is removed by its final event, so nothing follows it.
// The transfer itself runs on the HTTP driver (http_event_stream.h); its
// callbacks send the events.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "app/api/production/common.h"
#include "app/api/production/credentials.h"
#include "app/api/production/secret_store.h"
#include "app/api/production/http_stream.h"
#include "app/api/production/native_commands.h"
#include "app/api/production/native_process.h"
#include "app/api/production/native_spawn.h"
#include "app/api/production/strict_options.h"
#include "app/commands/ipc_json.h"
#include "libs/reqwest/http_event_stream.h"
#include "url/url.h"
#include "value/utf8.h"

namespace qx {

// The cancel signal: set once; the transfer, attached when it has started,
// is cancelled with it (outside every lock the transfer's callbacks take).
class StreamCancel {
 public:
  // Takes the transfer out under the lock and cancels it after release. When nothing is attached
  // yet, only the flag remains and attach() does the cancelling; a second call finds no transfer
  // and does nothing.
  void set() {
    std::shared_ptr<HttpEventStream> stream;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      stream = std::move(stream_);
    }
    if (stream) stream->cancel();
  }
  // Covers both orders of start and cancel: before set() the transfer is kept for it, after set()
  // it is cancelled at once instead of being stored.
  void attach(std::shared_ptr<HttpEventStream> stream) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_) {
        stream_ = std::move(stream);
        return;
      }
    }
    // Reached only when already cancelled, so the argument has not been moved from and still holds
    // the transfer.
    stream->cancel();
  }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  // Empty until attach() and again after set().
  std::shared_ptr<HttpEventStream> stream_;
};

// One entry of the production state's streams map. While it is in the map, `sequence` is read and
// changed under the production lock and holds the number of the last event sent, 0 before the
// first.
struct StreamRegistration {
  std::shared_ptr<StreamCancel> cancel;
  uint64_t sequence = 0;
};

// Only the first line counts: "bad\r\nmore" gives "bad", and a text that starts with a newline
// gives the fallback whatever follows it.
std::string stream_error_summary(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::string("Streaming HTTP request failed");
  // Converted before counting, because the loop below trusts each lead byte to tell the length of
  // its character.
  std::string out = utf8_lossy(line);
  size_t chars = 0, at = 0;
  while (at < out.size() && chars < kStreamErrorChars) {
    const unsigned char c = static_cast<unsigned char>(out[at]);
    // The lead byte gives the step: 0x41 moves 1 byte, 0xc3 moves 2, 0xe2 moves 3 and 0xf0 moves
    // 4. The cut therefore falls between characters; 600 two-byte characters are cut to 500, which
    // is 1000 bytes.
    at += c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    ++chars;
  }
  out.resize(std::min(at, out.size()));
  return out;
}

namespace {

constexpr std::string_view kStreamEvent = "qx://http/stream";

// Every kind of event carries the same seven members; those that mean nothing for a kind are sent
// as 0 or an empty string, so a page can read them without testing for presence.
std::string stream_payload(const std::string& id, uint64_t sequence, std::string_view kind, uint16_t status,
                           std::string data, std::string_view message, uint64_t received) {
  JsonValue p = JsonValue::make_object();
  p.add_member("request_id", JsonValue::make_string(id));
  p.add_member("sequence", JsonValue::make_uint(sequence));
  p.add_member("kind", JsonValue::make_string(std::string(kind)));
  p.add_member("status", JsonValue::make_uint(status));
  p.add_member("data", JsonValue::make_string(std::move(data)));
  p.add_member("message", JsonValue::make_string(std::string(message)));
  p.add_member("received_bytes", JsonValue::make_uint(received));
  return json_value_text(p);
}

// A progress event: numbered and sent under the lock; false once the
// registration is gone.
bool emit_stream_event(ProductionState& state, const std::shared_ptr<CallingWindow>& window, const std::string& id,
                       std::string_view kind, uint16_t status, std::string data, std::string_view message,
                       uint64_t received) {
  // The lock is held over numbering and dispatch together, so events leave in the order of their
  // numbers and no cancel can slip in between.
  auto guard = lock_production_state(state);
  if (!guard) return false;
  auto it = (*guard)->streams.find(id);
  if (it == (*guard)->streams.end()) return false;
  // Incremented before use, so the "start" event is number 1. Without a window the number is still
  // used up and the result is still true, which lets the transfer go on.
  const uint64_t sequence = ++it->second->sequence;
  if (window) window->dispatch_page_event(kStreamEvent, stream_payload(id, sequence, kind, status, std::move(data), message, received));
  return true;
}

// The final event: the registration leaves in the same locked step.
void finish_stream(ProductionState& state, const std::shared_ptr<CallingWindow>& window, const std::string& id,
                   std::string_view kind, uint16_t status, std::string data, std::string_view message,
                   uint64_t received) {
  // Declared before the guard and so destroyed after it: the registration, and whatever its
  // release sets off, is let go once the lock is free.
  std::shared_ptr<StreamRegistration> gone;
  auto guard = lock_production_state(state);
  if (!guard) return;
  // Whoever removes the registration first sends the only final event. An on_end() that comes
  // after a limit error or a cancel finds nothing here and is dropped.
  auto it = (*guard)->streams.find(id);
  if (it == (*guard)->streams.end()) return;
  gone = std::move(it->second);
  (*guard)->streams.erase(it);
  if (window)
    window->dispatch_page_event(kStreamEvent,
                                stream_payload(id, gone->sequence + 1, kind, status, std::move(data), message, received));
}

// The defaults match those the reader passes for absent keys. The method may still be empty and
// the numbers out of range until the start command has checked or clamped them.
struct StreamOptions {
  std::string request_id, url, method, body, credential_id;
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t timeout_ms = 120000, max_response_bytes = kStreamResponseMax;
};

// Checks shape and types only and stops at the first fault; limits on the values belong to
// check_stream_options. An absent method becomes "POST", but one given as "" stays empty.
Result<StreamOptions, std::string> read_stream_options(const JsonValue& v) {
  QX_TRY(o, StrictOptions::read(v, "struct HttpStreamOptions",
                                {"request_id", "url", "method", "headers", "body", "credential_id", "timeout_ms",
                                 "max_response_bytes"},
                                {"request_id", "url"}));
  StreamOptions s;
  QX_TRY(request_id, o.required_text("request_id"));
  QX_TRY(url, o.required_text("url"));
  QX_TRY(method, o.text("method", "POST"));
  QX_TRY(headers, o.text_map("headers"));
  QX_TRY(body, o.text("body", ""));
  QX_TRY(credential_id, o.text("credential_id", ""));
  QX_TRY(timeout_ms, o.u64("timeout_ms", 120000));
  QX_TRY(max_bytes, o.u64("max_response_bytes", kStreamResponseMax));
  s.request_id = std::move(request_id);
  s.url = std::move(url);
  s.method = std::move(method);
  s.headers = std::move(headers);
  s.body = std::move(body);
  s.credential_id = std::move(credential_id);
  s.timeout_ms = timeout_ms;
  s.max_response_bytes = max_bytes;
  return s;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7f may have.
bool token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header value the HTTP client takes: no control character but tab.
bool header_value_ok(std::string_view v) {
  // Refusing CR and LF keeps a value on its own header line. Bytes from 0x80 up pass.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Result<void, std::string> check_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  if (headers.size() > 32) return err(std::string("Streaming requests cannot have more than 32 headers"));
  for (const auto& [name, value] : headers) {
    // A name is a token: with ":" or a space in it, one entry could write
    // another header line (an Authorization, say) past the check below.
    bool name_ok = !name.empty() && name.size() <= 128;
    for (unsigned char c : name) name_ok = name_ok && token_char(c);
    if (!name_ok || value.size() > 8192 || !header_value_ok(value))
      return err(std::string("Invalid streaming request header name or value"));
    // Header names are case-insensitive, so "Cookie" and "COOKIE" must meet the same refusal as
    // "cookie".
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie")
      return err(std::string("Sensitive request headers must be injected by the native secure credential layer"));
  }
  return {};
}

// Every check of http_stream_start that needs no state, in its order.
Result<void, std::string> check_stream_options(const StreamOptions& o) {
  if (auto ok = validate_identifier(o.request_id, "request_id"); !ok) return err(ok.error());
  // Trimmed in the same way as in stream_task, so the URL that is requested is the one checked
  // here.
  Result<UrlRecord> url = parse_url(trim_unicode_space(o.url));
  if (!url) return err(std::string("Invalid streaming request URL"));
  if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty())
    return err(std::string("Streaming request URL must be an absolute HTTP/HTTPS URL"));
  // An empty method passes, as the loop has nothing to refuse; stream_task then reports it as an
  // "error" event rather than a failed command.
  bool method_ok = o.method.size() <= 16;
  for (unsigned char c : o.method) method_ok = method_ok && std::isalpha(c);
  if (!method_ok) return err(std::string("Invalid streaming request method"));
  if (auto ok = check_headers(o.headers); !ok) return err(ok.error());
  if (o.body.size() > 4194304) return err(std::string("Streaming request body cannot exceed 4 MiB"));
  // Both ends are allowed: 1000 and 600000 pass, 999 and 600001 fail. Unlike max_response_bytes, a
  // value out of range is refused, not clamped.
  if (o.timeout_ms < 1000 || o.timeout_ms > 600000)
    return err(std::string("Streaming request timeout_ms must be within 1000..600000"));
  // An empty id means no credential, and then plain HTTP to any host is accepted.
  if (!o.credential_id.empty()) {
    if (auto ok = validate_identifier(o.credential_id, "credential_id"); !ok) return err(ok.error());
    // A stored secret goes only where nobody on the way can read it.
    if (url->scheme != "https" && !is_loopback_host(*url->host))
      return err(std::string("Streaming request credentials require HTTPS or a loopback host"));
  }
  return {};
}

// The task's callbacks, on the driver thread.
class StreamSink final : public HttpEventSink {
 public:
  // `limit` arrives already clamped by the start command to 1..kStreamResponseMax.
  StreamSink(std::shared_ptr<ProductionState> state, std::shared_ptr<CallingWindow> window, std::string id,
             uint64_t limit)
      : state_(std::move(state)), window_(std::move(window)), id_(std::move(id)), limit_(limit) {
    body_.reserve(16384);
  }

  // Keeps the status for all later events. Like on_piece, it returns false once the registration
  // is gone, for instance after a cancel.
  bool on_headers(uint16_t status) override {
    status_ = status;
    return emit_stream_event(*state_, window_, id_, "headers", status, "", "", 0);
  }
  bool on_piece(std::string_view piece) override {
    // Counted before the test: piece 16384 is still delivered, piece 16385 ends the stream.
    if (++pieces_ > kStreamPieceLimit) {
      finish("error", status_, "", "Streaming response exceeds the " + std::to_string(kStreamPieceLimit) + "-chunk limit",
             total_);
      return false;
    }
    // The first test keeps the subtraction from wrapping below zero. With a limit of 100 and 90
    // received, a piece of 10 passes (90 > 90 is false) and one of 11 is refused (90 > 89).
    if (piece.size() > limit_ || total_ > limit_ - piece.size()) {
      // `total_` does not include the refused piece, so the reported count never passes the limit.
      finish("error", status_, "", "Streaming response exceeds the " + std::to_string(limit_) + "-byte limit", total_);
      return false;
    }
    body_.append(piece);
    total_ += piece.size();
    return emit_stream_event(*state_, window_, id_, "chunk", status_, utf8_lossy(piece), "", total_);
  }
  void on_end(const std::string& error) override {
    if (error.empty()) {
      // The whole body is converted from its joined bytes, so a character split over two pieces
      // comes out intact here.
      finish("done", status_, utf8_lossy(body_), "", total_);
    } else {
      finish("error", status_, "", stream_error_summary(error), total_);
    }
  }
  void finish(std::string_view kind, uint16_t status, std::string data, std::string_view message, uint64_t received) {
    finish_stream(*state_, window_, id_, kind, status, std::move(data), message, received);
  }

 private:
  std::shared_ptr<ProductionState> state_;
  std::shared_ptr<CallingWindow> window_;
  std::string id_;
  uint64_t limit_;
  uint16_t status_ = 0;
  uint64_t pieces_ = 0, total_ = 0;
  std::string body_;
};

// Runs on the pool. After "start", each failure must leave through finish_stream: that tells the
// page and also frees the request's slot and id, which would otherwise stay taken.
void stream_task(std::shared_ptr<ProductionState> state, std::shared_ptr<CallingWindow> window, StreamOptions o,
                 std::string app_name, std::shared_ptr<StreamCancel> cancel, CommandEnv* env) {
  // A reference into `o`: the fields moved out below must not include request_id.
  const std::string& id = o.request_id;
  // A request cancelled while it waited in the pool ends here, before its secret is read.
  if (!emit_stream_event(*state, window, id, "start", 0, "", "", 0)) return;
  if (o.method.empty()) return finish_stream(*state, window, id, "error", 0, "", "Invalid streaming request method", 0);
  HttpEventRequest req;
  if (!o.credential_id.empty()) {
    SecretStore& store = env->secrets != nullptr ? *env->secrets : desktop_secret_store();
    Result<SecretText, std::string> secret = read_credential_file(app_name, o.credential_id, store);
    if (!secret) return finish_stream(*state, window, id, "error", 0, "", secret.error(), 0);
    std::string value = "Bearer " + secret->text();
    *secret = SecretText();  // wiped as soon as the header value is made
    // The secret's content is first seen here; a line break in it, for example, would end the
    // header line early.
    if (!header_value_ok(value)) {
      erase_secret_text(value);
      return finish_stream(*state, window, id, "error", 0, "",
                           "Secure credential cannot be used to construct an Authorization header", 0);
    }
    req.authorization = std::move(value);
  }
  req.method = o.method;
  req.url = std::string(trim_unicode_space(o.url));
  req.headers = std::move(o.headers);
  req.body = std::move(o.body);
  req.timeout_ms = o.timeout_ms;
  auto sink = std::make_shared<StreamSink>(state, window, id, o.max_response_bytes);
  Result<std::shared_ptr<HttpEventStream>> started = start_http_event_stream(std::move(req), sink);
  if (!started) {
    // The library's own prefix is dropped so that the message does not say the same thing twice.
    std::string text = started.error();
    constexpr std::string_view prefix = "failed to create HTTP client: ";
    if (std::string_view(text).starts_with(prefix)) text.erase(0, prefix.size());
    return finish_stream(*state, window, id, "error", 0, "", "Failed to create streaming HTTP client: " + text, 0);
  }
  // If the cancel came while the transfer was starting, attach() cancels it now.
  cancel->attach(std::move(started).value());
}

}  // namespace

// Runs the same two checks as the start command, without registering or sending anything.
Result<void, std::string> check_http_stream_options(const JsonValue& options) {
  QX_TRY(o, read_stream_options(options));
  return check_stream_options(o);
}


void http_stream_start_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  Result<StreamOptions, std::string> read = read_stream_options(args.json(0));
  if (!read) return call.responder.fail(invalid_option_args("http_stream_start", "options", read.error()));
  StreamOptions& o = *read;
  Result<std::string, std::string> name = current_app_data_name(env.app_state);
  if (!name) return call.responder.fail(std::move(name).error());
  if (auto ok = check_stream_options(o); !ok) return call.responder.fail(ok.error());
  // Adjusted silently: 0 becomes 1 and 9000000 becomes 4000000. The answer reports the value in
  // force.
  o.max_response_bytes = std::clamp<uint64_t>(o.max_response_bytes, 1, kStreamResponseMax);
  Result<std::string, std::string> valid_name = validate_app_data_name(*name);
  if (!valid_name) return call.responder.fail(std::move(valid_name).error());

  auto cancel = std::make_shared<StreamCancel>();
  {
    // The count, the duplicate test and the insertion share one lock, so two starts cannot both
    // take the last slot or the same id.
    auto guard = lock_production_state(*env.production);
    if (!guard) return call.responder.fail(std::move(guard).error());
    auto& streams = (*guard)->streams;
    if (streams.size() >= kStreamLimit)
      return call.responder.fail("At most " + std::to_string(kStreamLimit) + " streaming requests may run concurrently");
    if (streams.count(o.request_id)) return call.responder.fail("Streaming request_id already exists");
    auto reg = std::make_shared<StreamRegistration>();
    reg->cancel = cancel;
    streams.emplace(o.request_id, std::move(reg));
  }
  // Built before the task is made, since that moves the options away.
  JsonValue out = JsonValue::make_object();
  out.add_member("request_id", JsonValue::make_string(o.request_id));
  out.add_member("active_limit", JsonValue::make_uint(kStreamLimit));
  out.add_member("max_response_bytes", JsonValue::make_uint(o.max_response_bytes));
  // The set-up (a credential from the secret store, say) runs off the
  // calling thread; its events follow the answer's registration.
  auto task = [state = env.production, window = call.window, opts = std::move(o), app = std::move(*valid_name),
               cancel, env = &env]() mutable {
    stream_task(std::move(state), std::move(window), std::move(opts), std::move(app), std::move(cancel), env);
  };
  // Posted only after the registration is in the map; without it the task's first event would fail
  // and the request would end unseen.
  env.pool.post(std::move(task));
  call.responder.ok(std::move(out));
}

// Removal comes first: from then on the transfer's callbacks can send nothing, so "cancelled" is
// the last event. The answer is false for an id that is unknown or already finished.
void http_stream_cancel_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  const std::string& id = args.text(0);
  if (auto ok = validate_identifier(id, "request_id"); !ok) return call.responder.fail(ok.error());
  std::shared_ptr<StreamRegistration> removed;
  {
    auto guard = lock_production_state(*env.production);
    if (!guard) return call.responder.fail(std::move(guard).error());
    auto it = (*guard)->streams.find(id);
    if (it != (*guard)->streams.end()) {
      removed = std::move(it->second);
      (*guard)->streams.erase(it);
    }
  }
  if (!removed) return call.responder.ok(JsonValue::make_bool(false));
  removed->cancel->set();
  // The sequence can be read without the lock, as events reach a registration only through the map
  // it has just left.
  if (call.window)
    call.window->dispatch_page_event(kStreamEvent, stream_payload(id, removed->sequence + 1, "cancelled", 0, "",
                                                                  "Request cancelled; subsequent events have been disabled",
                                                                  0));
  call.responder.ok(JsonValue::make_bool(true));
}

// Empties both maps under the lock and does the slow stopping after it. The removed streams send
// no final event, not even "cancelled".
void shutdown_production_state(ProductionState& state) {
  std::vector<std::shared_ptr<StreamRegistration>> streams;
  std::vector<std::shared_ptr<NativeProcess>> processes;
  {
    auto guard = lock_production_state(state);
    if (!guard) return;
    for (auto& [id, reg] : (*guard)->streams) streams.push_back(std::move(reg));
    (*guard)->streams.clear();
    for (auto& [id, r] : (*guard)->processes) processes.push_back(std::move(r));
    (*guard)->processes.clear();
  }
  for (const auto& reg : streams) reg->cancel->set();
  for (const auto& r : processes) {
    // An ended leader may have left its group running.
    if (r->running.load()) (void)stop_native_process(*r, false);
    // Done for every process, whether or not it was still running and whatever the stop returned.
    kill_process_group(static_cast<pid_t>(r->pid));
  }
}

}  // namespace qx
