// The application commands against real files: .qxr bundles made by the
// packer, a launched stand-in for the runner (its arguments, standard
// streams and session), the opener and file manager through a recording
// platform, and path watching in temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/api/appcmd/app_desktop_commands.h"
#include "app/api/appcmd/desktop_platform.h"
#include "app/api/watch/path_watch.h"
#include "app/commands/ipc_pool.h"
#include "app/launch.h"
#include "bundle/pack.h"
#include "fakes.h"
#include "value/base64.h"
#include "vm/permissions.h"
#include "zip_fixture.h"

namespace qx {
namespace {

using test::Answer;
using test::CallLog;
using test::TempDir;

// Takes the place of the real desktop. Opener and reveal requests become text lines in `calls` and
// succeed unless `failure` is set. Child processes are reaped for real, on threads that the test
// or the destructor joins.
class RecordingPlatform final : public DesktopPlatform {
 public:
  Result<void, std::string> open_uri(const std::string& uri) override { return record("open_uri " + uri); }
  Result<void, std::string> open_path(const std::string& path) override { return record("open_path " + path); }
  Result<void, std::string> reveal_path(const std::string& path) override { return record("reveal " + path); }
  Result<std::string, std::string> documents_dir() override {
    if (!documents) return err(std::string("no such directory"));
    return *documents;
  }
  Result<std::string, std::string> executable_path() override { return executable; }
  // waitpid blocks until the child exits, so each child gets a thread of its own and the command
  // under test can answer while the child still runs.
  void reap_child(pid_t pid) override {
    reapers.emplace_back([this, pid] {
      int status = 0;
      // When the wait fails, reaped_status stays empty, which a test can tell apart from exit
      // status 0.
      if (::waitpid(pid, &status, 0) != pid) return;
      // Several children may end at once, each on its own thread, and they share one status slot.
      std::lock_guard lock(reaped_mutex);
      reaped_status = status;
    });
  }
  Result<void, std::string> record(std::string line) {
    // Recorded before the failure check, so a call that is made to fail still shows up in `calls`.
    calls.push_back(std::move(line));
    if (failure) return err(*failure);
    return {};
  }
  // The threads use the mutex and status below, so they are joined while those members still
  // exist. A test that joins one itself must also clear the vector, since joining a thread twice
  // throws.
  ~RecordingPlatform() override {
    for (auto& t : reapers) t.join();
  }
  std::vector<std::string> calls;
  // While set, the open and reveal calls return this text as their error.
  std::optional<std::string> failure;
  // Unset means that the lookup of the documents directory fails.
  std::optional<std::string> documents;
  std::string executable;
  std::vector<std::thread> reapers;
  std::mutex reaped_mutex;
  std::optional<int> reaped_status;  // read once the reapers are joined
};

// Runs application commands through the same dispatcher entry, invoke_handler, with a fake app, a
// fake window and the recording platform. The platform pointer is global, so it is installed for
// the life of one test and cleared before platform_ is destroyed.
class AppDesktopTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so the address of platform_ is valid here although
  // it is declared after state_.
  AppDesktopTest() : state_(setup_launch_plan(dir_.path()), false) { set_desktop_platform(&platform_); }
  ~AppDesktopTest() override { set_desktop_platform(nullptr); }

  // Parses the arguments, invokes the command as window "main" and blocks for its answer. The
  // answer is one line of text, "ok " plus the JSON result or "error " plus the message, which is
  // why callers cut three characters before parsing a result.
  std::string call(const std::string& command, const std::string& args_json) {
    auto args = json_parse(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    Answer answer;
    CommandCall c{command, IpcPayload::json(std::move(args).value()), std::make_shared<test::FakeWindow>("main", log_),
                  answer.responder()};
    EXPECT_TRUE(invoke_handler(env_, std::move(c)));
    return answer.wait().value_or("<no answer>");
  }
  // Returns a complete JSON string literal, quotes included, so paths can be spliced into
  // hand-written JSON without breaking it.
  static std::string quoted(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
  }

  // A packed project: app.json, a page and, with `icon`, an icon file.
  std::string packed_qxr(const std::string& name, const std::string& icon_bytes) {
    // The source directory is named after the bundle, so one test can pack several without their
    // files mixing.
    std::string project = dir_.file(name + "-src");
    ::mkdir(project.c_str(), 0755);
    // The name is spliced in twice: "viewer" gives the id "org.example.viewer" and the name
    // "viewer". The resources list names the three files written below.
    std::string app_json = R"({"app": {"id": "org.example.)" + name + R"(", "name": ")" + name +
                           R"(", "title": "T", "version": "2.0.1", "description": "D", "icon": "app.ico"},
                           "resources": ["app.json", "index.html", "app.ico"]})";
    test::write_file(project + "/app.json", app_json);
    test::write_file(project + "/index.html", "<p>hi</p>");
    test::write_file(project + "/app.ico", icon_bytes);
    auto config = load_app_json(project + "/app.json");
    EXPECT_TRUE(config.ok()) << config.error().display();
    auto packed = pack_qxr(project, *config);
    EXPECT_TRUE(packed.ok()) << packed.error().display();
    std::string path = dir_.file(name + ".qxr");
    test::write_file(path, packed->bytes);
    return path;
  }

  // Declared first because state_ is initialized from its path, and so destroyed last: platform_
  // joins its children while the directory they write to still exists.
  TempDir dir_;
  AppState state_;
  test::FakeApp app_;
  CallLog log_;
  RecordingPlatform platform_;
  PermissionSet permissions_ = PermissionSet::from_lists(std::nullopt, std::nullopt);
  std::atomic<uint64_t> denials_{0};
  // Declared last, since its initializer uses the members above and its callback reads
  // permissions_ and denials_ through `this`.
  CommandEnv env_{state_, app_, IpcPool::shared(), [this](unsigned c) { return permissions_.check(c, denials_); }};
};

TEST_F(AppDesktopTest, InfoReportsTheBundleThroughALink) {
  const std::string icon = "\x00\x00\x01\x00 icon bytes";
  std::string qxr = packed_qxr("viewer", icon);
  ASSERT_EQ(::symlink(qxr.c_str(), dir_.file("link.qxr").c_str()), 0);
  auto bytes = test::read_file(qxr);
  std::string answer = call("app_info", R"({"path": )" + quoted(dir_.file("link.qxr")) + "}");
  // Cuts the "ok " prefix. An error answer is not valid JSON after the cut, so the next assertion
  // stops the test and prints it.
  auto parsed = json_parse(answer.substr(3));
  ASSERT_TRUE(parsed.ok()) << answer;
  const JsonValue& info = *parsed;
  const char* fields[] = {"path", "id", "name", "title", "version", "description", "mode", "entry",
                          "icon", "icon_data_url", "format_version", "qx_version", "qx_min_version",
                          "file_count", "package_bytes", "uncompressed_bytes"};
  // Checked fatally before the loop, which indexes keys by position and would run past the end of
  // a shorter list. The loop then fixes the order of the fields as well as their names.
  ASSERT_EQ(info.keys().size(), 16u) << answer;
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(info.keys()[i], fields[i]);
  EXPECT_EQ(info.find("path")->as_string(), qxr) << "the link's target, canonical";
  EXPECT_EQ(info.find("id")->as_string(), "org.example.viewer");
  EXPECT_EQ(info.find("version")->as_string(), "2.0.1");
  EXPECT_EQ(info.find("description")->as_string(), "D");
  std::span<const uint8_t> icon_span(reinterpret_cast<const uint8_t*>(icon.data()), icon.size());
  EXPECT_EQ(info.find("icon_data_url")->as_string(),
            "data:image/x-icon;base64," + base64_encode(icon_span, Base64Engine::Standard));
  // app.json, index.html and app.ico.
  EXPECT_EQ(info.find("file_count")->as_uint(), 3u);
  // The size of the archive on disk, whereas uncompressed_bytes below is the total after
  // expansion.
  EXPECT_EQ(info.find("package_bytes")->as_uint(), bytes.size());
  auto reopened = read_qxr_file(qxr);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(info.find("uncompressed_bytes")->as_uint(), (*reopened)->expanded_size());
  // The page "<p>hi</p>" takes 9 bytes, and app.json adds to the total, so the comparison is
  // strict.
  EXPECT_GT((*reopened)->expanded_size(), 9u + icon.size());
}

// An icon that app.json names but the archive lacks is no error: the name is still reported and
// only the data URL is null.
TEST_F(AppDesktopTest, InfoOfABundleWithoutItsIconHasNoDataUrl) {
  auto entries = test::qxr_base(R"({"app": {"name": "NoIcon", "icon": "missing.ico"}})");
  entries.push_back(test::fixture_file("index.html", "<p>"));
  test::write_file(dir_.file("noicon.qxr"), test::make_zip(entries));
  std::string answer = call("app_info", R"({"path": )" + quoted(dir_.file("noicon.qxr")) + "}");
  EXPECT_NE(answer.find(R"("icon":"missing.ico","icon_data_url":null)"), std::string::npos) << answer;
}

TEST_F(AppDesktopTest, BadBundlePathsAndLaunchArguments) {
  test::write_file(dir_.file("a.zip"), "zip");
  // One byte over the limit for a single argument.
  std::string big(kMaxLaunchArgBytes + 1, 'x');
  std::string many = "[";
  // 257 entries, one more than allowed. The comma is put before each entry except the first.
  for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + "\"a\"";
  many += "]";
  struct Case {
    std::string command, args, answer;
  };
  // The first two cases also have an empty path yet expect the argument messages, which fixes the
  // order: arguments are checked before the path. A path of only spaces counts as empty.
  const Case cases[] = {
      {"app_run", R"({"path": "", "args": )" + many + "}", "error QXR launch arguments cannot exceed 256 entries"},
      {"app_run", R"({"path": "", "args": [")" + big + R"("]})", "error Each QXR launch argument cannot exceed 32768 bytes"},
      {"app_run", R"({"path": "  ", "args": []})", "error QXR path cannot be empty"},
      {"app_info", R"({"path": ""})", "error QXR path cannot be empty"},
      {"app_info", R"({"path": )" + quoted(dir_.file("none.qxr")) + "}",
       "error Read QXR path failed: No such file or directory (os error 2)"},
      {"app_info", R"({"path": )" + quoted(dir_.file("a.zip")) + "}",
       "error Bundle error: Application packages must use the .qxr extension: " + dir_.file("a.zip")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.args.substr(0, 80);
  // A started runner is handed to reap_child, so an empty list shows that the refused app_run
  // calls launched no process.
  EXPECT_TRUE(platform_.reapers.empty()) << "nothing was started";
}

TEST_F(AppDesktopTest, RunStartsTheRunnerDetachedAndReapsIt) {
  std::string qxr = packed_qxr("runme", "ico");
  // The stand-in for qx_app records what it was given and where its
  // streams and session are.
  std::string out = dir_.file("ran.txt");
  std::string script = dir_.file("fake_qx_app");
  // In the command substitution $$ is still the script's own pid, so readlink sees the script's
  // streams and not the substitution's pipe. They are read before the redirection below changes
  // stdout. Field 6 of /proc/PID/stat is the session id, equal to the pid only for a session
  // leader. If it differs, the group fails, mv is skipped and the script exits non-zero. The
  // script's name has no spaces, which would shift the fields.
  test::write_file(script, "#!/bin/sh\nstreams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                           "{ printf '%s\\n' \"$0\" \"$@\" \"$streams\"; set -- $(cat /proc/$$/stat);"
                           " [ \"$6\" = \"$$\" ] && echo leader; } > " +
                               out + ".tmp && mv " + out + ".tmp " + out + "\n");
  ::chmod(script.c_str(), 0755);
  platform_.executable = script;
  // The argument with a space and the empty one would be split or lost if the command line passed
  // through a shell.
  std::string answer = call("app_run", R"({"path": )" + quoted(qxr) + R"(, "args": ["a", "b c", ""]})");
  ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
  auto result = json_parse(answer.substr(3));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->keys(), (std::vector<std::string>{"pid", "path", "id"}));
  EXPECT_EQ(result->find("path")->as_string(), qxr);
  EXPECT_EQ(result->find("id")->as_string(), "org.example.runme");
  ASSERT_EQ(platform_.reapers.size(), 1u);
  // Joining waits for the script to exit, so its output file can be read below without polling.
  platform_.reapers[0].join();
  // Cleared because the platform's destructor joins whatever is left in the vector.
  platform_.reapers.clear();
  ASSERT_TRUE(platform_.reaped_status.has_value()) << "the runner was handed over for reaping";
  // A raw wait status of 0 means a normal exit with code 0.
  EXPECT_EQ(*platform_.reaped_status, 0);
  // Expected order: the script's own path, the run flag, the bundle path, "--", then one line per
  // argument. The blank line after "b c" is the empty argument. The three streams and the session
  // line follow.
  EXPECT_EQ(test::read_file(out), script + "\n--qx-runtime-run-qxr-v1\n" + qxr + "\n--\na\nb c\n\n/dev/null\n/dev/null\n/dev/null\nleader\n");
}

// 256 arguments of 32768 bytes together pass the kernel's limit on a new
// program's arguments (a quarter of the stack limit): each limit alone.
TEST_F(AppDesktopTest, RunAtEachLimitStarts) {
  std::string qxr = packed_qxr("limits", "ico");
  // A program that ignores its arguments and exits at once, since only the start matters here.
  platform_.executable = "/bin/true";
  std::string args = "[";
  // Exactly 256 entries, the largest count accepted.
  for (int i = 0; i < 256; ++i) args += std::string(i ? "," : "") + "\"a\"";
  args += "]";
  EXPECT_EQ(call("app_run", R"({"path": )" + quoted(qxr) + R"(, "args": )" + args + "}").substr(0, 3), "ok ");
  // One argument of exactly kMaxLaunchArgBytes, where the refusal test uses one byte more.
  std::string longest = R"([")" + std::string(kMaxLaunchArgBytes, 'y') + R"("])";
  EXPECT_EQ(call("app_run", R"({"path": )" + quoted(qxr) + R"(, "args": )" + longest + "}").substr(0, 3), "ok ");
  // A runner that does not exist must fail in the command's own answer, and not only later in a
  // child.
  platform_.executable = dir_.file("no-such-runner");
  EXPECT_EQ(call("app_run", R"({"path": )" + quoted(qxr) + R"(, "args": []})"),
            "error Launch QXR application failed: No such file or directory (os error 2)");
}

TEST_F(AppDesktopTest, OpenerCommandsCheckThenHandTheTextOn) {
  test::write_file(dir_.file("shown.txt"), "x");
  struct Case {
    std::string command, args, answer, platform_call;
  };
  // An empty platform_call means the command has to refuse before it reaches the platform. The
  // upper-case scheme passes the check and is handed on as typed. app_open_path does not test
  // whether the file exists, while app_reveal_path resolves the path first: "./shown.txt" arrives
  // without the "./", and a file that is gone is an error.
  const Case cases[] = {
      {"app_open_url", R"({"url": "HTTPS://example.com/x"})", "ok null", "open_uri HTTPS://example.com/x"},
      {"app_open_url", R"({"url": "http://a.test/?q=1#f"})", "ok null", "open_uri http://a.test/?q=1#f"},
      {"app_open_url", R"({"url": "ftp://example.com/"})", "error URL must start with http:// or https://", ""},
      {"app_open_url", R"({"url": "mailto:a@b.test"})", "error URL must start with http:// or https://", ""},
      {"app_open_url", R"({"url": "  "})", "error URL cannot be empty", ""},
      {"app_open_url", R"({"url": "http://[::1"})", "error Parse URL failed: unclosed IPv6 address", ""},
      {"app_open_path", R"({"path": "relative/missing"})", "ok null", "open_path relative/missing"},
      {"app_open_path", R"({"path": ""})", "error Path cannot be empty", ""},
      {"app_reveal_path", R"({"path": )" + quoted(dir_.file("./shown.txt")) + "}", "ok null",
       "reveal " + dir_.file("shown.txt")},
      {"app_reveal_path", R"({"path": )" + quoted(dir_.file("gone")) + "}",
       "error Reveal path failed: No such file or directory (os error 2)", ""},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the comparison below covers this call alone and would also notice
    // a second platform call.
    platform_.calls.clear();
    EXPECT_EQ(call(c.command, c.args), c.answer) << c.args;
    EXPECT_EQ(platform_.calls, c.platform_call.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{c.platform_call});
  }
  // From here each platform call fails, and the command must put its own prefix before the
  // platform's message.
  platform_.failure = "no handler";
  EXPECT_EQ(call("app_open_url", R"({"url": "https://x.test/"})"), "error Open URL failed: no handler");
  EXPECT_EQ(call("app_open_path", R"({"path": "/x"})"), "error Open path failed: no handler");
  EXPECT_EQ(call("app_reveal_path", R"({"path": )" + quoted(dir_.file("shown.txt")) + "}"),
            "error Reveal path failed: no handler");
}

TEST_F(AppDesktopTest, DocumentsDirectory) {
  // `documents` is still unset at this point, so the platform reports its error.
  EXPECT_EQ(call("app_documents_dir", "{}"), "error Read user Documents directory failed: no such directory");
  platform_.documents = dir_.path();
  EXPECT_EQ(call("app_documents_dir", "{}"), "ok " + quoted(dir_.path()));
}

// Path watching.

class PathWatchTest : public AppDesktopTest {
 protected:
  // The watch table is shared by the whole process, so watches left behind would count in the next
  // test. This runs before the base destructor, while call() and log_ still work, and drops all of
  // them by naming no watchId.
  ~PathWatchTest() override { call("app_unwatch_path", "{}"); }
  std::string watch(const std::string& id, const std::string& path, bool recursive) {
    return call("app_watch_path", R"({"watchId": )" + quoted(id) + R"(, "path": )" + quoted(path) +
                                      R"(, "recursive": )" + (recursive ? "true" : "false") + "}");
  }
  // Takes the table's mutex itself, so it must not be called by code that already holds it.
  size_t table_size() {
    std::lock_guard lock(path_watch_table().mutex);
    return path_watch_table().entries.size();
  }
  // Waits for the event line of one notification.
  bool saw(const std::string& id, const std::string& root, const std::string& kind,
           const std::vector<std::string>& paths) {
    // Builds the exact text of the event, with the keys in their fixed order, because the log is
    // compared line by line.
    std::string line = "event qx://app/watch_path {\"watch_id\":" + quoted(id) + ",\"root\":" + quoted(root) +
                       ",\"kind\":" + quoted(kind) + ",\"paths\":[";
    for (size_t i = 0; i < paths.size(); ++i) {
      if (i) line += ',';
      line += quoted(paths[i]);
    }
    line += "]}";
    // Each round waits for one entry more than were already seen, then searches the whole log
    // again. With 3 entries and no match, n becomes 3 and the loop waits for a fourth. Unrelated
    // events are therefore passed over, an event that already arrived is found at once, and the
    // result is false when no further entry comes in time.
    for (size_t n = 1;; ++n) {
      if (!log_.wait_for(n)) return false;
      auto entries = log_.entries();
      if (std::find(entries.begin(), entries.end(), line) != entries.end()) return true;
      n = entries.size();
    }
  }
};

TEST_F(PathWatchTest, ChangesReachTheWindowByKind) {
  std::string root = dir_.file("w");
  ::mkdir(root.c_str(), 0755);
  ASSERT_EQ(watch("docs-1", root, false), "ok null");
  // Each change waits for its event before the next one is made, so that the kinds cannot be
  // merged or overtaken.
  test::write_file(root + "/a.txt", "1");
  EXPECT_TRUE(saw("docs-1", root, "create", {root + "/a.txt"}));
  // Append mode neither creates nor truncates the existing file, and the temporary stream closes
  // at the end of the statement, so the bytes are on their way before the wait.
  std::ofstream(root + "/a.txt", std::ios::app) << "more";
  EXPECT_TRUE(saw("docs-1", root, "modify", {root + "/a.txt"}));
  ASSERT_EQ(::rename((root + "/a.txt").c_str(), (root + "/b.txt").c_str()), 0);
  // A rename within the watched directory is one event carrying both paths, the old one first.
  EXPECT_TRUE(saw("docs-1", root, "rename", {root + "/a.txt", root + "/b.txt"}));
  ::unlink((root + "/b.txt").c_str());
  EXPECT_TRUE(saw("docs-1", root, "remove", {root + "/b.txt"}));
}

// The payload is written by hand for speed: it must read as the JSON
// writer's text would, escapes and lossy UTF-8 included.
TEST(PathWatchPayload, WrittenAsTheJsonWriterWould) {
  struct Case {
    fswatch::EventKind kind;
    std::vector<std::string> paths;
    std::string expected_paths;
  } cases[] = {
      {fswatch::EventKind::Create, {"/t/a \"q\".txt"}, R"(["/t/a \"q\".txt"])"},
      {fswatch::EventKind::Rename, {"/t/old", "/t/new"}, R"(["/t/old","/t/new"])"},
      {fswatch::EventKind::Modify, {"/t/tab\there\x01"}, R"(["/t/tab\there\u0001"])"},
      {fswatch::EventKind::Remove, {"/t/back\\slash"}, R"(["/t/back/slash"])"},
      {fswatch::EventKind::Create, {"/t/bad\xff"}, "[\"/t/bad\xef\xbf\xbd\"]"},
      {fswatch::EventKind::Other, {}, "[]"},
  };
  for (const Case& c : cases) {
    // Built directly, without a watcher, so that names and kinds hard to provoke on a real file
    // system can be tested.
    fswatch::WatchEvent event{c.kind, c.paths};
    EXPECT_EQ(watch_path_payload("id-1", "/t", event),
              std::string(R"({"watch_id":"id-1","root":"/t","kind":")") +
                  std::string(fswatch::event_kind_name(c.kind)) + R"(","paths":)" + c.expected_paths + "}");
  }
}

TEST_F(PathWatchTest, RelativePathsAndRecursion) {
  ::mkdir(dir_.file("r").c_str(), 0755);
  ::mkdir(dir_.file("r/sub").c_str(), 0755);
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end for the tests that follow.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  EXPECT_EQ(watch("flat", "r", false), "ok null");
  // The trailing slash survives in the reported root, so the two watches on one directory have
  // roots ending in "r" and "r/".
  EXPECT_EQ(watch("deep", "r/", true), "ok null");
  // Written one level down, where only the recursive watch may report it.
  test::write_file(dir_.file("r/sub/x"), "1");
  // Relative to the directory the watch started in, made absolute.
  EXPECT_TRUE(saw("deep", dir_.file("r/"), "create", {dir_.file("r/sub/x")}));
  test::write_file(dir_.file("r/top"), "1");
  // Waiting for the flat watch's own later event gives a wrong report about sub/x time to arrive
  // before the log is searched for one.
  EXPECT_TRUE(saw("flat", dir_.file("r"), "create", {dir_.file("r/top")}));
  for (const std::string& line : log_.entries())
    EXPECT_FALSE(line.find("\"flat\"") != std::string::npos && line.find("sub/x") != std::string::npos) << line;
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(PathWatchTest, RefusalsComeInOrderAndChangeNothing) {
  test::write_file(dir_.file("file"), "x");
  ::mkdir(dir_.file("d").c_str(), 0755);
  ASSERT_EQ(::symlink(dir_.file("d").c_str(), dir_.file("link").c_str()), 0);
  const std::string id_message =
      "error watch_id may contain only letters, digits, hyphens, and underscores and cannot exceed 128 characters";
  struct Case {
    std::string id, path, answer;
  };
  // The first case is wrong twice, a dot in the identifier and a path that does not exist, and
  // expects the path message: the path is checked before the identifier. 129 characters is one
  // past the limit, and an empty identifier is refused with the same message as a bad character.
  const Case cases[] = {
      {"bad.id", dir_.file("missing"), "error Watch path does not exist"},
      {"ok", dir_.file("file"), "error Only directory paths can be watched"},
      {std::string(129, 'a'), dir_.file("d"), id_message},
      {"", dir_.file("d"), id_message},
      {"a.b", dir_.file("d"), id_message},
      {"a b", dir_.file("d"), id_message},
  };
  for (const Case& c : cases) EXPECT_EQ(watch(c.id, c.path, true), c.answer) << c.id;
  // A refused request must leave no entry behind, or it would use up part of the watcher limit.
  EXPECT_EQ(table_size(), 0u);
  // The longest identifier allowed, 128 characters.
  EXPECT_EQ(watch(std::string(128, 'A') , dir_.file("link"), false), "ok null") << "a link to a directory";
  EXPECT_EQ(table_size(), 1u);
}

TEST_F(PathWatchTest, SixtyFourAtMostReplacementsAllowedUnwatchOneOrAll) {
  ::mkdir(dir_.file("d").c_str(), 0755);
  // Fills the table with w0 to w63. All of them watch the same directory, so the limit counts
  // identifiers and not distinct paths.
  for (int i = 0; i < 64; ++i) {
    std::string id = "w";
    id += std::to_string(i);
    ASSERT_EQ(watch(id, dir_.path(), false), "ok null") << i;
  }
  EXPECT_EQ(watch("w64", dir_.path(), false), "error File watcher count cannot exceed 64");
  // The same identifier again replaces its entry, limit or not: the old
  // watcher is gone, the new one reports.
  EXPECT_EQ(watch("w3", dir_.file("d"), false), "ok null");
  EXPECT_EQ(table_size(), 64u);
  {
    // operator[] would insert an entry if w3 were absent, so the size is checked before this. The
    // scope releases the lock before the next command needs the table.
    std::lock_guard lock(path_watch_table().mutex);
    EXPECT_EQ(path_watch_table().entries["w3"].path, dir_.file("d"));
  }
  // Unwatching an unknown identifier succeeds and leaves the table as it was.
  EXPECT_EQ(call("app_unwatch_path", R"({"watchId": "not-there"})"), "ok null");
  EXPECT_EQ(table_size(), 64u);
  EXPECT_EQ(call("app_unwatch_path", R"({"watchId": "w0"})"), "ok null");
  EXPECT_EQ(table_size(), 63u);
  // A null identifier drops every remaining watch, 63 of them here.
  EXPECT_EQ(call("app_unwatch_path", R"({"watchId": null})"), "ok null");
  EXPECT_EQ(table_size(), 0u);
  // Emptying the table must also end the watcher threads, including the one replaced under w3, so
  // none with this name may remain.
  EXPECT_TRUE(test::threads_named_become("qx-fswatch", 0)) << test::threads_named("qx-fswatch");
}

}  // namespace
}  // namespace qx
