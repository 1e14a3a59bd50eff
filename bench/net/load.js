// Load for an echo server at 127.0.0.1:PORT.
//   node load.js PORT pingpong CLIENTS SIZE SECONDS  -> "RATE P50 P99": round trips per second, all clients together, and the
//                                                    round trip's median and 99th percentile in ms
//   node load.js PORT stream BYTES                   -> "ok" when BYTES sent arrive back whole and in order
//   node load.js PORT flood COUNT                    -> connections opened and closed one after another
const net = require('net');
const [port, mode, a, b, c] = process.argv.slice(2);

function pingpong(clients, size, seconds) {
  const msg = Buffer.alloc(size, 0x61);
  let trips = 0, done = 0, stop = false;
  // One round trip in 16 is timed: enough samples, little cost.
  const samples = [];
  const start = process.hrtime.bigint();
  setTimeout(() => { stop = true; }, seconds * 1000);
  for (let i = 0; i < clients; i++) {
    let sentAt = 0n;
    const send = () => { sentAt = (trips & 15) === 0 ? process.hrtime.bigint() : 0n; s.write(msg); };
    const s = net.connect(port, '127.0.0.1', () => { s.setNoDelay(true); send(); });
    let got = 0;
    s.on('data', (d) => {
      got += d.length;
      while (got >= size) {
        got -= size;
        if (sentAt) samples.push(Number(process.hrtime.bigint() - sentAt));
        trips++;
        if (stop) { s.destroy(); if (++done === clients) finish(); return; }
        send();
      }
    });
    s.on('error', (e) => { console.error('client error', e.message); process.exit(1); });
  }
  function finish() {
    const secs = Number(process.hrtime.bigint() - start) / 1e9;
    samples.sort((x, y) => x - y);
    const at = (q) => samples.length ? (samples[Math.min(samples.length - 1, Math.floor(samples.length * q))] / 1e6).toFixed(3) : '-';
    console.log(Math.round(trips / secs) + ' ' + at(0.5) + ' ' + at(0.99));
  }
}

function stream(bytes) {
  const data = Buffer.alloc(bytes);
  for (let i = 0; i < bytes; i++) data[i] = (i * 31 + (i >> 8)) & 0x7f;
  const parts = [];
  let got = 0;
  const s = net.connect(port, '127.0.0.1', () => s.write(data));
  s.on('data', (d) => {
    parts.push(d);
    got += d.length;
    if (got >= bytes) {
      console.log(Buffer.concat(parts).equals(data) ? 'ok' : 'corrupted');
      s.destroy();
    }
  });
  s.on('error', (e) => { console.error(e.message); process.exit(1); });
}

function flood(count) {
  let left = count, open = 0;
  const next = () => {
    if (left === 0) {
      if (open === 0) console.log('done');
      return;
    }
    left--;
    open++;
    const s = net.connect(port, '127.0.0.1', () => { s.end(); });
    // A refused or reset connection emits 'error' and then 'close'.
    s.on('close', () => { open--; next(); });
    s.on('error', () => {});
  };
  for (let i = 0; i < 16; i++) next();
}

if (mode === 'pingpong') pingpong(+a, +b, +c);
else if (mode === 'stream') stream(+a);
else if (mode === 'flood') flood(+a);
