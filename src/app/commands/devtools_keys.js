// F12, or Ctrl/Meta+Shift+I, opens the developer tools (injected last when
// dev.devtools is set). It asks the IPC object directly: window.qx may be
// missing or replaced by the page.
(function () {
  "use strict";
  window.addEventListener(
    "keydown",
    function (event) {
      var key = typeof event.key === "string" ? event.key : "";
      var inspect = key.toLowerCase() === "i" && (event.ctrlKey || event.metaKey) && event.shiftKey;
      if (key !== "F12" && !inspect) return;
      event.preventDefault();
      var ipc = window.__QX_IPC__;
      if (!ipc || typeof ipc.invoke !== "function") return;
      Promise.resolve()
        .then(function () {
          return ipc.invoke("window_open_devtools", {});
        })
        .catch(function (error) {
          console.error("Failed to open developer tools", error);
        });
    },
    true
  );
})();
