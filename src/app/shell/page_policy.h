// What a window's pages may do without a command (page_policy.cpp).
#ifndef QX_APP_SHELL_PAGE_POLICY_H
#define QX_APP_SHELL_PAGE_POLICY_H

#include <webkit2/webkit2.h>

#include <cstring>
#include <functional>
#include <string>

namespace qx_shell {

struct PagePolicy {
  std::string own_origin;      // "scheme://host[:port]"; empty: static mode
  bool deny_network = false;   // nothing over http(s) or ws(s)
  std::string network_exempt;  // ... but to this origin
};

// The WebKit content rules (JSON) of the policy.
std::string content_rules(const PagePolicy& policy);
// Runs then(filter) on the loop's thread once the policy's rules are
// compiled (at once when they were before); filter is null when they failed.
void with_content_filter(const PagePolicy& policy, std::function<void(WebKitUserContentFilter*)> then);

// Cancels every download of the context, one line on standard error each.
void refuse_unasked_downloads(WebKitWebContext* context);
// Denies the view's permission requests and refuses its print requests.
void refuse_unasked_actions(WebKitWebView* view);

}  // namespace qx_shell

#endif
