// The dialog, clipboard and notification commands through the dispatcher,
// over fakes of the desktop: argument and capability order, the checks
// before a dialog is shown, the answers when it closes, the clipboard's
// empty cases and the notification's title.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>
#include <thread>

#include "app/api/clipboard.h"
#include "app/api/dialogs.h"
#include "app/api/shortcut/shortcut_state.h"
#include "app/api/notify_markup.h"
#include "app/commands/command_table.h"
#include "app/commands/ipc_pool.h"
#include "app/launch_plan.h"
#include "desktop_fakes.h"
#include "fakes.h"
#include "vm/permissions.h"
#include "zip_fixture.h"

namespace qx {
namespace {

using test::Answer;

// Calls go through invoke_handler with its default bodies, and desktop_api() points at the fakes
// below for the life of each test. The member order matters twice: dir_ is built before state_,
// whose initializer reads its path, and scope_ comes after the fakes, so it is destroyed first and
// takes their pointers out of desktop_api() while they still exist.
class DesktopCommands : public ::testing::Test {
 protected:
  // The three null entries are the hotkeys, the events and the shortcut state; only the shortcut
  // test needs them, and it installs its own set. The title set in the body is what the
  // notification test expects wherever a call brings no title.
  DesktopCommands()
      : state_(LaunchPlan(Vfs(DirectorySource{dir_.path()}), dir_.path(), error_page_config(),
                          ResourceOrigin::DevelopmentDirectory),
               false),
        scope_(DesktopApi{&clipboard_, &notify_, &dialogs_, nullptr, nullptr, nullptr}) {
    (*state_.plan.lock())->config.app.title = "Probe App";
  }

  // Starts the call; the answer may come later (a dialog's).
  std::unique_ptr<Answer> start(std::string_view command, const std::string& args, std::string_view deny = {}) {
    auto json = json_parse(args);
    EXPECT_TRUE(json.ok()) << args;
    // Held by pointer so that the object keeps its address when it is handed back to a test whose
    // dialog is still open.
    auto answer = std::make_unique<Answer>();
    // No deny text means no list at all, not an empty one. The allow list is absent in every call,
    // so only the deny list decides here.
    const PermissionSet permissions =
        PermissionSet::from_lists(std::nullopt, deny.empty() ? std::nullopt : std::optional<std::string_view>(deny));
    // env and its check refer to `permissions`, a local that ends with this function. The
    // capability must therefore be checked inside invoke_handler and not when a dialog closes
    // later.
    CommandEnv env{state_, app_, IpcPool::shared(),
                   [&](unsigned c) { return permissions.check(c, denials_); }};
    CommandCall call{std::string(command), IpcPayload::json(std::move(json).value()), nullptr, answer->responder()};
    // False would mean that the handler gave the call back because it found no command to run.
    EXPECT_TRUE(invoke_handler(env, std::move(call)));
    return answer;
  }
  // For calls that must be answered before the handler returns. One that still waits yields
  // "<pending>", which fails the comparison instead of blocking the test. The Answer ends here, so
  // a dialog that is meant to open needs start().
  std::string run(std::string_view command, const std::string& args, std::string_view deny = {}) {
    auto answer = start(command, args, deny);
    return answer->now().value_or("<pending>");
  }

  test::TempDir dir_;
  AppState state_;
  test::FakeApp app_;
  std::atomic<uint64_t> denials_{0};
  test::FakeClipboard clipboard_;
  test::FakeNotify notify_;
  test::FakeDialogs dialogs_;
  // Must stay the last member: it holds pointers to the three fakes above and has to be undone
  // before they go.
  test::DesktopApiScope scope_;
};

const std::string kDenied =
    "error Permission denied: capability `desktop` is disabled; check QX_PERMISSION_ALLOW and QX_PERMISSION_DENY";

// The first call is wrong in two ways, a missing key and a denied capability, and the missing key
// is what gets reported. Once the arguments fit, the same denial decides.
TEST_F(DesktopCommands, ArgumentsBeforeTheCapability) {
  EXPECT_EQ(run("clipboard_write_text", "{}", "desktop"),
            "error invalid args `text` for command `clipboard_write_text`: command clipboard_write_text missing "
            "required key text");
  EXPECT_EQ(run("clipboard_write_text", "{\"text\": \"x\"}", "desktop"), kDenied);
  EXPECT_EQ(run("dialog_confirm", "{\"message\": \"Go?\"}", "desktop"), kDenied);
  // The refusals came before the desktop was touched: neither a write nor a message dialog reached
  // the fakes.
  EXPECT_EQ(clipboard_.writes, 0);
  EXPECT_TRUE(dialogs_.messages.empty());
}

TEST_F(DesktopCommands, Clipboard) {
  EXPECT_EQ(run("clipboard_read_text", "{}"), "ok \"\"");  // no text: empty, no error
  EXPECT_EQ(run("clipboard_write_text", "{\"text\": \"qx-42\"}"), "ok null");
  EXPECT_EQ(clipboard_.text, "qx-42");
  EXPECT_EQ(run("clipboard_read_text", "{}"), "ok \"qx-42\"");
  // An empty string is a valid text to write. The fake then holds an empty text rather than none,
  // yet the page reads the same answer in both cases.
  EXPECT_EQ(run("clipboard_write_text", "{\"text\": \"\"}"), "ok null");
  EXPECT_EQ(run("clipboard_read_text", "{}"), "ok \"\"");
  EXPECT_EQ(run("clipboard_clear", "{}"), "ok null");
  // Clearing leaves no text at all, unlike the empty write above.
  EXPECT_FALSE(clipboard_.text.has_value());
  // Two error texts mean that the clipboard merely has nothing to give, and they become an empty
  // answer. Another error is passed on behind the name of the operation.
  const struct {
    std::string error;
    std::string answer;
  } reads[] = {
      {"the selection is not available", "ok \"\""},
      {"clipboard is empty", "ok \"\""},
      {"conversion refused", "error Read clipboard text failed: conversion refused"},
  };
  for (const auto& r : reads) {
    // The fake looks at read_error before its text, so each row stands alone whatever the
    // clipboard held before.
    clipboard_.read_error = r.error;
    EXPECT_EQ(run("clipboard_read_text", "{}"), r.answer) << r.error;
  }
  // The read error from the last row is still set, but only reads look at it. Writes and clears
  // each have their own error and their own prefix.
  clipboard_.write_error = "no owner";
  EXPECT_EQ(run("clipboard_write_text", "{\"text\": \"a\"}"), "error Write clipboard text failed: no owner");
  clipboard_.clear_error = "refused";
  EXPECT_EQ(run("clipboard_clear", "{}"), "error Clear clipboard failed: refused");
}

// Four threads make 2000 writes each, 8000 in all, straight through write_clipboard_text without
// the dispatcher. The fake has no lock of its own, so only the code under test can keep the
// writers apart.
TEST_F(DesktopCommands, ClipboardWritesDoNotInterleave) {
  // The fake's write checks that nobody else is inside it.
  struct Exclusive final : ClipboardOps {
    // Drops its callback without calling it, which is fine only because this test never reads.
    void read_text(std::function<void(Result<std::string, std::string>)>) override {}
    Result<void, std::string> write_text(const std::string&) override {
      // exchange returns the old value: true means that another thread has entered and not yet
      // left. The yield below holds the flag up a little longer, so that an overlap has a better
      // chance to show.
      if (inside.exchange(true)) overlapped = true;
      std::this_thread::yield();
      inside = false;
      return {};
    }
    Result<void, std::string> clear() override { return {}; }
    // Atomic because the writers may touch both flags at the same time if the calls do overlap; a
    // mutex here would hide what the test looks for.
    std::atomic<bool> inside{false}, overlapped{false};
  } exclusive;
  // Nested in the fixture's scope. Its destructor puts the fixture's fakes back, and it runs
  // before `exclusive` is destroyed.
  test::DesktopApiScope scope(DesktopApi{&exclusive, nullptr, nullptr, nullptr, nullptr, nullptr});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) EXPECT_TRUE(write_clipboard_text("x").ok());
    });
  // Joined before the flag is read, and before the scope and the fake that the threads use are
  // gone.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(exclusive.overlapped);
}

// The fake records each notification as app|title|body. A missing or blank title is replaced by
// the app's title, and a missing body becomes empty.
TEST_F(DesktopCommands, Notifications) {
  EXPECT_EQ(run("notify_permission_state", "{}"), "ok \"granted\"");
  EXPECT_EQ(run("notify_request_permission", "{}"), "ok \"granted\"");
  EXPECT_EQ(run("notify_show", "{}"), "ok null");
  EXPECT_EQ(run("notify_show", "{\"options\": {\"title\": \"   \", \"body\": \"a < b & c\"}}"), "ok null");
  // The options may also come as an array, whose elements fill title and body in that order. " T "
  // is not blank, so it is used with its spaces.
  EXPECT_EQ(run("notify_show", "{\"options\": [\" T \", \"b\"]}"), "ok null");
  // An argument of the wrong type ends the call before anything is shown, which is why the list
  // below has three entries after four notify_show calls.
  EXPECT_EQ(run("notify_show", "{\"options\": {\"title\": 5}}"),
            "error invalid args `options` for command `notify_show`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(notify_.shown, (std::vector<std::string>{"Probe App|Probe App|", "Probe App|Probe App|a < b & c",
                                                      "Probe App| T |b"}));
  // A poisoned runtime state fails only the call that needs the title.
  EXPECT_THROW(
      {
        auto guard = state_.plan.lock();
        throw std::runtime_error("x");
      },
      std::runtime_error);
  // The guard above was destroyed while an exception was passing, and that marks the lock as
  // poisoned. A blank title has to be looked up in the plan, so this call meets the poisoned lock
  // and fails.
  EXPECT_EQ(run("notify_show", "{\"options\": {\"title\": \"  \"}}"),
            "error Runtime error: desktop runtime state lock is poisoned");
  EXPECT_EQ(run("notify_show", "{\"options\": {\"title\": \"Own\", \"body\": \"b\"}}"), "ok null");
  // With its own title the notification still goes out, but the app name, which comes from the
  // same state, is left empty: hence nothing before the first bar.
  EXPECT_EQ(notify_.shown.back(), "|Own|b");
  // The text goes as given; a markup service gets it escaped.
  EXPECT_EQ(escape_notification_markup("a < b & c > d"), "a &lt; b &amp; c &gt; d");
  EXPECT_EQ(escape_notification_markup("plain"), "plain");
}

// Every row must be refused before show_file is called. A dialog that did open would show up
// twice: as "<pending>" from run and as an entry in dialogs_.files.
TEST_F(DesktopCommands, FileDialogChecksBeforeShowing) {
  // The blank after `Img` is deliberate: the error quotes the filter name as given, not trimmed.
  // Extensions are refused when empty, blank or holding a dot, whether the dot leads as in .png or
  // stands inside as in tar.gz.
  const std::string bad_ext = "error File filter `Img ` contains an invalid extension";
  const struct {
    std::string options;
    std::string answer;
  } cases[] = {
      {"{\"filters\": [{\"name\": \"  \", \"extensions\": [\"png\"]}]}", "error File filter name cannot be empty"},
      {"{\"filters\": [{\"name\": \"Images\"}]}", "error File filter `Images` requires at least one extension"},
      {"{\"filters\": [{\"name\": \"Img \", \"extensions\": [\".png\"]}]}", bad_ext},
      {"{\"filters\": [{\"name\": \"Img \", \"extensions\": [\"tar.gz\"]}]}", bad_ext},
      {"{\"filters\": [{\"name\": \"Img \", \"extensions\": [\"\"]}]}", bad_ext},
      {"{\"filters\": [{\"name\": \"Img \", \"extensions\": [\"png\", \"  \"]}]}", bad_ext},
      // A bad second filter: no dialog either.
      {"{\"filters\": [{\"name\": \"A\", \"extensions\": [\"a\"]}, {\"name\": \"Img \", \"extensions\": [\"x.y\"]}]}",
       bad_ext},
      {"{\"filters\": [{\"extensions\": [\"a\"]}]}",
       "error invalid args `options` for command `dialog_open_file`: missing field `name`"},
      {"{\"filters\": [5]}",
       "error invalid args `options` for command `dialog_open_file`: invalid type: integer `5`, expected struct "
       "FileDialogFilter"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("dialog_open_file", "{\"options\": " + c.options + "}"), c.answer) << c.options;
  EXPECT_TRUE(dialogs_.files.empty());
}

// Five dialogs are opened before any is closed, so the fake holds them under indexes 0 to 4 in the
// order of the calls. file_done[i] closes the dialog whose request is files[i], and each answer
// must reach its own call.
TEST_F(DesktopCommands, FileDialogRequestsAndAnswers) {
  const std::string d = dir_.path();
  ::mkdir((d + "/sub").c_str(), 0700);
  auto cancelled = start("dialog_open_file", "{}");
  // Options given as null count the same as options left out.
  auto many = start("dialog_open_files", "{\"options\": null}");
  auto save = start("dialog_save_file", "{\"options\": {\"title\": \" Save \", \"default_path\": \"" + d +
                                            "/report.txt\", \"filters\": [{\"name\": \"Text\", \"extensions\": "
                                            "[\"txt\", \"md\"]}]}}");
  // The record as an array again: a blank title first, then the default path.
  auto dir = start("dialog_open_dir", "{\"options\": [\"  \", \"" + d + "/sub\"]}");
  auto remote = start("dialog_open_file", "{\"options\": {\"default_path\": \"   \"}}");
  // Must stop the test when it fails, because the lines below index the requests and call their
  // callbacks.
  ASSERT_EQ(dialogs_.files.size(), 5u);
  // Nothing answers before the dialog closes.
  EXPECT_FALSE(cancelled->now().has_value());

  // This reference and `o` point into the fake's vector. Another dialog may move its elements, so
  // both are used only before the further start() calls below.
  const FileDialogRequest& s = dialogs_.files[2];
  EXPECT_EQ(s.mode, FileDialogMode::SaveFile);
  EXPECT_EQ(s.title, " Save ");
  // The default path names no existing directory, so it is split: /report.txt at its end becomes
  // the proposed file name and the part before it the directory to start in.
  EXPECT_EQ(s.start_dir, d);
  EXPECT_EQ(s.file_name, "report.txt");
  ASSERT_EQ(s.filters.size(), 1u);
  EXPECT_EQ(s.filters[0].extensions, (std::vector<std::string>{"txt", "md"}));
  const FileDialogRequest& o = dialogs_.files[3];
  EXPECT_EQ(o.mode, FileDialogMode::OpenDir);
  EXPECT_FALSE(o.title.has_value());  // blank title: the dialog's own
  EXPECT_EQ(o.start_dir, d + "/sub");  // an existing directory: no name
  EXPECT_FALSE(o.file_name.has_value());
  // A default path of blanks counts as none.
  EXPECT_FALSE(dialogs_.files[4].start_dir.has_value());
  EXPECT_FALSE(dialogs_.files[0].title.has_value());
  EXPECT_EQ(dialogs_.files[1].mode, FileDialogMode::OpenFiles);

  // No list at all means the dialog was cancelled. A command for one path then answers null, and
  // the one for several answers an empty array, so a page can go through the result without a
  // special case.
  dialogs_.file_done[0](std::nullopt);
  EXPECT_EQ(cancelled->now(), "ok null");
  dialogs_.file_done[1](std::nullopt);
  EXPECT_EQ(many->now(), "ok []");
  // The entry carries both a path and a URI; the answer is the path.
  dialogs_.file_done[2](std::vector<DialogEntry>{{d + "/report.txt", "file://" + d + "/report.txt"}});
  EXPECT_EQ(save->now(), "ok \"" + d + "/report.txt\"");
  // A relative path is completed with the working directory, so rel/x becomes that directory plus
  // /rel/x. The URI does not fit the path on purpose: it must not be used while a path is there.
  dialogs_.file_done[3](std::vector<DialogEntry>{{std::string("rel/x"), "file:///ignored"}});
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(dir->now(), "ok \"" + std::string(cwd) + "/rel/x\"");
  // An entry without a local path cannot be answered as a file, so the call fails and names the
  // URI.
  dialogs_.file_done[4](std::vector<DialogEntry>{{std::nullopt, "sftp://host/x"}});
  EXPECT_EQ(remote->now(), "error Convert file path failed: `sftp://host/x` is not a local file");

  // Several entries: every one converted, the first failure ends it.
  auto two = start("dialog_open_files", "{}");
  // The fake never removes closed dialogs, so the numbering goes on: this is index 5 and the next
  // one 6.
  dialogs_.file_done[5](std::vector<DialogEntry>{{std::string("/a"), "file:///a"}, {std::string("/b"), "file:///b"}});
  EXPECT_EQ(two->now(), "ok [\"/a\",\"/b\"]");
  auto broken = start("dialog_open_files", "{}");
  // The first entry converts, but the answer is the error alone; no partial list is returned.
  dialogs_.file_done[6](std::vector<DialogEntry>{{std::string("/a"), "file:///a"}, {std::nullopt, "smb://x"}});
  EXPECT_EQ(broken->now(), "error Convert file path failed: `smb://x` is not a local file");
}

// The refused calls come first, so that the empty message list proves that none of them opened a
// dialog. Kinds are compared after trimming but with their case: " error " is accepted further
// down, `Warning` is not, and " nope " is reported without its blanks.
TEST_F(DesktopCommands, MessageDialogs) {
  const struct {
    std::string command, args, answer;
  } refused[] = {
      {"dialog_message", "{\"message\": \"  \"}", "error Message cannot be empty"},
      {"dialog_confirm", "{\"message\": \"\"}", "error Confirmation message cannot be empty"},
      {"dialog_message", "{\"message\": \"m\", \"options\": {\"kind\": \"Warning\"}}",
       "error Unsupported message kind: Warning"},
      {"dialog_confirm", "{\"message\": \"m\", \"options\": {\"kind\": \" nope \"}}",
       "error Unsupported message kind: nope"},
  };
  for (const auto& r : refused) EXPECT_EQ(run(r.command, r.args), r.answer) << r.args;
  EXPECT_TRUE(dialogs_.messages.empty());

  // Without options a confirmation takes the title Confirm and the warning kind, and asks for a
  // cancel choice. A plain message is titled Notice and asks for none.
  auto confirm = start("dialog_confirm", "{\"message\": \"Go?\"}");
  auto declined = start("dialog_confirm", "{\"message\": \"Go?\", \"options\": {\"title\": \" T \"}}");
  auto message = start("dialog_message", "{\"message\": \" hi \", \"options\": {\"kind\": \" error \"}}");
  ASSERT_EQ(dialogs_.messages.size(), 3u);
  const MessageDialogRequest& c = dialogs_.messages[0];
  EXPECT_EQ(c.title, "Confirm");
  EXPECT_EQ(c.kind, MessageKind::Warning);
  EXPECT_TRUE(c.cancel);
  EXPECT_EQ(dialogs_.messages[1].title, " T ");
  const MessageDialogRequest& m = dialogs_.messages[2];
  EXPECT_EQ(m.title, "Notice");
  // Trimming serves only to find out whether the message is blank; the text shown keeps its
  // spaces.
  EXPECT_EQ(m.message, " hi ");
  EXPECT_EQ(m.kind, MessageKind::Error);
  EXPECT_FALSE(m.cancel);
  EXPECT_FALSE(confirm->now().has_value());
  dialogs_.message_done[0](true);
  dialogs_.message_done[1](false);
  // The value a plain message closes with is ignored, so even false answers null.
  dialogs_.message_done[2](false);
  EXPECT_EQ(confirm->now(), "ok true");
  EXPECT_EQ(declined->now(), "ok false");
  EXPECT_EQ(message->now(), "ok null");
}

TEST_F(DesktopCommands, ShortcutCommandsThroughTheDispatcher) {
  // Declared before the scope that points at them, so that desktop_api() is restored before they
  // are destroyed.
  ShortcutState state;
  test::FakeHotkeys hotkeys;
  test::FakeEvents events;
  test::DesktopApiScope scope(DesktopApi{nullptr, nullptr, nullptr, &hotkeys, &events, &state});
  EXPECT_EQ(run("shortcut_register", "{\"shortcutId\": \"k\", \"accelerator\": \"Ctrl+Shift+K\"}"), "ok null");
  // Both spellings parse to the same combination. The id that already holds it may register it
  // again, while another id is refused and told who holds it.
  EXPECT_EQ(run("shortcut_register", "{\"shortcutId\": \"k\", \"accelerator\": \"control + shift + k\"}"), "ok null");
  EXPECT_EQ(run("shortcut_register", "{\"shortcutId\": \"b\", \"accelerator\": \"ctrl+shift+k\"}"),
            "error Shortcut is already registered by `k`");
  EXPECT_EQ(run("shortcut_unregister", "{\"shortcutId\": \"k\"}"), "ok true");
  // The answer tells whether there was something to remove, so removing the same id twice is no
  // error.
  EXPECT_EQ(run("shortcut_unregister", "{\"shortcutId\": \"k\"}"), "ok false");
  EXPECT_EQ(run("shortcut_unregister_all", "{}"), "ok null");
  // Here too a missing key is reported ahead of the denied capability.
  EXPECT_EQ(run("shortcut_register", "{\"shortcutId\": \"k\"}", "desktop"),
            "error invalid args `accelerator` for command `shortcut_register`: command shortcut_register missing "
            "required key accelerator");
  EXPECT_EQ(run("shortcut_unregister", "{\"shortcutId\": \"k\"}", "desktop"), kDenied);
}

}  // namespace
}  // namespace qx
