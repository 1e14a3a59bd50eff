// What an HTTP peer sends back, as the client reads it: header lines (the
// first line of the input is the Content-Type, the rest up to an empty line
// are header lines, then the body), the charset decoding of the body, and the
// redaction of URLs in error texts. Any input must give UTF-8 text, lower-case
// header names with visible-ASCII values, and redacted texts without a "@"
// credential left in a URL that parses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "libs/reqwest/charset.h"
#include "libs/reqwest/http_client.h"
#include "libs/reqwest/http_request.h"
#include "url/url.h"
#include "value/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t first = in.find('\n');
  const std::string_view content_type = in.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? std::string_view() : in.substr(first + 1);
  std::vector<std::pair<std::string, std::string>> headers;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    if (line == "\n" || line == "\r\n") break;
    qx::add_response_header_line(headers, line);
  }
  for (const auto& [name, value] : headers) {
    for (char c : name)
      if (c >= 'A' && c <= 'Z') qx::fuzz::fail("header name not lower-cased");
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c > 0x7E) qx::fuzz::fail("header value not visible ASCII");
  }
  if (!qx::utf8_valid(qx::decode_http_body(rest, content_type))) qx::fuzz::fail("decoded body is not UTF-8");
  (void)qx::content_type_charset(in);

  const std::string redacted = qx::redact_url(in);
  if (auto url = qx::parse_url(redacted); url.ok()) {
    if (!url->password.empty() && url->password != "***") qx::fuzz::fail("password left in a redacted URL");
    if (!url->username.empty() && url->username != "***") qx::fuzz::fail("user name left in a redacted URL");
  }
  (void)qx::redact_urls_in_text(in);
  return 0;
}
