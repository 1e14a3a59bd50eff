/*
 * Decides which page in which window may call a command, and supplies the embedded assets and the
 * window icon. The permission tables are expanded into grants per command, and a call is then
 * matched by command name, window label and page address. Local pages are judged by grants built
 * once, while the remote origin is worked out from the launch plan on each request. Command
 * checks, page events, load rules and bridge origins all take that origin from the same function,
 * so they agree on which remote pages count as the application's own.
 */
#include "app/access.h"

#include <brotli/decode.h>

#include <cstdio>

#include "app/launch_plan.h"
#include "vm/permissions.h"

namespace qx {

namespace {

constexpr std::string_view kQxCall[] = {"qx_call"};
constexpr std::string_view kDesktopApi[] = {
    "dialog_open_file", "dialog_open_files", "dialog_open_dir", "dialog_save_file", "dialog_message",
    "dialog_confirm", "tray_enable", "tray_disable", "tray_set_icon", "tray_set_tooltip", "tray_set_menu",
    "clipboard_read_text", "clipboard_write_text", "clipboard_clear", "notify_permission_state",
    "notify_request_permission", "notify_show", "app_version", "app_info", "app_run", "app_engine_version",
    "app_platform", "app_open_url", "app_open_path", "app_reveal_path", "app_quit", "app_args",
    "app_documents_dir", "app_watch_path", "app_unwatch_path", "credential_store", "credential_has",
    "credential_delete", "http_stream_start", "http_stream_cancel", "workspace_open", "workspace_close",
    "workspace_list", "workspace_read", "workspace_atomic_write", "process_start", "process_status",
    "process_stop", "process_stop_task", "data_cleanup_prepare", "data_cleanup_confirm", "data_store",
    "data_load"};
constexpr std::string_view kEventListener[] = {"plugin:event|listen", "plugin:event|unlisten"};
constexpr std::string_view kProjectBootstrap[] = {"project_create", "project_restart"};
constexpr std::string_view kScreenOverlay[] = {"screen_overlay_sample", "screen_overlay_pick",
                                               "screen_overlay_capture", "screen_overlay_cancel"};
constexpr std::string_view kScreenTools[] = {"screen_pick_color", "screen_capture_area", "shortcut_register",
                                             "shortcut_unregister", "shortcut_unregister_all"};
constexpr std::string_view kWindowControl[] = {
    "window_set_title", "window_set_size", "window_set_position", "window_placement",
    "window_set_background_color", "window_set_fullscreen", "window_set_resizable", "window_minimize",
    "window_maximize", "window_restore", "window_close", "window_close_now", "window_hide", "window_show",
    "window_focus", "window_center", "window_is_fullscreen", "window_is_maximized", "window_is_minimized",
    "window_is_visible", "window_set_always_on_top", "window_is_always_on_top", "window_set_decorations",
    "window_set_skip_taskbar", "window_set_close_mode", "window_set_close_intercept", "window_drag",
    "window_start_resize", "window_flash", "window_open_devtools"};

// The one source of the grants: a command added to a list here becomes callable from the main
// window, also by pages of the remote origin, unless the list is the overlay's. The rows are views
// of the static arrays above, so copies of them stay valid.
const AppPermission kPermissions[] = {
    {"allow-qx-call", kQxCall},
    {"allow-desktop-api", kDesktopApi},
    {"allow-event-listener", kEventListener},
    {"allow-project-bootstrap", kProjectBootstrap},
    {"allow-screen-overlay", kScreenOverlay},
    {"allow-screen-tools", kScreenTools},
    {"allow-window-control", kWindowControl},
};

// Never shown: every window loads qx:// or the application's own server.
constexpr uint8_t kIndexHtml[] = {
    0x1b, 0xe5, 0x00, 0x28, 0xac, 0x0a, 0x6c, 0x63, 0x61, 0xd8, 0x27, 0x59, 0x96, 0x8d, 0xc6, 0xa3,
    0xec, 0xc2, 0xf0, 0x1c, 0x3f, 0xec, 0xb4, 0x06, 0x79, 0xf1, 0x81, 0x93, 0x3c, 0x65, 0x73, 0xf9,
    0x16, 0x14, 0x57, 0x0a, 0x51, 0x8d, 0x25, 0x77, 0x87, 0xa7, 0x74, 0xdc, 0x6c, 0x79, 0xc0, 0xfe,
    0x5f, 0x17, 0x48, 0x60, 0x69, 0xde, 0x5d, 0xf8, 0xa3, 0xd9, 0x80, 0xa7, 0xdb, 0x7c, 0x1e, 0x4f,
    0x51, 0xc1, 0x21, 0x7e, 0x82, 0x42, 0x54, 0x6f, 0x5f, 0x8a, 0x5e, 0xf4, 0xde, 0x22, 0x1e, 0x37,
    0x8f, 0x96, 0x6e, 0xb8, 0x1e, 0xa1, 0x07, 0x13, 0x56, 0xc5, 0xe5, 0x87, 0xa7, 0xe4, 0x59, 0x9d,
    0x44, 0x4b, 0x08, 0xf8, 0x92, 0x08, 0x61, 0x70, 0x4a, 0x82, 0x85, 0xb3, 0xe5, 0x7a, 0x0a, 0xfb,
    0x8d, 0xba, 0xaa, 0xea, 0xd1, 0x0f, 0xc8, 0xf9, 0xf3, 0xc0, 0x01,
};
const EmbeddedAsset kAssets[] = {{"/index.html", kIndexHtml}};

// Matches the id in the table by its text. If the two drifted apart, the overlay commands would be
// granted to the main window and its remote origin instead of to the overlay windows.
bool is_overlay_permission(const AppPermission& p) { return p.id == "allow-screen-overlay"; }


// Gives nothing for an address that does not parse or is neither http nor https; callers take that
// as no match.
std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::nullopt;
  return url_origin(*parsed);
}

// The window must match one of the patterns, so a grant without windows matches nothing. A grant
// without an origin then holds for local pages only, and one with an origin only for other pages
// whose whole origin is equal.
bool grant_matches(const CommandGrant& g, std::string_view label, std::string_view url, bool local) {
  bool window = false;
  for (const std::string& pattern : g.windows) window = window || label_matches(pattern, label);
  if (!window) return false;
  if (!g.remote_origin) return local;
  if (local) return false;
  auto origin = origin_of(url);
  return origin && *origin == *g.remote_origin;
}

}  // namespace

std::span<const AppPermission> app_permissions() { return kPermissions; }

// The whole label must match, and a pattern without '*' is plain equality. For "a*c" and "abcc"
// the star first takes "b", the "c" matches too early, and the star then takes "bc" so that the
// last "c" ends both strings.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one star back-track point.
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Tested before the literal comparison, so a '*' in the pattern is a wildcard even where the
      // label holds a '*' itself. The star starts out matching nothing, and mark records where its
      // run ends.
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one more character and retries what follows it. Earlier stars
      // need no retry, since their parts already matched as early as possible and left the most
      // label for the rest.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only stars may be left over: "main*" accepts "main", while "main-*" does not.
  return p == pattern.size();
}

bool is_local_page(std::string_view url) { return url.rfind("qx://app/", 0) == 0 || url == "qx://app"; }

std::optional<std::string> remote_grant_origin(const LaunchPlan& plan, bool warn) {
  if (plan.config.app.mode == "static" || plan.startup_error) return std::nullopt;
  auto entry = entry_url(plan);
  if (!entry.ok()) return std::nullopt;
  const UrlRecord& url = entry.value();
  // The host test applies to http alone; an https start page is accepted on any host.
  if (url.scheme == "https" || (url.scheme == "http" && url.host && is_loopback_host(*url.host))) return url_origin(url);
  if (warn && url.scheme == "http")
    std::fprintf(stderr,
                 "The start page %s is plain http on a host other than this machine: its pages get no desktop "
                 "commands\n",
                 url_origin(url).c_str());
  return std::nullopt;
}

std::optional<std::string> AppContext::read_asset(std::string_view path) const {
  for (const EmbeddedAsset& a : assets) {
    if (a.path != path) continue;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return std::nullopt;
    std::string out;
    size_t in_left = a.brotli.size();
    const uint8_t* in = a.brotli.data();
    // Starting in this state enters the loop. All the input is supplied at once, so a request for
    // more input means a truncated stream and ends as a failure.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      uint8_t buf[4096];
      size_t out_left = sizeof buf;
      uint8_t* next = buf;
      r = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &next, nullptr);
      // Appends before the status is looked at, because the final call can deliver bytes together
      // with success.
      out.append(reinterpret_cast<char*>(buf), sizeof buf - out_left);
    }
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

RgbaIcon default_window_icon() {
  // A blue disc with a white ring.
  constexpr uint32_t n = 128;
  RgbaIcon icon{n, n, std::vector<uint8_t>(n * n * 4, 0)};
  for (uint32_t y = 0; y < n; ++y) {
    for (uint32_t x = 0; x < n; ++x) {
      // Measures from pixel centres, so the drawing is symmetric: x = 0 gives -63.5 and x = 127
      // gives 63.5.
      double dx = x + 0.5 - n / 2.0, dy = y + 0.5 - n / 2.0;
      double r = dx * dx + dy * dy;
      // Compares squared distances, which needs no square root. The corner pixel has 2 * 63.5 *
      // 63.5 = 8064.5, above 3600, and keeps its zero alpha.
      if (r > 60.0 * 60.0) continue;
      uint8_t* px = &icon.rgba[(y * n + x) * 4];
      bool ring = r > 34.0 * 34.0 && r < 44.0 * 44.0;
      px[0] = ring ? 255 : 0x52;
      px[1] = ring ? 255 : 0x69;
      px[2] = ring ? 255 : 0xCF;
      px[3] = 255;
    }
  }
  return icon;
}

// Turns the permission table into a lookup by command name. A command listed under several
// permissions would collect the grants of each. The denied map stays empty here.
AppContext build_app_context(const std::optional<std::string>& remote_origin) {
  AppContext context;
  context.assets = kAssets;
  context.default_window_icon = default_window_icon();
  context.access.permissions = kPermissions;
  for (const AppPermission& p : kPermissions) {
    for (std::string_view command : p.commands) {
      std::vector<CommandGrant>& grants = context.access.grants[std::string(command)];
      if (is_overlay_permission(p)) {
        // Overlay pages are always our own qx:// page.
        grants.push_back({std::nullopt, {std::string(kOverlayLabelPattern)}});
        continue;
      }
      grants.push_back({std::nullopt, {"main"}});
      if (remote_origin) grants.push_back({*remote_origin, {"main"}});
    }
  }
  return context;
}

// Denials are checked first, so a matching one wins over any grant. A command without an entry is
// refused.
bool allowed_by(const AccessRules& rules, std::string_view command, std::string_view label, std::string_view url) {
  bool local = is_local_page(url);
  if (auto d = rules.denied.find(command); d != rules.denied.end())
    for (const CommandGrant& g : d->second)
      if (grant_matches(g, label, url, local)) return false;
  auto it = rules.grants.find(command);
  if (it == rules.grants.end()) return false;
  for (const CommandGrant& g : it->second)
    if (grant_matches(g, label, url, local)) return true;
  return false;
}

bool allowed(std::string_view command, std::string_view label, std::string_view url, const LaunchPlan& plan) {
  // Built on the first call and kept, so it must hold nothing that depends on a plan; hence no
  // remote origin is passed.
  static const AccessRules local_rules = build_app_context(std::nullopt).access;
  if (allowed_by(local_rules, command, label, url)) return true;
  auto origin = remote_grant_origin(plan);
  // A local page the grants have just refused stops here and cannot get in through the remote
  // path.
  if (!origin || is_local_page(url)) return false;
  // Only the main window's commands have remote grants.
  auto it = local_rules.grants.find(command);
  if (it == local_rules.grants.end()) return false;
  // Overlay commands have only the overlay label pattern among their windows, so this stays false
  // for them and no remote page can call them.
  bool main_group = false;
  for (const CommandGrant& g : it->second)
    for (const std::string& w : g.windows) main_group = main_group || w == "main";
  if (!main_group || !label_matches("main", label)) return false;
  auto page = origin_of(url);
  return page && *page == *origin;
}

// No window label is involved: the page's address alone decides.
bool page_event_allowed(std::string_view page_url, const LaunchPlan& plan) {
  if (is_local_page(page_url)) return true;
  auto origin = remote_grant_origin(plan);
  if (!origin) return false;
  auto page = origin_of(page_url);
  return page && *page == *origin;
}

std::string not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// The exemption is filled in only while the network is denied and the mode is "server". It stays
// empty if the plan yields no remote origin.
PageLoadRules page_load_rules(const LaunchPlan& plan) {
  PageLoadRules r;
  r.own_origin = remote_grant_origin(plan);
  r.deny_network = !require_capability(Capability::Http).ok();
  // The application's own local service is the application, not the network.
  if (r.deny_network && plan.config.app.mode == "server") r.network_exempt = r.own_origin;
  return r;
}

// The local origin is always present and first; the remote one follows only if the plan yields it.
std::vector<std::string> main_window_bridge_origins(const LaunchPlan& plan) {
  std::vector<std::string> origins{std::string(kLocalPageOrigin)};
  if (auto remote = remote_grant_origin(plan)) origins.push_back(std::move(*remote));
  return origins;
}

std::vector<std::string> bridge_host_patterns(const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  for (const std::string& o : origins) {
    if (o == kLocalPageOrigin) {
      out.emplace_back("qx://app/*");
      continue;
    }
    auto url = parse_url(o);
    // An origin that does not parse or has no host is left out silently, so the result can be
    // shorter than the input. Origins differing only in port give the same pattern twice.
    if (!url.ok() || !url->host) continue;
    out.push_back(url->scheme + "://" + *url->host + "/*");
  }
  return out;
}

}  // namespace qx
