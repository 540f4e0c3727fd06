// Media queries read on every call, each created once per page. Without a window (unit tests,
// workers) both answer false.

const cache = new Map<string, MediaQueryList | null>();

function matches(query: string): boolean {
  let list = cache.get(query);
  if (list === undefined) {
    list = typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia(query) : null;
    cache.set(query, list);
  }
  return list?.matches ?? false;
}

export function prefersReducedMotion(): boolean {
  return matches('(prefers-reduced-motion: reduce)');
}

export function isCoarsePointer(): boolean {
  return matches('(pointer: coarse)');
}
