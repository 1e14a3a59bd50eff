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

#include "url/url_values.h"
#include "value/path.h"
#include "vm/builtins_internal.h"
#include "vm/bytes_codec.h"
#include "vm/library.h"
#include "vm/permissions.h"
#include "vm/web_response.h"

namespace qx {

namespace {

// ---- byte helpers ------------------------------------------------------------------------

Result<std::vector<uint8_t>> text_bytes(std::string_view operation, std::string_view text) {
  // The size is checked before the copy, so a text over the limit is refused without allocating
  // its bytes.
  QX_TRY_VOID(check_bytes_limit(operation, text.size()));
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Turns the arguments of bytes() into raw bytes. The second argument picks the reading; without
// one, an object picks it by its key and any other value goes to the general conversion. Errors
// come back as plain text, and call_module_constructor ties them to the instruction.
Result<std::vector<uint8_t>> bytes_data(std::span<const Value> args) {
  if (args.empty()) return std::vector<uint8_t>();
  const Value& data = args[0];
  const std::string mode = arg_text(args, 1);
  // A missing mode and an empty one take the same path, so bytes(v, "") reads v just as bytes(v)
  // does.
  if (mode.empty()) {
    if (!data.is_object()) return value_to_bytes_or_error(data, "bytes");
    const ObjectMap& map = data.as_object();
    // The keys are tried in a fixed order and the first one present wins: an object with both
    // `hex` and `text` is read as hex and its `text` is ignored.
    if (const Value* hex = map.find("hex")) return hex_decode_value(hex->to_string());
    // Here `mode` is an entry of the object that tunes the base64 reading, not the second
    // argument; find gives null when the object lacks it.
    if (const Value* b64 = map.find("base64")) return base64_decode_value(b64->to_string(), map.find("mode"));
    if (const Value* text = map.find("text")) return text_bytes("bytes", text->to_string());
    if (const Value* raw = map.find("data")) return value_to_bytes_or_error(*raw, "bytes");
    // An object with none of the four keys gives empty bytes, not an error.
    return std::vector<uint8_t>();
  }
  // The decoding modes take Strings only; any other value with mode `hex` falls through to the
  // unsupported mode error below.
  if (data.is_string()) {
    if (mode == "hex") return hex_decode_value(data.as_string());
    if (mode == "base64") return base64_decode_with_option(data.as_string(), std::nullopt);
    if (mode == "base64_url") return base64_decode_with_option(data.as_string(), "url_safe");
  }
  // These modes accept every kind of value through its display text, so the integer 12 becomes the
  // two bytes of "12".
  if (mode == "utf8" || mode == "text") return text_bytes("bytes", data.to_string());
  return err("bytes: unsupported mode `" + mode + "`");
}

// ---- dates -----------------------------------------------------------------------------

// The date module (src/libs/date) owns the zone rules and the one date text
// parser: a timestamp or a text goes to its `from_timestamp` or `from_string`
// (whose integer reading truncates a Float as the constructor must).
BuiltinResult builtin_date(Vm& vm, std::span<const Value> args, uint64_t instruction) {
  if (args.empty()) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Floor, not a truncating cast, keeps the remainder within 0 to 999999999 even for a clock
    // before 1970: -0.25 s splits into -1 s and 750000000 ns, where truncation would leave a
    // negative remainder that wraps in the unsigned cast.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    // Fills the caller's own buffer instead of the static one of localtime. tm_gmtoff is then the
    // offset in seconds east of UTC at this very moment, summer time included, for example 7200
    // for two hours.
    localtime_r(&t, &local);
    return Value::date(secs.count(),
                       static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()),
                       static_cast<int32_t>(local.tm_gmtoff));
  }
  const Value& arg = args[0];
  if (!arg.is_int() && !arg.is_float() && !arg.is_string())
    return builtin_error(vm, instruction,
                         "date() accepts no argument, a timestamp, or a date string; received " +
                             std::string(arg.type_name()));
  const LibraryMethod date = library_method(Kind::Date);
  if (!date) return builtin_error(vm, instruction, "date() needs the date module, which this program lacks");
  // A library method is called on a receiver and the constructor has none yet, so the epoch at
  // offset 0 is passed.
  const Value receiver = Value::date(0, 0, 0);
  // Only the first argument is handed on; further ones are dropped without an error.
  return date(LibraryCall{vm, nullptr, receiver, arg.is_string() ? "from_string" : "from_timestamp", args.first(1),
                          instruction});
}

// A present argument's display text; absent gives the empty text. A
// String's text is shared, not copied: texts never change.
Value text_payload(Kind kind, std::span<const Value> args) {
  if (!args.empty() && args[0].is_string()) return Value::text(kind, args[0].string_cell());
  return Value::text(kind, arg_text(args, 0));
}

}  // namespace

BuiltinResult call_module_constructor(Vm& vm, std::string_view name, std::span<const Value> args,
                                      uint64_t instruction) {
  // A failed check is returned as it came, while argument mistakes go through builtin_error.
  auto need = [&](unsigned capability) { return vm.require_capability(capability, instruction); };
  if (name == "date") return builtin_date(vm, args, instruction);
  if (name == "base64") return text_payload(Kind::Base64, args);
  if (name == "bytes") {
    // Two steps can fail here, reading the arguments and then wrapping the bytes as a value; both
    // report at this instruction.
    Result<std::vector<uint8_t>> data = bytes_data(args);
    if (!data) return builtin_error(vm, instruction, std::move(data).error());
    Result<Value> bytes = bytes_to_value(std::move(data).value());
    if (!bytes) return builtin_error(vm, instruction, std::move(bytes).error());
    return std::move(bytes).value();
  }
  if (name == "fs") {
    if (auto ok = need(Capability::Fs); !ok) return err(std::move(ok).error());
    const std::string text = arg_text(args, 0);
    // A missing path and an empty one are refused alike, before anything is resolved.
    if (text.empty()) return builtin_error(vm, instruction, "fs() requires a path argument");
    return Value::fs(vm.resolve_script_path(text));
  }
  if (name == "html") return text_payload(Kind::Html, args);
  if (name == "crypto") return text_payload(Kind::Crypto, args);
  if (name == "url") {
    // An object is assembled into a URL from its parts; anything else is kept as its text, with no
    // parsing at this point.
    if (!args.empty() && args[0].is_object()) return Value::url(url_build(args[0].as_object()));
    return text_payload(Kind::Url, args);
  }
  if (name == "path") return text_payload(Kind::Path, args);
  if (name == "md5") {
    // Each call makes its own state, so two md5() values never mix their input. An argument is fed
    // in as its display text; without one the state starts with no input.
    auto state = make_rc<Md5State>();
    if (!args.empty()) state->update_display(args[0]);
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
    // Only a program that is_path_like accepts is resolved as a script path; other text is kept as
    // written.
    if (is_path_like(program)) program = display_path(vm.resolve_script_path(program));
    // Nothing is started here: the payload just records the program.
    auto payload = make_rc<ProcessPayload>();
    payload->program = std::move(program);
    return Value::process(std::move(payload));
  }
  if (name == "reqwest") {
    if (auto ok = need(Capability::Http); !ok) return err(std::move(ok).error());
    // Only a missing argument is refused here; the URL text itself is stored unexamined.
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

// Holds the context for writing for the length of one call.
class ResponseWrite {
 public:
  // Tries to take the borrow and never waits; the caller must test ok() before touching the
  // response.
  explicit ResponseWrite(WebResponseControl& c) : c_(c), ok_(c.borrow.try_borrow_mut()) {}
  ~ResponseWrite() {
    // Released only if this object took it, since after a failed try the borrow belongs to another
    // holder.
    if (ok_) c_.borrow.release_mut();
  }
  // A copy would release the same borrow a second time.
  ResponseWrite(const ResponseWrite&) = delete;
  ResponseWrite& operator=(const ResponseWrite&) = delete;
  bool ok() const { return ok_; }

 private:
  WebResponseControl& c_;
  bool ok_;
};

}  // namespace

// Must agree with the branches of call_web_response_builtin: its last branch takes any name left
// over as send_file, so a name added here alone would set an empty file path.
bool is_web_response_builtin(std::string_view name) noexcept {
  return name == "header" || name == "status_code" || name == "redirect" || name == "send_file";
}

BuiltinResult call_web_response_builtin(Vm& vm, std::string_view name, std::span<const Value> args,
                                        uint64_t instruction) {
  if (!vm.web_context) return builtin_error(vm, instruction, std::string(name) + "() can only be called in a web request");
  std::string file;
  // All checks of send_file come before the response is borrowed, so a refusal leaves it
  // untouched.
  if (name == "send_file") {
    if (auto ok = vm.require_capability(Capability::Fs, instruction); !ok) return err(std::move(ok).error());
    const std::string text = arg_text(args, 0);
    if (text.empty()) return builtin_error(vm, instruction, "send_file() requires a path argument");
    file = display_path(vm.resolve_script_path(text));
    // The permission is asked for the resolved path, and that same text is stored below, so the
    // path checked is the path recorded.
    if (auto ok = vm.require_path_capability(file, instruction); !ok) return err(std::move(ok).error());
  }
  WebResponseControl& response = *vm.web_context;
  // Lives until the function returns, so every early error return below also gives the borrow
  // back.
  ResponseWrite guard(response);
  if (!guard.ok()) return builtin_error(vm, instruction, std::string(name) + "(): the web response is in use");
  if (name == "header") {
    std::vector<std::pair<std::string, std::string>> pairs;
    // The object form counts only as the sole argument. With two or more, the first two become
    // name and value and the rest are ignored; a single argument that is no object is refused.
    if (args.size() == 1 && args[0].is_object()) {
      for (const auto& e : args[0].as_object()) pairs.emplace_back(e.key, e.value.to_string());
    } else if (args.size() >= 2) {
      pairs.emplace_back(args[0].to_string(), args[1].to_string());
    } else {
      return builtin_error(vm, instruction, "header() requires an object or key/value argument");
    }
    // Names and values are checked where the response is built, which
    // refuses a text that is no header.
    for (auto& [key, value] : pairs) response.headers.insert(key, std::move(value));
  } else if (name == "status_code") {
    if (args.empty()) return builtin_error(vm, instruction, "status_code() requires status code parameter");
    const int64_t code = args[0].to_i64();
    // Must precede the narrowing to 16 bits, where 65736 would turn into 200. Both 100 and 999 are
    // accepted.
    if (code < 100 || code > 999)
      return builtin_error(vm, instruction, "HTTP status code `" + std::to_string(code) + "` is outside the valid range");
    response.status_code = static_cast<uint16_t>(code);
  } else if (name == "redirect") {
    const std::string location = arg_text(args, 0);
    if (location.empty()) return builtin_error(vm, instruction, "redirect() requires a non-empty URL parameter");
    response.redirect_location = location;
    // A response has either a redirect or a file: each call clears the other's field, so the later
    // one wins.
    response.send_file_path.reset();
    // 302 is only the default: after status_code(301) a redirect keeps 301, and a later
    // status_code() call still replaces either.
    if (!response.status_code) response.status_code = 302;
  } else {
    response.send_file_path = std::move(file);
    response.redirect_location.reset();
  }
  return Value::boolean(true);
}

}  // namespace qx
