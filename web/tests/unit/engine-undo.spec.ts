// Undo as the record store and the note editor use it: the store's transactions carry its own
// origin and the manager covers "objects", "connections" and "zOrder"; moves to the front carry
// "z-order" and are not undone; a peer's changes are never undone; the note editor's manager
// covers one note's fragment.
import { beforeAll, describe, expect, it } from 'vitest';

import { Doc, UndoManager, loadEngine, type Engine, type SharedMap, type UndoEvent, type XmlElement, type XmlText } from '@/engine';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

const STORE = { origin: 'the record store' };

// A board replica with the store's operations, and a peer it exchanges updates with.
class Board {
  readonly doc: Doc;
  readonly undo: UndoManager;
  now = 1000;

  constructor(client: number) {
    this.doc = new Doc(engine, { guid: 'office:o/board:b', clientID: client });
    this.undo = new UndoManager([this.objects, this.connections, this.zOrder], {
      trackedOrigins: [STORE],
      now: () => this.now,
    });
  }
  get objects() {
    return this.doc.getMap('objects');
  }
  get connections() {
    return this.doc.getMap('connections');
  }
  get zOrder() {
    return this.doc.getArray('zOrder');
  }
  link(peer: Board): void {
    this.doc.onUpdate((u, origin) => origin !== 'wire' && peer.doc.applyUpdate(u, 'wire'));
    peer.doc.onUpdate((u, origin) => origin !== 'wire' && this.doc.applyUpdate(u, 'wire'));
  }
  create(id: string, origin: unknown = STORE): void {
    this.doc.transact(() => {
      const r = this.objects.setMap(id);
      r.set('type', 'todo');
      r.set('x', 10);
      r.set('item:1', { id: '1', text: 'milk' });
      r.setMap('style').set('tint', '#fff');
      this.zOrder.push([id]);
    }, origin);
  }
  tie(id: string, from: string, to: string): void {
    this.doc.transact(() => {
      const t = this.connections.setMap(id);
      t.set('sourceObjectId', from);
      t.set('targetObjectId', to);
    }, STORE);
  }
  delete(id: string): void {
    this.doc.transact(() => {
      for (const [key, t] of this.connections.entries()) {
        const thread = (t as SharedMap).toJSON();
        if (thread.sourceObjectId === id || thread.targetObjectId === id) this.connections.delete(key);
      }
      this.objects.delete(id);
      const at = this.zOrder.toJSON().indexOf(id);
      if (at >= 0) this.zOrder.delete(at);
    }, STORE);
  }
  toFront(id: string): void {
    const order = this.zOrder.toJSON();
    const at = order.indexOf(id);
    if (at < 0 || at === order.length - 1) return;
    this.doc.transact(() => {
      this.zOrder.delete(at);
      this.zOrder.push([id]);
    }, 'z-order');
  }
  view() {
    return { objects: this.objects.toJSON(), connections: this.connections.toJSON(), zOrder: this.zOrder.toJSON() };
  }
}

describe('undo of the record store', () => {
  it('brings back a record with its three threads and its place in one undo', () => {
    const board = new Board(1);
    for (const id of ['a', 'r', 'c']) board.create(id);
    board.tie('t1', 'a', 'r');
    board.tie('t2', 'r', 'c');
    board.tie('t3', 'c', 'r');
    board.tie('t4', 'a', 'c');
    board.now += 1000;
    board.undo.stopCapturing();
    const before = board.view();
    board.delete('r');
    expect(Object.keys(board.connections.toJSON())).toEqual(['t4']);
    expect(board.undo.undo()).toBe(true);
    expect(board.view()).toEqual(before);
    expect(board.undo.redo()).toBe(true);
    expect(board.objects.has('r')).toBe(false);
    expect(board.zOrder.toJSON()).toEqual(['a', 'c']);
  });

  it('leaves a move to the front and a peer\'s change as they are', () => {
    const board = new Board(1);
    const peer = new Board(2);
    board.link(peer);
    for (const id of ['a', 'b']) board.create(id);
    board.now += 1000;
    board.undo.stopCapturing();
    board.doc.transact(() => (board.objects.get('a') as SharedMap).set('x', 50), STORE);
    board.toFront('a');
    (peer.objects.get('b') as SharedMap).set('x', 77);
    expect(board.undo.undo()).toBe(true);
    for (const view of [board.view(), peer.view()]) {
      expect(view.objects.a).toMatchObject({ x: 10 });
      expect(view.objects.b).toMatchObject({ x: 77 });
      expect(view.zOrder).toEqual(['b', 'a']);
    }
    // The move to the front is no step of its own: nothing is left to undo but the creations.
    expect(board.undo.undo()).toBe(true);
    expect(board.objects.size).toBe(0);
  });

  it('keeps the value a peer set after the step', () => {
    const board = new Board(1);
    const peer = new Board(2);
    board.link(peer);
    board.create('a', 'setup');
    board.doc.transact(() => (board.objects.get('a') as SharedMap).set('x', 50), STORE);
    (peer.objects.get('a') as SharedMap).set('x', 99);
    // The only step can change nothing any more: it goes, and undo says nothing changed.
    expect(board.undo.undo()).toBe(false);
    expect(board.undo.canUndo()).toBe(false);
    expect((board.objects.get('a') as SharedMap).get('x')).toBe(99);
  });

  it('joins changes less than the timeout apart, and is told of every step', () => {
    const board = new Board(1);
    const events: UndoEvent[] = [];
    board.undo.on((e) => {
      events.push(e);
      if (e.kind === 'added') board.undo.setMeta(e.step, { selection: [e.step] });
    });
    board.create('a');
    board.now += 400;
    board.create('b');  // joins
    board.now += 600;
    board.create('c');  // a step of its own
    expect(events.map((e) => [e.kind, e.stack])).toEqual([
      ['added', 'undo'],
      ['added', 'undo'],
    ]);
    expect(board.undo.undo()).toBe(true);
    expect(board.objects.keys().sort()).toEqual(['a', 'b']);
    expect(events.at(-1)).toEqual({ kind: 'undone', stack: 'undo', step: events[1]!.step, meta: { selection: [events[1]!.step] } });
    expect(board.undo.undo()).toBe(true);
    expect(board.objects.size).toBe(0);
    expect(board.undo.canUndo()).toBe(false);
    expect(board.undo.redo()).toBe(true);
    expect(events.at(-1)!.kind).toBe('redone');
    // A new step clears what could be redone.
    board.create('d');
    expect(board.undo.canRedo()).toBe(false);
  });

  it('is the origin of its own transactions, which reach the peers', () => {
    const board = new Board(1);
    const peer = new Board(2);
    board.link(peer);
    board.create('a');
    const origins: unknown[] = [];
    board.doc.onUpdate((_u, origin, local) => origins.push([origin, local]));
    board.undo.undo();
    expect(origins).toEqual([[board.undo, true]]);
    expect(peer.objects.size).toBe(0);
  });

  it('undoes the deletion of a thousand records in one step', () => {
    const board = new Board(1);
    board.doc.transact(() => {
      for (let i = 0; i < 1000; i++) {
        const r = board.objects.setMap(`r${i}`);
        r.set('type', 'label');
        r.set('content', `record ${i}`);
        board.zOrder.push([`r${i}`]);
      }
    });
    const before = board.view();
    board.doc.transact(() => {
      for (let i = 0; i < 1000; i++) board.objects.delete(`r${i}`);
      board.zOrder.delete(0, 1000);
    }, STORE);
    expect(board.objects.size).toBe(0);
    expect(board.undo.undo()).toBe(true);
    expect(board.view()).toEqual(before);
  });
});

describe('undo of a note', () => {
  it('takes back the own typing while a peer\'s typing stays', () => {
    const mine = new Doc(engine, { clientID: 1 });
    const theirs = new Doc(engine, { clientID: 2 });
    mine.onUpdate((u, o) => o !== 'wire' && theirs.applyUpdate(u, 'wire'));
    theirs.onUpdate((u, o) => o !== 'wire' && mine.applyUpdate(u, 'wire'));
    const editor = {};
    const note = mine.getXmlFragment('note:r1');
    const undo = new UndoManager(note, { trackedOrigins: [editor] });
    const run = mine.transact(() => note.insertElement(0, 'paragraph').insertText(0), 'setup')!;
    mine.transact(() => run.insert(0, 'Hello'), editor);
    undo.stopCapturing();
    const theirRun = (theirs.getXmlFragment('note:r1').get(0) as XmlElement).get(0) as XmlText;
    theirs.transact(() => theirRun.insert(5, ' world'));
    mine.transact(() => run.insert(11, '!'), editor);
    expect(run.toString()).toBe('Hello world!');
    expect(undo.undo()).toBe(true);
    expect(run.toString()).toBe('Hello world');
    expect(undo.undo()).toBe(true);
    expect(run.toString()).toBe(' world');
    expect(theirs.getXmlFragment('note:r1').toString()).toBe('<paragraph> world</paragraph>');
    expect(undo.redo()).toBe(true);
    expect(run.toString()).toBe('Hello world');
  });

  it('lets the editor put the caret back from the step\'s relative positions', () => {
    const doc = new Doc(engine, { clientID: 1 });
    const note = doc.getXmlFragment('note:r1');
    const run = note.insertElement(0, 'paragraph').insertText(0);
    run.insert(0, 'abcdef');
    const undo = new UndoManager(note);
    // The editor keeps its caret as a relative position, taken whenever the caret moves, and
    // puts the one from before a change into the change's step.
    let caret = 3;
    let kept = doc.relativePosition(run, caret, -1);
    undo.on((e) => {
      if (e.kind === 'added') undo.setMeta(e.step, { caret: kept });
      if (e.kind === 'undone') caret = doc.resolvePosition((e.meta as { caret: unknown }).caret)!.index;
    });
    run.delete(1, 2);  // "adef": the caret stood after "c"
    caret = 1;
    kept = doc.relativePosition(run, caret, -1);
    expect(undo.undo()).toBe(true);
    expect(run.toString()).toBe('abcdef');
    expect(caret).toBe(3);
  });
});

describe('the end of a manager', () => {
  it('refuses later calls clearly and no longer captures', () => {
    const board = new Board(1);
    board.undo.destroy();
    expect(() => board.undo.undo()).toThrow(/undo manager was destroyed/);
    board.create('a');
    expect(board.objects.has('a')).toBe(true);
  });
});
