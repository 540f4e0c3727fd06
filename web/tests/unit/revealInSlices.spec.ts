// A board's first arrival of many records is drawn in slices, the shown ones first; later ones
// are drawn at once.
import { describe, expect, it } from 'vitest';
import { effectScope, nextTick, shallowRef } from 'vue';

import { revealInSlices, type RevealRecord } from '@/board/view/revealInSlices';

function frames() {
  const waiting = new Map<number, () => void>();
  let next = 1;
  return {
    host: {
      request: (fn: () => void) => {
        waiting.set(next, fn);
        return next++;
      },
      cancel: (id: number) => void waiting.delete(id),
    },
    get pending() {
      return waiting.size;
    },
    // runs the frame that is due
    run() {
      const [id, fn] = [...waiting][0]!;
      waiting.delete(id);
      fn();
    },
  };
}

// A row of 100 × 100 records, 200 apart; the view shows the first three.
const row = (count: number, prefix = 'r'): RevealRecord[] =>
  Array.from({ length: count }, (_, i) => ({ id: `${prefix}${i}`, x: i * 200, y: 0, width: 100, height: 100 }));
const view = { x: 0, y: 0, width: 500, height: 400 };

function setup(slice = 4) {
  const list = shallowRef<RevealRecord[]>([]);
  const f = frames();
  const scope = effectScope();
  const held = scope.run(() => revealInSlices(() => list.value, () => view, f.host, slice))!;
  return { list, f, scope, held };
}

describe('revealInSlices', () => {
  it('holds back the records out of view on the first arrival and gives them a slice per frame, nearest first', async () => {
    const { list, f, held } = setup();
    list.value = row(12);
    await nextTick();
    // r0..r2 are in view and r3 within its quarter margin (x 600 < 625): eight are held
    expect([...held.value].sort()).toEqual(['r10', 'r11', 'r4', 'r5', 'r6', 'r7', 'r8', 'r9']);
    f.run();
    expect([...held.value].sort()).toEqual(['r10', 'r11', 'r8', 'r9']);
    f.run();
    expect(held.value.size).toBe(0);
    expect(f.pending).toBe(0);

    // later arrivals, even many, are drawn at once
    list.value = [...list.value, ...row(20, 'later')];
    await nextTick();
    expect(held.value.size).toBe(0);
    expect(f.pending).toBe(0);
  });

  it.each([
    ['a board no bigger than a slice', row(4)],
    ['a board the view shows whole', row(3).concat(row(3).map((r) => ({ ...r, id: `${r.id}b`, y: 150 })))],
  ])('holds nothing back for %s', async (_name, records) => {
    const { list, f, held } = setup(4);
    list.value = records;
    await nextTick();
    expect(held.value.size).toBe(0);
    expect(f.pending).toBe(0);
  });

  it('starts again after the board was emptied, and stops its frames when disposed', async () => {
    const { list, f, held, scope } = setup();
    list.value = row(12);
    await nextTick();
    expect(held.value.size).toBe(8);
    list.value = [];
    await nextTick();
    expect(held.value.size).toBe(0);
    expect(f.pending).toBe(0);
    list.value = row(12, 'next');
    await nextTick();
    expect(held.value.size).toBe(8);
    scope.stop();
    expect(f.pending).toBe(0);
  });
});
