// The messages of the synchronisation protocol in and out of their bytes, through the engine's
// codec (crdt/sync_message.h). Payloads (updates) never pass through JSON: a decoded message
// names its payload as a view into the frame it came in.
import type { Engine } from './engine';
import { writeVarUint } from './presence';

// [client, clock] pairs of a state vector; [client, clock, state JSON text or "null"] rows of a
// presence update.
export type StateVectorRows = [number, number][];
export type PresenceRows = [number, number, string][];

export type SyncMessage =
  | { type: 'syncStep1'; stateVector: StateVectorRows }
  | { type: 'syncStep2'; update: Uint8Array }
  | { type: 'update'; update: Uint8Array }
  | { type: 'awareness'; states: PresenceRows }
  | { type: 'auth'; reason: string | null }
  | { type: 'awarenessQuery' }
  | { type: 'custom'; tag: number; payload: Uint8Array };

export interface DecodedFrame {
  messages: SyncMessage[];
  // Set when the frame is malformed: the messages before the fault are still given.
  error?: string;
}

interface RawMessage {
  type: SyncMessage['type'];
  stateVector?: StateVectorRows;
  states?: PresenceRows;
  reason?: string | null;
  tag?: number;
  offset?: number;
  length?: number;
}

const encoder = new TextEncoder();

export function decodeSyncFrame(engine: Engine, frame: Uint8Array): DecodedFrame {
  engine.check();
  const n = engine.putBytes(frame);
  const status = engine.module._crdt_decode_sync_frame(engine.scratchPointer, n, engine.out, engine.outLength);
  const raw = engine.takeJson<{ messages: RawMessage[]; error?: string }>();
  const messages = raw.messages.map((m): SyncMessage => {
    const payload = () => frame.subarray(m.offset ?? 0, (m.offset ?? 0) + (m.length ?? 0));
    switch (m.type) {
      case 'syncStep1':
        return { type: 'syncStep1', stateVector: m.stateVector ?? [] };
      case 'syncStep2':
      case 'update':
        return { type: m.type, update: payload() };
      case 'awareness':
        return { type: 'awareness', states: m.states ?? [] };
      case 'auth':
        return { type: 'auth', reason: m.reason ?? null };
      case 'awarenessQuery':
        return { type: 'awarenessQuery' };
      case 'custom':
        return { type: 'custom', tag: m.tag ?? 0, payload: payload() };
    }
  });
  return status === 0 ? { messages } : { messages, error: raw.error ?? 'malformed frame' };
}

// A message's bytes. The messages that carry an update, one per local change, are framed here:
// their form is a fixed head, the update's length and the update, and going through the engine
// would cost a description written and parsed and the update copied three more times; every
// other message goes through the engine's codec (crdt/sync_message.h), which the framing here
// matches byte for byte.
export function encodeSyncMessage(engine: Engine, message: SyncMessage): Uint8Array {
  engine.check();
  switch (message.type) {
    case 'syncStep2':
      return framePayload(SYNC_STEP_2, message.update);
    case 'update':
      return framePayload(SYNC_UPDATE, message.update);
    default:
      return encodeThroughEngine(engine, message);
  }
}

// The heads of the sync messages that carry an update: the sync kind, then its sub-kind.
const SYNC_STEP_2 = 1;
const SYNC_UPDATE = 2;

function framePayload(subKind: number, payload: Uint8Array): Uint8Array {
  const length = payload.length;
  let lengthBytes = 1;
  for (let rest = length; rest >= 0x80; rest = Math.floor(rest / 128)) lengthBytes++;
  const frame = new Uint8Array(2 + lengthBytes + length);
  frame[1] = subKind;
  let at = 2;
  let rest = length;
  while (rest >= 0x80) {
    frame[at++] = (rest % 128) | 0x80;
    rest = Math.floor(rest / 128);
  }
  frame[at++] = rest;
  frame.set(payload, at);
  return frame;
}

// Any message through the engine's codec (what the framing above is held to).
export function encodeThroughEngine(engine: Engine, message: SyncMessage): Uint8Array {
  engine.check();
  let description: Record<string, unknown>;
  let payload: Uint8Array = new Uint8Array(0);
  switch (message.type) {
    case 'syncStep2':
    case 'update':
      description = { type: message.type };
      payload = message.update;
      break;
    case 'custom':
      description = { type: 'custom', tag: message.tag };
      payload = message.payload;
      break;
    default:
      description = message;
  }
  const json = encoder.encode(JSON.stringify(description));
  // the payload first: writing it may move the scratch buffer, the description after it cannot
  engine.putBytes(payload, json.length);
  engine.putBytes(json, 0);
  const at = engine.scratchPointer;
  if (engine.module._crdt_encode_sync_message(at, json.length, at + json.length, payload.length, engine.out, engine.outLength) !== 0) {
    throw new Error(`cannot encode a ${message.type} message: ${engine.takeText()}`);
  }
  return engine.takeBytes();
}

// A state vector's bytes from its rows (what a document's encodeStateAsUpdate takes).
export function stateVectorBytes(rows: StateVectorRows): Uint8Array {
  const out: number[] = [];
  writeVarUint(out, rows.length);
  for (const [client, clock] of rows) {
    writeVarUint(out, client);
    writeVarUint(out, clock);
  }
  return Uint8Array.from(out);
}

// The rows of a state vector's bytes (as a document's encodeStateVector gives them).
export function stateVectorRows(bytes: Uint8Array): StateVectorRows {
  let at = 0;
  const read = (): number => {
    let value = 0;
    let scale = 1;
    for (;;) {
      if (at >= bytes.length) throw new Error('the state vector ends early');
      const b = bytes[at++]!;
      value += (b & 0x7f) * scale;
      if ((b & 0x80) === 0) return value;
      scale *= 128;
    }
  };
  const rows: StateVectorRows = [];
  for (let count = read(); count > 0; count--) rows.push([read(), read()]);
  return rows;
}
