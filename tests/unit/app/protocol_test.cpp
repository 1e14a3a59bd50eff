/*
 * Pins down the exact output of the helpers behind the app scheme's responses: content types, hex
 * digits, HTML escaping, the error page and the response objects. The checks build on one another:
 * escaping is tested alone, then inside the rendered page, then with that page as the body of an
 * error response. The tests share no state and can run in any order.
 */
#include "app/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

std::string body_text(const SchemeResponse& r) { return {r.body.begin(), r.body.end()}; }

// Checks the order of the headers as well as their values. The ASSERT on the size guards the
// indexing after it; when it fails it leaves this helper only, and the calling test goes on.
void expect_headers(const SchemeResponse& r, std::string_view content_type) {
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].first, "Content-Type");
  EXPECT_EQ(r.headers[0].second, content_type);
  EXPECT_EQ(r.headers[1].first, "Cache-Control");
  EXPECT_EQ(r.headers[1].second, "no-cache");
}

TEST(MimeForPath, Table) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Case is ignored and the last dot decides, so "archive.tar.gz" is judged by "gz". A name whose
  // one dot comes first, such as ".htaccess", has no extension, whereas ".config.json" has one. A
  // trailing slash does not hide the last component.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"index.HTML", "text/html; charset=utf-8"},
      {"old/page.htm", "text/html; charset=utf-8"},
      {"a/b/style.CSS", "text/css; charset=utf-8"},
      {"app.min.js", "application/javascript; charset=utf-8"},
      {"data.json", "application/json; charset=utf-8"},
      {"img.png", "image/png"},
      {"photo.jpeg", "image/jpeg"},
      {"photo.JPG", "image/jpeg"},
      {"anim.gif", "image/gif"},
      {"logo.svg", "image/svg+xml"},
      {"pic.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"mod.wasm", "application/wasm"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"LICENSE", "application/octet-stream"},
      {".htaccess", "application/octet-stream"},
      {"dir/.html", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"module.mjs", "application/octet-stream"},
      {"movie.mp4", "application/octet-stream"},
      {"font.woff2", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"..", "application/octet-stream"},
      {"", "application/octet-stream"},
      // the extension belongs to the last component only
      {"site.html/readme", "application/octet-stream"},
      {"pages.d/index.html/", "text/html; charset=utf-8"},
      {".config.json", "application/json; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_for_path(c.path), c.type) << c.path;
}

TEST(HexDigitValue, AcceptsExactlyHexDigits) {
  // Most refused characters sit right beside an accepted range: '/' and ':' around the digits, '@'
  // and 'G' around the capitals, '`' and 'g' around the small letters. An off-by-one bound would
  // let one in.
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                        {'g', -1}, {'G', -1}, {' ', -1}, {'%', -1}, {'/', -1}, {':', -1},
                                        {'@', -1}, {'`', -1}};
  for (auto [c, v] : cases) {
    auto got = hex_digit_value(uint8_t(c));
    // -1 in the table stands for "no value".
    ASSERT_EQ(got.has_value(), v >= 0) << c;
    if (got) {
      EXPECT_EQ(*got, v) << c;
    }
  }
  // Ten digits and six letters in two cases make 22. Going through all 256 byte values also covers
  // those above 127, which the table leaves out.
  int accepted = 0;
  for (int b = 0; b < 256; ++b) accepted += hex_digit_value(uint8_t(b)).has_value();
  EXPECT_EQ(accepted, 22);
}

TEST(HtmlEscape, Table) {
  // An ampersand is escaped even where it already begins an entity, so escaping a text twice
  // changes it again. Bytes of multi-byte characters pass through untouched.
  const std::pair<const char*, const char*> cases[] = {
      {"<a & 'b'>", "&lt;a &amp; &#39;b&#39;&gt;"},
      {"\"", "&quot;"},
      {"&amp;", "&amp;amp;"},
      {"plain text", "plain text"},
      {"", ""},
      {"caf\xc3\xa9 \xe4\xb8\xad<", "caf\xc3\xa9 \xe4\xb8\xad&lt;"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(html_escape(in), out) << in;
}

TEST(RenderErrorPage, EscapesTitleIntoTitleAndHeadingAndKeepsLines) {
  std::string page = render_error_page("A<B", "line one\nline <two>\n'three'");
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"UTF-8\">"), std::string::npos);
  EXPECT_NE(page.find("<title>A&lt;B</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>A&lt;B</h1>"), std::string::npos);
  EXPECT_NE(page.find("<pre>line one\nline &lt;two&gt;\n&#39;three&#39;</pre>"), std::string::npos);
  // The raw title must not turn up anywhere in the page, not just in the two places checked above.
  EXPECT_EQ(page.find("A<B"), std::string::npos);
  // title, then heading, then message
  EXPECT_LT(page.find("<title>"), page.find("<h1>"));
  EXPECT_LT(page.find("<h1>"), page.find("<pre>"));
}

TEST(SchemeResponses, CarryExactlyTheTwoHeaders) {
  SchemeResponse html = html_response("<p>hi</p>");
  EXPECT_EQ(html.status, 200);
  expect_headers(html, "text/html; charset=utf-8");
  EXPECT_EQ(body_text(html), "<p>hi</p>");

  const std::pair<const char*, const char*> resources[] = {
      {"assets/app.js", "application/javascript; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"blob", "application/octet-stream"},
  };
  for (auto [path, type] : resources) {
    // A zero byte and 0xff show that the body is carried as bytes: handling it as a C string would
    // cut it at the start.
    SchemeResponse r = resource_response(path, {0x00, 0xff, 0x41});
    EXPECT_EQ(r.status, 200);
    expect_headers(r, type);
    EXPECT_EQ(r.body, (std::vector<uint8_t>{0x00, 0xff, 0x41})) << path;
  }
}

TEST(SchemeResponses, ResourceErrorIsTheEscapedErrorPage) {
  SchemeResponse r = resource_error_response(404, "<a & 'b'>");
  EXPECT_EQ(r.status, 404);
  expect_headers(r, "text/html; charset=utf-8");
  std::string page = body_text(r);
  // Comparing with render_error_page ties the response to that page as a whole; the finds below
  // then check the escaping without relying on it.
  EXPECT_EQ(page, render_error_page("QX App Resource Error", "<a & 'b'>"));
  EXPECT_NE(page.find("<title>QX App Resource Error</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>QX App Resource Error</h1>"), std::string::npos);
  EXPECT_NE(page.find("<pre>&lt;a &amp; &#39;b&#39;&gt;</pre>"), std::string::npos);

  // A second status shows that the number is passed through and not fixed at 404.
  EXPECT_EQ(resource_error_response(500, "x").status, 500);
}

TEST(ErrorPageUrl, IsTheBuiltInPath) {
  auto url = error_page_url();
  ASSERT_TRUE(url.ok()) << url.error().display();
  EXPECT_EQ(url.value().scheme, "qx");
  EXPECT_EQ(url.value().host, "app");
  EXPECT_EQ(url.value().path, "/__qx_error__/error.html");
  EXPECT_EQ(serialize_url(url.value()), "qx://app/__qx_error__/error.html");
}

}  // namespace
}  // namespace qx
