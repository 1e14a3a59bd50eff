// Load for a UDP counting server at 127.0.0.1:PORT (udp_count.qx, udp_count.js).
//   node udp_load.js PORT window SECONDS  -> "RATE LOST": 512-byte datagrams per second that reached the
//                                           server while at most 128 were unanswered, and how many were lost
//   node udp_load.js PORT flood COUNT     -> "RECEIVED LOST": COUNT datagrams as fast as they go, then the count
const dgram = require('dgram');
const [port, mode, arg] = process.argv.slice(2);
const sock = dgram.createSocket('udp4');
const msg = Buffer.alloc(512, 0x62);
const WINDOW = 128;  // 128 datagrams of 512 bytes fit the default receive buffer of 208 KiB
let sent = 0, acked = 0, final = null, lastHeard = Date.now();
const send = (b) => sock.send(b, Number(port), '127.0.0.1');

sock.on('message', (m) => {
  const t = m.toString();
  lastHeard = Date.now();
  if (t[0] === '=') { final = Number(t.slice(1)); acked = Math.max(acked, final); } else acked = Math.max(acked, Number(t));
  if (pump) pump();
});
let pump = null;

// Asks for the count until it comes: "=" answers only a query.
function finish(report) {
  final = null;
  const ask = setInterval(() => send(Buffer.from('?')), 100);
  const give_up = setTimeout(() => { console.error('udp_load: no count from the server'); process.exit(1); }, 10000);
  send(Buffer.from('?'));
  const wait = setInterval(() => {
    if (final === null) return;
    clearInterval(ask); clearInterval(wait); clearTimeout(give_up);
    report(final);
    sock.close();
  }, 10);
}

if (mode === 'window') {
  const seconds = Number(arg);
  let stop = false;
  const start = process.hrtime.bigint();
  pump = () => { while (!stop && sent - acked < WINDOW) { sent++; send(msg); } };
  // A lost answer would stall the window: ask again after 100 ms of silence.
  const resync = setInterval(() => { if (Date.now() - lastHeard > 100) send(Buffer.from('?')); }, 50);
  setTimeout(() => {
    stop = true;
    const secs = Number(process.hrtime.bigint() - start) / 1e9;
    clearInterval(resync);
    setTimeout(() => finish((n) => console.log(Math.round(n / secs) + ' ' + (sent - n))), 300);
  }, seconds * 1000);
  sock.bind(0, '127.0.0.1', pump);
} else if (mode === 'flood') {
  const count = Number(arg);
  sock.bind(0, '127.0.0.1', () => {
    let i = 0;
    const burst = () => {
      for (let k = 0; k < 1000 && i < count; k++, i++) send(msg);
      if (i < count) setImmediate(burst); else setTimeout(() => finish((n) => console.log(n + ' ' + (count - n))), 500);
    };
    burst();
  });
} else {
  console.error('usage: node udp_load.js PORT window SECONDS | flood COUNT');
  process.exit(2);
}
