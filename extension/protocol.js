// The Kesto message vocabulary: envelopes, the catalogue and the payload records, read and
// written by the same rules as the application's library (docs/protocol.md).

export const protocolVersion = 5;

export const MessageType = Object.freeze({
  downloadNew: 'download.new',
  downloadAccepted: 'download.accepted',
  downloadRejected: 'download.rejected',
  probePrefetch: 'probe.prefetch',
  probePrefetchAck: 'probe.prefetch.ack',
  mediaFound: 'media.found',
  mediaAccepted: 'media.accepted',
  mediaResolve: 'media.resolve',
  mediaQualities: 'media.qualities',
  mediaDownload: 'media.download',
  ping: 'ping',
  pong: 'pong',
  appUnreachable: 'app.unreachable',
  appShow: 'app.show',
  appShown: 'app.shown',
});

const catalogue = new Set(Object.values(MessageType));

const string = 'string';
const integer = 'integer';
const stringMap = 'map';
const listOf = (record) => ({ list: record });

// Fields in their order: [name, kind, required].
const records = {
  EnvelopeHead: [['v', integer, true], ['id', string, true], ['type', string, true]],
  DownloadNewPayload: [
    ['url', string, true], ['filename', string], ['referrer', string], ['userAgent', string], ['cookies', string],
    ['headers', stringMap], ['fileSize', integer], ['source', string], ['method', string], ['body', string],
    ['pageTitle', string], ['pageUrl', string], ['browser', string],
  ],
  DownloadAcceptedPayload: [['downloadId', string, true]],
  DownloadRejectedPayload: [['reason', string, true]],
  ProbePrefetchPayload: [
    ['url', string, true], ['referrer', string], ['userAgent', string], ['cookies', string], ['headers', stringMap],
  ],
  MediaResolvePayload: [['url', string, true], ['cookies', string]],
  MediaQualityInfo: [
    ['id', string, true], ['label', string, true], ['selector', string, true], ['height', integer],
    ['approxBytes', integer], ['container', string], ['detail', string],
  ],
  MediaQualitiesPayload: [['title', string, true], ['qualities', listOf('MediaQualityInfo'), true]],
  MediaDownloadPayload: [
    ['url', string, true], ['id', string, true], ['label', string, true], ['selector', string, true],
    ['height', integer], ['approxBytes', integer], ['title', string], ['container', string],
  ],
  PongPayload: [['app', string, true], ['version', string, true], ['extensionVersion', string]],
};

/// The payload record of each type that has one; the others carry no payload.
export const payloadRecords = Object.freeze({
  [MessageType.downloadNew]: 'DownloadNewPayload',
  [MessageType.downloadAccepted]: 'DownloadAcceptedPayload',
  [MessageType.downloadRejected]: 'DownloadRejectedPayload',
  [MessageType.probePrefetch]: 'ProbePrefetchPayload',
  [MessageType.mediaResolve]: 'MediaResolvePayload',
  [MessageType.mediaQualities]: 'MediaQualitiesPayload',
  [MessageType.mediaDownload]: 'MediaDownloadPayload',
  [MessageType.pong]: 'PongPayload',
  [MessageType.appUnreachable]: 'EmptyPayload',
});

/// A value that does not read as its record; `key` is the path to the first bad field
/// ("payload.headers.DNT", "qualities[1].selector"), empty for the value itself.
export class RecordError extends Error {
  constructor(key, problem) {
    super(key ? `${key}: ${problem}` : problem);
    this.name = 'RecordError';
    this.key = key;
  }
}

const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);
const join = (path, key) => (path ? `${path}.${key}` : key);

// Integers beyond 2^53 cannot be told apart in a JavaScript number: they do not read.
function readValue(kind, value, key) {
  if (kind === string) {
    if (typeof value !== 'string') throw new RecordError(key, 'not a string');
    return value;
  }
  if (kind === integer) {
    if (!Number.isSafeInteger(value)) throw new RecordError(key, 'not an integer');
    return value;
  }
  if (kind === stringMap) {
    if (!isObject(value)) throw new RecordError(key, 'not an object of strings');
    const map = {};
    for (const [name, text] of Object.entries(value)) {
      if (typeof text !== 'string') throw new RecordError(join(key, name), 'not a string');
      map[name] = text;
    }
    return map;
  }
  if (!Array.isArray(value)) throw new RecordError(key, 'not a list');
  return value.map((element, index) => readRecord(kind.list, element, `${key}[${index}]`));
}

/// Reads `value` as the record `name` and returns a fresh object with its fields in order.
/// Missing or null optional fields are left out; unknown keys are ignored.
export function readRecord(name, value, path = '') {
  if (name === 'EmptyPayload') return {};
  const fields = records[name];
  if (!fields) throw new Error(`unknown record ${name}`);
  if (!isObject(value)) throw new RecordError(path, 'not an object');
  const record = {};
  for (const [key, kind, required] of fields) {
    const item = value[key];
    if (item === undefined || item === null) {
      if (required) throw new RecordError(join(path, key), 'missing');
      continue;
    }
    record[key] = readValue(kind, item, join(path, key));
  }
  return record;
}

/// Writes a record by the same rules: fields in order, absent optionals left out.
export function writeRecord(name, record) {
  return readRecord(name, record);
}

/// Reads an envelope whose payload is the record `payloadRecord` (absent when missing or null).
export function readEnvelope(value, payloadRecord) {
  const envelope = readRecord('EnvelopeHead', value);
  const payload = value.payload;
  if (payload !== undefined && payload !== null) envelope.payload = readRecord(payloadRecord, payload, 'payload');
  return envelope;
}

/// A new message to the application; the payload is checked against its type's record.
export function makeEnvelope(type, payload, id = crypto.randomUUID()) {
  const envelope = { v: protocolVersion, id, type };
  if (payload !== undefined && payload !== null) {
    const record = payloadRecords[type];
    envelope.payload = record ? writeRecord(record, payload) : payload;
  }
  return envelope;
}

/// True for the types of the catalogue; any other answer type is a failure of the request.
export const isKnownType = (type) => catalogue.has(type);
