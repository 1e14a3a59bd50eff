// The overlay windows' bridge in a bare context, and the bridge's own
// world's half (ipc_relay.js) in a second one over the same window with a
// stand-in message handler: only the four overlay commands pass, the object
// is frozen and fixed, nothing else is defined, and the key stays with the
// relay.
"use strict";
const assert = require("assert");
const fs = require("fs");
const vm = require("vm");

const KEY = "00112233445566778899aabbccddeeff";
const text = fs
  .readFileSync(process.argv[2], "utf8")
  .replace("/*%QX_IPC_PAGE_CHANNEL%*/", () => fs.readFileSync(process.argv[4], "utf8"));
assert.ok(!text.includes("KEY"));
const relay = fs.readFileSync(process.argv[3], "utf8").replace("%QX_IPC_KEY%", KEY).replace("%QX_IPC_ORIGINS%", "qx://app");

function page({ handler = true } = {}) {
  const win = new EventTarget();
  const sent = [];
  const href = "qx://app/__qx_screen_overlay.html#session_id=3&monitor_index=0&mode=pick_color";
  win.location = Object.create(null, { href: { get: () => href, enumerable: true } });
  const webkit = handler && {
    messageHandlers: {
      qx: {
        postMessage(t) {
          const m = JSON.parse(t);
          sent.push(m);
          if (m.cmd === "screen_overlay_pick") return Promise.resolve(JSON.stringify({ ok: false, error: "Screen-selection session has expired" }));
          return Promise.resolve(JSON.stringify({ ok: true, value: { hex: "#0A00FF" } }));
        },
      },
    },
  };
  const location = Object.create(null, {
    href: { get: () => href },
    protocol: { get: () => "qx:" },
    host: { get: () => "app" },
  });
  const relayWindow = { addEventListener: win.addEventListener.bind(win), dispatchEvent: win.dispatchEvent.bind(win), webkit };
  // No document to watch for frames here (see bridge_test.js).
  const frames = { document: {}, MutationObserver: class { observe() {} } };
  vm.runInContext(relay, vm.createContext({ window: relayWindow, location, CustomEvent, ...frames }));
  const context = vm.createContext({ window: win, EventTarget, CustomEvent });
  vm.runInContext(text, context);
  return { win, sent, context };
}

(async () => {
  const { win, sent, context } = page();
  const bridge = win.__QX_SCREEN_OVERLAY__;
  assert.ok(bridge && typeof bridge.invoke === "function");
  assert.ok(Object.isFrozen(bridge));
  const d = Object.getOwnPropertyDescriptor(win, "__QX_SCREEN_OVERLAY__");
  assert.deepStrictEqual([d.configurable, d.enumerable, d.writable], [false, false, false]);
  assert.deepStrictEqual(Object.keys(bridge), ["invoke"]);
  assert.strictEqual(win.qx, undefined);
  assert.strictEqual(win.__QX_IPC__, undefined);

  for (const name of ["window_close", "qx_call", "screen_pick_color", "SCREEN_OVERLAY_PICK", "plugin:event|listen"]) {
    assert.throws(() => bridge.invoke(name, {}), (e) => e.message === "Screen overlay command is not allowed", name);
  }
  assert.strictEqual(sent.length, 0, "refused names reach nothing");

  const answer = await bridge.invoke("screen_overlay_sample", { sessionId: 3, monitorIndex: 0, x: 1, y: 2 });
  assert.deepStrictEqual(JSON.parse(JSON.stringify(answer)), { hex: "#0A00FF" });
  assert.deepStrictEqual(JSON.parse(JSON.stringify(sent[0])), {
    key: KEY,
    url: "qx://app/__qx_screen_overlay.html#session_id=3&monitor_index=0&mode=pick_color",
    cmd: "screen_overlay_sample",
    args: { sessionId: 3, monitorIndex: 0, x: 1, y: 2 },
  });
  await bridge.invoke("screen_overlay_cancel");
  assert.deepStrictEqual(JSON.parse(JSON.stringify(sent[1].args)), {});
  await assert.rejects(bridge.invoke("screen_overlay_pick", {}), (e) => e === "Screen-selection session has expired");

  // Replacing it is refused (strict code in the page throws, sloppy code is ignored).
  vm.runInContext("window.__QX_SCREEN_OVERLAY__ = 1; window.__QX_SCREEN_OVERLAY__.invoke = null;", context);
  assert.strictEqual(win.__QX_SCREEN_OVERLAY__, bridge);
  assert.strictEqual(typeof bridge.invoke, "function");

  // Without the web view's handler calls fail and nothing is sent.
  const bare = page({ handler: false });
  await assert.rejects(bare.win.__QX_SCREEN_OVERLAY__.invoke("screen_overlay_cancel", {}), (e) => e === "QX desktop bridge is unavailable");
  assert.strictEqual(bare.sent.length, 0);
  console.log("overlay bridge: ok");
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
