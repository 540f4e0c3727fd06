// Scrolling at the edges of the view while a drag, a resize or a box selection is live: once the
// pointer has dwelt in an edge zone the camera pans on every animation frame, faster the longer
// it stays, and the gesture is fed the pointer again so that what it moves stays under it. An
// axis whose pan was refused grows the reachable area instead.
import { edgeFactor, edgeSpeed, kEdgeFrameMaxMs, kEdgeZone, kEdgeZoneCoarse, type Size } from '@/board/model/cameraMath';

export interface EdgeCamera {
  readonly isPanning: boolean;
  readonly isPinching: boolean;
  panBy(dx: number, dy: number, overscroll?: boolean): boolean;
}

export interface EdgeCanvas {
  readonly container: Size;
  growCameraConstraint(axis: 'x' | 'y', direction: -1 | 1): boolean;
}

export interface AnimationFrames {
  request(fn: (now: number) => void): number;
  cancel(id: number): void;
}

export interface EdgeScrollDeps {
  canvas: EdgeCanvas;
  camera: EdgeCamera;
  coarse: boolean;
  containerPoint(clientX: number, clientY: number): { x: number; y: number };
  /** Whether a gesture that moves records or a box is live. */
  live(): boolean;
  /** The last pointer position on the page, or null before any. */
  pointer(): { clientX: number; clientY: number } | null;
  /** Feeds the pointer position into the live gesture again after the camera moved. */
  replay(clientX: number, clientY: number): void;
  /** Animation frames; none (tests without a page) means no edge scrolling. */
  frames?: AnimationFrames | null;
  hidden?(): boolean;
}

const windowFrames = (): AnimationFrames | null =>
  typeof requestAnimationFrame === 'function' ? { request: (fn) => requestAnimationFrame(fn), cancel: (id) => cancelAnimationFrame(id) } : null;

// Marks the loop as running while a frame is handled, so that the replayed pointer position
// (which passes through the gesture, which starts the loop) does not start a second loop.
const kTicking = -1;

export function edgeScroller(deps: EdgeScrollDeps) {
  const frames = deps.frames === undefined ? windowFrames() : deps.frames;
  const hidden = deps.hidden ?? (() => typeof document !== 'undefined' && document.hidden);
  let frame: number | null = null;
  let dwellStart: number | null = null;
  let last: number | null = null;

  function start(): void {
    if (frame !== null || !frames) return;
    dwellStart = null;
    last = null;
    frame = frames.request(tick);
  }

  function stop(): void {
    if (frame !== null && frame !== kTicking) frames?.cancel(frame);
    frame = null;
  }

  function tick(now: number): void {
    frame = kTicking;
    const pointer = deps.pointer();
    if (!deps.live() || !pointer || hidden()) {
      frame = null;
      return;
    }
    const step = last === null ? 16 : Math.min(kEdgeFrameMaxMs, now - last);
    last = now;
    const { camera, canvas } = deps;
    if (!camera.isPanning && !camera.isPinching) {
      const zone = deps.coarse ? kEdgeZoneCoarse : kEdgeZone;
      const p = deps.containerPoint(pointer.clientX, pointer.clientY);
      const fx = edgeFactor(p.x, canvas.container.width, zone);
      const fy = edgeFactor(p.y, canvas.container.height, zone);
      if (fx === 0 && fy === 0) dwellStart = null;
      else {
        dwellStart ??= now;
        const distance = (edgeSpeed(now - dwellStart) * step) / 1000;
        if (distance > 0) {
          const movedX = fx !== 0 && camera.panBy(fx * distance, 0, false);
          const movedY = fy !== 0 && camera.panBy(0, fy * distance, false);
          if (fx !== 0 && !movedX) canvas.growCameraConstraint('x', fx < 0 ? -1 : 1);
          if (fy !== 0 && !movedY) canvas.growCameraConstraint('y', fy < 0 ? -1 : 1);
          if (movedX || movedY) deps.replay(pointer.clientX, pointer.clientY);
        }
      }
    }
    // the gesture may have ended meanwhile
    if (frame === kTicking) frame = frames!.request(tick);
  }

  return { start, stop };
}

export type EdgeScroller = ReturnType<typeof edgeScroller>;
