/*
 * Chooses where the application's resources come from, turns that choice into a launch plan, and
 * describes the plan as terminal text. An explicit target goes straight to the file system;
 * without one the choice falls, in order, to the payload appended to the executable, app.json in
 * the current directory, index.html there, and the embedded setup page. The resolvers pass
 * failures up as error values, and resolve_launch turns such a value into a plan with an error
 * page, so its caller receives a plan either way.
 */
#include "app/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <span>

#include "bundle/payload.h"
#include "bundle/qxr.h"
#include "bundle/trailer.h"
#include "value/os_error.h"
#include "value/utf8.h"

// Symbols that mark the two ends of the page's bytes; the length is the difference of their
// addresses.
extern "C" const uint8_t qx_setup_page_begin[];
extern "C" const uint8_t qx_setup_page_end[];

namespace qx {

namespace {

// The page that creates a project (setup_page.html, carried by setup_page.S).
std::span<const EmbeddedFile> setup_table() {
  // Static because the returned span refers to this array, and plans built from it outlive the
  // call.
  static const EmbeddedFile files[] = {
      {kSetupPageName, {qx_setup_page_begin, size_t(qx_setup_page_end - qx_setup_page_begin)}}};
  return files;
}

// stat follows symbolic links, so a link to a regular file counts; a stat failure of whatever
// cause reads as "no such file".
bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Textual only: "/a/b.qxr" gives "/a", "/b.qxr" gives "/" and "b.qxr" gives ".".
std::string parent_dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// realpath comes first, so for a symbolic link the project directory is the one that holds the
// real file, not the link.
AppResult<ResolvedLaunch> resolve_target(const std::string& target, std::vector<std::string> args) {
  char buf[PATH_MAX];
  if (::realpath(target.c_str(), buf) == nullptr)
    return err(AppError::config("cannot access run target `" + target + "`: " + os_error_text(errno)));
  const std::string path(buf);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return err(AppError::config("cannot access run target `" + target + "`: " + os_error_text(errno)));
  if (S_ISREG(st.st_mode)) {
    QX_TRY(bundle, read_qxr_file(path));
    // A copy of the bundle's configuration, so moving it into the plan leaves the bundle, which
    // the Vfs holds, untouched.
    AppJson config = bundle->app();
    LaunchPlan plan(Vfs(bundle), parent_dir(path), std::move(config), ResourceOrigin::ExternalQxr);
    plan.args = std::move(args);
    return ResolvedLaunch{prepare_launch(std::move(plan)), false};
  }
  if (S_ISDIR(st.st_mode)) {
    // load_project reports a bad app.json inside the plan, so a directory still counts as a
    // development project when its configuration cannot be read.
    LaunchPlan plan = load_project(path);
    plan.args = std::move(args);
    return ResolvedLaunch{std::move(plan), true};
  }
  return err(AppError::config("run target is neither a QXR file nor a project directory: " + path));
}

// Takes two payload formats, told apart by the leading ZIP magic: a QXR archive, or the plain
// bundle whose app.json is checked and parsed here. Both end in the same preparation, with the
// executable's directory as project directory.
AppResult<ResolvedLaunch> resolve_payload(const std::string& exe, const std::vector<uint8_t>& payload,
                                          std::vector<std::string> args) {
  std::optional<LaunchPlan> plan;
  if (is_zip_magic(payload)) {
    QX_TRY(bundle, QxrBundle::from_bytes(payload, exe));
    // Must be read before the next line moves the bundle away.
    AppJson config = bundle->app();
    Vfs vfs(std::move(bundle));
    plan.emplace(std::move(vfs), parent_dir(exe), std::move(config), ResourceOrigin::EmbeddedInExecutable);
  } else {
    QX_TRY(files, parse_bundle_payload(payload));
    SharedBytes app_json = files.get("app.json");
    if (!app_json) return err(AppError::bundle("Bundle is missing app.json; desktop project cannot start"));
    // A view into app_json's bytes, not a copy; it is checked and parsed before the files move
    // into the bundle.
    const std::string_view text(reinterpret_cast<const char*>(app_json->data()), app_json->size());
    if (!utf8_valid(text)) return err(AppError::bundle("Bundle text is not UTF-8: " + utf8_error(text)));
    QX_TRY(config, AppJson::parse(text));
    auto source = std::make_shared<const Bundle>(std::move(files));
    plan.emplace(Vfs(std::move(source)), parent_dir(exe), std::move(config), ResourceOrigin::EmbeddedInExecutable);
  }
  plan->args = std::move(args);
  return ResolvedLaunch{prepare_launch(std::move(*plan)), false};
}

AppResult<ResolvedLaunch> resolve_default(std::vector<std::string> args, LaunchHost& host) {
  QX_TRY(exe, host.executable_path());
  QX_TRY(payload, host.read_appended_bundle(exe));
  // Once a payload is found the choice is final: if it is damaged, its error is returned and the
  // current directory is not tried.
  if (payload) return resolve_payload(exe, *payload, std::move(args));
  QX_TRY(cwd, host.current_dir());
  if (is_regular_file(cwd + "/app.json")) {
    LaunchPlan plan = load_project(cwd);
    plan.args = std::move(args);
    return ResolvedLaunch{std::move(plan), true};
  }
  if (is_regular_file(cwd + "/index.html")) {
    // A failure here becomes an error plan for the same directory, and the result is still marked
    // as a development project.
    auto config = init_default_project(cwd);
    LaunchPlan plan = config.ok() ? prepare_launch(LaunchPlan(Vfs(DirectorySource{cwd}), cwd, std::move(config).value(),
                                                              ResourceOrigin::DevelopmentDirectory))
                                  : error_launch_plan(cwd, config.error().display());
    plan.args = std::move(args);
    return ResolvedLaunch{std::move(plan), true};
  }
  // Built entirely from embedded data, so it skips prepare_launch.
  LaunchPlan plan = setup_launch_plan(cwd);
  plan.args = std::move(args);
  return ResolvedLaunch{std::move(plan), false};
}

}  // namespace

LaunchHost system_launch_host() {
  LaunchHost host;
  host.executable_path = []() -> AppResult<std::string> {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return err(AppError::os(errno));
    // readlink writes no terminating null, so the string takes its length from the returned count.
    return std::string(buf, static_cast<size_t>(n));
  };
  host.current_dir = []() -> AppResult<std::string> {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return err(AppError::os(errno));
    return std::string(buf);
  };
  host.read_appended_bundle = [](const std::string& exe) { return read_appended_bundle(exe); };
  return host;
}

AppJson setup_page_config() {
  AppJson config;
  AppInfo& app = config.app;
  app = AppInfo{};
  app.id = "org.qxvane.starter";
  app.id_generated = false;
  app.name = "QXStarter";
  app.title = "Hi, Hello";
  app.version = "1.0.0";
  app.mode = "static";
  // The same constant names the file in setup_table; entry_url looks the entry up in the Vfs, so
  // the two must agree.
  app.entry = kSetupPageName;
  app.storage = "app";
  app.main = AppMain{AppMain::Kind::Disabled, {}};
  config.resources.clear();
  config.exclude.clear();
  // This list and the next fill by position, so their values must keep step with the order
  // DevConfig and WindowSettings expect.
  config.dev = DevConfig{false, 500, false, false};
  config.window = WindowSettings{800, 500, true, false, false, false, false};
  return config;
}

LaunchPlan setup_launch_plan(const std::string& cwd) {
  return LaunchPlan(Vfs(EmbeddedSource{setup_table()}), cwd, setup_page_config(), ResourceOrigin::BuiltInPage);
}

ResolvedLaunch resolve_launch(const std::optional<std::string>& target, std::vector<std::string> args,
                              LaunchHost& host) {
  // Only the chosen branch runs, so the arguments are moved once; on failure they are gone and the
  // error plan carries none.
  auto resolved = target ? resolve_target(*target, std::move(args)) : resolve_default(std::move(args), host);
  if (resolved.ok()) return std::move(resolved).value();
  // The failure may have been the current directory itself, hence "." when it cannot be had.
  auto cwd = host.current_dir();
  LaunchPlan plan(Vfs(EmbeddedSource{}), cwd.ok() ? cwd.value() : std::string("."), error_page_config(),
                  ResourceOrigin::BuiltInPage);
  plan.set_startup_error(resolved.error().display());
  return ResolvedLaunch{std::move(plan), false};
}

std::string printable_text(std::string_view text, bool keep_lines) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for values
    // below 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080 to U+009F, in UTF-8 0xC2 then 0x80..0x9F.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((c < 0x20 && !(keep_lines && c == '\n')) || c == 0x7F) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c1) {
      // Steps past the second byte of the pair, which would otherwise be copied raw on the next
      // round.
      const auto d = static_cast<unsigned char>(text[++i]);
      out.append("\\u00").push_back(kHex[d >> 4]);
      out.push_back(kHex[d & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

std::string startup_report(const LaunchPlan& plan) {
  const AppJson& c = plan.config;
  std::string out;
  // Only the second part is escaped; the first must be fixed text of this program.
  auto line = [&out](std::string_view a, std::string_view b = {}) {
    out.append(a).append(printable_text(b)).push_back('\n');
  };
  // Tested before the source, because resolve_launch's error plan also has an EmbeddedSource and
  // would otherwise be reported as the setup page.
  if (plan.startup_error) {
    line("Startup error page opened");
  } else if (std::holds_alternative<EmbeddedSource>(plan.vfs.source())) {
    line("The current directory is missing app.json and index.html; setup page opened");
  } else {
    line("Desktop project configuration loaded successfully");
  }
  line("Application name: ", c.app.name);
  line("Window title: ", c.app.title);
  line("Run mode: ", c.app.mode);
  line("Entry file: ", c.app.entry);
  line("Window size: ", std::to_string(c.window.width) + "x" + std::to_string(c.window.height));
  line("Resource source: ", resource_origin_text(plan.origin));
  switch (c.app.main.kind) {
    case AppMain::Kind::Auto:
      // The Vfs is asked now, so the line tells whether automatic mode has a script to find.
      line("QX main script: ", plan.vfs.exists("main.qx") ? "automatic main.qx" : "automatic (main.qx not found)");
      break;
    case AppMain::Kind::Disabled: line("QX main script: ", "not executed"); break;
    case AppMain::Kind::Path: line("QX main script: ", c.app.main.path); break;
  }
  if (plan.local_service) {
    if (plan.local_service->url) {
      line("Local service: ", *plan.local_service->url);
    } else {
      line("Local service: server.qx executed");
    }
  }
  // An error's text may run over several lines.
  if (plan.startup_error) out.append("Startup error: ").append(printable_text(*plan.startup_error, true)).push_back('\n');
  return out;
}

// With start 1, {"qx", "--", "a", "--"} gives {"a", "--"}: only a "--" at the start position is
// dropped. A start at or past the end gives an empty list.
std::vector<std::string> script_args(const std::vector<std::string>& args, size_t start) {
  if (start < args.size() && args[start] == "--") ++start;
  if (start >= args.size()) return {};
  return {args.begin() + static_cast<std::ptrdiff_t>(start), args.end()};
}

}  // namespace qx
