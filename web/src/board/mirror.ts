// A shared map seen as plain values: a by-id map and a list, kept in step by one deep observer
// that re-reads only the entries a transaction touched and publishes the list once per
// transaction. Entries keep their first place; new ones come last.
import { SharedMap, type TransactionInfo } from '@/engine';

export interface MirrorTarget<T> {
  byId: Map<string, T>;
  // Called with the by-id map's values in its order, once at the start and once per transaction.
  publish?: (list: T[]) => void;
}

// `read` answers the plain value of one entry, or null for an entry it ignores.
export function mirrorSharedMap<T>(
  map: SharedMap,
  read: (key: string, value: unknown) => T | null,
  target: MirrorTarget<T>,
  onAdded?: (key: string, transaction: TransactionInfo) => void,
): () => void {
  const put = (key: string, value: unknown) => {
    const entry = value === undefined ? null : read(key, value);
    if (entry === null) target.byId.delete(key);
    else target.byId.set(key, entry);
  };
  const publish = () => target.publish?.([...target.byId.values()]);

  target.byId.clear();
  for (const [key, value] of map.entries()) put(key, value);
  publish();

  return map.observeDeep((events, transaction) => {
    const touched = new Set<string>();
    const added: string[] = [];
    for (const event of events) {
      if (event.path.length > 0) {
        touched.add(String(event.path[0]));
        continue;
      }
      for (const [key, change] of event.keys) {
        if (change.action === 'delete') {
          target.byId.delete(key);
          touched.delete(key);
        } else {
          touched.add(key);
          if (change.action === 'add') added.push(key);
        }
      }
    }
    for (const key of touched) put(key, map.get(key));
    publish();
    for (const key of added) onAdded?.(key, transaction);
  });
}
