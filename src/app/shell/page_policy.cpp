// What a page may do without a command: the content rules of a window (which
// documents qx:// answers, whether anything goes over the network), and
// WebKit's own actions that no command asked for (downloads, printing,
// permission prompts), which are refused here.
#include "app/shell/page_policy.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace qx_shell {

namespace {

// A content-rule pattern that matches `text` literally at the start.
std::string literal_prefix(const std::string& text) {
  std::string out = "^";
  for (char c : text) {
    if (std::strchr(".*+?^$()[]{}|\\/", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// JSON string body; the patterns hold no control character (origins are
// URL texts the host serialised).
std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string block_rule(const std::string& filter, const std::string& extra = "") {
  return "{\"trigger\":{\"url-filter\":" + json_text(filter) + extra + "},\"action\":{\"type\":\"block\"}}";
}

// Compiled rule lists by their text; each is compiled once per process.
struct Compiled {
  WebKitUserContentFilter* filter = nullptr;
  bool failed = false;
  std::vector<std::function<void(WebKitUserContentFilter*)>> waiting;
};
std::map<std::string, Compiled> g_compiled;
WebKitUserContentFilterStore* g_store = nullptr;
std::string g_store_dir;

void remove_store_dir() {
  if (g_store_dir.empty()) return;
  if (GDir* dir = g_dir_open(g_store_dir.c_str(), 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) {
      std::string path = g_store_dir + "/" + name;
      g_remove(path.c_str());
    }
    g_dir_close(dir);
  }
  g_rmdir(g_store_dir.c_str());
}

void on_saved(GObject* store, GAsyncResult* result, gpointer data) {
  auto* key = static_cast<std::string*>(data);
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  Compiled& c = g_compiled[*key];
  delete key;
  if (filter == nullptr) {
    // Without its rules a window would load what it must not: it stays empty.
    std::fprintf(stderr, "The web view's content rules failed to compile: %s\n",
                 error && error->message ? error->message : "unknown error");
    c.failed = true;
  }
  if (error) g_error_free(error);
  c.filter = filter;
  std::vector<std::function<void(WebKitUserContentFilter*)>> waiting;
  waiting.swap(c.waiting);
  for (auto& then : waiting) then(filter);
}

}  // namespace

std::string content_rules(const PagePolicy& policy) {
  std::vector<std::string> rules;
  if (policy.deny_network) {
    rules.push_back(block_rule("^https?:"));
    rules.push_back(block_rule("^wss?:"));
    if (!policy.network_exempt.empty())
      rules.push_back("{\"trigger\":{\"url-filter\":" + json_text(literal_prefix(policy.network_exempt + "/")) +
                      "},\"action\":{\"type\":\"ignore-previous-rules\"}}");
  }
  // The top document decides, so neither a page of another origin nor a
  // frame inside one reads the application's files; a load of a top page
  // is judged by its own address.
  std::string own = "[" + json_text(literal_prefix("qx://app/"));
  if (!policy.own_origin.empty()) own += "," + json_text(literal_prefix(policy.own_origin + "/"));
  own += "]";
  rules.push_back(block_rule("^qx:", ",\"unless-top-url\":" + own));
  std::string out = "[";
  for (size_t i = 0; i < rules.size(); ++i) out += (i ? "," : "") + rules[i];
  return out + "]";
}

void with_content_filter(const PagePolicy& policy, std::function<void(WebKitUserContentFilter*)> then) {
  const std::string rules = content_rules(policy);
  Compiled& c = g_compiled[rules];
  if (c.filter != nullptr || c.failed) return then(c.filter);
  c.waiting.push_back(std::move(then));
  if (c.waiting.size() > 1) return;
  if (g_store == nullptr) {
    // The compiled lists live only as long as the process; WebKit keeps them
    // mapped, so the folder goes at exit.
    gchar* dir = g_dir_make_tmp("qx-content-rules-XXXXXX", nullptr);
    g_store_dir = dir ? dir : "";
    g_free(dir);
    g_store = webkit_user_content_filter_store_new(g_store_dir.empty() ? g_get_tmp_dir() : g_store_dir.c_str());
    std::atexit(remove_store_dir);
  }
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  const std::string id = "qx-" + std::to_string(g_compiled.size());
  webkit_user_content_filter_store_save(g_store, id.c_str(), source, nullptr, on_saved, new std::string(rules));
  g_bytes_unref(source);
}

namespace {

// At most this much of a URI in a message: a data: URI may be megabytes.
constexpr size_t kShownUri = 120;

std::string shown_uri(const char* uri) {
  std::string out;
  for (const char* p = uri ? uri : ""; *p != 0 && out.size() < kShownUri; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  if (uri != nullptr && std::strlen(uri) > kShownUri) out += "...";
  return out;
}

gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // No command starts a download: a page saves files only through the save
  // dialog and the file commands, which check their capability. Cancelled
  // before it has a destination; should WebKit still ask for one, none.
  WebKitURIRequest* request = webkit_download_get_request(download);
  std::fprintf(stderr, "Download cancelled: %s\n",
               shown_uri(request ? webkit_uri_request_get_uri(request) : "").c_str());
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  webkit_download_cancel(download);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Geolocation, camera and microphone, notifications, pointer lock, media
  // keys, clipboard reads, storage access: no command grants them.
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_print(WebKitWebView* view, WebKitPrintOperation*, gpointer) {
  std::fprintf(stderr, "Printing refused: %s\n", shown_uri(webkit_web_view_get_uri(view)).c_str());
  return TRUE;
}

}  // namespace

void refuse_unasked_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void refuse_unasked_actions(WebKitWebView* view) {
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "print", G_CALLBACK(on_print), nullptr);
}

}  // namespace qx_shell
