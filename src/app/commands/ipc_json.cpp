/*
 * Writes JSON values and command answers as compact text, without spaces or line breaks between
 * the parts. One recursive function appends a value to a string the caller owns, and the answer
 * functions build their envelope around it. The form with an event is made from the plain answer
 * text by replacing its first character.
 */
#include "app/commands/ipc_json.h"

#include <charconv>
#include <cmath>

namespace qx {

// Recurses once per level of nesting, so stack use grows with the depth of the value.
void append_json_value(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::Null: out += "null"; return;
    case JsonValue::Type::Bool: out += v.as_bool() ? "true" : "false"; return;
    case JsonValue::Type::Int: out += std::to_string(v.as_int()); return;
    case JsonValue::Type::UInt: out += std::to_string(v.as_uint()); return;
    case JsonValue::Type::Float: {
      // The reader never makes a non-finite number; null keeps the text JSON.
      if (!std::isfinite(v.as_float())) {
        out += "null";
        return;
      }
      char buf[32];
      // Gives the shortest digits that read back as the same double, at most 24 characters. No NUL
      // is written, hence the append up to r.ptr. A whole 1.0 comes out as "1".
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_float());
      out.append(buf, r.ptr);
      return;
    }
    case JsonValue::Type::String: append_json_string(out, v.as_string()); return;
    case JsonValue::Type::Array:
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        append_json_value(out, v.items()[i]);
      }
      out += ']';
      return;
    case JsonValue::Type::Object:
      out += '{';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, v.keys()[i]);
        out += ':';
        append_json_value(out, v.items()[i]);
      }
      out += '}';
      return;
  }
}

std::string json_value_text(const JsonValue& v) {
  std::string out;
  append_json_value(out, v);
  return out;
}

std::string ipc_answer_text(const IpcAnswer& answer) {
  std::string out;
  if (answer.ok()) {
    out = "{\"ok\":true,\"value\":";
    append_json_value(out, *answer);
  } else {
    out = "{\"ok\":false,\"error\":";
    append_json_string(out, answer.error());
  }
  out += '}';
  return out;
}

std::string ipc_answer_text_after_event(const IpcAnswer& answer, std::string_view event, std::string_view detail_json) {
  std::string head = "{\"event\":{\"name\":";
  append_json_string(head, event);
  head += ",\"detail\":";
  // The detail goes in as it is and must already be valid JSON; only the event's name is quoted
  // here.
  head.append(detail_json);
  head += "},";
  std::string out = ipc_answer_text(answer);
  out.replace(0, 1, head);  // after the answer's own '{'
  return out;
}

}  // namespace qx
