// The only bridge of a screen overlay window: the four overlay commands
// behind a frozen `__QX_SCREEN_OVERLAY__`, through DOM events to the
// bridge's half in its own script world (commands/ipc_relay.js), which
// alone holds the key. Overlays get neither window.qx nor the general IPC
// object.
(function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__QX_SCREEN_OVERLAY__")) return;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var ALLOWED = ["screen_overlay_sample", "screen_overlay_pick", "screen_overlay_capture", "screen_overlay_cancel"];
  var UNAVAILABLE = "QX desktop bridge is unavailable";
  var nextId = 0;
/*%QX_IPC_PAGE_CHANNEL%*/

  function invoke(command, args) {
    if (ALLOWED.indexOf(command) < 0) throw new Error("Screen overlay command is not allowed");
    var id = ++nextId;
    var text = requestText(id, "a", command, stringify(args === undefined || args === null ? {} : args));
    return sendRequest(id, text).then(function (reply) {
      var answer = typeof reply === "string" ? parse(reply) : reply;
      if (answer && answer.ok === true) return answer.value;
      throw answer && typeof answer.error === "string" ? answer.error : UNAVAILABLE;
    });
  }

  Object.defineProperty(window, "__QX_SCREEN_OVERLAY__", {
    value: Object.freeze({ invoke: invoke }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
