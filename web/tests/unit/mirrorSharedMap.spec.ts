// The shared-map mirror, fed by updates of a second document as a room delivers them.
import { beforeAll, describe, expect, it } from 'vitest';

import { Doc, loadEngine, type Engine, type SharedMap, type TransactionInfo } from '@/engine';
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
});
