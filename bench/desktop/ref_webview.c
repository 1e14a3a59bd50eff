/* The reference of `bench/run desktop`'s window rows: plain WebKitGTK with a
 * scheme of its own ("app") serving the files of one directory, the same
 * page, the same trace line per request as qx_app's QX_APP_TRACE_PROTOCOL=1.
 * ref_webview DIR */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdio.h>
#include <string.h>

static const char* root;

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
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 500);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
