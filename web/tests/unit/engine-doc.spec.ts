// The document API over the engine's WebAssembly build, under node: replicas that converge,
// transactions and their origins, updates, observers as the shared-map mirror uses them, XML,
// and the end of documents and of the engine.
import { beforeAll, describe, expect, it } from 'vitest';

import { Doc, EngineStoppedError, createEngine, loadEngine, type Engine, type SharedArray, type SharedMap, type TypeEvent, type XmlElement } from '@/engine';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

function pair(): [Doc, Doc] {
  const a = new Doc(engine, { guid: 'office:o/board:b', clientID: 1 });
  const b = new Doc(engine, { guid: 'office:o/board:b', clientID: 2 });
  a.onUpdate((update, origin) => {
    if (origin !== 'wire') b.applyUpdate(update, 'wire');
  });
  b.onUpdate((update, origin) => {
    if (origin !== 'wire') a.applyUpdate(update, 'wire');
  });
  return [a, b];
}

describe('documents', () => {
  it('take the room name as guid and a random client id below 2^53', () => {
    const d = new Doc(engine, { guid: 'office:o/index' });
    const e = new Doc(engine);
    expect(d.guid).toBe('office:o/index');
    expect(Number.isSafeInteger(d.clientID)).toBe(true);
    expect(d.clientID).not.toBe(e.clientID);
    expect(e.guid).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4/);
  });

  it('converge through their updates, every value kind and nesting included', () => {
    const [a, b] = pair();
    a.transact(() => {
      const record = a.getMap('objects').setMap('r1');
      record.set('type', 'poll');
      record.set('x', 12.5);
      record.set('done', false);
      record.set('none', null);
      record.set('options', ['a', 'b']);
      record.set('votes', { u1: { selectedOptions: [1] } });
      record.setArray('list').push([1, 'two', { three: 3 }]);
      a.getArray('zOrder').push(['r1']);
    });
    b.transact(() => {
      b.getArray('zOrder').insert(0, ['r0']);
      b.getText('title').insert(0, 'Héllo 😀');
    });
    const note = a.getXmlFragment('note:r1');
    const p = note.insertElement(0, 'paragraph');
    p.insertText(0).insert(0, 'bold', { bold: true });
    for (const doc of [a, b]) {
      expect(doc.getMap('objects').toJSON()).toEqual({
        r1: { type: 'poll', x: 12.5, done: false, none: null, options: ['a', 'b'], votes: { u1: { selectedOptions: [1] } }, list: [1, 'two', { three: 3 }] },
      });
      expect(doc.getArray('zOrder').toJSON()).toEqual(['r0', 'r1']);
      expect(doc.getText('title').toString()).toBe('Héllo 😀');
      expect(doc.getText('title').length).toBe(8);
      expect(doc.getXmlFragment('note:r1').toString()).toBe('<paragraph><bold>bold</bold></paragraph>');
    }
    expect(b.toJSON()).toEqual(a.toJSON());
  });

  it('read values back as plain values and one wrapper per type', () => {
    const d = new Doc(engine);
    const objects = d.getMap('objects');
    const record = objects.setMap('r1');
    record.set('x', 1);
    expect(objects.get('r1')).toBe(record);
    expect(d.getMap('objects')).toBe(objects);
    expect(objects.get('missing')).toBeUndefined();
    expect(objects.has('r1')).toBe(true);
    expect(objects.size).toBe(1);
    expect(objects.entries()).toEqual([['r1', record]]);
    expect(record.get('x')).toBe(1);
  });

  it('refuse values that JSON would change', () => {
    const d = new Doc(engine);
    const m = d.getMap('m');
    for (const bad of [NaN, Infinity, undefined, () => 1, new Date(), { a: [1, NaN] }]) {
      expect(() => m.set('k', bad as never)).toThrow(TypeError);
    }
    expect(m.size).toBe(0);
  });

  it('answer a failure for an update they cannot read instead of throwing', () => {
    const d = new Doc(engine);
    const result = d.applyUpdate(new Uint8Array([1, 2, 3]));
    expect(result.ok).toBe(false);
    expect(result.ok ? '' : result.error).not.toBe('');
    expect(d.applyUpdate(new Doc(engine).encodeStateAsUpdate())).toEqual({ ok: true });
  });

  it('encode what another replica lacks by its state vector', () => {
    const [a] = pair();
    const c = new Doc(engine, { clientID: 3 });
    a.getArray('list').push([1]);
    c.applyUpdate(a.encodeStateAsUpdate());
    a.getArray('list').push([2]);
    const missing = a.encodeStateAsUpdate(c.encodeStateVector());
    expect(missing.length).toBeLessThan(a.encodeStateAsUpdate().length);
    expect(c.applyUpdate(missing)).toEqual({ ok: true });
    expect(c.getArray('list').toJSON()).toEqual([1, 2]);
  });
});

describe('transactions', () => {
  it('join an outer transaction and its origin, and report origins by identity', () => {
    const d = new Doc(engine);
    const store = { name: 'store' };
    const heard: [unknown, boolean, number][] = [];
    d.onUpdate((update, origin, local) => heard.push([origin, local, update.length]));
    d.transact(() => {
      d.getMap('m').set('a', 1);
      d.transact(() => d.getMap('m').set('b', 2), 'inner');
    }, store);
    d.transact(() => d.getMap('m').set('c', 3), 'z-order');
    d.getMap('m').set('d', 4);
    expect(heard.map(([origin, local]) => [origin, local])).toEqual([
      [store, true],
      ['z-order', true],
      [null, true],
    ]);
    expect(heard[0]![0]).toBe(store);
    const peer = new Doc(engine);
    const wire = {};
    peer.onUpdate((_u, origin, local) => heard.push([origin, local, 0]));
    peer.applyUpdate(d.encodeStateAsUpdate(), wire);
    expect(heard.at(-1)!.slice(0, 2)).toEqual([wire, false]);
  });

  it('tell listeners of their own updates only the changes made here, with the bytes every listener gets', () => {
    const d = new Doc(engine);
    const peer = new Doc(engine);
    const every: [Uint8Array, boolean][] = [];
    const own: Uint8Array[] = [];
    d.onUpdate((update, _origin, local) => every.push([update, local]));
    const stopOwn = d.onUpdate((update) => own.push(update), { localOnly: true });
    d.getText('t').insert(0, 'here');
    peer.getText('t').insert(0, 'there');
    d.applyUpdate(peer.encodeStateAsUpdate(), 'wire');
    expect(every.map(([, local]) => local)).toEqual([true, false]);
    expect(own).toHaveLength(1);
    expect([...own[0]!]).toEqual([...every[0]![0]]);

    // the peer's update never reaches them, also when they are the only listeners
    const alone = new Doc(engine);
    const heard: boolean[] = [];
    alone.onUpdate((_u, _o, local) => heard.push(local), { localOnly: true });
    alone.applyUpdate(d.encodeStateAsUpdate(), 'wire');
    alone.getText('t').insert(0, '!');
    expect(heard).toEqual([true]);
    expect(alone.getText('t').toString()).toBe(d.getText('t').toString().replace(/^/, '!'));
    stopOwn();
    d.getText('t').insert(0, '.');
    expect(own).toHaveLength(1);
  });

  it('commit what a throwing function did, then let the error go on', () => {
    const d = new Doc(engine);
    let updates = 0;
    d.onUpdate(() => updates++);
    expect(() =>
      d.transact(() => {
        d.getMap('m').set('kept', true);
        throw new Error('the caller failed');
      }),
    ).toThrow('the caller failed');
    expect(updates).toBe(1);
    expect(d.getMap('m').get('kept')).toBe(true);
    d.getMap('m').set('after', 1);  // no transaction was left open
    expect(updates).toBe(2);
  });
});

describe('observers', () => {
  it('tell targets, paths, keys with old values and deltas, once per transaction', () => {
    const d = new Doc(engine);
    const objects = d.getMap('objects');
    const batches: TypeEvent[][] = [];
    const stop = objects.observeDeep((events) => batches.push(events));
    const record = d.transact(() => {
      const r = objects.setMap('r1');
      r.set('x', 1);
      return r;
    })!;
    d.transact(() => {
      record.set('x', 2);
      record.setArray('list').push(['a']);
      objects.set('plain', 1);
    }, 'store');
    d.transact(() => objects.delete('plain'));
    expect(batches).toHaveLength(3);
    expect(batches[0]!.map((e) => [e.target, e.path, [...e.keys]])).toEqual([[objects, [], [['r1', { action: 'add' }]]]]);
    const second = batches[1]!;
    expect(second.map((e) => e.target)).toEqual([objects, record]);
    expect(second[1]!.path).toEqual(['r1']);
    expect(second[1]!.keys.get('x')).toEqual({ action: 'update', oldValue: 1 });
    expect(second[1]!.transaction).toEqual({ origin: 'store', local: true });
    expect(batches[2]![0]!.keys.get('plain')).toEqual({ action: 'delete', oldValue: 1 });
    stop();
    objects.set('later', 1);
    expect(batches).toHaveLength(3);

    // The array's own changes reach a shallow observer as a delta.
    const list = record.get('list') as SharedArray;
    const deltas: unknown[] = [];
    list.observe((e) => deltas.push(e.delta));
    list.insert(1, ['b', 'c']);
    list.delete(0);
    expect(deltas).toEqual([[{ retain: 1 }, { insert: ['b', 'c'] }], [{ delete: 1 }]]);
  });

  it('keep a mirror of a map of records in step, re-reading only what changed', () => {
    // What the shared-map mirror does: an event on a nested value marks the top-level key on its
    // path; an event on the map itself removes deleted keys and marks the others.
    const d = new Doc(engine);
    const peer = new Doc(engine);
    peer.onUpdate((u, origin) => origin !== 'wire' && d.applyUpdate(u, 'wire'));
    const objects = d.getMap('objects');
    const mirror = new Map<string, unknown>();
    const reads: string[] = [];
    objects.observeDeep((events) => {
      const touched = new Set<string>();
      for (const e of events) {
        if (e.path.length > 0) {
          touched.add(String(e.path[0]));
          continue;
        }
        for (const [key, change] of e.keys) {
          if (change.action === 'delete') mirror.delete(key);
          else touched.add(key);
        }
      }
      for (const key of touched) {
        reads.push(key);
        mirror.set(key, (objects.get(key) as SharedMap).toJSON());
      }
    });
    peer.transact(() => {
      for (const id of ['r1', 'r2']) peer.getMap('objects').setMap(id).set('x', 0);
    });
    (peer.getMap('objects').get('r2') as SharedMap).set('x', 5);
    peer.getMap('objects').delete('r1');
    expect(Object.fromEntries(mirror)).toEqual({ r2: { x: 5 } });
    expect(reads).toEqual(['r1', 'r2', 'r2']);
    expect(objects.toJSON()).toEqual({ r2: { x: 5 } });
  });

  it('may read the document, never change it', () => {
    const d = new Doc(engine);
    const m = d.getMap('m');
    let read: unknown;
    let refused: unknown;
    m.observe(() => {
      read = m.toJSON();
      try {
        m.set('echo', 1);
      } catch (error) {
        refused = error;
      }
    });
    m.set('a', 1);
    expect(read).toEqual({ a: 1 });
    expect(String(refused)).toMatch(/observers are running/);
    expect(m.has('echo')).toBe(false);
  });
});

describe('XML', () => {
  it('reads a note as a plain tree and copies it into another document', () => {
    const board = new Doc(engine);
    const note = board.getXmlFragment('note:r1');
    board.transact(() => {
      const h = note.insertElement(0, 'heading');
      h.setAttribute('level', 2);
      h.insertText(0).insert(0, 'Plan');
      const p = note.insertElement(1, 'paragraph');
      const run = p.insertText(0);
      run.insert(0, 'buy milk');
      run.format(4, 4, { bold: true });
      run.insert(8, ' now', { link: { href: '/x' } });
    });
    expect(note.toString()).toBe('<heading level="2">Plan</heading><paragraph>buy <bold>milk</bold><link href="/x"> now</link></paragraph>');
    const tree = note.readTree();
    expect(tree.children[0]).toEqual({ tag: 'heading', attributes: { level: 2 }, children: [{ text: [{ insert: 'Plan' }] }] });

    const seed = new Doc(engine);
    const copy = seed.getXmlFragment('note:r1');
    copy.insertTrees(0, tree.children);
    expect(copy.toString()).toBe(note.toString());
    expect(copy.readTree()).toEqual(tree);
    const heading = copy.get(0) as XmlElement;
    expect(heading.tag).toBe('heading');
    expect(heading.getAttribute('level')).toBe(2);
    expect(() => copy.insertTrees(0, [{ nothing: true } as never])).toThrow(/XML tree/);
    expect(copy.length).toBe(2);
  });
});

describe('the end of things', () => {
  it('a destroyed document refuses every later call clearly', () => {
    const d = new Doc(engine);
    const m = d.getMap('m');
    d.destroy();
    expect(() => m.set('a', 1)).toThrow(/was destroyed/);
    expect(() => d.getMap('m')).toThrow(/was destroyed/);
    expect(d.applyUpdate(new Uint8Array([0, 0]))).toEqual({ ok: false, error: `the document ${d.guid} was destroyed` });
  });

  it('a deleted nested type fails clearly once collected, and its handle is not reused', () => {
    const d = new Doc(engine);
    const objects = d.getMap('objects');
    const gone = objects.setMap('r1');
    objects.delete('r1');
    expect(() => gone.set('x', 1)).toThrow(/was deleted/);
    const next = objects.setMap('r2');
    expect(next.handle).not.toBe(gone.handle);
    expect(() => gone.toJSON()).toThrow(/was deleted/);
  });

  it('an engine whose memory ran out stops, and every later call says so', async () => {
    const own = await createEngine();
    const d = new Doc(own);
    const m = d.getMap('m');
    m.set('warm', 'x'.repeat(1 << 16));  // the input buffer grows to hold what comes next
    // Take the heap up to its limit (the pages are not touched, so little real memory is used).
    for (let size = 1 << 28; size >= 8; ) {
      if (own.module._malloc(size) === 0) size >>= 1;
    }
    expect(() => m.set('k', 'y'.repeat(1000))).toThrow();
    expect(own.isStopped).toBe(true);
    expect(() => m.get('k')).toThrow(EngineStoppedError);
    expect(() => new Doc(own)).toThrow(/engine stopped/);
  });
});
