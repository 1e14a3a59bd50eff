// Methods of Html values: the program's own escaping of the five characters
// below, its exact inverse, and tag removal. `strip` removes every run from
// "<" to the next ">" and nothing else: it is not a sanitizer.
#include <string>

#include "libs/html/html_text.h"
#include "vm/library.h"

namespace qx {

namespace {

using Method = LibraryMethod;

Result<Value, VmError> escape(const LibraryCall& call) { return Value::string(html_escape(call.receiver.as_string())); }
Result<Value, VmError> unescape(const LibraryCall& call) {
  return Value::string(html_unescape(call.receiver.as_string()));
}
Result<Value, VmError> strip(const LibraryCall& call) { return Value::string(html_strip(call.receiver.as_string())); }
Result<Value, VmError> to_string(const LibraryCall& call) { return Value::string(call.receiver.as_string()); }

constexpr std::pair<std::string_view, Method> kHtmlMethods[] = {
    {"escape", &escape}, {"unescape", &unescape}, {"strip", &strip}, {"to_string", &to_string}};

Result<Value, VmError> html_call_method(const LibraryCall& call) {
  // Built on the first call and shared afterwards; the language makes this initialisation
  // thread-safe.
  static const LibraryMethodTable<Method> table(kHtmlMethods);
  return table.answer(call, "html");
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  // Only a lower bound: each escaped character grows, `<` from one byte to four.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // Matches are taken left to right and inserted text is not searched again within the pass.
  // `from` must not be empty, or `pos` would never advance.
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos);
  return out;
}

}  // namespace

std::string html_unescape(std::string_view text) {
  // Whole-text passes in this order: "&amp;lt;" gives "&lt;", not "<".
  std::string out = replace_all(text, "&lt;", "<");
  // `out` is read through a view while a separate string is built; the assignment comes only after
  // that.
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&quot;", "\"");
  out = replace_all(out, "&#39;", "'");
  return replace_all(out, "&amp;", "&");
}

std::string html_strip(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find('<', pos);
    if (open == std::string_view::npos) break;
    // The search starts from the first "<", so a second one inside the run goes with it:
    // "x<a<b>y>z" gives "xy>z", the later lone ">" being kept.
    const size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text, pos, open - pos);
    pos = close + 1;
  }
  // Copies the tail: everything after the last removed run, including an unclosed "<", or the
  // whole text when nothing matched.
  out.append(text, pos);
  return out;
}

void register_html_module() { register_library_method(Kind::Html, &html_call_method); }

}  // namespace qx
