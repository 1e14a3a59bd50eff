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

  function answer(id, reply) {
    var detail = typeof reply === "string" ? id + ":" + reply : String(id);
    window.dispatchEvent(new CustomEvent("__qx_ipc_answer__", { detail: detail }));
  }

  window.addEventListener(
    "__qx_ipc_request__",
    function (event) {
      var text = event.detail;
      if (typeof text !== "string") return;
      var request;
      try {
        request = JSON.parse(text);
      } catch (ignored) {
        return;
      }
      if (!request || typeof request.id !== "number" || typeof request.cmd !== "string") return;
      // Tells the page's half, at once, that the call is on its way.
      event.preventDefault();
      var message = { key: KEY, url: location.href, cmd: request.cmd };
      if (typeof request.bytes === "string") message.bytes = request.bytes;
      else message.args = request.args === undefined ? {} : request.args;
      var id = request.id;
      channel.postMessage(JSON.stringify(message)).then(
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
