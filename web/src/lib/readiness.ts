// The moment a page has what its user came for, as a performance mark ("pavlet-ready:" and the
// route), which the time-to-interactive benchmark (bench/first-page.mjs) waits for. Only the
// first of each in a page's life: later visits of the same route are no cold start.

export type ReadyRoute = 'folders' | 'board' | 'manual';

export const kReadyMarkPrefix = 'pavlet-ready:';

export function markReady(route: ReadyRoute): void {
  const name = kReadyMarkPrefix + route;
  if (typeof performance === 'undefined' || typeof performance.mark !== 'function') return;
  if (performance.getEntriesByName(name, 'mark').length > 0) return;
  performance.mark(name);
}
