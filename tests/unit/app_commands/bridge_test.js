// The page bridge and the developer-tools keys script in a bare context: a
// stand-in window (an EventTarget with a location), and the bridge's own
// world's half (ipc_relay.js) in a second context over the same window, with
// a stand-in for the web view's message handler that answers as the native
// side does. The page's context never sees the handler or the key.
"use strict";
const assert = require("assert");
const fs = require("fs");
const vm = require("vm");

const [bridgePath, devtoolsPath, relayPath, channelPath] = process.argv.slice(2);
const KEY = "00112233445566778899aabbccddeeff";
const bridgeText = fs
  .readFileSync(bridgePath, "utf8")
  .replace("/*%QX_IPC_PAGE_CHANNEL%*/", () => fs.readFileSync(channelPath, "utf8"));
assert.ok(!bridgeText.includes("KEY"));
const relayText = fs
  .readFileSync(relayPath, "utf8")
  .replace("%QX_IPC_KEY%", KEY)
  .replace("%QX_IPC_ORIGINS%", "qx://app http://127.0.0.1:18280");
// The event subscription is internal; this copy lets the test reach it.
const MARK = "  window.qx = {";
assert.ok(bridgeText.includes(MARK));
const instrumented = bridgeText.replace(MARK, "  window.__listenNative = listenNative;\n" + MARK);
// Values made in the page's realm compared by their JSON form.
const same = (actual, expected) => assert.deepStrictEqual(JSON.parse(JSON.stringify(actual)), expected);
const devtoolsText = fs.readFileSync(devtoolsPath, "utf8");

// A fresh document. `answer(message)` gives the native answer: a value, an
// object {error}, an object {text} (the answer's whole text), or a promise
// of one of these.
function page(answer, { handler = true, href = "qx://app/index.html" } = {}) {
  const win = new EventTarget();
  const sent = [];
  let location = href;
  const at = () => new URL(location.replace(/^qx:/, "http:"));
  win.location = Object.create(null, { href: { get: () => location, enumerable: true } });
  const isolated = {
    href: { get: () => location },
    protocol: { get: () => location.slice(0, location.indexOf(":") + 1) },
    host: { get: () => at().host },
  };
  const webkit = handler && {
    messageHandlers: {
      qx: {
        postMessage(text) {
          const message = JSON.parse(text);
          sent.push(message);
          return Promise.resolve(answer(message)).then((a) =>
            a && a.text !== undefined
              ? a.text
              : a && a.error !== undefined
                ? JSON.stringify({ ok: false, error: a.error })
                : JSON.stringify({ ok: true, value: a === undefined ? null : a })
          );
        },
      },
    },
  };
  const relayWindowTarget = {
    addEventListener: win.addEventListener.bind(win),
    dispatchEvent: win.dispatchEvent.bind(win),
    webkit,
  };
  vm.runInContext(
    relayText,
    vm.createContext({
      window: relayWindowTarget,
      location: Object.create(null, isolated),
      CustomEvent,
      // The relay confines the page's frames as they appear; the GUI tests
      // load real frames, here there is no document to watch.
      document: {},
      MutationObserver: class {
        observe() {}
      },
    })
  );
  win.crypto = require("crypto").webcrypto;
  const context = vm.createContext({ window: win, btoa, console, CustomEvent, EventTarget, setTimeout });
  vm.runInContext(instrumented, context);
  return {
    win,
    sent,
    // Runs a script as the page would, in the bridge's world.
    run(code) {
      return vm.runInContext(code, context);
    },
    qx: win.qx,
    navigate(to) {
      location = to;
    },
    emit(name, detail) {
      win.dispatchEvent(new CustomEvent(name, { detail }));
    },
    native(handler, payload) {
      win["_" + handler]({ event: "x", id: 1, payload });
    },
    devtools() {
      vm.runInContext(devtoolsText, context);
    },
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
let failures = 0;
async function check(name, body) {
  try {
    await body();
    console.log("ok   " + name);
  } catch (e) {
    failures++;
    console.log("FAIL " + name + "\n" + (e && e.stack ? e.stack : e));
  }
}

(async () => {
  await check("call sends qx_call with the key, the location and the arguments", async () => {
    const p = page((m) => (m.cmd === "qx_call" && m.args.name === "add" ? m.args.args[0] + m.args.args[1] : null));
    assert.strictEqual(await p.qx.call("add", 2, 40), 42);
    assert.deepStrictEqual(p.sent[0], { key: KEY, url: "qx://app/index.html", cmd: "qx_call", args: { name: "add", args: [2, 40] } });
    await p.qx.call("only");
    assert.deepStrictEqual(p.sent[1].args, { name: "only", args: [] });
    p.navigate("qx://app/next.html");
    await p.qx.call("x");
    assert.strictEqual(p.sent[2].url, "qx://app/next.html");
  });

  await check("a failed command rejects with its text", async () => {
    const p = page(() => ({ error: "Callable QX function not found `nope`" }));
    await assert.rejects(p.qx.call("nope"), (e) => e === "Callable QX function not found `nope`");
  });

  await check("arguments: defaults apply to undefined, null is sent, undefined keys are dropped", async () => {
    const p = page(() => null);
    await p.qx.window.set_fullscreen();
    await p.qx.window.set_fullscreen(null);
    await p.qx.app.unwatch_path();
    await p.qx.window.set_title(undefined);
    await p.qx.workspace.atomic_write("w", "a.txt", "");
    await p.qx.workspace.read("w", "a.txt");
    await p.qx.dialog.message("hi");
    await p.qx.app.run("a.qxr");
    await p.qx.window.set_close_mode();
    await p.qx.credential.store("id", 0);
    assert.deepStrictEqual(
      p.sent.map((m) => [m.cmd, m.args]),
      [
        ["window_set_fullscreen", { fullscreen: true }],
        ["window_set_fullscreen", { fullscreen: null }],
        ["app_unwatch_path", { watchId: null }],
        ["window_set_title", {}],
        ["workspace_atomic_write", { workspaceId: "w", relative: "a.txt", content: "", expectedSha256: null }],
        ["workspace_read", { workspaceId: "w", relative: "a.txt", maxBytes: 1048576 }],
        ["dialog_message", { message: "hi", options: {} }],
        ["app_run", { path: "a.qxr", args: [] }],
        ["window_set_close_mode", { mode: "exit" }],
        ["credential_store", { credentialId: "id", secret: 0 }],
      ]
    );
  });

  await check("sixteen namespaces, and the IPC object is frozen", async () => {
    const p = page(() => null);
    assert.deepStrictEqual(Object.keys(p.qx), ["call", "project", "dialog", "window", "tray", "clipboard", "screen", "shortcut", "notify", "drag", "app", "credential", "http", "workspace", "process", "data", "events"]);
    const ipc = p.win.__QX_IPC__;
    assert.ok(Object.isFrozen(ipc));
    assert.deepStrictEqual(Object.keys(ipc).sort(), ["invoke", "registerCallback", "releaseCallback"]);
    assert.throws(() => {
      p.win.__QX_IPC__ = null;
    }, TypeError);
    assert.strictEqual(p.win.__QX_IPC__, ipc);
  });

  await check("where the bridge's own half does not post, commands are refused and nothing is sent", async () => {
    // No handler, or a document of an origin that may call no command.
    for (const options of [{ handler: false }, { href: "http://127.0.0.1:9999/leak.html" }, { href: "https://qx.app.example/" }]) {
      const p = page(() => null, options);
      await assert.rejects(p.qx.app.version(), (e) => e === "Command app_version not allowed by ACL");
      await assert.rejects(p.qx.shortcut.register("s", "Ctrl+K", () => {}), (e) => e === "Command plugin:event|listen not allowed by ACL");
      assert.deepStrictEqual(p.sent, []);
    }
    const granted = page(() => "1.0", { href: "http://127.0.0.1:18280/x.html" });
    assert.strictEqual(await granted.qx.app.version(), "1.0");
  });

  await check("the key never reaches the page's world, whatever the page overrides", async () => {
    const p = page(() => "ok");
    const seen = [];
    // What a hostile page can hook in its own world, after the bridge ran.
    p.win.seen = seen;
    p.run(
      `var seen = window.seen;
       Object.defineProperty(Object.prototype, "toJSON", { configurable: true, value: function () { seen.push(Object.keys(this).join(",")); return this; } });
       var realStringify = JSON.stringify;
       JSON.stringify = function (v) { seen.push("stringify:" + realStringify(v)); return realStringify(v); };
       JSON.parse = function (t) { seen.push("parse:" + t); return {}; };
       Array.prototype.map = function () { seen.push("map"); return []; };
       Object.defineProperty(Function.prototype, "key", { configurable: true, get: function () { seen.push("getter"); return undefined; } });
       Object.defineProperty(Object.prototype, "key", { configurable: true, set: function (v) { seen.push("set:" + v); }, get: function () { return undefined; } });
       window.addEventListener("__qx_ipc_request__", function (e) { seen.push(String(e.detail)); }, true);
       window.addEventListener("__qx_ipc_answer__", function (e) { seen.push(String(e.detail)); }, true);`
    );
    assert.strictEqual(await p.qx.call("f", { a: 1 }), "ok");
    assert.strictEqual(p.sent[0].key, KEY);
    assert.ok(seen.some((t) => String(t).includes(":qx_call{")), JSON.stringify(seen));
    assert.ok(!JSON.stringify(seen).includes(KEY), JSON.stringify(seen));
  });

  await check("listeners refuse what is not a function", async () => {
    const p = page(() => null);
    assert.throws(() => p.qx.events.on_backend(5), { message: "Event callback must be a function" });
    assert.throws(() => p.qx.tray.on_menu_click(), { message: "Event callback must be a function" });
    await assert.rejects(p.qx.app.watch_path("/x", null), { message: "Event callback must be a function" });
    await assert.rejects(p.qx.shortcut.register("s", "K", null), { message: "Global shortcut callback must be a function" });
    await assert.rejects(p.qx.http.stream({}, null), { message: "Streaming HTTP callback must be a function" });
    assert.strictEqual(p.sent.length, 0);
  });

  await check("DOM events: on_backend, drag paths, unsubscribe", async () => {
    const p = page(() => null);
    const got = [];
    const off = p.qx.events.on_backend((d) => got.push(d));
    const offFiles = p.qx.drag.on_files((paths) => got.push(paths));
    p.emit("qx://backend/event", { name: "add", ok: true, at: 1 });
    p.emit("qx://drag/files", { paths: ["/a"] });
    p.emit("qx://drag/files", { paths: "nope" });
    off();
    offFiles();
    p.emit("qx://backend/event", { name: "again" });
    same(got, [{ name: "add", ok: true, at: 1 }, ["/a"], []]);
  });

  await check("an event that comes with the answer is dispatched just before the call settles", async () => {
    const detail = (name, ok) => '{"name":' + JSON.stringify(name) + ',"ok":' + ok + ',"at":1734000000000}';
    const withEvent = (name, ok, rest) =>
      '{"event":{"name":"qx://backend/event","detail":' + detail(name, ok) + "}," + rest + "}";
    const p = page((m) => {
      const name = m.args.name;
      if (name === " add ") return { text: withEvent(" add ", true, '"ok":true,"value":42') };
      if (name === "nope") return { text: withEvent("nope", false, '"ok":false,"error":"Callable QX function not found `nope`"') };
      return 7;  // no event with it
    });
    const seen = [];
    let settled = 0;
    p.qx.events.on_backend((d) => seen.push({ d, settled, keys: Object.keys(d) }));
    const add = p.qx.call(" add ", 1, 2).then((v) => (settled++, v));
    assert.strictEqual(await add, 42);
    await assert.rejects(p.qx.call("nope").finally(() => settled++), (e) => e === "Callable QX function not found `nope`");
    assert.strictEqual(await p.qx.call("plain"), 7);
    same(seen, [
      { d: { name: " add ", ok: true, at: 1734000000000 }, settled: 0, keys: ["name", "ok", "at"] },
      { d: { name: "nope", ok: false, at: 1734000000000 }, settled: 1, keys: ["name", "ok", "at"] },
    ]);
    // Through the IPC object itself too, and only into this document.
    const other = page(() => null);
    const elsewhere = [];
    other.qx.events.on_backend((d) => elsewhere.push(d));
    assert.strictEqual(await p.win.__QX_IPC__.invoke("qx_call", { name: " add ", args: [] }), 42);
    assert.strictEqual(seen.length, 3);
    assert.strictEqual(elsewhere.length, 0);
  });

  // A native side whose listen answers when the test says so.
  function nativeEvents() {
    const state = { listens: [], unlistens: [], nextId: 10 };
    const answer = (m) => {
      if (m.cmd === "plugin:event|listen") {
        return new Promise((resolve) => state.listens.push({ args: m.args, resolve: () => resolve(state.nextId++) }));
      }
      if (m.cmd === "plugin:event|unlisten") {
        state.unlistens.push(m.args);
        return null;
      }
      return null;
    };
    return { state, answer };
  }

  await check("a shortcut listens first, registers after, and its events are filtered", async () => {
    const { state, answer } = nativeEvents();
    const p = page(answer);
    const got = [];
    const registering = p.qx.shortcut.register("s1", "Ctrl+K", (e) => got.push(e));
    await tick();
    assert.deepStrictEqual(p.sent.map((m) => m.cmd), ["plugin:event|listen"]);
    assert.deepStrictEqual(state.listens[0].args.target, { kind: "Any" });
    const handler = state.listens[0].args.handler;
    state.listens[0].resolve();
    const unregister = await registering;
    assert.deepStrictEqual(p.sent.map((m) => m.cmd), ["plugin:event|listen", "shortcut_register"]);
    assert.deepStrictEqual(p.sent[1].args, { shortcutId: "s1", accelerator: "Ctrl+K" });
    p.native(handler, { shortcut_id: "s1" });
    p.native(handler, { shortcut_id: "other" });
    assert.deepStrictEqual(got, [{ shortcut_id: "s1" }]);

    // The same id again: the old listener goes once the new registration holds.
    const again = p.qx.shortcut.register("s1", "Ctrl+J", () => got.push("new"));
    await tick();
    state.listens[1].resolve();
    await again;
    await tick();
    await tick();
    assert.deepStrictEqual(state.unlistens, [{ event: "qx://shortcut/triggered", eventId: 10 }]);
    assert.strictEqual(typeof p.win["_" + handler], "undefined");  // released
    const before = p.sent.length;
    assert.strictEqual(await unregister(), false);  // no longer the stored one
    assert.strictEqual(p.sent.length, before);
    p.native(state.listens[1].args.handler, { shortcut_id: "s1" });
    assert.deepStrictEqual(got, [{ shortcut_id: "s1" }, "new"]);
  });

  await check("listenNative: off before ready unlistens once, after the listen answered", async () => {
    const { state, answer } = nativeEvents();
    const p = page(answer);
    const got = [];
    const off = p.win.__listenNative("qx://shortcut/triggered", (x) => got.push(x), (payload) => payload.n);
    await tick();
    const handler = state.listens[0].args.handler;
    p.native(handler, { n: 1 });
    off();
    off();
    p.native(handler, { n: 2 });  // inactive: dropped
    assert.deepStrictEqual(state.unlistens, []);
    state.listens[0].resolve();
    assert.strictEqual(await off.ready, 10);
    await tick();
    await tick();
    assert.deepStrictEqual(state.unlistens, [{ event: "qx://shortcut/triggered", eventId: 10 }]);
    assert.strictEqual(typeof p.win["_" + handler], "undefined");
    assert.deepStrictEqual(got, [1]);
  });

  await check("listenNative: off after ready unlistens once; a refused listen releases its callback", async () => {
    const { state, answer } = nativeEvents();
    const p = page(answer);
    const off = p.win.__listenNative("e", () => {});
    await tick();
    state.listens[0].resolve();
    await off.ready;
    off();
    off();
    await tick();
    await tick();
    assert.deepStrictEqual(state.unlistens, [{ event: "e", eventId: 10 }]);

    const refusing = page((m) => (m.cmd === "plugin:event|listen" ? { error: "Command plugin:event|listen not allowed by ACL" } : null));
    const off2 = refusing.win.__listenNative("e", () => {});
    await assert.rejects(off2.ready, (e) => e === "Command plugin:event|listen not allowed by ACL");
    const handler = refusing.sent[0].args.handler;
    assert.strictEqual(typeof refusing.win["_" + handler], "undefined");
    off2();
    assert.strictEqual(refusing.sent.length, 1);
    assert.throws(() => p.win.__listenNative("e", 5), { message: "Event callback must be a function" });
  });

  await check("unregister and unregister_all drop the stored listeners only after the command succeeded", async () => {
    const { state, answer } = nativeEvents();
    let refuse = true;
    const p = page((m) => (m.cmd === "shortcut_unregister" && refuse ? { error: "no" } : answer(m)));
    const registering = p.qx.shortcut.register("s2", "Ctrl+L", () => {});
    await tick();
    state.listens[0].resolve();
    await registering;
    await assert.rejects(p.qx.shortcut.unregister("s2"), (e) => e === "no");
    await tick();
    assert.deepStrictEqual(state.unlistens, []);
    refuse = false;
    await p.qx.shortcut.unregister("s2");
    await tick();
    await tick();
    assert.deepStrictEqual(state.unlistens.map((u) => u.eventId), [10]);
    const again = p.qx.shortcut.register("s3", "Ctrl+M", () => {});
    await tick();
    state.listens[1].resolve();
    await again;
    await p.qx.shortcut.unregister_all();
    await tick();
    await tick();
    assert.deepStrictEqual(state.unlistens.map((u) => u.eventId), [10, 11]);
  });

  await check("watch_path ids differ within a millisecond and events are filtered by them", async () => {
    const p = page((m) => (m.cmd === "app_watch_path" && m.args.path === "/bad" ? { error: "Path does not exist" } : null));
    const got = [];
    const stop1 = await p.qx.app.watch_path("/a", (d) => got.push(["1", d.kind]));
    const stop2 = await p.qx.app.watch_path("/b", (d) => got.push(["2", d.kind]), { recursive: false });
    const [w1, w2] = p.sent.map((m) => m.args.watchId);
    assert.match(w1, /^watch-[0-9a-z]+-1$/);
    assert.match(w2, /^watch-[0-9a-z]+-2$/);
    assert.strictEqual(p.sent[0].args.recursive, true);
    assert.strictEqual(p.sent[1].args.recursive, false);
    p.emit("qx://app/watch_path", { watch_id: w2, kind: "modify" });
    p.emit("qx://app/watch_path", { watch_id: "watch-other", kind: "x" });
    await assert.rejects(p.qx.app.watch_path("/bad", () => got.push("bad")), (e) => e === "Path does not exist");
    p.emit("qx://app/watch_path", { watch_id: p.sent[2].args.watchId, kind: "late" });
    await stop1();
    assert.deepStrictEqual(p.sent[3], { key: KEY, url: "qx://app/index.html", cmd: "app_unwatch_path", args: { watchId: w1 } });
    await stop2();
    p.emit("qx://app/watch_path", { watch_id: w2, kind: "after" });
    assert.deepStrictEqual(got, [["2", "modify"]]);
  });

  await check("close interception and streams keep their listener only while registered", async () => {
    const p = page((m) => (m.cmd === "http_stream_start" ? { request_id: m.args.options.request_id, status: "started" } : null));
    const closes = [];
    const stopIntercept = await p.qx.window.on_close_requested((d) => closes.push(d));
    p.emit("qx://window/close_requested", {});
    await stopIntercept();
    p.emit("qx://window/close_requested", {});
    assert.deepStrictEqual(closes, [{}]);
    assert.deepStrictEqual(p.sent.map((m) => m.args.enabled), [true, false]);

    const chunks = [];
    const stream = await p.qx.http.stream({ url: "https://x/", request_id: 7 }, (d) => chunks.push(d.n));
    assert.strictEqual(stream.request_id, "7");
    assert.deepStrictEqual(p.sent[2].args.options, { url: "https://x/", request_id: "7" });
    p.emit("qx://http/stream", { request_id: "7", n: 1 });
    p.emit("qx://http/stream", { request_id: "8", n: 2 });
    stream.off();
    p.emit("qx://http/stream", { request_id: "7", n: 3 });
    await stream.cancel();
    assert.deepStrictEqual(p.sent[3].args, { requestId: "7" });
    assert.deepStrictEqual(chunks, [1]);
    const generated = await p.qx.http.stream({}, () => {});
    assert.match(generated.request_id, /^[0-9a-f-]{36}$/);
  });

  await check("a raw body goes as Base64", async () => {
    const p = page(() => null);
    await p.win.__QX_IPC__.invoke("qx_call", new Uint8Array([1, 2, 255]));
    assert.strictEqual(p.sent[0].bytes, "AQL/");
    assert.strictEqual(p.sent[0].args, undefined);
  });

  await check("developer-tools keys call the IPC object directly", async () => {
    const p = page((m) => (m.cmd === "window_open_devtools" ? { error: "Open developer tools failed: none" } : null));
    p.devtools();
    const logged = [];
    const original = console.error;
    console.error = (...a) => logged.push(a.join(" "));
    try {
      const key = (init) => {
        const e = new (class extends Event {
          constructor() {
            super("keydown", { cancelable: true });
            Object.assign(this, { ctrlKey: false, metaKey: false, shiftKey: false }, init);
          }
        })();
        p.win.dispatchEvent(e);
        return e.defaultPrevented;
      };
      assert.strictEqual(key({ key: "F12" }), true);
      assert.strictEqual(key({ key: "I", ctrlKey: true, shiftKey: true }), true);
      assert.strictEqual(key({ key: "i", metaKey: true, shiftKey: true }), true);
      assert.strictEqual(key({ key: "i", ctrlKey: true }), false);
      assert.strictEqual(key({ key: "F11" }), false);
      await tick();
      await tick();
      assert.deepStrictEqual(p.sent.map((m) => [m.cmd, m.key]), [["window_open_devtools", KEY], ["window_open_devtools", KEY], ["window_open_devtools", KEY]]);
      assert.strictEqual(logged.length, 3);
      assert.ok(logged[0].startsWith("Failed to open developer tools"));
    } finally {
      console.error = original;
    }
  });

  await check("a second run in the same document changes nothing", async () => {
    const p = page(() => null);
    const first = p.win.qx;
    vm.runInContext(bridgeText, vm.createContext({ window: p.win, btoa, console, CustomEvent, EventTarget }));
    assert.strictEqual(p.win.qx, first);
  });

  if (failures) {
    console.log(failures + " failed");
    process.exit(1);
  }
})();
