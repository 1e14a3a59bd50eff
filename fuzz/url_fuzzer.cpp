// Parses arbitrary bytes as a URL and checks what any parse must give: a
// refusal with a description, or a URL whose text parses back to itself, with
// an origin, credentials that can be replaced and a query that reads as pairs.
// The Url value operations (encoding, decoding, the parsed objects) run on the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "url/url.h"
#include "url/url_values.h"
#include "value/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qx::parse_url(text);
  if (!parsed.ok()) {
    if (parsed.error().empty()) qx::fuzz::fail("URL refusal without a description");
  } else {
    qx::UrlRecord url = std::move(parsed).value();
    const std::string href = qx::serialize_url(url);
    if (!qx::utf8_valid(href)) qx::fuzz::fail("serialised URL is not UTF-8");
    for (char c : href)
      if (static_cast<unsigned char>(c) <= 0x20 && c != ' ') qx::fuzz::fail("serialised URL holds a control byte");
    auto again = qx::parse_url(href);
    if (!again.ok()) qx::fuzz::fail("serialised URL does not parse");
    if (qx::serialize_url(*again) != href) qx::fuzz::fail("serialised URL does not parse to itself");
    const std::string origin = qx::url_origin(url);
    if (origin.empty()) qx::fuzz::fail("empty origin");
    if (url.query) (void)qx::parse_form_urlencoded(*url.query);
    // A redacted URL keeps everything but the password.
    qx::url_set_password(url, "***");
    auto redacted = qx::parse_url(qx::serialize_url(url));
    if (!redacted.ok()) qx::fuzz::fail("URL with a replaced password does not parse");
    if (redacted->host != again->host || redacted->path != again->path) qx::fuzz::fail("password setter moved parts");
  }
  const std::string encoded = qx::url_encode(text);
  if (qx::utf8_valid(text) && qx::url_decode(encoded) != text) qx::fuzz::fail("url_decode(url_encode(x)) != x");
  if (!qx::utf8_valid(qx::url_decode(text))) qx::fuzz::fail("url_decode gave invalid UTF-8");
  auto object = qx::url_parse_object(text);
  if (object.ok() != parsed.ok()) qx::fuzz::fail("parse object and parser disagree");
  (void)qx::url_query_object(text);
  return 0;
}
