// Choosing what to run, with the process (executable, working directory,
// appended payload) stood in for, and the start-up report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>
#include <vector>

#include "app/launch.h"
#include "bundle/trailer.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// Passing a std::string keeps its zero bytes, which file_table needs because its length fields
// contain them. A literal would end at its first zero byte.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The older payload: u32 count, then per file u16 name length, name, u64 data length, data.
std::vector<uint8_t> file_table(const std::vector<std::pair<std::string, std::string>>& files) {
  // Nothing separates or pads the fields. One file "index.html" holding "<i>" takes 4 + 2 + 10 + 8
  // + 3 = 27 bytes.
  std::string out = test::le(files.size(), 4);
  for (const auto& [name, data] : files) out += test::le(name.size(), 2) + name + test::le(data.size(), 8) + data;
  return bytes(out);
}

// Stands in for the process. For each of the three questions a set error wins over the value, and
// an empty payload means that nothing is appended to the executable.
struct FakeHost {
  std::string exe = "/opt/app/bin/runner";
  std::string cwd;
  std::optional<std::vector<uint8_t>> payload;
  std::optional<AppError> exe_error, cwd_error, payload_error;

  // The callbacks capture `this`, so the FakeHost must outlive the LaunchHost and stay where it
  // is. They read the fields when called, so a test can change a field after host() and reuse the
  // same LaunchHost.
  LaunchHost host() {
    LaunchHost h;
    h.executable_path = [this]() -> AppResult<std::string> {
      if (exe_error) return err(*exe_error);
      return exe;
    };
    h.current_dir = [this]() -> AppResult<std::string> {
      if (cwd_error) return err(*cwd_error);
      return cwd;
    };
    h.read_appended_bundle = [this](const std::string& path) -> AppResult<std::optional<std::vector<uint8_t>>> {
      // The payload must be looked for in the very file that executable_path reported.
      EXPECT_EQ(path, exe);
      if (payload_error) return err(*payload_error);
      return payload;
    };
    return h;
  }
};

// Gives the URL the window would open, or the error text, so that one string comparison covers
// both.
std::string url_text(const LaunchPlan& plan) {
  auto url = start_url(plan);
  return url.ok() ? serialize_url(url.value()) : url.error().display();
}

enum class Src { Directory, Bundle, Qxr, Embedded };
// The cast relies on Src listing its values in the same order as the alternatives of the source
// variant. Reordering either one makes the tests compare the wrong kinds.
Src source_kind(const LaunchPlan& p) { return static_cast<Src>(p.vfs.source().index()); }

// What one launch should resolve to. The table in WithoutTargetByPayloadAndWorkingDirectory also
// uses "<zip>" and "<json>" as startup_error; these must be replaced by real text before check()
// sees them.
struct Expect {
  ResourceOrigin origin;
  Src source;
  bool dev_project;
  std::string project_dir;  // "<cwd>" for the case's working directory
  std::string startup_error;  // "" for none
  std::string url;
  bool keeps_args;
};

// Expects the launch to have been resolved with the arguments {"x", "y"}: the plan either keeps
// both or has none. The label is attached to every failure reported from here.
void check(const ResolvedLaunch& r, const Expect& e, const std::string& cwd, const std::string& label) {
  SCOPED_TRACE(label);
  const std::string project_dir = e.project_dir == "<cwd>" ? cwd : e.project_dir;
  EXPECT_EQ(r.plan.origin, e.origin);
  EXPECT_EQ(source_kind(r.plan), e.source);
  EXPECT_EQ(r.dev_project, e.dev_project);
  EXPECT_EQ(r.plan.project_dir, project_dir);
  EXPECT_EQ(r.plan.startup_error.value_or(""), e.startup_error);
  // The error page exists exactly when there is a startup error.
  EXPECT_EQ(r.plan.error_page_html.has_value(), !e.startup_error.empty());
  EXPECT_EQ(url_text(r.plan), e.url);
  const std::vector<std::string> args = e.keeps_args ? std::vector<std::string>{"x", "y"} : std::vector<std::string>{};
  EXPECT_EQ(r.plan.args, args);
}

const char* const kErrorUrl = "qx://app/__qx_error__/error.html";

TEST(ResolveLaunch, WithoutTargetByPayloadAndWorkingDirectory) {
  // Built once by a lambda called on the spot and shared by the cases. The entry is start.html, so
  // the expected URL shows that app.json was read from the archive.
  const std::vector<uint8_t> qxr = [] {
    auto entries = test::qxr_base(R"({"app": {"name": "Zipped", "entry": "start.html"}})");
    entries.push_back(test::fixture_file("start.html", "<p>"));
    return test::make_zip(entries);
  }();
  struct Case {
    const char* label;
    std::optional<std::vector<uint8_t>> payload;
    const char* cwd_app_json;  // nullptr: none
    const char* cwd_index;     // nullptr: none
    Expect expect;
  };
  // A payload is tried before the working directory, and its project directory is the one holding
  // the executable. If it is broken, the result is the built-in page with the working directory as
  // project and no arguments. A broken app.json in the working directory differs: the launch stays
  // a development project and keeps its arguments, so only the start URL changes. In the Latin-1
  // case the text before the bad byte, {"app":{"name":"caf, is 19 bytes long, which gives index
  // 19.
  const Case cases[] = {
      {"zip payload", qxr, nullptr, nullptr,
       {ResourceOrigin::EmbeddedInExecutable, Src::Qxr, false, "/opt/app/bin", "", "qx://app/start.html", true}},
      {"broken zip payload", bytes("PK\x03\x04 not really"), nullptr, nullptr,
       {ResourceOrigin::BuiltInPage, Src::Embedded, false, "<cwd>", "<zip>", kErrorUrl, false}},
      {"file table", file_table({{"app.json", R"({"app": {"entry": "a.html"}})"}, {"a.html", "<a>"}}), nullptr, nullptr,
       {ResourceOrigin::EmbeddedInExecutable, Src::Bundle, false, "/opt/app/bin", "", "qx://app/a.html", true}},
      {"file table without app.json", file_table({{"index.html", "<i>"}}), nullptr, nullptr,
       {ResourceOrigin::BuiltInPage, Src::Embedded, false, "<cwd>",
        "Bundle error: Bundle is missing app.json; desktop project cannot start", kErrorUrl, false}},
      {"file table in Latin-1", file_table({{"app.json", "{\"app\":{\"name\":\"caf\xe9\"}}"}}), nullptr, nullptr,
       {ResourceOrigin::BuiltInPage, Src::Embedded, false, "<cwd>",
        "Bundle error: Bundle text is not UTF-8: invalid utf-8 sequence of 1 bytes from index 19", kErrorUrl, false}},
      {"file table with a broken app.json", file_table({{"app.json", "{\"app\": 1}"}}), nullptr, nullptr,
       {ResourceOrigin::BuiltInPage, Src::Embedded, false, "<cwd>", "<json>", kErrorUrl, false}},
      {"cwd with app.json", std::nullopt, R"({"app": {"entry": "index.html"}})", "<i>",
       {ResourceOrigin::DevelopmentDirectory, Src::Directory, true, "<cwd>", "", "qx://app/", true}},
      {"cwd with a broken app.json", std::nullopt, "{", "<i>",
       {ResourceOrigin::DevelopmentDirectory, Src::Directory, true, "<cwd>", "<json>", kErrorUrl, true}},
      {"cwd with index.html only", std::nullopt, nullptr, "<i>",
       {ResourceOrigin::DevelopmentDirectory, Src::Directory, true, "<cwd>", "", "qx://app/", true}},
      {"cwd with neither", std::nullopt, nullptr, nullptr,
       {ResourceOrigin::BuiltInPage, Src::Embedded, false, "<cwd>", "", "qx://app/__qx_starter__/index.html", true}},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, because a launch may write project files into the working
    // directory.
    test::TempDir tmp;
    if (c.cwd_app_json) test::write_file(tmp.file("app.json"), std::string_view(c.cwd_app_json));
    if (c.cwd_index) test::write_file(tmp.file("index.html"), std::string_view(c.cwd_index));
    FakeHost fake;
    fake.cwd = tmp.path();
    fake.payload = c.payload;
    LaunchHost host = fake.host();
    ResolvedLaunch r = resolve_launch(std::nullopt, {"x", "y"}, host);
    // A copy, because the table is const and the placeholder is overwritten below.
    Expect e = c.expect;
    // Texts of the archive and JSON readers are theirs; only the kind is ours to check.
    if (e.startup_error == "<zip>" || e.startup_error == "<json>") {
      const std::string prefix = e.startup_error == "<zip>" ? "Bundle error: " : "JSON parse error: ";
      ASSERT_TRUE(r.plan.startup_error.has_value()) << c.label;
      EXPECT_EQ(r.plan.startup_error->rfind(prefix, 0), 0u) << c.label << ": " << *r.plan.startup_error;
      // The prefix has been checked, so the actual text takes the placeholder's place and lets
      // check() compare the remaining fields as usual.
      e.startup_error = *r.plan.startup_error;
    }
    check(r, e, tmp.path(), c.label);
  }
}

// Resolving a directory that has just index.html writes app.json and main.qx into it. The name
// read back from disk must equal the one in the plan, or the next start would run under a
// different name.
TEST(ResolveLaunch, IndexHtmlAloneBecomesAProject) {
  test::TempDir tmp;
  test::write_file(tmp.file("index.html"), std::string_view("<i>"));
  FakeHost fake;
  fake.cwd = tmp.path();
  LaunchHost host = fake.host();
  ResolvedLaunch r = resolve_launch(std::nullopt, {}, host);
  struct stat st;
  EXPECT_EQ(::stat(tmp.file("app.json").c_str(), &st), 0);
  EXPECT_EQ(::stat(tmp.file("main.qx").c_str(), &st), 0);
  auto reread = load_app_json(tmp.file("app.json"));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread.value().app.name, r.plan.config.app.name);
}

// Neither failure is returned to the caller: resolve_launch still yields a plan, with the error as
// its startup error and the script arguments dropped.
TEST(ResolveLaunch, HostFailuresGiveTheErrorPlan) {
  FakeHost fake;
  fake.cwd = "/somewhere";
  fake.exe_error = AppError::io("no exe");
  LaunchHost host = fake.host();
  ResolvedLaunch r = resolve_launch(std::nullopt, {"x"}, host);
  EXPECT_EQ(r.plan.startup_error.value_or(""), "I/O error: no exe");
  EXPECT_EQ(r.plan.project_dir, "/somewhere");
  EXPECT_TRUE(r.plan.args.empty());

  // The same LaunchHost is used again, since its callbacks see the changed fields. Now the
  // executable is found but reading its payload fails, and the working directory is unknown too.
  // The payload error is the one reported.
  fake.exe_error.reset();
  fake.payload_error = AppError::bundle("Invalid Bundle size: 9 bytes; file size: 3 bytes");
  fake.cwd_error = AppError::io("gone");
  r = resolve_launch(std::nullopt, {}, host);
  EXPECT_EQ(r.plan.startup_error.value_or(""), "Bundle error: Invalid Bundle size: 9 bytes; file size: 3 bytes");
  EXPECT_EQ(r.plan.project_dir, ".");  // no working directory either
  EXPECT_EQ(r.plan.config.app.title, "QX App Error");
}

TEST(ResolveLaunch, WithTarget) {
  test::TempDir tmp;
  // No entry is set, so the default applies, and index.html must be in the archive for the launch
  // to succeed.
  auto entries = test::qxr_base(R"({"app": {"title": "Packed"}})");
  entries.push_back(test::fixture_file("index.html", "<i>"));
  test::write_file(tmp.file("app.qxr"), test::make_zip(entries));
  ASSERT_EQ(::mkdir(tmp.file("proj").c_str(), 0755), 0);
  test::write_file(tmp.file("proj/app.json"), std::string_view("{}"));
  test::write_file(tmp.file("proj/index.html"), std::string_view("<i>"));
  test::write_file(tmp.file("a.txt"), std::string_view("text"));
  // A path that exists but is neither a regular file nor a directory. Opening a FIFO for reading
  // normally blocks until a writer appears, so its type has to be settled before it is opened.
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  // The relative target is resolved from the directory holding the link, so this leads to proj
  // beside it.
  ASSERT_EQ(::symlink("proj", tmp.file("link").c_str()), 0);
  char real[PATH_MAX];
  // The temporary directory may itself lie behind a link, as on macOS, so expected paths are built
  // from its resolved form.
  ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
  const std::string root(real);

  struct Case {
    std::string target;
    Expect expect;
  };
  // Targets are resolved before use: "link" gives the project directory root/proj, and a package
  // gives the directory that contains it. Errors about existing targets therefore show the
  // resolved path, while a target that does not exist is shown as it was typed.
  const Case cases[] = {
      {tmp.file("app.qxr"), {ResourceOrigin::ExternalQxr, Src::Qxr, false, root, "", "qx://app/", true}},
      {tmp.file("proj"), {ResourceOrigin::DevelopmentDirectory, Src::Directory, true, root + "/proj", "", "qx://app/", true}},
      {tmp.file("link"), {ResourceOrigin::DevelopmentDirectory, Src::Directory, true, root + "/proj", "", "qx://app/", true}},
      {"/nope/at/all",
       {ResourceOrigin::BuiltInPage, Src::Embedded, false, "<cwd>",
        "Configuration error: cannot access run target `/nope/at/all`: No such file or directory (os error 2)", kErrorUrl,
        false}},
      {tmp.file("fifo"),
       {ResourceOrigin::BuiltInPage, Src::Embedded, false, "<cwd>",
        "Configuration error: run target is neither a QXR file nor a project directory: " + root + "/fifo", kErrorUrl,
        false}},
      {tmp.file("a.txt"),
       {ResourceOrigin::BuiltInPage, Src::Embedded, false, "<cwd>",
        "Bundle error: Application packages must use the .qxr extension: " + root + "/a.txt", kErrorUrl, false}},
  };
  for (const Case& c : cases) {
    FakeHost fake;
    // This directory need not exist; it appears just as the project directory of the error plans.
    fake.cwd = "/work/dir";
    fake.payload = bytes("never read with a target");
    LaunchHost host = fake.host();
    check(resolve_launch(c.target, {"x", "y"}, host), c.expect, fake.cwd, c.target);
  }
}

// Uses the same directory as resource source and as project directory, with no check that it holds
// a project.
LaunchPlan directory_plan(const std::string& dir, AppJson config) {
  return LaunchPlan(Vfs(DirectorySource{dir}), dir, std::move(config), ResourceOrigin::DevelopmentDirectory);
}

TEST(StartupReport, LinesInOrder) {
  test::TempDir tmp;
  test::write_file(tmp.file("index.html"), std::string_view("<i>"));

  AppJson config;
  config.app.name = "Demo";
  config.app.title = "Demo Window";
  config.app.mode = "server";
  config.app.entry = "http://127.0.0.1:18280";
  config.window.width = 1024;
  config.window.height = 768;
  // The plan gets its own copy of config, so the later change to config.app.main does not reach
  // it.
  LaunchPlan served = directory_plan(tmp.path(), config);
  // The port differs from the entry's, which shows that the report prints the configured entry and
  // the running service separately.
  served.local_service = LocalService{"http://127.0.0.1:18281/", std::make_shared<TempDirGuard>(std::nullopt)};
  EXPECT_EQ(startup_report(served),
            "Desktop project configuration loaded successfully\n"
            "Application name: Demo\n"
            "Window title: Demo Window\n"
            "Run mode: server\n"
            "Entry file: http://127.0.0.1:18280\n"
            "Window size: 1024x768\n"
            "Resource source: development directory\n"
            "QX main script: automatic (main.qx not found)\n"
            "Local service: http://127.0.0.1:18281/\n");

  // An empty file is enough: the main script line depends on whether main.qx exists, not on what
  // it contains.
  test::write_file(tmp.file("main.qx"), std::string_view(""));
  // With a service but no URL, the report says that server.qx was executed instead of giving an
  // address.
  served.local_service->url.reset();
  served.set_startup_error("Configuration error: boom");
  const std::string report = startup_report(served);
  // A startup error replaces the opening line. The error itself comes at the end.
  EXPECT_EQ(report.substr(0, report.find('\n')), "Startup error page opened");
  EXPECT_NE(report.find("\nQX main script: automatic main.qx\nLocal service: server.qx executed\n"
                        "Startup error: Configuration error: boom\n"),
            std::string::npos)
      << report;
  // The expected line is 15 + 21 + 4 + 1 = 41 characters long, counting the newline, so this
  // proves that nothing follows it.
  EXPECT_EQ(report.substr(report.size() - 41), "Startup error: Configuration error: boom\n");

  // An explicit path is printed as configured. The file is not created here, and the report does
  // not mind.
  config.app.main = AppMain{AppMain::Kind::Path, "scripts/app.qx"};
  EXPECT_NE(startup_report(directory_plan(tmp.path(), config)).find("\nQX main script: scripts/app.qx\n"),
            std::string::npos);

  // By now the directory does hold index.html and main.qx, yet the report calls index.html missing
  // and the script not executed. These lines follow from the kind of plan, not from a fresh look
  // at the disk.
  EXPECT_EQ(startup_report(setup_launch_plan(tmp.path())),
            "The current directory is missing app.json and index.html; setup page opened\n"
            "Application name: QXStarter\n"
            "Window title: Hi, Hello\n"
            "Run mode: static\n"
            "Entry file: __qx_starter__/index.html\n"
            "Window size: 800x500\n"
            "Resource source: built-in page\n"
            "QX main script: not executed\n");
}

// One "--" is dropped if it stands exactly at the start index; later ones belong to the script.
TEST(ScriptArgs, SkipsOneLeadingDoubleDash) {
  const std::vector<std::string> args = {"qx_app", "run", "--", "x", "--"};
  struct Case {
    size_t start;
    std::vector<std::string> expected;
  };
  // Index 2 is "--", so it is skipped and "x", "--" remain. Index 3 is "x", so nothing is skipped.
  // Index 4 is the last "--", which leaves nothing, and 5 is just past the end. From index 1 the
  // first item is "run", so both "--" stay.
  const Case cases[] = {
      {2, {"x", "--"}}, {3, {"x", "--"}}, {4, {}}, {5, {}}, {1, {"run", "--", "x", "--"}},
  };
  for (const Case& c : cases) EXPECT_EQ(script_args(args, c.start), c.expected) << c.start;
}


TEST(PrintableText, ControlCharactersComeOutEscaped) {
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"Plain title", false, "Plain title"},
      {"T\x1b]52;c;cHduZWQ=\x07", false, "T\\x1b]52;c;cHduZWQ=\\x07"},
      {"a\nb\rc\x7f", false, "a\\x0ab\\x0dc\\x7f"},
      {"a\nb\x1b", true, "a\nb\\x1b"},
      {"\xc2\x9b" "31m and \xc2\xa0nbsp", false, "\\u009b31m and \xc2\xa0nbsp"},
      {std::string("nul\0end", 7), false, "nul\\x00end"},
      {"\xe6\x97\xa5\xe6\x9c\xac", false, "\xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const auto& [text, keep_lines, want] : cases) EXPECT_EQ(printable_text(text, keep_lines), want) << text;
}

}  // namespace
}  // namespace qx
