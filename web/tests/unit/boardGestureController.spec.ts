// @vitest-environment happy-dom
// The board's gesture controller on real stores over a bound board document, driven press by
// press with the clock in the test's hand: how far a press moves before it becomes a drag, a
// resize or a pan, long presses, a second finger that cancels what runs, placing, and drags that
// never go above the top edge. The container stands at the page's origin; camera animations
// (a touch pan's coasting) are started but never stepped.
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { boardCamera } from '@/board/camera/boardCamera';
import { boardPlacing } from '@/board/view/placing';
import { spawnMenu } from '@/board/view/spawnMenu';
import { useBoardGestures, type PointerLike } from '@/board/view/useBoardGestures';
import { Doc } from '@/engine';
import { useBoardEphemeral } from '@/stores/boardEphemeral';
import { useBoardUi } from '@/stores/boardUi';
import { useCanvas } from '@/stores/canvas';
import { useCrdtBoard } from '@/stores/crdtBoard';
import { useDom } from './support/dom';

const engine = useDom();

type Pointer = 'mouse' | 'touch';

/** A board with records, the gesture controller over it, and a hand that presses. */
function board() {
  setActivePinia(createPinia());
  const store = useCrdtBoard();
  store.bind(new Doc(engine(), { clientID: 9 }), 'f1');
  const canvas = useCanvas();
  canvas.useFrameClock({ request: () => 0, cancel: () => undefined, now: () => 0 });
  const ui = useBoardUi();
  const eph = useBoardEphemeral();
  // what the gestures publish in presence, newest last
  const published = { drag: [] as unknown[], resize: [] as unknown[], pointer: [] as unknown[] };
  const session = {
    setLocalDrag: (v: unknown) => void published.drag.push(v),
    setLocalResize: (v: unknown) => void published.resize.push(v),
    setLocalPointer: (v: unknown) => void published.pointer.push(v),
  };
  const camera = boardCamera(canvas);
  const place = boardPlacing({ board: store, canvas, ui });
  // what the page has under a point, as the test sets it
  const under: Element[] = [];
  // the transits placed while their files go over
  const transitsPlaced: [string, { x: number; y: number }][] = [];
  const menu = spawnMenu({ ui, canvas, coarse: false, place });
  const containerPoint = (x: number, y: number) => ({ x, y });
  const worldPoint = (x: number, y: number) => {
    const v = canvas.viewport;
    return { x: (x + v.x) / v.zoom, y: (y + v.y) / v.zoom };
  };
  const gestures = useBoardGestures({
    board: store,
    canvas,
    ui,
    eph,
    session,
    camera,
    menu,
    place,
    containerPoint,
    worldPoint,
    containerRect: () => ({ left: 0, top: 0, right: 1200, bottom: 800 }),
    elementsAt: () => under,
    placeTransit: (id, at) => void transitsPlaced.push([id, at]),
    drawn: (id) => store.objectsById.get(id),
    coarse: false,
    frames: null,
  });

  // what a press lands on, as the page's elements would say
  const onRecord = (id: string) => {
    const el = document.createElement('div');
    el.dataset.recordId = id;
    return el;
  };
  const cork = document.createElement('div');
  let nextId = 1;
  const held = new Map<number, Pointer>();

  const event = (pointerId: number, pointer: Pointer, x: number, y: number, target: EventTarget, shiftKey = false): PointerLike => ({
    pointerId,
    pointerType: pointer,
    clientX: x,
    clientY: y,
    button: 0,
    shiftKey,
    target,
  });

  const hand = {
    /** A press on a record (`id`), its grip (`grip:id`) or the cork (`cork`); answers the pointer id. */
    down(on: string, x: number, y: number, pointer: Pointer = 'mouse', shiftKey = false): number {
      const pointerId = nextId++;
      held.set(pointerId, pointer);
      const [what, id] = on.includes(':') ? on.split(':') : [on, on];
      const target = what === 'cork' ? cork : onRecord(id!);
      const e = event(pointerId, pointer, x, y, target, shiftKey);
      gestures.onPointerDownCapture(e);
      if (what === 'grip') gestures.recordEvents.resizeStart(id!, e as PointerEvent);
      else if (what !== 'cork') gestures.recordEvents.dragStart(id!, e as PointerEvent);
      gestures.onPointerDown(e);
      return pointerId;
    },
    move(pointerId: number, x: number, y: number): void {
      gestures.onPointerMove(event(pointerId, held.get(pointerId)!, x, y, cork));
    },
    up(pointerId: number, x: number, y: number): void {
      gestures.onPointerUp(event(pointerId, held.get(pointerId)!, x, y, cork));
      held.delete(pointerId);
    },
  };

  const stored = (id: string) => {
    const r = store.objectsById.get(id);
    return r ? { x: r.x, y: r.y } : null;
  };
  const size = (id: string) => {
    const r = store.objectsById.get(id)!;
    return { width: r.width, height: r.height };
  };
  /** A finger on a pin of a record: a thread drawn in one stroke starts there. */
  const strokeFrom = (id: string, pinId: string, x: number, y: number): number => {
    const pointerId = nextId++;
    held.set(pointerId, 'touch');
    const e = event(pointerId, 'touch', x, y, cork);
    gestures.onPointerDownCapture(e);
    gestures.recordEvents.pinClick(id, pinId, e as PointerEvent);
    return pointerId;
  };
  /** A finger on an element of the page (the mat of a pin map, say). */
  const touchOn = (target: Element, x: number, y: number): number => {
    const pointerId = nextId++;
    held.set(pointerId, 'touch');
    const e = event(pointerId, 'touch', x, y, target);
    gestures.onPointerDownCapture(e);
    gestures.onPointerDown(e);
    return pointerId;
  };
  return { store, canvas, ui, eph, camera, menu, gestures, hand, published, stored, size, under, strokeFrom, touchOn, transitsPlaced };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('thresholds', () => {
  // A label "l" at (400, 100), 320 × 80, an unselected pin map "m" at (0, 300) and a note "n"
  // selected at (800, 300); each press starts inside its record and moves right by `by` px.
  it.each<[string, string, Pointer, number, string]>([
    ['a mouse press on a record stays a press at 3 px', 'l', 'mouse', 3, 'pressed'],
    ['a mouse press on a record drags past 3 px', 'l', 'mouse', 4, 'dragged'],
    ['a touch on a record stays a press at 10 px', 'l', 'touch', 10, 'pressed'],
    ['a touch on a record drags past 10 px', 'l', 'touch', 11, 'dragged'],
    ['a mouse press on the grip stays a press at 2 px', 'grip:n', 'mouse', 2, 'pressed'],
    ['a mouse press on the grip resizes past 2 px', 'grip:n', 'mouse', 3, 'resized'],
    ['a touch on the grip stays a press at 10 px', 'grip:n', 'touch', 10, 'pressed'],
    ['a touch on the grip resizes past 10 px', 'grip:n', 'touch', 11, 'resized'],
    ['a mouse press on an unselected pin map selects it up to 4 px', 'm', 'mouse', 4, 'selected'],
    ['a mouse press on an unselected pin map pans past 4 px', 'm', 'mouse', 5, 'panned'],
    ['a touch on an unselected pin map selects it up to 10 px', 'm', 'touch', 10, 'selected'],
    ['a touch on an unselected pin map pans past 10 px', 'm', 'touch', 11, 'panned'],
    ['a touch on the cork clears the selection up to 10 px', 'cork', 'touch', 10, 'cleared'],
    ['a touch on the cork pans past 10 px and keeps the selection', 'cork', 'touch', 11, 'panned'],
  ])('%s', (_what, on, pointer, by, outcome) => {
    const b = board();
    b.store.createObject({ id: 'l', type: 'label', x: 400, y: 100, width: 320, height: 80 });
    b.store.createObject({ id: 'm', type: 'pinMap', x: 0, y: 300, width: 300, height: 200 });
    b.store.createObject({ id: 'n', type: 'text', x: 800, y: 300, width: 260, height: 180 });
    b.canvas.snapToGrid = false;
    b.canvas.selectObject('n');
    const start = { l: [500, 140], 'grip:n': [1060, 480], m: [100, 400], cork: [600, 700] }[on]!;
    const p = b.hand.down(on, start[0]!, start[1]!, pointer);
    b.hand.move(p, start[0]! + by, start[1]!);
    const live = { drag: b.eph.localPositions, resize: b.eph.localSizes };
    if (outcome === 'dragged') expect(live.drag).toEqual({ l: { x: 400 + by, y: 100 } });
    else expect(live.drag).toEqual({});
    if (outcome === 'resized') expect(live.resize).toEqual({ n: { width: 260 + by, height: 180 } });
    else expect(live.resize).toEqual({});
    // a press on the cork or an unselected pin map holds the board: the view follows the pointer
    const pans = on === 'cork' || on === 'm';
    expect(b.canvas.viewport.x).toBe(pans ? -by : 0);
    b.hand.up(p, start[0]! + by, start[1]!);
    vi.runAllTimers();
    // what is written on release: only a gesture that went live writes
    expect(b.stored('l')).toEqual({ x: outcome === 'dragged' ? 400 + by : 400, y: 100 });
    expect(b.size('n')).toEqual({ width: outcome === 'resized' ? 260 + by : 260, height: 180 });
    // a press that did not move past its threshold is a tap: it selects the pin map or clears
    const selection = { pressed: on === 'l' ? ['l'] : ['n'], dragged: ['l'], resized: ['n'], selected: ['m'], panned: ['n'], cleared: [] }[outcome];
    expect(b.canvas.selectedObjects).toEqual(selection);
  });
});

describe('long presses', () => {
  // "a" at (100, 100) and "b" at (600, 100), labels 320 × 80; "b" is selected before each press.
  it.each<[string, string, number, number, { selection: string[]; menu: boolean; stored: number; marquee: boolean }]>([
    ['a held finger on a record toggles it into the selection as it was, and drags nothing', 'a', 500, 0, { selection: ['b', 'a'], menu: false, stored: 100, marquee: false }],
    ['a finger held 499 ms on a record is still a drag', 'a', 499, 40, { selection: ['a'], menu: false, stored: 140, marquee: false }],
    ['a finger that moves before the long press drags, and the long press never comes', 'a', 0, 40, { selection: ['a'], menu: false, stored: 140, marquee: false }],
    ['a held finger on the cork opens the spawn menu and keeps the selection', 'cork', 500, 0, { selection: ['b'], menu: true, stored: 100, marquee: false }],
    ['moving on after the menu opened closes it and selects with a box', 'cork', 500, 40, { selection: [], menu: false, stored: 100, marquee: true }],
  ])('%s', (_what, on, holdMs, moveBy, out) => {
    const b = board();
    b.canvas.snapToGrid = false;
    b.store.createObject({ id: 'a', type: 'label', x: 100, y: 100, width: 320, height: 80 });
    b.store.createObject({ id: 'b', type: 'label', x: 600, y: 100, width: 320, height: 80 });
    b.canvas.selectObject('b');
    const [x, y] = on === 'cork' ? [300, 500] : [200, 140];
    const p = b.hand.down(on, x, y, 'touch');
    vi.advanceTimersByTime(holdMs);
    if (moveBy) b.hand.move(p, x + moveBy, y);
    // a later wait changes nothing more: a drag that went live has no long press left
    vi.advanceTimersByTime(1000);
    expect(b.menu.isOpen()).toBe(out.menu);
    expect(!!b.gestures.marquee.value).toBe(out.marquee);
    b.hand.up(p, x + moveBy, y);
    vi.runAllTimers();
    expect(b.canvas.selectedObjects).toEqual(out.selection);
    expect(b.stored('a')).toEqual({ x: out.stored, y: 100 });
  });
});

describe('a second finger', () => {
  // a label "l" at (400, 100), 320 × 80, selected unless a box would select it
  it.each<[string, string, number, number]>([
    ['cancels a live drag', 'l', 500, 140],
    ['cancels a live resize', 'grip:l', 720, 180],
    ['cancels a box selection', 'cork', 300, 50],
  ])('%s: nothing is written, the live state and presence are cleared, and a pinch begins', (_what, on, x, y) => {
    const b = board();
    b.store.createObject({ id: 'l', type: 'label', x: 400, y: 100, width: 320, height: 80 });
    const shift = on === 'cork';
    if (!shift) b.canvas.selectObject('l');
    const first = b.hand.down(on, x, y, shift ? 'mouse' : 'touch', shift);
    b.hand.move(first, x + 120, y + 120);
    expect(b.canvas.gestureActive).toBe(true);
    b.hand.down('cork', x + 300, y + 120, 'touch');
    expect(b.eph.localPositions).toEqual({});
    expect(b.eph.localSizes).toEqual({});
    expect(b.gestures.marquee.value).toBeNull();
    expect(b.gestures.gesture.value).toBeNull();
    expect(b.camera.isPinching).toBe(true);
    if (on === 'l') expect(b.published.drag.at(-1)).toBeNull();
    if (on === 'grip:l') expect(b.published.resize.at(-1)).toBeNull();
    b.hand.up(first, x + 140, y + 120);
    vi.runAllTimers();
    expect(b.stored('l')).toEqual({ x: 400, y: 100 });
    expect(b.size('l')).toEqual({ width: 320, height: 80 });
    expect(b.canvas.selectedObjects).toEqual(shift ? [] : ['l']);
  });
});

describe('placing', () => {
  it.each<[string, Pointer, [number, number][], { at: { x: number; y: number } | null; mode: string }]>([
    ['a mouse press places at the snapped press point', 'mouse', [[413, 287]], { at: { x: 420, y: 280 }, mode: 'idle' }],
    // the board moved with the finger: the point under it is still (413, 287)
    ['a touch places at the snapped board point where it lifts', 'touch', [[413, 287], [418, 284]], { at: { x: 420, y: 280 }, mode: 'idle' }],
    ['a touch that moves past 10 px pans instead, and placing goes on', 'touch', [[413, 287], [430, 287]], { at: null, mode: 'creatingObject' }],
    ['a press above the top edge places on it', 'mouse', [[413, -30]], { at: { x: 420, y: 0 }, mode: 'idle' }],
  ])('%s', (_what, pointer, points, out) => {
    const b = board();
    b.ui.startCreateObject('label');
    const [first, ...rest] = points;
    const p = b.hand.down('cork', first![0], first![1], pointer);
    for (const [x, y] of rest) b.hand.move(p, x, y);
    const [lx, ly] = points.at(-1)!;
    b.hand.up(p, lx, ly);
    vi.runAllTimers();
    const placed = b.store.objects.filter((r) => r.type === 'label');
    expect(placed.map((r) => ({ x: r.x, y: r.y }))).toEqual(out.at ? [out.at] : []);
    expect(b.ui.mode).toBe(out.mode);
    if (out.at) expect(b.canvas.selectedObjects).toEqual([placed[0]!.id]);
    expect(b.gestures.ghost.value).toBeNull();
  });

  it('a placed pin map starts pin dropping on it', () => {
    const b = board();
    b.ui.startCreateObject('pinMap');
    const p = b.hand.down('cork', 200, 200);
    b.hand.up(p, 200, 200);
    const map = b.store.objects.find((r) => r.type === 'pinMap')!;
    expect(b.ui.pinDropTargetId).toBe(map.id);
  });
});

describe('the top edge', () => {
  // Records "hi" at (100, 40) and "lo" at (500, 300), both selected; the press starts on `on`.
  it.each<[string, string, boolean, number, number, Record<string, { x: number; y: number }>]>([
    ['dragged far up, a record stops at y 0', 'lo', false, -500, 0, { lo: { x: 500, y: 0 } }],
    ['a set stops when its highest record reaches y 0, and still goes sideways', 'lo', true, -100, 60, { hi: { x: 160, y: 0 }, lo: { x: 560, y: 260 } }],
    ['snapping lands a record dragged to y 13 on 20', 'lo', false, -287, 0, { lo: { x: 500, y: 20 } }],
    ['snapping lands a record dragged to y 9 on 0', 'lo', false, -291, 0, { lo: { x: 500, y: 0 } }],
  ])('%s', (_what, on, both, dy, dx, out) => {
    const b = board();
    b.store.createObject({ id: 'hi', type: 'label', x: 100, y: 40, width: 320, height: 80 });
    b.store.createObject({ id: 'lo', type: 'label', x: 500, y: 300, width: 320, height: 80 });
    if (both) b.canvas.selectMany(['hi', 'lo']);
    const p = b.hand.down(on, 600, 340);
    // every position on the way stays on or below the edge
    for (let i = 1; i <= 10; i++) {
      b.hand.move(p, 600 + (dx * i) / 10, 340 + (dy * i) / 10);
      for (const live of Object.values(b.eph.localPositions)) expect(live.y).toBeGreaterThanOrEqual(0);
    }
    expect(b.eph.localPositions).toEqual(out);
    b.hand.up(p, 600 + dx, 340 + dy);
    for (const [id, at] of Object.entries(out)) expect(b.stored(id)).toEqual(at);
  });

  it('the case-file card is never dragged', () => {
    const b = board();
    b.store.createObject({ id: 'folder-f1', type: 'folder', x: 120, y: 360, width: 280, height: 190 });
    const p = b.hand.down('folder-f1', 200, 400);
    b.hand.move(p, 400, 600);
    b.hand.up(p, 400, 600);
    expect(b.stored('folder-f1')).toEqual({ x: 120, y: 360 });
    expect(b.canvas.selectedObjects).toEqual([]);
  });
});

describe('pin maps and media', () => {
  /** An element inside a drawn record, as the page would nest it. */
  const inside = (recordId: string, attrs: Record<string, string> = {}): Element => {
    const shell = document.createElement('div');
    shell.dataset.recordId = recordId;
    const el = document.createElement('div');
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    shell.append(el);
    return el;
  };

  // a label "l" at (0, 0) and a pin map "m" at (600, 0) with one pin "p1"; a finger draws a
  // thread from the label's right pin and lifts over the map at (800, 200)
  it.each<[string, Record<string, string>, string | null]>([
    ['lifted on a map pin, the thread ties to that pin', { 'data-pin': 'p1' }, 'p1'],
    ['lifted on the map outside its pins, no thread is made', {}, null],
  ])('%s', (_what, attrs, pin) => {
    const b = board();
    b.store.createObject({ id: 'l', type: 'label', x: 0, y: 0, width: 320, height: 80 });
    b.store.createObject({ id: 'm', type: 'pinMap', x: 600, y: 0, width: 400, height: 300 });
    b.store.recordPatcher('m').setEntry('pins', 'p1', { id: 'p1', x: 0.5, y: 0.5, color: '#c5d4be', createdAt: 1 });
    const p = b.strokeFrom('l', 'l-pin-top-right', 290, 12);
    b.under.push(inside('m', attrs));
    b.hand.move(p, 800, 200);
    b.hand.up(p, 800, 200);
    expect(b.store.connections.map((t) => [t.targetObjectId, t.targetPinId])).toEqual(pin ? [['m', pin]] : []);
    expect(b.ui.mode).toBe('idle');
    expect(b.menu.isOpen()).toBe(false);
  });

  it.each<[string, number, number]>([
    ['a finger on the mat of the map that drops pins does not pan within 10 px', 10, 0],
    ['past 10 px it pans the board from the press point', 11, -11],
  ])('%s', (_what, by, viewX) => {
    const b = board();
    b.store.createObject({ id: 'm', type: 'pinMap', x: 0, y: 0, width: 400, height: 300 });
    b.ui.startPinDrop('m');
    const p = b.touchOn(inside('m', { 'data-pin-mat': 'm' }), 200, 150);
    b.hand.move(p, 200 + by, 150);
    expect(b.canvas.viewport.x).toBe(viewX);
    b.hand.up(p, 200 + by, 150);
    vi.runAllTimers();
    // the map stays where it is, and its pin dropping goes on
    expect(b.stored('m')).toEqual({ x: 0, y: 0 });
    expect(b.ui.pinDropTargetId).toBe('m');
  });

  it('resizing a picture keeps its proportions', () => {
    const b = board();
    b.canvas.snapToGrid = false;
    b.store.createObject({ id: 'i', type: 'image', x: 0, y: 0, width: 300, height: 273, originalWidth: 1600, originalHeight: 1200 });
    b.canvas.selectObject('i');
    const p = b.hand.down('grip:i', 300, 273);
    b.hand.move(p, 400, 283);
    b.hand.up(p, 400, 283);
    expect(b.size('i')).toEqual({ width: 400, height: 348 });
  });

  it('a press while a copying file waits for its place gives the place to the file, and makes no record itself', () => {
    const b = board();
    b.ui.startCreateObject('image');
    b.ui.setPendingTransit('t1');
    const p = b.hand.down('cork', 413, 287);
    b.hand.up(p, 413, 287);
    expect(b.transitsPlaced).toEqual([['t1', { x: 420, y: 280 }]]);
    expect(b.store.objects).toEqual([]);
    expect(b.ui.mode).toBe('idle');
  });
});
