#pragma once
// The application context handed to the shell at start and the access rules
// of the page commands: which window, at which page, may call what.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.h"

namespace qx {

class LaunchPlan;

struct AppPermission {
  std::string_view id;
  std::span<const std::string_view> commands;
};

// Local, or remote for pages of exactly one origin ("scheme://host[:port]")
// with any path.
struct CommandGrant {
  std::optional<std::string> remote_origin;
  std::vector<std::string> windows;  // label patterns, '*' any run
};

struct AccessRules {
  std::span<const AppPermission> permissions;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> grants;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;  // empty
};

struct RgbaIcon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// A frontend file kept Brotli-compressed in the program.
struct EmbeddedAsset {
  std::string_view path;  // absolute, "/index.html"
  std::span<const uint8_t> brotli;
};

struct AppContext {
  std::string product_name = "QX App";
  std::string version = "0.1.0";
  std::string identifier = "org.qxvane.app";
  std::string description = "A compact interpreted language runtime with CLI, web, desktop, FFI, and extension support";
  std::string short_name = "qx";
  std::span<const EmbeddedAsset> assets;
  RgbaIcon default_window_icon;
  AccessRules access;

  // The decompressed asset at exactly `path`, or nothing.
  std::optional<std::string> read_asset(std::string_view path) const;
};

// The 128x128 window icon every window gets unless it sets its own; drawn in
// code, transparent corners.
RgbaIcon default_window_icon();

inline constexpr std::string_view kOverlayLabelPattern = "qx-screen-overlay-*";

// The seven permissions of the application, in order.
std::span<const AppPermission> app_permissions();

// The origin whose pages the main window's remote grant admits: the start
// page's, for https, or http on a loopback host. Other http entries get no
// remote grant (any host on the path could run every command); `warn` then
// says so on standard error. Static mode has none.
std::optional<std::string> remote_grant_origin(const LaunchPlan& plan, bool warn = false);

// The context with the main window's remote grant for `remote_origin`.
AppContext build_app_context(const std::optional<std::string>& remote_origin);

// A page counts as local when the qx:// scheme serves it.
bool is_local_page(std::string_view url);

// The rules' decision for a page at `url` in window `label` invoking
// `command`; the remote grant follows the plan's current origin.
bool allowed(std::string_view command, std::string_view label, std::string_view url, const LaunchPlan& plan);
bool allowed_by(const AccessRules& rules, std::string_view command, std::string_view label, std::string_view url);

// Whether a page event may reach the document now shown at `page_url`: a
// local page, or one of the plan's remote-grant origin.
bool page_event_allowed(std::string_view page_url, const LaunchPlan& plan);

// "Command {} not allowed by ACL"
std::string not_allowed_message(std::string_view command);

// '*' matches any run of characters; everything else itself.
bool label_matches(std::string_view pattern, std::string_view label);

// What the main window's pages may load under `plan`: qx:// only under a
// top page of the application's own (qx://app or `own_origin`); while the
// http capability is denied nothing over http(s) or ws(s) but the local
// service of the server mode (`network_exempt`).
struct PageLoadRules {
  std::optional<std::string> own_origin;
  bool deny_network = false;
  std::optional<std::string> network_exempt;
};
PageLoadRules page_load_rules(const LaunchPlan& plan);

// The origins whose documents of the main window may call commands under
// `plan`: the local pages' and the remote grant's.
inline constexpr std::string_view kLocalPageOrigin = "qx://app";
std::vector<std::string> main_window_bridge_origins(const LaunchPlan& plan);

// WebKit's injection patterns for `origins` ("scheme://host/*": they hold no
// port, so the bridge's own script checks the exact origin).
std::vector<std::string> bridge_host_patterns(const std::vector<std::string>& origins);

}  // namespace qx
