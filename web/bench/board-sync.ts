// A board's first sync into the page's record store, measured (not a test): a board of N records
// (text notes and labels in turn) and N/3 threads, written through the record store, then its
// whole update handed as the host's sync step 2 frame to the room transport of a new replica with
// a bound record store, as the page's room receives it (the transport on a socket that keeps
// what it is sent). Prints one JSON line per size: the median and every run of the frame's
// handling, in milliseconds (the first run, which compiles, is not counted).
//
//   npx tsx bench/board-sync.ts [runs] [sizes, e.g. 200,3000]     (in web/bench)
import { createPinia } from 'pinia';
import { Doc, Presence, createEngine, encodeSyncMessage } from '../src/engine/index.ts';
import { useCrdtBoard } from '../src/stores/crdtBoard.ts';
import { RoomTransport, type SocketLike } from '../src/sync/transport.ts';

const runs = Number(process.argv[2] ?? 9);
const sizes = (process.argv[3] ?? '200,3000').split(',').map(Number);
const engine = await createEngine();

function boardUpdate(records: number): Uint8Array {
  const source = new Doc(engine, { clientID: 1 });
  const store = useCrdtBoard(createPinia());
  store.bind(source, 'bench');
  store.transact(() => {
    for (let i = 0; i < records; i++) {
      store.createObject({ id: `r${i}`, type: i % 2 ? 'label' : 'text', x: 40 + (i % 20) * 360, y: 40 + Math.floor(i / 20) * 260, content: `Record ${i}` });
    }
    for (let t = 0; t < Math.floor(records / 3); t++) {
      const i = 3 * t;
      store.createConnection({ sourceObjectId: `r${i}`, sourcePinId: `r${i}-pin-top-right`, targetObjectId: `r${i + 1}`, targetPinId: `r${i + 1}-pin-top-left` });
    }
  });
  store.destroy();
  const update = source.encodeStateAsUpdate();
  source.destroy();
  return update;
}

for (const records of sizes) {
  const update = boardUpdate(records);
  const frame = encodeSyncMessage(engine, { type: 'syncStep2', update });
  const each: number[] = [];
  for (let run = 0; run <= runs; run++) {
    const doc = new Doc(engine, { clientID: 10 + run });
    const store = useCrdtBoard(createPinia());
    store.bind(doc, 'bench');
    const presence = new Presence(doc, { timers: null, initial: null });
    let socket: SocketLike | null = null;
    let synced = false;
    const transport = new RoomTransport({
      url: 'ws://bench',
      doc,
      presence,
      events: { synced: (now) => (synced = now) },
      createSocket: () =>
        (socket = { binaryType: '', onopen: null, onmessage: null, onclose: null, onerror: null, send() {}, close() {} }),
    });
    socket!.onopen!({});
    const start = performance.now();
    socket!.onmessage!({ data: frame.buffer.slice(frame.byteOffset, frame.byteOffset + frame.byteLength) });
    const ms = performance.now() - start;
    if (!synced || store.objects.length !== records) throw new Error(`${store.objects.length} of ${records} records read`);
    if (run > 0) each.push(ms);
    transport.destroy();
    store.destroy();
    presence.destroy();
    doc.destroy();
  }
  const sorted = [...each].sort((a, b) => a - b);
  console.log(
    JSON.stringify({
      bench: 'board-sync',
      records,
      threads: Math.floor(records / 3),
      updateBytes: update.length,
      runs,
      medianMs: Math.round(sorted[Math.floor(sorted.length / 2)]! * 10) / 10,
      each: each.map((ms) => Math.round(ms * 10) / 10),
    }),
  );
}
