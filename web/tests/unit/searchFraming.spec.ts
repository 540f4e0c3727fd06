// Framing for the board search: matches out of view are brought in 140 ms later, matches in view
// leave the camera alone, and clearing the search goes back unless the user moved meanwhile.
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { boardCamera, searchFraming } from '@/board/camera/boardCamera';
import type { Bounds } from '@/board/model/cameraMath';
import { Doc, loadEngine, type Engine } from '@/engine';
import { useCanvas } from '@/stores/canvas';
import { useCrdtBoard } from '@/stores/crdtBoard';

let engine: Engine;
beforeAll(async () => {
  engine = await loadEngine();
});

const noInsets = (m: number) => ({ top: m, right: m, bottom: m, left: m });

describe('search framing', () => {
  let canvas: ReturnType<typeof useCanvas>;
  let camera: ReturnType<typeof boardCamera>;
  beforeEach(() => {
    setActivePinia(createPinia());
    useCrdtBoard().bind(new Doc(engine, { guid: 'office:o/board:s', clientID: 3 }), 's');
    canvas = useCanvas();
    canvas.useFrameClock(null);
    canvas.setContainerSize(1000, 800);
    canvas.resetCameraConstraint({ minX: 0, minY: 0, maxX: 6000, maxY: 3000 });
    vi.useFakeTimers();
    camera = boardCamera(canvas);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('brings far matches into view after 140 ms and returns when the query is cleared', () => {
    const framing = searchFraming(camera, canvas, noInsets);
    const far: Bounds = { minX: 4000, minY: 2000, maxX: 4200, maxY: 2100 };
    framing.update('ab', () => far);
    vi.advanceTimersByTime(139);
    expect(canvas.viewport).toEqual({ x: 0, y: 0, zoom: 1 });
    vi.advanceTimersByTime(1);
    const v = canvas.viewport;
    // centred in the view at zoom 1 (never zoomed in past the current zoom or 1)
    expect(v.zoom).toBe(1);
    expect(4100 - v.x).toBeCloseTo(500, 6);
    expect(2050 - v.y).toBeCloseTo(400, 6);
    framing.update('', () => null);
    expect(canvas.viewport).toEqual({ x: 0, y: 0, zoom: 1 });
  });

  it('leaves the view alone when the matches are in it, and stays where the user went', () => {
    const framing = searchFraming(camera, canvas, noInsets);
    framing.update('ab', () => ({ minX: 100, minY: 100, maxX: 300, maxY: 200 }));
    vi.advanceTimersByTime(200);
    expect(canvas.viewport).toEqual({ x: 0, y: 0, zoom: 1 });
    camera.panByWheel(250, 120);
    const moved = { ...canvas.viewport };
    framing.update('', () => null);
    expect(canvas.viewport).toEqual(moved);
  });
});
