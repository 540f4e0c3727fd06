// Grows a record to fit what it shows, and only ever grows it: it remembers the last height it
// wrote, so that it does not write the same height again, and forgets it when somebody made the
// record smaller meanwhile. Components that must shrink a record write its height themselves.
import { onBeforeUnmount, onMounted, watch, type Ref } from 'vue';

export interface HeightGrower {
  growTo(height: number): void;
  reset(): void;
}

export function heightGrower(height: () => number, setHeight: (height: number) => void): HeightGrower {
  let remembered: number | null = null;
  return {
    growTo(n) {
      const current = height();
      if (remembered !== null && current < remembered - 0.5) remembered = null;
      if (!(n > current)) return;
      if (remembered !== null && Math.abs(n - remembered) <= 1) return;
      remembered = n;
      setHeight(n);
    },
    reset() {
      remembered = null;
    },
  };
}

interface FrameHost {
  requestAnimationFrame(fn: () => void): number;
  cancelAnimationFrame(id: number): void;
}

/**
 * Measures `element` whenever its size changes, at most once per display frame, and grows to
 * the measured height; answers the stop.
 */
export function observeHeight(
  element: HTMLElement,
  measure: (element: HTMLElement) => number,
  grower: HeightGrower,
  host: FrameHost = globalThis as unknown as FrameHost,
): () => void {
  if (typeof ResizeObserver === 'undefined') return () => undefined;
  let pending: number | null = null;
  const observer = new ResizeObserver(() => {
    if (pending !== null) return;
    pending = host.requestAnimationFrame(() => {
      pending = null;
      grower.growTo(measure(element));
    });
  });
  observer.observe(element);
  return () => {
    observer.disconnect();
    if (pending !== null) host.cancelAnimationFrame(pending);
    pending = null;
  };
}

/** `heightGrower` for a component, observing `element` (when given) while it is mounted. */
export function useHeightGrower(
  height: () => number,
  setHeight: (height: number) => void,
  element?: Ref<HTMLElement | null>,
  measure?: (element: HTMLElement) => number,
): HeightGrower {
  const grower = heightGrower(height, setHeight);
  if (element && measure) {
    let stop: (() => void) | null = null;
    onMounted(() => {
      watch(
        element,
        (el) => {
          stop?.();
          stop = el ? observeHeight(el, measure, grower) : null;
        },
        { immediate: true },
      );
    });
    onBeforeUnmount(() => stop?.());
  }
  return grower;
}
