// Store "wallClock": one clock for everything that shows dates and ages ("5m ago", "in 3 days"),
// advanced just after each minute boundary rather than by a timer per component. Browsers slow
// the timers of a hidden page, so the clock is also set as soon as the page is seen again.
import { defineStore } from 'pinia';
import { ref } from 'vue';

export const kMinuteMs = 60_000;
// past the boundary, so that a timer that fires a little early still lands in the new minute
export const kTickLateMs = 20;

/** How long from `now` to the next tick: the next minute boundary, plus a little. */
export function nextTickDelay(now: number): number {
  return kMinuteMs - (now % kMinuteMs) + kTickLateMs;
}

export const useWallClock = defineStore('wallClock', () => {
  const now = ref(Date.now());
  let ticking = false;

  function tick(): void {
    now.value = Date.now();
    setTimeout(tick, nextTickDelay(now.value));
  }

  /** Starts the clock on its first call; it runs for the page's life. Later calls do nothing. */
  function ensureTicking(): void {
    if (ticking) return;
    ticking = true;
    tick();
    globalThis.document?.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') now.value = Date.now();
    });
  }

  return { now, ensureTicking };
});
