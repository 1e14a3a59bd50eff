/*
 * Adapts the shell module's C function table to the interfaces in desktop_api(). Calls that finish
 * at once turn a nonzero return and an error buffer into a Result. Calls that answer later move
 * their callback to the heap, pass it through the table as an untyped pointer, and take it back
 * into a unique_ptr when it runs. wire_desktop_api must come before any command that needs these
 * interfaces, because the set starts out with null pointers.
 */
#include "app/api/desktop_wiring.h"

#include <memory>

#include "app/api/desktop_ops.h"
#include "app/api/shortcut/shortcut_state.h"
#include "app/commands/ipc_pool.h"
#include "app/desktop_shell.h"

namespace qx {

namespace {

class ShellClipboard final : public ClipboardOps {
 public:
  explicit ShellClipboard(const QxShellApi* api) : api_(api) {}
  void read_text(std::function<void(Result<std::string, std::string>)> done) override {
    using Done = std::function<void(Result<std::string, std::string>)>;
    // The lambda captures nothing, which lets it convert to a plain function pointer; the real
    // callback travels as ctx. The table must call it exactly once: without a call the callback
    // leaks, and a second call would free it twice.
    api_->clipboard_read_text(
        [](void* ctx, const char* text, const char* error) {
          std::unique_ptr<Done> d(static_cast<Done*>(ctx));
          // No text and no error means an empty clipboard. The wording matters, since
          // clipboard_error_means_empty looks for it and answers the page with an empty text.
          if (text != nullptr) (*d)(std::string(text));
          else (*d)(err(std::string(error ? error : "clipboard is empty")));
        },
        new Done(std::move(done)));
  }
  Result<void, std::string> write_text(const std::string& text) override {
    char e[512] = {};
    if (api_->clipboard_write_text(text.data(), text.size(), e, sizeof e) != 0) return err(std::string(e));
    return {};
  }
  Result<void, std::string> clear() override {
    char e[512] = {};
    if (api_->clipboard_clear(e, sizeof e) != 0) return err(std::string(e));
    return {};
  }

 private:
  const QxShellApi* api_;
};

class ShellNotify final : public NotifyOps {
 public:
  explicit ShellNotify(const QxShellApi* api) : api_(api) {}
  void show(const std::string& app_name, const std::string& title, const std::string& body) override {
    api_->notify(app_name.c_str(), title.c_str(), body.c_str());
  }

 private:
  const QxShellApi* api_;
};

class ShellDialogs final : public DialogOps {
 public:
  explicit ShellDialogs(const QxShellApi* api) : api_(api) {}
  void show_file(FileDialogRequest r, std::function<void(std::optional<std::vector<DialogEntry>>)> done) override {
    using Done = std::function<void(std::optional<std::vector<DialogEntry>>)>;
    std::vector<std::string> patterns;
    std::vector<const char*> names, pattern_ptrs;
    for (const FileDialogFilter& f : r.filters) {
      std::string joined;
      // Extensions are joined with newlines into one string per filter: "png" and "jpg" become
      // "png", a newline, "jpg".
      for (size_t i = 0; i < f.extensions.size(); ++i) joined += (i ? "\n" : "") + f.extensions[i];
      patterns.push_back(std::move(joined));
    }
    // Pointers are taken only once patterns is complete. Taken in the loop above, they could
    // dangle when the vector grows and moves its strings.
    for (size_t i = 0; i < r.filters.size(); ++i) {
      names.push_back(r.filters[i].name.c_str());
      pattern_ptrs.push_back(patterns[i].c_str());
    }
    // Takes the optional by reference so that the pointer leads into r and not into a copy; null
    // stands for an absent value.
    auto c = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
    // The names and patterns live in this method's locals, so the table has to copy what it needs
    // before it returns. The mode crosses as a number, OpenFile 0 to SaveFile 3, so the order of
    // the enum is part of the contract.
    api_->file_dialog(
        int(r.mode), c(r.title), c(r.start_dir), c(r.file_name), names.data(), pattern_ptrs.data(), names.size(),
        [](void* ctx, const char* const* paths, const char* const* uris, size_t count) {
          std::unique_ptr<Done> d(static_cast<Done*>(ctx));
          // A count of 0 is how a cancelled dialog arrives. Otherwise a path may be null for an
          // entry that is not local, but its URI must not be, since a string is built from it.
          if (count == 0) return (*d)(std::nullopt);
          std::vector<DialogEntry> entries;
          for (size_t i = 0; i < count; ++i)
            entries.push_back({paths[i] ? std::optional<std::string>(paths[i]) : std::nullopt, uris[i]});
          (*d)(std::move(entries));
        },
        new Done(std::move(done)));
  }
  void show_message(MessageDialogRequest r, std::function<void(bool)> done) override {
    using Done = std::function<void(bool)>;
    // The kind crosses as a number too: Info 0, Warning 1, Error 2.
    api_->message_dialog(
        r.title.c_str(), r.message.c_str(), int(r.kind), r.cancel ? 1 : 0,
        [](void* ctx, int ok) {
          std::unique_ptr<Done> d(static_cast<Done*>(ctx));
          (*d)(ok != 0);
        },
        new Done(std::move(done)));
  }

 private:
  const QxShellApi* api_;
};

class ShellHotkeys final : public HotkeyOps {
 public:
  explicit ShellHotkeys(const QxShellApi* api) : api_(api) {}
  Result<void, std::string> register_hotkey(const Hotkey& h) override {
    char e[512] = {};
    if (api_->hotkey_grab(h.id(), h.keysym(), h.modifiers, e, sizeof e) != 0) return err(std::string(e));
    return {};
  }
  Result<void, std::string> unregister_hotkey(const Hotkey& h) override {
    char e[512] = {};
    // Only the id is passed, so it must have the same value as when the hotkey was grabbed.
    if (api_->hotkey_ungrab(h.id(), e, sizeof e) != 0) return err(std::string(e));
    return {};
  }
  Result<void, std::string> unregister_all(const std::vector<Hotkey>& list) override {
    // Every one is tried, so one refusal leaves no others grabbed.
    std::optional<std::string> first;
    // Only the first error is kept: if the second and third of three hotkeys are refused, all
    // three are tried and the second's error is returned.
    for (const Hotkey& h : list)
      if (auto dropped = unregister_hotkey(h); !dropped.ok() && !first) first = dropped.error();
    if (first) return err(std::move(*first));
    return {};
  }

 private:
  const QxShellApi* api_;
};

using Deliver = std::function<void(const std::string&, const std::string&, const std::string&)>;

// Framework events reach the listeners on the GUI thread.
class ShellEvents final : public FrameworkEvents {
 public:
  ShellEvents(const QxShellApi* api, Deliver deliver) : api_(api), deliver_(std::move(deliver)) {}
  void emit(const std::string& label, const std::string& event, const std::string& payload) override {
    // Owns copies of the strings, because the job may run after emit has returned. The bare self
    // pointer holds because wire_desktop_api creates this object and it is not deleted.
    struct Job {
      ShellEvents* self;
      std::string label, event, payload;
    };
    api_->run_on_gui(
        [](void* data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          job->self->deliver_(job->label, job->event, job->payload);
        },
        new Job{this, label, event, payload});
  }

 private:
  const QxShellApi* api_;
  Deliver deliver_;
};

}  // namespace

void wire_desktop_api(DesktopShell& shell, Deliver deliver) {
  // Live for the process: calls may still be in flight when the loop ends.
  const QxShellApi* api = shell.api;
  // The fields are plain pointers without a lock, so they must be filled before other threads read
  // them. The shortcut state is set before the handler below is installed, so a key event finds it
  // in place.
  DesktopApi& set = desktop_api();
  set.clipboard = new ShellClipboard(api);
  set.notify = new ShellNotify(api);
  set.dialogs = new ShellDialogs(api);
  set.hotkeys = new ShellHotkeys(api);
  set.events = new ShellEvents(api, std::move(deliver));
  set.shortcuts = new ShortcutState;
  // Key events come on the GUI thread; the handler runs on the pool, since a
  // command may hold the state while it waits for the GUI thread's grab.
  shell.set_global_shortcut_handler([](uint32_t hotkey_id, bool pressed) {
    // Captures both values by copy, since the job outlives the handler's call.
    IpcPool::shared().post([hotkey_id, pressed] { on_global_shortcut(desktop_api(), hotkey_id, pressed); });
  });
}

}  // namespace qx
