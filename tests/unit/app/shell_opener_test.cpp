// The shell module's opener, file manager and documents directory, with
// stand-ins in a test HOME: a .desktop handler chosen by mimeapps.list that
// appends its argument to a file, user-dirs.dirs, and FileManager1 on the
// session bus mocked by python3-dbusmock (and then absent). Run under
// dbus-run-session; GLib reads the environment once, at its first use, so
// the test home is set up before the module is loaded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/desktop_shell.h"
#include "zip_fixture.h"

// posix_spawn takes the child's environment as an explicit array. Passing this one gives the mock
// the test process's own variables, the session bus address among them.
extern char** environ;

namespace qx {
namespace {

using test::TempDir;

// Set by SetUp and deleted by TearDown, so helpers that dereference it, such as log_path(), may
// run only while tests run.
TempDir* g_home = nullptr;

std::string log_path() { return g_home->file("opened.log"); }

class TestHome : public ::testing::Environment {
 public:
  void SetUp() override {
    g_home = new TempDir;
    const std::string h = g_home->path();
    // Parents come before their children, because mkdir creates one level at a time.
    for (const char* d : {"/.config", "/.local", "/.local/share", "/.local/share/applications", "/Docs", "/dir", "/shown"})
      ::mkdir((h + d).c_str(), 0755);
    const std::string recorder = h + "/record.sh";
    // The script appends, so lines from earlier launches stay in the log, and printf with '%s\n'
    // writes the argument without interpreting it.
    test::write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + log_path() + "\n");
    ::chmod(recorder.c_str(), 0755);
    test::write_file(h + "/.local/share/applications/qx-recorder.desktop",
                     "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder +
                         " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;text/plain;\n"
                         "NoDisplay=true\n");
    test::write_file(h + "/.config/mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/http=qx-recorder.desktop\n"
                     "x-scheme-handler/https=qx-recorder.desktop\ninode/directory=qx-recorder.desktop\n"
                     "text/plain=qx-recorder.desktop\n");
    // $HOME stays literal in this file and is expanded by whoever reads it, so HOME must already
    // point at the test home by then.
    test::write_file(h + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    test::write_file(h + "/shown/note.txt", "x");
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  void TearDown() override {
    delete g_home;
    g_home = nullptr;
  }
};
// Registered during static initialization, and googletest takes ownership of the object. SetUp
// runs later, inside RUN_ALL_TESTS and ahead of the first test.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHome);

// A failed load is recorded here as a non-fatal failure and null is returned, so each caller has
// to stop with ASSERT_NE before using the table.
const QxShellApi* shell_api() {
  auto api = load_desktop_shell();
  EXPECT_TRUE(api.ok()) << (api.ok() ? "" : api.error().display());
  return api.ok() ? api.value() : nullptr;
}

// Waits (generously) until the handler has written `line`.
bool handler_got(const std::string& line) {
  // 6000 rounds of 20 ms allow at least 120 seconds. The handler is a separate process, so the
  // opener can return before the line is written.
  for (int i = 0; i < 6000; ++i) {
    // The log does not exist until the handler's first run, so its absence counts as empty text.
    std::string text = ::access(log_path().c_str(), F_OK) == 0 ? test::read_file(log_path()) : "";
    // The newline demands a finished line: a search for "/dir" does not match a line ending in
    // "/dir2".
    if (text.find(line + "\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Plain concatenation without percent-encoding, so it suits only paths whose characters need no
// escaping.
std::string file_uri(const std::string& path) { return "file://" + path; }

TEST(ShellOpener, TheDefaultHandlerGetsTheTextUnchanged) {
  const QxShellApi* api = shell_api();
  ASSERT_NE(api, nullptr);
  char e[512] = {};
  ASSERT_EQ(api->open_uri("HTTPS://example.com/x", e, sizeof e), 0) << e;
  EXPECT_TRUE(handler_got("HTTPS://example.com/x"));
  ASSERT_EQ(api->open_path((g_home->path() + "/dir").c_str(), e, sizeof e), 0) << e;
  // GIO hands a local file to a %u handler as its path.
  EXPECT_TRUE(handler_got(g_home->path() + "/dir"));
  EXPECT_NE(api->open_path((g_home->path() + "/missing.txt").c_str(), e, sizeof e), 0);
  EXPECT_NE(std::string(e), "") << "the opener's own message";
}

TEST(ShellOpener, DocumentsDirectoryFromUserDirs) {
  const QxShellApi* api = shell_api();
  ASSERT_NE(api, nullptr);
  char out[4096] = {}, e[512] = {};
  ASSERT_EQ(api->documents_dir(out, sizeof out, e, sizeof e), 0) << e;
  EXPECT_EQ(std::string(out), g_home->path() + "/Docs");
}

// The mocked file manager: started and stopped by its pid.
class MockFileManager {
 public:
  MockFileManager() {
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--session",
                                     "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                     "org.freedesktop.FileManager1"};
    // posix_spawn wants a null-terminated array of mutable pointers. These point into the strings
    // of argv, which must stay alive and unchanged until the spawn returns.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // A failed spawn leaves -1, which the test's check on pid() catches and stop() ignores.
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~MockFileManager() { stop(); }
  // Can be called twice: resetting the pid keeps the destructor from signalling a number that may
  // by then belong to another process. The guard also matters because kill(-1) would address every
  // process it may signal. Waiting for the exit means the bus connection is closed on return.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The spawn returns before the mock has claimed its bus name, so this asks the bus daemon
  // itself, up to 3000 times 20 ms apart, whether the name has an owner.
  bool ready() {
    for (int i = 0; i < 3000; ++i) {
      if (gdbus("call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                "org.freedesktop.DBus.NameHasOwner org.freedesktop.FileManager1")
              .out.find("true") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Standard error is merged into the output, so a failing call's message appears in the assertion
  // text.
  test::Ran gdbus(const std::string& args) { return test::run_shell("gdbus " + args + " 2>&1"); }
  // The argument is glued onto the interface prefix, so it must begin with the bare method name.
  // The rest is parsed by the shell, hence the quotes in the callers.
  test::Ran mock(const std::string& method_and_args) {
    return gdbus("call --session --dest org.freedesktop.FileManager1 --object-path /org/freedesktop/FileManager1 "
                 "--method org.freedesktop.DBus.Mock." +
                 method_and_args);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(ShellOpener, RevealAsksTheFileManagerElseOpensTheFolder) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
  const QxShellApi* api = shell_api();
  ASSERT_NE(api, nullptr);
  const std::string note = g_home->path() + "/shown/note.txt";
  char e[512] = {};
  {
    MockFileManager fm;
    ASSERT_GT(fm.pid(), 0);
    ASSERT_TRUE(fm.ready());
    // The signature 'ass' reads as an array of strings followed by one string: the URIs and a
    // startup id. The two empty arguments mean no return value and no code to run.
    auto added = fm.mock("AddMethod org.freedesktop.FileManager1 ShowItems 'ass' '' ''");
    ASSERT_EQ(added.status, 0) << added.out;
    ASSERT_EQ(api->reveal_path(note.c_str(), e, sizeof e), 0) << e;
    auto calls = fm.mock("GetCalls");
    EXPECT_NE(calls.out.find("ShowItems"), std::string::npos) << calls.out;
    EXPECT_NE(calls.out.find(file_uri(note)), std::string::npos) << calls.out;
    // Stopped before the second reveal, which has to find the name without an owner.
    fm.stop();
  }
  // No file manager on the bus: the parent folder goes to its handler.
  ASSERT_EQ(api->reveal_path(note.c_str(), e, sizeof e), 0) << e;
  EXPECT_TRUE(handler_got(g_home->path() + "/shown"));
}

}  // namespace
}  // namespace qx
