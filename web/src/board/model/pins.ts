// Where the pins of a record sit on the board, and the tilt a new record lands with. Threads are
// tied to pins: the two side pins of a record (ids ending "pin-top-left" and "pin-top-right"),
// or the pins a pin map keeps under "pin:".
import { fnv1a32 } from '@/lib/hash';

import { kPinMapBorder } from './mediaSizing';
import { kindPins } from './registry';
import type { BoardRecord, MapPin } from './schema';

export interface Point {
  x: number;
  y: number;
}
export type Side = 'left' | 'right';

type Placed = Pick<BoardRecord, 'type' | 'x' | 'y' | 'width' | 'height' | 'scaleX' | 'scaleY' | 'rotation'> & { pins?: Record<string, MapPin> };

export const sidePinId = (recordId: string, side: Side) => `${recordId}-pin-top-${side}`;

// The side a side-pin id names, or null for any other id (a map pin's).
export function sideOfPinId(pinId: string): Side | null {
  if (pinId.endsWith('pin-top-left')) return 'left';
  if (pinId.endsWith('pin-top-right')) return 'right';
  return null;
}

// A point of the record's own frame (from its top-left corner, unrotated) on the board: turned
// by the record's rotation about its top-left corner.
function toWorld(r: Placed, local: Point): Point {
  const a = (r.rotation * Math.PI) / 180;
  const cos = Math.cos(a);
  const sin = Math.sin(a);
  return { x: r.x + local.x * cos - local.y * sin, y: r.y + local.x * sin + local.y * cos };
}

// The side pin's point in the record's own frame: its x in the scaled width, its y not scaled.
export function localSidePin(r: Pick<BoardRecord, 'type' | 'width' | 'scaleX'>, side: Side): Point {
  const layout = kindPins[r.type];
  const o = layout.containerXOffset ?? 0;
  return { x: o + layout[side].relativeX * (r.width * (r.scaleX || 1) - 2 * o), y: layout[side].fixedY };
}

export function sidePinPoint(r: Placed, side: Side): Point {
  return toWorld(r, localSidePin(r, side));
}

// The pin picture's head: a disc of this radius on the pin's point, its shadow reaching this far
// to the right of the point and below it.
export const kPinHeadRadius = 9;
export const kPinShadowReach = 15;
const kTextGap = 3;

export interface PinClearance {
  // from both side edges, for a heading on the pins' row
  side: number;
  // from the top: a heading below the pins' heads and any string across the top between them
  headTop: number;
  // from the top: a body's first line, which runs under both pins, below their shadows too
  bodyTop: number;
}

// Where a card's text keeps clear of its side pins, in the card's own (unscaled) units, never less
// than the card's own padding.
export function pinClearance(r: Pick<BoardRecord, 'type' | 'width' | 'scaleX' | 'scaleY'>, padding: { side: number; top: number }): PinClearance {
  const sx = r.scaleX || 1;
  const sy = r.scaleY || 1;
  const scaled = r.width * sx;
  const left = localSidePin(r, 'left');
  const right = localSidePin(r, 'right');
  const side = Math.max(left.x + kPinShadowReach, scaled - right.x + kPinHeadRadius) + kTextGap;
  const row = Math.max(left.y, right.y);
  return {
    side: Math.max(padding.side, side / sx),
    headTop: Math.max(padding.top, (row + kPinHeadRadius + 1) / sy),
    bodyTop: Math.max(padding.top, (row + kPinShadowReach) / sy),
  };
}

// A map pin's x and y are shares of the map's mat: its picture inside the border, where the pin
// is drawn, so that a thread ends at the pin's head.
export function mapPinPoint(r: Placed, pin: Pick<MapPin, 'x' | 'y'>): Point {
  const b = kPinMapBorder * r.width;
  return toWorld(r, { x: (b + pin.x * (r.width - 2 * b)) * r.scaleX, y: (b + pin.y * (r.height - 2 * b)) * r.scaleY });
}

export function recordCenter(r: Placed): Point {
  return { x: r.x + (r.width * r.scaleX) / 2, y: r.y + (r.height * r.scaleY) / 2 };
}

// The side whose pin is nearer the point; the left one when both are as near.
export function nearestSide(r: Placed, p: Point): Side {
  const d = (q: Point) => Math.hypot(q.x - p.x, q.y - p.y);
  return d(sidePinPoint(r, 'left')) <= d(sidePinPoint(r, 'right')) ? 'left' : 'right';
}

// Where a pin id of the record sits: its map pin, its named side pin, or null when the record
// has no such pin.
export function pinPoint(r: Placed, pinId: string): Point | null {
  if (r.type === 'pinMap') {
    const pin = r.pins?.[pinId];
    return pin ? mapPinPoint(r, pin) : null;
  }
  const side = sideOfPinId(pinId);
  return side ? sidePinPoint(r, side) : null;
}

// The tilt of a record that is not rigid: from -1.5 to 1.5 degrees, two decimals, the same for
// one id on every device.
export function rotationJitter(id: string): number {
  const h = fnv1a32(id);
  const t = (((h % 1000) / 999) * 2 - 1) * 1.5;
  return Math.round(t * 100) / 100;
}
