/* The reference of `bench/run desktop`'s window rows: plain WebKitGTK with a
 * scheme of its own ("app") serving the files of one directory, the same
 * page, the same trace line per request as qx_app's QX_APP_TRACE_PROTOCOL=1.
 * Its message handler "qx" (with reply) is the window commands' reference: a
 * posted "title:TEXT" sets the window title, "placement" reads the frame,
 * content and monitor work area as window_placement does, on the GUI thread
 * with no hop; "echo:JSON" answers the JSON as the value (the page calls'
 * reference).
 * ref_webview DIR */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdio.h>
#include <string.h>

static const char* root;
static GtkWidget* window;

static void reply_text(WebKitScriptMessageReply* reply, JSCContext* ctx, const char* text) {
  JSCValue* v = jsc_value_new_string(ctx, text);
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

static gboolean on_message(WebKitUserContentManager* m, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  (void)m;
  (void)data;
  char* text = jsc_value_to_string(value);
  JSCContext* ctx = jsc_value_get_context(value);
  if (g_str_has_prefix(text, "echo:")) {
    /* The page calls' reference: the JSON after "echo:" comes back as the value. */
    char* out = g_strdup_printf("{\"ok\":true,\"value\":%s}", text + 5);
    reply_text(reply, ctx, out);
    g_free(out);
  } else if (g_str_has_prefix(text, "title:")) {
    gtk_window_set_title(GTK_WINDOW(window), text + 6);
    reply_text(reply, ctx, "{\"ok\":true,\"value\":null}");
  } else {
    GdkWindow* g = gtk_widget_get_window(window);
    int scale = gdk_window_get_scale_factor(g);
    GdkRectangle frame, wa;
    gdk_window_get_frame_extents(g, &frame);
    int x, y;
    gdk_window_get_origin(g, &x, &y);
    GdkMonitor* mon = gdk_display_get_monitor_at_window(gtk_widget_get_display(window), g);
    gdk_monitor_get_workarea(mon, &wa);
    char out[512];
    snprintf(out, sizeof out,
             "{\"ok\":true,\"value\":{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,\"scale_factor\":%d.0,"
             "\"content_area\":{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d},"
             "\"work_area\":{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}}}",
             frame.x, frame.y, frame.width, frame.height, scale, x, y, gdk_window_get_width(g),
             gdk_window_get_height(g), wa.x, wa.y, wa.width, wa.height);
    reply_text(reply, ctx, out);
  }
  g_free(text);
  return TRUE;
}

static void answer(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  while (*path == '/') path++;
  printf("app:// request: %s -> %s\n", webkit_uri_scheme_request_get_uri(request), path);
  fflush(stdout);
  char* file = g_build_filename(root, path, NULL);
  gchar* bytes = NULL;
  gsize len = 0;
  if (!g_file_get_contents(file, &bytes, &len, NULL)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "missing");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    g_free(file);
    return;
  }
  const char* type = g_str_has_suffix(path, ".html") ? "text/html; charset=utf-8" : "application/octet-stream";
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, (gssize)len, g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)len);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_free(file);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  root = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", answer, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "app");
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 500);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qx", NULL);
  g_signal_connect(content, "script-message-with-reply-received::qx", G_CALLBACK(on_message), NULL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
