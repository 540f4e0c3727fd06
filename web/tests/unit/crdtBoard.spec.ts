// The record store over real engine documents: what each operation writes (counted in update
// events and changed keys), the lists it keeps, and undo on one replica and across two.
import { createPinia } from 'pinia';
import { beforeAll, describe, expect, it } from 'vitest';
import { watch } from 'vue';

import { Doc, SharedMap, loadEngine, type Engine, type TransactionInfo } from '@/engine';
import { refreshCaseFileCard } from '@/board/model/caseFileCard';
import { placeRecord } from '@/board/model/place';
import { sidePinId } from '@/board/model/pins';
import { NOT_INITIALIZED, SESSION_NOT_READY, useCrdtBoard } from '@/stores/crdtBoard';
import { useCrdtSession } from '@/stores/crdtSession';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

// One replica of a board with its store, an injected clock, and a record of what it wrote.
class Replica {
  readonly doc: Doc;
  readonly store = useCrdtBoard(createPinia());
  now = 1_000_000;
  updates = 0;
  // The keys each transaction changed, by record or thread id ("objects"/"connections" roots).
  changed: Record<string, string[]>[] = [];

  constructor(client: number, bind = true) {
    this.doc = new Doc(engine, { guid: 'office:o/board:b', clientID: client });
    this.doc.onUpdate(() => this.updates++);
    for (const root of ['objects', 'connections']) {
      this.doc.getMap(root).observeDeep((events) => {
        const keys: Record<string, string[]> = {};
        for (const e of events) {
          const id = e.path.length > 0 ? String(e.path[0]) : root;
          keys[id] = [...(keys[id] ?? []), ...e.keys.keys()].sort();
        }
        this.changed.push(keys);
      });
    }
    if (bind) this.store.bind(this.doc, 'b', { now: () => this.now });
  }

  link(peer: Replica): void {
    this.doc.onUpdate((u, origin) => origin !== 'wire' && peer.doc.applyUpdate(u, 'wire'));
    peer.doc.onUpdate((u, origin) => origin !== 'wire' && this.doc.applyUpdate(u, 'wire'));
    peer.doc.applyUpdate(this.doc.encodeStateAsUpdate(), 'wire');
    this.doc.applyUpdate(peer.doc.encodeStateAsUpdate(), 'wire');
  }

  stored(id: string): Record<string, unknown> {
    return (this.doc.getMap('objects').get(id) as SharedMap).toJSON();
  }
  // What the next action writes: update events and changed keys.
  writes(action: () => void): { updates: number; keys: Record<string, string[]>[] } {
    const before = this.updates;
    const from = this.changed.length;
    action();
    return { updates: this.updates - before, keys: this.changed.slice(from) };
  }
}

describe('binding', () => {
  it('refuses every write before it is bound, and a session without a ready board', () => {
    const r = new Replica(1, false);
    for (const call of [
      () => r.store.createObject({ type: 'text' }),
      () => r.store.updateObject('a', { x: 1 }),
      () => r.store.deleteObject('a'),
      () => r.store.createConnection({ sourceObjectId: 'a', sourcePinId: '', targetObjectId: 'b', targetPinId: '' }),
      () => r.store.getNoteFragment('a'),
      () => r.store.transact(() => 1),
      () => r.store.undo(),
    ]) {
      expect(call).toThrow(NOT_INITIALIZED);
    }
    expect(() => r.store.initialize({ doc: null, boardId: 'b' })).toThrow(SESSION_NOT_READY);
    expect(() => r.store.initialize({ doc: r.doc, boardId: null })).toThrow(SESSION_NOT_READY);
    r.store.initialize({ doc: r.doc, boardId: 'b', isReady: true });
    expect(r.store.boardId).toBe('b');
  });

  it('binds to the board room of "crdtSession", once per board', async () => {
    const pinia = createPinia();
    const store = useCrdtBoard(pinia);
    const session = useCrdtSession(pinia);
    expect(() => store.initialize()).toThrow(SESSION_NOT_READY);
    await session.initialize('case1', { userId: 'u1', userName: 'Ada', color: '#112233' });
    store.initialize();
    expect([store.boardId, store.doc]).toEqual(['case1', session.doc]);
    const id = store.createObject({ type: 'label' });
    store.initialize();
    expect(store.objectsById.has(id)).toBe(true);
    expect((session.doc!.getMap('objects').get(id) as SharedMap).get('type')).toBe('label');
    session.destroy();
  });

  it('reads what the document held before binding, and empties everything when destroyed', () => {
    const r = new Replica(1);
    r.store.createObject({ id: 'a', type: 'label', content: 'hi' });
    const other = useCrdtBoard(createPinia());
    other.bind(r.doc, 'b');
    expect(other.objectsById.get('a')).toMatchObject({ type: 'label', content: 'hi' });
    expect(other.zOrder).toEqual(['a']);
    other.destroy();
    expect([other.objects, other.connections, other.zOrder, other.objectsById.size, other.doc]).toEqual([[], [], [], 0, null]);
    r.store.createObject({ id: 'b', type: 'label' });
    expect(other.objects).toEqual([]);
  });
});

describe('writing records', () => {
  it('creates a record in one transaction, appending its id to zOrder only once', () => {
    const r = new Replica(1);
    r.doc.getArray('zOrder').push(['pre']);
    const w = r.writes(() => r.store.createObject({ id: 'pre', type: 'poll', x: 5, heading: 'Lunch?' }));
    expect(w.updates).toBe(1);
    expect(r.store.zOrder).toEqual(['pre']);
    expect(r.stored('pre')).toMatchObject({ type: 'poll', x: 5, zIndex: 1, heading: 'Lunch?', votes: {}, createdAt: 1_000_000 });
    const id = r.store.createObject({ type: 'text' });
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(r.store.zOrder).toEqual(['pre', id]);
  });

  it.each([
    ['an unchanged patch', { type: 'label', content: 'a' }, { content: 'a', x: 0 }, {}],
    ['a text note patched to a label', { type: 'text' }, { type: 'label' }, {}],
    ['a document with a new file name', { type: 'document', fileName: 'a.pdf' }, { fileName: 'b.pdf' }, {}],
    ['a poll with votes patched with options and heading', { type: 'poll', options: ['x', 'y'] }, { options: ['z'], heading: 'Q' }, { r: ['heading', 'updatedAt'] }],
    ['a NaN, an infinity and undefined', { type: 'label' }, { x: NaN, y: -Infinity, width: undefined }, {}],
  ])('%s writes %#', (_, seed, changes, expected) => {
    const r = new Replica(1);
    r.store.createObject({ id: 'r', ...seed } as never);
    if (seed.type === 'poll') r.store.recordPatcher('r').setEntry('votes', 'u1', { clientId: 'u1', selectedOptions: [1] });
    const w = r.writes(() => r.store.updateObject('r', changes));
    expect(w.updates).toBe(Object.keys(expected).length > 0 ? 1 : 0);
    expect(Object.assign({}, ...w.keys)).toEqual(expected);
  });

  it('writes a gesture over many records in one transaction against the read records, skipping missing ids', () => {
    const r = new Replica(1);
    const a = r.store.createObject({ type: 'label', x: 1 });
    const b = r.store.createObject({ type: 'label', x: 2 });
    r.now += 1000;
    const w = r.writes(() =>
      r.store.updateObjects([
        [a, { x: 11 }],
        ['gone', { x: 5 }],
        [b, { x: 2, y: 30, updatedAt: new Date(0) }],
      ]),
    );
    expect(w.updates).toBe(1);
    expect(w.keys).toEqual([{ [a]: ['updatedAt', 'x'], [b]: ['updatedAt', 'y'] }]);
    expect(r.store.objectsById.get(b)).toMatchObject({ x: 2, y: 30, updatedAt: new Date(1_001_000) });
  });

  it('sets one sub-entry key at a time with the owner\'s updatedAt', () => {
    const r = new Replica(1);
    r.store.createObject({ id: 't', type: 'todo', items: { i1: { text: 'milk', done: false, createdAt: 1 }, i2: { text: 'eggs', done: false, createdAt: 2 } } });
    expect(r.store.objectsById.get('t')!.items).toEqual({
      i1: { id: 'i1', text: 'milk', done: false, createdAt: 1 },
      i2: { id: 'i2', text: 'eggs', done: false, createdAt: 2 },
    });
    const patcher = r.store.recordPatcher('t');
    let w = r.writes(() => patcher.setEntry('items', 'i1', null));
    expect(w.keys).toEqual([{ t: ['item:i1', 'updatedAt'] }]);
    expect(r.stored('t')['item:i1']).toBeNull();
    w = r.writes(() => patcher.setEntry('items', 'i2', { text: 'eggs', done: true, createdAt: 2, checkedBy: 'Ann' }));
    expect(w.keys).toEqual([{ t: ['item:i2', 'updatedAt'] }]);
    expect(r.stored('t')['item:i2']).toEqual({ id: 'i2', text: 'eggs', done: true, createdAt: 2, checkedBy: 'Ann' });
  });

  it('reads a record of an unknown kind as a text note and never rewrites its type', () => {
    const r = new Replica(1);
    const peer = new Replica(2, false);
    peer.doc.transact(() => {
      const m = peer.doc.getMap('objects').setMap('s');
      m.set('type', 'sticky');
      m.set('x', 40);
      m.set('width', 333);
    });
    r.doc.applyUpdate(peer.doc.encodeStateAsUpdate(), 'wire');
    expect(r.store.objectsById.get('s')).toMatchObject({ type: 'text', x: 40, width: 333, height: 150, fontSize: 19 });
    r.store.updateObject('s', { x: 60, fontSize: 22 });
    expect(r.stored('s')).toMatchObject({ type: 'sticky', x: 60, fontSize: 22 });
  });
});

describe('deleting and threads', () => {
  function board() {
    const r = new Replica(1);
    for (const id of ['a', 'b', 'c', 'd']) r.store.createObject({ id, type: 'label' });
    r.store.createConnection({ id: 't1', sourceObjectId: 'b', sourcePinId: 'b-pin-top-left', targetObjectId: 'a', targetPinId: 'a-pin-top-right' });
    r.store.createConnection({ id: 't2', sourceObjectId: 'c', sourcePinId: 'c-pin-top-left', targetObjectId: 'b', targetPinId: 'b-pin-top-right', style: 'twine' });
    r.store.createConnection({ id: 't3', sourceObjectId: 'b', sourcePinId: 'b-pin-top-right', targetObjectId: 'd', targetPinId: 'd-pin-top-left' });
    r.store.createConnection({ id: 't4', sourceObjectId: 'c', sourcePinId: 'c-pin-top-left', targetObjectId: 'd', targetPinId: 'd-pin-top-left' });
    r.store.stopCapturing();
    return r;
  }

  it('deletes a record with its three threads in one transaction; one undo brings all back at the same place', () => {
    const r = board();
    const note = r.store.getNoteFragment('b');
    r.doc.transact(() => note.insertElement(0, 'paragraph').insertText(0).insert(0, 'kept'));
    const w = r.writes(() => r.store.deleteObject('b'));
    expect(w.updates).toBe(1);
    expect(r.store.connections.map((t) => t.id)).toEqual(['t4']);
    expect(r.store.zOrder).toEqual(['a', 'c', 'd']);
    expect(r.store.getNoteFragment('b').toString()).toContain('kept');
    expect(r.store.undo()).toBe(true);
    expect(r.store.zOrder).toEqual(['a', 'b', 'c', 'd']);
    expect(r.store.connectionsById.get('t2')).toMatchObject({ sourceObjectId: 'c', targetObjectId: 'b', style: 'twine' });
    expect(new Set(r.store.connections.map((t) => t.id))).toEqual(new Set(['t1', 't2', 't3', 't4']));
  });

  it('takes only the first occurrence of a doubled id out of zOrder', () => {
    const r = board();
    r.doc.getArray('zOrder').push(['a']);
    r.store.deleteObject('a');
    expect(r.store.zOrder).toEqual(['b', 'c', 'd', 'a']);
    expect(r.store.orderedObjects.map((o) => o.id)).toEqual(['b', 'c', 'd']);
  });

  it('deletes the threads rewired earlier in the same transaction as they are now', () => {
    const r = board();
    r.store.transact(() => {
      r.store.updateConnection('t1', { sourceObjectId: 'c', sourcePinId: 'c-pin-top-right' });
      r.store.deleteObjects(['b']);
    });
    expect(r.store.connections.map((t) => t.id).sort()).toEqual(['t1', 't4']);
  });

  it('pulls a map pin with the threads tied to it in one undo step', () => {
    const r = new Replica(1);
    r.store.createObject({ id: 'm', type: 'pinMap', pins: { p1: { x: 0.5, y: 0.5, color: '#c5d4be', createdAt: 1 }, p2: { x: 0.1, y: 0.1, createdAt: 2 } } });
    r.store.createObject({ id: 'n', type: 'label' });
    r.store.createConnection({ id: 't1', sourceObjectId: 'm', sourcePinId: 'p1', targetObjectId: 'n', targetPinId: 'n-pin-top-left' });
    r.store.createConnection({ id: 't2', sourceObjectId: 'n', sourcePinId: 'n-pin-top-right', targetObjectId: 'm', targetPinId: 'p1' });
    r.store.createConnection({ id: 't3', sourceObjectId: 'n', sourcePinId: 'n-pin-top-right', targetObjectId: 'm', targetPinId: 'p2' });
    r.store.stopCapturing();
    r.store.deleteMapPin('n', 'n-pin-top-right');
    expect(r.store.connections).toHaveLength(3);
    const w = r.writes(() => r.store.deleteMapPin('m', 'p1'));
    expect(w.updates).toBe(1);
    expect(Object.keys(r.store.objectsById.get('m')!.pins!)).toEqual(['p2']);
    expect(r.stored('m')['pin:p1']).toBeNull();
    expect(r.store.connections.map((t) => t.id)).toEqual(['t3']);
    r.store.undo();
    expect(Object.keys(r.store.objectsById.get('m')!.pins!).sort()).toEqual(['p1', 'p2']);
    expect(r.store.connections).toHaveLength(3);
  });

  it('writes every given key of a thread, changed or not, and nothing for a missing thread', () => {
    const r = board();
    r.now += 5;
    const w = r.writes(() => r.store.updateConnection('t2', { style: 'twine', id: 'x', createdAt: 1, targetPinId: undefined, sourcePinId: NaN }));
    expect(w.keys).toEqual([{ t2: ['style', 'updatedAt'] }]);
    expect(r.store.connectionsById.get('t2')!.updatedAt.getTime()).toBe(r.now);
    expect(r.writes(() => r.store.updateConnection('gone', { style: 'red' })).updates).toBe(0);
    expect(r.writes(() => r.store.deleteConnection('gone')).updates).toBe(0);
  });
});

describe('stacking', () => {
  it('brings a record to the front outside the undo steps, and writes nothing for the last id', () => {
    const r = new Replica(1);
    for (const id of ['a', 'b', 'c']) r.store.createObject({ id, type: 'label' });
    r.store.stopCapturing();
    r.store.updateObject('a', { x: 50 });
    expect(r.writes(() => r.store.bringObjectToFront('c')).updates).toBe(0);
    expect(r.writes(() => r.store.bringObjectToFront('nobody')).updates).toBe(0);
    r.store.bringObjectToFront('a');
    expect(r.store.zOrder).toEqual(['b', 'c', 'a']);
    r.store.undo();
    expect(r.store.objectsById.get('a')!.x).toBe(0);
    expect(r.store.zOrder).toEqual(['b', 'c', 'a']);
  });

  it('keeps zOrder and zIndex right through many writes in one transaction', () => {
    const r = new Replica(1);
    r.store.createObject({ id: 'x', type: 'label' });
    r.store.transact(() => {
      for (const id of ['a', 'b', 'c']) r.store.createObject({ id, type: 'label' });
      r.store.deleteObject('b');
      r.store.createObject({ id: 'b', type: 'label' });
      r.store.createObject({ id: 'a', type: 'label' });
      r.store.bringObjectToFront('x');
    });
    expect(r.store.zOrder).toEqual(['a', 'c', 'b', 'x']);
    expect(['a', 'b', 'c'].map((id) => r.store.objectsById.get(id)!.zIndex)).toEqual([4, 3, 3]);
  });

  it('orders pin maps first whatever their zIndex when zOrder is empty', () => {
    const r = new Replica(1);
    r.store.createObject({ id: 'm', type: 'pinMap', zIndex: 5 });
    r.store.createObject({ id: 'x', type: 'label', zIndex: 2 });
    r.store.createObject({ id: 'y', type: 'label', zIndex: 0 });
    r.store.createObject({ id: 'z', type: 'label', zIndex: 1 });
    r.doc.getArray('zOrder').delete(0, 4);
    expect(r.store.orderedObjects.map((o) => o.id)).toEqual(['m', 'y', 'z', 'x']);
  });
});

describe('keeping the lists', () => {
  it('calls onObjectAdd for local and remote additions once per key, and not for a remote change', () => {
    const r = new Replica(1);
    const peer = new Replica(2);
    r.link(peer);
    const heard: [string, TransactionInfo][] = [];
    const stop = r.store.onObjectAdd((id, t) => heard.push([id, t]));
    peer.store.transact(() => {
      peer.store.createObject({ id: 'p1', type: 'label' });
      peer.store.createObject({ id: 'p2', type: 'label' });
    });
    peer.store.updateObject('p1', { x: 99 });
    r.store.createObject({ id: 'mine', type: 'text' });
    expect(heard.map(([id, t]) => [id, t.local])).toEqual([
      ['p1', false],
      ['p2', false],
      ['mine', true],
    ]);
    expect(r.store.objectsById.get('p1')!.x).toBe(99);
    stop();
    peer.store.createObject({ id: 'p3', type: 'label' });
    expect(heard).toHaveLength(3);
  });

  it('rebuilds the lists once per transaction and reads records as plain values', () => {
    const r = new Replica(1);
    let published = 0;
    watch(() => r.store.objects, () => published++, { flush: 'sync' });
    r.store.transact(() => {
      r.store.createObject({ id: 'a', type: 'label' });
      r.store.createObject({ id: 'b', type: 'event', date: '2025-02-30', eventType: 'work' });
      r.store.updateObject('a', { x: 3 });
    });
    expect(published).toBe(1);
    expect(r.store.objects.map((o) => o.id)).toEqual(['a', 'b']);
    const b = r.store.objectsById.get('b')!;
    expect(b).toMatchObject({ date: '', eventType: 'workshop', createdAt: new Date(1_000_000) });
    expect(structuredClone(b)).toEqual(b);
  });
});

describe('the case-file card', () => {
  it('is created when missing, then only put right, outside the undo steps', () => {
    const r = new Replica(1);
    const folder = { id: 'case1', name: 'Harbour', color: '#c8d4c0' };
    r.store.createObject({ id: 'n', type: 'label' });
    r.store.stopCapturing();
    refreshCaseFileCard(r.store, folder);
    expect(r.store.objectsById.get('folder-case1')).toMatchObject({ type: 'folder', x: 120, y: 360, width: 280, height: 190, name: 'Harbour' });
    expect(r.writes(() => refreshCaseFileCard(r.store, folder)).updates).toBe(0);
    r.store.updateObject('folder-case1', { x: 400 });
    r.store.stopCapturing();
    const w = r.writes(() => refreshCaseFileCard(r.store, { ...folder, name: 'Docks' }));
    expect(w.keys).toEqual([{ 'folder-case1': ['name', 'updatedAt', 'x'] }]);
    expect(r.store.undo()).toBe(true);
    expect(r.store.objectsById.get('folder-case1')).toMatchObject({ x: 120, name: 'Docks' });
    r.store.undo();
    expect(r.store.objectsById.has('n')).toBe(false);
    expect(r.store.objectsById.has('folder-case1')).toBe(true);
  });
});

describe('placing', () => {
  it.each([
    ['signup', 0],
    ['video', 0],
    ['label', 'jitter'],
  ] as const)('places a %s with rotation %s', (type, rotation) => {
    const r = new Replica(1);
    const id = placeRecord(r.store, { type, x: 40, y: 60, id: 'abc' });
    const record = r.store.objectsById.get(id)!;
    expect(record).toMatchObject({ x: 40, y: 60, rotation: rotation === 'jitter' ? -0.51 : 0 });
  });

  it('takes the pick\'s values and ties a pending thread to the new record\'s pin nearest the source', () => {
    const r = new Replica(1);
    r.store.createObject({ id: 'src', type: 'label', x: 1000, y: 0 });
    const id = placeRecord(
      r.store,
      { type: 'contactCard', x: 0, y: 0, card: { id: 'k1', name: 'Ann', role: 'Chair', photoPath: '/media/index/images/p' } },
      { sourceObjectId: 'src', sourcePinId: 'src-pin-top-left', style: 'chalk' },
    );
    expect(r.store.objectsById.get(id)).toMatchObject({ contactId: 'k1', name: 'Ann', role: 'Chair', photoPath: '/media/index/images/p', width: 150 });
    expect(r.store.connections.map(({ sourceObjectId, sourcePinId, targetObjectId, targetPinId, style }) => ({ sourceObjectId, sourcePinId, targetObjectId, targetPinId, style }))).toEqual([
      { sourceObjectId: 'src', sourcePinId: 'src-pin-top-left', targetObjectId: id, targetPinId: sidePinId(id, 'left'), style: 'chalk' },
    ]);
    const far = placeRecord(r.store, { type: 'label', x: 2000, y: 0 }, { sourceObjectId: 'src', sourcePinId: 'unknown' });
    expect(r.store.connections.find((t) => t.targetObjectId === far)!.targetPinId).toBe(sidePinId(far, 'left'));
    const orphan = placeRecord(r.store, { type: 'label', x: 0, y: 0 }, { sourceObjectId: 'gone', sourcePinId: 'gone-pin-top-left' });
    expect(r.store.connections.some((t) => t.targetObjectId === orphan)).toBe(false);
  });

  it('a pin map placed at the end of a thread is placed alone: its threads end at its own pins, and it has none yet', () => {
    const r = new Replica(1);
    r.store.createObject({ id: 'src', type: 'label', x: 1000, y: 0 });
    const id = placeRecord(
      r.store,
      { type: 'pinMap', x: 0, y: 0, content: '/media/folders/f1/images/m1', file: { fileName: 'map.png', mime: 'image/png', size: 10 } },
      { sourceObjectId: 'src', sourcePinId: 'src-pin-top-left', style: 'red' },
    );
    expect(r.store.objectsById.get(id)).toMatchObject({ type: 'pinMap', filePath: '/media/folders/f1/images/m1' });
    expect(r.store.connections).toEqual([]);
  });
});

describe('undo', () => {
  it('joins changes 400 ms apart and splits those 600 ms apart', () => {
    const r = new Replica(1);
    r.store.createObject({ id: 'a', type: 'label' });
    r.store.stopCapturing();
    for (const [dt, x] of [
      [0, 1],
      [400, 2],
      [600, 3],
      [400, 4],
    ]) {
      r.now += dt!;
      r.store.updateObject('a', { x });
    }
    r.store.undo();
    expect(r.store.objectsById.get('a')!.x).toBe(2);
    r.store.undo();
    expect(r.store.objectsById.get('a')!.x).toBe(0);
    r.store.redo();
    expect(r.store.objectsById.get('a')!.x).toBe(2);
  });

  it('sends undo to the peer and never undoes a peer\'s change or an untracked write', () => {
    const r = new Replica(1);
    const peer = new Replica(2);
    r.link(peer);
    r.store.createObject({ id: 'a', type: 'image', x: 10 });
    r.store.stopCapturing();
    r.now += 1000;
    r.store.updateObject('a', { x: 20 });
    peer.store.updateObject('a', { y: 70 });
    r.store.untracked(() => r.store.updateObject('a', { originalWidth: 1600, originalHeight: 1200, aspectRatio: 4 / 3 }));
    peer.store.createObject({ id: 'p', type: 'label' });
    expect(r.store.undo()).toBe(true);
    for (const side of [r, peer]) expect(side.store.objectsById.get('a')).toMatchObject({ x: 10, y: 70, originalWidth: 1600 });
    expect(peer.store.objectsById.has('p')).toBe(true);
    r.store.undo();
    expect(peer.store.objectsById.has('a')).toBe(false);
    expect(peer.store.undo()).toBe(true);
    expect([...r.store.objectsById.keys()]).toEqual([]);
    r.store.redo();
    expect(peer.store.objectsById.get('a')).toMatchObject({ x: 10 });
  });

  it('undoes and redoes a filing-like step as one step between two stopCapturing calls', () => {
    const r = new Replica(1);
    for (const id of ['stay', 'm1', 'm2']) r.store.createObject({ id, type: 'label', x: id === 'stay' ? 0 : 400 });
    r.store.createConnection({ id: 'in', sourceObjectId: 'm1', sourcePinId: 'm1-pin-top-right', targetObjectId: 'm2', targetPinId: 'm2-pin-top-left' });
    r.store.createConnection({ id: 'cross', sourceObjectId: 'stay', sourcePinId: 'stay-pin-top-right', targetObjectId: 'm1', targetPinId: 'm1-pin-top-left' });
    r.now += 100;
    r.store.stopCapturing();
    r.store.transact(() => {
      const link = placeRecord(r.store, { id: 'link', type: 'folderLink', x: 400, y: 0, caseFile: { id: 'newcase123', name: 'New', color: '#dcc4c4' } });
      r.store.updateConnection('cross', { targetObjectId: link, targetPinId: sidePinId(link, 'left') });
      r.store.deleteObjects(['m1', 'm2']);
    });
    r.store.stopCapturing();
    r.now += 100;
    r.store.updateObject('stay', { x: 5 });
    const filed = { objects: ['stay', 'link'], threads: ['cross'] };
    const state = () => ({ objects: [...r.store.objectsById.keys()], threads: r.store.connections.map((t) => t.id) });
    expect(state()).toEqual(filed);
    r.store.undo();
    expect(r.store.objectsById.get('stay')!.x).toBe(0);
    expect(state()).toEqual(filed);
    r.store.undo();
    expect(state().objects.sort()).toEqual(['m1', 'm2', 'stay']);
    expect(r.store.connectionsById.get('cross')).toMatchObject({ targetObjectId: 'm1' });
    expect(r.store.zOrder).toEqual(['stay', 'm1', 'm2']);
    r.store.redo();
    expect(state()).toEqual(filed);
    expect(r.store.objectsById.get('link')).toMatchObject({ type: 'folderLink', folderId: 'newcase123', rotation: 0 });
  });
});
