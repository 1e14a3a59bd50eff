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

  // A frame may not navigate this page away: one of another origin would
  // pick the local page that runs next, commands and all. So every frame is
  // sandboxed, its page's own tokens kept but those of top navigation, and
  // the frames below it inherit that. Mutations are seen before any frame's
  // document exists, which is when the flags are taken.
  var SANDBOX =
    "allow-scripts allow-same-origin allow-forms allow-popups allow-popups-to-escape-sandbox allow-modals " +
    "allow-downloads allow-pointer-lock allow-presentation allow-orientation-lock";
  function confine(frame) {
    var given = frame.getAttribute("sandbox");
    var tokens = (given === null ? SANDBOX : given).split(/\s+/).filter(function (t) {
      return t && t.toLowerCase().indexOf("allow-top-navigation") !== 0;
    });
    var wanted = tokens.join(" ");
    if (given !== wanted) frame.setAttribute("sandbox", wanted);
  }
  function confineAll(node) {
    if (node.nodeType !== 1) return;
    if (node.localName === "iframe") confine(node);
    var frames = node.getElementsByTagName("iframe");
    for (var i = 0; i < frames.length; i++) confine(frames[i]);
  }
  new MutationObserver(function (records) {
    for (var i = 0; i < records.length; i++) {
      var r = records[i];
      if (r.type === "attributes") {
        if (r.target.localName === "iframe") confine(r.target);
        continue;
      }
      for (var j = 0; j < r.addedNodes.length; j++) confineAll(r.addedNodes[j]);
    }
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["sandbox", "src"] });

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
