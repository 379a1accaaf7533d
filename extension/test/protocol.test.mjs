// The extension's reader and writer against the test vectors shared with the C++ library.

import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { MessageType, RecordError, makeEnvelope, readEnvelope, readRecord, writeRecord } from '../protocol.js';

// The extension runs in browsers, where the Web Crypto API is the global `crypto` (makeEnvelope
// draws its ids from it). Node has that global from version 19 on; Debian 12's Node 18 has the
// same API only as node:crypto's `webcrypto`.
globalThis.crypto ??= webcrypto;

const vectorsPath = new URL('../../tests/data/vectors.json', import.meta.url);
const { cases } = JSON.parse(readFileSync(vectorsPath, 'utf8'));

// The browser hands the extension parsed values, never text. Cases about the text itself
// (malformed JSON, 5.0 against 5, integers beyond 2^53, lone surrogates) have no such value.
function textOnlyReason(input) {
  let value;
  try {
    value = JSON.parse(input);
  } catch {
    return 'not JSON text';
  }
  const numbers = input.replace(/"(?:[^"\\]|\\.)*"/g, '""').match(/-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/g) ?? [];
  // 10.5 reads as 10.5 and fails like it should; 5.0 and 1e2 read as integers in JavaScript.
  const hidden = (n) =>
    !Number.isFinite(Number(n)) || (Number.isInteger(Number(n)) && (/[.eE]/.test(n) || !Number.isSafeInteger(Number(n))));
  if (numbers.some(hidden)) return 'number form or range';
  if (hasLoneSurrogate(value)) return 'lone surrogate';
  return null;
}

function hasLoneSurrogate(value) {
  if (typeof value === 'string') return /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(value);
  if (value && typeof value === 'object') return Object.entries(value).some(([k, v]) => hasLoneSurrogate(k) || hasLoneSurrogate(v));
  return false;
}

function read(record, value) {
  const envelope = /^Envelope<(\w+)>$/.exec(record);
  return envelope ? readEnvelope(value, envelope[1]) : readRecord(record, value);
}

function write(record, value) {
  const envelope = /^Envelope<(\w+)>$/.exec(record);
  if (!envelope) return writeRecord(record, value);
  const { payload, ...head } = value;
  const written = writeRecord('EnvelopeHead', head);
  if (payload !== undefined) written.payload = writeRecord(envelope[1], payload);
  return written;
}

// Field order matters; the order of names inside a headers map does not.
function canonical(value) {
  return JSON.stringify(value, (key, item) =>
    key === 'headers' && item && typeof item === 'object'
      ? Object.fromEntries(Object.entries(item).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))
      : item,
  );
}

for (const vector of cases) {
  const skip = textOnlyReason(vector.input);
  test(vector.name, { skip: skip ? `text-level case: ${skip}` : false }, () => {
    const value = JSON.parse(vector.input);
    if (vector.reads) {
      assert.equal(canonical(write(vector.record, read(vector.record, value))), canonical(JSON.parse(vector.output)));
    } else {
      assert.throws(() => read(vector.record, value), (error) => error instanceof RecordError && error.key === vector.errorKey);
    }
  });
}

test('makeEnvelope writes v 5, the id and the type, and no payload key when there is none', () => {
  assert.deepEqual(makeEnvelope(MessageType.ping, undefined, 'p1'), { v: 5, id: 'p1', type: 'ping' });
  assert.match(makeEnvelope(MessageType.ping).id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
});

test('makeEnvelope puts payload fields in order and refuses a payload its type cannot carry', () => {
  const envelope = makeEnvelope(MessageType.mediaResolve, { cookies: 'a=b', url: 'https://v.x/w', extra: 1 }, 'm1');
  assert.equal(JSON.stringify(envelope), '{"v":5,"id":"m1","type":"media.resolve","payload":{"url":"https://v.x/w","cookies":"a=b"}}');
  assert.throws(() => makeEnvelope(MessageType.downloadNew, { filename: 'f.zip' }), { key: 'url' });
});
