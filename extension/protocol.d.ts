// Types of protocol.js: the message catalogue, the envelope and the payload records.

export declare const protocolVersion: 5;

export declare const MessageType: Readonly<{
  downloadNew: 'download.new';
  downloadAccepted: 'download.accepted';
  downloadRejected: 'download.rejected';
  probePrefetch: 'probe.prefetch';
  probePrefetchAck: 'probe.prefetch.ack';
  mediaFound: 'media.found';
  mediaAccepted: 'media.accepted';
  mediaResolve: 'media.resolve';
  mediaQualities: 'media.qualities';
  mediaDownload: 'media.download';
  ping: 'ping';
  pong: 'pong';
  appUnreachable: 'app.unreachable';
  appShow: 'app.show';
  appShown: 'app.shown';
}>;

/** One of the fifteen types of the catalogue. */
export type MessageTypeName = (typeof MessageType)[keyof typeof MessageType];

/** A JSON integer that JavaScript holds exactly (a safe integer). */
export type Integer = number;

export interface EnvelopeHead {
  v: Integer;
  id: string;
  type: string;
}

export interface DownloadNewPayload {
  url: string;
  filename?: string;
  referrer?: string;
  userAgent?: string;
  cookies?: string;
  headers?: Record<string, string>;
  fileSize?: Integer;
  source?: string;
  method?: string;
  body?: string;
  pageTitle?: string;
  pageUrl?: string;
  browser?: string;
}

export interface DownloadAcceptedPayload {
  downloadId: string;
}

export interface DownloadRejectedPayload {
  reason: string;
}

export interface ProbePrefetchPayload {
  url: string;
  referrer?: string;
  userAgent?: string;
  cookies?: string;
  headers?: Record<string, string>;
}

export interface MediaResolvePayload {
  url: string;
  cookies?: string;
}

export interface MediaQualityInfo {
  id: string;
  label: string;
  selector: string;
  height?: Integer;
  approxBytes?: Integer;
  container?: string;
  detail?: string;
}

export interface MediaQualitiesPayload {
  title: string;
  qualities: MediaQualityInfo[];
}

export interface MediaDownloadPayload {
  url: string;
  id: string;
  label: string;
  selector: string;
  height?: Integer;
  approxBytes?: Integer;
  title?: string;
  container?: string;
}

export interface PongPayload {
  app: string;
  version: string;
  extensionVersion?: string;
}

/** The payload record without fields. */
export type EmptyPayload = Record<string, never>;

/** Every record by its name, as readRecord and writeRecord take it. */
export interface Records {
  EnvelopeHead: EnvelopeHead;
  DownloadNewPayload: DownloadNewPayload;
  DownloadAcceptedPayload: DownloadAcceptedPayload;
  DownloadRejectedPayload: DownloadRejectedPayload;
  ProbePrefetchPayload: ProbePrefetchPayload;
  MediaResolvePayload: MediaResolvePayload;
  MediaQualityInfo: MediaQualityInfo;
  MediaQualitiesPayload: MediaQualitiesPayload;
  MediaDownloadPayload: MediaDownloadPayload;
  PongPayload: PongPayload;
  EmptyPayload: EmptyPayload;
}

export type RecordName = keyof Records;

/** The payload record of each type that has one; the other types carry no record. */
export declare const payloadRecords: Readonly<{
  'download.new': 'DownloadNewPayload';
  'download.accepted': 'DownloadAcceptedPayload';
  'download.rejected': 'DownloadRejectedPayload';
  'probe.prefetch': 'ProbePrefetchPayload';
  'media.resolve': 'MediaResolvePayload';
  'media.qualities': 'MediaQualitiesPayload';
  'media.download': 'MediaDownloadPayload';
  pong: 'PongPayload';
  'app.unreachable': 'EmptyPayload';
}>;

/** The payload that a message of type T carries: its record, or any JSON value for a type without one. */
export type PayloadOf<T extends string> = T extends keyof typeof payloadRecords
  ? Records[(typeof payloadRecords)[T]]
  : unknown;

/** A message: the head and, for most types, a payload. */
export interface Envelope<T extends string = string, P = unknown> {
  v: Integer;
  id: string;
  type: T;
  payload?: P;
}

/** A value that does not read as its record; `key` is the path to the first bad field. */
export declare class RecordError extends Error {
  constructor(key: string, problem: string);
  key: string;
}

/** Reads `value` as the record `name`: a fresh object with its fields in order. Throws RecordError. */
export declare function readRecord<N extends RecordName>(name: N, value: unknown, path?: string): Records[N];

/** Writes a record by the same rules: fields in order, absent optionals left out. */
export declare function writeRecord<N extends RecordName>(name: N, record: Records[N]): Records[N];

/** Reads an envelope whose payload is the record `payloadRecord`. Throws RecordError. */
export declare function readEnvelope<N extends RecordName>(
  value: unknown,
  payloadRecord: N,
): Envelope<string, Records[N]>;

/** A new message to the application; the payload is checked against its type's record. */
export declare function makeEnvelope<T extends string>(
  type: T,
  payload?: PayloadOf<T> | null,
  id?: string,
): Envelope<T, PayloadOf<T>>;

/** True for the types of the catalogue. */
export declare function isKnownType(type: string): type is MessageTypeName;
