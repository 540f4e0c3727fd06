// Store "canvas": what this device looks at on the open board. The record selection, snapping,
// and the camera (viewport, container, the reachable area, gesture holds and the one camera
// animation that runs). Nothing here is shared with the other participants.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';

import {
  cameraConstraint as constraintOf,
  contentArea,
  easeOutCubic,
  kGrowth,
  keepInArea,
  minZoomFor,
  snapPosition as snapTo,
  unionBounds,
  type Bounds,
  type Size,
  type Viewport,
} from '@/board/model/cameraMath';
import { prefersReducedMotion } from '@/lib/media';
import { useCrdtBoard } from './crdtBoard';

export type GestureHold = 'pan' | 'pinch' | 'drag' | 'resize' | 'marquee';
export type CameraOwner = 'reconcile' | 'frame' | 'coast';

const kPriority: Record<CameraOwner, number> = { reconcile: 0, frame: 1, coast: 1 };
export const kReconcileMs = 220;
const kSettlePx = 0.5;
const kSettleZoom = 0.000001;

// Animation frames; tests and pages without a window run every animation at once.
interface FrameClock {
  request(fn: (t: number) => void): number;
  cancel(id: number): void;
  now(): number;
}
const windowClock = (): FrameClock | null =>
  typeof window !== 'undefined' && typeof window.requestAnimationFrame === 'function'
    ? { request: (fn) => window.requestAnimationFrame(fn), cancel: (id) => window.cancelAnimationFrame(id), now: () => performance.now() }
    : null;

export const useCanvas = defineStore('canvas', () => {
  const board = useCrdtBoard();

  // ---- selection
  const selectedObjects = ref<string[]>([]);
  const snapToGrid = ref(true);

  const isCaseFileCard = (id: string) => board.objectsById.get(id)?.type === 'folder';

  function snapPosition(x: number, y: number) {
    return snapTo(x, y, snapToGrid.value);
  }
  function selectObject(id: string, additive = false): void {
    if (isCaseFileCard(id)) return;
    if (!additive) {
      selectedObjects.value = [id];
      return;
    }
    const at = selectedObjects.value.indexOf(id);
    selectedObjects.value = at >= 0 ? selectedObjects.value.filter((s) => s !== id) : [...selectedObjects.value, id];
  }
  function selectMany(ids: readonly string[]): void {
    selectedObjects.value = ids.filter((id) => board.objectsById.has(id) && !isCaseFileCard(id));
  }
  function clearSelection(): void {
    if (selectedObjects.value.length > 0) selectedObjects.value = [];
  }

  // ---- camera
  const viewport = ref<Viewport>({ x: 0, y: 0, zoom: 1 });
  const container = ref<Size>({ width: 0, height: 0 });
  const constraintContent = ref<Bounds | null>(null);
  const gestureActive = ref(false);
  const gestureHolds = ref<GestureHold[]>([]);
  const cameraOwner = ref<CameraOwner | null>(null);
  // how far down the overlay rows cover the container: the board's top edge may sit at their foot
  const topBand = ref(0);

  const cameraConstraint = computed(() => constraintOf(container.value, constraintContent.value, topBand.value));
  const minZoom = computed(() => minZoomFor(cameraConstraint.value, container.value));

  let clock: FrameClock | null = windowClock();
  let frame: number | null = null;
  let animationEnd: (() => void) | null = null;

  // Tests drive the frames themselves.
  function useFrameClock(next: FrameClock | null): void {
    stopCameraAnimation();
    clock = next;
  }

  function setViewport(partial: Partial<Viewport>): void {
    const next = { ...viewport.value, ...partial };
    next.y = Math.max(-topBand.value, next.y);
    viewport.value = next;
  }

  // The overlay rows now reach `band` pixels down the container.
  function setTopBand(band: number): void {
    const next = Math.max(0, Math.round(band));
    if (next === topBand.value) return;
    topBand.value = next;
    reconcileViewport();
  }

  function setContainerSize(width: number, height: number): void {
    if (container.value.width === width && container.value.height === height) return;
    container.value = { width, height };
    reconcileViewport();
  }

  function resetCameraConstraint(bounds: Bounds | null): void {
    constraintContent.value = bounds ? contentArea(bounds, container.value) : null;
    reconcileViewport();
  }

  function absorbContentBounds(bounds: Bounds): void {
    constraintContent.value = unionBounds(constraintContent.value, contentArea(bounds, container.value));
    reconcileViewport();
  }

  // Widens the area by a step on one side: x on either side, y only downwards.
  function growCameraConstraint(axis: 'x' | 'y', direction: -1 | 1): boolean {
    const current = cameraConstraint.value;
    if (!current) return false;
    if (axis === 'y' && direction < 0) return false;
    const b = { ...current.bounds };
    if (axis === 'x' && direction < 0) b.minX -= kGrowth;
    else if (axis === 'x') b.maxX += kGrowth;
    else b.maxY += kGrowth;
    constraintContent.value = b;
    return true;
  }

  let releaseTick: ReturnType<typeof setTimeout> | null = null;
  function holdGesture(name: GestureHold, on: boolean): void {
    if (on) {
      gestureHolds.value = [...gestureHolds.value, name];
      gestureActive.value = true;
      return;
    }
    const at = gestureHolds.value.lastIndexOf(name);
    if (at < 0) return;
    gestureHolds.value = gestureHolds.value.filter((_, i) => i !== at);
    if (gestureHolds.value.length > 0 || releaseTick !== null) return;
    // cleared on the next tick, so that a hold taken meanwhile keeps it set
    releaseTick = setTimeout(() => {
      releaseTick = null;
      if (gestureHolds.value.length > 0) return;
      setGestureActive(false);
    }, 0);
  }
  function setGestureActive(on: boolean): void {
    if (gestureActive.value === on) return;
    gestureActive.value = on;
    if (!on) reconcileViewport();
  }

  function runCameraAnimation(owner: CameraOwner, durationMs: number, step: (t: number) => boolean | void, end?: () => void): void {
    if (cameraOwner.value && kPriority[cameraOwner.value] > kPriority[owner]) return;
    stopCameraAnimation();
    if (!clock || durationMs <= 0 || prefersReducedMotion()) {
      step(1);
      end?.();
      return;
    }
    const c = clock;
    cameraOwner.value = owner;
    animationEnd = end ?? null;
    const start = c.now();
    const tick = (now: number) => {
      const t = Math.min(1, Math.max(0, now - start) / durationMs);
      const goOn = step(t) !== false;
      if (t >= 1 || !goOn) {
        frame = null;
        finish();
        return;
      }
      frame = c.request(tick);
    };
    frame = c.request(tick);
  }
  function finish(): void {
    cameraOwner.value = null;
    const end = animationEnd;
    animationEnd = null;
    end?.();
  }
  function stopCameraAnimation(): void {
    if (frame !== null) clock?.cancel(frame);
    frame = null;
    cameraOwner.value = null;
    animationEnd = null;
  }

  // The view raised to the lowest zoom and brought back inside the area, animated.
  function reconcileViewport(): void {
    if (gestureActive.value) return;
    const constraint = cameraConstraint.value;
    if (!constraint) return;
    const from = { ...viewport.value };
    const target = keepInArea({ ...from, zoom: Math.max(from.zoom, minZoom.value) }, constraint, container.value);
    if (Math.abs(target.x - from.x) < kSettlePx && Math.abs(target.y - from.y) < kSettlePx && Math.abs(target.zoom - from.zoom) < kSettleZoom) return;
    runCameraAnimation('reconcile', kReconcileMs, (t) => {
      const e = easeOutCubic(t);
      setViewport({ x: from.x + (target.x - from.x) * e, y: from.y + (target.y - from.y) * e, zoom: from.zoom + (target.zoom - from.zoom) * e });
    });
  }

  function reset(): void {
    stopCameraAnimation();
    if (releaseTick !== null) clearTimeout(releaseTick);
    releaseTick = null;
    selectedObjects.value = [];
    viewport.value = { x: 0, y: 0, zoom: 1 };
    constraintContent.value = null;
    topBand.value = 0;
    gestureHolds.value = [];
    gestureActive.value = false;
  }

  return {
    selectedObjects,
    snapToGrid,
    snapPosition,
    selectObject,
    selectMany,
    clearSelection,
    viewport,
    container,
    constraintContent,
    gestureActive,
    gestureHolds,
    cameraOwner,
    cameraConstraint,
    minZoom,
    topBand,
    useFrameClock,
    setViewport,
    setTopBand,
    setContainerSize,
    resetCameraConstraint,
    absorbContentBounds,
    growCameraConstraint,
    holdGesture,
    setGestureActive,
    runCameraAnimation,
    stopCameraAnimation,
    reconcileViewport,
    reset,
  };
});

export type CanvasStore = ReturnType<typeof useCanvas>;
