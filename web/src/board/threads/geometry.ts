// Where threads are drawn: each end leaves its record from the pin that faces the other end (a
// pin map's from its map pin), both ends are pulled in a little, and the thread sags under its
// own weight. Records with threads on both sides get a short string across their top. Paths are
// kept per record and per thread and made again only when their geometry changes.
import { mapPinPoint, nearestSide, pinPoint, recordCenter, sideOfPinId, sidePinPoint, type Point, type Side } from '@/board/model/pins';
import type { BoardRecord, Connection } from '@/board/model/schema';

export type Placed = Pick<BoardRecord, 'id' | 'type' | 'x' | 'y' | 'width' | 'height' | 'scaleX' | 'scaleY' | 'rotation' | 'pins'>;

export const kShorten = 5;
export const kShadowDrop = 3;
export interface SagRule {
  factor: number;
  min: number;
  max: number;
}
export const kThreadSag: SagRule = { factor: 0.03, min: 1.5, max: 10 };
export const kTopThreadSag: SagRule = { factor: 0.01, min: 0.5, max: 4 };

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// A thread end on a pin map names one of its map pins; one stored by an older client may name a
// side pin of the map instead, and is drawn like a thread to any other record so that it can
// still be selected and cut. A map pin that is gone leaves the thread undrawn.
const endsAtMapPin = (r: Placed, pinId: string) => r.type === 'pinMap' && sideOfPinId(pinId) === null;

// The point a thread end aims at: a pin map's named pin (none when it has no such pin), else
// the record's centre.
export function anchorOf(r: Placed, pinId: string): Point | null {
  if (endsAtMapPin(r, pinId)) {
    const pin = r.pins?.[pinId];
    return pin ? mapPinPoint(r, pin) : null;
  }
  return recordCenter(r);
}

export interface ThreadEnd {
  point: Point;
  // The side pin used; null on a pin map.
  side: Side | null;
}

function endOf(r: Placed, pinId: string, towards: Point): ThreadEnd | null {
  if (endsAtMapPin(r, pinId)) {
    const point = pinPoint(r, pinId);
    return point ? { point, side: null } : null;
  }
  const side = nearestSide(r, towards);
  return { point: sidePinPoint(r, side), side };
}

// Both ends of a thread between two drawn records, or null when it is not drawn.
export function threadEnds(source: Placed, sourcePinId: string, target: Placed, targetPinId: string): { from: ThreadEnd; to: ThreadEnd } | null {
  const sourceAnchor = anchorOf(source, sourcePinId);
  const targetAnchor = anchorOf(target, targetPinId);
  if (!sourceAnchor || !targetAnchor) return null;
  const from = endOf(source, sourcePinId, targetAnchor);
  const to = endOf(target, targetPinId, sourceAnchor);
  return from && to ? { from, to } : null;
}

// Both points moved `by` towards each other (not when they coincide).
export function shorten(a: Point, b: Point, by = kShorten): [Point, Point] {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const length = Math.hypot(dx, dy);
  if (length === 0) return [{ ...a }, { ...b }];
  const ux = (dx / length) * by;
  const uy = (dy / length) * by;
  return [
    { x: a.x + ux, y: a.y + uy },
    { x: b.x - ux, y: b.y - uy },
  ];
}

export function sagOf(length: number, rule: SagRule = kThreadSag): number {
  return clamp(length * rule.factor, rule.min, rule.max);
}

const n = (v: number) => Math.round(v * 100) / 100;

// A sagging curve from a to b: a quadratic segment whose control point is the midpoint lowered by
// the sag; a straight segment when the ends coincide.
export function curvePath(a: Point, b: Point, rule: SagRule = kThreadSag): string {
  const length = Math.hypot(b.x - a.x, b.y - a.y);
  if (length === 0) return `M ${n(a.x)} ${n(a.y)} L ${n(b.x)} ${n(b.y)}`;
  const cx = (a.x + b.x) / 2;
  const cy = (a.y + b.y) / 2 + sagOf(length, rule);
  return `M ${n(a.x)} ${n(a.y)} Q ${n(cx)} ${n(cy)} ${n(b.x)} ${n(b.y)}`;
}

export interface ThreadPaths {
  d: string;
  shadow: string;
  // The drawn end points (after shortening), for the style chip's place.
  from: Point;
  to: Point;
}

// The thread's path and its shadow from two end points.
export function threadPaths(a: Point, b: Point, rule: SagRule = kThreadSag): ThreadPaths {
  const [s, e] = shorten(a, b);
  const down = (p: Point) => ({ x: p.x, y: p.y + kShadowDrop });
  return { d: curvePath(s, e, rule), shadow: curvePath(down(s), down(e), rule), from: a, to: b };
}

// The text a record's drawn geometry is keyed by; a pin map adds the pin's place.
export function recordKey(r: Placed, pinId?: string): string {
  const base = [r.x, r.y, r.width, r.height, r.scaleX, r.scaleY, r.rotation, r.type].join('|');
  if (r.type !== 'pinMap' || pinId === undefined) return base;
  const pin = r.pins?.[pinId];
  return pin ? `${base}|${pin.x},${pin.y}` : `${base}|-`;
}

export interface DrawnThread {
  id: string;
  style: string;
  paths: ThreadPaths;
  sourceSide: Side | null;
  targetSide: Side | null;
}

export interface TopThread {
  id: string;
  paths: ThreadPaths;
}

// Paths by thread and by record, made again only when the key of their geometry changes.
export class ThreadPathCache {
  private threads = new Map<string, { key: string; value: DrawnThread | null }>();
  private tops = new Map<string, { key: string; value: TopThread | null }>();
  // How many paths were made (tests count them).
  computed = 0;

  draw(connections: readonly Connection[], records: ReadonlyMap<string, Placed>): { threads: DrawnThread[]; tops: TopThread[] } {
    const seen = new Set<string>();
    const sides = new Map<string, Set<Side>>();
    const threads: DrawnThread[] = [];
    for (const c of connections) {
      const source = records.get(c.sourceObjectId);
      const target = records.get(c.targetObjectId);
      if (!source || !target) continue;
      seen.add(c.id);
      const key = `${recordKey(source, c.sourcePinId)}::${recordKey(target, c.targetPinId)}`;
      let entry = this.threads.get(c.id);
      if (!entry || entry.key !== key) {
        this.computed++;
        const ends = threadEnds(source, c.sourcePinId, target, c.targetPinId);
        entry = {
          key,
          value: ends ? { id: c.id, style: c.style, paths: threadPaths(ends.from.point, ends.to.point), sourceSide: ends.from.side, targetSide: ends.to.side } : null,
        };
        this.threads.set(c.id, entry);
      }
      const value = entry.value;
      if (!value) continue;
      const drawn = value.style === c.style ? value : { ...value, style: c.style };
      threads.push(drawn);
      const note = (id: string, side: Side | null) => {
        if (!side) return;
        let set = sides.get(id);
        if (!set) sides.set(id, (set = new Set()));
        set.add(side);
      };
      note(c.sourceObjectId, drawn.sourceSide);
      note(c.targetObjectId, drawn.targetSide);
    }
    for (const id of [...this.threads.keys()]) if (!seen.has(id)) this.threads.delete(id);

    const tops: TopThread[] = [];
    const seenTops = new Set<string>();
    for (const [id, set] of sides) {
      const r = records.get(id);
      if (!r || r.type === 'pinMap' || set.size < 2) continue;
      seenTops.add(id);
      const key = recordKey(r);
      let entry = this.tops.get(id);
      if (!entry || entry.key !== key) {
        this.computed++;
        const left = sidePinPoint(r, 'left');
        const right = sidePinPoint(r, 'right');
        const same = left.x === right.x && left.y === right.y;
        entry = { key, value: same ? null : { id, paths: threadPaths(left, right, kTopThreadSag) } };
        this.tops.set(id, entry);
      }
      if (entry.value) tops.push(entry.value);
    }
    for (const id of [...this.tops.keys()]) if (!seenTops.has(id)) this.tops.delete(id);
    return { threads, tops };
  }
}

// ---- tying

export interface TieCheck {
  source: { objectId: string; pinId: string } | null;
  targetObjectId: string;
  targetPinId: string;
  targetIsPinMap: boolean;
  existing: readonly Pick<Connection, 'sourcePinId' | 'targetPinId'>[];
}

// Whether a thread may be tied: never a record to itself (but two pins of one pin map), never a
// second thread from the same source pin to the same target pin.
export function mayTie(t: TieCheck): boolean {
  if (!t.source) return false;
  if (t.targetObjectId === t.source.objectId && (!t.targetIsPinMap || t.targetPinId === t.source.pinId)) return false;
  return !t.existing.some((c) => c.sourcePinId === t.source!.pinId && c.targetPinId === t.targetPinId);
}

// The free end of the thread being drawn: from the source's stored pin (else the side nearest
// the free end) to the point.
export function pendingThreadPaths(source: Placed, sourcePinId: string, free: Point): ThreadPaths {
  const start = pinPoint(source, sourcePinId) ?? sidePinPoint(source, nearestSide(source, free));
  return threadPaths(start, free);
}
