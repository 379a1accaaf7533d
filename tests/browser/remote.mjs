// A minimal WebSocket client (RFC 6455, client side) and a JSON command channel on top of
// it, enough for Chromium's DevTools protocol and Firefox's WebDriver BiDi. Node 18 has no
// WebSocket of its own, and this avoids fetching a package at test time.

import { randomBytes, createHash } from 'node:crypto';
import net from 'node:net';

const acceptSuffix = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

/// Opens ws://host:port/path; resolves once the handshake is done.
function openWebSocket(url, onText, onClose) {
  const { hostname, port, pathname, search } = new URL(url);
  const key = randomBytes(16).toString('base64');
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(port), hostname);
    let buffer = Buffer.alloc(0);
    let open = false;
    let fragments = [];
    socket.on('error', (error) => (open ? onClose(error) : reject(error)));
    socket.on('close', () => onClose(new Error('connection closed')));
    socket.on('connect', () => {
      socket.write(
        `GET ${pathname}${search} HTTP/1.1\r\nHost: ${hostname}:${port}\r\nUpgrade: websocket\r\n` +
          `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      );
    });
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!open) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffer.subarray(0, end).toString('latin1');
        buffer = buffer.subarray(end + 4);
        const accept = createHash('sha1').update(key + acceptSuffix).digest('base64');
        if (!/^HTTP\/1\.1 101/.test(head) || !head.includes(accept)) {
          reject(new Error(`WebSocket handshake refused: ${head.split('\r\n')[0]}`));
          socket.destroy();
          return;
        }
        open = true;
        resolve({ send: (text) => socket.write(frame(0x1, Buffer.from(text))), close: () => socket.destroy() });
      }
      for (;;) {
        if (buffer.length < 2) return;
        const opcode = buffer[0] & 0x0f;
        const fin = (buffer[0] & 0x80) !== 0;
        let length = buffer[1] & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          offset = 4;
        } else if (length === 127) {
          if (buffer.length < 10) return;
          length = Number(buffer.readBigUInt64BE(2));
          offset = 10;
        }
        if (buffer.length < offset + length) return;
        const payload = buffer.subarray(offset, offset + length);
        buffer = buffer.subarray(offset + length);
        if (opcode === 0x8) {
          socket.end();
        } else if (opcode === 0x9) {
          socket.write(frame(0xa, payload));
        } else if (opcode === 0x1 || opcode === 0x0) {
          fragments.push(payload);
          if (fin) {
            onText(Buffer.concat(fragments).toString('utf8'));
            fragments = [];
          }
        }
      }
    });
  });
}

/// One client frame: FIN set, masked as the protocol requires of clients.
function frame(opcode, payload) {
  const mask = randomBytes(4);
  let header;
  if (payload.length < 126) {
    header = Buffer.from([0x80 | opcode, 0x80 | payload.length]);
  } else if (payload.length < 65536) {
    header = Buffer.alloc(4);
    header.writeUInt16BE(payload.length, 2);
    header[1] = 0x80 | 126;
  } else {
    header = Buffer.alloc(10);
    header.writeBigUInt64BE(BigInt(payload.length), 2);
    header[1] = 0x80 | 127;
  }
  header[0] = 0x80 | opcode;
  const masked = Buffer.from(payload);
  for (let i = 0; i < masked.length; ++i) masked[i] ^= mask[i % 4];
  return Buffer.concat([header, mask, masked]);
}

/// Commands with numeric ids, answered by messages with the same id: the shape that both
/// the DevTools protocol and WebDriver BiDi use. Events are handed to `onEvent`.
export async function connectCommands(url, onEvent = () => {}) {
  const waiting = new Map();
  let nextId = 1;
  let closedWith = null;
  const socket = await openWebSocket(
    url,
    (text) => {
      const message = JSON.parse(text);
      const entry = message.id !== undefined ? waiting.get(message.id) : undefined;
      if (!entry) {
        onEvent(message);
        return;
      }
      waiting.delete(message.id);
      if (message.error) {
        const detail = typeof message.error === 'string' ? `${message.error}: ${message.message}` : message.error.message;
        entry.reject(new Error(`${entry.method}: ${detail}`));
      } else {
        entry.resolve(message.result);
      }
    },
    (error) => {
      closedWith = error;
      for (const entry of waiting.values()) entry.reject(new Error(`${entry.method}: ${error.message}`));
      waiting.clear();
    },
  );
  return {
    call(method, params = {}, extra = {}) {
      if (closedWith) return Promise.reject(closedWith);
      const id = nextId++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject, method });
        socket.send(JSON.stringify({ id, method, params, ...extra }));
      });
    },
    close: () => socket.close(),
  };
}
