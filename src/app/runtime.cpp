#include "app/runtime.h"

namespace qx {

std::string_view resource_origin_text(ResourceOrigin origin) {
  switch (origin) {
    case ResourceOrigin::EmbeddedInExecutable: return "QXR/Bundle embedded in executable";
    case ResourceOrigin::ExternalQxr: return "external QXR";
    case ResourceOrigin::DevelopmentDirectory: return "development directory";
    case ResourceOrigin::BuiltInPage: return "built-in page";
  }
  return "built-in page";
}

AppJson error_page_config() {
  AppJson config;
  config.app = AppInfo::default_section();
  config.app.title = "QX App Error";
  config.app.mode = "static";
  config.app.entry = "__qx_error__/error.html";
  config.app.main = AppMain{AppMain::Kind::Disabled, {}};
  // Spelt out rather than left to the defaults: the error window must not
  // change when the project defaults do.
  config.window = WindowSettings{800, 500, true, false, false, false, false};
  config.dev = DevConfig{true, 500, false, true};
  config.resources.clear();
  config.exclude.clear();
  return config;
}

std::string app_resource_url_text(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(kAppUrlPrefix);
  // The start page is the root itself, so the web view shows "qx://app/".
  if (name == "index.html") return url;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                b == '.' || b == '_' || b == '~' || b == '/';
    if (keep) {
      url.push_back(c);
    } else {
      url.push_back('%');
      url.push_back(kHex[b >> 4]);
      url.push_back(kHex[b & 15]);
    }
  }
  return url;
}

}  // namespace qx
