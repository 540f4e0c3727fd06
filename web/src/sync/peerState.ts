// The presence record every client publishes in a board room, read defensively: a peer's state
// is outside input, and a malformed field shows nothing rather than something half right.

export interface PeerUser {
  id: string;
  name: string;
  color: string;
}
export interface Point {
  x: number;
  y: number;
}
export interface Size {
  width: number;
  height: number;
}
export interface PeerSelection {
  objects: string[];
}
export interface PeerDrag {
  objects: Record<string, Point>;
}
export interface PeerResize {
  objects: Record<string, Size>;
}

export interface PeerState {
  user?: PeerUser;
  pointer?: Point | null;
  selection?: PeerSelection | null;
  drag?: PeerDrag | null;
  resize?: PeerResize | null;
  cursor?: { anchor: unknown; head: unknown } | null;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const isNumber = (v: unknown): v is number => typeof v === 'number' && !Number.isNaN(v);

// Every entry of "objects" must have the two numeric fields; one bad entry drops the field.
function objectsOf<K extends string>(value: unknown, a: K, b: K): { objects: Record<string, Record<K, number>> } | undefined {
  if (!isObject(value) || !isObject(value.objects)) return undefined;
  const objects: Record<string, Record<K, number>> = {};
  for (const [id, entry] of Object.entries(value.objects)) {
    if (!isObject(entry) || !isNumber(entry[a]) || !isNumber(entry[b])) return undefined;
    objects[id] = { [a]: entry[a], [b]: entry[b] } as Record<K, number>;
  }
  return { objects };
}

/** The well-formed fields of a peer's presence state; the others are left out. */
export function normalizePeerState(value: unknown): PeerState {
  if (!isObject(value)) return {};
  const out: PeerState = {};
  const user = value.user;
  if (isObject(user) && typeof user.id === 'string' && typeof user.name === 'string' && typeof user.color === 'string') {
    out.user = { id: user.id, name: user.name, color: user.color };
  }
  const pointer = value.pointer;
  if (pointer === null) out.pointer = null;
  else if (isObject(pointer) && typeof pointer.x === 'number' && typeof pointer.y === 'number') {
    out.pointer = { x: pointer.x, y: pointer.y };
  }
  const selection = value.selection;
  if (selection === null) out.selection = null;
  else if (isObject(selection) && Array.isArray(selection.objects) && selection.objects.every((o) => typeof o === 'string')) {
    out.selection = { objects: [...(selection.objects as string[])] };
  }
  if (value.drag === null) out.drag = null;
  else {
    const drag = objectsOf(value.drag, 'x', 'y');
    if (drag) out.drag = drag;
  }
  if (value.resize === null) out.resize = null;
  else {
    const resize = objectsOf(value.resize, 'width', 'height');
    if (resize) out.resize = resize;
  }
  const cursor = value.cursor;
  if (cursor === null) out.cursor = null;
  else if (isObject(cursor) && 'anchor' in cursor && 'head' in cursor) out.cursor = { anchor: cursor.anchor, head: cursor.head };
  return out;
}

export interface FrameThrottle<T> {
  set(value: T): void;
  clear(): void;
}

interface FrameHost {
  requestAnimationFrame(fn: () => void): number;
  cancelAnimationFrame(id: number): void;
}

function displayOf(): FrameHost | null {
  const g = globalThis as Partial<FrameHost> & { window?: unknown };
  return g.window !== undefined && typeof g.requestAnimationFrame === 'function' && typeof g.cancelAnimationFrame === 'function'
    ? (g as FrameHost)
    : null;
}

/**
 * At most one application per display frame, of the latest value; clear applies null at once.
 * Without a display every value applies at once.
 */
export function frameThrottle<T>(apply: (value: T | null) => void, host: FrameHost | null = displayOf()): FrameThrottle<T> {
  let pending: number | null = null;
  let latest: T | null = null;
  return {
    set(value) {
      if (!host) {
        apply(value);
        return;
      }
      latest = value;
      if (pending !== null) return;
      pending = host.requestAnimationFrame(() => {
        pending = null;
        const value = latest;
        latest = null;
        if (value !== null) apply(value);
      });
    },
    clear() {
      if (pending !== null && host) host.cancelAnimationFrame(pending);
      pending = null;
      latest = null;
      apply(null);
    },
  };
}
