/*
 * Takes the JSON text a page posts and turns it into exactly one answer through the responder.
 * handle_page_message parses the text, lets route_ipc_message decide, then either answers on the
 * spot, runs the command in place or posts it to the pool. Routing goes through the bridge key,
 * the page's origin, the known page commands and the access rules, in that order, before anything
 * runs. PageEventListeners keeps the numbered callbacks of a page and produces the scripts that
 * later call them.
 */
#include "app/commands/ipc_message.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "app/commands/command_table.h"
#include "app/commands/dispatcher.h"
#include "app/launch_plan.h"
#include "value/base64.h"

namespace qx {

namespace {

// Deep enough for any argument a page means to send; deeper text would only
// cost stack in the reader and in the conversions after it.
constexpr size_t kMessageDepth = 128;

// A missing field and one of the wrong type give the same error text.
Result<std::string, std::string> message_text(const JsonValue& doc, std::string_view field) {
  const JsonValue* v = doc.find(field);
  if (!v || !v->is_string()) return err("Invalid IPC message: `" + std::string(field) + "` must be a string");
  return v->as_string();
}

// Same scheme, host and port. Opaque origins (qx://, about:) are compared by
// these parts too, which the bridge's own pages need.
bool same_origin(const UrlRecord& a, const UrlRecord& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Compares the whole length even after a mismatch, so the time taken does not tell how many
// leading characters of a guessed key were right.
bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// A missing key is left empty for routing to refuse, while a missing `cmd` or `url` is a parse
// error. `bytes` wins when a message has both `bytes` and `args`.
Result<IpcMessage, std::string> parse_ipc_message(std::string_view text) {
  auto parsed = json_parse(text, JsonReadOptions{kMessageDepth});
  if (!parsed.ok()) return err("Invalid IPC message: " + parsed.error());
  JsonValue& doc = *parsed;
  if (!doc.is_object()) return err(std::string("Invalid IPC message: not an object"));
  IpcMessage message;
  // A message without the key is answered, as refused, like any other.
  if (const JsonValue* key = doc.find("key"); key && key->is_string()) message.key = key->as_string();
  QX_TRY(cmd, message_text(doc, "cmd"));
  message.cmd = std::move(cmd);
  QX_TRY(url, message_text(doc, "url"));
  message.url = std::move(url);
  if (const JsonValue* bytes = doc.find("bytes")) {
    if (!bytes->is_string()) return err(std::string("Invalid IPC message: `bytes` must be a string"));
    auto raw = base64_decode(bytes->as_string(), Base64Engine::Standard);
    if (!raw.ok()) return err("Invalid IPC message: " + raw.error());
    message.args = IpcPayload::bytes(std::string(raw->begin(), raw->end()));
    return message;
  }
  // Walks by index because the value is moved out of the document, not copied. The first member
  // named `args` is taken.
  for (size_t i = 0; i < doc.size(); ++i) {
    if (doc.keys()[i] != "args") continue;
    message.args = IpcPayload::json(std::move(doc.items()[i]));
    return message;
  }
  // With neither field present the command sees an empty argument object, so a call without
  // arguments may leave `args` out.
  message.args = IpcPayload::json(JsonValue::make_object());
  return message;
}

std::string make_ipc_key() {
  unsigned char bits[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `got` until all 16 are filled.
  while (got < sizeof bits) {
    const ssize_t n = ::getrandom(bits + got, sizeof bits - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without randomness there is no key a page could not guess.
    if (n <= 0) std::abort();
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(32);
  for (unsigned char b : bits) {
    // The high half of the byte comes first: 0xa7 gives 10 and 7, written as "a7".
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

// The static is initialised once even if several threads ask together, so scripts and checks in
// this process see the same key.
const std::string& ipc_process_key() {
  static const std::string key = make_ipc_key();
  return key;
}

std::string command_not_allowed(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

// A refusal for a wrong key, a foreign origin, an unknown name or a denied rule has the same text,
// so the page cannot tell which check stopped it. Only a failure to lock the state gives its own
// error.
IpcRouting route_ipc_message(const IpcMessage& message, std::string_view process_key, std::string_view window_label,
                             std::string_view view_uri, AppState& state, const AccessCheck& allowed) {
  const auto refuse = [&](std::string text) { return IpcRouting{IpcRoute::Refuse, std::move(text)}; };
  // Frames other than the top document reach the handler too, without the
  // key; so does a page that posts to the handler itself.
  if (message.key.empty() || !keys_equal(message.key, process_key)) return refuse(command_not_allowed(message.cmd));
  // The view may already show the next document when a call of the one
  // before arrives: that call is not judged as the new page's.
  auto view = parse_url(view_uri);
  auto sent = parse_url(message.url);
  // A URL that does not parse, on either side, counts as a different origin.
  if (!view.ok() || !sent.ok() || !same_origin(*view, *sent)) return refuse(command_not_allowed(message.cmd));
  // Unknown names, wrong-case ones included, tell a page nothing of which exist.
  if (!is_page_command(message.cmd)) return refuse(command_not_allowed(message.cmd));
  {
    // The lock ends with this block. Command bodies such as project_create take it themselves, so
    // it must be free again before the call is run.
    auto plan = lock_runtime_state(state);
    if (!plan.ok()) return refuse(plan.error().display());
    if (!allowed(message.cmd, window_label, view_uri, **plan)) return refuse(command_not_allowed(message.cmd));
  }
  // Listen and unlisten have passed the access rules too by this point.
  if (message.cmd == kEventListenCommand) return IpcRouting{IpcRoute::Listen, {}};
  if (message.cmd == kEventUnlistenCommand) return IpcRouting{IpcRoute::Unlisten, {}};
  return IpcRouting{IpcRoute::Invoke, {}};
}

void handle_page_message(CommandEnv& env, std::string_view text, const PageMessageSource& source, Responder responder) {
  auto parsed = parse_ipc_message(text);
  if (!parsed.ok()) return responder.fail(std::move(parsed).error());
  IpcMessage& message = *parsed;
  const std::string label = source.window ? source.window->label() : std::string();
  const IpcRouting routing =
      route_ipc_message(message, source.process_key, label, source.view_uri, env.app_state, *source.allowed);
  switch (routing.route) {
    case IpcRoute::Refuse: return responder.fail(routing.error);
    case IpcRoute::Listen: {
      auto id = source.listeners->listen(message.args);
      if (!id.ok()) return responder.fail(std::move(id).error());
      return responder.ok(JsonValue::make_uint(*id));
    }
    case IpcRoute::Unlisten: {
      auto done = source.listeners->unlisten(message.args);
      if (!done.ok()) return responder.fail(std::move(done).error());
      return responder.ok(JsonValue::make_null());
    }
    case IpcRoute::Invoke: break;
  }
  // Looked up before message.cmd is moved into the call below.
  const size_t row = command_index(message.cmd);
  if (source.gui_thread && row < kCommandCount && gui_thread_commands()[row]) {
    const std::string name = message.cmd;
    // The responder is copied here, so it can still answer when invoke_handler returns false after
    // the call has been moved away.
    CommandCall call{std::move(message.cmd), std::move(message.args), source.window, responder};
    if (!invoke_handler(env, std::move(call))) responder.fail(command_not_found(name));
    return;
  }
  // std::function needs a copyable callable, so the call is held through a shared pointer. It owns
  // the command and arguments, since the parsed message is gone when this function returns.
  auto call = std::make_shared<CommandCall>(
      CommandCall{std::move(message.cmd), std::move(message.args), source.window, std::move(responder)});
  // Only the address goes into the job, so `env` must outlive every job posted here.
  CommandEnv* where = &env;
  env.pool.post([where, call] {
    // Name and responder are copied out first because the next call moves the contents of `call`
    // away.
    const std::string name = call->command;
    const Responder answer = call->responder;
    if (!invoke_handler(*where, std::move(*call))) answer.fail(command_not_found(name));
  });
}

Result<uint32_t, std::string> PageEventListeners::listen(IpcPayload& args) {
  static constexpr ArgSpec kEvent{"event", ArgKind::Text};
  static constexpr ArgSpec kHandler{"handler", ArgKind::U32};
  QX_TRY(event, take_arg(kEventListenCommand, kEvent, args));
  QX_TRY(handler, take_arg(kEventListenCommand, kHandler, args));
  // Both arguments are read before the number is used up, so a failed call registers nothing. Ids
  // start at 1, and clear() does not reset the counter, so a later document's listeners get new
  // ids.
  const uint32_t id = ++next_id_;
  listeners_.push_back(Listener{id, std::get<std::string>(std::move(event)), std::get<uint32_t>(handler)});
  return id;
}

Result<void, std::string> PageEventListeners::unlisten(IpcPayload& args) {
  static constexpr ArgSpec kEvent{"event", ArgKind::Text};
  static constexpr ArgSpec kEventId{"eventId", ArgKind::U32};
  QX_TRY(event, take_arg(kEventUnlistenCommand, kEvent, args));
  QX_TRY(id, take_arg(kEventUnlistenCommand, kEventId, args));
  const std::string& name = std::get<std::string>(event);
  const uint32_t which = std::get<uint32_t>(id);
  // Both id and event must match: id 3 registered for one event stays when it is removed under
  // another name.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == which && l.event == name; });
  return {};
}

std::vector<std::string> PageEventListeners::delivery_scripts(std::string_view event,
                                                              std::string_view payload_json) const {
  std::vector<std::string> scripts;
  for (const Listener& l : listeners_)
    if (l.event == event) scripts.push_back(native_event_script(l.handler, event, l.id, payload_json));
  return scripts;
}

// Handler 7 is looked up as window["_7"]. If the page no longer has a function there, the script
// does nothing.
std::string native_event_script(uint32_t handler, std::string_view event, uint32_t id, std::string_view payload_json) {
  const std::string slot = "window[\"_" + std::to_string(handler) + "\"]";
  std::string out = "(function(){var f=" + slot + ";if(typeof f===\"function\")f({\"event\":";
  append_json_string(out, event);
  out += ",\"id\":" + std::to_string(id) + ",\"payload\":";
  // Inserted unquoted, so `payload_json` must already be valid JSON text; only the event name is
  // escaped here.
  out.append(payload_json);
  out += "});})();";
  return out;
}

}  // namespace qx
