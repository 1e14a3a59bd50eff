// Project creation from the setup page in a temporary working directory:
// the refusals (each writing nothing), the files of each mode and the
// app.json they describe; the restart with a stand-in for the process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/commands/ipc_json.h"
#include "app/commands/ipc_pool.h"
#include "app/commands/project/project_commands.h"
#include "app/commands/project/starter_files.h"
#include "app/launch.h"
#include "fakes.h"
#include "vm/permissions.h"
#include "zip_fixture.h"

namespace qx {
namespace {

using test::Answer;
using test::TempDir;

// The fifteen keys with `overrides` (a JSON object's members) in place.
std::string input_json(std::string_view overrides = {}) {
  const std::string base = R"({"appName": "My App", "title": "Hello", "version": "1.2.0", "mode": "static",
    "entry": "ignored.html", "watch": true, "devtools": false, "console": true, "width": 640, "height": 480,
    "resizable": false, "fullscreen": false, "hideTitlebar": true, "transparent": true, "alwaysOnTop": true})";
  auto doc = json_parse(base);
  // The members are wrapped in braces to make them a document: "width": 0 becomes {"width": 0},
  // and no overrides gives {}.
  std::string wrapped = "{";
  wrapped.append(overrides);
  wrapped += '}';
  auto changes = json_parse(wrapped);
  EXPECT_TRUE(doc.ok() && changes.ok()) << overrides;
  // Values are swapped in place, so the base's key order is kept. A key that the base lacks is
  // silently dropped, so a misspelt override leaves the base value and the test runs on the
  // unchanged input.
  for (size_t i = 0; i < changes->size(); ++i)
    for (size_t k = 0; k < doc->size(); ++k)
      if (doc->keys()[k] == changes->keys()[i]) doc->items()[k] = std::move(changes->items()[i]);
  return json_value_text(*doc);
}

// Sorted because directory iteration has no fixed order. Subdirectories are listed as entries of
// their own, next to the files in them.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sends project_create through the dispatcher against a setup plan for an empty temporary
// directory. dir_ stands before state_ because the plan is built from its path.
class ProjectTest : public ::testing::Test {
 protected:
  ProjectTest() : state_(setup_launch_plan(dir_.path()), false) {}

  // The input is pasted in as JSON text, so a test can also send a wrong shape such as a bare
  // number. Another state may be passed to create in a different directory; the permissions, the
  // application and the log stay the fixture's own.
  std::string create(const std::string& input, AppState* state = nullptr) {
    auto args = json_parse("{\"input\": " + input + "}");
    EXPECT_TRUE(args.ok()) << input;
    Answer answer;
    CommandCall c{"project_create", IpcPayload::json(std::move(args).value()),
                  std::make_shared<test::FakeWindow>("main", log_), answer.responder()};
    // Capabilities are checked against a real PermissionSet here, with denials counted in
    // denials_.
    CommandEnv env{state ? *state : state_, app_, IpcPool::shared(),
                   [this](unsigned cap) { return permissions_.check(cap, denials_); }};
    EXPECT_TRUE(invoke_handler(env, std::move(c)));
    return answer.wait().value_or("<no answer>");
  }
  // A refused creation is still an answered call: it starts with "ok" and carries error true with
  // null data. Only calls rejected outright start with "error". The message is escaped as a JSON
  // string, so paths and quotes compare exactly.
  static std::string failure(std::string_view message) {
    std::string out = R"(ok {"data":null,"error":true,"message":)";
    append_json_string(out, message);
    return out + "}";
  }

  TempDir dir_;
  AppState state_;
  test::FakeApp app_;
  test::CallLog log_;
  PermissionSet permissions_ = PermissionSet::from_lists(std::nullopt, std::nullopt);
  std::atomic<uint64_t> denials_{0};
};

TEST_F(ProjectTest, StaticCreationWritesThreeFilesAndALoadableAppJson) {
  EXPECT_EQ(create(input_json()), R"(ok {"data":{"files":["app.json","main.qx","index.html"]},"error":false,"message":"Created successfully"})");
  std::string text = test::read_file(dir_.file("app.json"));
  EXPECT_NE(text.back(), '\n');
  // The 24 characters, counting both line breaks, pin the two-space indentation and the id as the
  // first member.
  EXPECT_EQ(text.substr(0, 24), "{\n  \"app\": {\n    \"id\": \"");
  auto config = AppJson::parse(text);
  ASSERT_TRUE(config.ok()) << config.error().display() << "\n" << text;
  // The input carries no id, so it must be the one derived from the application name.
  EXPECT_EQ(config->app.id, default_app_id("My App"));
  EXPECT_EQ(config->app.name, "My App");
  EXPECT_EQ(config->app.entry, "index.html") << "static mode ignores the sent entry";
  EXPECT_EQ(config->app.version, "1.2.0");
  EXPECT_EQ(config->window.width, 640u);
  EXPECT_TRUE(config->window.transparent && config->window.hide_titlebar && config->window.always_on_top);
  EXPECT_FALSE(config->window.resizable);
  EXPECT_FALSE(config->dev.devtools);
  // The input has no delay either; 500 is what the parsed configuration ends up with.
  EXPECT_EQ(config->dev.delay, 500u);
  // The order differs from the answer above, which names main.qx before index.html; both lists are
  // compared in order.
  EXPECT_EQ(config->resources, (std::vector<std::string>{"app.json", "index.html", "main.qx"}));
  EXPECT_EQ(test::read_file(dir_.file("main.qx")), starter_main_qx());
  // The sizes pin the starter texts byte for byte in length, so an edit to one of them needs its
  // number changed here too.
  EXPECT_EQ(starter_main_qx().size(), 250u);
  EXPECT_EQ(starter_index_html().size(), 1419u);
  EXPECT_EQ(starter_server_qx().size(), 251u);
  EXPECT_EQ(starter_www_main_qx().size(), 1432u);
  EXPECT_EQ(test::read_file(dir_.file("index.html")), starter_index_html());
  // A second attempt finds the first one's files.
  EXPECT_EQ(create(input_json()),
            failure("Configuration error: app.json already exists in the current directory: " + dir_.file("app.json")));
}

TEST_F(ProjectTest, ServerAndRemoteModes) {
  // The mode is trimmed before it is matched, so " server " is accepted, and a blank entry is
  // replaced by the local default address checked below.
  EXPECT_EQ(create(input_json(R"("mode": " server ", "entry": " ", "transparent": false)")),
            R"(ok {"data":{"files":["app.json","main.qx","server.qx","www/main.qx"]},"error":false,"message":"Created successfully"})");
  auto config = load_app_json(dir_.file("app.json"));
  ASSERT_TRUE(config.ok()) << config.error().display();
  EXPECT_EQ(config->app.mode, "server");
  EXPECT_EQ(config->app.entry, "http://127.0.0.1:18280");
  EXPECT_EQ(config->resources, (std::vector<std::string>{"app.json", "server.qx", "main.qx", "www/**"}));
  const std::string page = test::read_file(dir_.file("www/main.qx"));
  EXPECT_EQ(page, starter_www_main_qx());
  EXPECT_EQ(page.substr(0, 7), "print `");
  EXPECT_NE(page.find("<title>QX Server App</title>"), std::string::npos);
  EXPECT_NE(page.find("name: \"QX Server App\""), std::string::npos);
  EXPECT_EQ(page.find("QX Desktop App"), std::string::npos);
  EXPECT_EQ(page.find("${"), std::string::npos);
  // A second directory is needed because the first now holds an app.json, which would stop another
  // creation.
  TempDir other;
  AppState remote_state(setup_launch_plan(other.path()), false);
  EXPECT_EQ(create(input_json(R"("mode": "remote", "entry": "https://app.example.org/start")"), &remote_state),
            R"(ok {"data":{"files":["app.json","main.qx"]},"error":false,"message":"Created successfully"})");
  auto remote = load_app_json(other.file("app.json"));
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(remote->app.entry, "https://app.example.org/start");
}

TEST_F(ProjectTest, RefusalsWriteNothing) {
  struct Case {
    std::string overrides, message;
  };
  // The base input is valid, so the override alone causes the refusal. "Server" fails because the
  // mode is matched with case. 32768 is one above the largest size allowed. Dropping hideTitlebar
  // is refused because the base input asks for a transparent window.
  const Case cases[] = {
      {R"("mode": "Server")", "Configuration error: Run mode must be static, server, or remote; received: Server"},
      {R"("appName": "  ")", "Configuration error: Application name cannot be empty"},
      {R"("appName": "a/b")", "Configuration error: Application name must be a file name and cannot contain a path: a/b"},
      {R"("appName": "/abs")", "Configuration error: Application name must be a file name and cannot contain a path: /abs"},
      {R"("appName": "a:b")",
       "Configuration error: Application name contains characters that are invalid in Windows file names: a:b"},
      {R"("title": "")", "Configuration error: Window title cannot be empty"},
      {R"("version": " ")", "Configuration error: Application version cannot be empty"},
      {R"("mode": "remote", "entry": "ftp://x.test/")",
       "Configuration error: remote mode entry must begin with http:// or https://"},
      {R"("mode": "server", "entry": "http://[::1")",
       "Configuration error: Invalid server entry URL: unclosed IPv6 address"},
      {R"("width": 0)", "Configuration error: Window width and height must be greater than 0"},
      {R"("height": 32768)", "Configuration error: Window width and height must be at most 32767"},
      {R"("hideTitlebar": false)", "Configuration error: Transparent windows must hide the system title bar"},
  };
  // The cases share one directory, so the single listing after the loop shows that none of them
  // left a file behind.
  for (const Case& c : cases) EXPECT_EQ(create(input_json(c.overrides)), failure(c.message)) << c.overrides;
  EXPECT_TRUE(listing(dir_.path()).empty());
  // An existing www/main.qx stops a server creation before app.json is written.
  ::mkdir(dir_.file("www").c_str(), 0755);
  test::write_file(dir_.file("www/main.qx"), "keep");
  EXPECT_EQ(create(input_json(R"("mode": "server", "entry": "", "transparent": false)")),
            failure("Configuration error: Target file already exists; creation stopped to avoid overwriting it: " +
                    dir_.file("www/main.qx")));
  // The directory and its old file are all that is left: app.json, main.qx and server.qx were not
  // written first and then abandoned.
  EXPECT_EQ(listing(dir_.path()), (std::vector<std::string>{dir_.file("www"), dir_.file("www/main.qx")}));
  EXPECT_EQ(test::read_file(dir_.file("www/main.qx")), "keep");
}

TEST_F(ProjectTest, OnlyTheSetupPageCreates) {
  TempDir project;
  test::write_file(project.file("index.html"), "<p>");
  // This plan is built directly for a project directory instead of by setup_launch_plan, and that
  // is what makes the command refuse.
  AppState running(LaunchPlan(Vfs(DirectorySource{project.path()}), project.path(), AppJson{},
                              ResourceOrigin::DevelopmentDirectory),
                   true);
  // The input would be accepted on the setup page, so the state alone decides. The refusal has the
  // usual answer shape but no "Configuration error" prefix.
  EXPECT_EQ(create(input_json(), &running),
            R"(ok {"data":null,"error":true,"message":"The project creation command is only available on the setup page"})");
  EXPECT_EQ(listing(project.path()), (std::vector<std::string>{project.file("index.html")}));
}

TEST_F(ProjectTest, ArgumentErrorsRejectTheCall) {
  // Arguments that do not decode reject the call itself, so the text starts with "error" and not
  // with the JSON answer that refused values get.
  EXPECT_EQ(create(R"({"title": "x"})"),
            "error invalid args `input` for command `project_create`: missing field `appName`");
  EXPECT_EQ(create(input_json(R"("width": -1)")),
            "error invalid args `input` for command `project_create`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(create("5"),
            "error invalid args `input` for command `project_create`: invalid type: integer `5`, expected struct "
            "CreateProjectInput");
  // The array form, fields in order.
  EXPECT_EQ(create(R"(["N", "T", "1", "remote", "", true, true, false, 9, 9, true, false, false, false, false])"),
            R"(ok {"data":{"files":["app.json","main.qx"]},"error":false,"message":"Created successfully"})");
  // That the creation succeeded also shows that the rejected calls before it left no app.json. By
  // position the fourth element is the mode and the fifth the entry; the empty entry in remote
  // mode becomes the default address.
  auto config = load_app_json(dir_.file("app.json"));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->app.entry, "https://example.com/");
}

TEST_F(ProjectTest, RestartOutsideADesktopRunIsRefused) {
  // This goes through the dispatcher with the fake application, so there is no running shell to
  // restart. The refusal is a plain error, not an answer with error true.
  Answer answer;
  CommandCall c{"project_restart", IpcPayload::json(JsonValue::make_object()),
                std::make_shared<test::FakeWindow>("main", log_), answer.responder()};
  CommandEnv env{state_, app_, IpcPool::shared(), [this](unsigned cap) { return permissions_.check(cap, denials_); }};
  ASSERT_TRUE(invoke_handler(env, std::move(c)));
  EXPECT_EQ(answer.wait(), "error I/O error: the desktop shell is not running");
}

TEST(ProjectRestart, SpawnsRemovesTheRunsCopiesAndExits) {
  TempDir dir;
  // The first two directories are handed to the plan below. "kept" belongs to nobody and shows
  // that the restart removes what the plan holds, not whatever lies beside it.
  for (const char* d : {"/qx-app-server-1", "/qx-app-vm-1", "/kept"}) ::mkdir((dir.path() + d).c_str(), 0700);
  test::write_file(dir.file("qx-app-vm-1/main.qx"), "x");
  AppState state(setup_launch_plan(dir.path()), false);
  {
    // The inner block ends the lock on the plan before project_restart is called with the same
    // state.
    auto plan = state.plan.lock();
    (*plan)->local_service = LocalService{std::nullopt, std::make_shared<TempDirGuard>(dir.file("qx-app-server-1"))};
    (*plan)->app_vm_dir = std::make_shared<TempDirGuard>(dir.file("qx-app-vm-1"));
  }
  std::vector<std::string> log;
  RestartHost host;
  host.executable_path = [] { return Result<std::string, std::string>(std::string("/opt/qx_app")); };
  host.current_dir = [&] { return Result<std::string, std::string>(dir.path()); };
  // Captured by reference, so changing it later turns the same host from failing to succeeding.
  bool fail_spawn = true;
  host.spawn_detached = [&](const std::string& p, const std::string& d) -> Result<void, std::string> {
    log.push_back("spawn " + p + " in " + d);
    if (fail_spawn) return err(std::string("I/O error: No such file or directory (os error 2)"));
    return {};
  };
  // Only records the status and returns, so project_restart comes back to the test and its effects
  // can be examined.
  host.exit_now = [&](int status) { log.push_back("exit " + std::to_string(status)); };
  // When the spawn fails its error is returned, the log holds no exit, and the copies stay, so the
  // current run can go on.
  EXPECT_EQ(project_restart(state, host), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(log, (std::vector<std::string>{"spawn /opt/qx_app in " + dir.path()}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("qx-app-vm-1/main.qx"))) << "a failed restart changes nothing";
  log.clear();
  fail_spawn = false;
  project_restart(state, host);
  // The order matters: the new process is started first, and the exit follows only once that has
  // succeeded.
  EXPECT_EQ(log, (std::vector<std::string>{"spawn /opt/qx_app in " + dir.path(), "exit 0"}));
  // state is still alive here, so the directories were removed by the restart and not by the
  // state's destruction at the end of the test.
  EXPECT_FALSE(std::filesystem::exists(dir.file("qx-app-server-1")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("qx-app-vm-1")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("kept")));
}

}  // namespace
}  // namespace qx
