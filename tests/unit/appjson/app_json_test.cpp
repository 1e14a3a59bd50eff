// app.json: defaults, normalisation, the rules in their order, the readers'
// JSON errors, and the path checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "appjson/app_json.h"

namespace qx {
namespace {

// Gives the whole displayed error, prefix included, or "ok", so a case that is accepted by mistake
// shows up as a readable difference.
std::string failure(std::string_view text) {
  auto r = AppJson::parse(text);
  return r.ok() ? std::string("ok") : r.error().display();
}

// On a refusal this notes the failure and returns the defaults, so the calling test goes on
// instead of reading a value that is not there.
AppJson parsed(std::string_view text) {
  auto r = AppJson::parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : AppJson{};
}

// The three texts leave out the app section, give an empty window section, or use an array. A
// section may be an array with its fields by position, and an empty one leaves each field at its
// default.
TEST(AppJsonParse, EmptyObjectAndMissingAppGiveTheDefaults) {
  for (const char* text : {"{}", R"({"window":{}})", "[]"}) {
    // Names the text in each failure message, as the checks below are the same for all three.
    SCOPED_TRACE(text);
    const AppJson j = parsed(text);
    EXPECT_EQ(j.app.id, "org.qxvane.qxapp");
    // The id was made from the default name, not read from the text.
    EXPECT_TRUE(j.app.id_generated);
    EXPECT_EQ(j.app.name, "QXApp");
    EXPECT_EQ(j.app.title, "QX Desktop Application");
    EXPECT_EQ(j.app.version, "1.0.0");
    EXPECT_EQ(j.app.mode, "static");
    EXPECT_EQ(j.app.entry, "index.html");
    EXPECT_EQ(j.app.storage, "app");
    // With no main given the value is the default AppMain, which differs from the Disabled kind
    // that false produces.
    EXPECT_EQ(j.app.main, AppMain{});
    EXPECT_FALSE(j.app.description || j.app.copyright || j.app.icon);
    EXPECT_EQ(j.window.width, 800u);
    EXPECT_EQ(j.window.height, 500u);
    EXPECT_TRUE(j.window.resizable);
    EXPECT_FALSE(j.window.fullscreen || j.window.hide_titlebar || j.window.transparent || j.window.always_on_top);
    EXPECT_TRUE(j.dev.watch);
    EXPECT_EQ(j.dev.delay, 500u);
    EXPECT_FALSE(j.dev.devtools);
    EXPECT_TRUE(j.dev.console);
    EXPECT_TRUE(j.resources.empty() && j.exclude.empty());
  }
  // An "app" section that is present still derives an empty id from its name.
  EXPECT_EQ(parsed(R"({"app":{}})").app.id, "org.qxvane.qxapp");
}

TEST(AppJsonParse, Normalisation) {
  // One text exercises the clean-up of many fields at once: blanks around values, mixed case,
  // backslashes, zero sizes. "Width" and "extra" are unknown keys and are passed over, whatever
  // they hold; since case counts, "Width" is no duplicate of "width".
  AppJson j = parsed(R"({"app":{"id":" Alpha.Beta_2 ","name":"  My App 2! ","mode":" Server ","storage":" PRIVATE ",
    "description":"  ","copyright":" (c) me ","icon":" img\\app.ICO ","main":"  scripts\\main.qx  ",
    "file_associations":[{"extensions":[".TXT","txt"," md ","..Log"],"icon":" ","description":" text "}]},
    "window":{"width":0,"height":0,"Width":5,"extra":{"deep":[1,{"x":null}]}},
    "resources":[" assets\\img\\* "],"exclude":["dist/**"]})");
  // The id is trimmed and lowercased, while the name below is trimmed and keeps its case.
  EXPECT_EQ(j.app.id, "alpha.beta_2");
  EXPECT_FALSE(j.app.id_generated);
  EXPECT_EQ(j.app.name, "My App 2!");
  EXPECT_EQ(j.app.mode, "server");
  // No entry was given, so it follows from the mode: a local address for server, an https one for
  // remote, index.html for static.
  EXPECT_EQ(j.app.entry, "http://127.0.0.1:18280");
  EXPECT_EQ(j.app.storage, "private");
  // A description of blanks counts as absent, not as an empty text.
  EXPECT_FALSE(j.app.description.has_value());
  EXPECT_EQ(j.app.copyright, "(c) me");
  // Backslashes become slashes so that paths have one form on every platform. The case of the name
  // is kept, as it may matter to the file system.
  EXPECT_EQ(j.app.icon, "img/app.ICO");
  EXPECT_EQ(j.app.main, (AppMain{AppMain::Kind::Path, "scripts/main.qx"}));
  ASSERT_EQ(j.app.file_associations.size(), 1u);
  // Leading dots go and letters are lowered, so ".TXT" and "txt" become one entry, and the rest is
  // sorted. Repeats inside one association are merged like this; the same extension in two
  // associations is an error.
  EXPECT_EQ(j.app.file_associations[0].extensions, (std::vector<std::string>{"log", "md", "txt"}));
  EXPECT_FALSE(j.app.file_associations[0].icon.has_value());
  EXPECT_EQ(j.app.file_associations[0].description, "text");
  // A width or height of 0 means not given and takes the default. A delay of 0, tested below, is a
  // real value and stays.
  EXPECT_EQ(j.window.width, 800u);
  EXPECT_EQ(j.window.height, 500u);
  EXPECT_EQ(j.resources, (std::vector<std::string>{"assets/img/*"}));
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the entry without fixing the host.
  EXPECT_EQ(parsed(R"({"app":{"mode":"remote"}})").app.entry.rfind("https://", 0), 0u);
  // An empty id is replaced by one derived from the name, as a missing one is.
  EXPECT_EQ(parsed(R"({"app":{"name":"a b","id":""}})").app.id, "org.qxvane.a_b");
  // An array fills the fields in their declared order, here width and then height; the ones it
  // does not reach keep their defaults.
  EXPECT_EQ(parsed(R"({"window":[1024,768]})").window.width, 1024u);
  EXPECT_EQ(parsed(R"({"window":[1024,768]})").window.height, 768u);
  EXPECT_EQ(parsed(R"({"dev":{"delay":0}})").dev.delay, 0u);
  // Optional texts accept null as absent; a plain text such as app.name does not.
  EXPECT_EQ(parsed(R"({"app":{"description":null}})").app.description, std::nullopt);
}

// The field takes several JSON types. Null and true mean the default, as leaving it out does;
// false and a blank text both switch it off; other text is a path, trimmed.
TEST(AppJsonParse, Main) {
  const std::vector<std::pair<const char*, AppMain>> cases = {
      {"null", AppMain{}},
      {"true", AppMain{}},
      {"false", AppMain{AppMain::Kind::Disabled, {}}},
      {"\"   \"", AppMain{AppMain::Kind::Disabled, {}}},
      {"\" app.qx \"", AppMain{AppMain::Kind::Path, "app.qx"}},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(parsed(std::string(R"({"app":{"main":)") + value + "}}").app.main, expected) << value;
  EXPECT_EQ(parsed(R"({"app":{}})").app.main, AppMain{});
  // The column is that of the value: the text before the 5 is fifteen characters long. An object
  // is reported at its opening brace.
  EXPECT_EQ(failure(R"({"app":{"main":5}})"),
            "JSON parse error: app.main must be a string, false, true, or null at line 1 column 16");
  EXPECT_EQ(failure(R"({"app":{"main":{}}})"),
            "JSON parse error: app.main must be a string, false, true, or null at line 1 column 16");
}

TEST(AppJsonParse, JsonErrors) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "JSON parse error: EOF while parsing a value at line 1 column 1"},
      {"{} x", "JSON parse error: trailing characters at line 1 column 4"},
      {"null", "JSON parse error: invalid type: null, expected struct AppJson at line 1 column 1"},
      {R"({"app":null})", "JSON parse error: invalid type: null, expected struct AppInfo at line 1 column 8"},
      {R"({"app":{},"app":{}})", "JSON parse error: duplicate field `app` at line 1 column 11"},
      {R"({"window":{"width":1,"width":2}})", "JSON parse error: duplicate field `width` at line 1 column 22"},
      {R"({"window":{"width":-1}})", "JSON parse error: invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"window":{"width":1.5}})",
       "JSON parse error: invalid type: floating point `1.5`, expected u32 at line 1 column 20"},
      {R"({"window":{"width":4294967296}})",
       "JSON parse error: invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"window":{"width":"1"}})",
       "JSON parse error: invalid type: string \"1\", expected u32 at line 1 column 20"},
      {R"({"window":[1,2,true,false,false,false,false,8]})",
       "JSON parse error: invalid length 8, expected struct WindowConfig with 7 elements at line 1 column 11"},
      {R"({"dev":{"watch":"yes"}})",
       "JSON parse error: invalid type: string \"yes\", expected a boolean at line 1 column 17"},
      {R"({"dev":{"delay":-5}})", "JSON parse error: invalid value: integer `-5`, expected u64 at line 1 column 17"},
      {R"({"app":{"name":null}})", "JSON parse error: invalid type: null, expected a string at line 1 column 16"},
      {R"({"app":{"file_associations":null}})",
       "JSON parse error: invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"app":{"file_associations":[3]}})",
       "JSON parse error: invalid type: integer `3`, expected struct FileAssociationConfig at line 1 column 30"},
      {R"({"resources":"a"})", "JSON parse error: invalid type: string \"a\", expected a sequence at line 1 column 14"},
      {"{\"window\":\n  {\"fullscreen\": 1}}",
       "JSON parse error: invalid type: integer `1`, expected a boolean at line 2 column 18"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(failure(text), message) << text;
}

// Here the JSON is well formed and a rule refuses its content, after normalisation: the messages
// quote the cleaned value, so "Desktop" is reported as desktop and a backslash path with slashes.
// Some cases break a rule indirectly: a name of 300 letters gives an id of 311 bytes with its
// prefix, and it is the id that is reported.
TEST(AppJsonParse, RulesInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"app":{"id":"single"}})",
       "app.id must be a reverse-domain identifier of at most 255 bytes with at least two segments"},
      {R"({"app":{"id":"a..b"}})",
       "app.id contains invalid segment ``; only letters, digits, _, and - are allowed, and segments must begin and "
       "end with a letter or digit"},
      {R"({"app":{"id":"a.-b"}})",
       "app.id contains invalid segment `-b`; only letters, digits, _, and - are allowed, and segments must begin and "
       "end with a letter or digit"},
      {"{\"app\":{\"name\":\"" + std::string(300, 'n') + "\"}}",
       "app.id must be a reverse-domain identifier of at most 255 bytes with at least two segments"},
      {R"({"app":{"name":"a/b"}})", "app.name must be a filename and cannot contain a path: a/b"},
      {R"({"app":{"name":"./a"}})", "app.name must be a filename and cannot contain a path: ./a"},
      {R"({"app":{"name":"/a"}})", "app.name must be a filename and cannot contain a path: /a"},
      {R"({"app":{"name":"a/"}})", "app.name contains characters invalid in Windows filenames: a/"},
      {R"({"app":{"name":"a:b"}})", "app.name contains characters invalid in Windows filenames: a:b"},
      {R"({"app":{"mode":"Desktop"}})", "app.mode must be static, server, or remote; current value: desktop"},
      {R"({"app":{"storage":"disk"}})", "app.storage must be app, private, or global; current value: disk"},
      {R"({"window":{"width":4294967295}})",
       "Window width and height must be at most 32767; current value: 4294967295x500"},
      {R"({"window":{"width":800,"height":32768}})",
       "Window width and height must be at most 32767; current value: 800x32768"},
      {R"({"app":{"entry":"..\\x.html"}})", "app.entry cannot contain ..: ../x.html"},
      {R"({"app":{"entry":"/index.html"}})", "app.entry must be a relative path: /index.html"},
      {R"({"app":{"entry":"a\u0000b"}})", "app.entry contains a null byte"},
      {R"({"app":{"mode":"remote","entry":"ftp://host/"}})",
       "remote mode entry point must begin with http:// or https://"},
      {R"({"app":{"mode":"server","entry":"HTTP://[::1"}})", "Invalid server entry URL: "},
      {R"({"app":{"mode":"server","entry":"not a url"}})", "Invalid server entry URL: "},
      {R"({"app":{"mode":"remote","entry":"mailto:x@example.com"}})",
       "remote mode entry point must begin with http:// or https://"},
      {R"({"app":{"main":"../m.qx"}})", "app.main cannot contain ..: ../m.qx"},
      {R"({"app":{"icon":"logo.png"}})", "app.icon currently supports only .ico files: logo.png"},
      {R"({"app":{"icon":".ico"}})", "app.icon currently supports only .ico files: .ico"},
      {R"({"app":{"icon":"/a.ico"}})", "app.icon must be a relative path: /a.ico"},
      {R"({"app":{"description":"a\u0000"}})", "app.description contains a null byte"},
      {R"({"app":{"copyright":"a\u0000"}})", "app.copyright contains a null byte"},
      {R"({"app":{"file_associations":[{}]}})", "app.file_associations[0].extensions requires at least one extension"},
      {R"({"app":{"file_associations":[{"extensions":["txt"]},{"extensions":["TXT"]}]}})",
       "app.file_associations contains a duplicate extension: txt"},
      {R"({"app":{"file_associations":[{"extensions":["a-b"]}]}})",
       "app.file_associations[0] contains an invalid extension: a-b"},
      {R"({"app":{"file_associations":[{"extensions":["..."]}]}})",
       "app.file_associations[0] contains an invalid extension: "},
      {"{\"app\":{\"file_associations\":[{\"extensions\":[\"" + std::string(33, 'x') + "\"]}]}}",
       "app.file_associations[0] contains an invalid extension: " + std::string(33, 'x')},
      {R"({"app":{"file_associations":[{"extensions":["a"]},{"extensions":["b"],"context_menu":"x\u0000"}]}})",
       "app.file_associations[1].context_menu contains a null byte"},
      {R"({"app":{"file_associations":[{"extensions":["a"],"icon":"f.png"}]}})",
       "app.file_associations[0].icon currently supports only .ico files: f.png"},
      {R"({"window":{"transparent":true}})", "window.hide_titlebar=true is required when window.transparent=true"},
      {R"({"resources":[" "]})", "resources cannot contain an empty path"},
      {R"({"resources":["a/../b"]})", "resources cannot contain a .. path: a/../b"},
      {R"({"exclude":["/tmp"]})", "exclude cannot use an absolute path: /tmp"},
      {R"({"exclude":["a\u0000"]})", std::string("exclude contains an invalid null byte: a") + '\0'},
      // The first broken rule wins: a bad id before a bad mode.
      {R"({"app":{"id":"x","mode":"desktop"}})",
       "app.id must be a reverse-domain identifier of at most 255 bytes with at least two segments"},
  };
  for (const auto& [text, message] : cases) {
    // An entry URL's refusal ends with the parser's own text.
    if (message.rfind("Invalid ", 0) == 0) {
      const std::string got = failure(text);
      // 21 is the length of "Configuration error: ", so this compares the prefix and the fixed
      // part of the message.
      EXPECT_EQ(got.substr(0, message.size() + 21), "Configuration error: " + message) << text;
      // Makes sure that a reason follows the fixed part, without tying the test to the parser's
      // wording.
      EXPECT_GT(got.size(), message.size() + 21) << text;
    } else {
      // The whole text must match. The strings are compared as std::string, so the message that
      // ends in a null byte is compared with that byte.
      EXPECT_EQ(failure(text), "Configuration error: " + message) << text;
    }
  }
  // The near misses that must pass: a scheme in capitals, blanks around an entry, transparency
  // with the title bar hidden, and an icon ending in capitals.
  EXPECT_EQ(failure(R"({"app":{"mode":"remote","entry":"HTTPS://Example.COM/app"}})"), "ok");
  EXPECT_EQ(failure(R"({"app":{"mode":"server","entry":" http://127.0.0.1:9000 "}})"), "ok");
  EXPECT_EQ(failure(R"({"window":{"transparent":true,"hide_titlebar":true}})"), "ok");
  EXPECT_EQ(failure(R"({"app":{"icon":"LOGO.ICO"}})"), "ok");
}

// Lowers ASCII letters and turns each run of other characters into one underscore, with none left
// at the ends. "a--b" gives a_b. Letters outside ASCII count as separators, so of "Ünïcode" the
// first is dropped and n_code remains. When nothing is left the last segment is "app".
TEST(AppJson, DefaultAppId) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"My App 2!", "org.qxvane.my_app_2"}, {"QXApp", "org.qxvane.qxapp"}, {"---", "org.qxvane.app"},
      {"  a--b  ", "org.qxvane.a_b"},       {"Ünïcode", "org.qxvane.n_code"}, {"", "org.qxvane.app"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(default_app_id(name), id) << name;
}

TEST(AppJson, LoadFromFile) {
  // mkdtemp writes the final name over the Xs, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/qx-appjson-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string path = std::string(dir) + "/app.json";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(R"({"app":{"name":"loaded"}})", f);
  // Closing flushes the text; before that the loader might find the file empty.
  std::fclose(f);
  auto j = load_app_json(path);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->app.name, "loaded");
  // A missing file is an I/O error with the system's text and number, not a JSON or configuration
  // error.
  auto missing = load_app_json(std::string(dir) + "/none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");
  auto is_dir = load_app_json(dir);
  ASSERT_FALSE(is_dir.ok());
  // Only the kind is checked for a directory, not the wording of the error.
  EXPECT_EQ(is_dir.error().kind, AppError::Kind::Io);
  // rmdir removes only an empty directory, so the file has to go first.
  std::remove(path.c_str());
  ::rmdir(dir);
}

// One directory goes through three states: empty, holding the user's own app.json without a
// main.qx, and holding a directory where main.qx should be. The steps build on each other, so
// their order matters.
TEST(AppJson, InitDefaultProject) {
  char dir[] = "/tmp/qx-init-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string d = dir;
  // Reads in binary so that the bytes can be compared exactly. A file that cannot be opened gives
  // an empty text, as an empty file does.
  auto read = [](const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
    }
    return s;
  };
  auto fresh = init_default_project(d);
  // The rest of the test reads through the result, so it must stop here if there is none.
  ASSERT_TRUE(fresh.ok()) << fresh.error().display();
  EXPECT_EQ(fresh->app.name, "QX-APP");
  // The hyphen of QX-APP becomes an underscore, just as default_app_id would make it.
  EXPECT_EQ(fresh->app.id, "org.qxvane.qx_app");
  EXPECT_FALSE(fresh->app.id_generated);
  EXPECT_TRUE(fresh->dev.devtools);
  EXPECT_EQ(fresh->resources, (std::vector<std::string>{"app.json", "index.html", "assets/**"}));
  EXPECT_EQ(fresh->app.main, (AppMain{AppMain::Kind::Path, "main.qx"}));
  // The file on disk is the default text byte for byte, and the values checked above come from it.
  EXPECT_EQ(read(d + "/app.json"), default_app_json_text());
  EXPECT_EQ(read(d + "/main.qx"), "");
  // An app.json that is there wins; main.qx is still made when missing.
  std::remove((d + "/main.qx").c_str());
  // Opening with "w" empties the generated file first, so what remains is the user's short
  // configuration.
  FILE* f = std::fopen((d + "/app.json").c_str(), "w");
  std::fputs(R"({"app":{"name":"mine"}})", f);
  std::fclose(f);
  auto kept = init_default_project(d);
  ASSERT_TRUE(kept.ok());
  // The name from the file is returned, so the defaults were not written over it.
  EXPECT_EQ(kept->app.name, "mine");
  EXPECT_EQ(read(d + "/main.qx"), "");
  std::remove((d + "/main.qx").c_str());
  // A directory under the name of the main file exists but cannot be run. This must be refused,
  // not taken as a file that is already there.
  ASSERT_EQ(::mkdir((d + "/main.qx").c_str(), 0755), 0);
  auto dir_main = init_default_project(d);
  ASSERT_FALSE(dir_main.ok());
  // The message carries the full path, so it is clear which entry is in the way.
  EXPECT_EQ(dir_main.error().display(), "Configuration error: app.main is not a file: " + d + "/main.qx");
  ::rmdir((d + "/main.qx").c_str());
  // Both entries inside have to be removed before the directory itself can be.
  std::remove((d + "/app.json").c_str());
  ::rmdir(dir);
}

// The display text is a prefix for the kind of error and then the message. The tests of the other
// modules compare these texts in full, so a changed prefix breaks them too.
TEST(AppError, DisplayAndDebug) {
  EXPECT_EQ(AppError::compile("x").display(), "Compilation error: x");
  EXPECT_EQ(AppError::runtime("x").display(), "Runtime error: x");
  // Built from an error number: the system's description is looked up and the number put behind
  // it.
  EXPECT_EQ(AppError::os(2).display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(AppError::json("x").display(), "JSON parse error: x");
  EXPECT_EQ(AppError::config("x").display(), "Configuration error: x");
  EXPECT_EQ(AppError::bundle("x").display(), "Bundle error: x");
  EXPECT_EQ(AppError::desktop("x").display(), "Desktop runtime error: x");
  EXPECT_EQ(AppError::webview("x").display(), "WebView error: x");
  // The debug form names the kind and quotes the message, so quotes inside it come out with a
  // backslash in front.
  EXPECT_EQ(AppError::bundle("say \"hi\"").debug(), "Bundle(\"say \\\"hi\\\"\")");
}

}  // namespace
}  // namespace qx
