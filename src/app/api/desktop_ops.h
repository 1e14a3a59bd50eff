#pragma once
// What the dialog, clipboard, notification and shortcut commands ask of the
// desktop, as small interfaces: the shell module is the real side, tests
// give fakes. `desktop_api()` holds the run's set; the page wiring fills it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/shortcut/accelerator.h"
#include "value/result.h"

namespace qx {

class ShortcutState;
struct CommandCall;

class ClipboardOps {
 public:
  virtual ~ClipboardOps() = default;
  // Answers once, from any thread: the text, or an error text ("clipboard
  // is empty" when the clipboard holds no text).
  virtual void read_text(std::function<void(Result<std::string, std::string>)> done) = 0;
  // Waits until the clipboard holds the text.
  virtual Result<void, std::string> write_text(const std::string& text) = 0;
  virtual Result<void, std::string> clear() = 0;
};

class NotifyOps {
 public:
  virtual ~NotifyOps() = default;
  // Hands one notification to the desktop's service; returns at once.
  virtual void show(const std::string& app_name, const std::string& title, const std::string& body) = 0;
};

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

enum class FileDialogMode : uint8_t { OpenFile, OpenFiles, OpenDir, SaveFile };

struct FileDialogRequest {
  FileDialogMode mode = FileDialogMode::OpenFile;
  std::optional<std::string> title;
  std::optional<std::string> start_dir;
  std::optional<std::string> file_name;  // proposed name
  std::vector<FileDialogFilter> filters;
};

// One chosen entry: its local path when it has one, and its URI.
struct DialogEntry {
  std::optional<std::string> path;
  std::string uri;
};

enum class MessageKind : uint8_t { Info, Warning, Error };

struct MessageDialogRequest {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  bool cancel = false;  // OK and Cancel, else OK alone
};

class DialogOps {
 public:
  virtual ~DialogOps() = default;
  // Shows the dialog and returns; `done` runs once when it closes, with the
  // entries chosen or nothing when cancelled.
  virtual void show_file(FileDialogRequest request,
                         std::function<void(std::optional<std::vector<DialogEntry>>)> done) = 0;
  // `done(true)` when OK closed it.
  virtual void show_message(MessageDialogRequest request, std::function<void(bool)> done) = 0;
};

class HotkeyOps {
 public:
  virtual ~HotkeyOps() = default;
  virtual Result<void, std::string> register_hotkey(const Hotkey& hotkey) = 0;
  virtual Result<void, std::string> unregister_hotkey(const Hotkey& hotkey) = 0;
  virtual Result<void, std::string> unregister_all(const std::vector<Hotkey>& hotkeys) = 0;
};

// The framework's event facility: a named event with a JSON payload to the
// listeners of a window's pages; from any thread, lost when there is no such
// window.
class FrameworkEvents {
 public:
  virtual ~FrameworkEvents() = default;
  virtual void emit(const std::string& label, const std::string& event, const std::string& payload_json) = 0;
};

struct DesktopApi {
  ClipboardOps* clipboard = nullptr;
  NotifyOps* notify = nullptr;
  DialogOps* dialogs = nullptr;
  HotkeyOps* hotkeys = nullptr;
  FrameworkEvents* events = nullptr;
  ShortcutState* shortcuts = nullptr;  // the managed state; null: absent
};

DesktopApi& desktop_api();

// An option record's field that cannot be read, as the argument error of
// the call's "options".
std::string option_error(const CommandCall& call, std::string_view reason);

}  // namespace qx
