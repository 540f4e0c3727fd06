// The board's gesture rules: how far a press must move before it becomes a drag, a resize or a
// pan, what counts as a tap, a long press and a double tap, and where a drag, a resize and a box
// selection leave the records.
import { kGrid, roundHalfUp } from './cameraMath';
import type { AspectLock } from './mediaSizing';

export type PointerKind = 'mouse' | 'touch';
export const pointerKind = (e: { pointerType?: string }): PointerKind => (e.pointerType === 'mouse' ? 'mouse' : 'touch');

export const kThresholds = {
  drag: { mouse: 3, touch: 10 },
  resize: { mouse: 2, touch: 10 },
  flat: { mouse: 4, touch: 10 },
  marquee: { mouse: 0, touch: 0 },
} as const;
export const kTapMs = 500;
export const kTapSlop = 10;
export const kLongPressMs = 500;
export const kDoubleTapMs = 350;
export const kDoubleTapSlop = 24;
export const kMinWidth = 80;
export const kMinHeight = 60;

export interface Start {
  id: string;
  x: number;
  y: number;
}

// Where each dragged record goes for a world movement (dx, dy): with snapping the pressed record
// snaps to the grid and the others follow it; nothing ever goes above y 0.
export function dragPositions(starts: readonly Start[], pressedId: string, dx: number, dy: number, snap: boolean): Record<string, { x: number; y: number }> {
  const pressed = starts.find((s) => s.id === pressedId) ?? starts[0];
  if (!pressed) return {};
  if (snap) {
    const nx = roundHalfUp((pressed.x + dx) / kGrid) * kGrid;
    const ny = Math.max(0, roundHalfUp(Math.max(0, pressed.y + dy) / kGrid) * kGrid);
    dx = nx - pressed.x;
    dy = ny - pressed.y;
  }
  const top = Math.min(...starts.map((s) => s.y));
  if (top + dy < 0) dy = -top;
  return Object.fromEntries(starts.map((s) => [s.id, { x: s.x + dx, y: Math.max(0, s.y + dy) }]));
}

// The size a resize gives from the start size and a world movement; never below 80 × 60. A
// record that keeps its picture's proportions (`lock`) follows the larger movement and takes the
// other side from it.
export function resizeSize(
  w0: number,
  h0: number,
  dx: number,
  dy: number,
  snap: boolean,
  lock: AspectLock | null = null,
): { width: number; height: number } {
  let w = w0 + dx;
  let h = h0 + dy;
  if (lock) {
    if (Math.abs(dx) >= Math.abs(dy)) h = lock.heightFor(w);
    else w = lock.widthFor(h);
  }
  if (snap) {
    w = roundHalfUp(w / kGrid) * kGrid;
    h = lock ? lock.heightFor(w) : roundHalfUp(h / kGrid) * kGrid;
  }
  w = Math.max(kMinWidth, w);
  h = lock ? lock.heightFor(w) : Math.max(kMinHeight, h);
  return { width: w, height: h };
}

export interface BoxRecord {
  id: string;
  type: string;
  x: number;
  y: number;
  width: number;
  height: number;
  scaleX: number;
  scaleY: number;
}

// The records a box selection takes: unrotated boxes overlapping the rectangle strictly (a box
// that only touches an edge does not count); the case-file card never.
export function boxSelection(records: readonly BoxRecord[], a: { x: number; y: number }, b: { x: number; y: number }): string[] {
  const minX = Math.min(a.x, b.x);
  const maxX = Math.max(a.x, b.x);
  const minY = Math.min(a.y, b.y);
  const maxY = Math.max(a.y, b.y);
  return records
    .filter((r) => r.type !== 'folder')
    .filter((r) => {
      const rx2 = r.x + r.width * (r.scaleX || 1);
      const ry2 = r.y + r.height * (r.scaleY || 1);
      return r.x < maxX && rx2 > minX && r.y < maxY && ry2 > minY;
    })
    .map((r) => r.id);
}

// Where the spawn menu opens: the press point kept inside the container.
export function spawnMenuPosition(p: { x: number; y: number }, c: { width: number; height: number }, coarse: boolean, filing: boolean) {
  const height = 33 + 12 * (coarse ? 40 : 28) + (filing ? 53 : 0);
  const clampTo = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(Math.max(lo, hi), v));
  return { x: clampTo(p.x, 8, c.width - 224 - 8), y: clampTo(p.y, 8, c.height - height - 8), height };
}

// The vertical pan that brings a focused field into the band the on-screen keyboard leaves.
export function keyboardPan(field: { top: number; bottom: number }, band: { top: number; bottom: number }, margin = 24): number {
  const inside = { top: band.top + margin, bottom: band.bottom - margin };
  if (field.top >= inside.top && field.bottom <= inside.bottom) return 0;
  if (field.bottom - field.top > inside.bottom - inside.top || field.top < inside.top) return field.top - inside.top;
  return field.bottom - inside.bottom;
}
