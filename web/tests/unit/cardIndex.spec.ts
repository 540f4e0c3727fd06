// The index connection: held while anybody holds it, its status with and without an address, a
// refused office, what it publishes, and a card written by one page reaching another.
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { loadEngine, type Engine } from '@/engine';
import { setOfficeScope } from '@/host/scopedStorage';
import { useCardIndex, useIndexConnection } from '@/stores/cardIndex';
import { setRoomConnectionOptions } from '@/sync/connectionOptions';
import { FakeHost, SocketLog } from './support/fakeRoom';
import { installStorage } from './support/fakes';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

function serveSession(wsUrl: string | null): void {
  vi.stubGlobal('fetch', async () =>
    new Response(JSON.stringify({ wsUrl: wsUrl ?? '', httpPort: 1, officeId: 'o1', officeName: 'North' }), { status: 200 }),
  );
}

let log: SocketLog;
beforeEach(() => {
  installStorage();
  setOfficeScope('o1');
  log = new SocketLog(engine);
  log.host = new FakeHost(engine);
  setRoomConnectionOptions({ createSocket: log.create });
});
afterEach(() => {
  setRoomConnectionOptions({});
  setOfficeScope(null);
  vi.unstubAllGlobals();
});

function store() {
  setActivePinia(createPinia());
  return useCardIndex();
}

describe('cardIndex', () => {
  it('connects on the first holder, is writable once synced, publishes an empty state, and tears down on the last release', async () => {
    serveSession('ws://h/');
    const index = store();
    expect(index.status).toBe('idle');
    void index.connect();
    void index.connect();
    expect(index.status).toBe('connecting');
    await vi.waitFor(() => expect(index.canWrite).toBe(true), { timeout: 10_000 });
    expect(log.sockets).toHaveLength(1);
    expect(log.last.url).toBe('ws://h/office:o1/index');
    expect(index.status).toBe('connected');
    const presence = log.last.sent.filter((m) => m.type === 'awareness');
    expect(presence.flatMap((m) => (m.type === 'awareness' ? m.states.map((s) => s[2]) : []))).toEqual(['{}']);

    index.release();
    expect(index.status).toBe('connected');
    index.release();
    expect(index.status).toBe('idle');
    expect(index.isOffline).toBe(false);
    expect(log.last.closedByClient).toBe(true);
  });

  it('stays "disconnected" without an address, and shows "closed" when the host refuses the office', async () => {
    serveSession(null);
    const index = store();
    await index.connect();
    expect(index.status).toBe('disconnected');
    expect(index.isOffline).toBe(true);
    expect(log.sockets).toHaveLength(0);
    index.release();

    log.host!.refuse = { code: 4401, reason: 'office-closed' };
    serveSession('ws://h');
    const refused = store();
    await refused.connect();
    await vi.waitFor(() => expect(refused.status).toBe('closed'), { timeout: 10_000 });
    expect(refused.isOffline).toBe(true);
    expect(refused.canWrite).toBe(false);
    refused.release();
  });

  it('a card created on one page is listed on another, in name order', async () => {
    serveSession('ws://h');
    const a = store();
    const b = store();
    await a.connect();
    await b.connect();
    await vi.waitFor(() => expect(a.canWrite && b.canWrite).toBe(true), { timeout: 10_000 });
    expect(a.createCard('   ')).toBeNull();
    const zed = a.createCard('  Zed  ', { role: 'r'.repeat(200) })!;
    const ada = a.createCard('ada')!;
    await vi.waitFor(() => expect(b.orderedCards.map((c) => c.name)).toEqual(['ada', 'Zed']), { timeout: 10_000 });
    expect(b.cards.get(zed)!.role).toHaveLength(120);
    expect(b.cards.get(ada)!.lines).toEqual({});
    a.release();
    b.release();
  });

  it('useIndexConnection holds the index once per user, however often it acquires or releases', async () => {
    serveSession('ws://h');
    const index = store();
    const first = useIndexConnection();
    const second = useIndexConnection();
    first.acquire();
    first.acquire();
    second.acquire();
    expect(index.holderCount()).toBe(2);
    first.release();
    first.release();
    expect(index.holderCount()).toBe(1);
    await vi.waitFor(() => expect(index.status).toBe('connected'), { timeout: 10_000 });
    second.release();
    expect(index.status).toBe('idle');
    expect(log.last.closedByClient).toBe(true);
  });

  it('waits for the first sync from the moment it is asked, and edits cards and their lines on every page', async () => {
    serveSession('ws://h');
    const a = store();
    const b = store();
    void a.connect();
    void b.connect();
    // asked before the engine has even loaded
    await Promise.all([a.whenSynced(), b.whenSynced()]);
    expect(a.synced && b.synced).toBe(true);
    const id = a.createCard('Ann', { lines: { l1: { id: 'l1', kind: 'phone', value: '1', createdAt: 1 } } })!;
    await vi.waitFor(() => expect(b.cards.get(id)?.name).toBe('Ann'), { timeout: 10_000 });

    expect(b.findByName('  ANN ')?.id).toBe(id);
    expect(b.findByName('An')).toBeNull();
    expect(b.findByName(' ')).toBeNull();
    b.setLine(id, { id: 'l2', kind: 'email', value: 'ann@x', createdAt: 2 });
    a.deleteLine(id, 'l1');
    b.updateCard(id, { role: ' Chair ', createdAt: 5 } as never);
    await vi.waitFor(() => expect(Object.keys(a.cards.get(id)!.lines)).toEqual(['l2']), { timeout: 10_000 });
    await vi.waitFor(() => expect(a.cards.get(id)!.role).toBe('Chair'), { timeout: 10_000 });
    expect(a.cards.get(id)!.createdAt).not.toBe(5);
    a.deleteCard(id);
    await vi.waitFor(() => expect(b.cardCount).toBe(0), { timeout: 10_000 });
    a.release();
    b.release();
  });
});
