/*
 * Checks the pure functions behind static file answers: path decoding, the choice of precompressed
 * variants, content types, escaping and HTTP dates. Nothing here opens a file or a socket; each
 * test compares inputs with expected outputs, several of them in tables that name the failing row.
 */
#include <gtest/gtest.h>

#include "web/http_date.h"
#include "web/static_path.h"

namespace qx {
namespace {

TEST(StaticPath, DecodesAndRefusesEscapes) {
  // Escapes are decoded before the check, so "%2e%2e" is refused like "..". An encoded slash is
  // refused even though a plain one separates segments. Empty and "." segments vanish, while "..."
  // is an ordinary name.
  const struct {
    const char* raw;
    const char* relative;  // nullptr: refused
    bool slash;
  } cases[] = {
      {"", "", false},
      {"a/b.css", "a/b.css", false},
      {"dir/", "dir", true},
      {"a%20b.txt", "a b.txt", false},
      {"./a//b", "a/b", false},
      {"caf%C3%A9", "caf\xc3\xa9", false},
      {"..", nullptr, false},
      {"../x", nullptr, false},
      {"a/../../x", nullptr, false},
      {"%2e%2e/x", nullptr, false},
      {"%2E%2E", nullptr, false},
      {"..%2fx", nullptr, false},
      {"a%2Fb", nullptr, false},
      {"..%5cx", nullptr, false},
      {"a\\b", nullptr, false},
      {"a%00b", nullptr, false},
      {"a%", nullptr, false},
      {"a%2", nullptr, false},
      {"a%zz", nullptr, false},
      {"...", "...", false},
  };
  for (const auto& c : cases) {
    std::optional<StaticPath> p = decode_static_path(c.raw);
    if (!c.relative) {
      EXPECT_FALSE(p) << c.raw;
      continue;
    }
    // Stops the test here, because the lines below would dereference an empty optional.
    ASSERT_TRUE(p) << c.raw;
    EXPECT_EQ(p->relative, c.relative) << c.raw;
    EXPECT_EQ(p->trailing_slash, c.slash) << c.raw;
  }
}

TEST(StaticPath, AcceptedPrecompressedVariants) {
  // Joins the codings in the order returned, so the comparisons check preference as well as
  // membership.
  auto codings = [](const char* header) {
    std::string out;
    for (const Precompressed& p : accepted_precompressed(header)) out += std::string(p.coding) + ",";
    return out;
  };
  // The result follows the function's own order, not the header's: br comes first though it is
  // listed last.
  EXPECT_EQ(codings("gzip, deflate, br"), "br,gzip,deflate,");
  EXPECT_EQ(codings("GZIP;q=0.5"), "gzip,");
  EXPECT_EQ(codings("br;q=0, gzip"), "gzip,");
  EXPECT_EQ(codings("*"), "br,zstd,gzip,deflate,");
  // A coding named with q=0 stays excluded even when "*" admits the rest.
  EXPECT_EQ(codings("*, gzip;q=0"), "br,zstd,deflate,");
  EXPECT_EQ(codings("identity"), "");
  EXPECT_EQ(codings("zstd;q=0.000"), "");
}

TEST(StaticPath, ContentTypesAndEscapes) {
  EXPECT_EQ(content_type_for("a/index.HTML"), "text/html; charset=utf-8");
  // Only the last extension counts, and one without a known type falls back to the generic type.
  EXPECT_EQ(content_type_for("x.tar.gz"), "application/octet-stream");
  EXPECT_EQ(content_type_for(".hidden"), "application/octet-stream");
  EXPECT_EQ(content_type_for("p.png"), "image/png");
  EXPECT_EQ(html_escape_text("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
  // The slash is encoded too, since left as it is it would split the segment in two.
  EXPECT_EQ(encode_path_segment("a b/<c>"), "a%20b%2F%3Cc%3E");
}

TEST(HttpDate, FormatsAndParsesImfFixdate) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Digits of every field, both sides of 1970, the last four-digit year and past it.
  const std::pair<int64_t, const char*> table[] = {
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951786123, "Tue, 29 Feb 2000 01:02:03 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},
  };
  // The row for -1 needs division that rounds down: one second before the epoch belongs to the
  // previous day, at 23:59:59.
  for (const auto& [t, text] : table) EXPECT_EQ(format_http_date(t), text) << t;
  for (int64_t t : {int64_t{0}, int64_t{784111777}, int64_t{1700000000}, int64_t{4102444799}})
    EXPECT_EQ(parse_http_date(format_http_date(t)), t);
  // Only the fixed-length form is read; the older one with a full weekday name and a two-digit
  // year is refused.
  EXPECT_FALSE(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"));
  EXPECT_FALSE(parse_http_date("Sun, 06 Foo 1994 08:49:37 GMT"));
  EXPECT_FALSE(parse_http_date(""));
}

}  // namespace
}  // namespace qx
