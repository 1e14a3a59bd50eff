// JSON text of values, compact and pretty.
//
// Both writers walk with an explicit stack, so nesting depth costs heap only.
// A container met again while it is still being written (a cycle, which
// array methods can build) is written as null.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "value/base64.h"
#include "value/json.h"
#include "value/json_plain.h"
#include "value/utf8.h"
#include "value/walk_path.h"

namespace qx {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the plain text, its quotes and a few bytes after it, grown
  // geometrically: a long string is then copied once, not again when the
  // closing quote or the next byte would double the buffer.
  const size_t need = out.size() + s.size() + 16;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const size_t run = json_plain_run_end(p, i, n);
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      uint32_t cp;
      int r = utf8_decode(p + i, n - i, &cp);
      if (r > 0) {
        out.append(s.data() + i, static_cast<size_t>(r));
        i += static_cast<size_t>(r);
      } else {
        out += "\xEF\xBF\xBD";
        i += static_cast<size_t>(-r);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    ++i;
  }
  out += '"';
}

namespace {

struct Frame {
  const void* cell;
  Kind kind;
  size_t next = 0;     // next entry index
  size_t written = 0;  // entries written so far (an Instance skips private fields)
};

// The entry count of a container frame.
size_t entry_count(const Frame& f) {
  switch (f.kind) {
    case Kind::Array: return static_cast<const ArrayCell*>(f.cell)->items.size();
    case Kind::Object: return static_cast<const ObjectCell*>(f.cell)->map.size();
    default: return static_cast<const InstanceCell*>(f.cell)->fields.size();
  }
}

void indent(std::string& out, size_t depth) { out.append(depth * 2, ' '); }

void append_int(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

class JsonWriter {
 public:
  JsonWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void write(const Value& root) {
    open(root);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const size_t depth = stack_.size();  // depth of this frame's entries
      if (f.kind == Kind::Instance) {
        // Compact only: pretty writes an Instance as a string. Skip private fields.
        const auto& fields = static_cast<const InstanceCell*>(f.cell)->fields;
        while (f.next < fields.size() && !fields.entry_at(f.next).value.is_public) ++f.next;
      }
      if (f.next >= entry_count(f)) {
        close(f, depth - 1);
        continue;
      }
      const size_t i = f.next++;
      if (f.written++ > 0) out_ += ',';
      if (pretty_) {
        out_ += '\n';
        indent(out_, depth);
      }
      const Value* child;
      switch (f.kind) {
        case Kind::Array: child = &static_cast<const ArrayCell*>(f.cell)->items[i]; break;
        case Kind::Object: {
          const auto& e = static_cast<const ObjectCell*>(f.cell)->map.entry_at(i);
          append_json_string(out_, e.key);
          out_ += pretty_ ? ": " : ":";
          child = &e.value;
          break;
        }
        default: {
          const auto& e = static_cast<const InstanceCell*>(f.cell)->fields.entry_at(i);
          append_json_string(out_, e.key);
          out_ += ':';
          child = &e.value.value;
          break;
        }
      }
      open(*child);  // may grow stack_: `f` is not used after this
    }
  }

 private:
  // Writes a scalar, or the opening of a container and pushes its frame.
  void open(const Value& v) {
    switch (v.kind()) {
      case Kind::Null:
      case Kind::Empty: out_ += "null"; return;
      case Kind::Int: append_int(out_, v.as_int()); return;
      case Kind::Float:
        if (std::isfinite(v.as_float())) append_float(out_, v.as_float());
        else out_ += "null";
        return;
      case Kind::Bool: out_ += v.as_bool() ? "true" : "false"; return;
      case Kind::String: append_json_string(out_, v.as_string()); return;
      case Kind::Bytes:
        if (pretty_) break;
        out_ += R"({"type":"bytes","encoding":"base64","data":)";
        append_json_string(out_, base64_encode(v.as_bytes(), Base64Engine::Standard));
        out_ += '}';
        return;
      case Kind::Array:
        if (path_.contains(v.identity())) {
          out_ += "null";
          return;
        }
        out_ += '[';
        push(v);
        return;
      case Kind::Object:
        if (path_.contains(v.identity())) {
          out_ += "null";
          return;
        }
        out_ += '{';
        push(v);
        return;
      case Kind::Instance:
        if (pretty_) {
          // The compact text of the instance, as a JSON string.
          std::string compact;
          JsonWriter(compact, false).write(v);
          append_json_string(out_, compact);
          return;
        }
        if (path_.contains(v.identity())) {
          out_ += "null";
          return;
        }
        out_ += '{';
        push(v);
        return;
      case Kind::Ffi:
        if (pretty_) break;
        out_ += "null";
        return;
      default: break;
    }
    append_json_string(out_, v.to_string());
  }

  void push(const Value& v) {
    stack_.push_back(Frame{v.identity(), v.kind()});
    path_.push(v.identity());
  }

  void close(const Frame& f, size_t depth) {
    if (pretty_ && f.written > 0) {
      out_ += '\n';
      indent(out_, depth);
    }
    out_ += f.kind == Kind::Array ? ']' : '}';
    path_.pop(f.cell);
    stack_.pop_back();
  }

  std::string& out_;
  bool pretty_;
  std::vector<Frame> stack_;
  WalkPath path_;
};

}  // namespace

void Value::append_json(std::string& out) const { JsonWriter(out, false).write(*this); }

std::string Value::to_json() const {
  std::string s;
  append_json(s);
  return s;
}

std::string Value::to_json_pretty() const {
  std::string s;
  JsonWriter(s, true).write(*this);
  return s;
}

}  // namespace qx
