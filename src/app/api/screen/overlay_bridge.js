// The only bridge of a screen overlay window: the four overlay commands over
// the web view's message handler, behind a frozen `__QX_SCREEN_OVERLAY__`.
// Overlays get neither window.qx nor the general IPC object.
(function () {
  "use strict";
  var KEY = "%QX_IPC_KEY%";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.qx;
  if (!channel || typeof channel.postMessage !== "function") return;
  if (Object.prototype.hasOwnProperty.call(window, "__QX_SCREEN_OVERLAY__")) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var location = window.location;
  var hrefDescriptor =
    Object.getOwnPropertyDescriptor(location, "href") ||
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(location), "href");
  var readHref = hrefDescriptor && hrefDescriptor.get;
  var ALLOWED = ["screen_overlay_sample", "screen_overlay_pick", "screen_overlay_capture", "screen_overlay_cancel"];

  function invoke(command, args) {
    if (ALLOWED.indexOf(command) < 0) throw new Error("Screen overlay command is not allowed");
    var message = {
      key: KEY,
      url: readHref ? String(readHref.call(location)) : String(location.href),
      cmd: command,
      args: args === undefined || args === null ? {} : args,
    };
    return Promise.resolve(post(stringify(message))).then(function (reply) {
      var answer = typeof reply === "string" ? parse(reply) : reply;
      if (answer && answer.ok === true) return answer.value;
      throw answer && typeof answer.error === "string" ? answer.error : "QX desktop bridge is unavailable";
    });
  }

  Object.defineProperty(window, "__QX_SCREEN_OVERLAY__", {
    value: Object.freeze({ invoke: invoke }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
