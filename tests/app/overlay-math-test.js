// The screen overlay page's geometry, run from the page's own script.
// node overlay-math-test.js PAGE.html
"use strict";
const fs = require("fs");
const vm = require("vm");
const assert = require("assert");
const html = fs.readFileSync(process.argv[2], "utf8");
const script = html.slice(html.indexOf("<script>") + 8, html.lastIndexOf("</script>"));
const sandbox = { module: { exports: null }, URLSearchParams };
vm.runInNewContext(script, sandbox);
const m = sandbox.module.exports;
const cases = [
  ["ratio 2 pick", () => m.physicalPoint(10.7, 5.2, 800, 600, 2), { x: 21, y: 10 }],
  ["missing ratio is 1", () => m.physicalPoint(10.7, 5.2, 800, 600, undefined), { x: 10, y: 5 }],
  ["right and bottom edges", () => m.physicalPoint(800, 600, 800, 600, 1.5), { x: 1199, y: 899 }],
  ["negative clamps to 0", () => m.physicalPoint(-3, -1, 800, 600, 1), { x: 0, y: 0 }],
  ["an empty window gives 0, never -1", () => m.physicalPoint(5, 5, 0, 0.4, 1), { x: 0, y: 0 }],
  ["the last column at ratio 2", () => m.physicalPoint(639.5, 0, 640, 400, 2), { x: 1279, y: 0 }],
  ["badge stays inside", () => m.badgePosition(790, 590, 800, 600), { left: 642, top: 524 }],
  ["badge beside the pointer", () => m.badgePosition(10, 10, 800, 600), { left: 28, top: 32 }],
  ["capture", () => m.captureRect({ x: 10, y: 20 }, { x: 110, y: 70 }, 800, 600, 2), { x: 20, y: 40, width: 200, height: 100 }],
  ["capture backwards", () => m.captureRect({ x: 110, y: 70 }, { x: 10, y: 20 }, 800, 600, 1), { x: 10, y: 20, width: 100, height: 50 }],
  ["capture clamped at the edge", () => m.captureRect({ x: 700, y: 500 }, { x: 900, y: 700 }, 800, 600, 1), { x: 700, y: 500, width: 100, height: 100 }],
  ["under 2 pixels is nothing", () => m.captureRect({ x: 10, y: 10 }, { x: 11, y: 50 }, 800, 600, 1), null],
  ["under 2 after the ratio", () => m.captureRect({ x: 10, y: 10 }, { x: 50, y: 10.4 }, 800, 600, 2), null],
  ["mode missing", () => m.params("#session_id=3&monitor_index=1"), { sessionId: 3, monitorIndex: 1, mode: "pick_color" }],
  ["mode capture", () => m.params("#session_id=7&monitor_index=0&mode=capture_area"), { sessionId: 7, monitorIndex: 0, mode: "capture_area" }],
];
let failed = 0;
for (const [name, f, want] of cases) {
  try {
    assert.deepStrictEqual(JSON.parse(JSON.stringify(f())), want);
  } catch (e) {
    failed++;
    console.error("FAIL " + name + ": " + e.message);
  }
}
console.log(`${cases.length - failed}/${cases.length} overlay geometry cases`);
process.exit(failed ? 1 : 0);
