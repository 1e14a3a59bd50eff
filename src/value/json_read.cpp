// The JSON reader: one iterative pass over the text, feeding events to a
// builder (the document builder or the direct Value builder). No recursion,
// so a document nested 100000 deep needs only heap for its open containers.
#include <algorithm>
#include <charconv>
#include <numeric>

#include "value/json.h"
#include "value/json_plain.h"
#include "value/utf8.h"

namespace qx {

// ---- the document ------------------------------------------------------------

JsonValue::~JsonValue() {
  // This early return is also what ends the chain: every value destroyed by the loop below has an
  // empty child list by then, so its own destructor stops here.
  if (items_.empty()) return;
  // Children are moved onto a flat list and emptied before they die, so no
  // destructor below this one recurses.
  std::vector<JsonValue> pending = std::move(items_);
  while (!pending.empty()) {
    // The value is moved out before `pop_back`, because pushing its children can reallocate
    // `pending` and would invalidate a reference into it. For `[[1],2]` the list holds `[1]` and
    // `2`; taking `2` adds nothing, taking `[1]` adds `1`, so the list grows with the number of
    // values waiting and the native stack stays flat.
    JsonValue v = std::move(pending.back());
    pending.pop_back();
    for (JsonValue& c : v.items_) pending.push_back(std::move(c));
    // Only moved-from shells are left here, with no children of their own. Clearing them makes the
    // destructor of `v` take the early return.
    v.items_.clear();
  }
}

JsonValue JsonValue::make_bool(bool b) {
  JsonValue v;
  v.type_ = Type::Bool;
  v.num_.b = b;
  return v;
}
JsonValue JsonValue::make_int(int64_t i) {
  JsonValue v;
  v.type_ = Type::Int;
  v.num_.i = i;
  return v;
}
JsonValue JsonValue::make_uint(uint64_t u) {
  JsonValue v;
  v.type_ = Type::UInt;
  v.num_.u = u;
  return v;
}
JsonValue JsonValue::make_float(double f) {
  JsonValue v;
  v.type_ = Type::Float;
  v.num_.f = f;
  return v;
}
JsonValue JsonValue::make_string(std::string s) {
  JsonValue v;
  v.type_ = Type::String;
  v.text_ = std::move(s);
  return v;
}
JsonValue JsonValue::make_array() {
  JsonValue v;
  v.type_ = Type::Array;
  return v;
}
JsonValue JsonValue::make_object() {
  JsonValue v;
  v.type_ = Type::Object;
  return v;
}

// Integers beyond 53 significant bits are rounded to a nearby double, so 9007199254740993 does not
// survive exactly. A value that is not a number gives 0.0, so callers that must tell the two apart
// check `is_number()` first.
double JsonValue::as_double() const noexcept {
  switch (type_) {
    case Type::Int: return static_cast<double>(num_.i);
    case Type::UInt: return static_cast<double>(num_.u);
    case Type::Float: return num_.f;
    default: return 0.0;
  }
}

// A linear scan in document order, so of duplicate keys the first one is found, whereas the
// conversion to `Value` keeps the last. The index into `keys_` is used for `items_` too, which
// relies on both lists growing together.
const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == key) return &items_[i];
  return nullptr;
}

namespace {

// ---- the reader ------------------------------------------------------------------

template <class Builder>
class Reader {
 public:
  // The reader keeps a view of the text and a reference to the builder, so both must outlive it.
  // It is good for a single `run()`, since the position is not reset.
  Reader(std::string_view text, JsonReadOptions opt, Builder& b) : s_(text), opt_(opt), b_(b) {}

  // Empty string on success, else the message.
  std::string run() {
    // The labels are the states of the parser: `value` reads one value, `key` reads a member name
    // and its colon, and `after` decides what may follow a finished value. `open` stands in for
    // the call stack and says which closing bracket is due.
    enum : uint8_t { InArray, InObject };
    std::vector<uint8_t> open;  // containers not yet closed
  value:
    skip_ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    // The position is handed over before the event it belongs to, so the builder can attach it to
    // the value that comes next.
    b_.mark(pos_);
    switch (s_[pos_]) {
      case '[':
        ++pos_;
        // The check runs before the push, so `max_depth` containers may be open at once. With a
        // limit of 2, `[[` passes and the third `[` finds `open.size()` at 2 and fails.
        if (opt_.max_depth && open.size() >= opt_.max_depth) return fail("recursion limit exceeded");
        open.push_back(InArray);
        b_.begin_array();
        skip_ws();
        // An empty array has to be caught here, because `value` would reject the `]` with
        // "expected value".
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          open.pop_back();
          b_.end_array();
          goto after;
        }
        goto value;
      case '{':
        ++pos_;
        if (opt_.max_depth && open.size() >= opt_.max_depth) return fail("recursion limit exceeded");
        open.push_back(InObject);
        b_.begin_object();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          open.pop_back();
          b_.end_object();
          goto after;
        }
        goto key;
      // The braces end the scope of `text` before the next case label; a switch may not jump past
      // the initialization of a local that is still in scope.
      case '"': {
        std::string text;
        if (!read_string(text)) return error_;
        b_.string(std::move(text));
        goto after;
      }
      case 't':
        if (!literal("true")) return error_;
        b_.boolean(true);
        goto after;
      case 'f':
        if (!literal("false")) return error_;
        b_.boolean(false);
        goto after;
      case 'n':
        if (!literal("null")) return error_;
        b_.null();
        goto after;
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) {
          if (!read_number()) return error_;
          goto after;
        }
        return fail("expected value");
    }
  key:
    // Positioned after '{' or ',' inside an object.
    skip_ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing an object");
    // An empty object was already handled at its opening brace, so a `}` seen here can only follow
    // a comma, as in `{"a":1,}`.
    if (s_[pos_] != '"') return fail(s_[pos_] == '}' ? "trailing comma" : "key must be a string");
    b_.mark(pos_);
    {
      // `k` lives in its own block because the jumps to `after` from the switch above would
      // otherwise cross its initialization.
      std::string k;
      if (!read_string(k)) return error_;
      b_.key(std::move(k));
    }
    skip_ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing an object");
    if (s_[pos_] != ':') return fail("expected `:`");
    ++pos_;
    goto value;
  after:
    // With nothing open the top-level value is complete, and only white space may follow. The
    // empty string returned here means success, which works because each failure message has text.
    if (open.empty()) {
      skip_ws();
      if (pos_ < s_.size()) return fail("trailing characters");
      return {};
    }
    skip_ws();
    if (pos_ >= s_.size()) return fail(open.back() == InArray ? "EOF while parsing a list" : "EOF while parsing an object");
    if (open.back() == InArray) {
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        // If the text ends right after the comma, this test is skipped and `value` reports the end
        // of input instead.
        if (pos_ < s_.size() && s_[pos_] == ']') return fail("trailing comma");
        goto value;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        open.pop_back();
        b_.end_array();
        // The closed container is itself a finished value, so control returns to `after` with one
        // level less. In `[[1]]` the two closing brackets are handled by two passes through this
        // state.
        goto after;
      }
      return fail("expected `,` or `]`");
    }
    if (s_[pos_] == ',') {
      ++pos_;
      goto key;
    }
    if (s_[pos_] == '}') {
      ++pos_;
      open.pop_back();
      b_.end_object();
      goto after;
    }
    return fail("expected `,` or `}`");
  }

 private:
  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // Just the four characters JSON allows. `isspace` would also accept vertical tab and form
      // feed.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The message is both stored and returned: `run()` returns it directly, while helpers that
  // return bool leave it in `error_` for `run()` to pick up. The position comes from `pos_`, so
  // `pos_` must be at the place to report before this is called.
  std::string fail(std::string_view what) {
    error_ = std::string(what) + " at " + json_position(s_, pos_);
    return error_;
  }

  // Stops on the first byte that differs, so `trux` is reported at the `x`. What follows the word
  // is left to the caller: `truex` passes here and then fails in `after`.
  bool literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) {
        fail("EOF while parsing a value");
        return false;
      }
      if (s_[pos_] != word[i]) {
        fail("expected ident");
        return false;
      }
      ++pos_;
    }
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits and leaves `pos_` behind them. Checking the bounds for each digit
  // keeps a text cut off inside an escape from being read past its end.
  bool read_hex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) {
        fail("EOF while parsing a string");
        return false;
      }
      int d = hex_digit(s_[pos_]);
      if (d < 0) {
        fail("invalid escape");
        return false;
      }
      out = out * 16 + static_cast<uint32_t>(d);
      ++pos_;
    }
    return true;
  }

  // Positioned at the opening quote.
  bool read_string(std::string& out) {
    ++pos_;
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t n = s_.size();
    for (;;) {
      // Copy the run of plain bytes up to a quote, backslash, control or non-ASCII byte.
      const size_t start = pos_;
      // The scan stops at the end of the text or at a byte that needs handling, and each pass of
      // the loop deals with that one byte before scanning on. Plain stretches are thus appended in
      // one piece.
      pos_ = json_plain_run_end(p, pos_, n);
      out.append(s_.data() + start, pos_ - start);
      if (pos_ >= n) {
        fail("EOF while parsing a string");
        return false;
      }
      const unsigned char c = p[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        fail("control character (\\u0000-\\u001F) found while parsing a string");
        return false;
      }
      if (c >= 0x80) {
        uint32_t cp;
        // A non-negative result is used as the length of the sequence. Its bytes are copied as
        // they are, so the decoded code point is not needed.
        int r = utf8_decode(p + pos_, n - pos_, &cp);
        if (r < 0) {
          fail("invalid UTF-8 in string");
          return false;
        }
        out.append(s_.data() + pos_, static_cast<size_t>(r));
        pos_ += static_cast<size_t>(r);
        continue;
      }
      // backslash
      ++pos_;
      if (pos_ >= n) {
        fail("EOF while parsing a string");
        return false;
      }
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!read_hex4(cp)) return false;
          // A trailing surrogate is valid only as the second half of a pair, and that half is
          // consumed by the branch below, so one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("lone trailing surrogate in hex escape");
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Both the backslash and the `u` must be present before either is read; the digits
            // after them are bounds-checked by `read_hex4`.
            if (pos_ + 1 >= n || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              fail("lone leading surrogate in hex escape");
              return false;
            }
            pos_ += 2;
            uint32_t lo;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) {
              fail("lone leading surrogate in hex escape");
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // `pos_` already moved past the escape letter, so it steps back to make the error point
          // at that letter.
          --pos_;
          fail("invalid escape");
          return false;
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Walks the grammar by hand first and converts afterwards, since the conversion functions alone
  // would not enforce JSON's rules, such as a digit being required after the point.
  bool read_number() {
    const size_t start = pos_;
    const size_t n = s_.size();
    bool neg = false;
    if (s_[pos_] == '-') {
      neg = true;
      ++pos_;
    }
    if (pos_ >= n) {
      fail("EOF while parsing a value");
      return false;
    }
    // A leading zero stands alone. In `01` the number ends after the `0`, and the `1` is then
    // rejected by `after`.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (is_digit(s_[pos_])) {
      while (pos_ < n && is_digit(s_[pos_])) ++pos_;
    } else {
      fail("invalid number");
      return false;
    }
    bool integral = true;
    if (pos_ < n && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= n || !is_digit(s_[pos_])) {
        fail(pos_ >= n ? "EOF while parsing a value" : "invalid number");
        return false;
      }
      while (pos_ < n && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < n && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < n && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= n || !is_digit(s_[pos_])) {
        fail(pos_ >= n ? "EOF while parsing a value" : "invalid number");
        return false;
      }
      while (pos_ < n && is_digit(s_[pos_])) ++pos_;
    }
    const std::string_view tok = s_.substr(start, pos_ - start);
    // The narrowest fit is tried first: 9223372036854775807 is sent as a signed integer,
    // 9223372036854775808 as an unsigned one, and 18446744073709551616 falls through to a double.
    // A negative literal below the signed range skips the unsigned attempt. `1.0` and `1e2` go
    // straight to the double because of how they are written.
    if (integral) {
      int64_t i;
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), i);
      if (r.ec == std::errc() && r.ptr == tok.data() + tok.size()) {
        b_.integer(i);
        return true;
      }
      if (!neg) {
        uint64_t u;
        auto ru = std::from_chars(tok.data(), tok.data() + tok.size(), u);
        if (ru.ec == std::errc() && ru.ptr == tok.data() + tok.size()) {
          b_.uinteger(u);
          return true;
        }
      }
    }
    // JSON number syntax is a subset of the float text syntax.
    b_.floating(parse_float_text(tok).value_or(0.0));
    return true;
  }

  std::string_view s_;
  JsonReadOptions opt_;
  Builder& b_;
  size_t pos_ = 0;
  std::string error_;
};

// ---- builders ------------------------------------------------------------------------

class DocBuilder {
 public:
  void mark(size_t at) { at_ = at; }
  void null() { put(JsonValue()); }
  void boolean(bool b) { put(JsonValue::make_bool(b)); }
  void integer(int64_t i) { put(JsonValue::make_int(i)); }
  void uinteger(uint64_t u) { put(JsonValue::make_uint(u)); }
  void floating(double f) { put(JsonValue::make_float(f)); }
  void string(std::string s) { put(JsonValue::make_string(std::move(s))); }
  void begin_array() { open(JsonValue::make_array()); }
  void begin_object() { open(JsonValue::make_object()); }
  // Needs an open object on the stack. The key and its offset are pushed together here, and the
  // value that follows lands in `items()` at the same index.
  void key(std::string k) {
    stack_.back().keys().push_back(std::move(k));
    stack_.back().key_offsets().push_back(at_);
  }
  void end_array() { close(); }
  void end_object() { close(); }
  JsonValue take() { return std::move(result_); }

 private:
  void put(JsonValue v) {
    v.set_offset(at_);
    place(std::move(v));
  }
  // The offset is stored on opening because the marks of the children overwrite `at_`. This is why
  // `close()` goes through `place()` and not `put()`, which would stamp the container with the
  // position of something inside it.
  void open(JsonValue v) {
    v.set_offset(at_);
    stack_.push_back(std::move(v));
  }
  // With no open container the value is the root of the document; otherwise it becomes the next
  // child of the innermost one.
  void place(JsonValue v) {
    if (stack_.empty()) result_ = std::move(v);
    else stack_.back().items().push_back(std::move(v));
  }
  void close() {
    // The container is taken off the stack before it is placed, so that `place()` sees its parent
    // on top, or an empty stack for the root.
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    place(std::move(v));
  }
  std::vector<JsonValue> stack_;
  JsonValue result_;
  size_t at_ = 0;
};

// Takes the same events as `DocBuilder` but produces a `Value`. Offsets are dropped, and an object
// is assembled only when it closes, because its members have to be sorted first.
class ValueBuilder {
 public:
  void mark(size_t) {}
  void null() { put(Value::null()); }
  void boolean(bool b) { put(Value::boolean(b)); }
  void integer(int64_t i) { put(Value::integer(i)); }
  // There is no unsigned integer on this path, so values above the signed range become doubles and
  // may be rounded.
  void uinteger(uint64_t u) { put(Value::floating(static_cast<double>(u))); }
  void floating(double f) { put(Value::floating(f)); }
  void string(std::string s) { put(Value::string(s)); }
  void begin_array() { stack_.emplace_back(); }
  void begin_object() {
    stack_.emplace_back();
    stack_.back().is_object = true;
  }
  void key(std::string k) { stack_.back().keys.push_back(std::move(k)); }
  void end_array() {
    Value v = Value::array(std::move(stack_.back().items));
    stack_.pop_back();
    put(std::move(v));
  }
  void end_object() {
    Frame& f = stack_.back();
    const size_t n = f.keys.size();
    // Ascending byte order of keys; of equal keys the last in the document wins.
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    // Indices are sorted in place of the members, and the sort must be stable so that equal keys
    // stay in document order. For `{"b":1,"a":2,"a":3}` the order becomes 1, 2, 0; index 1 is
    // skipped because the next key is equal, which leaves `a` as 3 and then `b` as 1.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return f.keys[a] < f.keys[b]; });
    ObjectMap map;
    map.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // Looks only ahead, never back, since the keys of earlier entries may already have been
      // moved into the map.
      if (i + 1 < n && f.keys[order[i]] == f.keys[order[i + 1]]) continue;
      map.insert(std::move(f.keys[order[i]]), std::move(f.items[order[i]]));
    }
    // `f` refers into the stack, so the frame is popped only once the map has been filled, and
    // before `put()`, which must see the parent on top.
    stack_.pop_back();
    put(Value::object_from_map(std::move(map)));
  }
  Value take() { return std::move(result_); }

 private:
  struct Frame {
    bool is_object = false;
    std::vector<Value> items;
    std::vector<std::string> keys;
  };
  void put(Value v) {
    if (stack_.empty()) result_ = std::move(v);
    else stack_.back().items.push_back(std::move(v));
  }
  std::vector<Frame> stack_;
  Value result_;
};

}  // namespace

std::string json_position(std::string_view text, size_t at) {
  size_t line = 1, col = 0;
  const size_t end = std::min(at + 1, text.size());
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      col = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++col;
    }
  }
  if (at >= text.size()) ++col;  // one past the last character
  return "line " + std::to_string(line) + " column " + std::to_string(col);
}

Result<JsonValue> json_parse(std::string_view text, JsonReadOptions options) {
  // The builder is declared before the reader that refers to it. Its result is taken only after a
  // successful run; on an error the partly built containers are freed along with it.
  DocBuilder b;
  Reader<DocBuilder> r(text, options, b);
  std::string e = r.run();
  if (!e.empty()) return err(std::move(e));
  return b.take();
}

Result<Value> json_parse_value(std::string_view text, JsonReadOptions options) {
  ValueBuilder b;
  Reader<ValueBuilder> r(text, options, b);
  std::string e = r.run();
  if (!e.empty()) return err(std::move(e));
  return b.take();
}

// The document is taken by value so that its strings and keys can be moved out instead of copied.
Value json_to_value(JsonValue doc) {
  // Replays the document into the Value builder with an explicit stack.
  ValueBuilder b;
  struct Frame {
    JsonValue* node;
    size_t next;
  };
  // The frames point into the document itself. That holds because no child list is resized during
  // the walk.
  std::vector<Frame> stack;
  auto emit = [&](JsonValue& v) -> bool {  // true when v is a container to enter
    switch (v.type()) {
      case JsonValue::Type::Null: b.null(); return false;
      case JsonValue::Type::Bool: b.boolean(v.as_bool()); return false;
      case JsonValue::Type::Int: b.integer(v.as_int()); return false;
      case JsonValue::Type::UInt: b.uinteger(v.as_uint()); return false;
      case JsonValue::Type::Float: b.floating(v.as_float()); return false;
      case JsonValue::Type::String: b.string(std::move(v.as_string())); return false;
      case JsonValue::Type::Array: b.begin_array(); return true;
      case JsonValue::Type::Object: b.begin_object(); return true;
    }
    return false;
  };
  if (emit(doc)) stack.push_back({&doc, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    JsonValue* node = f.node;
    if (f.next >= node->items().size()) {
      if (node->is_array()) b.end_array();
      else b.end_object();
      stack.pop_back();
      continue;
    }
    // The index is advanced before a child is entered, because the `push_back` below may
    // reallocate the stack and leave `f` dangling. After that push, only `node` and `child`, which
    // point into the document, would still be valid.
    const size_t i = f.next++;
    // The key goes out before its value, as it does when reading text, so the builder's key and
    // item lists stay aligned.
    if (node->is_object()) b.key(std::move(node->keys()[i]));
    JsonValue& child = node->items()[i];
    if (emit(child)) stack.push_back({&child, 0});
  }
  return b.take();
}

}  // namespace qx
