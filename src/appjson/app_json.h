#pragma once
// app.json, the description of a desktop application project: the record it
// becomes, its section readers, the parse with its normalisation and rules,
// and the small path rules other parts reuse.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appjson/app_error.h"
#include "value/json.h"

namespace qx {

// app.main: run "main.qx" when present, no script, or this script.
struct AppMain {
  enum class Kind : uint8_t { Auto, Disabled, Path };
  Kind kind = Kind::Auto;
  std::string path;  // for Path
  friend bool operator==(const AppMain&, const AppMain&) = default;
};

struct FileAssociationConfig {
  std::vector<std::string> extensions;
  std::optional<std::string> icon;
  std::optional<std::string> description;
  std::optional<std::string> context_menu;

  // The value of "file_associations": an array of records.
  static Result<std::vector<FileAssociationConfig>> deserialize(std::string_view text, const JsonValue& v);
};

struct AppInfo {
  std::string id;
  std::string name = "QXApp";
  std::string title = "QX Desktop Application";
  std::string version = "1.0.0";
  std::optional<std::string> description;
  std::optional<std::string> copyright;
  std::string mode = "static";
  std::string entry;
  std::optional<std::string> icon;
  std::string storage = "app";
  std::vector<FileAssociationConfig> file_associations;
  AppMain main;
  bool id_generated = false;

  static Result<AppInfo> deserialize(std::string_view text, const JsonValue& v);
  // The section of a file without "app": the defaults with the derived id.
  static AppInfo default_section();
};

// The largest window side, in logical pixels, that app.json and
// window_set_size take: X windows end at 32767 pixels.
inline constexpr uint32_t kWindowSizeMax = 32767;
inline constexpr std::string_view kWindowSizeTooLarge = "Window width and height must be at most 32767";

struct WindowSettings {
  uint32_t width = 800;
  uint32_t height = 500;
  bool resizable = true;
  bool fullscreen = false;
  bool hide_titlebar = false;
  bool transparent = false;
  bool always_on_top = false;

  static Result<WindowSettings> deserialize(std::string_view text, const JsonValue& v);
};
using WindowConfig = WindowSettings;

struct DevConfig {
  bool watch = true;
  uint64_t delay = 500;
  bool devtools = false;
  bool console = true;

  static Result<DevConfig> deserialize(std::string_view text, const JsonValue& v);
};

// The value of "main".
Result<AppMain> parse_app_main(std::string_view text, const JsonValue& v);

struct AppJson {
  AppInfo app = AppInfo::default_section();
  WindowConfig window;
  DevConfig dev;
  std::vector<std::string> resources;
  std::vector<std::string> exclude;

  // Reads, normalises and validates the bytes of an app.json text.
  static AppResult<AppJson> parse(std::string_view bytes);
};

inline const char* default_name() { return "QXApp"; }
inline const char* default_title() { return "QX Desktop Application"; }
inline const char* default_version() { return "1.0.0"; }
inline const char* default_mode() { return "static"; }
inline const char* default_storage() { return "app"; }

// Reads the file (Io on failure) and parses it.
AppResult<AppJson> load_app_json(const std::string& path);
// Prepares a directory that has pages but no app.json: an empty main.qx and
// app.json with the built-in text, each created only when absent (an
// app.json that appeared meanwhile wins). Gives the configuration.
AppResult<AppJson> init_default_project(const std::string& dir);
// The built-in app.json text of a new project.
std::string default_app_json_text();
// "org.qxvane." and the name's letters and digits, other runs as one '_'.
std::string default_app_id(std::string_view name);

// Path rules; each gives the message of the first broken rule, or nothing.
std::optional<std::string> check_relative_resource(std::string_view value, std::string_view field);
std::optional<std::string> check_config_path(std::string_view value, std::string_view field);
std::optional<std::string> check_ico_path(std::string_view value, std::string_view field);
std::optional<std::string> check_no_nul(const std::optional<std::string>& value, std::string_view field);
// A control character, '"' or one of * / : < > ? \ |: not allowed in a Windows file name.
bool windows_filename_char_bad(uint32_t cp);
// Trimmed, every '\' as '/'.
std::string to_forward_slashes(std::string_view text);

}  // namespace qx
