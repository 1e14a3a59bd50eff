// app.json: the section readers, then AppJson::parse (read, normalise,
// validate, in that order; the first broken rule is the result).
#include "appjson/app_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "appjson/entry_url.h"
#include "value/json_record.h"
#include "value/utf8.h"

namespace qx {

namespace {

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string backslashes_to_slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string trim_or_default(std::string_view s, const char* def) {
  std::string t = trimmed(s);
  return t.empty() ? std::string(def) : t;
}

std::optional<std::string> trim_optional(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t = trimmed(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// ---- section readers -----------------------------------------------------------

Result<WindowSettings> WindowSettings::deserialize(std::string_view text, const JsonValue& v) {
  QX_TRY(rec, JsonRecord::read(text, v, "struct WindowConfig",
                               {"width", "height", "resizable", "fullscreen", "hide_titlebar", "transparent",
                                "always_on_top"}));
  WindowSettings w;
  QX_TRY(width, json_field_u32(text, rec.get("width"), w.width));
  QX_TRY(height, json_field_u32(text, rec.get("height"), w.height));
  QX_TRY(resizable, json_field_bool(text, rec.get("resizable"), w.resizable));
  QX_TRY(fullscreen, json_field_bool(text, rec.get("fullscreen"), w.fullscreen));
  QX_TRY(hide_titlebar, json_field_bool(text, rec.get("hide_titlebar"), w.hide_titlebar));
  QX_TRY(transparent, json_field_bool(text, rec.get("transparent"), w.transparent));
  QX_TRY(always_on_top, json_field_bool(text, rec.get("always_on_top"), w.always_on_top));
  return WindowSettings{width, height, resizable, fullscreen, hide_titlebar, transparent, always_on_top};
}

Result<DevConfig> DevConfig::deserialize(std::string_view text, const JsonValue& v) {
  QX_TRY(rec, JsonRecord::read(text, v, "struct DevConfig", {"watch", "delay", "devtools", "console"}));
  DevConfig d;
  QX_TRY(watch, json_field_bool(text, rec.get("watch"), d.watch));
  QX_TRY(delay, json_field_u64(text, rec.get("delay"), d.delay));
  QX_TRY(devtools, json_field_bool(text, rec.get("devtools"), d.devtools));
  QX_TRY(console, json_field_bool(text, rec.get("console"), d.console));
  return DevConfig{watch, delay, devtools, console};
}

Result<std::vector<FileAssociationConfig>> FileAssociationConfig::deserialize(std::string_view text,
                                                                               const JsonValue& v) {
  if (!v.is_array()) return err(json_invalid_type(text, v, "a sequence"));
  std::vector<FileAssociationConfig> out;
  for (const JsonValue& item : v.items()) {
    QX_TRY(rec, JsonRecord::read(text, item, "struct FileAssociationConfig",
                                 {"extensions", "icon", "description", "context_menu"}));
    FileAssociationConfig f;
    QX_TRY(extensions, json_field_string_list(text, rec.get("extensions")));
    QX_TRY(icon, json_field_optional_string(text, rec.get("icon")));
    QX_TRY(description, json_field_optional_string(text, rec.get("description")));
    QX_TRY(context_menu, json_field_optional_string(text, rec.get("context_menu")));
    f.extensions = std::move(extensions);
    f.icon = std::move(icon);
    f.description = std::move(description);
    f.context_menu = std::move(context_menu);
    out.push_back(std::move(f));
  }
  return out;
}

Result<AppMain> parse_app_main(std::string_view text, const JsonValue& v) {
  if (v.is_null() || (v.is_bool() && v.as_bool())) return AppMain{};
  if (v.is_bool()) return AppMain{AppMain::Kind::Disabled, {}};
  if (v.is_string()) {
    std::string path = trimmed(v.as_string());
    if (path.empty()) return AppMain{AppMain::Kind::Disabled, {}};
    return AppMain{AppMain::Kind::Path, std::move(path)};
  }
  return err(json_error_at(text, v.offset(), "app.main must be a string, false, true, or null"));
}

Result<AppInfo> AppInfo::deserialize(std::string_view text, const JsonValue& v) {
  QX_TRY(rec, JsonRecord::read(text, v, "struct AppInfo",
                               {"id", "name", "title", "version", "description", "copyright", "mode", "entry", "icon",
                                "storage", "file_associations", "main"}));
  AppInfo a;
  QX_TRY(id, json_field_string(text, rec.get("id"), ""));
  QX_TRY(name, json_field_string(text, rec.get("name"), default_name()));
  QX_TRY(title, json_field_string(text, rec.get("title"), default_title()));
  QX_TRY(version, json_field_string(text, rec.get("version"), default_version()));
  QX_TRY(description, json_field_optional_string(text, rec.get("description")));
  QX_TRY(copyright, json_field_optional_string(text, rec.get("copyright")));
  QX_TRY(mode, json_field_string(text, rec.get("mode"), default_mode()));
  QX_TRY(entry, json_field_string(text, rec.get("entry"), ""));
  QX_TRY(icon, json_field_optional_string(text, rec.get("icon")));
  QX_TRY(storage, json_field_string(text, rec.get("storage"), default_storage()));
  a.id = std::move(id);
  a.name = std::move(name);
  a.title = std::move(title);
  a.version = std::move(version);
  a.description = std::move(description);
  a.copyright = std::move(copyright);
  a.mode = std::move(mode);
  a.entry = std::move(entry);
  a.icon = std::move(icon);
  a.storage = std::move(storage);
  if (const JsonValue* f = rec.get("file_associations")) {
    QX_TRY(list, FileAssociationConfig::deserialize(text, *f));
    a.file_associations = std::move(list);
  }
  if (const JsonValue* m = rec.get("main")) {
    QX_TRY(main, parse_app_main(text, *m));
    a.main = std::move(main);
  }
  return a;
}

AppInfo AppInfo::default_section() {
  AppInfo a;
  a.id = default_app_id(default_name());
  a.id_generated = true;
  return a;
}

// ---- normalisation ---------------------------------------------------------------

namespace {

void normalize_app(AppInfo& a) {
  a.name = trim_or_default(a.name, default_name());
  std::string id = lower_ascii(trimmed(a.id));
  if (id.empty()) {
    a.id = default_app_id(a.name);
    a.id_generated = true;
  } else {
    a.id = std::move(id);
    a.id_generated = false;
  }
  a.title = trim_or_default(a.title, default_title());
  a.version = trim_or_default(a.version, default_version());
  a.description = trim_optional(a.description);
  a.copyright = trim_optional(a.copyright);
  a.mode = lower_ascii(trim_or_default(a.mode, default_mode()));
  a.entry = trimmed(a.entry);
  if (a.entry.empty()) {
    if (a.mode == "server") a.entry = "http://127.0.0.1:18280";
    else if (a.mode == "remote") a.entry = "https://example.com/";
    else a.entry = "index.html";
  }
  if (a.mode == "static") a.entry = backslashes_to_slashes(std::move(a.entry));
  a.icon = trim_optional(a.icon);
  if (a.icon) a.icon = backslashes_to_slashes(std::move(*a.icon));
  a.storage = lower_ascii(trim_or_default(a.storage, default_storage()));
  for (FileAssociationConfig& f : a.file_associations) {
    for (std::string& e : f.extensions) {
      std::string t = trimmed(e);
      t.erase(0, t.find_first_not_of('.') == std::string::npos ? t.size() : t.find_first_not_of('.'));
      e = lower_ascii(std::move(t));
    }
    std::sort(f.extensions.begin(), f.extensions.end());
    f.extensions.erase(std::unique(f.extensions.begin(), f.extensions.end()), f.extensions.end());
    f.icon = trim_optional(f.icon);
    if (f.icon) f.icon = backslashes_to_slashes(std::move(*f.icon));
    f.description = trim_optional(f.description);
    f.context_menu = trim_optional(f.context_menu);
  }
  if (a.main.kind == AppMain::Kind::Path) a.main.path = backslashes_to_slashes(std::move(a.main.path));
}

// ---- validation ------------------------------------------------------------------

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<std::string> check_id(const std::string& id) {
  size_t segments = 1;
  for (char c : id) segments += c == '.';
  if (id.size() > 255 || segments < 2)
    return "app.id must be a reverse-domain identifier of at most 255 bytes with at least two segments";
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(id.find('.', start), id.size());
    const std::string seg = id.substr(start, end - start);
    bool ok = !seg.empty() && ascii_alnum(seg.front()) && ascii_alnum(seg.back());
    for (char c : seg) ok = ok && (ascii_alnum(c) || c == '_' || c == '-');
    if (!ok)
      return "app.id contains invalid segment `" + seg +
             "`; only letters, digits, _, and - are allowed, and segments must begin and end with a letter or digit";
    if (end == id.size()) return std::nullopt;
    start = end + 1;
  }
}

std::optional<std::string> check_name(const std::string& name, std::string_view field) {
  size_t pieces = 0;
  size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    std::string_view piece(name.data() + start, end - start);
    if (!piece.empty() && (piece != "." || first)) ++pieces;
    if (!piece.empty()) first = false;
    start = end + 1;
  }
  if ((!name.empty() && name[0] == '/') || pieces > 1)
    return std::string(field) + " must be a filename and cannot contain a path: " + name;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0xFFFD;
    int n = utf8_decode(p + i, name.size() - i, &cp);
    i += static_cast<size_t>(n < 0 ? -n : n);
    if (n > 0 && windows_filename_char_bad(cp))
      return std::string(field) + " contains characters invalid in Windows filenames: " + name;
  }
  return std::nullopt;
}

std::optional<std::string> check_resource_and_ico(const std::string& value, const std::string& field) {
  if (auto e = check_relative_resource(value, field)) return e;
  return check_ico_path(value, field);
}

std::optional<std::string> validate(const AppJson& j) {
  const AppInfo& a = j.app;
  if (auto e = check_id(a.id)) return e;
  if (auto e = check_name(a.name, "app.name")) return e;
  if (a.mode != "static" && a.mode != "server" && a.mode != "remote")
    return "app.mode must be static, server, or remote; current value: " + a.mode;
  if (a.storage != "app" && a.storage != "private" && a.storage != "global")
    return "app.storage must be app, private, or global; current value: " + a.storage;
  if (a.mode == "static") {
    if (auto e = check_relative_resource(a.entry, "app.entry")) return e;
  } else if (auto e = check_entry_url(a.mode, a.entry)) {
    return e;
  }
  if (a.main.kind == AppMain::Kind::Path)
    if (auto e = check_relative_resource(a.main.path, "app.main")) return e;
  if (j.window.width > kWindowSizeMax || j.window.height > kWindowSizeMax)
    return std::string(kWindowSizeTooLarge) + "; current value: " + std::to_string(j.window.width) + "x" +
           std::to_string(j.window.height);
  if (a.icon)
    if (auto e = check_resource_and_ico(*a.icon, "app.icon")) return e;
  if (auto e = check_no_nul(a.description, "app.description")) return e;
  if (auto e = check_no_nul(a.copyright, "app.copyright")) return e;
  std::set<std::string> declared;
  for (size_t i = 0; i < a.file_associations.size(); ++i) {
    const FileAssociationConfig& f = a.file_associations[i];
    const std::string at = "app.file_associations[" + std::to_string(i) + "]";
    if (f.extensions.empty()) return at + ".extensions requires at least one extension";
    for (const std::string& ext : f.extensions) {
      bool ok = !ext.empty() && ext.size() <= 32;
      for (char c : ext) ok = ok && ascii_alnum(c);
      if (!ok) return at + " contains an invalid extension: " + ext;
      if (!declared.insert(ext).second) return "app.file_associations contains a duplicate extension: " + ext;
    }
    if (auto e = check_no_nul(f.description, at + ".description")) return e;
    if (auto e = check_no_nul(f.context_menu, at + ".context_menu")) return e;
    if (f.icon)
      if (auto e = check_resource_and_ico(*f.icon, at + ".icon")) return e;
  }
  if (j.window.transparent && !j.window.hide_titlebar)
    return "window.hide_titlebar=true is required when window.transparent=true";
  for (const std::string& r : j.resources)
    if (auto e = check_config_path(r, "resources")) return e;
  for (const std::string& x : j.exclude)
    if (auto e = check_config_path(x, "exclude")) return e;
  return std::nullopt;
}

Result<AppJson> read_app_json(std::string_view text, bool& app_given) {
  QX_TRY(doc, json_parse(text));
  QX_TRY(rec, JsonRecord::read(text, doc, "struct AppJson", {"app", "window", "dev", "resources", "exclude"}));
  AppJson j;
  if (const JsonValue* v = rec.get("app")) {
    QX_TRY(app, AppInfo::deserialize(text, *v));
    j.app = std::move(app);
    app_given = true;
  }
  if (const JsonValue* v = rec.get("window")) {
    QX_TRY(window, WindowSettings::deserialize(text, *v));
    j.window = window;
  }
  if (const JsonValue* v = rec.get("dev")) {
    QX_TRY(dev, DevConfig::deserialize(text, *v));
    j.dev = dev;
  }
  QX_TRY(resources, json_field_string_list(text, rec.get("resources")));
  QX_TRY(exclude, json_field_string_list(text, rec.get("exclude")));
  j.resources = std::move(resources);
  j.exclude = std::move(exclude);
  return j;
}

}  // namespace

AppResult<AppJson> AppJson::parse(std::string_view bytes) {
  bool app_given = false;
  auto read = read_app_json(bytes, app_given);
  if (!read.ok()) return err(AppError::json(std::move(read).error()));
  AppJson j = std::move(read).value();
  // Without an "app" section the id is derived like an empty one.
  if (!app_given) j.app.id.clear();
  normalize_app(j.app);
  if (j.window.width == 0) j.window.width = 800;
  if (j.window.height == 0) j.window.height = 500;
  for (std::string& r : j.resources) r = to_forward_slashes(r);
  for (std::string& x : j.exclude) x = to_forward_slashes(x);
  if (auto e = validate(j)) return err(AppError::config(std::move(*e)));
  return j;
}

AppResult<AppJson> load_app_json(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(AppError::os(errno));
  QX_TRY(bytes, read_fd_to_end(fd));
  return AppJson::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string default_app_json_text() {
  return R"({
  "app": {
    "id": "org.qxvane.qx_app",
    "name": "QX-APP",
    "title": "QX-APP",
    "version": "1.0.0",
    "description": "QX desktop application",
    "copyright": "Copyright (c) QX-APP authors",
    "mode": "static",
    "entry": "index.html",
    "storage": "app",
    "main": "main.qx"
  },
  "window": {
    "width": 800,
    "height": 500,
    "resizable": true,
    "fullscreen": false,
    "hide_titlebar": false,
    "transparent": false,
    "always_on_top": false
  },
  "dev": {
    "watch": true,
    "delay": 500,
    "devtools": true,
    "console": true
  },
  "resources": [
    "app.json",
    "index.html",
    "assets/**"
  ],
  "exclude": []
})";
}

AppResult<AppJson> init_default_project(const std::string& dir) {
  const std::string text = default_app_json_text();
  QX_TRY(config, AppJson::parse(text));
  // Exclusive creation: two processes preparing one directory end with one app.json.
  const std::string main_path = dir + "/main.qx";
  int fd = ::open(main_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno == EEXIST) {
    struct stat st;
    if (::stat(main_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return err(AppError::config("app.main is not a file: " + main_path));
  } else {
    return err(AppError::os(errno));
  }
  const std::string json_path = dir + "/app.json";
  fd = ::open(json_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return load_app_json(json_path);
    return err(AppError::os(errno));
  }
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return err(AppError::os(code));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return err(AppError::os(errno));
  return config;
}

std::string default_app_id(std::string_view name) {
  std::string out;
  bool after_separator = false;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0xFFFD;
    int n = utf8_decode(p + i, name.size() - i, &cp);
    i += static_cast<size_t>(n < 0 ? -n : n);
    if (n > 0 && cp < 0x80 && ascii_alnum(static_cast<char>(cp))) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
      after_separator = false;
    } else if (!out.empty() && !after_separator) {
      out += '_';
      after_separator = true;
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.empty()) out = "app";
  return "org.qxvane." + out;
}

// ---- path rules ------------------------------------------------------------------

namespace {

bool has_parent_component(std::string_view v) {
  size_t start = 0;
  while (start <= v.size()) {
    const size_t end = std::min(v.find('/', start), v.size());
    if (v.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The messages of one relative-path rule, in its order: empty, NUL, absolute, "..".
struct PathRuleWords {
  std::string empty, nul, absolute, parent;
};

std::optional<std::string> check_path_rule(std::string_view value, const PathRuleWords& w) {
  if (trim_unicode_space(value).empty()) return w.empty;
  if (value.find('\0') != std::string_view::npos) return w.nul;
  if (!value.empty() && value[0] == '/') return w.absolute;
  if (has_parent_component(value)) return w.parent;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_relative_resource(std::string_view value, std::string_view field) {
  const std::string f(field), v(value);
  return check_path_rule(value, {f + " cannot be empty", f + " contains a null byte", f + " must be a relative path: " + v,
                                 f + " cannot contain ..: " + v});
}

std::optional<std::string> check_config_path(std::string_view value, std::string_view field) {
  const std::string f(field), v(value);
  return check_path_rule(value, {f + " cannot contain an empty path", f + " contains an invalid null byte: " + v,
                                 f + " cannot use an absolute path: " + v, f + " cannot contain a .. path: " + v});
}

std::optional<std::string> check_ico_path(std::string_view value, std::string_view field) {
  std::string_view last = value;
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  last = last.substr(last.find_last_of('/') == std::string_view::npos ? 0 : last.find_last_of('/') + 1);
  const size_t dot = last.find_last_of('.');
  const bool has_ext = last != ".." && dot != std::string_view::npos && dot != 0;
  if (has_ext && lower_ascii(std::string(last.substr(dot + 1))) == "ico") return std::nullopt;
  return std::string(field) + " currently supports only .ico files: " + std::string(value);
}

std::optional<std::string> check_no_nul(const std::optional<std::string>& value, std::string_view field) {
  if (value && value->find('\0') != std::string::npos) return std::string(field) + " contains a null byte";
  return std::nullopt;
}

bool windows_filename_char_bad(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' ||
         cp == '>' || cp == '?' || cp == '\\' || cp == '|';
}

std::string to_forward_slashes(std::string_view text) { return backslashes_to_slashes(trimmed(text)); }

}  // namespace qx
