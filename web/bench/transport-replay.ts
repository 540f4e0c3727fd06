// Typing through a room's transport, measured (not a test): the automerge-paper editing trace
// (../shared/data/editing-traces or PAVLET_TRACES_DIR) replayed through the page's TypeScript API,
// one transaction per recorded one, in three ways:
//   bare       nobody listens for updates;
//   listened   each update copied out to a listener (what any update listener costs);
//   transport  a RoomTransport on a socket that keeps nothing, so that each update is framed
//              exactly as it goes to the host.
// Each way runs `runs` times in turn with the others (the first round, which compiles, is not
// counted); prints one JSON line per way with the median and every run, in milliseconds.
//
//   npx tsx bench/transport-replay.ts [runs]     (in web/, after the engine's build)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { Doc, Presence, createEngine } from '../src/engine/index.ts';
import { RoomTransport, type SocketLike } from '../src/sync/transport.ts';

const here = path.dirname(fileURLToPath(import.meta.url));
const traces = process.env.PAVLET_TRACES_DIR ?? path.resolve(here, '../../../shared/data/editing-traces');
const trace = JSON.parse(zlib.gunzipSync(fs.readFileSync(path.join(traces, 'automerge-paper.json.gz'))).toString()) as {
  endContent: string;
  txns: { patches: [number, number, string][] }[];
};
const runs = Number(process.argv[2] ?? 7);
const engine = await createEngine();

type Way = 'bare' | 'listened' | 'transport';

function replay(way: Way): { ms: number; sentBytes: number } {
  const doc = new Doc(engine, { clientID: 1 });
  const presence = new Presence(doc, { timers: null, initial: null });
  let sentBytes = 0;
  let transport: RoomTransport | null = null;
  if (way === 'transport') {
    let socket: SocketLike | null = null;
    transport = new RoomTransport({
      url: 'ws://bench',
      doc,
      presence,
      createSocket: () =>
        (socket = {
          binaryType: '',
          onopen: null,
          onmessage: null,
          onclose: null,
          onerror: null,
          send: (frame: Uint8Array) => {
            sentBytes += frame.length;
          },
          close() {},
        }),
    });
    socket!.onopen!({});
    sentBytes = 0;
  } else if (way === 'listened') {
    doc.onUpdate((update) => {
      sentBytes += update.length;
    });
  }
  const text = doc.getText('text');
  const start = performance.now();
  for (const txn of trace.txns) {
    doc.transact(() => {
      for (const [pos, del, ins] of txn.patches) {
        if (del > 0) text.delete(pos, del);
        if (ins.length > 0) text.insert(pos, ins);
      }
    });
  }
  const ms = performance.now() - start;
  if (text.toString() !== trace.endContent) throw new Error(`${way}: the replayed text differs from the trace's end`);
  transport?.destroy();
  presence.destroy();
  doc.destroy();
  return { ms, sentBytes };
}

const ways: Way[] = ['bare', 'listened', 'transport'];
const times = new Map<Way, number[]>(ways.map((w) => [w, []]));
const sent = new Map<Way, number>();
for (let round = 0; round <= runs; round++) {
  for (const way of ways) {
    const { ms, sentBytes } = replay(way);
    sent.set(way, sentBytes);
    if (round > 0) times.get(way)!.push(ms);
  }
}
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;
for (const way of ways) {
  const each = times.get(way)!;
  console.log(
    JSON.stringify({
      bench: 'transport-replay',
      way,
      transactions: trace.txns.length,
      runs,
      medianMs: Math.round(median(each)),
      bytes: sent.get(way),
      each: each.map((ms) => Math.round(ms)),
    }),
  );
}
