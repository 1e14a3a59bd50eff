// Methods of Url values: one URL text, encoded, decoded, parsed, read as a
// query or used to assemble a new URL (src/url does the work).
#include <string_view>

#include "url/url_values.h"
#include "vm/library.h"

namespace qx {

namespace {

enum class UrlMethod { Encode, Decode, Parse, Query, Build, ToString };

// Script method names mapped to their enum values. A new method needs an entry here and a case in
// the switch below; with the entry alone, the switch falls through to the loop and the call ends
// as an unknown method.
constexpr std::pair<std::string_view, UrlMethod> kUrlMethods[] = {
    {"encode", UrlMethod::Encode}, {"decode", UrlMethod::Decode}, {"parse", UrlMethod::Parse},
    {"query", UrlMethod::Query},   {"build", UrlMethod::Build},   {"to_string", UrlMethod::ToString},
};

// Finds the called name by a linear scan, then works on the receiver's text. Only parse and query
// can fail; they put their own name before the error.
Result<Value, VmError> url_call_method(const LibraryCall& call) {
  const std::string_view text = call.receiver.as_string();
  for (const auto& [name, method] : kUrlMethods) {
    if (name != call.name) continue;
    switch (method) {
      case UrlMethod::Encode:
        return Value::string(url_encode(text));
      case UrlMethod::Decode:
        return Value::string(url_decode(text));
      case UrlMethod::Parse: {
        Result<Value> parsed = url_parse_object(text);
        if (!parsed) return err(call.error("url.parse() failed: " + parsed.error()));
        return std::move(parsed).value();
      }
      case UrlMethod::Query: {
        Result<Value> query = url_query_object(text);
        if (!query) return err(call.error("url.query() failed: " + query.error()));
        return std::move(query).value();
      }
      case UrlMethod::Build:
        // The URL is built from the first argument alone. With no argument, or one that isn't an
        // object, the receiver's text comes back unchanged.
        if (!call.args.empty() && call.args[0].is_object()) return Value::string(url_build(call.args[0].as_object()));
        return Value::string(text);
      case UrlMethod::ToString:
        return Value::string(text);
    }
  }
  // Reached when no table entry matched the name.
  return err(call.no_method("url"));
}

}  // namespace

void register_url_module() { register_library_method(Kind::Url, &url_call_method); }

}  // namespace qx
