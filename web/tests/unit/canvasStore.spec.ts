// The store "canvas" over a real board document: selection rules around the case-file card,
// gesture holds and settling, the priorities of camera animations, and growth of the area.
import { createPinia, setActivePinia } from 'pinia';
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';

import { Doc, loadEngine, type Engine } from '@/engine';
import { useCanvas } from '@/stores/canvas';
import { useCrdtBoard } from '@/stores/crdtBoard';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

// A frame clock the test advances by hand.
class Frames {
  t = 0;
  private queue = new Map<number, (t: number) => void>();
  private next = 1;
  request = (fn: (t: number) => void) => {
    this.queue.set(this.next, fn);
    return this.next++;
  };
  cancel = (id: number) => void this.queue.delete(id);
  now = () => this.t;
  advance(ms: number): void {
    this.t += ms;
    const due = [...this.queue.values()];
    this.queue.clear();
    for (const fn of due) fn(this.t);
  }
  get pending() {
    return this.queue.size;
  }
}

let canvas: ReturnType<typeof useCanvas>;
beforeEach(() => {
  setActivePinia(createPinia());
  const board = useCrdtBoard();
  board.bind(new Doc(engine, { guid: 'office:o/board:b', clientID: 7 }), 'b');
  board.createObject({ id: 'folder-b', type: 'folder', x: 120, y: 360 });
  board.createObject({ id: 'n1', type: 'text', x: 0, y: 0 });
  board.createObject({ id: 'n2', type: 'label', x: 500, y: 0 });
  canvas = useCanvas();
  canvas.useFrameClock(null);
});

describe('selection', () => {
  it('the case-file card never joins; additive picks toggle; lists keep only existing records in order', () => {
    canvas.selectObject('folder-b');
    expect(canvas.selectedObjects).toEqual([]);
    canvas.selectObject('n2');
    canvas.selectObject('n1', true);
    canvas.selectObject('folder-b', true);
    expect(canvas.selectedObjects).toEqual(['n2', 'n1']);
    canvas.selectObject('n2', true);
    expect(canvas.selectedObjects).toEqual(['n1']);
    canvas.selectMany(['n2', 'gone', 'folder-b', 'n1']);
    expect(canvas.selectedObjects).toEqual(['n2', 'n1']);
    canvas.selectObject('n1');
    expect(canvas.selectedObjects).toEqual(['n1']);
  });
});

describe('camera', () => {
  it('settles only when the last hold is released, on the next tick, and a hold taken meanwhile keeps it off', async () => {
    canvas.setContainerSize(800, 600);
    canvas.holdGesture('pan', true);
    canvas.setViewport({ x: -5000, y: 0, zoom: 0.2 });
    canvas.reconcileViewport();
    expect(canvas.viewport).toEqual({ x: -5000, y: 0, zoom: 0.2 });

    canvas.holdGesture('pan', false);
    canvas.holdGesture('pinch', true);
    await new Promise((r) => setTimeout(r, 0));
    expect(canvas.gestureActive).toBe(true);
    expect(canvas.viewport.x).toBe(-5000);

    canvas.holdGesture('pinch', false);
    expect(canvas.gestureActive).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(canvas.gestureActive).toBe(false);
    // raised to the lowest zoom (1 / 2.25 for the base area of 800 × 600) and brought inside
    expect(canvas.viewport.zoom).toBeCloseTo(1 / 2.25, 9);
    expect(canvas.viewport.x).toBeGreaterThanOrEqual(-600 / 2.25 - 1e-9);
  });

  it('a settle request never interrupts a framing; a framing replaces a settle; each clears its owner at the end', () => {
    const frames = new Frames();
    canvas.useFrameClock(frames);
    const steps: string[] = [];
    canvas.runCameraAnimation('frame', 100, (t) => void steps.push(`frame ${t}`));
    canvas.runCameraAnimation('reconcile', 100, (t) => void steps.push(`reconcile ${t}`));
    expect(canvas.cameraOwner).toBe('frame');
    frames.advance(50);
    frames.advance(60);
    expect(steps).toEqual(['frame 0.5', 'frame 1']);
    expect(canvas.cameraOwner).toBeNull();

    let ended = false;
    canvas.runCameraAnimation('reconcile', 100, () => undefined, () => (ended = true));
    canvas.runCameraAnimation('coast', 100, (t) => t < 0.3);
    expect(canvas.cameraOwner).toBe('coast');
    frames.advance(20);
    expect(canvas.cameraOwner).toBe('coast');
    frames.advance(20);
    // the step asked to stop
    expect(canvas.cameraOwner).toBeNull();
    expect(frames.pending).toBe(0);
    expect(ended).toBe(false);
  });

  it('the area grows 1000 px sideways and downwards, never upwards', () => {
    canvas.setContainerSize(800, 600);
    const before = { ...canvas.cameraConstraint!.bounds };
    expect(canvas.growCameraConstraint('y', -1)).toBe(false);
    expect(canvas.growCameraConstraint('x', -1)).toBe(true);
    expect(canvas.growCameraConstraint('y', 1)).toBe(true);
    expect(canvas.cameraConstraint!.bounds).toEqual({ ...before, minX: before.minX - 1000, maxY: before.maxY + 1000 });
  });
});

describe('coasting after a touch pan', () => {
  it.each([
    // last sample age (ms), whether it coasts
    [0, true],
    [150, false],
  ])('a 2 px/ms flick released %d ms after its last move coasts: %s', async (age, coasts) => {
    const { boardCamera } = await import('@/board/camera/boardCamera');
    const frames = new Frames();
    canvas.useFrameClock(frames);
    canvas.setContainerSize(1000, 800);
    canvas.resetCameraConstraint({ minX: -5000, minY: 0, maxX: 5000, maxY: 5000 });
    canvas.setViewport({ x: 0, y: 0, zoom: 1 });
    let t = 0;
    const camera = boardCamera(canvas, () => t);
    camera.startPan(500, 400);
    for (let i = 1; i <= 5; i++) {
      t += 10;
      camera.updatePan(500 - 20 * i, 400);
    }
    expect(canvas.viewport.x).toBe(100);
    t += age;
    camera.endPan(true);
    for (let i = 0; i < 200 && canvas.cameraOwner === 'coast'; i++) frames.advance(16);
    expect(canvas.cameraOwner).toBeNull();
    if (!coasts) {
      expect(canvas.viewport.x).toBe(100);
      return;
    }
    // 2 px/ms × 16 / ln(1 / 0.92) ≈ 383.6 px in all, less the little left when it stops below 0.01 px/ms
    expect(canvas.viewport.x - 100).toBeGreaterThan(375);
    expect(canvas.viewport.x - 100).toBeLessThan(384);
  });
});
