// The page bridge, injected at the start of every top-level document of the
// main window. First the IPC object, whose calls go through DOM events to
// the bridge's half in its own script world (ipc_relay.js: the message
// handler and the key live only there), then `window.qx` over it.
(function () {
  "use strict";

  // --- IPC object ---------------------------------------------------------
  // Captured before any page script runs; a page that replaces them later
  // changes only its own calls.
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var defineProperty = Object.defineProperty;
  var UNAVAILABLE = "QX desktop bridge is unavailable";
  var nextId = 0;
/*%QX_IPC_PAGE_CHANNEL%*/

  function toBase64(data) {
    var bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function ipcInvoke(cmd, args) {
    var id = ++nextId;
    var name = String(cmd);
    var text;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) text = requestText(id, "b", name, toBase64(args));
      else text = requestText(id, "a", name, stringify(args === undefined || args === null ? {} : args));
    } catch (error) {
      return Promise.reject(error);
    }
    return sendRequest(id, text).then(function (reply) {
      if (reply === null) reply = stringify({ ok: false, error: "Command " + name + " not allowed by ACL" });
      var answer = typeof reply === "string" ? parse(reply) : reply;
      // A page event that came with the answer goes first, just as an
      // evaluated dispatch would have: a listener's failure is the page's.
      var event = answer && answer.event;
      if (event) {
        try {
          window.dispatchEvent(new CustomEvent(event.name, { detail: event.detail }));
        } catch (ignored) {}
      }
      if (answer && answer.ok === true) return answer.value;
      throw answer && typeof answer.error === "string" ? answer.error : UNAVAILABLE;
    });
  }

  function randomId() {
    if (window.crypto && typeof window.crypto.getRandomValues === "function") {
      return window.crypto.getRandomValues(new Uint32Array(1))[0];
    }
    return Math.floor(Math.random() * 4294967296);
  }

  // Native code calls a callback by its number: window["_" + id](message).
  function registerCallback(callback) {
    var id;
    do {
      id = randomId();
    } while (id === 0 || Object.prototype.hasOwnProperty.call(window, "_" + id));
    defineProperty(window, "_" + id, {
      value: function (message) {
        return callback(message);
      },
      writable: false,
      enumerable: false,
      configurable: true,
    });
    return id;
  }

  function releaseCallback(id) {
    delete window["_" + id];
  }

  if (!Object.prototype.hasOwnProperty.call(window, "__QX_IPC__")) {
    defineProperty(window, "__QX_IPC__", {
      value: Object.freeze({ invoke: ipcInvoke, registerCallback: registerCallback, releaseCallback: releaseCallback }),
      writable: false,
      enumerable: false,
      configurable: false,
    });
  }

  // --- window.qx ----------------------------------------------------------
  if (window.qx) return;
  var ipc = window.__QX_IPC__;
  var watchSequence = 0;
  var shortcutListeners = new Map();

  function available() {
    return !!ipc && typeof ipc.invoke === "function";
  }

  function cleanArgs(args) {
    var source = args === null || args === undefined ? {} : args;
    var out = {};
    Object.keys(source).forEach(function (key) {
      if (source[key] !== undefined) out[key] = source[key];
    });
    return out;
  }

  async function invoke(command, args) {
    if (!available()) throw new Error(UNAVAILABLE);
    return ipc.invoke(command, cleanArgs(args === undefined ? {} : args));
  }

  function listen(event, callback, mapPayload) {
    if (typeof callback !== "function") throw new Error("Event callback must be a function");
    var listener = function (domEvent) {
      var detail = domEvent.detail;
      callback(mapPayload ? mapPayload(detail) : detail);
    };
    window.addEventListener(event, listener);
    return function () {
      window.removeEventListener(event, listener);
    };
  }

  function listenNative(event, callback, mapPayload) {
    if (typeof callback !== "function") throw new Error("Event callback must be a function");
    var active = true;
    var eventId = null;
    if (!available()) {
      var unavailable = function () {
        active = false;
      };
      unavailable.ready = Promise.reject(new Error(UNAVAILABLE));
      return unavailable;
    }
    var handler = ipc.registerCallback(function (message) {
      if (!active) return;
      var payload = message ? message.payload : undefined;
      callback(mapPayload ? mapPayload(payload) : payload);
    });
    function release() {
      ipc.releaseCallback(handler);
    }
    var ready = invoke("plugin:event|listen", { event: event, target: { kind: "Any" }, handler: handler }).then(
      function (id) {
        eventId = id;
        if (!active) {
          // off() came first: it left the unsubscription to this step.
          return invoke("plugin:event|unlisten", { event: event, eventId: id })
            .then(release, release)
            .then(function () {
              return id;
            });
        }
        return id;
      },
      function (error) {
        active = false;
        release();
        throw error;
      }
    );
    function off() {
      if (!active) return;
      active = false;
      if (eventId !== null) {
        invoke("plugin:event|unlisten", { event: event, eventId: eventId })
          .catch(function () {})
          .then(release);
      } else {
        ready.catch(function () {});
      }
    }
    off.ready = ready;
    return off;
  }

  function command(name) {
    return function () {
      return invoke(name);
    };
  }

  window.qx = {
    call: function (name) {
      return invoke("qx_call", { name: name, args: Array.prototype.slice.call(arguments, 1) });
    },

    project: {
      create: function (input) {
        return invoke("project_create", { input: input });
      },
      restart: command("project_restart"),
    },

    dialog: {
      open_file: function (options = {}) {
        return invoke("dialog_open_file", { options: options });
      },
      open_files: function (options = {}) {
        return invoke("dialog_open_files", { options: options });
      },
      open_dir: function (options = {}) {
        return invoke("dialog_open_dir", { options: options });
      },
      save_file: function (options = {}) {
        return invoke("dialog_save_file", { options: options });
      },
      message: function (message, options = {}) {
        return invoke("dialog_message", { message: message, options: options });
      },
      confirm: function (message, options = {}) {
        return invoke("dialog_confirm", { message: message, options: options });
      },
    },

    window: {
      set_title: function (title) {
        return invoke("window_set_title", { title: title });
      },
      minimize: command("window_minimize"),
      maximize: command("window_maximize"),
      restore: command("window_restore"),
      close: command("window_close"),
      close_now: command("window_close_now"),
      hide: command("window_hide"),
      show: command("window_show"),
      focus: command("window_focus"),
      set_size: function (width, height) {
        return invoke("window_set_size", { width: width, height: height });
      },
      set_position: function (x, y) {
        return invoke("window_set_position", { x: x, y: y });
      },
      placement: command("window_placement"),
      set_background_color: function (color) {
        return invoke("window_set_background_color", { color: color });
      },
      set_resizable: function (resizable) {
        return invoke("window_set_resizable", { resizable: resizable });
      },
      center: command("window_center"),
      set_fullscreen: function (fullscreen = true) {
        return invoke("window_set_fullscreen", { fullscreen: fullscreen });
      },
      is_fullscreen: command("window_is_fullscreen"),
      is_maximized: command("window_is_maximized"),
      is_minimized: command("window_is_minimized"),
      is_visible: command("window_is_visible"),
      set_always_on_top: function (enabled = true) {
        return invoke("window_set_always_on_top", { enabled: enabled });
      },
      is_always_on_top: command("window_is_always_on_top"),
      set_decorations: function (visible = true) {
        return invoke("window_set_decorations", { visible: visible });
      },
      set_skip_taskbar: function (enabled = true) {
        return invoke("window_set_skip_taskbar", { enabled: enabled });
      },
      set_close_mode: function (mode = "exit") {
        return invoke("window_set_close_mode", { mode: mode });
      },
      on_close_requested: async function (callback) {
        var off = listen("qx://window/close_requested", callback);
        try {
          await invoke("window_set_close_intercept", { enabled: true });
        } catch (error) {
          off();
          throw error;
        }
        return async function () {
          off();
          return invoke("window_set_close_intercept", { enabled: false });
        };
      },
      drag: command("window_drag"),
      start_resize: function (edge) {
        return invoke("window_start_resize", { edge: edge });
      },
      flash: command("window_flash"),
      open_devtools: command("window_open_devtools"),
    },

    tray: {
      enable: function (options = {}) {
        return invoke("tray_enable", { options: options });
      },
      disable: command("tray_disable"),
      set_icon: function (icon) {
        return invoke("tray_set_icon", { icon: icon });
      },
      set_tooltip: function (text) {
        return invoke("tray_set_tooltip", { text: text });
      },
      set_menu: function (menu = []) {
        return invoke("tray_set_menu", { menu: menu });
      },
      on_menu_click: function (callback) {
        return listen("qx://tray/menu_click", callback);
      },
    },

    clipboard: {
      read_text: command("clipboard_read_text"),
      write_text: function (text) {
        return invoke("clipboard_write_text", { text: text });
      },
      clear: command("clipboard_clear"),
    },

    screen: {
      pick_color: function (options = {}) {
        return invoke("screen_pick_color", { options: options });
      },
      capture_area: function (options = {}) {
        return invoke("screen_capture_area", { options: options });
      },
    },

    shortcut: {
      register: async function (shortcut_id, accelerator, callback) {
        if (typeof callback !== "function") throw new Error("Global shortcut callback must be a function");
        if (!available()) throw new Error(UNAVAILABLE);
        var entry = {};
        entry.off = listenNative("qx://shortcut/triggered", function (payload) {
          if (shortcutListeners.get(shortcut_id) === entry && payload && payload.shortcut_id === shortcut_id) {
            callback(payload);
          }
        });
        try {
          await entry.off.ready;
          await invoke("shortcut_register", { shortcutId: shortcut_id, accelerator: accelerator });
        } catch (error) {
          entry.off();
          throw error;
        }
        // Only now that the native registration holds does the new listener
        // replace the old one.
        var previous = shortcutListeners.get(shortcut_id);
        if (previous) previous.off();
        shortcutListeners.set(shortcut_id, entry);
        return async function () {
          if (shortcutListeners.get(shortcut_id) !== entry) return false;
          var result = await invoke("shortcut_unregister", { shortcutId: shortcut_id });
          entry.off();
          if (shortcutListeners.get(shortcut_id) === entry) shortcutListeners.delete(shortcut_id);
          return result;
        };
      },
      unregister: async function (shortcut_id) {
        var result = await invoke("shortcut_unregister", { shortcutId: shortcut_id });
        var entry = shortcutListeners.get(shortcut_id);
        if (entry) {
          entry.off();
          shortcutListeners.delete(shortcut_id);
        }
        return result;
      },
      unregister_all: async function () {
        var result = await invoke("shortcut_unregister_all");
        shortcutListeners.forEach(function (entry) {
          entry.off();
        });
        shortcutListeners.clear();
        return result;
      },
    },

    notify: {
      permission_state: command("notify_permission_state"),
      request_permission: command("notify_request_permission"),
      show: function (options = {}) {
        return invoke("notify_show", { options: options });
      },
    },

    drag: {
      on_files: function (callback) {
        return listen("qx://drag/files", callback, function (detail) {
          return detail && Array.isArray(detail.paths) ? detail.paths : [];
        });
      },
    },

    app: {
      info: function (path) {
        return invoke("app_info", { path: path });
      },
      run: function (path, args = []) {
        return invoke("app_run", { path: path, args: args });
      },
      version: command("app_version"),
      engine_version: command("app_engine_version"),
      platform: command("app_platform"),
      open_url: function (url) {
        return invoke("app_open_url", { url: url });
      },
      open_path: function (path) {
        return invoke("app_open_path", { path: path });
      },
      reveal_path: function (path) {
        return invoke("app_reveal_path", { path: path });
      },
      quit: command("app_quit"),
      args: command("app_args"),
      documents_dir: command("app_documents_dir"),
      watch_path: async function (path, callback, options = {}) {
        if (typeof callback !== "function") throw new Error("Event callback must be a function");
        watchSequence = (watchSequence + 1) % 1000000000;
        var watchId = "watch-" + Date.now().toString(36) + "-" + watchSequence.toString(36);
        var off = listen("qx://app/watch_path", function (detail) {
          if (detail && detail.watch_id === watchId) callback(detail);
        });
        try {
          await invoke("app_watch_path", {
            watchId: watchId,
            path: path,
            recursive: !(options && options.recursive === false),
          });
        } catch (error) {
          off();
          throw error;
        }
        return async function () {
          off();
          return invoke("app_unwatch_path", { watchId: watchId });
        };
      },
      unwatch_path: function (watch_id = null) {
        return invoke("app_unwatch_path", { watchId: watch_id });
      },
    },

    credential: {
      store: function (credential_id, secret) {
        return invoke("credential_store", { credentialId: credential_id, secret: secret });
      },
      has: function (credential_id) {
        return invoke("credential_has", { credentialId: credential_id });
      },
      delete: function (credential_id) {
        return invoke("credential_delete", { credentialId: credential_id });
      },
    },

    http: {
      stream: async function (options = {}, callback) {
        if (typeof callback !== "function") throw new Error("Streaming HTTP callback must be a function");
        var requestId;
        if (options && options.request_id) requestId = String(options.request_id);
        else if (window.crypto && typeof window.crypto.randomUUID === "function") requestId = window.crypto.randomUUID();
        else requestId = "request-" + Date.now() + "-" + String(Math.random()).split(".")[1];
        // In place before the request starts, so no early event is lost.
        var off = listen("qx://http/stream", function (detail) {
          if (detail && detail.request_id === requestId) callback(detail);
        });
        var result;
        try {
          result = await invoke("http_stream_start", { options: Object.assign({}, options, { request_id: requestId }) });
        } catch (error) {
          off();
          throw error;
        }
        return Object.assign({}, result, {
          off: off,
          cancel: function () {
            return invoke("http_stream_cancel", { requestId: requestId });
          },
        });
      },
      cancel: function (request_id) {
        return invoke("http_stream_cancel", { requestId: request_id });
      },
    },

    workspace: {
      open: function (root) {
        return invoke("workspace_open", { root: root });
      },
      close: function (workspace_id) {
        return invoke("workspace_close", { workspaceId: workspace_id });
      },
      list: function (workspace_id, relative = "", recursive = false) {
        return invoke("workspace_list", { workspaceId: workspace_id, relative: relative, recursive: recursive });
      },
      read: function (workspace_id, relative, max_bytes = 1048576) {
        return invoke("workspace_read", { workspaceId: workspace_id, relative: relative, maxBytes: max_bytes });
      },
      atomic_write: function (workspace_id, relative, content, expected_sha256 = null) {
        return invoke("workspace_atomic_write", {
          workspaceId: workspace_id,
          relative: relative,
          content: content,
          expectedSha256: expected_sha256,
        });
      },
    },

    process: {
      start: function (options = {}) {
        return invoke("process_start", { options: options });
      },
      status: function (process_id, task_id, identity) {
        return invoke("process_status", { processId: process_id, taskId: task_id, identity: identity });
      },
      stop: function (process_id, task_id, identity) {
        return invoke("process_stop", { processId: process_id, taskId: task_id, identity: identity });
      },
      stop_task: function (task_id) {
        return invoke("process_stop_task", { taskId: task_id });
      },
      on_event: function (callback) {
        return listen("qx://process/event", callback);
      },
    },

    data: {
      store: function (key, value) {
        return invoke("data_store", { key: key, value: value });
      },
      load: function (key) {
        return invoke("data_load", { key: key });
      },
      prepare_cleanup: command("data_cleanup_prepare"),
      confirm_cleanup: function (confirm_token) {
        return invoke("data_cleanup_confirm", { confirmToken: confirm_token });
      },
    },

    events: {
      on_backend: function (callback) {
        return listen("qx://backend/event", callback);
      },
    },
  };
})();
