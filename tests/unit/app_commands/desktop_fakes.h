/*
 * The commands reach the desktop through the pointers in desktop_api(), and DesktopApiScope puts
 * these fakes there for as long as it lives. Each fake writes down what it was asked in public
 * members, and some take preset errors from a test. The clipboard answers a read at once, while
 * the dialogs keep their callbacks until the test calls them. A fake must outlive the scope that
 * points at it.
 */
#pragma once
// Stand-ins for the desktop's clipboard, notifications, dialogs and grabs,
// recording what the commands asked of them.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/api/desktop_ops.h"

namespace qx::test {

class FakeHotkeys final : public HotkeyOps {
 public:
  Result<void, std::string> register_hotkey(const Hotkey& h) override {
    // Recorded before the outcome is decided, so refused calls appear in the list too.
    calls.push_back("register " + std::to_string(h.id()));
    if (refuse.count(h.id())) return err("BadAccess for " + std::to_string(h.id()));
    if (grabbed.count(h.id())) return err("already grabbed");
    grabbed.insert(h.id());
    return {};
  }
  Result<void, std::string> unregister_hotkey(const Hotkey& h) override {
    calls.push_back("unregister " + std::to_string(h.id()));
    // A refused removal leaves the grab in place, as if the desktop still held the key.
    if (refuse_unregister) return err("cannot ungrab");
    grabbed.erase(h.id());
    return {};
  }
  Result<void, std::string> unregister_all(const std::vector<Hotkey>& list) override {
    calls.push_back("unregister_all " + std::to_string(list.size()));
    if (refuse_unregister) return err("cannot ungrab");
    for (const Hotkey& h : list) grabbed.erase(h.id());
    return {};
  }
  std::set<uint32_t> refuse;  // ids whose registration fails
  bool refuse_unregister = false;
  std::set<uint32_t> grabbed;
  std::vector<std::string> calls;
};

class FakeEvents final : public FrameworkEvents {
 public:
  void emit(const std::string& label, const std::string& event, const std::string& payload) override {
    // Lets several threads emit at once without damaging the list.
    std::lock_guard lock(mutex);
    sent.push_back(label + " " + event + " " + payload);
  }
  std::mutex mutex;
  std::vector<std::string> sent;
};

class FakeClipboard final : public ClipboardOps {
 public:
  void read_text(std::function<void(Result<std::string, std::string>)> done) override {
    // A preset error wins over the text. The callback runs before read_text returns, so a read is
    // already answered when the command comes back.
    if (read_error) return done(err(*read_error));
    if (!text) return done(err(std::string("clipboard is empty")));
    done(*text);
  }
  Result<void, std::string> write_text(const std::string& t) override {
    // A failed write changes neither the text nor the count.
    if (write_error) return err(*write_error);
    std::lock_guard lock(mutex);
    text = t;
    ++writes;
    return {};
  }
  Result<void, std::string> clear() override {
    if (clear_error) return err(*clear_error);
    text.reset();
    return {};
  }
  std::mutex mutex;
  std::optional<std::string> text;
  std::optional<std::string> read_error, write_error, clear_error;
  int writes = 0;
};

class FakeNotify final : public NotifyOps {
 public:
  void show(const std::string& app, const std::string& title, const std::string& body) override {
    shown.push_back(app + "|" + title + "|" + body);
  }
  std::vector<std::string> shown;
};

// Holds every request; the test closes the dialog by calling its `done`.
class FakeDialogs final : public DialogOps {
 public:
  // Request and callback are appended together, so the same index in both lists belongs to one
  // dialog. Nothing is removed when it closes.
  void show_file(FileDialogRequest r, std::function<void(std::optional<std::vector<DialogEntry>>)> done) override {
    files.push_back(std::move(r));
    file_done.push_back(std::move(done));
  }
  void show_message(MessageDialogRequest r, std::function<void(bool)> done) override {
    messages.push_back(std::move(r));
    message_done.push_back(std::move(done));
  }
  std::vector<FileDialogRequest> files;
  std::vector<std::function<void(std::optional<std::vector<DialogEntry>>)>> file_done;
  std::vector<MessageDialogRequest> messages;
  std::vector<std::function<void(bool)>> message_done;
};

// Installs fakes into desktop_api() for one test and takes them out after.
struct DesktopApiScope {
  // The old entries are copied before they are overwritten. Scopes can therefore nest, provided
  // they end in reverse order, as locals do.
  explicit DesktopApiScope(DesktopApi api) : saved(desktop_api()) { desktop_api() = api; }
  ~DesktopApiScope() { desktop_api() = saved; }
  DesktopApi saved;
};

}  // namespace qx::test
