// The reference WebSocket echo server: npm's `ws` (scripts/install-deps --bench).
const { WebSocketServer } = require('ws');
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ws', perMessageDeflate: false });
wss.on('connection', (ws) => { ws.on('message', (d, isBinary) => ws.send(d, { binary: isBinary })); });
wss.on('listening', () => console.log('127.0.0.1:' + wss.address().port));
