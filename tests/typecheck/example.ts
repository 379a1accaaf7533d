// An extension's background script written against the client's declarations, which it takes
// from the package as an extension author would. Compiled with `tsc -p .` and never run: it shows how the types read, and the lines marked @ts-expect-error
// prove that the declarations refuse what the client would refuse.

import { AppUnreachableError, KestoError, NativeHostError, sendOnce, sendToApp } from 'kesto-extension-client';
import type { AnswerEnvelope, SendOptions } from 'kesto-extension-client';
import { MessageType, makeEnvelope, readRecord } from 'kesto-extension-client/protocol.js';
import type { DownloadNewPayload, MediaQualityInfo } from 'kesto-extension-client/protocol.js';

export async function download(url: string, filename?: string): Promise<string> {
  const payload: DownloadNewPayload = { url, filename, browser: 'chromium' };
  const options: SendOptions = { timeoutMs: 5000 };
  try {
    const answer = await sendToApp(MessageType.downloadNew, payload, options);
    switch (answer.type) {
      case 'download.accepted':
        return `accepted as ${answer.payload?.downloadId}`;
      case 'download.rejected':
        return `rejected: ${answer.payload?.reason}`;
      default:
        return `unexpected answer ${answer.type}`;
    }
  } catch (error) {
    if (error instanceof AppUnreachableError) return 'start the application first';
    if (error instanceof NativeHostError) return `the host is not installed: ${error.message}`;
    if (error instanceof KestoError) return `failed (${error.id ?? 'no id'}): ${error.message}`;
    throw error;
  }
}

export async function qualities(url: string): Promise<MediaQualityInfo[]> {
  const answer: AnswerEnvelope = await sendOnce('media.resolve', { url });
  return answer.type === 'media.qualities' ? (answer.payload?.qualities ?? []) : [];
}

export async function ping(): Promise<string | undefined> {
  const answer = await sendToApp('ping');
  if (answer.type === 'pong') return answer.payload?.version;
  return undefined;
}

// A type the application serves beyond the catalogue takes any payload.
export const custom = () => sendOnce('example.custom', { anything: [1, 2, 3] });

export const envelope = makeEnvelope('probe.prefetch', { url: 'https://example.org/' });
export const head = readRecord('EnvelopeHead', JSON.parse('{"v":5,"id":"x","type":"ping"}'));

export function refused() {
  // @ts-expect-error a download needs its url
  void sendToApp('download.new', { filename: 'a.zip' });
  // @ts-expect-error fileSize is an integer, not a text
  void sendOnce('download.new', { url: 'u', fileSize: '12' });
  // @ts-expect-error headers are texts
  void sendToApp('probe.prefetch', { url: 'u', headers: { DNT: 1 } });
  // @ts-expect-error the timeout is a number of milliseconds
  void sendToApp('ping', undefined, { timeoutMs: '5s' });
  // @ts-expect-error no record of that name
  readRecord('NoSuchRecord', {});
  void (async () => {
    const answer = await sendToApp('ping');
    // @ts-expect-error "app.unreachable" rejects, so no answer has that type
    if (answer.type === 'app.unreachable') return;
  })();
}
