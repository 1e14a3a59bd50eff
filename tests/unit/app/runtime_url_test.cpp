/*
 * Checks the URLs built for bundle resources and for the built-in error page, along with the
 * origin texts and the error window's config. Resource names are percent-encoded so that they stay
 * inside the URL's path; the round trip parses each URL and decodes its path back to the name it
 * came from.
 */
#include <gtest/gtest.h>

#include "app/protocol.h"
#include "app/runtime.h"

namespace qx {
namespace {

TEST(AppResourceUrl, EncodesAllButUnreservedAndSlash) {
  // Only the top-level index.html shortens to the bare prefix; "pages/index.html" keeps its name.
  // Encoding goes byte by byte, so the two bytes of an accented letter become "%C3%A9".
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "qx://app/"},
      {"pages/a.html", "qx://app/pages/a.html"},
      {"pages/index.html", "qx://app/pages/index.html"},
      {"a#b.html", "qx://app/a%23b.html"},
      {"100%.html", "qx://app/100%25.html"},
      {"q?x=1.html", "qx://app/q%3Fx%3D1.html"},
      {"my page.html", "qx://app/my%20page.html"},
      {"Az09-._~/x.html", "qx://app/Az09-._~/x.html"},
      {"caf\xc3\xa9.html", "qx://app/caf%C3%A9.html"},
      {"a\\b.html", "qx://app/a%5Cb.html"},
  };
  for (auto [name, url] : cases) EXPECT_EQ(app_resource_url_text(name), url) << name;
}

// What the scheme handler does with the request path: each "%XY" back to a byte.
std::string percent_decode(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // Two characters must follow the percent sign; one nearer to the end is copied as it stands.
    if (path[i] == '%' && i + 2 < path.size()) {
      auto hi = hex_digit_value(uint8_t(path[i + 1]));
      auto lo = hex_digit_value(uint8_t(path[i + 2]));
      if (!hi || !lo) return "<refused>";
      // For "%23" the digits are 2 and 3, and 2 * 16 + 3 = 35 is '#'.
      out.push_back(char(*hi << 4 | *lo));
      // Together with the loop's own step this passes all three characters.
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

TEST(AppResourceUrl, ParsesBackToTheSameResourcePath) {
  // "%41.html" is a literal file name: its percent sign must be encoded, or decoding would give
  // "A.html". A plain "index.html" has no place here, since its URL ends at the slash.
  for (const char* name : {"a#b.html", "100%.html", "q?x=1.html", "dir/my page.html", "caf\xc3\xa9.html", "%41.html"}) {
    auto url = parse_url(app_resource_url_text(name));
    ASSERT_TRUE(url.ok()) << name;
    // An unencoded '?' or '#' would begin a query or fragment here and cut the path short.
    EXPECT_FALSE(url.value().query.has_value()) << name;
    EXPECT_FALSE(url.value().fragment.has_value()) << name;
    EXPECT_EQ(url.value().host, "app");
    EXPECT_EQ(percent_decode(url.value().path), std::string("/") + name);
  }
}

TEST(ResourceOrigin, ReportTexts) {
  EXPECT_EQ(resource_origin_text(ResourceOrigin::EmbeddedInExecutable), "QXR/Bundle embedded in executable");
  EXPECT_EQ(resource_origin_text(ResourceOrigin::ExternalQxr), "external QXR");
  EXPECT_EQ(resource_origin_text(ResourceOrigin::DevelopmentDirectory), "development directory");
  EXPECT_EQ(resource_origin_text(ResourceOrigin::BuiltInPage), "built-in page");
}

TEST(ErrorPageConfig, IsTheFixedErrorWindow) {
  AppJson c = error_page_config();
  EXPECT_EQ(c.app.title, "QX App Error");
  EXPECT_EQ(c.app.mode, "static");
  EXPECT_EQ(c.app.entry, "__qx_error__/error.html");
  EXPECT_EQ(c.app.main.kind, AppMain::Kind::Disabled);
  // Name and id are compared with the defaults instead of fixed texts, so they follow a change
  // there.
  EXPECT_EQ(c.app.name, AppInfo::default_section().name);
  EXPECT_EQ(c.app.id, AppInfo::default_section().id);
  EXPECT_EQ(c.window.width, 800u);
  EXPECT_EQ(c.window.height, 500u);
  EXPECT_TRUE(c.window.resizable);
  EXPECT_FALSE(c.window.fullscreen || c.window.hide_titlebar || c.window.transparent || c.window.always_on_top);
  EXPECT_TRUE(c.dev.watch);
  EXPECT_EQ(c.dev.delay, 500u);
  EXPECT_FALSE(c.dev.devtools);
  EXPECT_TRUE(c.dev.console);
  EXPECT_TRUE(c.resources.empty());
  EXPECT_TRUE(c.exclude.empty());
  // The entry it names is where the error page URL points.
  auto url = error_page_url();
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(serialize_url(url.value()), std::string(kAppUrlPrefix) + c.app.entry);
}

}  // namespace
}  // namespace qx
