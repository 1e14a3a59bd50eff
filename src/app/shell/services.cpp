// Clipboard (GtkClipboard CLIPBOARD), notifications (GDBus), dialogs
// (GtkFileChooserNative, GtkMessageDialog) and key grabs on the X root
// window. Callers may be on any thread; all GTK and Xlib work is queued to
// the GUI thread, which never waits for a caller.
#include "app/shell/services.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/api/notify_markup.h"

namespace qx_shell {

namespace {

// Turns calls from the host into closures for the GTK main loop. Clipboard writes and clears, and
// hotkey grabs and ungrabs, go through run_and_wait and return 0, or 1 with a message in err.
// Dialogs and clipboard reads go through post and answer later by a callback on the loop's thread,
// while notify reports nothing back. The grab list and the notification queue have no lock because
// they are touched on the GUI thread alone. services_init has to come before the first grab, since
// key_filter reports presses through g_host.
const QxShellHost* g_host = nullptr;

// A null or zero-sized buffer means the caller wants no text; a longer message is cut to fit and
// still terminated.
void set_err(char* err, size_t len, const std::string& message) {
  if (err != nullptr && len > 0) std::snprintf(err, len, "%s", message.c_str());
}

// Carries a std::function through glib's untyped data pointer. The source owns it, and free_queued
// deletes it once the source is removed.
struct Queued {
  std::function<void()> fn;
};

gboolean run_queued(gpointer data) {
  static_cast<Queued*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<Queued*>(data); }

// Queued for the GUI thread, never run in place.
void post(std::function<void()> fn) {
  // Default priority instead of the lower idle one, so queued work is not put off behind redraws.
  // Sources of equal priority run in the order they were added, which keeps posts in order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new Queued{std::move(fn)}, free_queued);
}

// Runs fn on the GUI thread and waits for it (in place when called there).
void run_and_wait(const std::function<void()>& fn) {
  // Waiting here on the loop's own thread would deadlock, as the posted closure could never run.
  // Any other caller stays blocked until the loop gets to it.
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, because the waiter may wake and return while the GUI thread is still inside notify_all
  // or releasing the mutex. fn can be captured by reference, since the caller's frame stays until
  // done is set, after fn has returned.
  auto wait = std::make_shared<Wait>();
  post([wait, &fn] {
    fn();
    std::lock_guard lock(wait->mutex);
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  // The predicate covers both a closure that finished before the wait began and a spurious
  // wake-up.
  wait->cv.wait(lock, [&] { return wait->done; });
}

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Writes to why only on failure. Callers rely on that: an empty why after their closure has run
// means success.
Display* x_display(std::string* why) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    if (why) *why = "the display is not an X11 display";
    return nullptr;
  }
  return GDK_DISPLAY_XDISPLAY(display);
}

// --- global shortcuts ---

struct Grab {
  uint32_t id;
  KeyCode code;
  // X modifier bits without the lock bits, so key_filter can compare them directly with the masked
  // event state.
  unsigned modifiers;
  // True from the reported press until its release; it keeps auto-repeat from reporting the press
  // again.
  bool down;
};
std::vector<Grab> g_grabs;  // GUI thread only
// Set by the first hotkey_grab that finds a key code and never reset. With g_grabs empty the
// filter lets events through.
bool g_filter_installed = false;

// The modifiers that tell shortcuts apart. With NumLock on, Control arrives as 4 | 16 = 20, and 20
// & 77 leaves 4, the same as without NumLock.
constexpr unsigned kGrabMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// CapsLock and NumLock (Mod2 on common keymaps) must not stop a shortcut.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

GdkFilterReturn key_filter(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const unsigned state = event->xkey.state & kGrabMask;
  for (Grab& g : g_grabs) {
    if (g.code != event->xkey.keycode) continue;
    if (event->type == KeyPress) {
      // Another entry may hold the same key with other modifiers, so the search goes on.
      if (g.modifiers != state) continue;
      // Detectable auto-repeat: a held key repeats presses without releases.
      if (g.down) return GDK_FILTER_REMOVE;
      // The flag is set before the host is called, and the loop is left right after. A callback
      // that calls hotkey_grab or hotkey_ungrab runs in place here and may move or erase entries
      // of g_grabs, so g must not be used after the call.
      g.down = true;
      g_host->global_shortcut(g_host->ctx, g.id, 1);
      return GDK_FILTER_REMOVE;
    }
    // The modifiers may be let go first: a release ends the press of its
    // key whatever the state.
    if (!g.down) continue;
    g.down = false;
    g_host->global_shortcut(g_host->ctx, g.id, 0);
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

// Also the rollback of a failed hotkey_grab. XUngrabKey releases this client's grabs alone, so a
// combination held by another client stays with it.
void ungrab_variants(Display* x, KeyCode code, unsigned modifiers) {
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : kLockVariants) XUngrabKey(x, code, modifiers | extra, DefaultRootWindow(x));
  gdk_x11_display_error_trap_pop_ignored(display);
}

std::string x_error_text(Display* x, int code) {
  char text[256] = {};
  XGetErrorText(x, code, text, sizeof text);
  return text;
}

// --- dialogs ---

struct FileDialog {
  // The reference from gtk_file_chooser_native_new, owned by this record until on_file_response
  // drops it.
  GtkFileChooserNative* chooser;
  void (*done)(void* ctx, const char* const* paths, const char* const* uris, size_t count);
  void* ctx;
};

// Ends the dialog: collects the choice, calls done, then frees the chooser and the record. Any
// response other than accept reports a count of 0.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* d = static_cast<FileDialog*>(data);
  std::vector<std::string> paths, uris;
  // Tells a file without a local path from an empty string: done gets a null path for it, next to
  // its URI.
  std::vector<bool> local;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      GFile* file = G_FILE(f->data);
      char* path = g_file_get_path(file);
      char* uri = g_file_get_uri(file);
      local.push_back(path != nullptr);
      paths.emplace_back(path ? path : "");
      uris.emplace_back(uri ? uri : "");
      g_free(path);
      g_free(uri);
    }
    g_slist_free_full(files, g_object_unref);
  }
  // Pointers are taken only after the string vectors have stopped growing, since growth moves the
  // strings and would leave c_str() results dangling. They are valid during the done call and not
  // after it.
  std::vector<const char*> path_ptrs, uri_ptrs;
  for (size_t i = 0; i < paths.size(); ++i) {
    path_ptrs.push_back(local[i] ? paths[i].c_str() : nullptr);
    uri_ptrs.push_back(uris[i].c_str());
  }
  d->done(d->ctx, path_ptrs.data(), uri_ptrs.data(), paths.size());
  gtk_native_dialog_destroy(dialog);
  g_object_unref(d->chooser);
  delete d;
}

struct MessageDialog {
  void (*done)(void* ctx, int ok);
  void* ctx;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* d = static_cast<MessageDialog*>(data);
  // Closing the window by other means than the OK button also arrives here and counts as 0, even
  // when the dialog has no Cancel button.
  d->done(d->ctx, response == GTK_RESPONSE_OK ? 1 : 0);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  delete d;
}

// --- notifications ---

struct Notification {
  std::string app_name, summary, body;
};

void send_notify(GDBusConnection* bus, Notification* n, bool markup) {
  std::string body = markup ? qx::escape_notification_markup(n->body) : n->body;
  // The id 0 asks for a new notification rather than replacing one, the null builders make empty
  // arrays, and -1 leaves the display time to the service. The call takes over the floating args.
  GVariant* args = g_variant_new("(susssasa{sv}i)", n->app_name.c_str(), 0u, "", n->summary.c_str(), body.c_str(),
                                 nullptr, nullptr, -1);
  // Fire and forget: nothing waits for the reply.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
}

// One notification at a time, so they reach the service in order. GUI
// thread only.
std::deque<Notification*> g_pending_notifications;
// True from the start of a bus or capability request until its notification is sent or the queue
// is dropped. Meanwhile notify only appends, so the front entry on_capabilities pops is there.
bool g_notifying = false;
GDBusConnection* g_session_bus = nullptr;  // kept: a closing connection drops an unsent message

void next_notification();

void on_capabilities(GObject*, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(g_session_bus, result, nullptr);
  bool markup = false;
  if (reply != nullptr) {
    GVariantIter* iter = nullptr;
    const char* cap = nullptr;
    g_variant_get(reply, "(as)", &iter);
    // "&s" borrows the string from reply, so reply is released only after the loop.
    while (g_variant_iter_next(iter, "&s", &cap))
      if (g_strcmp0(cap, "body-markup") == 0) markup = true;
    g_variant_iter_free(iter);
    g_variant_unref(reply);
  }
  // Without an answer the service is asked anyway: it may start on demand.
  Notification* n = g_pending_notifications.front();
  g_pending_notifications.pop_front();
  send_notify(g_session_bus, n, markup);
  delete n;
  // Cleared first, or next_notification would return at once and leave the rest of the queue
  // waiting.
  g_notifying = false;
  next_notification();
}

void ask_capabilities() {
  // The capabilities are asked anew for each notification. A silent service holds the queue for at
  // most 5000 ms; the body then goes out unescaped, as for a service without markup.
  g_dbus_connection_call(g_session_bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_capabilities, nullptr);
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
  // On failure this stays null, so the next notify tries the bus again.
  g_session_bus = g_bus_get_finish(result, nullptr);
  if (g_session_bus == nullptr) {
    // No session bus: nothing can be shown.
    for (Notification* n : g_pending_notifications) delete n;
    g_pending_notifications.clear();
    g_notifying = false;
    return;
  }
  ask_capabilities();
}

void next_notification() {
  if (g_notifying || g_pending_notifications.empty()) return;
  g_notifying = true;
  if (g_session_bus == nullptr) g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
  else ask_capabilities();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Keeps the pointer, not a copy: the host's table has to outlive the grabs.
void services_init(const QxShellHost* host) { g_host = host; }

// Runs directly on the loop's thread after gtk_main has returned; a posted call would no longer be
// run.
void services_at_exit() { gtk_clipboard_store(clipboard()); }

// Queued even when called on the GUI thread, so fn has not run yet when this returns. data must
// stay valid until then.
void run_on_gui(void (*fn)(void* data), void* data) {
  post([fn, data] { fn(data); });
}

void clipboard_read_text(void (*done)(void* ctx, const char* text, const char* err), void* ctx) {
  struct Request {
    void (*done)(void*, const char*, const char*);
    void* ctx;
  };
  // Freed in the callback below, after done has been called.
  auto* request = new Request{done, ctx};
  // The callback comes from the loop: no nested loop waits for the owner.
  post([request] {
    gtk_clipboard_request_text(
        clipboard(),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          auto* r = static_cast<Request*>(data);
          // Null also stands for content that cannot be had as text; an empty text is passed on as
          // text.
          if (text != nullptr) r->done(r->ctx, text, nullptr);
          else r->done(r->ctx, nullptr, "clipboard is empty");
          delete r;
        },
        request);
  });
}

int clipboard_write_text(const char* text, size_t len, char* err, size_t err_len) {
  // text needs no terminator; the length is passed on explicitly.
  std::string copy(text, len);
  bool owned = false;
  run_and_wait([&] {
    gtk_clipboard_set_text(clipboard(), copy.data(), gint(copy.size()));
    GdkDisplay* display = gdk_display_get_default();
    // gtk_clipboard_set_text is followed by a look at the owner. GDK returns a window only when
    // the owner belongs to this process, so null means the claim did not hold.
    owned = gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD) != nullptr;
  });
  if (!owned) {
    set_err(err, err_len, "the clipboard could not be taken");
    return 1;
  }
  return 0;
}

int clipboard_clear(char* err, size_t err_len) {
  std::string why;
  run_and_wait([&] {
    GdkDisplay* display = gdk_display_get_default();
    if (gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD) != nullptr) {
      gtk_clipboard_clear(clipboard());
      return;
    }
    // Another client owns it: the selection is left without owner.
    Display* x = x_display(&why);
    if (x == nullptr) return;
    XSetSelectionOwner(x, XInternAtom(x, "CLIPBOARD", False), None, CurrentTime);
    // The request has no reply to wait for, and without the flush it could linger in Xlib's
    // buffer.
    XFlush(x);
  });
  if (!why.empty()) {
    set_err(err, err_len, why);
    return 1;
  }
  return 0;
}

void notify(const char* app_name, const char* summary, const char* body) {
  // Copied on the caller's thread, as its strings need not outlive the call. All three must be
  // non-null. Ownership passes to the queue, and on_capabilities or on_bus deletes it.
  auto* n = new Notification{app_name, summary, body};
  post([n] {
    g_pending_notifications.push_back(n);
    next_notification();
  });
}

void file_dialog(int mode, const char* title, const char* start_dir, const char* file_name,
                 const char* const* filter_names, const char* const* filter_patterns, size_t filter_count,
                 void (*done)(void* ctx, const char* const* paths, const char* const* uris, size_t count),
                 void* ctx) {
  struct Spec {
    int mode;
    std::string title, start_dir, file_name;
    // Keep a null argument apart from an empty one after the copy into std::string.
    bool has_title, has_dir, has_name;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  };
  auto spec = std::make_shared<Spec>(Spec{mode, title ? title : "", start_dir ? start_dir : "",
                                          file_name ? file_name : "", title != nullptr, start_dir != nullptr,
                                          file_name != nullptr, {}});
  for (size_t i = 0; i < filter_count; ++i) {
    std::vector<std::string> exts;
    std::string all = filter_patterns[i];
    size_t start = 0;
    // Splits the newline-separated extensions. For "png\njpg" the first pass finds the newline at
    // 3, stores "png" and sets start to 4; the second finds none, stores "jpg" and breaks. With <=
    // an empty string still yields one empty entry.
    while (start <= all.size()) {
      size_t nl = all.find('\n', start);
      exts.push_back(all.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    spec->filters.emplace_back(filter_names[i], std::move(exts));
  }
  post([spec, done, ctx] {
    // Mode 2 picks a folder and 3 saves; any other value opens, and 1 among them allows several
    // files.
    GtkFileChooserAction action = spec->mode == 2   ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : spec->mode == 3 ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(spec->has_title ? spec->title.c_str() : nullptr, nullptr, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    if (spec->mode == 1) gtk_file_chooser_set_select_multiple(fc, TRUE);
    if (spec->has_dir) gtk_file_chooser_set_current_folder(fc, spec->start_dir.c_str());
    if (spec->has_name) {
      // A save dialog proposes a name that need not exist yet, while the other modes preselect a
      // file only if it is there. With start_dir "/tmp" and file_name "a.txt" the path tested is
      // "/tmp/a.txt".
      if (spec->mode == 3) {
        gtk_file_chooser_set_current_name(fc, spec->file_name.c_str());
      } else {
        std::string full = (spec->has_dir ? spec->start_dir + "/" : std::string()) + spec->file_name;
        if (exists(full)) gtk_file_chooser_select_filename(fc, full.c_str());
      }
    }
    for (const auto& [name, exts] : spec->filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const std::string& ext : exts) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
    auto* d = new FileDialog{chooser, done, ctx};
    g_signal_connect(chooser, "response", G_CALLBACK(on_file_response), d);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

void message_dialog(const char* title, const char* message, int kind, int cancel, void (*done)(void* ctx, int ok),
                    void* ctx) {
  // Shared because std::function needs a copyable closure, which also keeps the strings alive
  // until it runs. Neither argument may be null.
  auto text = std::make_shared<std::pair<std::string, std::string>>(title, message);
  post([text, kind, cancel, done, ctx] {
    GtkMessageType type = kind == 1 ? GTK_MESSAGE_WARNING : kind == 2 ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    // The message goes through "%s", so a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                               cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                               text->second.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text->first.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    auto* d = new MessageDialog{done, ctx};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), d);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

int hotkey_grab(uint32_t hotkey_id, uint32_t keysym, uint32_t modifiers, char* err, size_t err_len) {
  std::string why;
  run_and_wait([&] {
    Display* x = x_display(&why);
    if (x == nullptr) return;
    // Grabs work on key codes, so the keysym is mapped through the current keyboard layout, once,
    // here.
    KeyCode code = XKeysymToKeycode(x, KeySym(keysym));
    if (code == 0) {
      why = "the key has no key code on this keyboard";
      return;
    }
    // Maps the caller's bits to X masks: 1 Shift, 2 Control, 4 Mod1, 8 Mod4. A value of 6 gives
    // ControlMask | Mod1Mask, that is 4 | 8 = 12.
    unsigned mods = ((modifiers & 1) ? ShiftMask : 0) | ((modifiers & 2) ? ControlMask : 0) |
                    ((modifiers & 4) ? Mod1Mask : 0) | ((modifiers & 8) ? Mod4Mask : 0);
    if (!g_filter_installed) {
      Bool supported = False;
      // Otherwise a held key sends release and press pairs, and key_filter would report each as a
      // new press.
      XkbSetDetectableAutoRepeat(x, True, &supported);
      // A null window filters events for every window; the grabbed keys are reported on the root
      // window, which is not one of ours.
      gdk_window_add_filter(nullptr, key_filter, nullptr);
      g_filter_installed = true;
    }
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    for (unsigned extra : kLockVariants)
      XGrabKey(x, code, mods | extra, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
    // Grab errors arrive asynchronously. The sync brings in the answers to all four requests
    // before the trap is read.
    XSync(x, False);
    int error = gdk_x11_display_error_trap_pop(display);
    if (error != 0) {
      // A variant another client holds: none of ours may stay.
      ungrab_variants(x, code, mods);
      why = error == BadAccess ? "the key combination is already grabbed by another client"
                               : x_error_text(x, error);
      return;
    }
    // Recorded only once every lock variant is held, so an entry in g_grabs stands for a complete
    // grab.
    g_grabs.push_back({hotkey_id, code, mods, false});
  });
  if (!why.empty()) {
    set_err(err, err_len, why);
    return 1;
  }
  return 0;
}

// An unknown id leaves why empty and returns 0. Without an X display the entry stays in g_grabs
// and 1 is returned.
int hotkey_ungrab(uint32_t hotkey_id, char* err, size_t err_len) {
  std::string why;
  run_and_wait([&] {
    for (auto it = g_grabs.begin(); it != g_grabs.end(); ++it) {
      if (it->id != hotkey_id) continue;
      Display* x = x_display(&why);
      if (x == nullptr) return;
      ungrab_variants(x, it->code, it->modifiers);
      g_grabs.erase(it);
      // The erase has invalidated the iterator, so the loop must end here.
      return;
    }
  });
  if (!why.empty()) {
    set_err(err, err_len, why);
    return 1;
  }
  return 0;
}

}  // namespace qx_shell
