// The camera's operations for one board view: panning with a pointer (and coasting after a touch
// pan), wheel and trackpad, pinching, fitting and moving the camera, over the camera fields of
// the store "canvas".
import { prefersReducedMotion } from '@/lib/media';
import type { CanvasStore } from '@/stores/canvas';
import {
  clampZoom,
  coastStep,
  easeInOutCubic,
  fitBounds,
  isLongMove,
  isTrackpadPinch,
  kCoastMaxAgeMs,
  kCoastMaxMs,
  kCoastMaxSpeed,
  kCoastMinSpeed,
  kCoastStopSpeed,
  keepInArea,
  kOverscroll,
  normalizeWheel,
  sampleVelocity,
  smoothPath,
  wheelZoomFactor,
  zoomAbout,
  type Bounds,
  type FitMode,
  type Insets,
  type Size,
  type Viewport,
  type WheelLike,
} from '@/board/model/cameraMath';

export const kSettleAfterWheelMs = 180;
export const kFrameMs = 260;
export const kFrameAllMs = 300;
export const kFramingMargin = 80;
export const kSearchMargin = 40;

export interface FitOptions {
  insets?: Insets;
  mode?: FitMode;
  maxZoom?: number;
  durationMs?: number;
}

const pageNow = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

// `now` is the clock of the pan's velocity samples (tests give their own).
export function boardCamera(canvas: CanvasStore, now: () => number = pageNow) {
  let panning = false;
  let last: { x: number; y: number; t: number } | null = null;
  let velocity: { x: number | null; y: number | null } = { x: null, y: null };
  let settleTimer: ReturnType<typeof setTimeout> | null = null;
  // Whether the user moved the camera (the first framing then does nothing), and how often.
  let userMoved = false;
  let userMoves = 0;
  const moved = () => {
    userMoved = true;
    userMoves++;
  };

  const size = (): Size => canvas.container;

  // Merges, clamps the zoom and keeps the view in the area.
  function setView(partial: Partial<Viewport>, overscroll = false): Viewport {
    const v = { ...canvas.viewport, ...partial };
    v.zoom = clampZoom(v.zoom, canvas.minZoom);
    const kept = keepInArea(v, canvas.cameraConstraint, size(), overscroll ? kOverscroll : undefined);
    canvas.setViewport(kept);
    return canvas.viewport;
  }

  function settleSoon(): void {
    if (settleTimer !== null) clearTimeout(settleTimer);
    settleTimer = setTimeout(() => {
      settleTimer = null;
      canvas.reconcileViewport();
    }, kSettleAfterWheelMs);
  }

  function panBy(dx: number, dy: number, overscroll = true): boolean {
    const before = canvas.viewport;
    const after = setView({ x: before.x + dx, y: before.y + dy }, overscroll);
    return Math.abs(after.x - before.x) > 1e-6 || Math.abs(after.y - before.y) > 1e-6;
  }

  // ---- pointer pans
  function startPan(clientX: number, clientY: number): void {
    canvas.stopCameraAnimation();
    moved();
    panning = true;
    canvas.holdGesture('pan', true);
    last = { x: clientX, y: clientY, t: now() };
    velocity = { x: null, y: null };
  }
  function updatePan(clientX: number, clientY: number): void {
    if (!panning || !last) return;
    const t = now();
    const dx = clientX - last.x;
    const dy = clientY - last.y;
    const dt = Math.max(1, t - last.t);
    panBy(-dx, -dy, true);
    velocity = { x: sampleVelocity(velocity.x, dx / dt, dt), y: sampleVelocity(velocity.y, dy / dt, dt) };
    last = { x: clientX, y: clientY, t };
  }
  function endPan(coast = false): void {
    if (!panning) return;
    panning = false;
    canvas.holdGesture('pan', false);
    if (!coast || prefersReducedMotion() || !last) return;
    if (now() - last.t > kCoastMaxAgeMs) return;
    let vx = velocity.x ?? 0;
    let vy = velocity.y ?? 0;
    const speed = Math.hypot(vx, vy);
    if (speed < kCoastMinSpeed) return;
    if (speed > kCoastMaxSpeed) {
      vx = (vx / speed) * kCoastMaxSpeed;
      vy = (vy / speed) * kCoastMaxSpeed;
    }
    startCoasting(vx, vy);
  }
  function startCoasting(vx: number, vy: number): void {
    let previous = 0;
    canvas.runCameraAnimation(
      'coast',
      kCoastMaxMs,
      (t) => {
        const elapsed = t * kCoastMaxMs;
        const dt = Math.max(0, elapsed - previous);
        previous = elapsed;
        const v = canvas.viewport;
        const inside = keepInArea(v, canvas.cameraConstraint, size());
        const outside = Math.abs(inside.x - v.x) > 0.5 || Math.abs(inside.y - v.y) > 0.5;
        const sx = coastStep(vx, dt, outside);
        const sy = coastStep(vy, dt, outside);
        vx = sx.v;
        vy = sy.v;
        const moved = panBy(-sx.step, -sy.step, true);
        const tiny = Math.abs(sx.step) <= 0.001 && Math.abs(sy.step) <= 0.001;
        return (moved || tiny) && Math.hypot(vx, vy) >= kCoastStopSpeed;
      },
      () => canvas.reconcileViewport(),
    );
  }

  // ---- wheel
  let browserGesture = false;
  function onWheel(e: WheelLike, point: { x: number; y: number }): void {
    canvas.stopCameraAnimation();
    moved();
    const { dx, dy } = normalizeWheel(e);
    if (e.ctrlKey || e.metaKey) {
      const pinch = isTrackpadPinch(e);
      if (!(pinch && browserGesture)) zoomAt(point, dy, pinch);
    } else panBy(dx, dy, true);
    settleSoon();
  }
  function panByWheel(dx: number, dy: number): void {
    canvas.stopCameraAnimation();
    moved();
    panBy(dx, dy, true);
    settleSoon();
  }
  function zoomAt(point: { x: number; y: number }, dy: number, pinch: boolean): void {
    const v = canvas.viewport;
    const zoom = clampZoom(v.zoom * wheelZoomFactor(dy, v.zoom, pinch), canvas.minZoom);
    const next = zoomAbout(v, point, zoom);
    setView(next, false);
  }

  // ---- pinches
  interface Pinch {
    world: { x: number; y: number };
    startZoom: number;
    startDistance: number;
  }
  let pinch: Pinch | null = null;
  function startPinch(mid: { x: number; y: number }, distance: number): void {
    canvas.stopCameraAnimation();
    moved();
    const v = canvas.viewport;
    pinch = { world: { x: (mid.x + v.x) / v.zoom, y: (mid.y + v.y) / v.zoom }, startZoom: v.zoom, startDistance: distance || 1 };
    canvas.holdGesture('pinch', true);
  }
  function movePinch(mid: { x: number; y: number }, distance: number): void {
    if (!pinch) return;
    pinchTo(pinch.world, mid, distance / pinch.startDistance, pinch.startZoom);
  }
  function pinchTo(world: { x: number; y: number }, point: { x: number; y: number }, scale: number, startZoom: number): void {
    const zoom = clampZoom(startZoom * scale, canvas.minZoom);
    setView({ zoom, x: world.x * zoom - point.x, y: world.y * zoom - point.y }, true);
  }
  function endPinch(): void {
    if (!pinch) return;
    pinch = null;
    canvas.holdGesture('pinch', false);
  }
  // The browser's own gesture events (scale about a point), settling after each.
  function gestureStart(point: { x: number; y: number }): void {
    browserGesture = true;
    startPinch(point, 1);
    settleSoon();
  }
  function gestureChange(point: { x: number; y: number }, scale: number): void {
    if (pinch) pinchTo(pinch.world, point, scale, pinch.startZoom);
    settleSoon();
  }
  function gestureEnd(): void {
    browserGesture = false;
    endPinch();
    settleSoon();
  }

  // ---- moving the camera
  function animateTo(target: Viewport, durationMs = kFrameMs): void {
    const from = { ...canvas.viewport };
    const c = size();
    const path = isLongMove(from, target, c) ? smoothPath(from, target, c) : null;
    if (path) {
      canvas.runCameraAnimation('frame', path.duration, (t) => void canvas.setViewport(path.at(t)));
      return;
    }
    canvas.runCameraAnimation('frame', durationMs, (t) => {
      const e = easeInOutCubic(t);
      canvas.setViewport({ x: from.x + (target.x - from.x) * e, y: from.y + (target.y - from.y) * e, zoom: from.zoom + (target.zoom - from.zoom) * e });
    });
  }

  function fitTarget(bounds: Bounds, options: FitOptions): Viewport | null {
    const insets = options.insets ?? { top: kFramingMargin, right: kFramingMargin, bottom: kFramingMargin, left: kFramingMargin };
    const fit = fitBounds(bounds, size(), insets, options.mode ?? 'contain', canvas.viewport.zoom, options.maxZoom);
    return fit ? keepInArea(fit, canvas.cameraConstraint, size()) : null;
  }
  function animateToFit(bounds: Bounds, options: FitOptions = {}): boolean {
    const target = fitTarget(bounds, options);
    if (!target) return false;
    canvas.stopCameraAnimation();
    if ((options.durationMs ?? kFrameMs) <= 0) canvas.setViewport(target);
    else animateTo(target, options.durationMs ?? kFrameMs);
    return true;
  }
  function zoomToFit(bounds: Bounds, insets?: Insets): boolean {
    return animateToFit(bounds, { insets, mode: 'scale-down', durationMs: 0 });
  }
  // The view at zoom 1 with the bounds' left edge `margin` from the left and their bottom in view.
  function positionLeftAligned(bounds: Bounds, margin = kFramingMargin): void {
    canvas.stopCameraAnimation();
    canvas.setViewport({ zoom: 1, x: bounds.minX - margin, y: Math.max(0, bounds.maxY + 40 - size().height) });
  }

  function stopAnimation(): void {
    canvas.stopCameraAnimation();
  }

  function dispose(): void {
    if (settleTimer !== null) clearTimeout(settleTimer);
    settleTimer = null;
    endPinch();
    endPan(false);
    canvas.stopCameraAnimation();
  }

  return {
    get viewport() {
      return canvas.viewport;
    },
    get isPanning() {
      return panning;
    },
    get isPinching() {
      return pinch !== null;
    },
    get userMoved() {
      return userMoved;
    },
    get userMoves() {
      return userMoves;
    },
    resetUserMoved: () => void (userMoved = false),
    setView,
    startPan,
    updatePan,
    endPan,
    panBy,
    panByWheel,
    onWheel,
    zoomAt,
    startPinch,
    movePinch,
    pinchTo,
    endPinch,
    gestureStart,
    gestureChange,
    gestureEnd,
    zoomToFit,
    animateToFit,
    positionLeftAligned,
    animateTo,
    stopAnimation,
    dispose,
  };
}

export type BoardCamera = ReturnType<typeof boardCamera>;

export const kSearchDelayMs = 140;
export const kSearchViewMargin = 32;

// Framing for the board search: 140 ms after the query or its matches change, the matches are
// brought into view unless they are all in it already; clearing the query returns to the view
// from before the search, unless the user moved the camera meanwhile.
export function searchFraming(camera: BoardCamera, canvas: CanvasStore, insetsFor: (margin: number) => Insets) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let before: { viewport: Viewport; moves: number } | null = null;
  let matches: () => Bounds | null = () => null;

  function check(): void {
    timer = null;
    const bounds = matches();
    if (!bounds) return;
    if (canvas.gestureActive) {
      timer = setTimeout(check, kSearchDelayMs);
      return;
    }
    const v = canvas.viewport;
    const c = canvas.container;
    const m = kSearchViewMargin;
    const inside =
      bounds.minX * v.zoom - v.x >= m &&
      bounds.minY * v.zoom - v.y >= m &&
      bounds.maxX * v.zoom - v.x <= c.width - m &&
      bounds.maxY * v.zoom - v.y <= c.height - m;
    if (inside) return;
    camera.animateToFit(bounds, { insets: insetsFor(kSearchMargin), mode: 'scale-down', maxZoom: Math.max(1, v.zoom), durationMs: kFrameMs });
  }

  function update(query: string, matchBounds: () => Bounds | null): void {
    matches = matchBounds;
    const searching = query.trim() !== '';
    if (searching && !before) before = { viewport: { ...canvas.viewport }, moves: camera.userMoves };
    if (!searching) {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      const back = before;
      before = null;
      if (back && back.moves === camera.userMoves) camera.animateTo(back.viewport, kFrameMs);
      return;
    }
    timer ??= setTimeout(check, kSearchDelayMs);
  }

  function dispose(): void {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  return { update, dispose };
}
