// Browser local storage separated per office: several offices may be opened from one browser
// over time, and an identity or a backup preference belongs to one of them. The scope is the id
// of the office whose data this page shows; it starts empty at every page load.

type Listener = (scope: string | null) => void;

let scope: string | null = null;
const listeners = new Set<Listener>();

export function officeScope(): string | null {
  return scope;
}

/** Sets the scope (an empty id is none); true when it changed, and then every listener hears it. */
export function setOfficeScope(id: string | null | undefined): boolean {
  const next = id ? id : null;
  if (next === scope) return false;
  scope = next;
  for (const listener of [...listeners]) listener(scope);
  return true;
}

/** Calls `listener` on every change of the scope; gives back the function that stops it. */
export function onOfficeScopeChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function scopedKey(key: string): string {
  return scope === null ? key : `${key}.${scope}`;
}

function storage(): Storage | undefined {
  return (globalThis as { localStorage?: Storage }).localStorage;
}

/**
 * The value under the scoped key. A value stored before values were scoped sits under the bare
 * key: the first office that reads it takes it over (moved to its scoped key). Any failure of the
 * storage answers null.
 */
export function readScoped(key: string): string | null {
  try {
    const store = storage();
    if (!store) return null;
    const value = store.getItem(scopedKey(key));
    if (value !== null || scope === null) return value;
    const bare = store.getItem(key);
    if (bare === null) return null;
    store.setItem(scopedKey(key), bare);
    store.removeItem(key);
    return bare;
  } catch {
    return null;
  }
}

/** Writes under the scoped key; a storage that is missing, full or refused drops the write. */
export function writeScoped(key: string, value: string): void {
  try {
    storage()?.setItem(scopedKey(key), value);
  } catch {
    // the client carries on with what it holds in memory
  }
}
