#pragma once
// The texts of Html values' methods.
#include <string>
#include <string_view>

namespace qx {

// `"`, `&`, `'`, `<`, `>` as &quot; &amp; &#39; &lt; &gt;; everything else as it is.
std::string html_escape(std::string_view text);
// Those five entities back, "&amp;" last; no other entity is decoded.
std::string html_unescape(std::string_view text);
// The text without its tags (a "<" up to the next ">"); an unterminated "<" and what follows are kept.
std::string html_strip(std::string_view text);

}  // namespace qx
