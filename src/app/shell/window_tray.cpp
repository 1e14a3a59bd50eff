// The window commands' and the tray's half of the module: each window
// operation on the GUI thread, the hop onto it, and the one tray of the
// application (a status-notifier item through libayatana-appindicator3,
// opened at first use, or a GtkStatusIcon where that library is missing).
#include <dlfcn.h>
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/shell_internal.h"

namespace qx_shell {

namespace {

// Text longer than the buffer is cut but still terminated: with len 8, "the tray is gone" arrives
// as "the tra". A null or zero-length buffer means the caller wants no message.
void set_err(char* err, size_t len, const std::string& message) {
  if (err == nullptr || len == 0) return;
  std::snprintf(err, len, "%s", message.c_str());
}

// ---- the hop onto the GUI thread

std::thread::id g_main_thread;
// Guards g_loop_ended and every Hop's abandoned flag. It is not recursive, so it must never be
// held while a caller's fn runs.
std::mutex g_hop_mutex;
// One condition variable serves every waiting caller, so each wake-up makes all of them check
// their own hop again.
std::condition_variable g_hop_done;
bool g_loop_ended = false;

// One waiting call, shared by the caller and the queued source. Either may let go first, because a
// caller whose loop has ended returns while the source may still be queued.
struct Hop {
  void (*fn)(void*);
  void* arg;
  // Atomic because the caller polls it without the mutex before it sleeps; abandoned is a plain
  // bool since it is only touched under g_hop_mutex.
  std::atomic<bool> done{false};
  bool abandoned = false;  // the caller left: the loop ended first
};

gboolean run_hop(gpointer data) {
  auto* hop = static_cast<std::shared_ptr<Hop>*>(data);
  {
    std::lock_guard lock(g_hop_mutex);
    // The caller has returned by now, so whatever arg pointed to may no longer exist and fn must
    // not run.
    if ((*hop)->abandoned) return G_SOURCE_REMOVE;
  }
  (*hop)->fn((*hop)->arg);
  // Setting done under the mutex closes the gap between a waiter's check and its sleep; without
  // the lock the notify could fall into that gap and be missed. The mutex was free while fn ran,
  // so fn may itself use post_on_main, which locks it.
  std::lock_guard lock(g_hop_mutex);
  (*hop)->done.store(true, std::memory_order_release);
  g_hop_done.notify_all();
  return G_SOURCE_REMOVE;
}

// Drops only the source's share of the Hop; the caller's share keeps it alive until call_on_main
// returns.
void free_hop(gpointer data) { delete static_cast<std::shared_ptr<Hop>*>(data); }

// ---- windows

GdkWindow* gdk_of(GtkWidget* w) { return gtk_widget_get_window(w); }

// A widget that is not realized has no GdkWindow and so no state bits: the minimized and
// fullscreen queries then answer no.
GdkWindowState state_of(GtkWidget* w) {
  GdkWindow* g = gdk_of(w);
  return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

int scale_of(GtkWidget* w) {
  GdkWindow* g = gdk_of(w);
  return g ? gdk_window_get_scale_factor(g) : gtk_widget_get_scale_factor(w);
}

// Fills the rectangles in physical pixels from GDK's logical ones by multiplying with the scale
// factor. With scale 2, a frame at 100,50 of 800x600 becomes 200,100 and 1600x1200.
void read_geometry(GtkWidget* widget, QxShellWindowValue* out) {
  GtkWindow* win = GTK_WINDOW(widget);
  const int scale = scale_of(widget);
  out->scale = scale;
  GdkWindow* g = gdk_of(widget);
  if (g != nullptr && gtk_widget_get_realized(widget)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(g, &frame);
    // The outer rectangle includes the window manager's frame; the inner one below starts at the
    // GDK window's own origin, without title bar and borders.
    out->outer = {frame.x * scale, frame.y * scale, frame.width * scale, frame.height * scale};
    int x = 0, y = 0;
    gdk_window_get_origin(g, &x, &y);
    out->inner = {x * scale, y * scale, gdk_window_get_width(g) * scale, gdk_window_get_height(g) * scale};
  } else {
    // Before realization there is no frame to measure, so GTK's own position and size stand for
    // both rectangles.
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_size(win, &w, &h);
    out->outer = {x * scale, y * scale, w * scale, h * scale};
    out->inner = out->outer;
  }
  GdkDisplay* display = gtk_widget_get_display(widget);
  // Falls back from the window's monitor, or the primary one for an unrealized window, to the
  // first monitor, since a display need not name a primary.
  GdkMonitor* monitor = g ? gdk_display_get_monitor_at_window(display, g) : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  // With no monitor at all has_work is 0 and work is left unwritten, so callers must test has_work
  // before reading it.
  out->has_work = monitor != nullptr;
  if (monitor != nullptr) {
    GdkRectangle wa;
    gdk_monitor_get_workarea(monitor, &wa);
    // The work area is scaled by its monitor's factor, not by the window's.
    const int ms = gdk_monitor_get_scale_factor(monitor);
    out->work = {wa.x * ms, wa.y * ms, wa.width * ms, wa.height * ms};
  }
}

// Colours both layers: the GTK window through CSS, and the web view behind its page.
void set_background(GtkWidget* widget, WebKitWebView* view, const uint8_t rgb[3]) {
  auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(widget), "qx-background"));
  // The provider is made once per window and reused. Loading new CSS replaces its old rule, so
  // repeated calls do not pile up providers on the style context.
  if (provider == nullptr) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Hands the creation reference to the widget, which releases it when it is finalized.
    g_object_set_data_full(G_OBJECT(widget), "qx-background", provider, g_object_unref);
  }
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgb(%u,%u,%u); }", rgb[0], rgb[1], rgb[2]);
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  GdkRGBA color = {rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &color);
}

// Works in logical pixels throughout, as gtk_window_move expects, so no scale factor appears here.
void center(GtkWidget* widget) {
  GtkWindow* win = GTK_WINDOW(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* g = gdk_of(widget);
  GdkMonitor* monitor = g ? gdk_display_get_monitor_at_window(display, g) : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle wa;
  gdk_monitor_get_workarea(monitor, &wa);
  int w = 0, h = 0;
  if (g != nullptr && gtk_widget_get_realized(widget)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(g, &frame);
    w = frame.width;
    h = frame.height;
  } else {
    gtk_window_get_size(win, &w, &h);
  }
  // Half of the free space goes on each side: an 800x600 frame in a 1920x1040 work area at 0,0
  // lands at 560,220. A window larger than the area gets a negative offset and sticks out equally
  // on both sides.
  gtk_window_move(win, wa.x + (wa.width - w) / 2, wa.y + (wa.height - h) / 2);
}

// GDK keeps no above state of its own on X11: the window manager's
// _NET_WM_STATE says it, or, with no manager that knows it, what was asked.
bool kept_above(GtkWidget* widget) {
  GdkWindow* g = gdk_of(widget);
  // The last value given to QX_SHELL_WIN_SET_ABOVE; a window that never had one reads as false.
  bool asked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "qx-above")) != 0;
  if (g == nullptr || !GDK_IS_X11_WINDOW(g)) return asked;
  GdkScreen* screen = gdk_window_get_screen(g);
  if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE")))
    return asked;
  Display* x = GDK_WINDOW_XDISPLAY(g);
  Atom state = gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(g), "_NET_WM_STATE");
  Atom above = gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(g), "_NET_WM_STATE_ABOVE");
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  // Reads at most 64 atoms of the window's state list. A missing property gives no atoms, and the
  // answer is then false.
  if (XGetWindowProperty(x, GDK_WINDOW_XID(g), state, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    // Xlib returns 32-bit property items as an array of long, which is the size of Atom, so the
    // cast holds on 64-bit systems too.
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == above;
    XFree(data);
  }
  return found;
}

// The pointer's root position and the button of a drag started from a page.
void pointer_at(GtkWidget* widget, int* x, int* y) {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  *x = *y = 0;
  // Without a seat or pointer the position stays 0,0, so callers always get initialized numbers.
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, x, y);
}

}  // namespace

// Has to run on the GUI thread before call_on_main is used. Otherwise a call from that thread
// would not be recognised, would queue its hop and then wait for a loop that it is itself
// blocking.
void note_main_thread() { g_main_thread = std::this_thread::get_id(); }

// Wakes every caller still waiting in call_on_main; those whose hop has not run give up and return
// 1. The flag is never reset, so later hops and posts from other threads are refused at once.
void loop_ended() {
  std::lock_guard lock(g_hop_mutex);
  g_loop_ended = true;
  g_hop_done.notify_all();
}

int call_on_main(void (*fn)(void*), void* arg) {
  // On the GUI thread fn runs directly, even after the loop has ended; queueing it would deadlock.
  if (std::this_thread::get_id() == g_main_thread) {
    fn(arg);
    return 0;
  }
  auto hop = std::make_shared<Hop>();
  hop->fn = fn;
  hop->arg = arg;
  {
    std::lock_guard lock(g_hop_mutex);
    // Only an early way out: the loop may still end after this check, which is why the wait below
    // tests the flag again.
    if (g_loop_ended) return 1;
  }
  // Ahead of redraws and input: the caller is a page call waiting.
  g_idle_add_full(G_PRIORITY_HIGH, run_hop, new std::shared_ptr<Hop>(hop), free_hop);
  // Most operations take microseconds: watch the flag briefly before
  // sleeping, which costs a futex wake-up on both sides.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  while (!hop->done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
    __builtin_ia32_pause();
  // Taken even when the brief watch already saw done; the wait tests its condition first and then
  // returns without sleeping.
  std::unique_lock lock(g_hop_mutex);
  g_hop_done.wait(lock, [&] { return hop->done.load(std::memory_order_acquire) || g_loop_ended; });
  // Tested before giving up, because the loop may have ended after the hop had run, and that still
  // counts as success.
  if (hop->done.load(std::memory_order_acquire)) return 0;
  // Set while the mutex is still held, so a run_hop that starts later must see it and skip fn.
  hop->abandoned = true;
  return 1;
}

namespace {

// Nobody waits for a posted call, so the source alone owns it and no shared pointer is needed. arg
// must stay valid until fn has run.
struct Posted {
  void (*fn)(void*);
  void* arg;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  posted->fn(posted->arg);
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is removed, so run_posted must not delete the record itself. It
// frees the record only, not what arg points to.
void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

// At the replies' priority, so it runs in turn with them.
int post_on_main(void (*fn)(void*), void* arg) {
  {
    std::lock_guard lock(g_hop_mutex);
    // On 1 nothing was queued and arg remains the caller's to release. A 0 says only that fn is
    // queued, as the loop may end before its turn.
    if (g_loop_ended) return 1;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{fn, arg}, free_posted);
  return 0;
}

// Looks the window up by label on each call, so no pointer to it is kept between operations.
// Setters read arg and queries write just their own fields of out; neither pointer is checked, so
// the caller must pass the one its operation uses.
int window_op(const char* label, int op, const QxShellWindowArg* arg, QxShellWindowValue* out, char* err,
              size_t err_len) {
  GtkWidget* widget = window_widget(label);
  // Answered before the null check, because for this operation a closed window is a valid result
  // and not an error.
  if (op == QX_SHELL_WIN_EXISTS) {
    out->flag = widget != nullptr;
    return 0;
  }
  if (widget == nullptr) {
    set_err(err, err_len, "the window is closed");
    return 1;
  }
  GtkWindow* win = GTK_WINDOW(widget);
  WebKitWebView* view = window_view(label);
  switch (op) {
    case QX_SHELL_WIN_SET_TITLE: gtk_window_set_title(win, arg->text); break;
    case QX_SHELL_WIN_SET_SIZE: {
      // Fractions are cut, not rounded: 799.9 becomes 799.
      int w = int(arg->x), h = int(arg->y);
      // A fixed-size window keeps its size by its view's request.
      if (!gtk_window_get_resizable(win)) gtk_widget_set_size_request(GTK_WIDGET(view), w, h);
      gtk_window_resize(win, w, h);
      break;
    }
    case QX_SHELL_WIN_SET_POSITION: gtk_window_move(win, int(arg->x), int(arg->y)); break;
    case QX_SHELL_WIN_GEOMETRY: read_geometry(widget, out); break;
    case QX_SHELL_WIN_SET_BACKGROUND: set_background(widget, view, arg->rgb); break;
    case QX_SHELL_WIN_SET_FULLSCREEN:
      if (arg->flag) gtk_window_fullscreen(win);
      else gtk_window_unfullscreen(win);
      break;
    case QX_SHELL_WIN_SET_RESIZABLE: gtk_window_set_resizable(win, arg->flag ? TRUE : FALSE); break;
    case QX_SHELL_WIN_MINIMIZE: gtk_window_iconify(win); break;
    case QX_SHELL_WIN_UNMINIMIZE: gtk_window_deiconify(win); break;
    case QX_SHELL_WIN_MAXIMIZE: gtk_window_maximize(win); break;
    case QX_SHELL_WIN_UNMAXIMIZE: gtk_window_unmaximize(win); break;
    // This only asks for a close; the window's delete handling can refuse it, so the window may
    // still be open after a return of 0.
    case QX_SHELL_WIN_CLOSE: gtk_window_close(win); break;
    case QX_SHELL_WIN_HIDE: gtk_widget_hide(widget); break;
    case QX_SHELL_WIN_SHOW: gtk_widget_show(widget); break;
    case QX_SHELL_WIN_FOCUS: gtk_window_present(win); break;
    case QX_SHELL_WIN_CENTER: center(widget); break;
    case QX_SHELL_WIN_IS_FULLSCREEN: out->flag = (state_of(widget) & GDK_WINDOW_STATE_FULLSCREEN) != 0; break;
    case QX_SHELL_WIN_IS_MAXIMIZED: out->flag = gtk_window_is_maximized(win) ? 1 : 0; break;
    case QX_SHELL_WIN_IS_MINIMIZED: out->flag = (state_of(widget) & GDK_WINDOW_STATE_ICONIFIED) != 0; break;
    // Visible here means shown as a widget; a minimized window still counts as visible.
    case QX_SHELL_WIN_IS_VISIBLE: out->flag = gtk_widget_is_visible(widget) ? 1 : 0; break;
    case QX_SHELL_WIN_SET_ABOVE:
      gtk_window_set_keep_above(win, arg->flag ? TRUE : FALSE);
      // Remembered because kept_above needs the requested value when the window manager cannot
      // tell.
      g_object_set_data(G_OBJECT(widget), "qx-above", GINT_TO_POINTER(arg->flag ? 1 : 0));
      break;
    case QX_SHELL_WIN_IS_ABOVE: out->flag = kept_above(widget) ? 1 : 0; break;
    case QX_SHELL_WIN_SET_DECORATIONS: gtk_window_set_decorated(win, arg->flag ? TRUE : FALSE); break;
    case QX_SHELL_WIN_SET_SKIP_TASKBAR: gtk_window_set_skip_taskbar_hint(win, arg->flag ? TRUE : FALSE); break;
    case QX_SHELL_WIN_START_DRAG: {
      int x, y;
      pointer_at(widget, &x, &y);
      // The 1 is the primary button, whose release ends the drag. The request comes from a page
      // and not from a GTK event, hence the queried pointer position and GDK_CURRENT_TIME.
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
      break;
    }
    case QX_SHELL_WIN_START_RESIZE: {
      int x, y;
      pointer_at(widget, &x, &y);
      // The flag is cast unchecked, so it must be a GdkWindowEdge value, from 0 (north-west) to 7
      // (south-east).
      gtk_window_begin_resize_drag(win, GdkWindowEdge(arg->flag), 1, x, y, GDK_CURRENT_TIME);
      break;
    }
    case QX_SHELL_WIN_FLASH: gtk_window_set_urgency_hint(win, TRUE); break;
    case QX_SHELL_WIN_OPEN_DEVTOOLS: webkit_web_inspector_show(webkit_web_view_get_inspector(view)); break;
    default: set_err(err, err_len, "unknown window operation"); return 1;
  }
  return 0;
}

// ---- the tray

// GtkStatusIcon is deprecated, and still the only XEmbed tray icon of GTK 3.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// Entry points of the library looked up at run time. decltype takes their types from the header,
// so a signature cannot drift from it and the module needs no link to the library.
struct Indicator {
  bool tried = false;
  decltype(&app_indicator_new) make = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_icon_full) set_icon = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
  // All five or nothing: a library that lacks one function is treated as missing, and the tray
  // falls back to GtkStatusIcon.
  bool ok() const { return make && set_status && set_menu && set_icon && set_title; }
};

Indicator& indicator() {
  static Indicator lib;
  if (lib.tried) return lib;
  // Set before the attempt, so a failure is remembered too and dlopen is not repeated for each
  // tray change.
  lib.tried = true;
  // The mere presence of the variable forces the XEmbed icon, even when its value is empty.
  if (std::getenv("QX_APP_TRAY_XEMBED") != nullptr) return lib;
  // The handle is never closed, which keeps the function pointers valid for the rest of the
  // process.
  void* h = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return lib;
  lib.make = reinterpret_cast<decltype(lib.make)>(dlsym(h, "app_indicator_new"));
  lib.set_status = reinterpret_cast<decltype(lib.set_status)>(dlsym(h, "app_indicator_set_status"));
  lib.set_menu = reinterpret_cast<decltype(lib.set_menu)>(dlsym(h, "app_indicator_set_menu"));
  lib.set_icon = reinterpret_cast<decltype(lib.set_icon)>(dlsym(h, "app_indicator_set_icon_full"));
  lib.set_title = reinterpret_cast<decltype(lib.set_title)>(dlsym(h, "app_indicator_set_title"));
  return lib;
}

// The state of the one tray. Once tray_apply has installed it, exactly one of item and status is
// set, and the other functions choose their path by testing item.
struct Tray {
  bool native = false;
  AppIndicator* item = nullptr;     // or
  GtkStatusIcon* status = nullptr;  // the XEmbed fallback
  GtkWidget* menu = nullptr;
  std::string icon_dir;  // 0700, the PNG files the indicator is given
  // The number of the last icon file; 0 means none has been written yet.
  unsigned icon_serial = 0;
};
Tray* g_tray = nullptr;

void on_item_activate(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qx-id"));
  // A click that arrives after tray_remove finds no tray and is dropped. The id belongs to the
  // menu item, so the host may rely on it only during the call.
  if (g_tray != nullptr && id != nullptr) host()->tray_menu_clicked(host()->ctx, id, g_tray->native ? 1 : 0);
}

GtkWidget* build_menu(const QxShellTraySpec* spec) {
  GtkWidget* menu = gtk_menu_new();
  for (size_t i = 0; i < spec->item_count; ++i) {
    const QxShellTrayItem& it = spec->items[i];
    GtkWidget* entry;
    if (it.separator) {
      entry = gtk_separator_menu_item_new();
    } else {
      entry = gtk_menu_item_new_with_label(it.text);
      // Copied because the spec's strings belong to the caller and the menu outlives the call;
      // g_free runs with the entry. Separators get neither an id nor a handler.
      g_object_set_data_full(G_OBJECT(entry), "qx-id", g_strdup(it.id), g_free);
      gtk_widget_set_sensitive(entry, it.enabled ? TRUE : FALSE);
      g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // A new menu carries a floating reference; sinking it gives the caller a real one, which
  // tray_apply stores and later drops with g_object_unref.
  g_object_ref_sink(menu);
  return menu;
}

GdkPixbuf* pixbuf_of(const QxShellIcon& icon) {
  // Widened before multiplying, so the product is not computed in 32 bits. A 64x64 icon gives
  // 16384 bytes in rows of 256.
  size_t n = size_t(icon.width) * icon.height * 4;
  // g_bytes_new copies the pixels, so the pixbuf may outlive the caller's icon; it holds its own
  // reference to the copy.
  GBytes* bytes = g_bytes_new(icon.rgba, n);
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height),
                                            int(icon.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

// The indicator takes icon files: a fresh name per change, so a host that
// caches by name sees it.
bool write_icon_file(Tray* t, const QxShellIcon& icon, std::string* path, std::string* why) {
  if (t->icon_dir.empty()) {
    std::string base = g_get_tmp_dir();
    std::string templ = base + "/qx-app-tray-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, terminated
    // buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      *why = "cannot create the tray icon directory";
      return false;
    }
    chmod(buf.data(), 0700);
    // Recorded only once the directory exists; an empty icon_dir tells destroy_tray that there is
    // nothing to remove.
    t->icon_dir = buf.data();
  }
  *path = t->icon_dir + "/icon-" + std::to_string(++t->icon_serial) + ".png";
  GdkPixbuf* pb = pixbuf_of(icon);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_save(pb, path->c_str(), "png", &error, nullptr);
  g_object_unref(pb);
  if (!ok) {
    *why = error ? error->message : "cannot write the tray icon";
    if (error) g_error_free(error);
  }
  std::string old = t->icon_dir + "/icon-" + std::to_string(t->icon_serial - 1) + ".png";
  // Removes the predecessor: writing icon-3.png deletes icon-2.png, so at most one file remains
  // for destroy_tray. The first icon has no predecessor.
  if (t->icon_serial > 1) unlink(old.c_str());
  return ok;
}

void on_status_popup(GtkStatusIcon*, guint, guint, gpointer) {
  // With a null event GTK uses the event being handled, here the click on the icon.
  if (g_tray != nullptr && g_tray->menu != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(g_tray->menu), nullptr);
}

// Also accepts a half-built tray from a failed create, so each part is tested before its release.
void destroy_tray(Tray* t) {
  if (t->item != nullptr) {
    indicator().set_status(t->item, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(t->item);
  }
  if (t->status != nullptr) {
    gtk_status_icon_set_visible(t->status, FALSE);
    g_object_unref(t->status);
  }
  if (t->menu != nullptr) g_object_unref(t->menu);
  if (!t->icon_dir.empty()) {
    std::string last = t->icon_dir + "/icon-" + std::to_string(t->icon_serial) + ".png";
    // The file has to go first, since rmdir removes only an empty directory.
    unlink(last.c_str());
    rmdir(t->icon_dir.c_str());
  }
  delete t;
}

}  // namespace

// Creates a tray or changes the present one, then applies tooltip and menu through the same steps
// for both. A failed create leaves no tray at all, because the old one is removed before the new
// one is built.
int tray_apply(const QxShellTraySpec* spec, char* err, size_t err_len) {
  if (spec->create) {
    tray_remove();
    auto* t = new Tray;
    t->native = spec->native != 0;
    Indicator& lib = indicator();
    if (lib.ok()) {
      std::string path, why;
      if (spec->icon.rgba == nullptr || !write_icon_file(t, spec->icon, &path, &why)) {
        destroy_tray(t);
        set_err(err, err_len, why.empty() ? "the tray needs an icon" : why);
        return 1;
      }
      t->item = lib.make("qx-main-tray", path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    } else {
      if (spec->icon.rgba == nullptr) {
        destroy_tray(t);
        set_err(err, err_len, "the tray needs an icon");
        return 1;
      }
      GdkPixbuf* pb = pixbuf_of(spec->icon);
      t->status = gtk_status_icon_new_from_pixbuf(pb);
      g_object_unref(pb);
      g_signal_connect(t->status, "popup-menu", G_CALLBACK(on_status_popup), nullptr);
      // A plain click opens the same menu as the popup click. The activate signal passes no button
      // or time, so the lambda fills in the two unused arguments.
      g_signal_connect(t->status, "activate", G_CALLBACK(+[](GtkStatusIcon* s, gpointer) {
                         on_status_popup(s, 0, 0, nullptr);
                       }),
                       nullptr);
    }
    // Installed only after every early return, so a failed create never leaves g_tray pointing to
    // a destroyed tray.
    g_tray = t;
  } else if (spec->icon.rgba != nullptr && g_tray != nullptr) {
    if (g_tray->item != nullptr) {
      std::string path, why;
      if (!write_icon_file(g_tray, spec->icon, &path, &why)) {
        set_err(err, err_len, why);
        return 1;
      }
      indicator().set_icon(g_tray->item, path.c_str(), "");
    } else {
      GdkPixbuf* pb = pixbuf_of(spec->icon);
      gtk_status_icon_set_from_pixbuf(g_tray->status, pb);
      g_object_unref(pb);
    }
  }
  Tray* t = g_tray;
  // Reached by a change without create when no tray exists, including an icon change, which the
  // branch above skips.
  if (t == nullptr) {
    set_err(err, err_len, "the tray is gone");
    return 1;
  }
  if (spec->tooltip != nullptr) {
    // The indicator has no tooltip call among those loaded, so its title carries the text.
    if (t->item != nullptr) indicator().set_title(t->item, spec->tooltip);
    else gtk_status_icon_set_tooltip_text(t->status, spec->tooltip);
  }
  // A create always builds a menu, even from zero items, so an indicator is never activated
  // without one.
  if (spec->set_menu || spec->create) {
    GtkWidget* menu = build_menu(spec);
    if (t->item != nullptr) indicator().set_menu(t->item, GTK_MENU(menu));
    // The old menu is released only after the indicator has been given the new one.
    if (t->menu != nullptr) g_object_unref(t->menu);
    t->menu = menu;
  }
  if (spec->create) {
    // Activated last, so the indicator first appears with its icon, title and menu in place.
    if (t->item != nullptr) indicator().set_status(t->item, APP_INDICATOR_STATUS_ACTIVE);
    else gtk_status_icon_set_visible(t->status, TRUE);
  }
  return 0;
}

void tray_remove() {
  if (g_tray == nullptr) return;
  Tray* t = g_tray;
  // Cleared before the teardown, so a handler that runs during it sees no tray. Calling this
  // without a tray does nothing.
  g_tray = nullptr;
  destroy_tray(t);
}

G_GNUC_END_IGNORE_DEPRECATIONS

int tray_host_present() {
  // A status-notifier watcher that has a host...
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A missing session bus is no error; the XEmbed check below still decides.
  if (bus != nullptr) {
    // Blocks the GUI thread for at most 1000 ms. NO_AUTO_START keeps a mere question from
    // launching a watcher; any failure gives a null reply and counts as no host.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply != nullptr) {
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      // A variant can hold any type, so the type is checked before the boolean is read.
      bool present = inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
                     g_variant_get_boolean(inner);
      if (inner) g_variant_unref(inner);
      g_variant_unref(reply);
      if (present) return 1;
    }
  }
  // ... or an XEmbed system tray.
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    int screen = DefaultScreen(x);
    // Each X screen has its own tray selection, "_NET_SYSTEM_TRAY_S0" for screen 0, and a running
    // tray owns it. No owner means no tray there.
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    Atom atom = XInternAtom(x, name.c_str(), False);
    if (XGetSelectionOwner(x, atom) != None) return 1;
  }
  return 0;
}

}  // namespace qx_shell
