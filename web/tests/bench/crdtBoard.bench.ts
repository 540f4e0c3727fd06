// The record store measured (npm run bench:store in web/; not a test): binding it to boards of
// 1,000 and 3,000 records, the observer cost of one remote patch on a 3,000-record board, and a
// 50-record gesture with its undo.
import { createPinia } from 'pinia';
import { bench, describe } from 'vitest';

import { Doc, loadEngine, type SharedMap } from '@/engine';
import { RECORD_KINDS } from '@/board/model/schema';
import { useCrdtBoard } from '@/stores/crdtBoard';

const engine = await loadEngine();

// A board of n records of every kind, each with a few sub-entries where the kind has them,
// and a thread for every tenth record.
function boardOf(n: number): Doc {
  const doc = new Doc(engine, { clientID: 1 });
  const store = useCrdtBoard(createPinia());
  store.bind(doc, 'b');
  store.transact(() => {
    for (let i = 0; i < n; i++) {
      const type = RECORD_KINDS[i % RECORD_KINDS.length]!;
      store.createObject({
        id: `r${i}`,
        type,
        x: (i % 50) * 40,
        y: Math.floor(i / 50) * 40,
        heading: `Record ${i}`,
        items: { a: { text: 'one', done: false, createdAt: i }, b: { text: 'two', done: true, createdAt: i } },
        pins: { p: { x: 0.5, y: 0.5, color: '#c5d4be', createdAt: i } },
      });
      if (i % 10 === 9) store.createConnection({ sourceObjectId: `r${i - 1}`, sourcePinId: '', targetObjectId: `r${i}`, targetPinId: '' });
    }
  });
  store.destroy();
  return doc;
}

const boards = new Map([1000, 3000].map((n) => [n, boardOf(n)]));

describe('binding the store', () => {
  for (const [n, doc] of boards) {
    bench(`${n} records`, () => {
      const store = useCrdtBoard(createPinia());
      store.bind(doc, 'b');
      store.destroy();
    });
  }
});

describe('one remote patch on a 3,000-record board', () => {
  const local = new Doc(engine, { clientID: 2 });
  local.applyUpdate(boards.get(3000)!.encodeStateAsUpdate());
  const store = useCrdtBoard(createPinia());
  store.bind(local, 'b');
  const peer = new Doc(engine, { clientID: 3 });
  peer.applyUpdate(local.encodeStateAsUpdate());
  const record = peer.getMap('objects').get('r1500') as SharedMap;
  let x = 0;
  bench('apply and re-read', () => {
    let update: Uint8Array | null = null;
    const stop = peer.onUpdate((u) => (update = u));
    peer.transact(() => record.set('x', ++x));
    stop();
    local.applyUpdate(update!, 'wire');
  });
});

describe('a 50-record gesture', () => {
  const doc = new Doc(engine, { clientID: 4 });
  doc.applyUpdate(boards.get(1000)!.encodeStateAsUpdate());
  const store = useCrdtBoard(createPinia());
  let now = 0;
  store.bind(doc, 'b', { now: () => (now += 1000) });
  let dx = 0;
  bench('updateObjects, then undo', () => {
    dx += 1;
    store.updateObjects(Array.from({ length: 50 }, (_, i) => [`r${i * 20}`, { x: dx, y: dx }] as const));
    store.undo();
  });
});
