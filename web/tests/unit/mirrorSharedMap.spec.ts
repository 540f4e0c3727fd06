// The shared-map mirror, fed by updates of a second document as a room delivers them.
import { beforeAll, describe, expect, it } from 'vitest';

import { Doc, SharedType, XmlElement, loadEngine, type XmlFragment, type Engine, type Kind, type SharedMap, type TransactionInfo, type Value } from '@/engine';
import { mirrorSharedMap } from '@/sync/mirrorSharedMap';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

interface Row {
  id: string;
  name: string;
}

function pair() {
  const remote = new Doc(engine);
  const local = new Doc(engine);
  const sync = () => local.applyUpdate(remote.encodeStateAsUpdate(local.encodeStateVector()), 'room');
  return { remote, local, sync, remoteMap: remote.getMap('cards'), localMap: local.getMap('cards') };
}

// Reads a nested map's "name"; a value that is no map is not a row.
const reads: string[] = [];
function readRow(key: string, value: unknown): Row | undefined {
  reads.push(key);
  if (!value || typeof value !== 'object' || !('get' in value)) return undefined;
  return { id: key, name: String((value as SharedMap).get('name') ?? '') };
}

describe('mirrorSharedMap', () => {
  it('fills, follows nested and top-level changes in insertion order, and stops', () => {
    const { remote, sync, remoteMap, localMap } = pair();
    remote.transact(() => {
      remoteMap.setMap('a').set('name', 'Ada');
      remoteMap.set('junk', 5);
    });
    sync();
    const byId = new Map<string, Row>();
    const list = { value: [] as Row[] };
    const added: [string, unknown][] = [];
    const stop = mirrorSharedMap(localMap, readRow, { byId, list }, (key, info: TransactionInfo) => added.push([key, info.origin]));
    expect(list.value).toEqual([{ id: 'a', name: 'Ada' }]);

    remote.transact(() => {
      remoteMap.setMap('b').set('name', 'Bo');
      remoteMap.setMap('c').set('name', 'Cy');
    });
    reads.length = 0;
    sync();
    expect(list.value.map((r) => r.id)).toEqual(['a', 'b', 'c']);
    expect(added).toEqual([
      ['b', 'room'],
      ['c', 'room'],
    ]);
    expect(reads.sort()).toEqual(['b', 'c']);

    // a nested change re-reads its key once and keeps its place
    remote.transact(() => {
      const a = remoteMap.get('a') as SharedMap;
      a.set('name', 'Ada L.');
      a.set('role', 'x');
    });
    reads.length = 0;
    sync();
    expect(reads).toEqual(['a']);
    expect(list.value).toEqual([
      { id: 'a', name: 'Ada L.' },
      { id: 'b', name: 'Bo' },
      { id: 'c', name: 'Cy' },
    ]);

    remoteMap.delete('b');
    sync();
    expect([...byId.keys()]).toEqual(['a', 'c']);

    stop();
    remoteMap.delete('a');
    sync();
    expect([...byId.keys()]).toEqual(['a', 'c']);
  });

  // A reader of plain views is fed a batch that touches much of the map from one read of the whole
  // map: it must see what a reader of each value's own plain view sees, in the same order.
  it('reads plain views whole or per key alike', () => {
    const { remote, sync, remoteMap, localMap } = pair();
    const fill = (from: number, to: number) =>
      remote.transact(() => {
        for (let i = from; i < to; i++) {
          const row = remoteMap.setMap(`r${i}`);
          row.set('name', `Row ${i}`);
          row.set('at', { x: i, y: -i, tags: ['a', null, 1.5] });
          if (i % 3 === 0) row.setText('title').insert(0, `Title ${i} é`);
          if (i % 3 === 1) row.setXmlFragment('body').insertElement(0, 'paragraph').insertText(0).insert(0, `text ${i}`);
          if (i % 3 === 2) row.setArray('list').push([i, 'x']);
        }
        remoteMap.set(`plain${from}`, { not: 'a row' });
      });
    fill(0, 12);
    sync();

    type Seen = { key: string; json: unknown; kind: Kind | null };
    const byValue = new Map<string, Seen>();
    const byPlain = new Map<string, Seen>();
    const plainReads: string[] = [];
    const stops = [
      mirrorSharedMap(
        localMap,
        (key: string, value: Value) =>
          value instanceof SharedType ? { key, json: value.toJSON(), kind: value.kind } : { key, json: value, kind: null },
        { byId: byValue },
      ),
      mirrorSharedMap(
        localMap,
        {
          plain: (key, json, kind) => {
            plainReads.push(key);
            return { key, json, kind };
          },
        },
        { byId: byPlain },
      ),
    ];
    const same = () => {
      expect([...byPlain.entries()]).toEqual([...byValue.entries()]);
      expect(byPlain.size).toBeGreaterThan(0);
    };
    same();
    expect(byPlain.get('r1')!.kind).toBe('Map');
    expect(byPlain.get('plain0')!.kind).toBeNull();

    // many keys at once (the whole-map read), with a deletion and a replaced row among them
    fill(12, 40);
    remote.transact(() => {
      remoteMap.delete('r3');
      remoteMap.setMap('r4').set('name', 'replaced');
      (remoteMap.get('r7') as SharedMap).set('name', 'renamed');
    });
    sync();
    same();
    expect(byPlain.has('r3')).toBe(false);

    // one nested change: only its key is read
    remote.transact(() => {
      const body = (remoteMap.get('r10') as SharedMap).get('body') as XmlFragment;
      (body.get(0) as XmlElement).setAttribute('level', 2);
    });
    plainReads.length = 0;
    sync();
    same();
    expect(plainReads).toEqual(['r10']);

    for (const stop of stops) stop();
  });
});
