// The built-in global functions: one dispatcher over a fixed list of names,
// and the core built-ins (names, assert, echo, eval, exit, call, script
// location, conversions, sleep, rand). Module constructors and the
// web-response built-ins are in module_builtins.cpp, include in include.cpp.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/compiler.h"
#include "lexer/token.h"
#include "parser/parser.h"
#include "source/source.h"
#include "task/env_overrides.h"
#include "value/path.h"
#include "value/utf8.h"
#include "vm/builtins_internal.h"
#include "vm/global_names.h"
#include "vm/interp.h"
#include "vm/regex.h"

namespace qx {

namespace {

// The names `envs` lists, in this order.
constexpr std::string_view kBuiltinNameTable[] = {
    "envs",   "env",      "has_envs", "has_env", "pause",       "assert",       "echo",      "eval",
    "exit",   "include",  "include_once", "cur_dir", "cur_file", "cur_root",    "bool",      "type",
    "call",   "task",     "task_all", "task_race", "set_timeout", "set_interval", "number",   "string",
    "float",  "int",      "array",    "object",  "json",        "regex",        "is_empty",  "is_null",
    "sleep",  "rand",     "date",     "base64",  "bytes",       "fs",           "html",      "crypto",
    "url",    "path",     "QX",       "Math",    "ffi",         "md5",          "modbus",    "mysql",
    "net",    "process",  "reqwest",  "device",  "JSON_PRETTY",
};
// Adding or removing a name stops the build until this count follows. The list is kept by hand
// apart from builtin_table(): header, redirect, status_code and send_file can be called but are
// not listed here.
static_assert(std::size(kBuiltinNameTable) == 53);

// An object value wins over a function of the same name. envs and has_envs both go through here,
// so they agree on which names exist.
std::optional<Value> resolve_builtin_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (std::optional<Value> v = builtin_object_value(name)) return v;
  return builtin_function_value(name);
}

// ---- names and variables -------------------------------------------------------------

BuiltinResult builtin_envs(Vm&, std::span<const Value> args) {
  if (args.empty()) {
    ObjectMap map;
    map.reserve(std::size(kBuiltinNameTable));
    // A listed name that resolves to nothing still gets its key, with a default Value, so the map
    // has an entry for each name in the table.
    for (std::string_view name : kBuiltinNameTable) map.insert(name, resolve_builtin_name(name).value_or(Value()));
    return Value::object_from_map(std::move(map));
  }
  // An unknown name is not an error: it gives a default Value. A script tells the two apart with
  // has_envs.
  return resolve_builtin_name(args[0].to_string()).value_or(Value());
}

BuiltinResult builtin_env(Vm& vm, std::span<const Value> args) {
  if (args.empty()) {
    std::vector<std::string> names;
    // The names are copied out first and looked up afterwards, so get_global is not called while
    // for_each is still walking the globals.
    vm.globals.for_each([&](std::string_view name, const Value&) { names.emplace_back(name); });
    ObjectMap map;
    map.reserve(names.size());
    for (const std::string& name : names) map.insert(name, vm.get_global(name).value_or(Value()));
    return Value::object_from_map(std::move(map));
  }
  const std::string name = args[0].to_string();
  if (name.empty()) return Value();
  return vm.get_global(name).value_or(Value());
}

// ---- assert ------------------------------------------------------------------------------

std::u32string decode_chars(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte length is room enough and the loop does not
  // reallocate.
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0xFFFD;
    const int n = utf8_decode(p + i, text.size() - i, &cp);
    // A negative result marks a malformed sequence, and its size is the number of bytes to step
    // over. The sequence becomes one U+FFFD, so bad input shortens the text but does not stop the
    // decoding.
    if (n < 0) {
      cp = 0xFFFD;
      i += static_cast<size_t>(-n);
    } else {
      i += static_cast<size_t>(n);
    }
    out.push_back(cp);
  }
  return out;
}

// The range is half open and counts code points, not bytes: from 2 to 5 gives the characters at 2,
// 3 and 4. The caller keeps `to` within the length.
std::string encode_chars(const std::u32string& chars, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) append_utf8(out, chars[i]);
  return out;
}

// ASCII letters, digits, `$` and `_`. The backward scan for the call's name stops at the first
// other character, so `myassert(` yields the whole `myassert` and is not taken for an assert.
bool is_name_char(char32_t c) {
  return c == U'$' || c == U'_' || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// The `assert(...)` call at (line, column) of `text`, copied from the name
// through its closing parenthesis; nothing when the position holds no such call.
std::optional<std::string> assert_statement_in(std::string_view text, uint64_t line_no, uint64_t column) {
  std::optional<std::string_view> line = cut_source_line(text, line_no == 0 ? 1 : line_no);
  if (!line) return std::nullopt;
  // The column is used as an index into characters, so the line is decoded first; with byte
  // offsets, any non-ASCII text before the call would shift the position.
  const std::u32string chars = decode_chars(*line);
  if (chars.empty()) return std::nullopt;
  const int64_t len = static_cast<int64_t>(chars.size());
  // The column counts from 1 and is clamped to the line. In a line of 10 characters, columns 0 and
  // 1 both start at index 0, and column 50 starts at index 9. The arithmetic is signed so that
  // column 0 gives -1 before the clamp, not a huge number.
  int64_t start = std::min(std::max<int64_t>(static_cast<int64_t>(column) - 1, 0), std::max<int64_t>(len - 1, 0));
  int64_t open = -1;
  // The position may be on the parenthesis itself or somewhere before it; in the second case the
  // next `(` to the right is taken.
  if (chars[static_cast<size_t>(start)] == U'(') {
    open = start;
  } else {
    for (int64_t i = start + 1; i < len; ++i)
      if (chars[static_cast<size_t>(i)] == U'(') {
        open = i;
        break;
      }
  }
  if (open < 0) return std::nullopt;
  // From the parenthesis the scan goes back over spaces and then over name characters, so `assert
  // (x)` is found as well as `assert(x)`.
  int64_t name_end = open;
  while (name_end > 0 && is_unicode_space(chars[static_cast<size_t>(name_end - 1)])) --name_end;
  int64_t name_start = name_end;
  while (name_start > 0 && is_name_char(chars[static_cast<size_t>(name_start - 1)])) --name_start;
  if (encode_chars(chars, static_cast<size_t>(name_start), static_cast<size_t>(name_end)) != "assert")
    return std::nullopt;
  // Parentheses inside quotes do not count. In `assert(f(")"), 1)` the depth goes to 1 and 2, the
  // quoted `)` is passed over, the next `)` brings it back to 1, and the last one ends the
  // statement.
  int depth = 0;
  char32_t quote = 0;
  for (int64_t i = open; i < len; ++i) {
    const char32_t c = chars[static_cast<size_t>(i)];
    if (quote != 0) {
      // A backslash inside quotes also skips the character after it, so an escaped quote does not
      // close the string.
      if (c == U'\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == U'"' || c == U'\'' || c == U'`') {
      quote = c;
    } else if (c == U'(') {
      ++depth;
    } else if (c == U')') {
      // The scan starts on the opening parenthesis, so the depth is at least 1 here, and a `)` at
      // depth 1 is the one that closes the call.
      if (depth <= 1) return encode_chars(chars, static_cast<size_t>(name_start), static_cast<size_t>(i) + 1);
      --depth;
    }
  }
  // The call goes on past this line, so only its first line is shown: `assert(a ==` stays as it
  // is, without a closing parenthesis.
  return std::string(trim_unicode_space(encode_chars(chars, static_cast<size_t>(name_start), chars.size())));
}

// The source is read again from disk at the moment of the failure. When there is no position, no
// file name or no readable file, the result is empty and the assertion is reported without its
// statement.
std::optional<std::string> assert_statement(const Vm& vm) {
  std::optional<InstrSpan> span = vm.current_span();
  if (!span || span->file.empty()) return std::nullopt;
  std::ifstream in(span->file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return assert_statement_in(text.str(), span->line, span->column);
}

BuiltinResult builtin_assert(Vm& vm, std::span<const Value> args, uint64_t instruction) {
  if (args.empty()) return builtin_error(vm, instruction, "assert requires at least 1 argument");
  // A passing assert returns before the source file is touched, so the cost of reading it falls on
  // failures alone.
  if (args[0].is_truthy()) return Value::boolean(true);
  std::optional<std::string> statement = assert_statement(vm);
  std::string message;
  // With one argument the statement is the message: `Assertion failed: assert(x > 1)`. With a
  // second argument that text comes first, and the statement follows on a line of its own.
  if (args.size() == 1) {
    message = statement ? "Assertion failed: " + *statement : "Assertion failed";
  } else {
    message = "Assertion failed: " + args[1].to_string();
    if (statement) message += "\n Statement: " + *statement;
  }
  return builtin_error(vm, instruction, std::move(message));
}

// ---- terminal ----------------------------------------------------------------------------

// Written through the same stdio stream as the flushed output buffer, so echo
// lines and flushed `print` output keep the order in which they were written.
BuiltinResult builtin_echo(std::span<const Value> args) {
  // The line is put together first and written in one call. Without arguments it is a bare
  // newline.
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += ' ';
    line += args[i].to_display_or_empty();
  }
  line += '\n';
  write_stdout(line);
  return Value();
}

BuiltinResult builtin_pause(Vm& vm, std::span<const Value> args, uint64_t instruction) {
  // Refused before anything is flushed or printed, so a web request sees no side effect besides
  // the error.
  if (vm.web_context)
    return builtin_error(vm, instruction, "pause() cannot wait for terminal input in the context of a web request");
  // Output still held in the VM has to reach the terminal before the prompt, or the prompt would
  // appear ahead of text printed earlier.
  vm.flush_output();
  if (!args.empty()) {
    const std::string prompt = args[0].to_display_or_empty();
    write_stdout(prompt);
  }
  // The prompt ends without a newline, so a line-buffered stdout could hold it back while the
  // program already waits. The line then typed is discarded; end of input also ends the wait.
  flush_stdout();
  // The line is read through stdio, like the prompt's, without the stream library.
  for (int c = std::getc(stdin); c != EOF && c != '\n'; c = std::getc(stdin)) {
  }
  return Value();
}

// ---- eval ----------------------------------------------------------------------------------

BuiltinResult builtin_eval(Vm& vm, std::span<const Value> args, uint64_t instruction) {
  const std::string code = arg_text(args, 0);
  // Blank code is not parsed at all and gives the same default Value as code that runs to its end
  // without a return.
  if (trim_unicode_space(code).empty()) return Value();
  constexpr std::string_view kPath = "<eval>";
  auto tokens = tokenize_refusing_unterminated(kPath, code);
  // Tokenizing, parsing and compiling each turn their failure into an error at the eval call's own
  // instruction, with the inner error's text after the prefix.
  if (!tokens.ok()) return builtin_error(vm, instruction, "eval script parsing failed: " + tokens.error().to_string());
  Parser parser = Parser::with_path(kPath, code, std::move(tokens).value());
  auto program = parser.parse_program();
  if (!program.ok()) return builtin_error(vm, instruction, "eval script parsing failed: " + program.error().to_string());
  // `<eval>` names no real place, so the compiler is given the directory of the script that is
  // running now.
  auto chunk = Compiler::new_compiler(std::string(kPath), vm.current_script_dir()).compile_for_eval(*program);
  if (!chunk.ok())
    return builtin_error(vm, instruction, "eval script compilation failed: " + chunk.error().to_string());
  // Held in a counted pointer because call_function takes both the chunk to run and a reference
  // that shares its ownership.
  Rc<Chunk> compiled = std::move(chunk).value();
  Result<CallOutcome, VmError> outcome = vm.call_function(*compiled, nullptr, kPath, compiled);
  // An error from running the code is passed on unchanged, without the prefix used for parsing and
  // compiling.
  if (!outcome) return err(std::move(outcome).error());
  // A return and an exit in the code both hand their value to the caller of eval. An exception the
  // code did not catch leaves as an error tied to the eval instruction.
  switch (outcome->kind) {
    case CallOutcome::Kind::Finished: return Value();
    case CallOutcome::Kind::Returned:
    case CallOutcome::Kind::Exited: return std::move(outcome->value);
    case CallOutcome::Kind::Thrown: return err(vm.uncaught_exception(instruction, outcome->value));
  }
  return Value();
}

BuiltinResult builtin_exit(Vm& vm, std::span<const Value> args) {
  Value v = args.empty() ? Value() : args[0];
  if (v.is_empty()) vm.output += "empty";
  else v.append_display(vm.output);
  vm.exit_value = v.clone();
  return v;
}

// ---- call ----------------------------------------------------------------------------------

bool is_callable_kind(const Value& v) {
  // Strings are absent because builtin_call treats them as names and looks them up before this
  // test. A new callable kind must be added here before call() accepts it as a direct value.
  switch (v.kind()) {
    case Kind::FunctionRef:
    case Kind::ProgramFunction:
    case Kind::Closure:
    case Kind::NativeFunction:
    case Kind::ExtensionFunction: return true;
    default: return false;
  }
}

BuiltinResult builtin_call(Vm& vm, const Chunk* program, std::span<const Value> args, uint64_t instruction) {
  if (args.empty()) return builtin_error(vm, instruction, "call() requires function name or function value");
  // A copy, since a name is replaced below by the function it stands for.
  Value callee = args[0];
  if (callee.is_string()) {
    const std::string name(callee.as_string());
    // Globals are searched before the built-ins, so a script's own global hides a built-in of the
    // same name.
    std::optional<Value> found = vm.get_global(name);
    if (!found) found = builtin_function_value(name);
    if (!found) return builtin_error(vm, instruction, "call() cannot find function `" + name + "`");
    callee = std::move(*found);
  } else if (!is_callable_kind(callee)) {
    return builtin_error(vm, instruction,
                         "call() first argument must be a function name or function value, got " +
                             std::string(callee.type_name()));
  }
  // The first argument is the callee and is not passed on. It is known to exist here, so the range
  // starting at the second is valid, though perhaps empty.
  std::vector<Value> rest(args.begin() + 1, args.end());
  // Called by name from outside the loop there is no program: function
  // numbers can only come from one, so an empty one stands in.
  static const Chunk kNoProgram;
  return vm.call_callable(program ? *program : kNoProgram, callee, std::move(rest), instruction);
}

// ---- script location -------------------------------------------------------------------

Value shown_path(const Vm& vm, const std::string& path, std::span<const Value> args) {
  // A truthy first argument asks for the full path; otherwise the path is shown relative to
  // base_dir.
  if (!args.empty() && args[0].is_truthy()) return Value::string(display_path(path));
  return Value::string(display_relative_path(path, vm.base_dir));
}

// ---- sleep -----------------------------------------------------------------------------------

BuiltinResult builtin_sleep(Vm& vm, std::span<const Value> args, uint64_t instruction) {
  const int64_t requested = args.empty() ? 0 : args[0].to_i64();
  // Negative and zero requests both become 0, which skips the wait; this also keeps a negative
  // number from turning into a huge unsigned one.
  const uint64_t ms = requested > 0 ? static_cast<uint64_t>(requested) : 0;
  if (vm.web_context) {
    // The limit itself is still allowed: with the default of 30000, sleep(30000) waits and
    // sleep(30001) is an error. Outside a web request there is no limit.
    const uint64_t limit = io_default_timeout_millis();
    if (ms > limit)
      return builtin_error(vm, instruction,
                           "sleep() allows up to " + std::to_string(limit) +
                               " milliseconds in a web request context, currently " + std::to_string(ms) +
                               " milliseconds");
  }
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return Value();
}

// ---- conversions -------------------------------------------------------------------------

Value to_array(std::span<const Value> args) {
  // Missing, null and empty arguments give an empty array; without this test null would reach the
  // default case and become an array of one element.
  if (args.empty() || args[0].is_null() || args[0].is_empty()) return Value::array({});
  const Value& v = args[0];
  switch (v.kind()) {
    case Kind::String: {
      std::vector<Value> items;
      // A string is split by code points, not bytes, so a two-character text of three bytes gives
      // two elements.
      const std::u32string chars = decode_chars(v.as_string());
      items.reserve(chars.size());
      std::string one;
      for (char32_t c : chars) {
        one.clear();
        append_utf8(one, c);
        items.push_back(Value::string(one));
      }
      return Value::array(std::move(items));
    }
    // An array is returned as it is, while an object gives up its keys and its values are cloned
    // into a new array.
    case Kind::Array: return v;
    case Kind::Object: {
      std::vector<Value> items;
      items.reserve(v.as_object().size());
      for (const auto& e : v.as_object()) items.push_back(e.value.clone());
      return Value::array(std::move(items));
    }
    // Any other value is wrapped, so 5 becomes an array holding just 5.
    default: return Value::array({v});
  }
}

Value to_object(std::span<const Value> args) {
  if (args.empty()) return Value::object_from_map({});
  const Value& v = args[0];
  if (v.is_object()) return v;
  ObjectMap map;
  if (v.is_array()) {
    const auto& items = v.as_array().items;
    map.reserve(items.size());
    // The positions become string keys: the array [7, 8] turns into an object with "0" as 7 and
    // "1" as 8.
    for (size_t i = 0; i < items.size(); ++i) map.insert(std::to_string(i), items[i].clone());
  } else {
    // Null comes here too, so object(null) has one entry, whereas array(null) is empty.
    map.insert("value", v);
  }
  return Value::object_from_map(std::move(map));
}

bool value_is_empty(std::span<const Value> args) {
  if (args.empty()) return true;
  const Value& v = args[0];
  // Only values that can hold nothing count as empty: 0 and false are not empty, and neither is a
  // string of one space. A missing argument is.
  switch (v.kind()) {
    case Kind::Null:
    case Kind::Empty: return true;
    case Kind::String: return v.as_string().empty();
    case Kind::Array: return v.as_array().items.empty();
    case Kind::Object: return v.as_object().empty();
    case Kind::Instance: return v.as_instance().fields.size() == 0;
    default: return false;
  }
}

// ---- the dispatch table ---------------------------------------------------------------------

enum class Builtin : uint8_t {
  // Module and Web each stand for a group of names, and the dispatcher passes the name along so
  // that the called function can tell them apart.
  Envs, Env, HasEnvs, HasEnv, Assert, Echo, Pause, Eval, Exit, Task, TaskAll, TaskRace, SetTimeout, SetInterval,
  Call, Include, IncludeOnce, CurDir, CurFile, CurRoot, Module, Web, Sleep, Bool, Type, Number, String, Float, Int,
  Array, Object, Json, Regex, IsEmpty, IsNull, Rand,
};

const std::unordered_map<std::string_view, Builtin>& builtin_table() {
  // Built on the first call and shared afterwards. The keys are views of string literals, which
  // live as long as the program.
  static const std::unordered_map<std::string_view, Builtin> table = {
      {"envs", Builtin::Envs},           {"env", Builtin::Env},
      {"has_envs", Builtin::HasEnvs},    {"has_env", Builtin::HasEnv},
      {"assert", Builtin::Assert},       {"echo", Builtin::Echo},
      {"pause", Builtin::Pause},         {"eval", Builtin::Eval},
      {"exit", Builtin::Exit},           {"task", Builtin::Task},
      {"task_all", Builtin::TaskAll},    {"task_race", Builtin::TaskRace},
      {"set_timeout", Builtin::SetTimeout}, {"set_interval", Builtin::SetInterval},
      {"call", Builtin::Call},           {"include", Builtin::Include},
      {"include_once", Builtin::IncludeOnce}, {"cur_dir", Builtin::CurDir},
      {"cur_file", Builtin::CurFile},    {"cur_root", Builtin::CurRoot},
      {"date", Builtin::Module},         {"base64", Builtin::Module},
      {"bytes", Builtin::Module},        {"fs", Builtin::Module},
      {"html", Builtin::Module},         {"crypto", Builtin::Module},
      {"url", Builtin::Module},          {"path", Builtin::Module},
      {"header", Builtin::Web},          {"status_code", Builtin::Web},
      {"redirect", Builtin::Web},        {"send_file", Builtin::Web},
      {"md5", Builtin::Module},          {"modbus", Builtin::Module},
      {"mysql", Builtin::Module},        {"net", Builtin::Module},
      {"process", Builtin::Module},      {"reqwest", Builtin::Module},
      {"device", Builtin::Module},       {"sleep", Builtin::Sleep},
      {"bool", Builtin::Bool},           {"type", Builtin::Type},
      {"number", Builtin::Number},       {"string", Builtin::String},
      {"float", Builtin::Float},         {"int", Builtin::Int},
      {"array", Builtin::Array},         {"object", Builtin::Object},
      {"json", Builtin::Json},           {"regex", Builtin::Regex},
      {"is_empty", Builtin::IsEmpty},    {"is_null", Builtin::IsNull},
      {"rand", Builtin::Rand},
  };
  return table;
}

}  // namespace

// ---- shared helpers ---------------------------------------------------------------------------

uint64_t io_default_timeout_millis() {
  // The variable is read once, at the first call, so later changes to it have no effect in this
  // process. Unset, unparsable, zero and negative values all give 30000.
  static const uint64_t limit = [] {
    const std::optional<std::string> raw = get_env_var("QX_IO_TIMEOUT_MS");
    if (!raw) return uint64_t{30000};
    std::optional<int64_t> v = parse_integer_text(*raw);
    return v && *v > 0 ? static_cast<uint64_t>(*v) : uint64_t{30000};
  }();
  return limit;
}

// Only the mixing step: the caller adds the increment to the state beforehand. The products wrap
// modulo 2^64, as unsigned arithmetic does.
uint64_t splitmix64_mix(uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double rand_unit_from_state(uint64_t state) noexcept {
  // Scales the 64 bits down to the unit range: a mixed value of 2^63 gives 0.5. The very highest
  // values round up to 2^64 as a double, so the result can be exactly 1.
  return static_cast<double>(splitmix64_mix(state)) * 0x1p-64;
}

Value rand_from_unit(double r, std::span<const Value> args) {
  if (args.empty()) return Value::floating(r);
  double a = 0;
  double b = 0;
  if (args.size() == 1) {
    // A single bound may have either sign; the other end is 0. For -10 the range runs from -10 to
    // 0.
    const double x = args[0].to_f64();
    a = std::fmin(x, 0.0);
    b = std::fmax(0.0, x);
  } else {
    a = args[0].to_f64();
    b = args[1].to_f64();
  }
  // fmin/fmax ignore a NaN operand.
  const double lo = std::fmin(a, b);
  // The bounds may come in either order: (5, 1) gives lo 1 and hi 5, and r = 0.5 then lands on 3.
  const double hi = std::fmax(a, b);
  const double v = r * (hi - lo) + lo;
  // One float among the arguments makes the result a float, left unrounded. With integers only, it
  // is rounded down below.
  for (const Value& arg : args)
    if (arg.is_float()) return Value::floating(v);
  // Rounding goes towards minus infinity, so each integer gets a slice of equal width on both
  // sides of zero: 5.7 gives 5 and -4.3 gives -5.
  const double f = std::floor(v);
  // Infinite bounds can produce NaN. Converting NaN or a value out of range to int64_t is
  // undefined, so these cases are settled before the cast.
  if (std::isnan(f)) return Value::integer(0);
  // As a double this literal is 2^63, the first value too large for int64_t, hence the `>=`.
  if (f >= 9223372036854775807.0) return Value::integer(std::numeric_limits<int64_t>::max());
  if (f <= -9223372036854775808.0) return Value::integer(std::numeric_limits<int64_t>::min());
  return Value::integer(static_cast<int64_t>(f));
}

namespace {

BuiltinResult builtin_rand(std::span<const Value> args) {
  constexpr uint64_t kIncrement = 0x9E3779B97F4A7C15ull;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Used alone when the clock stands before its epoch, where a negative count would otherwise
  // enter the unsigned sum.
  uint64_t state = kIncrement;
  if (since.count() >= 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    // No state is kept between calls: the number depends on the clock reading alone, and two equal
    // readings give the same one.
    state = static_cast<uint64_t>(secs.count()) * 1000000000ull + static_cast<uint64_t>(nanos.count()) + kIncrement;
  }
  return rand_from_unit(rand_unit_from_state(state), args);
}

}  // namespace

// ---- the dispatcher -------------------------------------------------------------------------

Result<Value, VmError> Vm::call_builtin(const Chunk* program, std::string_view name, std::span<const Value> args,
                                        uint64_t instruction) {
  const auto& table = builtin_table();
  const auto it = table.find(name);
  if (it == table.end()) return builtin_error(*this, instruction, "Unknown system function `" + std::string(name) + "`");
  // Null when there are no arguments, so each conversion below can choose its own default without
  // indexing an empty span.
  const auto first = [&]() -> const Value* { return args.empty() ? nullptr : &args[0]; };
  // Checked before dispatch, so these names are refused whatever their arguments. Other names pass
  // through the default, and so does a new enumerator unless it is listed here.
  if (sandboxed) [[unlikely]] {
    switch (it->second) {
      case Builtin::Pause: case Builtin::Sleep: case Builtin::Include: case Builtin::IncludeOnce:
      case Builtin::Task: case Builtin::TaskAll: case Builtin::TaskRace: case Builtin::SetTimeout:
      case Builtin::SetInterval:
        return builtin_error(*this, instruction, std::string(name) + "() is not available in a sandboxed run");
      default: break;
    }
  }
  // Each enumerator has a case that returns. Without a default, the compiler can warn when a new
  // one is left out.
  switch (it->second) {
    case Builtin::Envs: return builtin_envs(*this, args);
    case Builtin::Env: return builtin_env(*this, args);
    case Builtin::HasEnvs: return Value::boolean(resolve_builtin_name(arg_text(args, 0)).has_value());
    // True even for a global holding an empty value, which env(name) alone does not tell from a
    // missing one.
    case Builtin::HasEnv: return Value::boolean(globals.contains(arg_text(args, 0)));
    case Builtin::Assert: return builtin_assert(*this, args, instruction);
    case Builtin::Echo: return builtin_echo(args);
    case Builtin::Pause: return builtin_pause(*this, args, instruction);
    case Builtin::Eval: return builtin_eval(*this, args, instruction);
    case Builtin::Exit: return builtin_exit(*this, args);
    case Builtin::Task: return builtin_task(program, args, instruction);
    case Builtin::TaskAll: return builtin_task_all(args, instruction);
    case Builtin::TaskRace: return builtin_task_race(args, instruction);
    case Builtin::SetTimeout: return builtin_timer(false, program, args, instruction);
    case Builtin::SetInterval: return builtin_timer(true, program, args, instruction);
    case Builtin::Call: return builtin_call(*this, program, args, instruction);
    case Builtin::Include: return include_file(args, instruction, false);
    case Builtin::IncludeOnce: return include_file(args, instruction, true);
    case Builtin::CurDir: return shown_path(*this, current_script_dir(), args);
    case Builtin::CurFile: return shown_path(*this, current_script_file(), args);
    // Unlike cur_dir and cur_file, this takes no notice of arguments and does not shorten the
    // path.
    case Builtin::CurRoot: return Value::string(display_path(base_dir));
    case Builtin::Module: return call_module_constructor(*this, name, args, instruction);
    case Builtin::Web: return call_web_response_builtin(*this, name, args, instruction);
    case Builtin::Sleep: return builtin_sleep(*this, args, instruction);
    case Builtin::Bool: return Value::boolean(first() && first()->is_truthy());
    case Builtin::Type: return Value::string(first() ? first()->type_name() : std::string_view("Empty"));
    // A missing argument gives null here, but 0 for int and float and an empty text for string.
    case Builtin::Number: return first() ? first()->to_number() : Value::null();
    case Builtin::String: return Value::string(first() ? first()->to_string() : std::string());
    case Builtin::Float: return Value::floating(first() ? first()->to_f64() : 0.0);
    case Builtin::Int: return Value::integer(first() ? first()->to_i64() : 0);
    case Builtin::Array: return to_array(args);
    case Builtin::Object: return to_object(args);
    case Builtin::Json: return Value::string(first() ? first()->to_json() : std::string("null"));
    case Builtin::Regex: {
      // A pattern that cannot be built comes back as an error text, which is tied here to the
      // calling instruction.
      Result<Value> re = make_regex_value(arg_text(args, 0), arg_text(args, 1));
      if (!re) return builtin_error(*this, instruction, std::move(re).error());
      return std::move(re).value();
    }
    case Builtin::IsEmpty: return Value::boolean(value_is_empty(args));
    // A missing argument is not null, although is_empty counts it as empty.
    case Builtin::IsNull: return Value::boolean(first() && first()->is_null());
    case Builtin::Rand: return builtin_rand(args);
  }
  return Value();
}

bool Vm::Interp::builtin(Vm& vm, const Chunk* program, std::string_view name, std::span<const Value> args,
                         uint64_t instruction, Value& out) {
  Result<Value, VmError> r = vm.call_builtin(program, name, args, instruction);
  if (!r) return fail(vm, std::move(r).error());
  // Written only after the call has finished and succeeded, so on failure `out` is left as it was
  // and the error goes to fail().
  out = std::move(r).value();
  return true;
}

}  // namespace qx
