// Reading a peer's presence state, and publishing pointer-like fields once per display frame.
import { describe, expect, it, vi } from 'vitest';

import { frameThrottle, normalizePeerState } from '@/sync/peerState';

const user = { id: 'u1', name: 'Ada', color: '#112233' };

describe('normalizePeerState', () => {
  it.each<[string, unknown, unknown]>([
    ['not an object', 'text', {}],
    ['a list', [user], {}],
    ['null', null, {}],
    ['a whole state', { user, pointer: { x: 1, y: 2 }, selection: { objects: ['a'] } }, { user, pointer: { x: 1, y: 2 }, selection: { objects: ['a'] } }],
    ['user without a colour', { user: { id: 'u1', name: 'Ada' } }, {}],
    ['user with a numeric name', { user: { ...user, name: 5 } }, {}],
    ['pointer null stays null', { pointer: null }, { pointer: null }],
    ['pointer with a text coordinate', { pointer: { x: '1', y: 2 } }, {}],
    ['selection with a number among the ids', { selection: { objects: ['a', 2] } }, {}],
    ['selection null', { selection: null }, { selection: null }],
    ['drag of two good entries', { drag: { objects: { a: { x: 1, y: 2 }, b: { x: 0, y: -1 } } } }, { drag: { objects: { a: { x: 1, y: 2 }, b: { x: 0, y: -1 } } } }],
    ['drag with one entry lacking y drops the field', { drag: { objects: { a: { x: 1, y: 2 }, b: { x: 3 } } } }, {}],
    ['drag with a NaN', { drag: { objects: { a: { x: NaN, y: 2 } } } }, {}],
    ['drag objects as a list', { drag: { objects: [{ x: 1, y: 2 }] } }, {}],
    ['resize entries', { resize: { objects: { a: { width: 10, height: 20, extra: 1 } } } }, { resize: { objects: { a: { width: 10, height: 20 } } } }],
    ['resize with one bad entry', { resize: { objects: { a: { width: 10, height: 20 }, b: null } } }, {}],
    ['unknown fields are not copied', { user, secret: 'x', pointer: { x: 1, y: 2, z: 3 } }, { user, pointer: { x: 1, y: 2 } }],
  ])('%s', (_name, input, expected) => {
    expect(normalizePeerState(input)).toEqual(expected);
  });
});

describe('frameThrottle', () => {
  function display() {
    const frames = new Map<number, () => void>();
    let next = 1;
    return {
      frames,
      requestAnimationFrame: (fn: () => void) => (frames.set(next, fn), next++),
      cancelAnimationFrame: (id: number) => void frames.delete(id),
      runFrame() {
        const due = [...frames.values()];
        frames.clear();
        for (const fn of due) fn();
      },
    };
  }

  it('applies only the last of several values set within one frame, and null at once on clear', () => {
    const host = display();
    const applied = vi.fn();
    const t = frameThrottle<{ x: number }>(applied, host);
    t.set({ x: 1 });
    t.set({ x: 2 });
    t.set({ x: 3 });
    expect(applied).not.toHaveBeenCalled();
    host.runFrame();
    expect(applied.mock.calls).toEqual([[{ x: 3 }]]);
    t.set({ x: 4 });
    t.clear();
    expect(applied.mock.calls.at(-1)).toEqual([null]);
    host.runFrame();
    expect(applied).toHaveBeenCalledTimes(2);
  });

  it('applies every value at once without a display', () => {
    const applied = vi.fn();
    const t = frameThrottle<number>(applied, null);
    t.set(1);
    t.set(2);
    expect(applied.mock.calls).toEqual([[1], [2]]);
  });
});
