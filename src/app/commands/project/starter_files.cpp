/*
 * Holds the text of a new project's starter files and hands each one out as a view. Three texts
 * are raw string literals, returned as they stand. The fourth, the page script of a server
 * project, is derived from the static page the first time it is asked for and then kept, so an
 * edit to the static page also changes the server's page.
 */
#include "app/commands/project/starter_files.h"

#include <string>

namespace qx {

namespace {

constexpr std::string_view kMainQx = R"(// Frontend bridge test function: the starter page calls it through
// window.qx.call("hello", data) and shows what it answers: a fixed
// message and the data sent.
fn hello(data) {
  return {error: false, message: "message received", data: data}
}
)";

constexpr std::string_view kIndexHtml = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>QX Desktop App</title>
<style>
body { margin: 0; padding: 32px; font-family: system-ui, -apple-system, "Segoe UI", sans-serif; color: #20242c; background: #f6f7f9; }
h1 { font-size: 24px; margin: 0 0 16px; }
p { margin: 0 0 16px; color: #5a6270; }
button { font: inherit; padding: 8px 16px; border-radius: 6px; border: 1px solid #2f6fde; background: #2f6fde;
         color: #fff; cursor: pointer; }
button:hover { background: #2a63c7; }
pre { margin-top: 16px; padding: 12px; min-height: 80px; background: #fff; border: 1px solid #d6dbe3;
      border-radius: 6px; white-space: pre-wrap; }
</style>
</head>
<body>
<h1>QX Desktop App</h1>
<p>The button calls the function hello of main.qx through the desktop page bridge.</p>
<button type="button" id="call-hello">Call hello</button>
<pre id="output">ready</pre>
<script>
document.getElementById("call-hello").addEventListener("click", async function () {
  var output = document.getElementById("output");
  output.textContent = "calling hello...";
  try {
    var result = await window.qx.call("hello", { name: "QX App", time: new Date().toISOString() });
    output.textContent = JSON.stringify(result, null, 2);
  } catch (e) {
    output.textContent = String(e && e.message ? e.message : e);
  }
});
</script>
</body>
</html>
)";

constexpr std::string_view kServerQx = R"(// The one web service of the pages: each request to 127.0.0.1:18280 is
// answered by www/main.qx.
net.listen({
  type: 'web',
  bind: '127.0.0.1:18280',
  sites: [{domains: ['127.0.0.1'], root: 'www/', entry: 'main.qx', upload: {temp: 'temp/'}}]
})
)";

// The server's page is the static one under its own name, printed by the
// request script as one template string (the page holds no backtick and no
// "${", so it goes in as it is; print ends its last line).
std::string www_main_qx() {
  // Leaves out the page's final newline, so the closing backtick follows `</html>` directly.
  std::string page(kIndexHtml.substr(0, kIndexHtml.size() - 1));
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not matched again. The searched text must not be empty, or the loop would not end.
  auto replace_all = [&](std::string_view from, std::string_view to) {
    for (size_t at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size()))
      page.replace(at, from.size(), to);
  };
  // Matches twice, in the title and in the heading. Both searches are literal: if the wording in
  // kIndexHtml changes, they find nothing and the desktop names stay in the server's page without
  // an error.
  replace_all("QX Desktop App", "QX Server App");
  replace_all("name: \"QX App\"", "name: \"QX Server App\"");
  return "print `" + page + "`\n";
}

}  // namespace

std::string_view starter_main_qx() { return kMainQx; }
std::string_view starter_index_html() { return kIndexHtml; }
std::string_view starter_server_qx() { return kServerQx; }
std::string_view starter_www_main_qx() {
  // Built once, on the first call; the returned view points into this static string, so it must
  // not be a local one.
  static const std::string text = www_main_qx();
  return text;
}

}  // namespace qx
