// The board session store: the held room, the published identity and fields, and the list of
// other participants, over fake sockets and a small protocol host.
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { loadEngine, type SyncMessage } from '@/engine';
import { setOfficeScope } from '@/host/scopedStorage';
import type { Identity } from '@/identity/identity';
import { useCrdtSession, type CrdtSessionStore } from '@/stores/crdtSession';
import { setRoomConnectionOptions } from '@/sync/connectionOptions';
import { FakeHost, SocketLog, type FakeSocket } from './support/fakeRoom';
import { installStorage } from './support/fakes';

const ada: Identity = { userId: 'user-ada', userName: 'Ada', color: '#112233' };
const bo: Identity = { userId: 'user-bo', userName: 'Bo', color: 'hsl(0, 100%, 50%)' };

let frames: (() => void)[];
let sessions: CrdtSessionStore[];

// the engine loads as node loads it, before the page's globals are faked
beforeAll(async () => {
  await loadEngine();
});

beforeEach(() => {
  installStorage();
  setOfficeScope('o1');
  frames = [];
  sessions = [];
  vi.stubGlobal('window', {});
  vi.stubGlobal('requestAnimationFrame', (fn: () => void) => frames.push(fn));
  vi.stubGlobal('cancelAnimationFrame', () => undefined);
});
afterEach(() => {
  for (const s of sessions) s.destroy();
  vi.useRealTimers();
  setRoomConnectionOptions({});
  setOfficeScope(null);
  vi.unstubAllGlobals();
});

/** A store of its own, as another page would have. */
function page(): CrdtSessionStore {
  setActivePinia(createPinia());
  const s = useCrdtSession();
  sessions.push(s);
  return s;
}

function runFrame(): void {
  for (const fn of frames.splice(0)) fn();
}

function ownStates(socket: FakeSocket, client: number): unknown[] {
  return socket.sent.flatMap((m: SyncMessage) =>
    m.type === 'awareness' ? m.states.filter((s) => s[0] === client).map((s) => JSON.parse(s[2]) as unknown) : [],
  );
}

async function room() {
  const engine = await loadEngine();
  const log = new SocketLog(engine);
  log.host = new FakeHost(engine);
  setRoomConnectionOptions({ createSocket: log.create });
  return log;
}

describe('crdtSession', () => {
  it('connect before initialize fails, and initialize holds the board room of the office', async () => {
    const s = page();
    expect(() => s.connect({ url: 'ws://h' })).toThrow('CRDT session not initialized');
    const log = await room();
    await s.initialize('b1', ada);
    expect(s).toMatchObject({ status: 'ready', isReady: true, boardId: 'b1', docId: 'office:o1/board:b1' });
    s.connect({ url: 'ws://h/' });
    expect(log.last.url).toBe('ws://h/office:o1/board:b1');
    await s.whenSynced();
    expect(s.network.synced).toBe(true);
  });

  it('lists other participants with their colours, never the own user id, and ignores renewals', async () => {
    vi.useFakeTimers();
    const log = await room();
    const a = page();
    await a.initialize('b1', ada);
    a.connect({ url: 'ws://h' });
    const b = page();
    await b.initialize('b1', bo);
    b.connect({ url: 'ws://h' });
    // a second tab of Ada's browser: same user id
    const tab = page();
    await tab.initialize('b1', ada);
    tab.connect({ url: 'ws://h' });
    await vi.advanceTimersByTimeAsync(10);
    await vi.waitFor(() => expect(a.remoteUsers.map((u) => u.name)).toEqual(['Bo']));
    expect(a.remoteUsers[0]).toMatchObject({ id: 'user-bo', color: '#ff0000', pointer: null });
    expect(tab.remoteUsers.map((u) => u.name)).toEqual(['Bo']);
    await vi.waitFor(() => expect(b.remoteUsers.map((u) => u.name)).toEqual(['Ada', 'Ada']));

    const listed = a.remoteUsers;
    const boClient = b.awareness!.clientID;
    const clock = a.awareness!.getMeta(boClient)!.clock;
    await vi.advanceTimersByTimeAsync(20_000);
    // Bo's state was renewed meanwhile (a newer clock at Ada's), and nothing about it changed
    expect(a.awareness!.getMeta(boClient)!.clock).toBeGreaterThan(clock);
    expect(a.remoteUsers).toBe(listed);
    expect(log.sockets.length).toBe(3);

    b.setLocalSelection(['r1']);
    await vi.waitFor(() => expect(a.remoteUsers[0]!.selection).toEqual({ objects: ['r1'] }));
    vi.useRealTimers();
  });

  it('publishes one pointer per display frame and a cleared pointer at once', async () => {
    const log = await room();
    const s = page();
    await s.initialize('b1', ada);
    s.connect({ url: 'ws://h' });
    await s.whenSynced();
    const socket = log.last;
    const client = s.awareness!.clientID;
    const before = ownStates(socket, client).length;
    s.setLocalPointer({ x: 1, y: 1 });
    s.setLocalPointer({ x: 2, y: 2 });
    s.setLocalPointer({ x: 3, y: 3 });
    expect(ownStates(socket, client).length).toBe(before);
    runFrame();
    const after = ownStates(socket, client).slice(before);
    expect(after).toHaveLength(1);
    expect(after[0]).toMatchObject({ pointer: { x: 3, y: 3 }, user: { id: 'user-ada', name: 'Ada', color: '#112233' } });
    s.setLocalPointer({ x: 4, y: 4 });
    s.setLocalPointer(null);
    expect(ownStates(socket, client).at(-1)).toMatchObject({ pointer: null });
    runFrame();
    expect(ownStates(socket, client).at(-1)).toMatchObject({ pointer: null });
  });

  it('initialize for the same board keeps the room and publishes the new name; another board leaves the old room first', async () => {
    const log = await room();
    const s = page();
    await s.initialize('b1', ada);
    s.connect({ url: 'ws://h' });
    await s.whenSynced();
    const first = log.last;
    const doc = s.doc;
    await s.initialize('b1', { ...ada, userName: 'Ada L.' });
    expect(s.doc).toBe(doc);
    expect(ownStates(first, s.awareness!.clientID).at(-1)).toMatchObject({ user: { name: 'Ada L.' } });

    const oldClient = s.awareness!.clientID;
    await s.initialize('b2', ada);
    expect(ownStates(first, oldClient).at(-1)).toBeNull();
    expect(first.closedByClient).toBe(true);
    expect(s.docId).toBe('office:o1/board:b2');
    expect(log.sockets).toHaveLength(1);
  });

  it('asks before the page closes while changes made offline are not yet synced', async () => {
    const listeners = new Map<string, (e: unknown) => void>();
    vi.stubGlobal('window', {
      addEventListener: (type: string, fn: (e: unknown) => void) => listeners.set(type, fn),
      removeEventListener: (type: string) => listeners.delete(type),
    });
    const log = await room();
    const s = page();
    await s.initialize('b1', ada);
    const leave = () => {
      const event = { preventDefault: vi.fn(), returnValue: undefined as unknown };
      listeners.get('beforeunload')!(event);
      return event.preventDefault.mock.calls.length > 0;
    };
    expect(leave()).toBe(false);
    s.doc!.getMap('objects').set('typed', 'offline');
    expect(s.unsyncedChanges).toBe(true);
    expect(leave()).toBe(true);
    // a change that came from the room is not this page's
    log.host!.doc.getMap('objects').set('remote', 1);
    s.connect({ url: 'ws://h' });
    await s.whenSynced();
    expect(log.host!.doc.getMap('objects').get('typed')).toBe('offline');
    expect(leave()).toBe(false);
    s.destroy();
    expect(listeners.has('beforeunload')).toBe(false);
  });

  it('destroy returns every field to its start', async () => {
    await room();
    const s = page();
    await s.initialize('b1', ada);
    s.destroy();
    expect(s).toMatchObject({ status: 'idle', error: null, boardId: null, identity: null, remoteUsers: [], doc: null, docId: null });
    expect(s.network).toEqual({ status: 'disconnected', synced: false, url: null, boardOpenFailed: false, officeClosed: false });
  });
});
