// Presence states of one document's room: every participant's state (a JSON object) with its
// clock and the time it was last updated, kept by the rules every replica follows (the same as
// the host's, tests/crdt/presence_cases.json):
//   - a received state is taken when its clock is higher than the known one, or equal with no
//     state (a removal);
//   - a received removal of the own state while it exists is not taken: the own clock becomes
//     the received clock + 1 and the own state is announced again;
//   - every 3 s: the own state is announced again (unchanged, next clock) once 15 s passed since
//     it was last set, and a peer's state not updated for 30 s is dropped (its clock kept).
// Presence updates go over the wire in the host's form: a count, then per client its id, its
// clock and its state as JSON text ("null" for none), integers as unsigned LEB128.
import type { Doc } from './doc';

export type PresenceState = Record<string, unknown>;

export interface PresenceChange {
  added: number[];
  updated: number[];
  removed: number[];
}

// `update` hears of every client whose state was added, renewed, changed or removed (what a
// connection sends on); `change` only of visible changes: renewals with the same state are not
// changes, and a client that comes back after its removal is added again.
export type PresenceEvent = 'update' | 'change';
export type PresenceListener = (change: PresenceChange, origin: unknown) => void;

export interface TimerHost {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(timer: unknown): void;
}

export interface PresenceOptions {
  // The time source (milliseconds). Default: Date.now.
  now?: () => number;
  // Where the 3-second check runs; null: nowhere (the caller calls checkTimers). Default: the
  // global timers.
  timers?: TimerHost | null;
  // The own state to start with. Default: an empty object (null: none).
  initial?: PresenceState | null;
}

export const PRESENCE_CHECK_MS = 3000;
export const PRESENCE_RENEW_MS = 15000;
export const PRESENCE_TIMEOUT_MS = 30000;

interface Meta {
  clock: number;
  lastUpdated: number;
}

export type ApplyPresenceResult = { ok: true } | { ok: false; error: string };

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });
const MAX_CLOCK = 0xffffffff;

function nextClock(clock: number): number {
  return clock >= MAX_CLOCK ? clock : clock + 1;
}

class Reader {
  at = 0;
  constructor(private readonly bytes: Uint8Array) {}
  varUint(limit: number): number {
    let value = 0;
    let scale = 1;
    for (;;) {
      if (this.at >= this.bytes.length) throw new Error('the presence update ends early');
      const b = this.bytes[this.at++]!;
      value += (b & 0x7f) * scale;
      if (value > limit) throw new Error('a number of the presence update is too large');
      if ((b & 0x80) === 0) return value;
      scale *= 128;
    }
  }
  text(): string {
    const length = this.varUint(this.bytes.length);
    if (this.at + length > this.bytes.length) throw new Error('the presence update ends early');
    const text = decoder.decode(this.bytes.subarray(this.at, this.at + length));
    this.at += length;
    return text;
  }
}

// Appends an unsigned LEB128 integer (up to 2^53) to `out`.
export function writeVarUint(out: number[], value: number): void {
  while (value >= 0x80) {
    out.push((value % 128) | 0x80);
    value = Math.floor(value / 128);
  }
  out.push(value);
}

export class Presence {
  readonly doc: Doc;
  readonly clientID: number;
  private readonly now: () => number;
  private readonly timers: TimerHost | null;
  private readonly timer: unknown;
  private readonly states = new Map<number, PresenceState>();
  private readonly meta = new Map<number, Meta>();
  private readonly listeners: Record<PresenceEvent, Set<PresenceListener>> = { update: new Set(), change: new Set() };
  private destroyed = false;

  constructor(doc: Doc, options: PresenceOptions = {}) {
    this.doc = doc;
    this.clientID = doc.clientID;
    this.now = options.now ?? Date.now;
    this.timers = options.timers === undefined ? globalThis : options.timers;
    const initial = options.initial === undefined ? {} : options.initial;
    if (initial !== null) this.setLocalState(initial);
    this.timer = this.timers ? this.timers.setInterval(() => this.checkTimers(), PRESENCE_CHECK_MS) : null;
  }

  private live(): void {
    if (this.destroyed) throw new Error('the presence states were destroyed');
  }

  getLocalState(): PresenceState | null {
    return this.states.get(this.clientID) ?? null;
  }

  // Every state held, by client id.
  getStates(): Map<number, PresenceState> {
    return this.states;
  }

  // The clock and last update time of a client ever seen.
  getMeta(client: number): Meta | undefined {
    const m = this.meta.get(client);
    return m ? { ...m } : undefined;
  }

  // Publishes the own state (null withdraws it). Every call counts, an unchanged state included.
  setLocalState(state: PresenceState | null, origin: unknown = 'local'): void {
    this.live();
    const own = this.clientID;
    const before = this.states.get(own);
    const meta = this.meta.get(own);
    const text = state === null ? null : JSON.stringify(state);
    this.meta.set(own, { clock: meta ? nextClock(meta.clock) : 0, lastUpdated: this.now() });
    if (state === null) {
      this.states.delete(own);
    } else {
      this.states.set(own, JSON.parse(text!) as PresenceState);
    }
    const update: PresenceChange = { added: [], updated: [], removed: [] };
    const change: PresenceChange = { added: [], updated: [], removed: [] };
    if (state === null) {
      if (before) {
        update.removed.push(own);
        change.removed.push(own);
      }
    } else if (!meta) {
      update.added.push(own);
      change.added.push(own);
    } else {
      update.updated.push(own);
      if (!before) change.added.push(own);
      else if (JSON.stringify(before) !== text) change.updated.push(own);
    }
    this.emit(change, update, origin);
  }

  // Sets one field of the own state.
  setLocalField(field: string, value: unknown, origin: unknown = 'local'): void {
    this.setLocalState({ ...(this.getLocalState() ?? {}), [field]: value }, origin);
  }

  // The presence update of the given clients (a removed one as "null"); clients never seen are
  // left out.
  encode(clients: Iterable<number>): Uint8Array {
    const out: number[] = [];
    const rows = this.entries(clients);
    writeVarUint(out, rows.length);
    for (const [client, clock, text] of rows) {
      writeVarUint(out, client);
      writeVarUint(out, clock);
      const bytes = encoder.encode(text);
      writeVarUint(out, bytes.length);
      for (const b of bytes) out.push(b);
    }
    return Uint8Array.from(out);
  }

  // The rows of that update: client, clock, state as JSON text ("null" for a removed one).
  entries(clients: Iterable<number>): [number, number, string][] {
    this.live();
    const rows: [number, number, string][] = [];
    for (const client of clients) {
      const meta = this.meta.get(client);
      if (!meta) continue;
      const state = this.states.get(client);
      rows.push([client, meta.clock, state === undefined ? 'null' : JSON.stringify(state)]);
    }
    return rows;
  }

  // Lifts the own clock to at least `clock` without announcing anything: a replica whose earlier
  // states a peer may hold as removed at a higher clock goes past them.
  raiseLocalClock(clock: number): void {
    this.live();
    const meta = this.meta.get(this.clientID);
    if (meta && meta.clock < clock) this.meta.set(this.clientID, { ...meta, clock: Math.min(clock, MAX_CLOCK) });
  }

  // Every state held (what a presence query is answered with).
  encodeAll(): Uint8Array {
    return this.encode(this.states.keys());
  }

  // Applies a received presence update; a malformed one changes nothing and is answered.
  apply(bytes: Uint8Array, origin: unknown = null): ApplyPresenceResult {
    this.live();
    const rows: [number, number, string][] = [];
    try {
      const reader = new Reader(bytes);
      const count = reader.varUint(bytes.length);
      for (let i = 0; i < count; i++) {
        rows.push([reader.varUint(Number.MAX_SAFE_INTEGER), reader.varUint(MAX_CLOCK), reader.text()]);
      }
    } catch (error) {
      return { ok: false, error: error instanceof Error ? error.message : String(error) };
    }
    return this.applyEntries(rows, origin);
  }

  // Applies the rows of a received presence update (as decoded by the sync codec); a malformed
  // row changes nothing and is answered.
  applyEntries(entries: readonly (readonly [number, number, string])[], origin: unknown = null): ApplyPresenceResult {
    this.live();
    const rows: [number, number, PresenceState | null][] = [];
    try {
      for (const [client, clock, text] of entries) {
        if (!Number.isSafeInteger(client) || client < 0 || !Number.isInteger(clock) || clock < 0 || clock > MAX_CLOCK) {
          throw new Error(`client ${client} at clock ${clock} is out of range`);
        }
        const state = JSON.parse(text) as unknown;
        if (state !== null && (typeof state !== 'object' || Array.isArray(state))) {
          throw new Error(`the state of client ${client} is not an object`);
        }
        rows.push([client, clock, state as PresenceState | null]);
      }
    } catch (error) {
      return { ok: false, error: error instanceof Error ? error.message : String(error) };
    }
    const now = this.now();
    const update: PresenceChange = { added: [], updated: [], removed: [] };
    const change: PresenceChange = { added: [], updated: [], removed: [] };
    for (const [client, clock, state] of rows) {
      const meta = this.meta.get(client);
      const held = this.states.get(client);
      if (!meta) {
        this.meta.set(client, { clock, lastUpdated: now });
        if (state !== null) {
          this.states.set(client, state);
          update.added.push(client);
          change.added.push(client);
        }
        continue;
      }
      const removal = state === null;
      if (removal && meta.clock === clock && held) {
        // An explicit removal at the same clock wins over the state that clock carried.
      } else if (meta.clock >= clock) {
        continue;
      } else if (!removal) {
        update.updated.push(client);
        if (!held) change.added.push(client);
        else if (JSON.stringify(held) !== JSON.stringify(state)) change.updated.push(client);
        this.states.set(client, state);
        this.meta.set(client, { clock, lastUpdated: now });
        continue;
      }
      if (client === this.clientID && held) {
        // A peer believes this replica is gone; it is not: past that clock, and announced again.
        this.meta.set(client, { clock: nextClock(clock), lastUpdated: now });
        update.updated.push(client);
        continue;
      }
      this.meta.set(client, { clock, lastUpdated: now });
      if (held) {
        this.states.delete(client);
        update.removed.push(client);
        change.removed.push(client);
      }
    }
    this.emit(change, update, origin);
    return { ok: true };
  }

  // Drops the states of the given clients where they are, clocks kept (the own one goes to the
  // next clock): what a connection does with the others' states when it closes.
  removeStates(clients: Iterable<number>, origin: unknown = null): void {
    this.live();
    const removed: number[] = [];
    for (const client of clients) {
      if (!this.states.has(client)) continue;
      this.states.delete(client);
      if (client === this.clientID) {
        const meta = this.meta.get(client)!;
        this.meta.set(client, { clock: nextClock(meta.clock), lastUpdated: this.now() });
      }
      removed.push(client);
    }
    this.emit({ added: [], updated: [], removed }, { added: [], updated: [], removed: [...removed] }, origin);
  }

  // The 3-second check of the timers.
  checkTimers(): void {
    if (this.destroyed) return;
    const now = this.now();
    const own = this.getLocalState();
    const ownMeta = this.meta.get(this.clientID);
    if (own && ownMeta && now - ownMeta.lastUpdated >= PRESENCE_RENEW_MS) this.setLocalState(own, 'timeout');
    const gone: number[] = [];
    for (const [client] of this.states) {
      if (client === this.clientID) continue;
      const meta = this.meta.get(client)!;
      if (now - meta.lastUpdated >= PRESENCE_TIMEOUT_MS) gone.push(client);
    }
    if (gone.length === 0) return;
    for (const client of gone) {
      this.states.delete(client);
      this.meta.set(client, { clock: this.meta.get(client)!.clock, lastUpdated: now });
    }
    this.emit({ added: [], updated: [], removed: gone }, { added: [], updated: [], removed: [...gone] }, 'timeout');
  }

  on(event: PresenceEvent, listener: PresenceListener): () => void {
    this.live();
    this.listeners[event].add(listener);
    return () => {
      this.listeners[event].delete(listener);
    };
  }

  private emit(change: PresenceChange, update: PresenceChange, origin: unknown): void {
    const any = (c: PresenceChange) => c.added.length + c.updated.length + c.removed.length > 0;
    if (any(change)) for (const l of [...this.listeners.change]) l(change, origin);
    if (any(update)) for (const l of [...this.listeners.update]) l(update, origin);
  }

  // Stops the timers and every listener; later calls throw. The own state is not withdrawn here
  // (a connection that leaves says so itself, keeping its clock).
  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    if (this.timers && this.timer !== null) this.timers.clearInterval(this.timer);
    this.listeners.update.clear();
    this.listeners.change.clear();
  }
}
