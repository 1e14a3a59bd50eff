// Load for a WebSocket echo server at ws://127.0.0.1:PORT/ws.
//   node ws_load.js PORT pingpong CLIENTS SIZE SECONDS  -> "RATE P50 P99": messages echoed per second, all clients together, and
//                                                       the round trip's median and 99th percentile in ms
//   node ws_load.js PORT idle COUNT SECONDS             -> opens COUNT connections, holds them, prints "open"
const WebSocket = require('ws');
const [port, mode, a, b, c] = process.argv.slice(2);
const url = 'ws://127.0.0.1:' + port + '/ws';

function pingpong(clients, size, seconds) {
  const msg = 'a'.repeat(size);
  let trips = 0, done = 0, stop = false;
  // One round trip in 16 is timed: enough samples, little cost.
  const samples = [];
  const start = process.hrtime.bigint();
  setTimeout(() => { stop = true; }, seconds * 1000);
  for (let i = 0; i < clients; i++) {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    let sentAt = 0n;
    const send = () => { if ((trips & 15) === 0) sentAt = process.hrtime.bigint(); else sentAt = 0n; ws.send(msg); };
    ws.on('open', send);
    ws.on('message', () => {
      if (sentAt) samples.push(Number(process.hrtime.bigint() - sentAt));
      trips++;
      if (stop) { ws.terminate(); if (++done === clients) finish(); return; }
      send();
    });
    ws.on('error', (e) => { console.error('client error', e.message); process.exit(1); });
  }
  function finish() {
    const secs = Number(process.hrtime.bigint() - start) / 1e9;
    samples.sort((x, y) => x - y);
    const at = (q) => samples.length ? (samples[Math.min(samples.length - 1, Math.floor(samples.length * q))] / 1e6).toFixed(3) : '-';
    console.log(Math.round(trips / secs) + ' ' + at(0.5) + ' ' + at(0.99));
  }
}

function idle(count, seconds) {
  let open = 0;
  const all = [];
  for (let i = 0; i < count; i++) {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    all.push(ws);
    ws.on('open', () => { if (++open === count) { console.log('open'); setTimeout(() => { all.forEach((w) => w.terminate()); }, seconds * 1000); } });
    ws.on('error', (e) => { console.error('client error', e.message); process.exit(1); });
  }
}

if (mode === 'pingpong') pingpong(+a, +b, +c);
else if (mode === 'idle') idle(+a, +b);
