// The server a team would write with Node's `net` module: frames cut from concatenated
// chunks, JSON.parse for the ping.
//
//   node server.js SOCKET echo|ping
'use strict';
const fs = require('fs');
const net = require('net');

const [socketPath, mode] = process.argv.slice(2);
if (!socketPath || !['echo', 'ping'].includes(mode)) {
  console.error('usage: node server.js SOCKET echo|ping');
  process.exit(2);
}
const maxOutgoingSize = 1048576;

function frame(body) {
  const prefix = Buffer.alloc(4);
  prefix.writeUInt32LE(body.length, 0);
  return Buffer.concat([prefix, body]);
}

function answer(body) {
  if (mode === 'echo') return body;
  const request = JSON.parse(body.toString('utf8'));
  const reply = {v: 5, id: request.id, type: 'pong', payload: {app: 'Kesto', version: '0.1.0'}};
  return Buffer.from(JSON.stringify(reply), 'utf8');
}

try {
  fs.unlinkSync(socketPath);
} catch (e) {
  // nothing to remove
}

const server = net.createServer((socket) => {
  let buffer = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    buffer = buffer.length === 0 ? chunk : Buffer.concat([buffer, chunk]);
    while (buffer.length >= 4) {
      const length = buffer.readUInt32LE(0);
      if (buffer.length < 4 + length) break;
      const body = buffer.subarray(4, 4 + length);
      buffer = buffer.subarray(4 + length);
      let reply;
      try {
        reply = answer(body);
      } catch (e) {
        continue;
      }
      if (reply.length <= maxOutgoingSize) socket.write(frame(reply));
    }
  });
  socket.on('error', () => {});
});
server.listen(socketPath);

function stop() {
  server.close();
  try {
    fs.unlinkSync(socketPath);
  } catch (e) {
    // already gone
  }
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
