// The reference UDP counting server: node's own `dgram`, the protocol of udp_count.qx.
const dgram = require('dgram');
const sock = dgram.createSocket('udp4');
let count = 0;
sock.on('message', (d, from) => {
  if (d.length === 1) { sock.send('=' + count, from.port, from.address); return; }
  count++;
  if (count % 64 === 0) sock.send(String(count), from.port, from.address);
});
sock.bind(0, '127.0.0.1', () => console.log('127.0.0.1:' + sock.address().port));
