// A replicated map mirrored into plain values for the pages: a by-id map (insertion order kept)
// and, optionally, a list of its values, both re-read only where a batch of changes touched.
import type { Kind, SharedMap, SharedType, TransactionInfo, Value } from '@/engine';

// A shared value is told from a plain one by its shape, not its class: the index of people mirrors
// its map from pages that load the engine's code only once a room opens (the cabinet), and a class
// imported here would bring the engine with this module. Plain values come from JSON and never
// hold a function.
const isShared = (value: Value): value is SharedType =>
  typeof value === 'object' && value !== null && typeof (value as { toJSON?: unknown }).toJSON === 'function' && 'kind' in value;

export interface MirrorTarget<T> {
  byId: Map<string, T>;
  /** Receives the by-id map's values after every batch (in insertion order). */
  list?: { value: T[] };
}

export type MirrorRead<T> = (key: string, value: Value) => T | undefined;
/** Reads a key from its value's plain view (what toJSON gives) and the kind of shared type it
 * holds (null for a plain value). A mirror with such a reader reads a batch that touched a good
 * part of the map (a room's first sync, a peer's paste) in one read of the whole map, instead of
 * a value and its plain view per key. */
export interface MirrorPlainRead<T> {
  plain(key: string, json: unknown, kind: Kind | null): T | undefined;
}

// A batch that touches at least this many keys, and a quarter of the map, is read whole.
const WHOLE_READ_KEYS = 8;
export type MirrorAdded = (key: string, transaction: TransactionInfo) => void;

/** Fills the target and keeps it in step; gives back the function that stops it. */
export function mirrorSharedMap<T>(
  map: SharedMap,
  read: MirrorRead<T> | MirrorPlainRead<T>,
  target: MirrorTarget<T>,
  onAdded?: MirrorAdded,
): () => void {
  const publish = () => {
    if (target.list) target.list.value = [...target.byId.values()];
  };
  // A key whose value is missing or unreadable is not in the mirror.
  const store = (key: string, read_: T | undefined) => {
    if (read_ === undefined) target.byId.delete(key);
    else target.byId.set(key, read_);
  };
  const readValue = (key: string, value: Value): T | undefined => {
    if (typeof read === 'function') return read(key, value);
    return isShared(value) ? read.plain(key, value.toJSON(), value.kind) : read.plain(key, value, null);
  };
  const reread = (key: string) => {
    const value = map.get(key);
    store(key, value === undefined ? undefined : readValue(key, value));
  };
  // The given keys in their order (every key with a value in the map's order when none are).
  const rereadAll = (keys?: Iterable<string>) => {
    if (typeof read === 'function') {
      for (const key of keys ?? map.keys()) reread(key);
      return;
    }
    const whole = new Map<string, [unknown, Kind | null]>();
    for (const [key, json, kind] of map.plainEntries()) whole.set(key, [json, kind]);
    for (const key of keys ?? whole.keys()) {
      const entry = whole.get(key);
      store(key, entry === undefined ? undefined : read.plain(key, entry[0], entry[1]));
    }
  };
  target.byId.clear();
  rereadAll();
  publish();

  return map.observeDeep((events, transaction) => {
    const touched = new Set<string>();
    const added: string[] = [];
    for (const event of events) {
      if (event.target === map) {
        for (const [key, change] of event.keys) {
          if (change.action === 'delete') {
            target.byId.delete(key);
            touched.delete(key);
            continue;
          }
          touched.add(key);
          if (change.action === 'add') added.push(key);
        }
      } else {
        const top = event.path[0];
        if (typeof top === 'string') touched.add(top);
      }
    }
    if (touched.size >= WHOLE_READ_KEYS && typeof read !== 'function' && touched.size * 4 >= map.size) rereadAll(touched);
    else for (const key of touched) reread(key);
    publish();
    for (const key of added) onAdded?.(key, transaction);
  });
}
