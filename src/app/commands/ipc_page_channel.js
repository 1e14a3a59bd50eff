  // The page's half of the road to the bridge's own script world
  // (ipc_relay.js): a request event whose detail is the request's text,
  // answered by an event that carries the request's id. sendRequest resolves
  // with the answer's text, undefined when the native side dropped the call,
  // or null at once when no bridge half took the request (this document may
  // call no command).
  // The request's text (ipc_relay.js reads it): `payload` is the arguments'
  // JSON text (kind "a"; none, as JSON writes a function, is no arguments)
  // or Base64 (kind "b").
  function requestText(id, kind, cmd, payload) {
    return id + ":" + kind + cmd.length + ":" + cmd + (payload === undefined ? "{}" : payload);
  }
  var sendRequest = (function () {
    var dispatch = EventTarget.prototype.dispatchEvent;
    var Custom = CustomEvent;
    var pending = Object.create(null);
    var listen = EventTarget.prototype.addEventListener;
    function onAnswer(event) {
      var detail = event.detail;
      if (typeof detail !== "string") return;
      var colon = detail.indexOf(":");
      var id = colon < 0 ? detail : detail.slice(0, colon);
      var settle = pending[id];
      if (!settle) return;
      delete pending[id];
      settle(colon < 0 ? undefined : detail.slice(colon + 1));
    }
    // One event object is dispatched again and again (each world keeps its
    // wrapper of it); a call made while it is out gets a fresh one.
    var init = Custom.prototype.initCustomEvent;
    var spare = null;
    return function (id, text) {
      return new Promise(function (resolve) {
        pending[id] = resolve;
        // document.open() takes every listener off the window; adding the
        // same one again is a no-op otherwise.
        listen.call(window, "__qx_ipc_answer__", onAnswer, true);
        var event = init ? spare || new Custom("__qx_ipc_request__") : new Custom("__qx_ipc_request__", { detail: text, cancelable: true });
        spare = null;
        if (init) init.call(event, "__qx_ipc_request__", false, true, text);
        var taken = !dispatch.call(window, event);
        if (init) spare = event;
        if (!taken) {
          delete pending[id];
          resolve(null);
        }
      });
    };
  })();
