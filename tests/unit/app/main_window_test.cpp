/*
 * Checks when the main window is shown, where its profile directory goes, and how events and
 * dropped files reach the page. FakeWindow records the calls made by MainPageLoad, so the tests
 * can compare their order as well as their number. The profile tests create real directories under
 * a TempDir, describe the surroundings in a ProfileEnv, and check permissions along with paths.
 * The event test collects the generated script instead of running it.
 */
#include "app/main_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "zip_fixture.h"

namespace qx {
namespace {

using test::TempDir;

// The list grows over the whole life of the object, so each comparison covers everything since its
// creation. A failing set_decorations is still recorded, because the call is noted before the
// error is returned.
struct FakeWindow : WindowOps {
  std::vector<std::string> calls;
  bool fail_decorations = false;
  AppResult<void> show() override {
    calls.push_back("show");
    return {};
  }
  AppResult<void> set_decorations(bool on) override {
    calls.push_back(on ? "decorations on" : "decorations off");
    if (fail_decorations) return err(AppError::webview("no"));
    return {};
  }
  AppResult<void> set_shadow(bool on) override {
    calls.push_back(on ? "shadow on" : "shadow off");
    return {};
  }
};

TEST(MainPageLoad, ShowsAtTheRightLoadOnce) {
  struct Case {
    bool transparent, hide_titlebar;
    std::vector<std::string> after_start, after_finish;
  };
  // An opaque window is shown as soon as loading starts and again after its border is set. A
  // transparent one stays hidden until the load finishes and gets no shadow. hide_titlebar turns
  // off the decorations and leaves the shadow on.
  const Case cases[] = {
      {false, false, {"show"}, {"show", "decorations on", "shadow on", "show"}},
      {true, false, {}, {"decorations on", "shadow off", "show"}},
      {false, true, {"show"}, {"show", "decorations off", "shadow on", "show"}},
  };
  for (const Case& c : cases) {
    WindowConfig config;
    config.transparent = c.transparent;
    config.hide_titlebar = c.hide_titlebar;
    MainPageLoad load = MainPageLoad::for_window(config);
    FakeWindow w;
    load.load_started(w);
    EXPECT_EQ(w.calls, c.after_start);
    load.load_finished(w);
    EXPECT_EQ(w.calls, c.after_finish);
    // A reload or a navigation changes nothing.
    load.load_started(w);
    load.load_finished(w);
    EXPECT_EQ(w.calls, c.after_finish);
  }
}

TEST(MainPageLoad, AFailedStepDoesNotStopTheNext) {
  // load_finished is called without load_started before it, so the first "show" is absent. The
  // border error goes to stderr, and the window must still appear.
  MainPageLoad load(true, true, true);
  FakeWindow w;
  w.fail_decorations = true;
  testing::internal::CaptureStderr();
  load.load_finished(w);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.calls, (std::vector<std::string>{"decorations on", "shadow on", "show"}));
  EXPECT_EQ(err, "Failed to apply main window border configuration: WebView error: no\n");
}

TEST(SanitizeProfileSegment, Table) {
  // Outer spaces and dots are trimmed first, then each forbidden or control character becomes one
  // underscore: "  ..My:App?..  " becomes "My:App?" and then "My_App_". U+0085 takes two bytes but
  // gives one underscore. If nothing is left, the name is "app".
  const std::pair<const char*, const char*> cases[] = {
      {"  ..My:App?..  ", "My_App_"},
      {"a<b>c\"d/e\\f|g*h", "a_b_c_d_e_f_g_h"},
      {"tab\there\x7f", "tab_here_"},
      {"c1\xc2\x85x", "c1_x"},
      {"Größe 应用", "Größe 应用"},
      {" . . ", "app"},
      {"", "app"},
      {"in.side dots", "in.side dots"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(sanitize_profile_segment(in), out) << in;
}

// Drops the file type bits and keeps the permissions with the setuid, setgid and sticky bits.
// lstat reports on a link itself, not on its target.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PrepareProfileDir, ByStorage) {
  TempDir tmp;
  ProfileEnv env;
  env.temp_dir = tmp.file("tmp");
  ::mkdir(env.temp_dir.c_str(), 0755);
  env.xdg_data_home = tmp.file("data");
  env.home = tmp.path();
  env.pid = 42;
  // A fixed process id and time make the private directory's name predictable.
  env.nanos = "1700000000000000000";
  AppJson config;
  config.app.id = "com.example.x";
  config.app.name = "  ..My:App?..  ";
  config.app.id_generated = true;

  config.app.storage = "private";
  auto priv = prepare_profile_dir(config, env, 0);
  ASSERT_TRUE(priv.ok()) << priv.error().display();
  // The name joins the sanitized app name, process id, time and the number passed as last
  // argument, which keeps profiles from colliding.
  EXPECT_EQ(*priv.value(), env.temp_dir + "/qx_app_private_profiles/My_App_-42-1700000000000000000-0");
  EXPECT_EQ(mode_of(env.temp_dir + "/qx_app_private_profiles"), 0700u);
  EXPECT_EQ(mode_of(*priv.value()), 0700u);

  config.app.storage = "global";
  auto global = prepare_profile_dir(config, env, 1);
  ASSERT_TRUE(global.ok());
  EXPECT_FALSE(global.value().has_value());

  // Storage "app" has a lasting place named after the app id, with no process id or time in it, so
  // later runs find the same profile.
  config.app.storage = "app";
  config.app.id_generated = false;
  auto app = prepare_profile_dir(config, env, 2);
  ASSERT_TRUE(app.ok()) << app.error().display();
  EXPECT_EQ(*app.value(), tmp.file("data") + "/org.qxvane.app/profiles/com.example.x");
  EXPECT_EQ(mode_of(*app.value()), 0700u);

  // Without XDG_DATA_HOME the base is .local/share under the home directory; without either, the
  // call fails.
  env.xdg_data_home.reset();
  auto from_home = prepare_profile_dir(config, env, 3);
  ASSERT_TRUE(from_home.ok());
  EXPECT_EQ(*from_home.value(), tmp.path() + "/.local/share/org.qxvane.app/profiles/com.example.x");

  env.home.reset();
  auto none = prepare_profile_dir(config, env, 4);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display().rfind("Configuration error: Failed to resolve application data directory: ", 0),
            0u);
}

TEST(PrepareProfileDir, ThePrivateRootMustBeOurOwnDirectory) {
  TempDir tmp;
  ProfileEnv env;
  env.temp_dir = tmp.path();
  env.nanos = "1";
  AppJson config;
  config.app.storage = "private";
  // A link planted where the shared root goes is refused, not followed.
  std::filesystem::create_directory(tmp.file("elsewhere"));
  std::filesystem::create_directory_symlink(tmp.file("elsewhere"), tmp.file("qx_app_private_profiles"));
  EXPECT_FALSE(prepare_profile_dir(config, env, 0).ok());
  // Nothing may have been created through the link before the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.file("elsewhere")));
  // A root left open to others is narrowed.
  std::filesystem::remove(tmp.file("qx_app_private_profiles"));
  ::mkdir(tmp.file("qx_app_private_profiles").c_str(), 0777);
  ::chmod(tmp.file("qx_app_private_profiles").c_str(), 0777);
  // The chmod above is needed because the umask may cut the mode given to mkdir. The existing root
  // is reused, and its mode goes from 0777 to 0700.
  ASSERT_TRUE(prepare_profile_dir(config, env, 0).ok());
  EXPECT_EQ(mode_of(tmp.file("qx_app_private_profiles")), 0700u);
}

TEST(PageEvents, ScriptAndDropPayload) {
  struct Sink : EventSink {
    std::vector<std::pair<std::string, std::string>> sent;
    void send_page_event(const std::string& label, std::string script) override { sent.emplace_back(label, script); }
  } sink;
  // Quotes in a path must be escaped, or they would end the string inside the script. Other UTF-8
  // text passes unchanged.
  dispatch_page_event(sink, "main", "qx://drag/files", drag_files_payload({"/a \"b\"", "/c/\xe4\xb8\xad"}));
  dispatch_page_event(sink, "main", "x", "");  // a payload that could not be written
  // Two events were dispatched, but the one with an empty payload is dropped, since it would
  // produce a broken script.
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0].first, "main");
  EXPECT_EQ(sink.sent[0].second,
            "window.dispatchEvent(new CustomEvent(\"qx://drag/files\", { detail: "
            "{\"paths\":[\"/a \\\"b\\\"\",\"/c/\xe4\xb8\xad\"]} }));");
}

TEST(CollectDropPaths, AbsoluteInOrder) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  // The relative path is joined to the working directory and the empty one is skipped, so three
  // inputs give two results.
  auto paths = collect_drop_paths({"/x/y", "rel/z", ""});
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/x/y");
  EXPECT_EQ(paths[1], std::string(buf) + "/rel/z");
}

}  // namespace
}  // namespace qx
