// Where threads are drawn: the pins that face each other on plain, rotated and scaled records,
// pulling the ends in, the sag, strings across a record's top, tying rules and the path cache.
import { describe, expect, it } from 'vitest';

import { kPinHeadRadius, kPinShadowReach, localSidePin, pinClearance, sidePinId } from '@/board/model/pins';
import { kTopThreadSag } from '@/board/threads/geometry';
import type { Connection } from '@/board/model/schema';
import { curvePath, mayTie, sagOf, shorten, ThreadPathCache, threadEnds, type Placed } from '@/board/threads/geometry';

const rec = (id: string, over: Partial<Placed> = {}): Placed => ({
  id,
  type: 'label',
  x: 0,
  y: 0,
  width: 200,
  height: 100,
  scaleX: 1,
  scaleY: 1,
  rotation: 0,
  ...over,
});
const thread = (id: string, s: string, t: string, sp = sidePinId(s, 'right'), tp = sidePinId(t, 'left')): Connection => ({
  id,
  sourceObjectId: s,
  sourcePinId: sp,
  targetObjectId: t,
  targetPinId: tp,
  style: 'red',
  createdAt: new Date(0),
  updatedAt: new Date(0),
});

describe('end points', () => {
  // label pins: 0.12 and 0.88 of the width, 12 px down
  it.each([
    ['the other record to the right', rec('b', { x: 600 }), { x: 176, y: 12 }, { x: 624, y: 12 }],
    ['the other record far to the left', rec('b', { x: -800 }), { x: 24, y: 12 }, { x: -624, y: 12 }],
    ['a record scaled to twice its width keeps its pins at the same height', rec('b', { x: 600, scaleX: 2, scaleY: 2 }), { x: 176, y: 12 }, { x: 648, y: 12 }],
    ['a record turned 90 degrees about its top-left corner', rec('b', { x: 600, y: 400, rotation: 90 }), { x: 176, y: 12 }, { x: 600 - 12, y: 400 + 24 }],
  ])('%s', (_, b, from, to) => {
    // the stored sides are the wrong ones on purpose: the drawing picks the facing pins
    const ends = threadEnds(rec('a'), sidePinId('a', 'left'), b, sidePinId('b', 'right'))!;
    expect(ends.from.point.x).toBeCloseTo(from.x, 9);
    expect(ends.from.point.y).toBeCloseTo(from.y, 9);
    expect(ends.to.point.x).toBeCloseTo(to.x, 9);
    expect(ends.to.point.y).toBeCloseTo(to.y, 9);
  });

  it('a thread to a pin map ends on its map pin, and is not drawn when that pin is gone', () => {
    const map = rec('m', { type: 'pinMap', x: 1000, width: 400, height: 300, pins: { p1: { id: 'p1', x: 0.5, y: 0.5, color: '#fff', createdAt: 0 } } });
    const ends = threadEnds(rec('a'), sidePinId('a', 'right'), map, 'p1')!;
    expect(ends.to.point).toEqual({ x: 1200, y: 150 });
    expect(ends.to.side).toBeNull();
    expect(threadEnds(rec('a'), sidePinId('a', 'right'), map, 'gone')).toBeNull();
  });

  it('a case-file card has one pin where both sides meet, used from any direction', () => {
    const card = rec('c', { type: 'folder', x: 500, width: 280, height: 190 });
    const left = threadEnds(rec('a', { x: -900 }), sidePinId('a', 'right'), card, sidePinId('c', 'right'))!;
    const right = threadEnds(rec('a', { x: 2000 }), sidePinId('a', 'right'), card, sidePinId('c', 'right'))!;
    expect(left.to.point).toEqual(right.to.point);
  });
});

describe("a note's text and its pins", () => {
  // the pins stand out beyond a note's edges by a share of its width: the side room grows with it
  it.each([
    [120, 1, 1],
    [200, 1, 1],
    [260, 1, 1],
    [600, 1, 1],
    [200, 2, 2],
    [300, 0.5, 0.5],
  ])('width %d at scale %d: no letter under a pin head, its shadow or a string across the top', (width, scaleX, scaleY) => {
    const note = { type: 'text' as const, width, scaleX, scaleY };
    const c = pinClearance(note, { side: 12, top: 8 });
    const left = localSidePin(note, 'left');
    const right = localSidePin(note, 'right');
    // a heading: between the pins' heads and shadows, and below the heads and the string
    expect(c.side * scaleX).toBeGreaterThanOrEqual(left.x + kPinShadowReach);
    expect(width * scaleX - c.side * scaleX).toBeLessThanOrEqual(right.x - kPinHeadRadius);
    expect(c.headTop * scaleY).toBeGreaterThan(left.y + Math.max(kPinHeadRadius, kTopThreadSag.max + 3));
    // a body without a head: below the shadows too
    expect(c.bodyTop * scaleY).toBeGreaterThanOrEqual(left.y + kPinShadowReach);
    expect(c.side).toBeGreaterThanOrEqual(12);
  });
});

describe('the curve', () => {
  it.each([
    [10, 1.5],
    [100, 3],
    [1000, 10],
  ])('a thread %d px long sags %d px', (length, sag) => {
    expect(sagOf(length)).toBeCloseTo(sag, 9);
  });

  it('both ends are pulled 5 px in along the line; coincident ends stay', () => {
    expect(shorten({ x: 0, y: 0 }, { x: 30, y: 40 })).toEqual([
      { x: 3, y: 4 },
      { x: 27, y: 36 },
    ]);
    expect(shorten({ x: 7, y: 7 }, { x: 7, y: 7 })).toEqual([
      { x: 7, y: 7 },
      { x: 7, y: 7 },
    ]);
  });

  it('the path is a quadratic through the lowered midpoint, or a straight segment for one point', () => {
    expect(curvePath({ x: 0, y: 0 }, { x: 200, y: 0 })).toBe('M 0 0 Q 100 6 200 0');
    expect(curvePath({ x: 5, y: 5 }, { x: 5, y: 5 })).toBe('M 5 5 L 5 5');
  });
});

describe('drawing many threads', () => {
  it('a record with threads on both sides gets a string across its top; paths are made again only when geometry changes', () => {
    const records = new Map([rec('l', { x: -600 }), rec('n', { type: 'text' }), rec('r', { x: 600 })].map((r) => [r.id, r]));
    const cache = new ThreadPathCache();
    const threads = [thread('t1', 'l', 'n'), thread('t2', 'n', 'r')];
    const first = cache.draw(threads, records);
    expect(first.threads.map((t) => t.id)).toEqual(['t1', 't2']);
    expect(first.tops.map((t) => t.id)).toEqual(['n']);
    expect(cache.computed).toBe(3);

    // nothing moved: nothing is made again
    cache.draw(threads, new Map(records));
    expect(cache.computed).toBe(3);

    // the right record moves to the far left: the note's right thread switches sides and the string goes
    records.set('r', rec('r', { x: -1400 }));
    const moved = cache.draw(threads, records);
    expect(cache.computed).toBe(4);
    expect(moved.threads.find((t) => t.id === 't2')!.sourceSide).toBe('left');
    expect(moved.tops).toEqual([]);

    // a thread whose record is gone is not drawn, and its entry is dropped
    records.delete('l');
    expect(cache.draw(threads, records).threads.map((t) => t.id)).toEqual(['t2']);
  });
});

describe('tying', () => {
  const existing = [{ sourcePinId: 'a-pin-top-right', targetPinId: 'b-pin-top-left' }];
  it.each([
    ['no thread being drawn', null, 'b', 'b-pin-top-left', false, false],
    ['a note to itself', { objectId: 'a', pinId: 'a-pin-top-right' }, 'a', 'a-pin-top-left', false, false],
    ['two pins of one pin map', { objectId: 'm', pinId: 'p1' }, 'm', 'p2', true, true],
    ['one pin of a pin map to itself', { objectId: 'm', pinId: 'p1' }, 'm', 'p1', true, false],
    ['a second thread between the same pins', { objectId: 'a', pinId: 'a-pin-top-right' }, 'b', 'b-pin-top-left', false, false],
    ['the way back between the same pins', { objectId: 'b', pinId: 'b-pin-top-left' }, 'a', 'a-pin-top-right', false, true],
    ['another pin of the same record', { objectId: 'a', pinId: 'a-pin-top-right' }, 'b', 'b-pin-top-right', false, true],
  ])('%s', (_, source, targetObjectId, targetPinId, targetIsPinMap, ok) => {
    expect(mayTie({ source, targetObjectId, targetPinId, targetIsPinMap, existing })).toBe(ok);
  });
});
