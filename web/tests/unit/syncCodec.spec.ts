// The protocol's messages through the engine's codec, and state vectors between rows and bytes.
import { beforeAll, describe, expect, it } from 'vitest';

import { encodeThroughEngine } from '@/engine/sync';
import { Doc, decodeSyncFrame, encodeSyncMessage, loadEngine, stateVectorBytes, stateVectorRows, type Engine, type SyncMessage } from '@/engine';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

const big = 2 ** 53 - 1;

describe('sync codec', () => {
  it.each<[string, SyncMessage, number[] | null]>([
    ['sync step 1', { type: 'syncStep1', stateVector: [[big, 7]] }, null],
    ['sync step 2', { type: 'syncStep2', update: Uint8Array.of(0, 0) }, [0, 1, 2, 0, 0]],
    ['update', { type: 'update', update: Uint8Array.of(9, 8, 7) }, [0, 2, 3, 9, 8, 7]],
    ['presence', { type: 'awareness', states: [[5, 2, '{"a":"é"}'], [6, 0, 'null']] }, null],
    ['permission denied', { type: 'auth', reason: 'no' }, [2, 0, 2, 110, 111]],
    ['presence query', { type: 'awarenessQuery' }, [3]],
  ])('%s goes out and comes back as it was', (_name, message, bytes) => {
    const encoded = encodeSyncMessage(engine, message);
    if (bytes) expect([...encoded]).toEqual(bytes);
    const decoded = decodeSyncFrame(engine, encoded);
    expect(decoded.error).toBeUndefined();
    expect(decoded.messages.map((m) => ('update' in m ? { ...m, update: [...m.update] } : m))).toEqual([
      'update' in message ? { ...message, update: [...message.update] } : message,
    ]);
  });

  it.each<[string, number[], SyncMessage[], boolean]>([
    ['cut inside its second message gives the first', [3, 0, 2, 3, 9], [{ type: 'awarenessQuery' }], false],
    ['cut inside its only message gives none', [0, 2, 3, 9], [], false],
    ['of an unknown sync kind is an error', [0, 7, 0], [], true],
  ])('a frame %s', (_name, bytes, messages, failed) => {
    const decoded = decodeSyncFrame(engine, Uint8Array.from(bytes));
    expect(decoded.messages).toEqual(messages);
    expect(decoded.error !== undefined).toBe(failed);
  });

  // Updates are framed outside the engine: at every width of their length's var uint, the bytes
  // are the engine codec's.
  it.each([0, 1, 127, 128, 300, 16_383, 16_384, 2_097_151, 2_097_152])('an update of %i bytes is framed as the engine frames it', (length) => {
    const update = new Uint8Array(length).map((_, i) => (i * 7) % 256);
    for (const type of ['update', 'syncStep2'] as const) {
      const framed = encodeSyncMessage(engine, { type, update });
      expect(Buffer.compare(framed, encodeThroughEngine(engine, { type, update }))).toBe(0);
      const [message] = decodeSyncFrame(engine, framed).messages;
      expect(message!.type).toBe(type);
      expect(Buffer.compare((message as { update: Uint8Array }).update, update)).toBe(0);
    }
  });

  it('a big payload is handed back as a view of the frame', () => {
    const update = new Uint8Array(300_000).map((_, i) => i % 251);
    const frame = encodeSyncMessage(engine, { type: 'syncStep2', update });
    const [message] = decodeSyncFrame(engine, frame).messages;
    expect(message!.type).toBe('syncStep2');
    const payload = (message as { update: Uint8Array }).update;
    expect(payload.buffer).toBe(frame.buffer);
    expect(Buffer.compare(payload, update)).toBe(0);
  });

  it('state vectors pass between rows and bytes as a document writes them', () => {
    const doc = new Doc(engine, { clientID: big });
    doc.getMap('m').set('k', 'v'.repeat(300));
    const other = new Doc(engine, { clientID: 3 });
    other.applyUpdate(doc.encodeStateAsUpdate());
    other.getMap('m').set('j', 1);
    const bytes = other.encodeStateVector();
    const rows = stateVectorRows(bytes);
    expect(rows.sort((x, y) => x[0] - y[0])).toEqual([
      [3, 1],
      [big, 1],
    ]);
    expect(stateVectorRows(stateVectorBytes(rows))).toEqual(rows);
    // the bytes serve a peer as its own would
    expect(doc.encodeStateAsUpdate(stateVectorBytes(stateVectorRows(doc.encodeStateVector()))).length).toBeLessThan(10);
  });
});
