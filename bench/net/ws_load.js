// Load for a WebSocket echo server at ws://127.0.0.1:PORT/ws.
//   node ws_load.js PORT pingpong CLIENTS SIZE SECONDS  -> messages echoed per second, all clients together
//   node ws_load.js PORT idle COUNT SECONDS             -> opens COUNT connections, holds them, prints "open"
const WebSocket = require('ws');
const [port, mode, a, b, c] = process.argv.slice(2);
const url = 'ws://127.0.0.1:' + port + '/ws';

function pingpong(clients, size, seconds) {
  const msg = 'a'.repeat(size);
  let trips = 0, done = 0, stop = false;
  const start = process.hrtime.bigint();
  setTimeout(() => { stop = true; }, seconds * 1000);
  for (let i = 0; i < clients; i++) {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    ws.on('open', () => ws.send(msg));
    ws.on('message', () => {
      trips++;
      if (stop) { ws.terminate(); if (++done === clients) finish(); return; }
      ws.send(msg);
    });
    ws.on('error', (e) => { console.error('client error', e.message); process.exit(1); });
  }
  function finish() {
    const secs = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(Math.round(trips / secs));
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
