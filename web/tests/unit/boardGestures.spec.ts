// Where a drag, a resize and a box selection leave the records, where the spawn menu opens, and how
// far an on-screen keyboard pans the board.
import { describe, expect, it } from 'vitest';

import { boxSelection, dragPositions, keyboardPan, resizeSize, spawnMenuPosition } from '@/board/model/gestureRules';
import { mergeOverrides } from '@/stores/boardEphemeral';

describe('dragging', () => {
  const one = [{ id: 'a', x: 400, y: 100 }];
  it.each([
    // pressed start, movement, snapping, where it lands
    [one, 0, -87, true, { a: { x: 400, y: 20 } }], // y 13 lands on 20
    [[{ id: 'a', x: 400, y: 20 }], 0, -11, true, { a: { x: 400, y: 0 } }], // y 9 lands on 0
    [one, 7, -500, true, { a: { x: 400, y: 0 } }], // never above the top
    [one, 7, -500, false, { a: { x: 407, y: 0 } }],
    [one, 13.3, 4.2, false, { a: { x: 413.3, y: 104.2 } }],
  ])('%o moved by (%d, %d), snapping %s', (starts, dx, dy, snap, out) => {
    expect(dragPositions(starts, 'a', dx, dy, snap)).toEqual(out);
  });

  it('the others follow the snapped pressed record by the same amount, and the highest stops the set at the top', () => {
    const starts = [
      { id: 'p', x: 403, y: 200 },
      { id: 'q', x: 17, y: 50 },
    ];
    // p snaps from (403, 200) + (10, 10) to (420, 220): q follows by (17, 20)
    expect(dragPositions(starts, 'p', 10, 10, true)).toEqual({ p: { x: 420, y: 220 }, q: { x: 34, y: 70 } });
    // upwards by 120: q (the highest) would go above 0, so the set moves up by 50 only, sideways in full
    expect(dragPositions(starts, 'p', -3, -120, true)).toEqual({ p: { x: 400, y: 150 }, q: { x: 14, y: 0 } });
    // a set whose highest record is at 0 moves sideways only
    expect(dragPositions([{ id: 'p', x: 0, y: 0 }, { id: 'q', x: 100, y: 300 }], 'q', 40, -200, false)).toEqual({
      p: { x: 40, y: 0 },
      q: { x: 140, y: 300 },
    });
  });
});

describe('resizing', () => {
  it.each([
    [200, 150, 33, 9, true, { width: 240, height: 160 }],
    [200, 150, -300, -300, true, { width: 80, height: 60 }], // floor 80 × 60
    [320, 80, 0, -50, false, { width: 320, height: 60 }], // a label no shorter than 60
    [200, 150, 5.5, 1.5, false, { width: 205.5, height: 151.5 }],
  ])('%d × %d by (%d, %d), snapping %s', (w, h, dx, dy, snap, out) => {
    expect(resizeSize(w, h, dx, dy, snap)).toEqual(out);
  });
});

describe('box selection', () => {
  const records = [
    { id: 'touching', type: 'text', x: 100, y: 0, width: 100, height: 100, scaleX: 1, scaleY: 1 },
    { id: 'inside', type: 'label', x: 20, y: 20, width: 10, height: 10, scaleX: 1, scaleY: 1 },
    { id: 'scaled', type: 'text', x: -150, y: 0, width: 100, height: 20, scaleX: 1.6, scaleY: 1 },
    { id: 'card', type: 'folder', x: 0, y: 0, width: 280, height: 190, scaleX: 1, scaleY: 1 },
  ];
  it.each([
    // a box from (0, 0) to (100, 100) only touches "touching": strict overlap leaves it out
    [{ x: 0, y: 0 }, { x: 100, y: 100 }, ['inside', 'scaled']],
    [{ x: 100.5, y: 50 }, { x: 0, y: 0 }, ['touching', 'inside', 'scaled']],
    // "scaled" reaches x 10 only through its scale
    [{ x: 5, y: 1 }, { x: 15, y: 5 }, ['scaled']],
    [{ x: 500, y: 500 }, { x: 600, y: 600 }, []],
  ])('from %o to %o', (a, b, ids) => {
    expect(boxSelection(records, a, b)).toEqual(ids);
  });
});

describe('overrides', () => {
  it('remote moves and resizes in participant order, then the local ones, field by field', () => {
    const merged = mergeOverrides(
      [
        { drag: { objects: { a: { x: 1, y: 1 }, b: { x: 5, y: 5 } } }, resize: null },
        { drag: { objects: { a: { x: 2, y: 2 } } }, resize: { objects: { b: { width: 90, height: 70 } } } },
      ],
      { a: { x: 3, y: 3 } },
      { a: { width: 100, height: 60 } },
    );
    expect(merged).toEqual({ a: { x: 3, y: 3, width: 100, height: 60 }, b: { x: 5, y: 5, width: 90, height: 70 } });
  });
});

describe('placing panels and keyboards', () => {
  it.each([
    // press point, container, coarse, filing, menu position
    [{ x: 500, y: 300 }, { width: 1200, height: 800 }, false, false, { x: 500, y: 300, height: 369 }],
    [{ x: 1150, y: 700 }, { width: 1200, height: 800 }, false, false, { x: 968, y: 423, height: 369 }],
    [{ x: 2, y: 2 }, { width: 1200, height: 800 }, true, true, { x: 8, y: 8, height: 566 }],
    [{ x: 300, y: 300 }, { width: 200, height: 200 }, false, false, { x: 8, y: 8, height: 369 }],
  ])('the spawn menu for a press at %o in %o (coarse %s, filing %s)', (p, c, coarse, filing, out) => {
    expect(spawnMenuPosition(p, c, coarse, filing)).toEqual(out);
  });

  it.each([
    // field, band, pan
    [{ top: 100, bottom: 140 }, { top: 0, bottom: 400 }, 0],
    [{ top: 380, bottom: 420 }, { top: 0, bottom: 400 }, 420 - 376],
    [{ top: 10, bottom: 50 }, { top: 0, bottom: 400 }, 10 - 24],
    [{ top: 100, bottom: 600 }, { top: 0, bottom: 400 }, 100 - 24], // taller than the band: its top
  ])('a field at %o with the visible band %o pans by %d', (field, band, pan) => {
    expect(keyboardPan(field, band)).toBe(pan);
  });
});
