// A board that arrives with many records at once (the room's first sync, on a slow phone) would
// build every record's component in one task, and the page would stay blank and deaf until it
// ends. Instead the records the camera shows are drawn at once and the others follow a slice per
// display frame, the nearest to the view first. Only the first arrival is drawn so: records that
// come later (a peer's paste, a record made here) are drawn at once.
import { onScopeDispose, shallowRef, watch, type ShallowRef } from 'vue';

export interface RevealRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface RevealFrames {
  request(fn: () => void): number;
  cancel(id: number): void;
}

// A phone builds about this many records in a frame's time.
export const kRevealSlice = 16;

const browserFrames: RevealFrames | null =
  typeof requestAnimationFrame === 'function' ? { request: (fn) => requestAnimationFrame(fn), cancel: (id) => cancelAnimationFrame(id) } : null;

export type RevealRecord = RevealRect & { id: string; scaleX?: number; scaleY?: number };

// A quarter of the view around it counts as shown: a turned record reaches past its box.
function overlaps(r: RevealRecord, view: RevealRect): boolean {
  const mx = view.width / 4;
  const my = view.height / 4;
  const w = r.width * (r.scaleX || 1);
  const h = r.height * (r.scaleY || 1);
  return r.x < view.x + view.width + mx && r.x + w > view.x - mx && r.y < view.y + view.height + my && r.y + h > view.y - my;
}

/**
 * Answers the ids still held back (empty once all are drawn). `records` are the board's records;
 * `view` is the part of the board the camera shows, in board coordinates.
 */
export function revealInSlices(
  records: () => readonly RevealRecord[],
  view: () => RevealRect,
  frames: RevealFrames | null = browserFrames,
  slice = kRevealSlice,
): ShallowRef<ReadonlySet<string>> {
  const held = shallowRef<ReadonlySet<string>>(new Set());
  let arrived = false;
  let queue: string[] = [];
  let pending: number | null = null;

  const stopFrames = () => {
    if (pending !== null) frames?.cancel(pending);
    pending = null;
    queue = [];
  };
  const next = () => {
    pending = null;
    const rest = new Set(held.value);
    for (const id of queue.splice(0, slice)) rest.delete(id);
    held.value = queue.length === 0 ? new Set() : rest;
    if (queue.length > 0) pending = frames!.request(next);
  };

  // before the component renders (the watcher's default flush), so that the first render of the
  // arrival already leaves the held ones out
  watch(records, (list) => {
    if (list.length === 0) {
      // an emptied board (another board's room): its next arrival is a first one again
      arrived = false;
      stopFrames();
      if (held.value.size > 0) held.value = new Set();
      return;
    }
    if (arrived) return;
    arrived = true;
    if (!frames || list.length <= slice) return;
    const v = view();
    const cx = v.x + v.width / 2;
    const cy = v.y + v.height / 2;
    const away = list
      .filter((r) => !overlaps(r, v))
      .map((r) => ({ id: r.id, d: Math.hypot(r.x + r.width / 2 - cx, r.y + r.height / 2 - cy) }))
      .sort((a, b) => a.d - b.d);
    if (away.length === 0) return;
    queue = away.map((r) => r.id);
    held.value = new Set(queue);
    pending = frames.request(next);
  });
  onScopeDispose(stopFrames);
  return held;
}
