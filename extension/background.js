// Background of the example extension: owns the connection to the Kesto application and
// serves the popup (and any other page of the extension) through runtime messages:
//
//   {kesto: 'send', type, payload, id?, via: 'port' | 'message'} -> {ok: true, answer} | {ok: false, error}
//   {kesto: 'disconnect'}                                   -> {ok: true}

import { KestoError, disconnect, isConnected, sendOnce, sendToApp } from './client.js';

const api = globalThis.browser ?? globalThis.chrome;

function describe(error) {
  return {
    name: error instanceof KestoError ? error.name : 'Error',
    message: error.message,
    id: error.id,
  };
}

async function serve(request) {
  if (request.kesto === 'disconnect') {
    disconnect();
    return { ok: true };
  }
  if (request.kesto === 'status') return { ok: true, connected: isConnected() };
  if (request.kesto !== 'send') return { ok: false, error: { name: 'Error', message: `unknown request ${request.kesto}` } };
  try {
    const send = request.via === 'message' ? sendOnce : sendToApp;
    return { ok: true, answer: await send(request.type, request.payload, { id: request.id }) };
  } catch (error) {
    return { ok: false, error: describe(error) };
  }
}

api.runtime.onMessage.addListener((request, sender, sendResponse) => {
  // Only the extension's own pages may drive the application.
  if (sender.id !== api.runtime.id || typeof request?.kesto !== 'string') return false;
  serve(request).then(sendResponse);
  return true; // answers asynchronously
});

// For the developer console of the background context.
globalThis.kesto = { sendToApp, sendOnce, disconnect };
