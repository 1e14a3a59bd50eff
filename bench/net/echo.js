// The reference echo server: node's own `net`.
const net = require('net');
const srv = net.createServer((c) => { c.setNoDelay(true); c.on('data', (d) => c.write(d)); c.on('error', () => {}); });
srv.listen(0, '127.0.0.1', () => console.log('127.0.0.1:' + srv.address().port));
