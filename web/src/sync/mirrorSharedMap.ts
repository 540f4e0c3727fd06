// A replicated map mirrored into plain values for the pages: a by-id map (insertion order kept)
// and, optionally, a list of its values, both re-read only where a batch of changes touched.
import type { SharedMap, TransactionInfo, Value } from '@/engine';

export interface MirrorTarget<T> {
  byId: Map<string, T>;
  /** Receives the by-id map's values after every batch (in insertion order). */
  list?: { value: T[] };
}

export type MirrorRead<T> = (key: string, value: Value) => T | undefined;
export type MirrorAdded = (key: string, transaction: TransactionInfo) => void;

/** Fills the target and keeps it in step; gives back the function that stops it. */
export function mirrorSharedMap<T>(map: SharedMap, read: MirrorRead<T>, target: MirrorTarget<T>, onAdded?: MirrorAdded): () => void {
  const publish = () => {
    if (target.list) target.list.value = [...target.byId.values()];
  };
  // A key whose value is missing or unreadable is not in the mirror.
  const reread = (key: string) => {
    const value = map.get(key);
    const read_ = value === undefined ? undefined : read(key, value);
    if (read_ === undefined) target.byId.delete(key);
    else target.byId.set(key, read_);
  };
  target.byId.clear();
  for (const [key] of map.entries()) reread(key);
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
    for (const key of touched) reread(key);
    publish();
    for (const key of added) onAdded?.(key, transaction);
  });
}
