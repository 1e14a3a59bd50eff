// The scripts injected at the start of every top-frame document of the main
// window.
#include "app/main_window.h"

namespace qx {

namespace {

// A spinner over the whole viewport from the first byte of the document to
// its load event (at least 180 ms), so a slow page never shows white.
constexpr std::string_view kStartupLoading = R"JS((function () {
  var started = (window.performance && performance.now) ? performance.now() : Date.now();
  var id = "__qx_startup_loading__";
  function now() { return (window.performance && performance.now) ? performance.now() : Date.now(); }
  function mount() {
    var root = document.documentElement;
    if (!root || document.getElementById(id)) return;
    var host = document.createElement("div");
    host.id = id;
    host.setAttribute("aria-hidden", "true");
    var shadow = host.attachShadow({ mode: "closed" });
    var style = document.createElement("style");
    style.textContent =
      ":host{all:initial!important;position:fixed!important;inset:0!important;" +
      "z-index:2147483647!important;display:grid!important;place-items:center!important;" +
      "background:#f5f7fa!important;pointer-events:none!important}" +
      "div{width:30px;height:30px;box-sizing:border-box;border:3px solid rgba(67,86,112,0.2);" +
      "border-top-color:#5269cf;border-radius:50%;animation:qx-startup-spin .72s linear infinite}" +
      "@media (prefers-color-scheme: dark){:host{background:#20252b!important}" +
      "div{border-color:rgba(203,210,220,0.2);border-top-color:#8ea1ff}}" +
      "@keyframes qx-startup-spin{to{transform:rotate(360deg)}}";
    shadow.appendChild(style);
    shadow.appendChild(document.createElement("div"));
    root.appendChild(host);
    window.addEventListener("load", function () {
      setTimeout(function () { host.remove(); }, Math.max(0, 180 - (now() - started)));
    }, { once: true });
  }
  if (document.documentElement) mount();
  else document.addEventListener("DOMContentLoaded", mount, { once: true });
})();
)JS";

// F5, Ctrl+R and Cmd+R reload the page of a project run from its directory.
constexpr std::string_view kRefreshKeys = R"JS((function () {
  window.addEventListener("keydown", function (event) {
    var key = event.key || "";
    if (key === "F5" || (key.toLowerCase() === "r" && (event.ctrlKey || event.metaKey))) {
      event.preventDefault();
      window.location.reload();
    }
  }, true);
})();
)JS";

}  // namespace

std::string_view startup_loading_script() { return kStartupLoading; }
std::string_view refresh_keys_script() { return kRefreshKeys; }

}  // namespace qx
