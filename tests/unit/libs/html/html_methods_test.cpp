/*
 * Each row's text is wrapped as an Html value and the named method is called through the
 * dispatcher, so a refused method is simply a row whose expected text starts with "ERROR: ".
 */
#include <gtest/gtest.h>

#include "libs/library_test.h"

namespace qx {
namespace {

// The strip rows pin where a tag ends: `<<b>>x` loses everything up to the first `>` and keeps
// `>x`, while a `<` that is never closed stays as text.
TEST(HtmlMethods, EscapeUnescapeStrip) {
  struct Row {
    std::string_view text, method, expected;
  } rows[] = {
      {"<a href=\"x\">Tom & Jerry's</a>", "escape", "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
      {"ünï < çødé", "escape", "ünï &lt; çødé"},
      {"&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;", "unescape", "<a href=\"x\">Tom & Jerry's</a>"},
      {"&amp;lt;", "unescape", "&lt;"},  // the ampersand pass comes last
      {"&apos; &#x27; &nbsp;", "unescape", "&apos; &#x27; &nbsp;"},
      {"a<b>c</b>d", "strip", "acd"},
      {"a<b", "strip", "a<b"},
      {"a<b>c<d", "strip", "ac<d"},
      {"x > y", "strip", "x > y"},
      {"<<b>>x", "strip", ">x"},
      {"<p>é</p>ü<br/>", "strip", "éü"},
      {"", "strip", ""},
      {"<b>raw</b>", "to_string", "<b>raw</b>"},
      {"x", "sanitize", "ERROR: html has no method `sanitize`"},
  };
  Vm vm;
  for (const Row& r : rows)
    EXPECT_EQ(libtest::call_text(vm, Value::text(Kind::Html, r.text), r.method), r.expected) << r.method << " " << r.text;
}

}  // namespace
}  // namespace qx
