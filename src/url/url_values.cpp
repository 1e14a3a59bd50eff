// Url value operations: fixed encoding, decoding, assembly and the objects
// that parse and query return.
#include "url/url_values.h"

#include "url/url.h"
#include "value/utf8.h"

namespace qx {

std::string url_field_or(const ObjectMap& object, std::string_view key, std::string_view fallback) {
  const Value* v = object.find(key);
  // The kind is tested before any text is made, so a stored "" is returned as "" and does not
  // select the fallback.
  if (!v || v->is_null() || v->is_empty()) return std::string(fallback);
  return v->to_string();
}

std::optional<std::string> url_field(const ObjectMap& object, std::string_view key) {
  const Value* v = object.find(key);
  if (!v) return std::nullopt;
  std::string text = v->to_string();
  // Presence is decided by the display text and not by the kind, so unlike in url_field_or a
  // stored "" counts as missing.
  if (text.empty()) return std::nullopt;
  return text;
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reserves for text that needs no escapes; each escaped byte takes three characters, so the
  // string may still grow.
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Works on bytes first and checks UTF-8 afterwards, because one character may be spread over
// several escapes. "+" is kept here, unlike in parse_form_urlencoded.
std::string url_decode(std::string_view text) {
  std::string bytes = percent_decode(text);
  return utf8_valid(bytes) ? bytes : utf8_lossy(bytes);
}

std::string url_build(const ObjectMap& parts) {
  std::string out = url_field_or(parts, "scheme", "http");
  out += "://";
  // The password is looked up only inside this branch, so it is written only together with a
  // username. Encoding both keeps a ":" or "@" in them from being read as a delimiter.
  if (auto user = url_field(parts, "username")) {
    out += url_encode(*user);
    if (auto password = url_field(parts, "password")) {
      out += ':';
      out += url_encode(*password);
    }
    out += '@';
  }
  out += url_field_or(parts, "host", "");
  if (const Value* port = parts.find("port"); port && !port->is_null() && !port->is_empty()) {
    out += ':';
    port->append_display(out);
  }
  const std::string path = url_field_or(parts, "path", "/");
  // The slash separates the path from the host: "a/b" is written as "/a/b", and an empty path
  // becomes "/".
  if (path.empty() || path[0] != '/') out += '/';
  out += path;
  if (const Value* query = parts.find("query")) {
    std::string q;
    // A string is taken as a finished query and not encoded again; an object is encoded pair by
    // pair, so a = 1 and b = "x y" give "a=1&b=x%20y".
    if (query->is_string()) {
      q = query->as_string();
    } else if (query->is_object()) {
      for (const auto& e : query->as_object()) {
        // Every pair adds at least "=", so q is empty only before the first pair.
        if (!q.empty()) q += '&';
        q += url_encode(e.key);
        q += '=';
        q += url_encode(e.value.to_string());
      }
    } else {
      q = query->to_string();
    }
    // An empty string or an object without entries leaves out the "?" as well.
    if (!q.empty()) {
      out += '?';
      out += q;
    }
  }
  if (auto fragment = url_field(parts, "fragment")) {
    out += '#';
    out += url_encode(*fragment);
  }
  return out;
}

Result<Value> url_parse_object(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return err(std::move(parsed).error());
  const UrlRecord& url = *parsed;
  // The keys and their index are made once and copied: inserting ten keys
  // one by one cost more than the whole parse. The copies share the index's
  // hash seed, which tells nothing about it.
  static const ObjectMap kShape = [] {
    ObjectMap m;
    // The order of these keys is a contract with the numeric positions passed to set below:
    // "scheme" is 0 and "url" is 9. Moving a key means renumbering those calls.
    for (const char* key : {"scheme", "username", "password", "host", "port", "path", "query", "fragment", "origin",
                            "url"})
      m.insert(key, Value());
    return m;
  }();
  ObjectMap map(kShape);
  // Writes by position and so needs no key lookup; a key that is not set keeps the default Value()
  // from the shape.
  auto set = [&map](size_t i, Value v) { map.entry_at(i).value = std::move(v); };
  set(0, Value::string(url.scheme));
  set(1, Value::string(url.username));
  // An empty password leaves the default value in place, whereas the username is stored even when
  // empty.
  if (!url.password.empty()) set(2, Value::string(url.password));
  if (url.host) set(3, Value::string(*url.host));
  if (url.port) set(4, Value::integer(*url.port));
  set(5, Value::string(url.path));
  if (url.query) set(6, Value::string(*url.query));
  if (url.fragment) set(7, Value::string(*url.fragment));
  // One buffer per thread for the two assembled texts: their own blocks
  // would be freed right after being copied into the values.
  thread_local std::string text_buffer;
  text_buffer.clear();
  append_url_origin(text_buffer, url);
  set(8, Value::string(text_buffer));
  // The append functions add to what is there, so without this clear the url text would start with
  // the origin.
  text_buffer.clear();
  append_serialized_url(text_buffer, url);
  set(9, Value::string(text_buffer));
  if (text_buffer.capacity() > (size_t{1} << 16)) std::string().swap(text_buffer);  // a huge URL's block is not kept
  return Value::object_from_map(std::move(map));
}

Result<Value> url_query_object(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed) return err(std::move(parsed).error());
  ObjectMap map;
  // A URL without a query gives an empty object; only a text that parse_url refuses is an error.
  if (parsed->query)
    for (auto& [name, value] : parse_form_urlencoded(*parsed->query)) map.insert(std::move(name), Value::string(value));
  return Value::object_from_map(std::move(map));
}

}  // namespace qx
