// What presses on threads do beyond a mouse click: a touch selects a thread by a tap, or by a long
// press that keeps it highlighted until the finger lifts; a touch that wanders off does nothing.
// And threads that go away fade out instead of vanishing.
import { kLongPressMs, kTapMs, kTapSlop } from '@/board/model/gestureRules';

export interface ThreadTouchHost {
  select(id: string): void;
  // The thread held highlighted, or null when none is.
  hold(id: string | null): void;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

interface TouchPoint {
  pointerId: number;
  x: number;
  y: number;
  t: number;
}

export class ThreadTouch {
  private press: { id: string; start: TouchPoint; timer: unknown; held: boolean } | null = null;

  constructor(private readonly host: ThreadTouchHost) {}

  down(id: string, p: TouchPoint): void {
    this.cancel();
    const press = { id, start: p, timer: null as unknown, held: false };
    press.timer = this.host.setTimer(() => {
      press.timer = null;
      press.held = true;
      this.host.select(id);
      this.host.hold(id);
    }, kLongPressMs);
    this.press = press;
  }

  move(p: TouchPoint): void {
    const press = this.press;
    if (!press || p.pointerId !== press.start.pointerId || press.held) return;
    if (Math.hypot(p.x - press.start.x, p.y - press.start.y) > kTapSlop) this.cancel();
  }

  up(p: TouchPoint): void {
    const press = this.press;
    if (!press || p.pointerId !== press.start.pointerId) return;
    const tap = !press.held && p.t - press.start.t <= kTapMs && Math.hypot(p.x - press.start.x, p.y - press.start.y) <= kTapSlop;
    this.cancel();
    if (tap) this.host.select(press.id);
  }

  cancel(): void {
    const press = this.press;
    if (!press) return;
    this.press = null;
    if (press.timer !== null) this.host.clearTimer(press.timer);
    if (press.held) this.host.hold(null);
  }
}

export const kThreadFadeMs = 150;

// The threads drawn a moment ago that are gone now, each drawn as it last was until its fade ends.
// A thread that comes back meanwhile (an undo) is drawn as itself again at once.
export class ThreadDepartures<T extends { id: string }> {
  private last = new Map<string, T>();
  private leaving = new Map<string, { thread: T; until: number }>();

  // Takes the threads drawn now; gives the ones fading out (none when fades last 0 ms).
  update(current: readonly T[], now: number, fadeMs: number): T[] {
    const next = new Map(current.map((t) => [t.id, t] as const));
    if (fadeMs > 0) {
      for (const [id, thread] of this.last) {
        if (!next.has(id)) this.leaving.set(id, { thread, until: now + fadeMs });
      }
    }
    for (const id of next.keys()) this.leaving.delete(id);
    this.last = next;
    return this.fading(now);
  }

  fading(now: number): T[] {
    for (const [id, l] of this.leaving) if (l.until <= now) this.leaving.delete(id);
    return [...this.leaving.values()].map((l) => l.thread);
  }

  // When the next fade ends, or null when none is under way.
  nextEnd(): number | null {
    let end: number | null = null;
    for (const l of this.leaving.values()) end = end === null ? l.until : Math.min(end, l.until);
    return end;
  }
}
