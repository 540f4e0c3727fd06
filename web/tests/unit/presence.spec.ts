// Presence states: the rules of the shared table (tests/crdt/presence_cases.json, which the
// engine's own Awareness runs too), then what only the page does: fields, timers, the wire.
import fs from 'node:fs';

import { beforeAll, describe, expect, it } from 'vitest';

import { Doc, Presence, loadEngine, type Engine, type PresenceChange, type TimerHost } from '@/engine';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

interface Expect {
  update?: PresenceChange;
  change?: PresenceChange;
  announce?: number[];
  states?: Record<string, unknown>;
  clocks?: Record<string, number>;
  encode?: { clients: number[]; bytes: number[] };
}
interface Step {
  at?: number;
  setLocal?: Record<string, unknown> | null;
  apply?: [number, number, string][];
  check?: boolean;
  expect?: Expect;
}
interface Case {
  name: string;
  own: number;
  steps: Step[];
}

const table = JSON.parse(fs.readFileSync(new URL('../../../tests/crdt/presence_cases.json', import.meta.url), 'utf8')) as { cases: Case[] };

// A presence update in the wire form, written here independently of the code under test.
function wire(rows: [number, number, string][]): Uint8Array {
  const out: number[] = [];
  const uint = (n: number) => {
    while (n >= 0x80) {
      out.push((n % 128) | 0x80);
      n = Math.floor(n / 128);
    }
    out.push(n);
  };
  uint(rows.length);
  for (const [client, clock, text] of rows) {
    const bytes = new TextEncoder().encode(text);
    uint(client);
    uint(clock);
    uint(bytes.length);
    out.push(...bytes);
  }
  return Uint8Array.from(out);
}

const sorted = (c: PresenceChange) => ({ added: [...c.added].sort(), updated: [...c.updated].sort(), removed: [...c.removed].sort() });

describe('presence rules of the shared table', () => {
  it.each(table.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    let now = 0;
    const doc = new Doc(engine, { clientID: c.own });
    const presence = new Presence(doc, { now: () => now, timers: null, initial: null });
    let updates: PresenceChange[] = [];
    let changes: PresenceChange[] = [];
    presence.on('update', (change) => updates.push(change));
    presence.on('change', (change) => changes.push(change));
    c.steps.forEach((step, i) => {
      updates = [];
      changes = [];
      if (step.at !== undefined) now = step.at;
      if (step.setLocal !== undefined) presence.setLocalState(step.setLocal);
      if (step.apply) expect(presence.apply(wire(step.apply))).toEqual({ ok: true });
      if (step.check) presence.checkTimers();
      const e = step.expect;
      if (!e) return;
      const where = `step ${i}`;
      const update = e.update ?? (e.announce ? { added: [], updated: [], removed: [] } : undefined);
      if (update) {
        const expected = { ...update, updated: [...update.updated, ...(e.announce ?? [])] };
        expect(updates.map(sorted), where).toEqual([sorted(expected)]);
      } else {
        expect(updates, where).toEqual([]);
      }
      expect(changes.map(sorted), where).toEqual(e.change ? [sorted(e.change)] : []);
      if (e.states) expect(Object.fromEntries([...presence.getStates()].map(([k, v]) => [String(k), v])), where).toEqual(e.states);
      for (const [client, clock] of Object.entries(e.clocks ?? {})) {
        expect(presence.getMeta(Number(client))?.clock, `${where}, client ${client}`).toBe(clock);
      }
      if (e.encode) expect([...presence.encode(e.encode.clients)], where).toEqual(e.encode.bytes);
    });
  });
});

describe('presence on the page', () => {
  it('starts with an empty own state, sets it field by field, and renews it on its timer', () => {
    let now = 0;
    const ticks: (() => void)[] = [];
    const timers: TimerHost = { setInterval: (fn, ms) => (expect(ms).toBe(3000), ticks.push(fn)), clearInterval: () => ticks.splice(0) };
    const presence = new Presence(new Doc(engine, { clientID: 5 }), { now: () => now, timers });
    expect(presence.getLocalState()).toEqual({});
    presence.setLocalField('user', { id: 'u1', name: 'Ana', color: '#aa0000' });
    presence.setLocalField('pointer', { x: 1, y: 2 });
    expect(presence.getLocalState()).toEqual({ user: { id: 'u1', name: 'Ana', color: '#aa0000' }, pointer: { x: 1, y: 2 } });
    expect(presence.getMeta(5)?.clock).toBe(2);
    const sent: unknown[] = [];
    presence.on('update', (change, origin) => sent.push([change.updated, origin]));
    now = 15000;
    ticks[0]!();
    expect(sent).toEqual([[[5], 'timeout']]);
    presence.destroy();
    expect(ticks).toEqual([]);
    expect(() => presence.setLocalField('pointer', null)).toThrow(/destroyed/);
  });

  it('answers a malformed update without changing anything', () => {
    const presence = new Presence(new Doc(engine, { clientID: 5 }), { timers: null });
    for (const bad of [Uint8Array.of(1, 2), wire([[2, 1, '{broken']]), wire([[2, 1, '[1]']]), Uint8Array.of(1, 2, 0, 9, 1)]) {
      expect(presence.apply(bad).ok).toBe(false);
    }
    expect([...presence.getStates().keys()]).toEqual([5]);
  });

  it('drops the others\' states when its connection closes, keeping their clocks', () => {
    const presence = new Presence(new Doc(engine, { clientID: 5 }), { timers: null });
    presence.apply(wire([[7, 4, '{"user":{}}']]));
    const changes: PresenceChange[] = [];
    presence.on('change', (c) => changes.push(c));
    presence.removeStates([...presence.getStates().keys()].filter((c) => c !== 5));
    expect(changes).toEqual([{ added: [], updated: [], removed: [7] }]);
    expect(presence.getMeta(7)?.clock).toBe(4);
    presence.apply(wire([[7, 5, '{"user":{}}']]));
    expect(changes.at(-1)).toEqual({ added: [7], updated: [], removed: [] });
  });
});
