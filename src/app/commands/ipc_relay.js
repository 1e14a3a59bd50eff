// The bridge's half in a script world of its own, the only world where the
// message handler exists: it alone holds the key and posts. Pages reach it
// through DOM events on window whose detail is text, and nothing of this
// world (objects, prototypes, JSON) is reachable from theirs.
(function () {
  "use strict";
  var KEY = "%QX_IPC_KEY%";
  // Where commands may be called from; WebKit's injection patterns hold no
  // port, so the exact origin is checked here.
  var ORIGINS = "%QX_IPC_ORIGINS%".split(" ");
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.qx;
  if (!channel || typeof channel.postMessage !== "function") return;
  if (ORIGINS.indexOf(location.protocol + "//" + location.host) < 0) return;

  // As the page's half does with its requests: one answer event, again and
  // again, a fresh one only while it is out.
  var spare = null;
  function answer(id, reply) {
    var detail = typeof reply === "string" ? id + ":" + reply : String(id);
    if (!CustomEvent.prototype.initCustomEvent) {
      window.dispatchEvent(new CustomEvent("__qx_ipc_answer__", { detail: detail }));
      return;
    }
    var event = spare || new CustomEvent("__qx_ipc_answer__");
    spare = null;
    event.initCustomEvent("__qx_ipc_answer__", false, false, detail);
    window.dispatchEvent(event);
    spare = event;
  }

  // A request is "id:kind cmdLength:cmd" then its payload, kind "a" for the
  // JSON text of the arguments, "b" for Base64. Only the command is read
  // here; the payload goes last into the message, after key, url and cmd,
  // which the native side takes first, so nothing in it can stand for them.
  var prefix = '{"key":' + JSON.stringify(KEY) + ',"url":';
  window.addEventListener(
    "__qx_ipc_request__",
    function (event) {
      var text = event.detail;
      if (typeof text !== "string") return;
      var colon = text.indexOf(":");
      var kind = text.charAt(colon + 1);
      var second = text.indexOf(":", colon + 2);
      var id = +text.slice(0, colon);
      var length = +text.slice(colon + 2, second);
      if (colon < 1 || second < 0 || !(id > 0) || !(length >= 0) || (kind !== "a" && kind !== "b")) return;
      var cmd = text.substr(second + 1, length);
      var payload = text.slice(second + 1 + length);
      // Tells the page's half, at once, that the call is on its way.
      event.preventDefault();
      var message =
        prefix +
        JSON.stringify(location.href) +
        ',"cmd":' +
        JSON.stringify(cmd) +
        (kind === "a" ? ',"args":' + payload : ',"bytes":' + JSON.stringify(payload)) +
        "}";
      channel.postMessage(message).then(
        function (reply) {
          answer(id, reply);
        },
        function () {
          answer(id, undefined);
        }
      );
    },
    true
  );
})();
