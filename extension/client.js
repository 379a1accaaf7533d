// A small client for the Kesto application, for an extension's background script.
//
//   sendToApp(type, payload)   over one long-lived connectNative port; replies are matched to
//                              requests by their id
//   sendOnce(type, payload)    one sendNativeMessage call (the browser starts a host for it)
//
// Both resolve with the application's answer envelope and reject with a KestoError. Options:
// `timeoutMs`, and `id` to choose the request's id (a fresh UUID otherwise).

import { MessageType, isKnownType, makeEnvelope, payloadRecords, readEnvelope, readRecord } from './protocol.js';

export const hostName = 'com.pellatin.kesto';

/// The host answers after at most ~5 s when the application is down, but drops a reply that is
/// too large without a word, so every request needs a limit of its own.
export const defaultTimeoutMs = 15000;

export class KestoError extends Error {
  constructor(message, id) {
    super(message);
    this.name = 'KestoError';
    this.id = id;
  }
}

/// The host could not reach the application (not running, or the request was too large).
export class AppUnreachableError extends KestoError {
  constructor(id) {
    super('The Kesto application is not running or could not be reached (app.unreachable)', id);
    this.name = 'AppUnreachableError';
  }
}

/// The browser could not start or talk to the native host: not registered, not allowed, crashed.
export class NativeHostError extends KestoError {
  constructor(reason, id) {
    super(`Cannot talk to the native host ${hostName}: ${reason}`, id);
    this.name = 'NativeHostError';
  }
}

const api = () => globalThis.browser ?? globalThis.chrome;

/// The answer envelope read by its type's record; failures become KestoErrors.
function readAnswer(message, requestId) {
  let head;
  try {
    head = readRecord('EnvelopeHead', message);
  } catch (error) {
    throw new KestoError(`Unreadable answer from the application: ${error.message}`, requestId);
  }
  if (head.type === MessageType.appUnreachable) throw new AppUnreachableError(head.id);
  if (!isKnownType(head.type)) {
    const reason = typeof message.payload?.reason === 'string' ? `: ${message.payload.reason}` : '';
    throw new KestoError(`The application answered "${head.type}"${reason}`, head.id);
  }
  try {
    return readEnvelope(message, payloadRecords[head.type] ?? 'EmptyPayload');
  } catch (error) {
    throw new KestoError(`Unreadable "${head.type}" answer: ${error.message}`, head.id);
  }
}

function withTimeout(promise, timeoutMs, id, onTimeout = () => {}) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => {
      onTimeout();
      reject(new KestoError(`No answer from the application within ${timeoutMs} ms`, id));
    }, timeoutMs);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

/// Sends one message with runtime.sendNativeMessage.
export function sendOnce(type, payload, { timeoutMs = defaultTimeoutMs, id } = {}) {
  const request = makeEnvelope(type, payload, id);
  const answer = new Promise((resolve, reject) => {
    api().runtime.sendNativeMessage(hostName, request, (message) => {
      const lastError = api().runtime.lastError;
      if (lastError) {
        reject(new NativeHostError(lastError.message, request.id));
        return;
      }
      try {
        resolve(readAnswer(message, request.id));
      } catch (error) {
        reject(error);
      }
    });
  });
  return withTimeout(answer, timeoutMs, request.id);
}

/// One connectNative port, opened on first use and again after it closes.
class PortClient {
  #port = null;
  #pending = new Map(); // request id -> {resolve, reject}, in the order sent

  send(type, payload, { timeoutMs = defaultTimeoutMs, id } = {}) {
    const request = makeEnvelope(type, payload, id);
    const answer = new Promise((resolve, reject) => {
      this.#pending.set(request.id, { resolve, reject });
      try {
        this.#open().postMessage(request);
      } catch (error) {
        this.#pending.delete(request.id);
        reject(new NativeHostError(error.message, request.id));
      }
    });
    return withTimeout(answer, timeoutMs, request.id, () => this.#pending.delete(request.id));
  }

  /// Closes the port; the browser then ends the host. Requests still waiting fail.
  disconnect() {
    const port = this.#port;
    this.#port = null;
    port?.disconnect();
    this.#failAll('the port was closed');
  }

  get connected() {
    return this.#port !== null;
  }

  #open() {
    if (this.#port) return this.#port;
    const port = api().runtime.connectNative(hostName);
    port.onMessage.addListener((message) => this.#receive(message));
    port.onDisconnect.addListener((closed) => {
      if (this.#port !== port) return;
      this.#port = null;
      // Chromium reports why through lastError, Firefox through the port's error.
      const reason = closed.error?.message ?? api().runtime.lastError?.message ?? 'the native host exited';
      this.#failAll(reason);
    });
    this.#port = port;
    return port;
  }

  #receive(message) {
    let id;
    try {
      id = readRecord('EnvelopeHead', message).id;
    } catch {
      id = undefined;
    }
    // The host answers strictly in order, so an answer without a known id belongs to the oldest request.
    const key = this.#pending.has(id) ? id : this.#pending.keys().next().value;
    const waiting = this.#pending.get(key);
    if (!waiting) return; // an answer to a request that has timed out already
    this.#pending.delete(key);
    try {
      waiting.resolve(readAnswer(message, key));
    } catch (error) {
      waiting.reject(error);
    }
  }

  #failAll(reason) {
    const waiting = [...this.#pending.entries()];
    this.#pending.clear();
    for (const [id, { reject }] of waiting) reject(new NativeHostError(reason, id));
  }
}

const port = new PortClient();

/// Sends one message over the shared port and resolves with the answer envelope.
export const sendToApp = (type, payload, options) => port.send(type, payload, options);

/// Closes the shared port (the next sendToApp opens a new one).
export const disconnect = () => port.disconnect();

export const isConnected = () => port.connected;
