/* The C table between qx and the desktop shell module. Plain C on purpose:
 * qx may carry its own static C++ runtime and the module another one, so no
 * C++ type, allocation or exception crosses. Every text is UTF-8 and
 * NUL-terminated; every pointer the module is given stays the caller's.
 * Bump QX_SHELL_ABI_VERSION on any change of a struct or signature. */
#ifndef QX_APP_SHELL_SHELL_ABI_H
#define QX_APP_SHELL_SHELL_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_SHELL_ABI_VERSION 8u
#define QX_SHELL_ENTRY_SYMBOL "qx_desktop_shell_v1"

/* A qx:// response filled by the host; the module copies it before
 * `release` is called. */
typedef struct QxShellResponse {
  uint16_t status;
  const char* content_type;
  const char* cache_control;
  const uint8_t* body;
  size_t body_len;
  void* owner; /* the host's; handed back to release_response */
} QxShellResponse;

enum { QX_SHELL_LOAD_STARTED = 0, QX_SHELL_LOAD_FINISHED = 1, QX_SHELL_LOAD_COMMITTED = 2 };

/* What the module calls back; all on the GUI thread. */
typedef struct QxShellHost {
  uint32_t abi_version;
  void* ctx;
  /* Answers one qx:// request of a web view. */
  void (*answer_request)(void* ctx, const char* uri, QxShellResponse* out);
  void (*release_response)(void* ctx, QxShellResponse* response);
  /* A page-load event of a window's top frame. */
  void (*page_load)(void* ctx, const char* label, int kind);
  /* Files dropped on a window's web view, in drop order (file names, not URIs). */
  void (*drop_files)(void* ctx, const char* label, const char* const* paths, size_t count);
  /* A message a page posted to window.webkit.messageHandlers.qx: the window,
   * the web view's URI at that moment and the message (a posted string as it
   * is, anything else as JSON text). `reply` is the page's pending answer:
   * the host hands it back to the table's `reply` exactly once. */
  void (*script_message)(void* ctx, const char* label, const char* page_uri, const char* text, void* reply);
  /* The window manager asked a window to close; nonzero lets it close. */
  int (*close_requested)(void* ctx, const char* label);
  /* Before a page event is evaluated: nonzero lets it reach the document now
   * shown at page_uri. */
  int (*accept_page_event)(void* ctx, const char* label, const char* page_uri);
  /* Dialogs, clipboard, notifications and global shortcuts: a key event of
   * a grabbed combination (pressed nonzero; a held key presses once). */
  void (*global_shortcut)(void* ctx, uint32_t hotkey_id, int pressed);
  /* Window commands and the tray: a click on an item of the tray's menu;
   * native is the tray's own choice of handling "show" and "quit". */
  void (*tray_menu_clicked)(void* ctx, const char* item_id, int native);
} QxShellHost;

typedef struct QxShellIcon {
  uint32_t width;
  uint32_t height;
  const uint8_t* rgba; /* width * height * 4 bytes, rows top to bottom */
} QxShellIcon;

typedef struct QxShellWindowSpec {
  const char* label;
  const char* title;
  const char* url;
  int32_t width, height; /* logical pixels */
  int resizable, fullscreen, transparent, always_on_top, devtools;
  const char* data_dir; /* NULL: the default ("global") profile */
  QxShellIcon icon;     /* rgba NULL: none */
  const char* const* scripts; /* top-frame document-start scripts, in order */
  size_t script_count;
  /* The one script of the bridge's own script world, the only world where
   * window.webkit.messageHandlers.qx exists: top frames only, and only in
   * documents whose URL matches one of bridge_hosts (WebKit's patterns:
   * "scheme://host/" and a star; they hold no port). NULL: none. */
  const char* bridge_script;
  const char* const* bridge_hosts;
  size_t bridge_host_count;
  /* What its pages may load. qx:// answers only documents whose top page is
   * the application's own: qx://app/ or own_origin ("scheme://host[:port]",
   * NULL when there is none). With deny_network nothing goes over http(s)
   * or ws(s) but to network_exempt (an origin of the same form, NULL: none).
   * The window's first page loads once these rules are in place. */
  const char* own_origin;
  int deny_network;
  const char* network_exempt;
} QxShellWindowSpec;

/* Window commands and the tray. */
enum {
  QX_SHELL_WIN_SET_TITLE = 0, /* arg.text */
  QX_SHELL_WIN_SET_SIZE,      /* arg.x, arg.y: logical width, height */
  QX_SHELL_WIN_SET_POSITION,  /* arg.x, arg.y: logical */
  QX_SHELL_WIN_GEOMETRY,      /* out: scale and the three rectangles */
  QX_SHELL_WIN_SET_BACKGROUND, /* arg.rgb */
  QX_SHELL_WIN_SET_FULLSCREEN, /* arg.flag */
  QX_SHELL_WIN_SET_RESIZABLE,  /* arg.flag */
  QX_SHELL_WIN_MINIMIZE,
  QX_SHELL_WIN_UNMINIMIZE,
  QX_SHELL_WIN_MAXIMIZE,
  QX_SHELL_WIN_UNMAXIMIZE,
  QX_SHELL_WIN_CLOSE, /* gtk_window_close: the frame button's path */
  QX_SHELL_WIN_HIDE,
  QX_SHELL_WIN_SHOW,
  QX_SHELL_WIN_FOCUS,
  QX_SHELL_WIN_CENTER,
  QX_SHELL_WIN_IS_FULLSCREEN, /* out.flag */
  QX_SHELL_WIN_IS_MAXIMIZED,
  QX_SHELL_WIN_IS_MINIMIZED,
  QX_SHELL_WIN_IS_VISIBLE,
  QX_SHELL_WIN_SET_ABOVE, /* arg.flag */
  QX_SHELL_WIN_IS_ABOVE,
  QX_SHELL_WIN_SET_DECORATIONS, /* arg.flag */
  QX_SHELL_WIN_SET_SKIP_TASKBAR, /* arg.flag */
  QX_SHELL_WIN_START_DRAG,
  QX_SHELL_WIN_START_RESIZE, /* arg.flag: GdkWindowEdge */
  QX_SHELL_WIN_FLASH,
  QX_SHELL_WIN_OPEN_DEVTOOLS,
  QX_SHELL_WIN_EXISTS /* out.flag */
};

typedef struct QxShellWindowArg {
  const char* text;
  double x, y;
  int32_t flag;
  uint8_t rgb[3];
} QxShellWindowArg;

typedef struct QxShellRect {
  int32_t x, y, width, height; /* physical pixels */
} QxShellRect;

typedef struct QxShellWindowValue {
  int32_t flag;
  double scale;
  QxShellRect outer, inner, work;
  int32_t has_work; /* zero: the window is on no monitor */
} QxShellWindowValue;

typedef struct QxShellTrayItem {
  int separator;
  const char* id;
  const char* text;
  int enabled;
} QxShellTrayItem;

/* One change of the application's tray. */
typedef struct QxShellTraySpec {
  int create;         /* nonzero: a new tray, any old one removed first */
  int native;         /* with create: "show" and "quit" handled here too */
  QxShellIcon icon;   /* rgba NULL: unchanged */
  const char* tooltip; /* NULL: unchanged */
  int set_menu;       /* nonzero: the menu becomes items */
  const QxShellTrayItem* items;
  size_t item_count;
} QxShellTraySpec;
/* Screen tools. */
typedef struct QxShellMonitor {
  int32_t x, y;          /* physical pixels */
  uint32_t width, height;
  int primary;
} QxShellMonitor;

typedef struct QxShellOverlaySpec {
  const char* label;
  const char* title;
  const char* url;
  const char* data_dir; /* NULL: the default profile */
  const char* const* scripts;
  size_t script_count;
  const char* bridge_script; /* as in QxShellWindowSpec */
  const char* const* bridge_hosts;
  size_t bridge_host_count;
  /* Called once on the GUI thread when the window is gone: destroyed by any
   * means, or closed by the module because its page died or failed. Not
   * called when creating it fails. */
  void (*gone)(void* data);
  void* gone_data;
  int deny_network; /* as in QxShellWindowSpec; an overlay's own page is local */
  /* The monitor as it was captured, shown under the page (rgba NULL: none):
   * the overlay looks the same with or without a compositor. */
  QxShellIcon backdrop;
} QxShellOverlaySpec;
/* Where an overlay's web view last saw the primary button, in physical
 * pixels from its top-left corner (outside it while grabbed): the exact
 * point, where the page's events hold whole CSS pixels. */
typedef struct QxShellOverlayPointer {
  int32_t scale;                    /* the view's scale factor */
  uint32_t width, height;           /* the view, physical pixels */
  int has_press, has_release;       /* the last of each */
  int32_t press_x, press_y, release_x, release_y;
} QxShellOverlayPointer;
/* A window's settings as a hot reload applies them. */
typedef struct QxShellWindowSettings {
  const char* label;
  const char* title;
  int32_t width, height; /* logical pixels */
  int resizable, fullscreen, decorations, always_on_top;
} QxShellWindowSettings;

/* The module's table. Functions returning int give 0 on success and write a
 * message into err (err_len bytes, always terminated) otherwise. */
typedef struct QxShellApi {
  uint32_t abi_version;
  uint32_t size; /* sizeof(QxShellApi) of the module */
  /* gtk_init_check; the host table must outlive the module's use of it. */
  int (*init)(const QxShellHost* host, char* err, size_t err_len);
  int (*create_window)(const QxShellWindowSpec* spec, char* err, size_t err_len);
  /* Runs the loop; returns the status given to quit. SIGTERM, SIGINT and
   * SIGHUP quit it with 128 + the signal. */
  int (*run)(void);
  /* From any thread. */
  void (*quit)(int status);
  /* Evaluates a script in a window's web view, from any thread; fire and
   * forget (a closed window or a failing script loses it). A page event
   * (page_event nonzero) is first offered to the host's accept_page_event. */
  void (*eval)(const char* label, const char* script, int page_event);
  /* GUI thread; nonzero on failure. */
  int (*window_show)(const char* label, char* err, size_t err_len);
  int (*window_set_decorations)(const char* label, int on, char* err, size_t err_len);
  /* Decodes an image file (ICO, PNG, ...) into RGBA; needs no display.
   * *rgba is the module's, freed with free_pixels. */
  int (*decode_image)(const uint8_t* bytes, size_t len, uint32_t* width, uint32_t* height, uint8_t** rgba,
                      char* err, size_t err_len);
  void (*free_pixels)(uint8_t* rgba);
  /* Answers a script message, from any thread: the page's promise resolves
   * with the string `text`, or with undefined when text is NULL. */
  void (*reply)(void* reply, const char* text);

  /* Dialogs, clipboard, notifications and global shortcuts. Every function
   * may be called from any thread; the work runs on the GUI thread. */
  /* Asks for the CLIPBOARD text; done runs once on the GUI thread with the
   * text, or NULL and an error ("clipboard is empty" when it holds none). */
  void (*clipboard_read_text)(void (*done)(void* ctx, const char* text, const char* err), void* ctx);
  /* Both wait until the GUI thread has done it. */
  int (*clipboard_write_text)(const char* text, size_t len, char* err, size_t err_len);
  /* Drops our ownership of CLIPBOARD, or sets another client's to None. */
  int (*clipboard_clear)(char* err, size_t err_len);
  /* org.freedesktop.Notifications Notify on the session bus; returns at
   * once, the reply is not awaited. */
  void (*notify)(const char* app_name, const char* summary, const char* body);
  /* A file chooser (mode 0 one file, 1 several, 2 a directory, 3 save) or a
   * message dialog (kind 0 info, 1 warning, 2 error); done runs once on the
   * GUI thread when it closes. paths[i] is NULL for an entry that is no
   * local file; count 0 when cancelled. A filter's patterns are its
   * extensions joined by newlines. */
  void (*file_dialog)(int mode, const char* title, const char* start_dir, const char* file_name,
                      const char* const* filter_names, const char* const* filter_patterns, size_t filter_count,
                      void (*done)(void* ctx, const char* const* paths, const char* const* uris, size_t count),
                      void* ctx);
  void (*message_dialog)(const char* title, const char* message, int kind, int cancel,
                         void (*done)(void* ctx, int ok), void* ctx);
  /* Grabs keysym with modifiers (bit 0 Shift, 1 Control, 2 Alt, 3 Super) on
   * the root window for every CapsLock/NumLock state; key events reach the
   * host's global_shortcut with hotkey_id. */
  int (*hotkey_grab)(uint32_t hotkey_id, uint32_t keysym, uint32_t modifiers, char* err, size_t err_len);
  int (*hotkey_ungrab)(uint32_t hotkey_id, char* err, size_t err_len);
  /* Runs fn(data) on the GUI thread, queued; returns at once. */
  void (*run_on_gui)(void (*fn)(void* data), void* data);

  /* Production: credential secrets in the Secret Service (schema
   * "org.qxvane.app.Credential", attributes qx_app_data and qx_credential_id,
   * the default collection). From any thread; each blocks until the service
   * answers, at most 60 s. 0 on success, else nonzero with the cause in err.
   * A lookup without an item succeeds with *found 0; a found secret is the
   * module's, wiped and freed by secret_free. A clear with id NULL removes
   * every item of the application; missing items are no failure. */
  int (*secret_store)(const char* app, const char* id, const uint8_t* secret, size_t secret_len, char* err,
                      size_t err_len);
  int (*secret_lookup)(const char* app, const char* id, uint8_t** secret, size_t* secret_len, int* found, char* err,
                       size_t err_len);
  void (*secret_free)(uint8_t* secret, size_t secret_len);
  int (*secret_clear)(const char* app, const char* id, char* err, size_t err_len);
  /* Window commands and the tray. */
  /* Runs fn(arg) on the GUI thread and waits for it (in place when called
   * there); nonzero, fn not run, once the loop has ended. */
  int (*call_on_main)(void (*fn)(void* arg), void* arg);
  /* GUI thread: one QX_SHELL_WIN_* operation of the labelled window. */
  int (*window_op)(const char* label, int op, const QxShellWindowArg* arg, QxShellWindowValue* out, char* err,
                   size_t err_len);
  /* GUI thread: the tray (a status-notifier item, else an XEmbed icon). */
  int (*tray_apply)(const QxShellTraySpec* spec, char* err, size_t err_len);
  void (*tray_remove)(void);
  /* GUI thread: whether a tray host would show it now. */
  int (*tray_host_present)(void);
  /* Screen tools. The overlay, scale and clipboard calls may come from any
   * thread: they run on the GUI thread and wait for it. */
  int (*screen_scale_factor)(int32_t* scale, char* err, size_t err_len);
  /* Blocking and without GTK: an X connection of the caller's thread
   * (DISPLAY). The monitors in RandR's order; images are RGBA, freed with
   * free_pixels. */
  void* (*screen_capture_open)(char* err, size_t err_len);
  int (*screen_capture_monitors)(void* capture, QxShellMonitor* out, size_t capacity, size_t* count, char* err,
                                 size_t err_len);
  int (*screen_capture_image)(void* capture, const QxShellMonitor* monitor, uint8_t** rgba, char* err,
                              size_t err_len);
  void (*screen_capture_close)(void* capture);
  /* Undecorated, not resizable, transparent, above others, no taskbar
   * entry; hidden until shown. */
  int (*overlay_create)(const QxShellOverlaySpec* spec, char* err, size_t err_len);
  int (*overlay_move)(const char* label, int32_t x, int32_t y, char* err, size_t err_len);
  int (*overlay_resize)(const char* label, uint32_t width, uint32_t height, char* err, size_t err_len);
  int (*overlay_show)(const char* label, char* err, size_t err_len);
  /* Focus plus a pointer and keyboard grab, released when it closes. */
  void (*overlay_focus)(const char* label);
  void (*overlay_close)(const char* label);
  /* From any thread, without waiting for the GUI thread; nonzero when the
   * overlay's view saw no press since it was made, or it is gone. */
  int (*overlay_pointer)(const char* label, QxShellOverlayPointer* out);
  /* The labels of every window, each ended by '\n'; the length needed
   * (the buffer is filled only when it is large enough). */
  size_t (*window_labels)(char* buf, size_t len);
  int (*clipboard_set_image)(uint32_t width, uint32_t height, const uint8_t* rgba, char* err, size_t err_len);
  /* Application commands: the desktop's opener, the file manager, the
   * documents directory and the reaping of launched runners. From any
   * thread; no display needed. */
  /* Opens a URI (or, for open_path, a path as given) with the default
   * handler. */
  int (*open_uri)(const char* uri, char* err, size_t err_len);
  int (*open_path)(const char* path, char* err, size_t err_len);
  /* Shows an existing item in the file manager (FileManager1.ShowItems on
   * the session bus), else opens its parent folder. */
  int (*reveal_path)(const char* path, char* err, size_t err_len);
  /* The XDG documents directory into out (out_len bytes). */
  int (*documents_dir)(char* out, size_t out_len, char* err, size_t err_len);
  /* Waits for the child from the loop's context, so it leaves no zombie. */
  void (*reap_child)(int pid);
  /* Hot reload: applies the settings (title, size, resizable, fullscreen,
   * decorations, always on top) on the loop's thread and waits for it; 0,
   * QX_SHELL_NO_WINDOW when the window is closed, else 1 with err. Never
   * from the loop's thread. */
  int (*window_apply_settings)(const QxShellWindowSettings* settings, char* err, size_t err_len);
  /* A page event given as its parts, from any thread: eval's page event
   * window.dispatchEvent(new CustomEvent(name, { detail: <detail_json> }));
   * the shell may dispatch several queued together from one script. */
  void (*page_event)(const char* label, const char* name, const char* detail_json);
  /* Runs fn(arg) later on the loop's thread, after the replies and scripts
   * queued before it, and does not wait; nonzero, fn not run, once the loop
   * has ended. */
  int (*post_on_main)(void (*fn)(void* arg), void* arg);
  /* Replaces a window's bridge script (QxShellWindowSpec) for the documents
   * it loads from now on; from any thread, waits for the loop's thread.
   * QX_SHELL_NO_WINDOW when the window is closed. */
  int (*set_bridge_script)(const char* label, const char* script, const char* const* hosts, size_t host_count,
                           char* err, size_t err_len);
  /* page_event, and delivered(data) once on the loop's thread when the
   * page has run the script that holds it, or the event was dropped (the
   * window is gone, or its document may not get it). Never called once the
   * loop has ended. */
  void (*page_event_tracked)(const char* label, const char* name, const char* detail_json,
                             void (*delivered)(void* data), void* data);
} QxShellApi;

#define QX_SHELL_NO_WINDOW 2

typedef const QxShellApi* (*QxShellEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
