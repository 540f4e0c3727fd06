// The camera's arithmetic: zoom limits from the reachable area, wheel factors, keeping a view in
// the area (whose top edge may come down to the foot of the overlay rows), fitting and insets,
// edge ticks and edge scrolling, coasting, long moves and snapping.
import { describe, expect, it } from 'vitest';

import {
  baseArea,
  boundsOf,
  cameraConstraint,
  coastStep,
  contentArea,
  edgeFactor,
  edgeSpeed,
  edgeTick,
  fitBounds,
  isLongMove,
  isTrackpadPinch,
  keepInArea,
  kOverscroll,
  minZoomFor,
  normalizeWheel,
  overlayInsets,
  sampleVelocity,
  smoothPath,
  snapPosition,
  wheelZoomFactor,
  zoomAbout,
  type Size,
} from '@/board/model/cameraMath';

const box = (width: number, height: number): Size => ({ width, height });

describe('zoom floor', () => {
  it.each([
    ['wide', box(1600, 900)],
    ['tall', box(390, 844)],
    ['square', box(700, 700)],
    ['tiny', box(50, 30)],
  ])('an empty board in a %s container stops at 1 / 2.25', (_, c) => {
    expect(minZoomFor(cameraConstraint(c, null), c)).toBeCloseTo(1 / 2.25, 10);
  });

  it('records far apart lower the floor to the zoom that shows them all, never under 0.1', () => {
    const c = box(1000, 800);
    const near = cameraConstraint(c, contentArea({ minX: 0, minY: 0, maxX: 3000, maxY: 500 }, c))!;
    // the base area reaches -750 and the records' area 3500 sideways: 1000 / 4250
    expect(minZoomFor(near, c)).toBeCloseTo(1000 / 4250, 10);
    const far = cameraConstraint(c, contentArea({ minX: 0, minY: 0, maxX: 100_000, maxY: 500 }, c))!;
    expect(minZoomFor(far, c)).toBe(0.1);
  });

  it('no container size gives no area and the floor 0.1', () => {
    expect(baseArea(box(0, 600))).toBeNull();
    expect(cameraConstraint(box(0, 600), null)).toBeNull();
    expect(minZoomFor(null, box(0, 600))).toBe(0.1);
  });

  it('the area never reaches above y 0, even from records stored above it', () => {
    const c = box(800, 600);
    expect(cameraConstraint(c, { minX: 0, minY: -500, maxX: 10, maxY: 10 })!.bounds.minY).toBe(0);
  });
});

describe('wheel', () => {
  it.each([
    // dy, zoom, pinch, factor
    [100, 1, false, Math.exp(-0.12)],
    [100, 5, false, Math.exp(-0.204)],
    [400, 1, false, Math.exp(-0.12)], // clamped to one notch
    [-100, 0.5, false, Math.exp(0.12)], // below zoom 1 the log term is 0
    [5, 1, true, Math.exp(-0.05)],
    [30, 3, true, Math.exp(-0.1)], // pinch deltas clamp at 10
  ])('dy %d at zoom %d (pinch %s)', (dy, zoom, pinch, factor) => {
    // the figures are given to three places (exp(−0.204) stands for exp(−0.12 × (1 + log10 5)))
    expect(wheelZoomFactor(dy, zoom, pinch)).toBeCloseTo(factor, 3);
  });

  it.each([
    [{ deltaX: 0, deltaY: 3, deltaMode: 1 }, { dx: 0, dy: 48 }],
    [{ deltaX: 0, deltaY: 1, deltaMode: 2 }, { dx: 0, dy: 400 }],
    [{ deltaX: 0, deltaY: 30, deltaMode: 0, shiftKey: true }, { dx: 30, dy: 0 }],
    [{ deltaX: 4, deltaY: 30, deltaMode: 0, shiftKey: true }, { dx: 4, dy: 30 }],
  ])('normalises %o', (e, out) => {
    expect(normalizeWheel(e)).toEqual(out);
  });

  it.each([
    [{ deltaX: 0, deltaY: 4, deltaMode: 0, ctrlKey: true }, true],
    [{ deltaX: 0, deltaY: 4, deltaMode: 0, ctrlKey: true, metaKey: true }, false],
    [{ deltaX: 0, deltaY: 60, deltaMode: 0, ctrlKey: true }, false],
    [{ deltaX: 0, deltaY: 4, deltaMode: 1, ctrlKey: true }, false],
    [{ deltaX: 0, deltaY: 4, deltaMode: 0 }, false],
  ])('a trackpad pinch is recognised: %o → %s', (e, yes) => {
    expect(isTrackpadPinch(e)).toBe(yes);
  });

  it('zooming about a point keeps the world point under it', () => {
    const v = { x: 130, y: 40, zoom: 1.3 };
    const p = { x: 300, y: 220 };
    const next = zoomAbout(v, p, 2.1);
    expect((p.x + next.x) / next.zoom).toBeCloseTo((p.x + v.x) / v.zoom, 9);
    expect((p.y + next.y) / next.zoom).toBeCloseTo((p.y + v.y) / v.zoom, 9);
  });
});

describe('keeping the view in the area', () => {
  const c = box(800, 600);
  const constraint = cameraConstraint(c, null)!; // x -600..1200, y 0..900
  it.each([
    // viewport, overscroll, expected x, y
    [{ x: 0, y: -50, zoom: 1 }, false, 0, 0],
    [{ x: -900, y: 0, zoom: 1 }, false, -600, 0],
    [{ x: -900, y: 0, zoom: 1 }, true, -720, 0],
    [{ x: 900, y: 1000, zoom: 1 }, false, 400, 300],
    [{ x: 900, y: 1000, zoom: 1 }, true, 520, 420],
    [{ x: 5, y: -20, zoom: 1 }, true, 5, 0], // never above the top, with or without overscroll
  ])('%o with overscroll %s', (v, over, x, y) => {
    const kept = keepInArea(v, constraint, c, over ? kOverscroll : undefined);
    expect(kept.x).toBeCloseTo(x, 9);
    expect(kept.y).toBeCloseTo(y, 9);
  });

  it('an area narrower than the view is centred sideways and stuck to the top', () => {
    const kept = keepInArea({ x: 999, y: 999, zoom: 0.25 }, constraint, c);
    // the area is 1800 × 900 world, 450 × 225 screen: centred in 800, at the top
    expect(kept.x).toBeCloseTo(-600 * 0.25 + (450 - 800) / 2, 9);
    expect(kept.y).toBe(0);
  });
});

describe('the band the overlay rows cover at the top', () => {
  const c = box(390, 844);
  const band = 56;
  const constraint = cameraConstraint(c, contentArea({ minX: 0, minY: 0, maxX: 1400, maxY: 550 }, c), band)!;

  it.each([
    // viewport, overscroll, expected y
    [{ x: 0, y: -500, zoom: 1 }, false, -band],
    [{ x: 0, y: -500, zoom: 1 }, true, -band],
    [{ x: 0, y: -20, zoom: 1 }, false, -20],
    [{ x: 0, y: -500, zoom: 0.1 }, false, -band],
  ])('%o with overscroll %s: the top edge comes down to the foot of the band, no further', (v, over, y) => {
    expect(keepInArea(v, constraint, c, over ? kOverscroll : undefined).y).toBeCloseTo(y, 9);
  });

  it('framing records at the top edge puts them at the foot of the band, not under it', () => {
    const records = { minX: 0, minY: 0, maxX: 1400, maxY: 550 };
    const fit = fitBounds(records, c, overlayInsets(80, band, c), 'scale-down', 1)!;
    const kept = keepInArea(fit, constraint, c);
    // the top edge of the board on screen
    expect(-kept.y).toBeGreaterThanOrEqual(band);
    // without the band the same framing would draw them under the toolbar
    expect(keepInArea(fit, cameraConstraint(c, contentArea(records, c))!, c).y).toBeCloseTo(0, 9);
  });
});

describe('fitting', () => {
  const c = box(1000, 800);
  it.each([
    // mode, maxZoom, expected zoom
    ['scale-down', undefined, 1],
    ['contain', undefined, (800 - 160) / 200],
    ['contain', 2, 2],
    ['none', undefined, 0.7],
  ] as const)('mode %s with largest zoom %s', (mode, maxZoom, zoom) => {
    const b = { minX: 100, minY: 100, maxX: 300, maxY: 300 };
    const v = fitBounds(b, c, { top: 80, right: 80, bottom: 80, left: 80 }, mode, 0.7, maxZoom)!;
    expect(v.zoom).toBeCloseTo(zoom, 9);
    // the centre of the bounds sits at the centre of the free rectangle
    expect(200 * v.zoom - v.x).toBeCloseTo(500, 9);
    expect(200 * v.zoom - v.y).toBeCloseTo(400, 9);
  });

  it('degenerate bounds and crowded containers are never fitted', () => {
    const insets = { top: 10, right: 10, bottom: 10, left: 10 };
    expect(fitBounds({ minX: 0, minY: 0, maxX: 0, maxY: 50 }, c, insets, 'contain', 1)).toBeNull();
    expect(fitBounds({ minX: 0, minY: 0, maxX: 50, maxY: 50 }, box(20, 800), insets, 'contain', 1)).toBeNull();
  });

  it.each([
    // margin, overlay bottom, container, insets
    [80, 50, box(1200, 900), { top: 130, right: 80, bottom: 80, left: 80 }],
    [80, 50, box(300, 900), { top: 130, right: 50, bottom: 80, left: 50 }],
    [80, 0, box(1200, 300), { top: 50, right: 80, bottom: 50, left: 80 }],
    [40, 100, box(1200, 300), { top: 100 * (140 / 180), right: 40, bottom: 100 * (40 / 180), left: 40 }],
  ])('insets for margin %d below overlays ending at %d in %o', (m, bottom, size, insets) => {
    const got = overlayInsets(m, bottom, size);
    for (const side of ['top', 'right', 'bottom', 'left'] as const) expect(got[side]).toBeCloseTo(insets[side], 9);
  });
});

describe('edge ticks and edge scrolling', () => {
  it.each([
    // s0, s1, L, tick
    [100, 500, 800, null], // all in view
    [-400, 400, 800, { start: 400, length: 400 }], // the first half out of view on the left
    [200, 1800, 800, { start: 0, length: 300 }],
    [-10_000, 10_000, 800, { start: 400, length: 32 }],
    [-100_000, 100_000, 800, { start: 400, length: 24 }], // never shorter than 24
    [-100_000, 100, 800, { start: 776, length: 24 }], // and never past the end
    [900, 1200, 800, { start: 0, length: 24 }], // wholly out of view past the end
    [300, 300, 800, null],
  ])('records from %d to %d in %d', (s0, s1, L, tick) => {
    const got = edgeTick(s0, s1, L);
    if (tick === null) expect(got).toBeNull();
    else {
      expect(got!.start).toBeCloseTo(tick.start, 9);
      expect(got!.length).toBeCloseTo(tick.length, 9);
    }
  });

  it.each([
    [0, 800, 56, -1],
    [28, 800, 56, -0.5],
    [400, 800, 56, 0],
    [772, 800, 56, 0.5],
    [900, 800, 56, 1],
    [10, 100, 56, 0], // too short for two zones
  ])('pointer at %d of %d with zone %d → %d', (p, L, d, f) => {
    expect(edgeFactor(p, L, d)).toBeCloseTo(f, 9);
  });

  it.each([
    [100, 0],
    [160, 0],
    [260, 900 / 8],
    [360, 900],
    [5000, 900],
  ])('after %d ms of dwell the speed is %d px/s', (dwell, speed) => {
    expect(edgeSpeed(dwell)).toBeCloseTo(speed, 9);
  });
});

describe('panning and coasting', () => {
  it('the velocity follows new samples with a 16 ms half-life', () => {
    expect(sampleVelocity(null, 2, 16)).toBe(2);
    expect(sampleVelocity(2, 0, 16)).toBeCloseTo(1, 9);
    expect(sampleVelocity(2, 0, 32)).toBeCloseTo(0.5, 9);
  });

  it('a coast step summed over frames is the same whatever the frame length', () => {
    const run = (dt: number) => {
      let v = 2;
      let moved = 0;
      for (let t = 0; t < 480; t += dt) {
        const s = coastStep(v, dt, false);
        moved += s.step;
        v = s.v;
      }
      return { moved, v };
    };
    const a = run(8);
    const b = run(32);
    expect(a.moved).toBeCloseTo(b.moved, 6);
    expect(a.v).toBeCloseTo(b.v, 9);
    // friction outside the area is much stronger
    expect(coastStep(2, 16, true).v).toBeCloseTo(1, 9);
    expect(coastStep(2, 16, false).v).toBeCloseTo(1.84, 9);
  });
});

describe('long moves', () => {
  const c = box(1000, 800);
  it.each([
    [{ x: 0, y: 0, zoom: 1 }, { x: 0, y: 0, zoom: 1.5 }, true],
    [{ x: 0, y: 0, zoom: 1 }, { x: 0, y: 0, zoom: 1.3 }, false],
    [{ x: 0, y: 0, zoom: 1 }, { x: 900, y: 500, zoom: 1 }, true],
    [{ x: 0, y: 0, zoom: 1 }, { x: 600, y: 500, zoom: 1 }, false],
  ])('%o → %o is long: %s', (a, b, long) => {
    expect(isLongMove(a, b, c)).toBe(long);
  });

  it.each([
    [{ x: 0, y: 0, zoom: 1 }, { x: 5000, y: 3000, zoom: 1 }],
    [{ x: 0, y: 0, zoom: 1 }, { x: 0, y: 0, zoom: 4 }],
    [{ x: 200, y: 100, zoom: 0.3 }, { x: 9000, y: 100, zoom: 2 }],
  ])('the smooth path from %o to %o starts and ends at the views and takes 220 to 650 ms', (from, to) => {
    const path = smoothPath(from, to, c)!;
    expect(path.duration).toBeGreaterThanOrEqual(220);
    expect(path.duration).toBeLessThanOrEqual(650);
    const start = path.at(0);
    const almost = path.at(0.999999);
    for (const k of ['x', 'y', 'zoom'] as const) {
      expect(start[k]).toBeCloseTo(from[k], 4);
      expect(almost[k]).toBeCloseTo(to[k], 1);
    }
    // a long pan zooms out on the way
    if (from.zoom === to.zoom) expect(path.at(0.5).zoom).toBeLessThan(from.zoom);
  });

  it('a path between one view and itself is not used', () => {
    const v = { x: 0, y: 0, zoom: 1 };
    expect(smoothPath(v, v, c)?.duration ?? 220).toBe(220);
  });
});

describe('snapping and bounds', () => {
  it.each([
    [13, 13, true, 20, 20],
    [9, 9, true, 0, 0],
    [10, 10, true, 20, 20], // halves round upwards
    [-10, -30, true, 0, 0],
    [-11, 5, true, -20, 0],
    [13, -4, false, 13, 0],
  ])('(%d, %d) with snapping %s → (%d, %d)', (x, y, snap, ex, ey) => {
    expect(snapPosition(x, y, snap)).toEqual({ x: ex, y: ey });
  });

  it('bounds hold scaled boxes unrotated; none for no records', () => {
    expect(boundsOf([])).toBeNull();
    expect(
      boundsOf([
        { x: 10, y: 20, width: 100, height: 50, scaleX: 2, scaleY: 1 },
        { x: -5, y: 40, width: 10, height: 10 },
      ]),
    ).toEqual({ minX: -5, minY: 20, maxX: 210, maxY: 70 });
  });
});
