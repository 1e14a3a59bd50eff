// The tray commands over a fake facility and a fake image decoder: the menu
// item rules, the icon's paths, the held and not-held states, native
// handling of the default tray's clicks.
#include <gtest/gtest.h>

#include <fstream>

#include "app/api/window/tray.h"
#include "window_fixture.h"

namespace qx {
namespace {

// Stands in for the platform's tray. A call is written to calls before failing is looked at, so an
// operation that is refused still shows in the list the tests compare.
class FakeTray final : public TrayOps {
 public:
  // The text carries the icon's width, the tooltip and the number of menu items, with " native"
  // added when that flag is set. A plain tray with a 3-byte picture, tooltip T and no menu gives
  // "create 3 T 0".
  Result<void, std::string> create(const IconImage& icon, const std::string& tooltip, const TrayMenu& menu,
                                   bool native) override {
    calls.push_back("create " + std::to_string(icon.width) + " " + tooltip + " " + std::to_string(menu.size()) +
                    (native ? " native" : ""));
    // The parameter hides the member of the same name, so the this-> is needed here.
    this->menu = menu;
    return fail("create");
  }
  Result<void, std::string> set_icon(const IconImage& icon) override {
    calls.push_back("icon " + std::to_string(icon.width));
    return fail("icon");
  }
  Result<void, std::string> set_tooltip(const std::string& text) override {
    calls.push_back("tooltip " + text);
    return fail("tooltip");
  }
  Result<void, std::string> set_menu(const TrayMenu& m) override {
    calls.push_back("menu " + std::to_string(m.size()));
    // The menu is stored even when the call is then refused.
    menu = m;
    return fail("menu");
  }
  // There is no result to return, so removal cannot be made to fail; it is recorded like the rest.
  void remove() override { calls.push_back("remove"); }

  // Fails the one operation whose name equals failing, with the text "refused" that the commands
  // put behind their own label.
  Result<void, std::string> fail(const std::string& op) {
    if (op == failing) return err("refused");
    return {};
  }
  std::vector<std::string> calls;
  std::string failing;
  TrayMenu menu;
};

// Puts the fake tray, a fake decoder and the default tray enabler in place on top of the window
// fixture, so tray commands run without a desktop. These are hooks outside the object, so they
// must be taken out again when a test ends.
class TrayTest : public test::WindowCommandTest {
 protected:
  TrayTest() {
    // tray_ has its initialiser at its declaration, so it already exists when this body runs.
    set_tray_ops(tray_);
    // A "picture" is any file that starts with PIC; its width is its size.
    set_image_decoder([](const std::vector<uint8_t>& bytes) -> Result<IconImage, std::string> {
      // The length is tested first; without it a file shorter than three bytes would be read past
      // its end.
      if (bytes.size() < 3 || bytes[0] != 'P' || bytes[1] != 'I' || bytes[2] != 'C')
        return err("Unrecognized image file format");
      // The image is one row high with four bytes for each pixel. "PICxx" has 5 bytes, so it
      // becomes 5 wide with 20 bytes of pixels, and the recorded width tells which file was
      // decoded.
      return IconImage{uint32_t(bytes.size()), 1, std::vector<uint8_t>(bytes.size() * 4)};
    });
    // The enabler captures this, so it must not outlive the fixture. The base destructor clears
    // it, which is why the destructor below resets just the other two hooks.
    set_default_tray_enabler([this](ApiStateMutex& s) { return tray_enable_default(state_, s, *tray_); });
  }
  ~TrayTest() override {
    set_tray_ops(nullptr);
    set_image_decoder(nullptr);
  }
  // The path is taken below dir_, the directory the launch plan serves, so commands find the file
  // by its relative name. The stream is a temporary that closes at the end of the statement, so
  // the bytes are on disk before a command reads them.
  void write(const std::string& rel, const std::string& bytes) {
    std::ofstream(dir_.path() + "/" + rel, std::ios::binary) << bytes;
  }
  std::shared_ptr<FakeTray> tray_ = std::make_shared<FakeTray>();
};

// The item rules come before the check for a held tray: the last case has valid items and no tray
// is enabled, so it is the one that gets as far as "not currently enabled". Types are compared
// without trimming or folding case, while an id of blanks counts as empty.
TEST_F(TrayTest, MenuItemRules) {
  const struct {
    const char* menu;
    const char* answer;
  } cases[] = {
      {R"([{"type": "Separator"}])", "error Unsupported tray menu item type: Separator"},
      {R"([{"type": " separator"}])", "error Unsupported tray menu item type:  separator"},
      {R"([{"id": "  ", "text": ""}])", "error Tray menu item ID cannot be empty"},
      {R"([{"id": "a"}])", "error Text for tray menu item `a` cannot be empty"},
      {R"([{"type": "separator"}, ["", "b", "B", false]])", "error The tray is not currently enabled"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run("tray_set_menu", std::string("{\"menu\": ") + c.menu + "}"), c.answer) << c.menu;
  // Neither a bad menu nor a missing tray lets a call through to the platform.
  EXPECT_TRUE(tray_->calls.empty());
  // Items come as objects or as arrays in the order type, id, text, enabled. An id that is not
  // blank keeps its spaces, and an item that leaves out enabled is enabled.
  auto menu = json_parse(R"([{"type": "separator", "id": ""}, ["", " b ", "B", false]])");
  auto built = build_tray_menu(*menu);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(*built, (TrayMenu{{true, "", "", true}, {false, " b ", "B", false}}));
}

TEST_F(TrayTest, EnableWithoutOptionsUsesTheAppIconAndTitle) {
  // The built-in icon (its largest image is 256 wide) and the plan's title.
  EXPECT_EQ(run("tray_enable", R"({"options": null})"), "ok null");
  // The flag read from the locked state tells whether a tray is held: true after enabling, false
  // after a disable or a failed enable.
  EXPECT_TRUE(*ApiState::flag_from_lock(api_));
  // Enabled again: the held tray is updated, not made anew.
  write("t.png", "PICxx");
  EXPECT_EQ(run("tray_enable", R"({"options": {"icon": "t.png", "menu": [{"id": "a", "text": "A"}]}})"), "ok null");
  // The first enable removes before it creates. The second gives the 5-byte picture and one menu
  // item but no tooltip, so the title is set again; it causes neither a remove nor a create.
  EXPECT_EQ(tray_->calls, (std::vector<std::string>{"remove", "create 256 QX App Error 0", "icon 5",
                                                    "tooltip QX App Error", "menu 1"}));
}

// The refused paths stop at different stages: the path rules, reading the file, then decoding it.
// The two accepted ones reach the same 4-byte picture, once by its absolute path and once as a
// resource.
TEST_F(TrayTest, IconPaths) {
  write("tray.png", "PIC1");
  write("notes.txt", "hello");
  const struct {
    std::string icon;
    std::string answer;
  } cases[] = {
      {"../x.png", "error tray.icon cannot contain ..: ../x.png"},
      {"notes.txt", "error Read tray icon failed: Unrecognized image file format"},
      {"missing.png", "error Read tray icon file failed: No such file or directory (os error 2)"},
      {dir_.path() + "/tray.png", "ok null"},
      {" /tray.png", "ok null"},  // a blank first: a resource, its slash stripped
      {"\\tray.png", "error tray.icon must be a relative path: /tray.png"},  // slashes go before backslashes turn
  };
  for (const auto& c : cases) {
    std::string quoted;
    // Quoting matters for the backslash case: pasted in raw, the backslash and the t after it
    // would be read by JSON as a tab.
    append_json_string(quoted, c.icon);
    EXPECT_EQ(run("tray_enable", "{\"options\": {\"icon\": " + quoted + "}}"), c.answer) << c.icon;
  }
}

// Follows one tray from not held, through enabled, to disabled. The arguments are checked before
// the held state, so an empty text or path gets its own message even with no tray.
TEST_F(TrayTest, SetCommandsNeedAHeldTray) {
  EXPECT_EQ(run("tray_set_tooltip", R"({"text": " "})"), "error Tray tooltip cannot be empty");
  EXPECT_EQ(run("tray_set_tooltip", R"({"text": "x"})"), "error The tray is not currently enabled");
  EXPECT_EQ(run("tray_set_icon", R"({"icon": ""})"), "error Tray icon path cannot be empty");
  // The picture exists and decodes, so what refuses the next command is the missing tray and not
  // the icon.
  write("i.png", "PIC");
  EXPECT_EQ(run("tray_set_icon", R"({"icon": "i.png"})"), "error The tray is not currently enabled");
  // Disabling with no tray held succeeds, and each time still asks the platform to remove.
  EXPECT_EQ(run("tray_disable"), "ok null");
  EXPECT_EQ(run("tray_disable"), "ok null");
  EXPECT_EQ(run("tray_enable", R"({"options": {"icon": "i.png", "tooltip": "T"}})"), "ok null");
  EXPECT_EQ(run("tray_set_tooltip", R"({"text": " x "})"), "ok null");
  // Set after the tray was created, so it touches the icon update alone.
  tray_->failing = "icon";
  EXPECT_EQ(run("tray_set_icon", R"({"icon": "i.png"})"), "error Set tray icon failed: refused");
  EXPECT_EQ(run("tray_disable"), "ok null");
  EXPECT_FALSE(*ApiState::flag_from_lock(api_));
  // The first two removes come from the early disables, the third from the enable, the last from
  // the final disable. "tooltip  x " has two blanks because the text is passed on untrimmed, and
  // "icon 3" is there although it was refused.
  EXPECT_EQ(tray_->calls, (std::vector<std::string>{"remove", "remove", "remove", "create 3 T 0", "tooltip  x ",
                                                    "icon 3", "remove"}));
}

// The held state must not be set when the platform refuses to create the tray, or later set
// commands would act on a tray that does not exist.
TEST_F(TrayTest, EnableFailureLeavesNoTray) {
  write("i.png", "PIC");
  tray_->failing = "create";
  EXPECT_EQ(run("tray_enable", R"({"options": {"icon": "i.png"}})"), "error Enable tray failed: refused");
  EXPECT_FALSE(*ApiState::flag_from_lock(api_));
}

// A tray the app enabled itself is not native. Close mode "tray" needs some tray, finds this one
// and uses it, so the flag must not turn native behind the app's back.
TEST_F(TrayTest, DefaultTrayKeepsItsNativeHandling) {
  write("i.png", "PIC");
  EXPECT_EQ(run("tray_enable", R"({"options": {"icon": "i.png", "menu": [{"id": "a", "text": "A"}]}})"), "ok null");
  // A held tray stays as it is for close mode "tray".
  EXPECT_EQ(run("window_set_close_mode", R"({"mode": "tray"})"), "ok null");
  EXPECT_EQ(tray_->calls, (std::vector<std::string>{"remove", "create 3 QX App Error 1"}));
  // The lock is taken after the last command, because the commands lock this state themselves.
  auto guard = lock_api_state(api_);
  EXPECT_FALSE((*guard)->tray->native);
}

// Logs what a click leads to instead of doing it, so that an exit does not end the test process.
// Setting main to false plays an app whose main window is gone.
struct Clicks final : TrayClickTarget {
  bool main_window_exists() override { return main; }
  void dispatch_to_main(const std::string& script) override { log.push_back(script); }
  void show_and_focus_main() override { log.push_back("show+focus"); }
  void exit(int status) override { log.push_back("exit " + std::to_string(status)); }
  bool main = true;
  std::vector<std::string> log;
};

// A click is first sent to the page as an event. Native handling then adds its own action for
// "show" and "quit"; without it the event is all that happens.
TEST(TrayClicks, NativeHandlingOnlyInTheDefaultTray) {
  const std::string quit_event =
      "window.dispatchEvent(new CustomEvent(\"qx://tray/menu_click\", { detail: \"quit\" }));";
  Clicks plain;
  on_tray_menu_event(false, plain, "quit");
  EXPECT_EQ(plain.log, (std::vector<std::string>{quit_event}));
  Clicks native;
  on_tray_menu_event(true, native, "show");
  on_tray_menu_event(true, native, "quit");
  // Two clicks give two entries each: the event at 0 and 2, the action at 1 and 3.
  EXPECT_EQ(native.log.size(), 4u);
  EXPECT_EQ(native.log[1], "show+focus");
  EXPECT_EQ(native.log[3], "exit 0");
  Clicks gone;
  gone.main = false;
  on_tray_menu_event(true, gone, "show");
  on_tray_menu_event(true, gone, "quit");
  // With no main window there is nobody to send the event to and nothing to show, so "show" leaves
  // no trace, but "quit" must still exit.
  EXPECT_EQ(gone.log, (std::vector<std::string>{"exit 0"}));
}

}  // namespace
}  // namespace qx
