// Room connections against a fake socket and a small host of the protocol, on fake timers:
// attempts, back-off, refusals, silence, stale sockets, the opening handshake and what goes out.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { Doc, loadEngine, type Engine, type SyncMessage } from '@/engine';
import { roomConnection, type RoomConnection } from '@/sync/roomConnection';
import { FakeHost, SocketLog } from './support/fakeRoom';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

let made: RoomConnection[] = [];
const quiet = { warn: vi.fn(), error: vi.fn() };

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(quiet.warn);
  vi.spyOn(console, 'error').mockImplementation(quiet.error);
});
afterEach(() => {
  for (const c of made) c.destroy();
  made = [];
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function connection(log: SocketLog, withPresence = true, name = 'office:o1/board:b1'): RoomConnection {
  const c = roomConnection(engine, name, withPresence, { createSocket: log.create });
  made.push(c);
  return c;
}

/** Advances the fake clock and runs what became due, microtasks included. */
async function advance(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}

const kinds = (messages: SyncMessage[]) => messages.map((m) => m.type);

describe('attempts and back-off', () => {
  it('waits 200, 400, 800, 1,600 and then 2,500 ms between failed attempts, and after an open that never syncs', async () => {
    const log = new SocketLog(engine);
    const c = connection(log);
    c.connect('ws://host:1');
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      const count = log.sockets.length;
      // every other attempt opens before it fails: an open alone resets nothing
      if (i % 2 === 1) log.last.open();
      log.last.serverClose(1006);
      let waited = 0;
      while (log.sockets.length === count) {
        await advance(50);
        waited += 50;
        if (waited > 10_000) throw new Error('no further attempt');
      }
      waits.push(waited);
    }
    expect(waits).toEqual([200, 400, 800, 1600, 2500, 2500, 2500]);
    expect(c.network.status).toBe('connecting');
  });

  it('starts again at 200 ms after a sync', async () => {
    const log = new SocketLog(engine);
    const c = connection(log);
    c.connect('ws://host:1');
    for (let i = 0; i < 3; i++) {
      log.last.serverClose(1006);
      await advance(3000);
    }
    const host = new FakeHost(engine);
    log.host = host;
    log.last.serverClose(1006);
    await advance(2500);
    await vi.waitFor(() => expect(c.network.synced).toBe(true));
    const count = log.sockets.length;
    log.last.serverClose(1006);
    expect(c.network).toMatchObject({ status: 'disconnected', synced: false });
    await advance(199);
    expect(log.sockets.length).toBe(count);
    await advance(1);
    expect(log.sockets.length).toBe(count + 1);
  });
});

describe('refusals and failures of the host', () => {
  it('4401 "office-closed" ends the attempts, marks the office closed and resolves whenSynced', async () => {
    const log = new SocketLog(engine);
    const c = connection(log);
    c.connect('ws://host:1');
    const synced = c.whenSynced();
    log.last.open();
    log.last.serverClose(4401, 'office-closed');
    await expect(synced).resolves.toBeUndefined();
    await advance(60_000);
    expect(log.sockets).toHaveLength(1);
    expect(c.network).toMatchObject({ status: 'disconnected', officeClosed: true, boardOpenFailed: false, synced: false });
    await expect(c.whenSynced()).resolves.toBeUndefined();
    // a new connect forgets the refusal
    c.connect('ws://host:1');
    expect(c.network).toMatchObject({ status: 'connecting', officeClosed: false });
    expect(log.sockets).toHaveLength(2);
  });

  it('4500 "board-open-failed" keeps retrying and shows the failure until a sync', async () => {
    const log = new SocketLog(engine);
    const host = new FakeHost(engine);
    host.refuse = { code: 4500, reason: 'board-open-failed' };
    log.host = host;
    const c = connection(log);
    c.connect('ws://host:1');
    await advance(200 + 400 + 800);
    expect(log.sockets.length).toBe(4);
    expect(c.network.boardOpenFailed).toBe(true);
    host.refuse = null;
    await advance(1600);
    await vi.waitFor(() => expect(c.network.synced).toBe(true));
    expect(c.network.boardOpenFailed).toBe(false);
  });

  it('an update that cannot be applied is logged and the room still counts as synced', async () => {
    const log = new SocketLog(engine);
    const c = connection(log);
    c.connect('ws://host:1');
    log.last.open();
    log.last.deliver({ type: 'syncStep2', update: Uint8Array.of(1, 2, 3, 4, 5) });
    expect(c.network.synced).toBe(true);
    expect(quiet.error).toHaveBeenCalledWith(expect.stringContaining('Cannot apply an update'));
    expect(log.last.closedByClient).toBe(false);
  });
});

describe('the current socket', () => {
  it('gives up an attempt whose socket never opens after the same 30 s', async () => {
    const log = new SocketLog(engine);
    const c = connection(log);
    c.connect('ws://host:1');
    await advance(30_000);
    expect(log.last.closedByClient).toBe(false);
    await advance(3000);
    expect(log.last.closedByClient).toBe(true);
    await advance(200);
    expect(log.sockets).toHaveLength(2);
    expect(c.network.status).toBe('connecting');
  });

  it('closes a socket silent for more than 30 s and tries again after the back-off', async () => {
    const log = new SocketLog(engine);
    log.host = new FakeHost(engine);
    const c = connection(log);
    c.connect('ws://host:1');
    await vi.waitFor(() => expect(c.network.synced).toBe(true));
    const first = log.last;
    // the own renewals go out, but nothing comes back
    log.host = null;
    first.host = null;
    await advance(30_000);
    expect(first.closedByClient).toBe(false);
    await advance(3000);
    expect(first.closedByClient).toBe(true);
    expect(c.network.status).not.toBe('connected');
    await advance(200);
    expect(log.sockets).toHaveLength(2);
  });

  it('ignores every event of a socket that is no longer current', async () => {
    const log = new SocketLog(engine);
    const c = connection(log);
    c.connect('ws://host:1');
    const stale = log.last;
    stale.serverClose(1006);
    await advance(200);
    const current = log.last;
    expect(current).not.toBe(stale);
    stale.open();
    stale.deliver({ type: 'syncStep2', update: new Doc(engine).encodeStateAsUpdate() });
    stale.serverClose(4401, 'office-closed');
    expect(c.network).toMatchObject({ status: 'connecting', synced: false, officeClosed: false });
    expect(stale.sent).toEqual([]);
    current.open();
    expect(c.network.status).toBe('connected');
    await advance(10_000);
    expect(log.sockets).toHaveLength(2);
  });

  it.each([
    ['ws://host:1', 'ws://host:1/office:o1/board:b1'],
    ['ws://host:1/', 'ws://host:1/office:o1/board:b1'],
    ['ws://host:1//', 'ws://host:1/office:o1/board:b1'],
  ])('connect(%s) opens %s', (base, address) => {
    const log = new SocketLog(engine);
    const c = connection(log);
    c.connect(base);
    expect(log.last.url).toBe(address);
    expect(c.network.url).toBe(base);
  });
});

describe('what goes over the socket', () => {
  it('opens with sync step 1 and the own presence, answers the host, and sends only local changes', async () => {
    const log = new SocketLog(engine);
    const host = new FakeHost(engine);
    host.doc.getMap('objects').set('from-host', 1);
    log.host = host;
    const c = connection(log);
    c.doc.getMap('objects').set('offline', 2);
    c.connect('ws://host:1');
    await vi.waitFor(() => expect(c.network.synced).toBe(true));
    const socket = log.last;
    expect(kinds(socket.sent)).toEqual(['syncStep1', 'awareness', 'syncStep2']);
    expect(host.doc.getMap('objects').toJSON()).toEqual({ 'from-host': 1, offline: 2 });
    expect(c.doc.getMap('objects').toJSON()).toEqual({ 'from-host': 1, offline: 2 });
    // a change relayed from another peer is not sent back; a local one goes at once
    const before = socket.sent.length;
    const other = new Doc(engine);
    other.getMap('objects').set('peer', 3);
    socket.deliver({ type: 'update', update: other.encodeStateAsUpdate() });
    expect(socket.sent.length).toBe(before);
    c.doc.getMap('objects').set('local', 4);
    expect(kinds(socket.sent.slice(before))).toEqual(['update']);
    expect(host.doc.getMap('objects').get('local')).toBe(4);
  });

  it('answers a presence query with every known state', async () => {
    const log = new SocketLog(engine);
    const c = connection(log);
    c.connect('ws://host:1');
    log.last.open();
    log.last.deliver({ type: 'awareness', states: [[77, 3, '{"user":{"id":"u","name":"n","color":"#000000"}}']] });
    log.last.deliver({ type: 'awarenessQuery' });
    const answer = log.last.sent.at(-1)!;
    expect(answer.type).toBe('awareness');
    const clients = (answer as { states: [number, number, string][] }).states.map((s) => s[0]).sort();
    expect(clients).toEqual([77, c.doc.clientID].sort());
  });

  it('sends only the own presence: a peer\'s state heard from the host is not sent back', async () => {
    const log = new SocketLog(engine);
    const c = connection(log);
    c.connect('ws://host:1');
    log.last.open();
    const before = log.last.sent.length;
    log.last.deliver({ type: 'awareness', states: [[77, 3, '{}']] });
    log.last.deliver({ type: 'awareness', states: [[77, 4, 'null']] });
    expect(log.last.sent.length).toBe(before);
    c.awareness!.setLocalField('pointer', { x: 1, y: 2 });
    const sent = log.last.sent.slice(before);
    expect(sent).toHaveLength(1);
    expect((sent[0] as { states: [number, number, string][] }).states.map((s) => s[0])).toEqual([c.doc.clientID]);
  });

  it('disconnect sends the own removal at the same clock and closes the socket for good', async () => {
    const log = new SocketLog(engine);
    const c = connection(log);
    c.connect('ws://host:1');
    log.last.open();
    const clock = c.awareness!.getMeta(c.doc.clientID)!.clock;
    c.disconnect();
    expect(log.last.sent.at(-1)).toEqual({ type: 'awareness', states: [[c.doc.clientID, clock, 'null']] });
    expect(log.last.closedByClient).toBe(true);
    expect(c.network).toEqual({ status: 'disconnected', synced: false, url: null, boardOpenFailed: false, officeClosed: false });
    await advance(10_000);
    expect(log.sockets).toHaveLength(1);
  });

  it('announces the own state on a new socket at least two clocks past the last one sent', async () => {
    const log = new SocketLog(engine);
    log.host = new FakeHost(engine);
    const c = connection(log);
    c.connect('ws://host:1');
    await vi.waitFor(() => expect(c.network.synced).toBe(true));
    const own = c.doc.clientID;
    const ownClocks = (messages: SyncMessage[]) =>
      messages.flatMap((m) => (m.type === 'awareness' ? m.states.filter((s) => s[0] === own).map((s) => s[1]) : []));
    const first = Math.max(...ownClocks(log.last.sent));
    log.host.cutAll();
    await advance(200);
    await vi.waitFor(() => expect(c.network.synced).toBe(true));
    expect(ownClocks(log.last.sent)[0]).toBeGreaterThanOrEqual(first + 2);
    // and so does a connection connected anew
    const second = Math.max(...ownClocks(log.last.sent));
    c.disconnect();
    c.connect('ws://host:1');
    await vi.waitFor(() => expect(c.network.synced).toBe(true));
    expect(ownClocks(log.last.sent)[0]).toBeGreaterThanOrEqual(second + 2);
  });

  it('keeps what was written while offline and delivers it on the next sync, both ways', async () => {
    const log = new SocketLog(engine);
    const host = new FakeHost(engine);
    log.host = host;
    const a = connection(log);
    const b = connection(log);
    a.connect('ws://host:1');
    b.connect('ws://host:1');
    await vi.waitFor(() => expect(a.network.synced && b.network.synced).toBe(true));
    const aSocket = log.sockets[0]!;
    aSocket.serverClose(1006);
    log.unreachable = true;
    a.doc.getMap('notes').set('a-offline', 'typed while cut off');
    b.doc.getMap('notes').set('b-online', 'typed meanwhile');
    await advance(200 + 400 + 800);
    expect(a.network.synced).toBe(false);
    expect(log.sockets.length).toBeGreaterThan(3);
    log.unreachable = false;
    await advance(1600);
    await vi.waitFor(() => expect(a.network.synced).toBe(true));
    const both = { 'a-offline': 'typed while cut off', 'b-online': 'typed meanwhile' };
    expect(a.doc.getMap('notes').toJSON()).toEqual(both);
    expect(b.doc.getMap('notes').toJSON()).toEqual(both);
  });
});

describe('presence of others over reconnects', () => {
  it('drops the other clients\' states when the socket closes, keeping the own', async () => {
    const log = new SocketLog(engine);
    const c = connection(log);
    c.connect('ws://host:1');
    log.last.open();
    log.last.deliver({ type: 'awareness', states: [[77, 1, '{"a":1}']] });
    expect([...c.awareness!.getStates().keys()].sort()).toEqual([77, c.doc.clientID].sort());
    log.last.serverClose(1006);
    expect([...c.awareness!.getStates().keys()]).toEqual([c.doc.clientID]);
  });
});

