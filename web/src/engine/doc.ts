// A replicated document of the engine, for the page: its roots by name, transactions with
// origins, updates in and out (the document update format version 1), observers, and relative
// positions. Text offsets count UTF-16 units, as the browser's editor does.
import type { Engine } from './engine';
import {
  SharedArray,
  SharedMap,
  SharedText,
  SharedType,
  XmlElement,
  XmlFragment,
  XmlText,
  KIND_NUMBER,
  type DeltaOp,
  type Kind,
  type KeyChange,
  type TransactionInfo,
  type TypeEvent,
  type Value,
} from './types';

export interface DocOptions {
  // The room name for a board or the index; a random UUID when absent.
  guid?: string;
  // This replica's writer identity: a whole number below 2^53; random when absent.
  clientID?: number;
  // Keep deleted content (no garbage collection).
  keepDeleted?: boolean;
}

export type UpdateListener = (update: Uint8Array, origin: unknown, local: boolean) => void;

// What applying an update gives: it never throws.
export type ApplyResult = { ok: true } | { ok: false; error: string };

// A place in a sequence that stays between the same content (crdt/relative_position.h).
export interface RelativePosition {
  type: { root: string } | { client: number; clock: number };
  anchor: { client: number; clock: number } | null;
  assoc: number;
}

const UTF16 = 1;

function randomClientId(): number {
  const words = new Uint32Array(2);
  crypto.getRandomValues(words);
  return (words[0]! & 0x1fffff) * 0x100000000 + words[1]!;
}

interface RawEvent {
  target: number;
  path: (string | number)[];
  keys?: Record<string, { action: KeyChange['action']; oldValue?: unknown }>;
  delta?: { insert?: unknown; retain?: number; delete?: number; attributes?: Record<string, never> }[];
}

export class Doc {
  readonly engine: Engine;
  readonly handle: number;
  readonly guid: string;
  readonly clientID: number;
  private destroyed = false;
  private depth = 0;
  // One wrapper per type, as long as somebody holds it.
  private readonly wrappers = new Map<number, WeakRef<SharedType>>();
  private readonly forget = new FinalizationRegistry<number>((handle) => {
    const held = this.wrappers.get(handle);
    if (held && held.deref() === undefined) this.wrappers.delete(handle);
  });
  // the listeners of every update, and of this replica's own only, each with its engine callback
  private readonly allUpdates = { listeners: new Set<UpdateListener>(), callback: 0 };
  private readonly localUpdates = { listeners: new Set<UpdateListener>(), callback: 0 };
  private readonly observers = new Map<number, { subscription: number; callback: number }>();
  private nextObserver = 1;
  // How deep the page is inside this document's observers (a commit calls them back while it
  // runs, and the engine takes no change then), and what waits for them to return.
  private observing = 0;
  private readonly waiting: (() => void)[] = [];
  private draining = false;
  private drainScheduled = false;

  constructor(engine: Engine, options: DocOptions = {}) {
    engine.check();
    this.engine = engine;
    const client = options.clientID ?? randomClientId();
    const e = engine;
    const n = options.guid ? e.putText(options.guid) : 0;
    const handle = e.module._crdt_doc_new(client, UTF16, options.keepDeleted ? 1 : 0, n > 0 ? e.scratchPointer : 0, n);
    if (handle === 0) e.fail();
    this.handle = handle;
    this.clientID = client;
    if (e.module._crdt_doc_guid(handle, e.out, e.outLength) !== 0) e.fail();
    this.guid = e.takeText();
  }

  // The engine, when this document can still be used; throws otherwise.
  live(): Engine {
    if (this.destroyed) throw new Error(`the document ${this.guid} was destroyed`);
    this.engine.check();
    return this.engine;
  }

  // ---- roots

  private root(name: string, kind: Kind): SharedType {
    const e = this.live();
    const n = e.putText(name);
    const handle = e.module._crdt_root(this.handle, e.scratchPointer, n, KIND_NUMBER[kind]);
    if (handle === 0) e.fail();
    return this.typeOf(handle, this.kindOf(handle));
  }
  private kindOf(handle: number): Kind {
    const kinds: Record<number, Kind> = { 0: 'Array', 1: 'Map', 2: 'Text', 3: 'XmlElement', 4: 'XmlFragment', 6: 'XmlText' };
    const kind = kinds[this.engine.module._crdt_type_kind(this.handle, handle)];
    if (!kind) throw new Error(`shared type ${handle} is of no kind this client reads`);
    return kind;
  }
  getMap(name: string): SharedMap {
    return this.expect(this.root(name, 'Map'), SharedMap, name);
  }
  getArray(name: string): SharedArray {
    return this.expect(this.root(name, 'Array'), SharedArray, name);
  }
  getText(name: string): SharedText {
    return this.expect(this.root(name, 'Text'), SharedText, name);
  }
  getXmlFragment(name: string): XmlFragment {
    return this.expect(this.root(name, 'XmlFragment'), XmlFragment, name);
  }
  private expect<T extends SharedType>(type: SharedType, kind: abstract new (...args: never[]) => T, name: string): T {
    if (!(type instanceof kind)) throw new Error(`the root ${name} is a ${type.kind}`);
    return type;
  }

  // Every root of the document by name.
  roots(): Map<string, SharedType> {
    const e = this.live();
    if (e.module._crdt_doc_roots(this.handle, e.out, e.outLength) !== 0) e.fail();
    const out = new Map<string, SharedType>();
    for (const [name, kind, handle] of e.takeJson<[string, string, number][]>()) {
      if (kind === 'Undefined') continue;
      out.set(name, this.typeOf(handle, kind as Kind));
    }
    return out;
  }

  // Every root in its plain view: maps and arrays as JSON, texts and XML as their text form.
  toJSON(): Record<string, unknown> {
    const out: Record<string, unknown> = {};
    for (const [name, type] of this.roots()) out[name] = type.toJSON();
    return out;
  }

  // ---- wrappers and values

  typeOf(handle: number, kind: Kind, tag?: string): SharedType {
    const known = this.wrappers.get(handle)?.deref();
    if (known) return known;
    let made: SharedType;
    switch (kind) {
      case 'Map':
        made = new SharedMap(this, handle);
        break;
      case 'Array':
        made = new SharedArray(this, handle);
        break;
      case 'Text':
        made = new SharedText(this, handle);
        break;
      case 'XmlFragment':
        made = new XmlFragment(this, handle);
        break;
      case 'XmlElement': {
        let name = tag;
        if (name === undefined) {
          const e = this.engine;
          if (e.module._crdt_xml_tag(this.handle, handle, e.out, e.outLength) !== 0) e.fail();
          name = e.takeText();
        }
        made = new XmlElement(this, handle, name);
        break;
      }
      case 'XmlText':
        made = new XmlText(this, handle);
        break;
    }
    this.wrappers.set(handle, new WeakRef(made));
    this.forget.register(made, handle);
    return made;
  }

  // A value from its engine descriptor ({"v": plain}, {"t": kind, "h": handle}, {"d": guid}).
  valueOf(descriptor: unknown): Value {
    const d = descriptor as { v?: unknown; t?: string; h?: number; tag?: string; d?: string };
    if ('v' in d) return d.v as Value;
    if (d.d !== undefined) return { subdocument: d.d };
    if (d.t === 'Undefined' || d.h === undefined) return null;
    return this.typeOf(d.h, d.t as Kind, d.tag);
  }

  // ---- transactions and updates

  // Runs fn in one transaction: one update, one round of events. A call inside another joins
  // it (and its origin). When fn throws, what it did is still committed, then the error goes on.
  //
  // A change asked for while this document's observers run (a component that grows a note to
  // fit a peer's text, a store that fits a label) cannot be made inside the commit that called
  // them: fn waits, and runs in a transaction of its own, with its origin, as soon as they have
  // returned, before the call that committed returns to its caller, in the order asked. Then
  // transact answers undefined; a caller that needs fn's answer runs its whole step through
  // `afterObservers`.
  transact<T>(fn: () => T, origin: unknown = null): T | undefined {
    const e = this.live();
    if (this.depth > 0) return fn();
    if (this.observing > 0) {
      this.wait(() => void this.transact(fn, origin));
      return undefined;
    }
    if (e.module._crdt_transact_begin(this.handle, e.origins.number(origin)) !== 0) e.fail();
    this.depth = 1;
    try {
      return fn();
    } finally {
      this.depth = 0;
      if (!this.engine.isStopped && e.module._crdt_transact_commit(this.handle) !== 0) e.fail();
      this.drain();
    }
  }

  // Runs fn now, or, while this document's observers run, as soon as they have returned (in the
  // order asked, with the changes transact keeps waiting). For a reaction that changes the
  // document and then reads what it changed.
  afterObservers(fn: () => void): void {
    if (this.observing > 0) this.wait(fn);
    else fn();
  }

  // Calls an observer of this document: while it runs, changes wait.
  observed<A extends unknown[]>(fn: (...args: A) => void): (...args: A) => void {
    return (...args) => {
      this.observing++;
      try {
        fn(...args);
      } finally {
        this.observing--;
      }
    };
  }

  private wait(fn: () => void): void {
    this.waiting.push(fn);
    // transact and applyUpdate run what waits before they return; a change made by a single
    // write outside a transaction commits in the engine's call itself, and what its observers
    // asked for runs before the page does anything else
    if (!this.drainScheduled) {
      this.drainScheduled = true;
      queueMicrotask(() => {
        this.drainScheduled = false;
        this.drain();
      });
    }
  }

  // Runs what waited for the observers, and what that asks for in turn, in order. The page
  // API's calls that commit call it when they return.
  drain(): void {
    if (this.draining || this.observing > 0 || this.depth > 0) return;
    this.draining = true;
    try {
      for (let next = this.waiting.shift(); next; next = this.waiting.shift()) {
        if (this.destroyed) break;
        try {
          next();
        } catch (error) {
          // the caller went on long ago: what failed is told here, and the rest still runs
          console.error("A change asked for while the document's observers ran failed:", error);
        }
      }
    } finally {
      this.draining = false;
      if (this.destroyed) this.waiting.length = 0;
    }
  }

  // Applies a peer's update with `origin`; a failure is answered, never thrown.
  applyUpdate(update: Uint8Array, origin: unknown = null): ApplyResult {
    try {
      const e = this.live();
      e.putBytes(update);
      if (e.module._crdt_doc_apply_update(this.handle, e.scratchPointer, update.length, e.origins.number(origin)) !== 0) {
        e.fail();
      }
      return { ok: true };
    } catch (error) {
      return { ok: false, error: error instanceof Error ? error.message : String(error) };
    } finally {
      this.drain();
    }
  }

  encodeStateVector(): Uint8Array {
    const e = this.live();
    if (e.module._crdt_doc_state_vector(this.handle, e.out, e.outLength) !== 0) e.fail();
    return e.takeBytes();
  }

  // Everything a replica with `stateVector` lacks (the whole document without one).
  encodeStateAsUpdate(stateVector?: Uint8Array): Uint8Array {
    const e = this.live();
    const n = stateVector ? e.putBytes(stateVector) : 0;
    if (e.module._crdt_doc_encode_update_since(this.handle, e.scratchPointer, n, e.out, e.outLength) !== 0) e.fail();
    return e.takeBytes();
  }

  // Every transaction's update (copied), with its origin and whether it was local; with
  // `localOnly`, only the updates of the transactions made here (an applied update is then not
  // even encoded, unless another listener wants every update). Answers the unsubscribe.
  onUpdate(listener: UpdateListener, options: { localOnly?: boolean } = {}): () => void {
    const e = this.live();
    const channel = options.localOnly ? this.localUpdates : this.allUpdates;
    if (channel.callback === 0) {
      const callback = e.callback(
        this.observed((pointer: number, length: number, origin: number, local: boolean) => {
          if (channel.listeners.size === 0) return;
          const bytes = this.engine.module.HEAPU8.slice(pointer, pointer + length);
          const from = this.engine.origins.value(origin);
          for (const l of channel.listeners) l(bytes, from, local);
        }),
      );
      if (e.module._crdt_doc_observe_update(this.handle, callback, options.localOnly ? 1 : 0) === 0) {
        e.release(callback);
        e.fail();
      }
      channel.callback = callback;
    }
    channel.listeners.add(listener);
    return () => {
      channel.listeners.delete(listener);
    };
  }

  // ---- observers (SharedType.observe and observeDeep)

  subscribe(type: SharedType, deep: boolean, fn: (events: TypeEvent[], info: TransactionInfo) => void): () => void {
    const e = this.live();
    const callback = e.callback(
      this.observed((pointer: number, length: number) => {
        const raw = JSON.parse(this.engine.readText(pointer, length)) as { origin: number | null; local: boolean; events: RawEvent[] };
        const info: TransactionInfo = { origin: this.engine.origins.value(raw.origin ?? NaN), local: raw.local };
        fn(raw.events.map((r) => this.event(r, type, info)), info);
      }),
    );
    const subscription = e.module._crdt_observe(this.handle, type.handle, deep ? 1 : 0, callback);
    if (subscription === 0) {
      e.release(callback);
      e.fail();
    }
    const id = this.nextObserver++;
    this.observers.set(id, { subscription, callback });
    return () => {
      const entry = this.observers.get(id);
      if (!entry) return;
      this.observers.delete(id);
      this.engine.release(entry.callback);
      if (!this.destroyed && !this.engine.isStopped) this.engine.module._crdt_unobserve(this.handle, entry.subscription);
    };
  }

  private event(raw: RawEvent, current: SharedType, transaction: TransactionInfo): TypeEvent {
    const target = raw.target === current.handle ? current : this.typeOf(raw.target, this.kindOf(raw.target));
    const keys = new Map<string, KeyChange>();
    for (const [key, change] of Object.entries(raw.keys ?? {})) {
      keys.set(key, 'oldValue' in change ? { action: change.action, oldValue: this.valueOf(change.oldValue) } : { action: change.action });
    }
    const delta: DeltaOp[] = (raw.delta ?? []).map((op) => {
      if (op.insert !== undefined) {
        const insert = typeof op.insert === 'string' ? op.insert : Array.isArray(op.insert) ? op.insert.map((d) => this.valueOf(d)) : this.valueOf(op.insert);
        return op.attributes ? { insert, attributes: op.attributes } : { insert };
      }
      if (op.retain !== undefined) return op.attributes ? { retain: op.retain, attributes: op.attributes } : { retain: op.retain };
      return { delete: op.delete ?? 0 };
    });
    return { target, currentTarget: current, path: raw.path, keys, delta, transaction };
  }

  // ---- relative positions

  // The place `index` into a text (UTF-16 units) or an XML fragment or element (children);
  // assoc >= 0 sticks to what follows the place, < 0 to what precedes it.
  relativePosition(type: SharedType, index: number, assoc = 0): RelativePosition {
    const e = this.live();
    if (e.module._crdt_relative_position(this.handle, type.handle, index, assoc, e.out, e.outLength) !== 0) e.fail();
    return e.takeJson<RelativePosition>();
  }

  // Where the place is now: null when its type is gone, its anchor unknown, or it is no
  // relative position.
  resolvePosition(position: unknown): { type: SharedType; index: number } | null {
    let json: string;
    try {
      json = JSON.stringify(position);
    } catch {
      return null;
    }
    if (typeof json !== 'string') return null;
    const e = this.live();
    const n = e.putText(json);
    if (e.module._crdt_resolve_position(this.handle, e.scratchPointer, n, e.out, e.outLength) !== 0) e.fail();
    const at = e.takeJson<{ type: number; index: number } | null>();
    if (at === null) return null;
    return { type: this.typeOf(at.type, this.kindOf(at.type)), index: at.index };
  }

  // ---- the end

  // Frees the document in the engine; every later call on it (or its types) throws.
  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    this.waiting.length = 0;
    for (const { callback } of this.observers.values()) this.engine.release(callback);
    this.observers.clear();
    for (const channel of [this.allUpdates, this.localUpdates]) {
      if (channel.callback !== 0) this.engine.release(channel.callback);
      channel.listeners.clear();
    }
    if (!this.engine.isStopped) this.engine.module._crdt_doc_destroy(this.handle);
  }

  get isDestroyed(): boolean {
    return this.destroyed;
  }
}
