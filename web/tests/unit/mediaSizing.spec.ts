// How media records keep their pictures' proportions: the size written when a device first sees a
// picture, the resize that keeps the ratio, where a map pin stands on its map, and threads that
// end on a pin map.
import { describe, expect, it } from 'vitest';

import { resizeSize } from '@/board/model/gestureRules';
import { naturalSizePatch, resizeLock } from '@/board/model/mediaSizing';
import { mapPinPoint, sidePinId } from '@/board/model/pins';
import { threadEnds, type Placed } from '@/board/threads/geometry';

const media = (type: string, width: number, height: number, over: Record<string, unknown> = {}) => ({ type, width, height, ...over });

describe('the natural size', () => {
  it.each<[string, ReturnType<typeof media>, number, number, Record<string, number> | null]>([
    ['a polaroid 300 wide of a 1600 × 1200 picture', media('image', 300, 200), 1600, 1200, { originalWidth: 1600, originalHeight: 1200, aspectRatio: 4 / 3, height: 273 }],
    ['a pin map 768 wide of a 1000 × 500 picture', media('pinMap', 768, 576), 1000, 500, { originalWidth: 1000, originalHeight: 500, aspectRatio: 2, height: 398 }],
    // (400 - 16) / (16 / 9) + 28 + 8
    ['a clip on its screen', media('video', 400, 225), 1920, 1080, { originalWidth: 1920, originalHeight: 1080, aspectRatio: 16 / 9, height: 252 }],
    // (300 - 20) / 1 + 30 + 10
    ['an evidence sleeve of a square picture', media('image', 300, 200, { frameStyle: 'evidence' }), 500, 500, { originalWidth: 500, originalHeight: 500, aspectRatio: 1, height: 320 }],
    ['a frame style the kind does not know reads as its default', media('image', 300, 200, { frameStyle: 'sticky' }), 1600, 1200, { originalWidth: 1600, originalHeight: 1200, aspectRatio: 4 / 3, height: 273 }],
    ['a picture of no size', media('image', 300, 200), 0, 0, null],
    ['a picture whose size is not a number', media('image', 300, 200), Number.NaN, 10, null],
    ['a second load, the ratio known', media('image', 300, 273, { originalWidth: 1600, originalHeight: 1200 }), 1600, 1200, null],
  ])('%s', (_, record, w, h, patch) => {
    const got = naturalSizePatch(record, w, h);
    if (patch === null) expect(got).toBeNull();
    else {
      expect(got).toMatchObject({ ...patch, aspectRatio: expect.closeTo(patch.aspectRatio!, 9) });
    }
  });
});

describe('resizing a picture', () => {
  // a polaroid of a 4:3 picture, 300 × 273
  const polaroid = media('image', 300, 273, { originalWidth: 1600, originalHeight: 1200 });
  it.each<[string, number, number, boolean, { width: number; height: number }]>([
    // the wider movement leads: 384 / (4/3) + 60
    ['dragged to the right', 100, 10, false, { width: 400, height: 348 }],
    // 313 high: (313 - 60) × 4/3 + 16
    ['dragged down', 5, 40, false, { width: 353, height: 313 }],
    // 303 snaps to 300, and the height follows the snapped width
    ['snapping to the grid', 3, 0, true, { width: 300, height: 273 }],
    // never below 80 wide: 64 / (4/3) + 60
    ['shrunk past the smallest width', -400, -10, false, { width: 80, height: 108 }],
  ])('%s', (_, dx, dy, snap, out) => {
    expect(resizeSize(polaroid.width, polaroid.height, dx, dy, snap, resizeLock(polaroid))).toEqual(out);
  });

  it('a picture nobody has seen keeps the proportions of its box; other kinds keep none', () => {
    // the window is 284 × 140 inside a 300 × 200 polaroid
    const unseen = media('image', 300, 200);
    expect(resizeSize(300, 200, 284, 0, false, resizeLock(unseen))).toEqual({ width: 584, height: 340 });
    expect(resizeLock(media('text', 200, 150))).toBeNull();
    expect(resizeLock(media('document', 224, 164))).toBeNull();
  });

  it('a pin map keeps its picture inside its border', () => {
    const map = media('pinMap', 768, 398, { originalWidth: 1000, originalHeight: 500 });
    const lock = resizeLock(map)!;
    expect(lock.heightFor(768)).toBe(398);
    expect(lock.widthFor(398)).toBe(768);
  });
});

const placed = (id: string, over: Partial<Placed> = {}): Placed => ({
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

describe('pins on a map', () => {
  // a 1000 × 500 map has an 18 px border: its mat is 964 × 464
  const map = placed('m', { type: 'pinMap', x: 100, y: 50, width: 1000, height: 500 });
  it.each([
    [{ x: 0, y: 0 }, { x: 118, y: 68 }],
    [{ x: 1, y: 1 }, { x: 1082, y: 532 }],
    [{ x: 0.5, y: 0.5 }, { x: 600, y: 300 }],
  ])('a pin at %o of the mat stands at %o', (pin, world) => {
    const p = mapPinPoint(map, pin);
    expect(p.x).toBeCloseTo(world.x, 9);
    expect(p.y).toBeCloseTo(world.y, 9);
  });

  it('a thread ends on its map pin; one naming a side pin of the map is drawn to the side; one naming a pulled pin is not drawn', () => {
    const withPin = { ...map, pins: { p1: { id: 'p1', x: 1, y: 1, color: '#fff', createdAt: 0 } } };
    const note = placed('a', { x: -600 });
    expect(threadEnds(note, sidePinId('a', 'right'), withPin, 'p1')!.to.point).toEqual({ x: 1082, y: 532 });
    const older = threadEnds(note, sidePinId('a', 'right'), withPin, sidePinId('m', 'right'));
    expect(older).not.toBeNull();
    // the note is to the left: the thread comes to the map's left pin
    expect(older!.to.side).toBe('left');
    expect(threadEnds(note, sidePinId('a', 'right'), withPin, 'pulled')).toBeNull();
  });
});
