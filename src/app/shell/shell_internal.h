// What the module's own files share: the windows of shell.cpp by label, and
// the window commands' and tray's entries of the table (window_tray.cpp).
#ifndef QX_APP_SHELL_SHELL_INTERNAL_H
#define QX_APP_SHELL_SHELL_INTERNAL_H

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/shell_abi.h"

namespace qx_shell {

// GUI thread; null when no such window is open.
GtkWidget* window_widget(const char* label);
WebKitWebView* window_view(const char* label);
const QxShellHost* host();

// window_tray.cpp
void note_main_thread();
void loop_ended();
int call_on_main(void (*fn)(void*), void* arg);
int post_on_main(void (*fn)(void*), void* arg);
int window_op(const char* label, int op, const QxShellWindowArg* arg, QxShellWindowValue* out, char* err,
              size_t err_len);
int tray_apply(const QxShellTraySpec* spec, char* err, size_t err_len);
void tray_remove();
int tray_host_present();

}  // namespace qx_shell

#endif
