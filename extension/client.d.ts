// Types of client.js: sendToApp and sendOnce, their answers and their errors.

import type { EmptyPayload, Envelope, MessageTypeName, PayloadOf, Records, payloadRecords } from './protocol.js';

export declare const hostName: 'com.pellatin.kesto';

/** How long a request waits for its answer unless told otherwise, in milliseconds. */
export declare const defaultTimeoutMs: number;

export interface SendOptions {
  /** How long to wait for the answer, in milliseconds. */
  timeoutMs?: number;
  /** The request's id (a fresh UUID otherwise). */
  id?: string;
}

/** The types an answer can have: the catalogue's, except "app.unreachable", which rejects. */
export type AnswerType = Exclude<MessageTypeName, 'app.unreachable'>;

/**
 * An answer as read by its type's record; a type without a record has an empty payload.
 * Narrow it by `type`.
 */
export type AnswerEnvelope = {
  [T in AnswerType]: Envelope<T, T extends keyof typeof payloadRecords ? Records[(typeof payloadRecords)[T]] : EmptyPayload>;
}[AnswerType];

/** Any failure of a request: no answer in time, an unreadable answer, an answer outside the catalogue. */
export declare class KestoError extends Error {
  constructor(message: string, id?: string);
  /** The id of the request (or of the answer) that failed. */
  id: string | undefined;
}

/** The host could not reach the application (not running, or the request was too large). */
export declare class AppUnreachableError extends KestoError {
  constructor(id?: string);
}

/** The browser could not start or talk to the native host: not registered, not allowed, crashed. */
export declare class NativeHostError extends KestoError {
  constructor(reason: string, id?: string);
}

/** A message type of the catalogue, or any other that the application serves. */
export type RequestType = MessageTypeName | (string & {});

/** Sends one message over the shared connectNative port and resolves with the answer. */
export declare function sendToApp<T extends RequestType>(
  type: T,
  payload?: PayloadOf<T>,
  options?: SendOptions,
): Promise<AnswerEnvelope>;

/** Sends one message with runtime.sendNativeMessage (a host of its own) and resolves with the answer. */
export declare function sendOnce<T extends RequestType>(
  type: T,
  payload?: PayloadOf<T>,
  options?: SendOptions,
): Promise<AnswerEnvelope>;

/** Closes the shared port; requests still waiting fail, and the next sendToApp opens a new one. */
export declare function disconnect(): void;

/** True while the shared port is open. */
export declare function isConnected(): boolean;
