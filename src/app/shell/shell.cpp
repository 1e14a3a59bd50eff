// The desktop shell module: the only code that includes GTK and WebKit. It is
// built as a shared object whose bytes qx carries and loads at a desktop run;
// its whole interface is the C table of shell_abi.h.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/page_policy.h"
#include "app/shell/services.h"
#include "app/shell/secrets.h"
#include "app/shell/screen_capture.h"
#include "app/shell/shell_abi.h"
#include "app/shell/shell_internal.h"

namespace {

const QxShellHost* g_host = nullptr;
std::atomic<int> g_status{0};
bool g_running = false;

struct EvalRequest {
  std::string label;
  std::string script;  // or, with a name, the event's detail as JSON
  bool page_event;
  std::string name;
  void (*delivered)(void*) = nullptr;  // page_event_tracked's
  void* delivered_data = nullptr;
};

void note_delivered(EvalRequest& r) {
  if (r.delivered != nullptr) r.delivered(r.delivered_data);
  r.delivered = nullptr;
}

struct ShellWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool dropping = false;  // between drag-drop and the data it asks for
  GdkDragContext* drag_context = nullptr;  // the drag whose files are below (compared, never used)
  std::vector<std::string> drag_paths;
  // Scripts held while a batch of page events runs in the web view.
  uint64_t serial = 0;  // tells a finished batch's window from a later one of the same label
  int batches_running = 0;
  guint hold_timer = 0;  // sends what is held when a batch is slow to answer
  std::vector<EvalRequest> held;
  WebKitUserScript* bridge = nullptr;  // the content manager holds it too
};
// GUI thread only.
std::map<std::string, ShellWindow*> g_windows;
uint64_t g_window_serial = 0;
std::map<std::string, WebKitWebContext*> g_contexts;

void set_err(char* err, size_t len, const std::string& message) {
  if (err == nullptr || len == 0) return;
  std::snprintf(err, len, "%s", message.c_str());
}

ShellWindow* find_window(const char* label) {
  auto it = g_windows.find(label ? label : "");
  return it == g_windows.end() ? nullptr : it->second;
}

void answer_scheme(WebKitURISchemeRequest* request, gpointer) {
  QxShellResponse r{};
  g_host->answer_request(g_host->ctx, webkit_uri_scheme_request_get_uri(request), &r);
  GBytes* bytes = g_bytes_new(r.body, r.body_len);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(r.body_len));
  webkit_uri_scheme_response_set_status(response, r.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type);
  // Without the headers themselves fetch() sees no Content-Type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type);
  soup_message_headers_append(headers, "Cache-Control", r.cache_control);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  g_host->release_response(g_host->ctx, &r);
}

// One context per data directory; "" is WebKit's default one.
WebKitWebContext* context_for(const char* data_dir) {
  std::string key = data_dir ? data_dir : "";
  auto it = g_contexts.find(key);
  if (it != g_contexts.end()) return it->second;
  WebKitWebContext* context;
  if (key.empty()) {
    context = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
  } else {
    std::string cache = key + "/cache";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", key.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  }
  webkit_web_context_register_uri_scheme(context, "qx", answer_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "qx");
  qx_shell::refuse_unasked_downloads(context);
  g_contexts.emplace(key, context);
  return context;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) g_host->page_load(g_host->ctx, w->label.c_str(), QX_SHELL_LOAD_STARTED);
  if (event == WEBKIT_LOAD_COMMITTED) g_host->page_load(g_host->ctx, w->label.c_str(), QX_SHELL_LOAD_COMMITTED);
  if (event == WEBKIT_LOAD_FINISHED) g_host->page_load(g_host->ctx, w->label.c_str(), QX_SHELL_LOAD_FINISHED);
}

// A page's pending answer; holds its own references, so it may outlive the
// window that got the message.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
  bool has_text = false;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), {}, false};
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  const char* uri = webkit_web_view_get_uri(w->view);
  g_host->script_message(g_host->ctx, w->label.c_str(), uri ? uri : "", text ? text : "null", pending);
  g_free(text);
  return TRUE;
}

// Replies and scripts queued for the loop and not yet given to WebKit.
std::atomic<int> g_queued_replies{0};
bool evals_queued();
void release_all_held();

gboolean reply_on_loop(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  // Page events held behind a running batch were sent before this answer.
  release_all_held();
  // Never NULL: WebKit would leave the page's promise unsettled.
  JSCValue* value = pending->has_text ? jsc_value_new_string(pending->context, pending->text.c_str())
                                      : jsc_value_new_undefined(pending->context);
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

void shell_reply(void* reply, const char* text) {
  auto* pending = static_cast<PendingReply*>(reply);
  if (text != nullptr) {
    pending->text = text;
    pending->has_text = true;
  }
  // On the loop's thread with nothing queued before it, the answer goes at
  // once: it would be the next anyway.
  if (g_main_context_is_owner(g_main_context_default()) && g_queued_replies.load(std::memory_order_acquire) == 0 &&
      !evals_queued()) {
    reply_on_loop(pending);
    free_reply(pending);
    return;
  }
  // Otherwise queued, never run in place: invoked from a pool thread while
  // the loop does not own its context (before or after it runs), glib would
  // run the callback on that thread.
  g_queued_replies.fetch_add(1, std::memory_order_acq_rel);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        g_queued_replies.fetch_sub(1, std::memory_order_acq_rel);
        return reply_on_loop(data);
      },
      pending, free_reply);
}

// WebKit asks for the dragged data while the pointer moves, before the drop;
// its drop handler then uses what it got and asks for nothing more. So the
// paths of the last data of this drag are kept, and the drop (whose handler
// runs before WebKit's) hands them on and ends the drop here: a page must not
// be navigated away to a dropped file.
std::vector<std::string> file_paths(GtkSelectionData* selection) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (uris == nullptr) return paths;
  for (gchar** u = uris; *u != nullptr; ++u) {
    gchar* name = g_filename_from_uri(*u, nullptr, nullptr);
    if (name != nullptr) paths.emplace_back(name);
    g_free(name);
  }
  g_strfreev(uris);
  return paths;
}

void emit_drop(ShellWindow* w, const std::vector<std::string>& paths) {
  std::vector<const char*> ptrs;
  for (const std::string& p : paths) ptrs.push_back(p.c_str());
  g_host->drop_files(g_host->ctx, w->label.c_str(), ptrs.data(), ptrs.size());
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (w->drag_context != context || w->drag_paths.empty()) {
    // No files seen yet: the data this drop asks for decides.
    w->dropping = true;
    return FALSE;
  }
  std::vector<std::string> paths = std::move(w->drag_paths);
  w->drag_paths.clear();
  w->drag_context = nullptr;
  emit_drop(w, paths);
  gtk_drag_finish(context, TRUE, FALSE, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  std::vector<std::string> paths = file_paths(selection);
  if (w->dropping) {
    w->dropping = false;
    if (!paths.empty()) emit_drop(w, paths);
    return;
  }
  w->drag_context = context;
  w->drag_paths = std::move(paths);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  return g_host->close_requested(g_host->ctx, w->label.c_str()) ? FALSE : TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // The web view is torn down after this signal and may still emit (a
  // stopped load): nothing of it may reach the record freed here.
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w);
  g_windows.erase(w->label);
  for (EvalRequest& r : w->held) note_delivered(r);
  bool main_window = w->label == "main";
  if (w->bridge != nullptr) webkit_user_script_unref(w->bridge);
  delete w;
  if (main_window && g_running) gtk_main_quit();
}

gboolean on_signal(gpointer data) {
  g_status.store(128 + GPOINTER_TO_INT(data));
  if (g_running) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

void free_pixbuf_pixels(guchar* pixels, gpointer) { g_free(pixels); }

int shell_init(const QxShellHost* host, char* err, size_t err_len) {
  if (host == nullptr || host->abi_version != QX_SHELL_ABI_VERSION) {
    set_err(err, err_len, "the host's table has another version");
    return 1;
  }
  g_host = host;
  qx_shell::services_init(host);
  qx_shell::note_main_thread();
  // Names WebKit's default data directory; no GtkApplication, whose
  // uniqueness would swallow a second instance.
  g_set_prgname("org.qxvane.app");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    set_err(err, err_len, display ? std::string("cannot open display `") + display + "`"
                                  : std::string("cannot open display: DISPLAY is not set"));
    return 1;
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, GINT_TO_POINTER(sig));
  return 0;
}

void run_on_gui(const std::function<void()>& work);

// The script world of the bridge: pages share the DOM with it, never its
// objects or prototypes.
constexpr const char* kBridgeWorld = "qx-bridge";

void set_window_bridge(WebKitUserContentManager* content, ShellWindow* w, const char* script,
                       const char* const* hosts, size_t host_count) {
  if (w->bridge != nullptr) {
    webkit_user_content_manager_remove_script(content, w->bridge);
    webkit_user_script_unref(w->bridge);
    w->bridge = nullptr;
  }
  if (script == nullptr || host_count == 0) return;
  std::vector<const char*> allow(hosts, hosts + host_count);
  allow.push_back(nullptr);
  w->bridge = webkit_user_script_new_for_world(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                               allow.data(), nullptr);
  webkit_user_content_manager_add_script(content, w->bridge);
}

int shell_set_bridge_script(const char* label, const char* script, const char* const* hosts, size_t host_count,
                            char* err, size_t err_len) {
  int status = 0;
  run_on_gui([&] {
    ShellWindow* w = find_window(label);
    if (w == nullptr) {
      set_err(err, err_len, std::string("no window labelled `") + (label ? label : "") + "`");
      status = QX_SHELL_NO_WINDOW;
      return;
    }
    set_window_bridge(webkit_web_view_get_user_content_manager(w->view), w, script, hosts, host_count);
  });
  return status;
}

int create_web_window(const QxShellWindowSpec* spec, char* err, size_t err_len) {
  if (find_window(spec->label) != nullptr) {
    set_err(err, err_len, std::string("a window labelled `") + spec->label + "` already exists");
    return 1;
  }
  auto* w = new ShellWindow;
  w->label = spec->label;
  w->serial = ++g_window_serial;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (size_t i = 0; i < spec->script_count; ++i) {
    WebKitUserScript* script =
        webkit_user_script_new(spec->scripts[i], WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  set_window_bridge(content, w, spec->bridge_script, spec->bridge_hosts, spec->bridge_host_count);
  // Registered before the first load, with reply: every call's promise
  // settles with the answer. Only the bridge's own world has it, so no page
  // script, of the top document or of any frame, can post to it.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qx", kBridgeWorld);
  g_signal_connect(content, "script-message-with-reply-received::qx", G_CALLBACK(on_script_message), w);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(spec->data_dir),
                                         "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, spec->devtools ? TRUE : FALSE);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, spec->title);
  gtk_window_set_default_size(win, spec->width, spec->height);
  if (!spec->resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), spec->width, spec->height);
  gtk_window_set_resizable(win, spec->resizable ? TRUE : FALSE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_keep_above(win, spec->always_on_top ? TRUE : FALSE);
  g_object_set_data(G_OBJECT(w->window), "qx-above", GINT_TO_POINTER(spec->always_on_top ? 1 : 0));
  if (spec->fullscreen) gtk_window_fullscreen(win);
  if (spec->transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window));
    if (visual != nullptr) gtk_widget_set_visual(w->window, visual);
    gtk_widget_set_app_paintable(w->window, TRUE);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  // An overlay's translucent page is drawn over the frozen capture
  // (shell_overlay_create). It keeps WebKit's composited rendering even
  // without a compositor: painted directly, a translucent page thickens
  // wherever it repaints.
  if (spec->icon.rgba != nullptr && spec->icon.width > 0 && spec->icon.height > 0) {
    size_t n = size_t(spec->icon.width) * spec->icon.height * 4;
    auto* pixels = static_cast<guchar*>(g_memdup2(spec->icon.rgba, n));
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, int(spec->icon.width),
                                               int(spec->icon.height), int(spec->icon.width * 4),
                                               free_pixbuf_pixels, nullptr);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  qx_shell::refuse_unasked_actions(w->view);
  g_windows.emplace(w->label, w);
  // The first page loads only under its rules.
  qx_shell::PagePolicy policy;
  policy.own_origin = spec->own_origin ? spec->own_origin : "";
  policy.deny_network = spec->deny_network != 0;
  policy.network_exempt = spec->network_exempt ? spec->network_exempt : "";
  qx_shell::with_content_filter(policy, [label = w->label, serial = w->serial,
                                         url = std::string(spec->url)](WebKitUserContentFilter* filter) {
    ShellWindow* made = find_window(label.c_str());
    if (made == nullptr || made->serial != serial || filter == nullptr) return;
    webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(made->view), filter);
    webkit_web_view_load_uri(made->view, url.c_str());
  });
  return 0;
}

// The table's entry: the application's windows.
int shell_create_window(const QxShellWindowSpec* spec, char* err, size_t err_len) {
  return create_web_window(spec, err, err_len);
}

int shell_run() {
  g_running = true;
  gtk_main();
  g_running = false;
  qx_shell::services_at_exit();
  qx_shell::loop_ended();
  // The tray's icon files go with it.
  qx_shell::tray_remove();
  return g_status.load();
}

gboolean quit_on_loop(gpointer) {
  if (g_running) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void shell_quit(int status) {
  g_status.store(status);
  g_main_context_invoke(nullptr, quit_on_loop, nullptr);
}

// Scripts wait here for the loop; one idle call takes all that queued up
// meanwhile. Each evaluation is a round trip to the web process, so page
// events of one window that arrive together (a burst of file notifications)
// go in as one script: dispatching an event never throws, whatever its
// listeners do. A window has one such batch running at a time; what comes
// for it meanwhile is held and goes in when the batch is done, so a
// producer faster than the page makes bigger batches rather than more
// round trips.
GMutex g_eval_mutex;
std::vector<EvalRequest> g_eval_queue;

struct RunningBatch {
  std::string label;
  uint64_t serial;
  std::vector<EvalRequest> tracked;  // only their delivered callbacks
};

// A batch that has not answered by then (a web process busy painting or
// descheduled) no longer holds what came after it.
constexpr guint kHoldMs = 50;

void evaluate_in_order(ShellWindow* w, std::vector<EvalRequest>& requests, bool force = false);

void release_held(ShellWindow* w, bool force) {
  if (w->hold_timer != 0) g_source_remove(w->hold_timer);
  w->hold_timer = 0;
  std::vector<EvalRequest> held;
  held.swap(w->held);
  evaluate_in_order(w, held, force);
}

void release_all_held() {
  for (const auto& [label, w] : g_windows)
    while (!w->held.empty()) release_held(w, true);
}

gboolean on_hold_timeout(gpointer data) {
  auto* batch = static_cast<RunningBatch*>(data);
  ShellWindow* w = find_window(batch->label.c_str());
  if (w != nullptr && w->serial == batch->serial) {
    w->hold_timer = 0;  // this source ends with the return below
    release_held(w, true);
  }
  return G_SOURCE_REMOVE;
}

void free_running_batch(gpointer data) { delete static_cast<RunningBatch*>(data); }

void on_events_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RunningBatch> batch(static_cast<RunningBatch*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  for (EvalRequest& r : batch->tracked) note_delivered(r);
  ShellWindow* w = find_window(batch->label.c_str());
  if (w == nullptr || w->serial != batch->serial) return;
  if (--w->batches_running == 0) release_held(w, false);
}

void append_js_name(std::string& out, const std::string& name) {
  out.push_back('"');
  for (char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// One script for a run of page events. Details of one event name next to
// each other are dispatched from a loop over one array: 20,000 file
// notifications parse and run in about half the time of as many statements.
void append_page_events(std::string& out, const EvalRequest* from, const EvalRequest* to) {
  while (from != to) {
    if (!out.empty()) out.push_back('\n');
    if (from->name.empty()) {
      out.append((from++)->script);
      continue;
    }
    const EvalRequest* end = from + 1;
    while (end != to && end->name == from->name) ++end;
    if (end - from == 1) {
      out.append("window.dispatchEvent(new CustomEvent(");
      append_js_name(out, from->name);
      out.append(", { detail: ").append(from->script).append(" }));");
    } else {
      out.append("(function (name, details) { for (var i = 0; i < details.length; i++) "
                 "window.dispatchEvent(new CustomEvent(name, { detail: details[i] })); })(");
      append_js_name(out, from->name);
      out.append(", [");
      for (const EvalRequest* r = from; r != end; ++r) {
        if (r != from) out.push_back(',');
        out.append(r->script);
      }
      out.append("]);");
    }
    from = end;
  }
}

// Sends a window's scripts in order, consecutive page events as one; a
// batch of page events that goes in holds whatever follows it.
void evaluate_in_order(ShellWindow* w, std::vector<EvalRequest>& requests, bool force) {
  for (size_t i = 0; i < requests.size();) {
    if (w->batches_running > 0 && !force) {
      w->held.insert(w->held.end(), std::make_move_iterator(requests.begin() + ptrdiff_t(i)),
                     std::make_move_iterator(requests.end()));
      if (w->hold_timer == 0)
        w->hold_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kHoldMs, on_hold_timeout,
                                           new RunningBatch{w->label, w->serial, {}}, free_running_batch);
      return;
    }
    force = false;
    EvalRequest& first = requests[i];
    size_t j = i + 1;
    if (!first.page_event) {
      webkit_web_view_evaluate_javascript(w->view, first.script.c_str(), gssize(first.script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      i = j;
      continue;
    }
    size_t total = 0;
    while (j < requests.size() && requests[j].page_event) ++j;
    for (size_t k = i; k < j; ++k) total += requests[k].script.size() + requests[k].name.size() + 2;
    std::string script;
    script.reserve(total + 160);
    append_page_events(script, requests.data() + i, requests.data() + j);
    auto* batch = new RunningBatch{w->label, w->serial, {}};
    for (size_t k = i; k < j; ++k)
      if (requests[k].delivered != nullptr)
        batch->tracked.push_back(EvalRequest{{}, {}, true, {}, std::exchange(requests[k].delivered, nullptr),
                                             requests[k].delivered_data});
    i = j;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!g_host->accept_page_event(g_host->ctx, w->label.c_str(), uri ? uri : "")) {
      for (EvalRequest& r : batch->tracked) note_delivered(r);
      delete batch;
      continue;
    }
    ++w->batches_running;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        on_events_evaluated, batch);
  }
}

gboolean drain_evals(gpointer) {
  std::vector<EvalRequest> batch;
  g_mutex_lock(&g_eval_mutex);
  batch.swap(g_eval_queue);
  g_mutex_unlock(&g_eval_mutex);
  std::map<std::string, std::vector<EvalRequest>> by_window;
  for (EvalRequest& r : batch) by_window[r.label].push_back(std::move(r));
  for (auto& [label, requests] : by_window) {
    if (ShellWindow* w = find_window(label.c_str())) {
      evaluate_in_order(w, requests);
    } else {
      for (EvalRequest& r : requests) note_delivered(r);
    }
  }
  return G_SOURCE_REMOVE;
}

bool evals_queued() {
  g_mutex_lock(&g_eval_mutex);
  const bool queued = !g_eval_queue.empty();
  g_mutex_unlock(&g_eval_mutex);
  return queued;
}

void queue_eval(EvalRequest request) {
  g_mutex_lock(&g_eval_mutex);
  const bool idle_pending = !g_eval_queue.empty();
  g_eval_queue.push_back(std::move(request));
  g_mutex_unlock(&g_eval_mutex);
  // Queued for the loop's thread, as replies are.
  if (!idle_pending) g_idle_add_full(G_PRIORITY_DEFAULT, drain_evals, nullptr, nullptr);
}

void shell_eval(const char* label, const char* script, int page_event) {
  queue_eval(EvalRequest{label, script, page_event != 0, {}, nullptr, nullptr});
}

void shell_page_event(const char* label, const char* name, const char* detail_json) {
  queue_eval(EvalRequest{label, detail_json, true, name});
}

void shell_page_event_tracked(const char* label, const char* name, const char* detail_json,
                              void (*delivered)(void*), void* data) {
  queue_eval(EvalRequest{label, detail_json, true, name, delivered, data});
}

int shell_window_show(const char* label, char* err, size_t err_len) {
  ShellWindow* w = find_window(label);
  if (w == nullptr) {
    set_err(err, err_len, "the window is closed");
    return 1;
  }
  gtk_widget_show(w->window);
  return 0;
}

int shell_window_set_decorations(const char* label, int on, char* err, size_t err_len) {
  ShellWindow* w = find_window(label);
  if (w == nullptr) {
    set_err(err, err_len, "the window is closed");
    return 1;
  }
  gtk_window_set_decorated(GTK_WINDOW(w->window), on ? TRUE : FALSE);
  return 0;
}

int shell_decode_image(const uint8_t* bytes, size_t len, uint32_t* width, uint32_t* height,
                                  uint8_t** rgba, char* err, size_t err_len) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, bytes, len, &error) && gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    set_err(err, err_len, error ? error->message : "the image holds no picture");
    if (error) g_error_free(error);
    g_object_unref(loader);
    return 1;
  }
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  int w = gdk_pixbuf_get_width(with_alpha), h = gdk_pixbuf_get_height(with_alpha);
  int stride = gdk_pixbuf_get_rowstride(with_alpha);
  const guchar* src = gdk_pixbuf_read_pixels(with_alpha);
  auto* out = static_cast<uint8_t*>(std::malloc(size_t(w) * h * 4));
  for (int y = 0; y < h; ++y) std::memcpy(out + size_t(y) * w * 4, src + size_t(y) * stride, size_t(w) * 4);
  g_object_unref(with_alpha);
  g_object_unref(loader);
  *width = uint32_t(w);
  *height = uint32_t(h);
  *rgba = out;
  return 0;
}

void shell_free_pixels(uint8_t* rgba) { std::free(rgba); }

// --- Screen tools ---------------------------------------------------------
// Calls from the screen session's thread run on the loop's thread, which
// they wait for; on the loop's own thread they run in place.
void run_on_gui(const std::function<void()>& work) {
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  struct Call {
    const std::function<void()>* work;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } call{&work, {}, {}, false};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->work)();
        std::lock_guard lock(c->mutex);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.mutex);
  call.cv.wait(lock, [&] { return call.done; });
}

struct OverlayExtra {
  std::string label;
  GtkWidget* window = nullptr;
  void (*gone)(void*) = nullptr;
  void* gone_data = nullptr;
  GdkSeat* grabbed = nullptr;
  bool want_grab = false;
  guint escape_timer = 0;
  cairo_surface_t* backdrop = nullptr;  // physical pixels of the monitor
};
// GUI thread only.
std::map<std::string, OverlayExtra*> g_overlays;
// Any thread. Written on the GUI thread as the view sees the button, before
// WebKit passes the event on, so the command the page sends after it finds it.
std::mutex g_pointer_mutex;
std::map<std::string, QxShellOverlayPointer> g_pointer_notes;

OverlayExtra* find_overlay(const char* label) {
  auto it = g_overlays.find(label ? label : "");
  return it == g_overlays.end() ? nullptr : it->second;
}

bool grab_overlay(OverlayExtra* o) {
  GdkWindow* window = gtk_widget_get_window(o->window);
  if (window == nullptr || !gdk_window_is_viewable(window)) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(o->window));
  GdkGrabStatus status = gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, nullptr, nullptr);
  if (status != GDK_GRAB_SUCCESS) return false;
  o->grabbed = seat;
  return true;
}

gboolean on_overlay_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* o = static_cast<OverlayExtra*>(data);
  if (o->want_grab && o->grabbed == nullptr) grab_overlay(o);
  return FALSE;
}

void on_overlay_destroy(GtkWidget*, gpointer data) {
  auto* o = static_cast<OverlayExtra*>(data);
  if (o->grabbed != nullptr) gdk_seat_ungrab(o->grabbed);
  if (o->escape_timer != 0) g_source_remove(o->escape_timer);
  if (o->backdrop != nullptr) cairo_surface_destroy(o->backdrop);
  g_overlays.erase(o->label);
  {
    std::lock_guard lock(g_pointer_mutex);
    g_pointer_notes.erase(o->label);
  }
  if (o->gone != nullptr) o->gone(o->gone_data);
  delete o;
}

// A page that died or never loaded cannot answer: the window goes, which
// cancels its session.
gboolean destroy_overlay_later(gpointer data) {
  auto* label = static_cast<std::string*>(data);
  if (OverlayExtra* o = find_overlay(label->c_str())) gtk_widget_destroy(o->window);
  return G_SOURCE_REMOVE;
}
void free_label(gpointer data) { delete static_cast<std::string*>(data); }
void close_overlay_soon(OverlayExtra* o) {
  g_idle_add_full(G_PRIORITY_DEFAULT, destroy_overlay_later, new std::string(o->label), free_label);
}

void on_overlay_crashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  close_overlay_soon(static_cast<OverlayExtra*>(data));
}

gboolean on_overlay_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    close_overlay_soon(static_cast<OverlayExtra*>(data));
  return FALSE;
}

// Escape is the page's to answer; when the page has not closed the window a
// moment later (it hangs, or never loaded its script), the window goes.
gboolean escape_unanswered(gpointer data) {
  auto* o = static_cast<OverlayExtra*>(data);
  o->escape_timer = 0;
  gtk_widget_destroy(o->window);
  return G_SOURCE_REMOVE;
}

// WebKit reads the event's point relative to the view's own window, as
// here; anything else is not noted.
bool physical_point(GtkWidget* view, const GdkEventButton* event, int32_t scale, int32_t& x, int32_t& y) {
  if (event->window != gtk_widget_get_window(view)) return false;
  // GDK divided X's device point by the scale; the epsilon undoes its rounding.
  const double px = std::floor(event->x * scale + 1e-6), py = std::floor(event->y * scale + 1e-6);
  if (!(std::fabs(px) < 1e9 && std::fabs(py) < 1e9)) return false;
  x = int32_t(px);
  y = int32_t(py);
  return true;
}

gboolean on_overlay_button(GtkWidget* view, GdkEventButton* event, gpointer data) {
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  const bool press = event->type == GDK_BUTTON_PRESS;
  if (!press && event->type != GDK_BUTTON_RELEASE) return FALSE;
  const int32_t scale = gtk_widget_get_scale_factor(view);
  int32_t x = 0, y = 0;
  const bool exact = physical_point(view, event, scale, x, y);
  std::lock_guard lock(g_pointer_mutex);
  QxShellOverlayPointer& note = g_pointer_notes[static_cast<OverlayExtra*>(data)->label];
  note.scale = scale;
  note.width = uint32_t(std::max(0, gtk_widget_get_allocated_width(view))) * uint32_t(scale);
  note.height = uint32_t(std::max(0, gtk_widget_get_allocated_height(view))) * uint32_t(scale);
  // A press leaves the last release: the pick of a click may still be on its
  // way when the next press comes.
  if (press) {
    note.has_press = exact ? 1 : 0;
    note.press_x = x;
    note.press_y = y;
  } else {
    note.has_release = exact ? 1 : 0;
    note.release_x = x;
    note.release_y = y;
  }
  return FALSE;
}

int shell_overlay_pointer(const char* label, QxShellOverlayPointer* out) {
  std::lock_guard lock(g_pointer_mutex);
  auto it = g_pointer_notes.find(label ? label : "");
  if (it == g_pointer_notes.end() || !it->second.has_press) return 1;
  *out = it->second;
  return 0;
}

gboolean on_overlay_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* o = static_cast<OverlayExtra*>(data);
  if (event->keyval == GDK_KEY_Escape && o->escape_timer == 0) o->escape_timer = g_timeout_add(1000, escape_unanswered, o);
  return FALSE;
}

// The capture as cairo wants it: premultiplied, in native-endian ARGB words.
cairo_surface_t* backdrop_surface(const QxShellIcon& image) {
  if (image.rgba == nullptr || image.width == 0 || image.height == 0 || image.width > 32767 || image.height > 32767)
    return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(image.width), int(image.height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (uint32_t y = 0; y < image.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride));
    const uint8_t* src = image.rgba + size_t(y) * image.width * 4;
    for (uint32_t x = 0; x < image.width; ++x, src += 4)
      row[x] = (uint32_t(src[0]) << 16) | (uint32_t(src[1]) << 8) | uint32_t(src[2]);
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

// Under the page, every time a part of it is drawn: the translucent veil
// then always lies over the same pixels, with or without a compositor.
// Before the view draws, the capture replaces what the part showed (the view
// may paint over it without clearing, which would thicken the veil); after
// it, the capture goes beneath whatever the view cleared to transparent.
void paint_backdrop(GtkWidget* view, cairo_t* cr, const OverlayExtra* o, cairo_operator_t op) {
  const int scale = std::max(1, gtk_widget_get_scale_factor(view));
  cairo_save(cr);
  cairo_scale(cr, 1.0 / scale, 1.0 / scale);
  cairo_set_source_surface(cr, o->backdrop, 0, 0);
  cairo_set_operator(cr, op);
  cairo_paint(cr);
  cairo_restore(cr);
}

gboolean backdrop_before(GtkWidget* view, cairo_t* cr, gpointer data) {
  paint_backdrop(view, cr, static_cast<OverlayExtra*>(data), CAIRO_OPERATOR_SOURCE);
  return FALSE;
}

gboolean backdrop_after(GtkWidget* view, cairo_t* cr, gpointer data) {
  paint_backdrop(view, cr, static_cast<OverlayExtra*>(data), CAIRO_OPERATOR_DEST_OVER);
  return FALSE;
}

int shell_overlay_create(const QxShellOverlaySpec* spec, char* err, size_t err_len) {
  int status = 0;
  run_on_gui([&] {
    QxShellWindowSpec w{};
    w.label = spec->label;
    w.title = spec->title;
    w.url = spec->url;
    w.width = 1;
    w.height = 1;
    w.transparent = 1;
    w.always_on_top = 1;
    w.data_dir = spec->data_dir;
    w.scripts = spec->scripts;
    w.script_count = spec->script_count;
    w.bridge_script = spec->bridge_script;
    w.bridge_hosts = spec->bridge_hosts;
    w.bridge_host_count = spec->bridge_host_count;
    w.deny_network = spec->deny_network;
    status = create_web_window(&w, err, err_len);
    if (status != 0) return;
    ShellWindow* made = find_window(spec->label);
    GtkWindow* win = GTK_WINDOW(made->window);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    gtk_window_set_position(win, GTK_WIN_POS_NONE);
    gtk_window_set_gravity(win, GDK_GRAVITY_STATIC);
    auto* o = new OverlayExtra{spec->label, made->window, spec->gone, spec->gone_data};
    o->backdrop = backdrop_surface(spec->backdrop);
    if (o->backdrop != nullptr) {
      g_signal_connect(made->view, "draw", G_CALLBACK(backdrop_before), o);
      g_signal_connect_after(made->view, "draw", G_CALLBACK(backdrop_after), o);
    }
    g_overlays.emplace(o->label, o);
    g_signal_connect(made->window, "destroy", G_CALLBACK(on_overlay_destroy), o);
    g_signal_connect(made->window, "map-event", G_CALLBACK(on_overlay_mapped), o);
    g_signal_connect(made->window, "key-press-event", G_CALLBACK(on_overlay_key), o);
    // Before the view's own handler, which passes the event to the page.
    g_signal_connect(made->view, "button-press-event", G_CALLBACK(on_overlay_button), o);
    g_signal_connect(made->view, "button-release-event", G_CALLBACK(on_overlay_button), o);
    g_signal_connect(made->view, "web-process-terminated", G_CALLBACK(on_overlay_crashed), o);
    g_signal_connect(made->view, "load-failed", G_CALLBACK(on_overlay_load_failed), o);
  });
  return status;
}

int with_overlay(const char* label, char* err, size_t err_len, const std::function<void(OverlayExtra*)>& work) {
  int status = 0;
  run_on_gui([&] {
    OverlayExtra* o = find_overlay(label);
    if (o == nullptr) {
      set_err(err, err_len, "the window is closed");
      status = 1;
      return;
    }
    work(o);
  });
  return status;
}

int shell_overlay_move(const char* label, int32_t x, int32_t y, char* err, size_t err_len) {
  return with_overlay(label, err, err_len, [&](OverlayExtra* o) { gtk_window_move(GTK_WINDOW(o->window), x, y); });
}

int shell_overlay_resize(const char* label, uint32_t width, uint32_t height, char* err, size_t err_len) {
  if (width == 0 || height == 0 || width > uint32_t(G_MAXINT) || height > uint32_t(G_MAXINT)) {
    set_err(err, err_len, "the size is out of range");
    return 1;
  }
  return with_overlay(label, err, err_len, [&](OverlayExtra* o) {
    ShellWindow* w = find_window(label);
    gtk_widget_set_size_request(GTK_WIDGET(w->view), int(width), int(height));
    gtk_window_resize(GTK_WINDOW(o->window), int(width), int(height));
  });
}

int shell_overlay_show(const char* label, char* err, size_t err_len) {
  return with_overlay(label, err, err_len, [&](OverlayExtra* o) { gtk_widget_show(o->window); });
}

void shell_overlay_focus(const char* label) {
  with_overlay(label, nullptr, 0, [&](OverlayExtra* o) {
    gtk_window_present(GTK_WINDOW(o->window));
    o->want_grab = true;
    gdk_display_sync(gtk_widget_get_display(o->window));
    // Not viewable yet: the map event takes the grab.
    grab_overlay(o);
  });
}

void shell_overlay_close(const char* label) {
  with_overlay(label, nullptr, 0, [&](OverlayExtra* o) { gtk_widget_destroy(o->window); });
}

size_t shell_window_labels(char* buf, size_t len) {
  std::string all;
  run_on_gui([&] {
    for (const auto& [label, w] : g_windows) {
      all += label;
      all += '\n';
    }
  });
  if (all.size() <= len) std::memcpy(buf, all.data(), all.size());
  return all.size();
}

int shell_clipboard_set_image(uint32_t width, uint32_t height, const uint8_t* rgba, char* err, size_t err_len) {
  if (width == 0 || height == 0 || width > 32767 || height > 32767) {
    set_err(err, err_len, "the image size is out of range");
    return 1;
  }
  auto* pixels = static_cast<guchar*>(g_memdup2(rgba, size_t(width) * height * 4));
  GdkPixbuf* image = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, int(width), int(height),
                                              int(width * 4), free_pixbuf_pixels, nullptr);
  run_on_gui([&] { gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), image); });
  g_object_unref(image);
  return 0;
}

int shell_screen_scale_factor(int32_t* scale, char* err, size_t err_len) {
  int status = 0;
  run_on_gui([&] {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) {
      set_err(err, err_len, "the display has no monitor");
      status = 1;
      return;
    }
    *scale = gdk_monitor_get_scale_factor(monitor);
  });
  return status;
}

// Application commands.

int fail_with(GError* error, char* err, size_t err_len, const char* fallback) {
  set_err(err, err_len, error && error->message ? error->message : fallback);
  if (error) g_error_free(error);
  return 1;
}

int shell_open_uri(const char* uri, char* err, size_t err_len) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) return fail_with(error, err, err_len, "cannot open");
  return 0;
}

int shell_open_path(const char* path, char* err, size_t err_len) {
  GFile* file = g_file_new_for_commandline_arg(path);
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  int rc = shell_open_uri(uri, err, err_len);
  g_free(uri);
  return rc;
}

int shell_reveal_path(const char* path, char* err, size_t err_len) {
  GFile* file = g_file_new_for_path(path);
  char* uri = g_file_get_uri(file);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  bool shown = false;
  if (bus != nullptr) {
    const char* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      shown = true;
    }
    g_object_unref(bus);
  }
  if (error) g_error_free(error);
  int rc = 0;
  if (!shown) {
    // No file manager on the bus: its folder, opened, is the next best thing.
    GFile* parent = g_file_get_parent(file);
    char* parent_uri = g_file_get_uri(parent ? parent : file);
    rc = shell_open_uri(parent_uri, err, err_len);
    g_free(parent_uri);
    if (parent) g_object_unref(parent);
  }
  g_free(uri);
  g_object_unref(file);
  return rc;
}

int shell_documents_dir(char* out, size_t out_len, char* err, size_t err_len) {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (dir == nullptr || *dir == 0) {
    set_err(err, err_len, "the desktop defines no documents directory");
    return 1;
  }
  if (std::strlen(dir) >= out_len) {
    set_err(err, err_len, "the documents directory's path is too long");
    return 1;
  }
  std::snprintf(out, out_len, "%s", dir);
  return 0;
}

void reaped(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

void shell_reap_child(int pid) { g_child_watch_add(GPid(pid), reaped, nullptr); }

struct ApplyRequest {
  const QxShellWindowSettings* settings;
  int rc = 0;
  std::string error;
  GMutex mutex;
  GCond cond;
  bool done = false;
};

gboolean apply_on_loop(gpointer data) {
  auto* req = static_cast<ApplyRequest*>(data);
  const QxShellWindowSettings* s = req->settings;
  ShellWindow* w = find_window(s->label);
  if (w == nullptr) {
    req->rc = QX_SHELL_NO_WINDOW;
  } else {
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, s->title);
    gtk_window_resize(win, s->width, s->height);
    gtk_widget_set_size_request(GTK_WIDGET(w->view), s->resizable ? -1 : s->width, s->resizable ? -1 : s->height);
    gtk_window_set_resizable(win, s->resizable ? TRUE : FALSE);
    if (s->fullscreen)
      gtk_window_fullscreen(win);
    else
      gtk_window_unfullscreen(win);
    gtk_window_set_decorated(win, s->decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(win, s->always_on_top ? TRUE : FALSE);
  }
  g_mutex_lock(&req->mutex);
  req->done = true;
  g_cond_signal(&req->cond);
  g_mutex_unlock(&req->mutex);
  return G_SOURCE_REMOVE;
}

int shell_window_apply_settings(const QxShellWindowSettings* settings, char* err, size_t err_len) {
  ApplyRequest req;
  req.settings = settings;
  g_mutex_init(&req.mutex);
  g_cond_init(&req.cond);
  g_idle_add_full(G_PRIORITY_DEFAULT, apply_on_loop, &req, nullptr);
  g_mutex_lock(&req.mutex);
  while (!req.done) g_cond_wait(&req.cond, &req.mutex);
  g_mutex_unlock(&req.mutex);
  g_mutex_clear(&req.mutex);
  g_cond_clear(&req.cond);
  if (req.rc == 1) set_err(err, err_len, req.error);
  return req.rc;
}

const QxShellApi kApi = {
    QX_SHELL_ABI_VERSION,
    sizeof(QxShellApi),
    shell_init,
    shell_create_window,
    shell_run,
    shell_quit,
    shell_eval,
    shell_window_show,
    shell_window_set_decorations,
    shell_decode_image,
    shell_free_pixels,
    shell_reply,
    // Dialogs, clipboard, notifications and global shortcuts.
    qx_shell::clipboard_read_text,
    qx_shell::clipboard_write_text,
    qx_shell::clipboard_clear,
    qx_shell::notify,
    qx_shell::file_dialog,
    qx_shell::message_dialog,
    qx_shell::hotkey_grab,
    qx_shell::hotkey_ungrab,
    qx_shell::run_on_gui,
    // Production: credential secrets.
    qx::shell::secret_store,
    qx::shell::secret_lookup,
    qx::shell::secret_free,
    qx::shell::secret_clear,
    // window commands and the tray
    qx_shell::call_on_main,
    qx_shell::window_op,
    qx_shell::tray_apply,
    qx_shell::tray_remove,
    qx_shell::tray_host_present,
    // screen tools
    shell_screen_scale_factor,
    qx_screen_capture_open,
    qx_screen_capture_monitors,
    qx_screen_capture_image,
    qx_screen_capture_close,
    shell_overlay_create,
    shell_overlay_move,
    shell_overlay_resize,
    shell_overlay_show,
    shell_overlay_focus,
    shell_overlay_close,
    shell_overlay_pointer,
    shell_window_labels,
    shell_clipboard_set_image,
    // Application commands.
    shell_open_uri,
    shell_open_path,
    shell_reveal_path,
    shell_documents_dir,
    shell_reap_child,
    shell_window_apply_settings,
    shell_page_event,
    qx_shell::post_on_main,
    shell_set_bridge_script,
    shell_page_event_tracked,
};

}  // namespace

// For the module's other files.
namespace qx_shell {
GtkWidget* window_widget(const char* label) {
  ShellWindow* w = find_window(label);
  return w ? w->window : nullptr;
}
WebKitWebView* window_view(const char* label) {
  ShellWindow* w = find_window(label);
  return w ? w->view : nullptr;
}
const QxShellHost* host() { return g_host; }
}  // namespace qx_shell

extern "C" __attribute__((visibility("default"))) const QxShellApi* qx_desktop_shell_v1() { return &kApi; }
