// Undo and redo of this page's own changes, by the engine's undo manager (crdt/undo_manager.h):
// tracked transactions inside the scope become steps, changes closer together than the capture
// timeout join one step, an undo runs as a local transaction whose origin is the manager itself
// (so it reaches the peers, and observers can tell it apart), and a peer's changes are never
// undone. Each step carries a meta value for its caller (an editor keeps its selection there).
import type { Doc } from './doc';
import type { SharedType } from './types';

export interface UndoOptions {
  // Transactions with one of these origins are tracked (null: those without an origin).
  // Default: [null].
  trackedOrigins?: unknown[];
  // Tracked changes less than this many milliseconds apart join one step. Default 500.
  captureTimeout?: number;
  // The time source (milliseconds). Default: Date.now.
  now?: () => number;
  // A type a step inserted (a paragraph) that others have since written into stays when the step
  // is undone, with their content; only what the step put there goes. Default false.
  keepTypesHoldingOthers?: boolean;
}

export interface UndoEvent {
  kind: 'added' | 'undone' | 'redone';
  // The stack the step was added to, or taken from.
  stack: 'undo' | 'redo';
  step: number;
  // The step's meta as it was at the event.
  meta: unknown;
}

export class UndoManager {
  readonly doc: Doc;
  private readonly number: number;
  private readonly callback: number;
  private readonly clock: number;
  private readonly listeners = new Set<(event: UndoEvent) => void>();
  private destroyed = false;

  constructor(scope: SharedType | SharedType[], options: UndoOptions = {}) {
    const types = Array.isArray(scope) ? scope : [scope];
    if (types.length === 0) throw new Error('an undo manager needs at least one type in its scope');
    const doc = types[0]!.doc;
    if (types.some((t) => t.doc !== doc)) throw new Error("an undo manager's scope lies in one document");
    this.doc = doc;
    const e = doc.live();
    this.clock = options.now ? e.clock(options.now) : 0;
    this.callback = e.callback(
      doc.observed((pointer: number, length: number) => {
        const event = JSON.parse(e.readText(pointer, length)) as UndoEvent;
        for (const listener of [...this.listeners]) listener(event);
      }),
    );
    const json = JSON.stringify({
      scope: types.map((t) => t.handle),
      origin: e.origins.number(this),
      tracked: (options.trackedOrigins ?? [null]).map((o) => (o === null || o === undefined ? null : e.origins.number(o))),
      captureTimeout: options.captureTimeout ?? 500,
      keepTypesHoldingOthers: options.keepTypesHoldingOthers ?? false,
      clock: this.clock,
    });
    const n = e.putText(json);
    const number = e.module._crdt_undo_new(doc.handle, e.scratchPointer, n, this.callback);
    if (number === 0) {
      e.release(this.callback);
      if (this.clock !== 0) e.release(this.clock);
      e.fail();
    }
    this.number = number;
  }

  private live() {
    if (this.destroyed) throw new Error('the undo manager was destroyed');
    return this.doc.live();
  }

  // One step back; false when no step changed anything.
  undo(): boolean {
    return this.step(false);
  }
  redo(): boolean {
    return this.step(true);
  }
  private step(redo: boolean): boolean {
    const e = this.live();
    let answer: number;
    try {
      answer = redo ? e.module._crdt_undo_redo(this.doc.handle, this.number) : e.module._crdt_undo_undo(this.doc.handle, this.number);
    } finally {
      this.doc.drain();
    }
    if (answer < 0) e.fail();
    return answer === 1;
  }

  // The next tracked change starts a new step.
  stopCapturing(): void {
    const e = this.live();
    if (e.module._crdt_undo_stop_capturing(this.doc.handle, this.number) !== 0) e.fail();
  }

  canUndo(): boolean {
    return this.can(0);
  }
  canRedo(): boolean {
    return this.can(1);
  }
  private can(redo: number): boolean {
    const e = this.live();
    const answer = e.module._crdt_undo_can(this.doc.handle, this.number, redo);
    if (answer < 0) e.fail();
    return answer === 1;
  }

  // Drops the steps (and lets the engine collect what they kept).
  clear(undoStack = true, redoStack = true): void {
    const e = this.live();
    if (e.module._crdt_undo_clear(this.doc.handle, this.number, undoStack ? 1 : 0, redoStack ? 1 : 0) !== 0) e.fail();
  }

  getMeta(step: number): unknown {
    const e = this.live();
    if (e.module._crdt_undo_meta(this.doc.handle, this.number, step, e.out, e.outLength) !== 0) e.fail();
    return e.takeJson();
  }
  // The meta must be a plain JSON value (relative positions are).
  setMeta(step: number, meta: unknown): void {
    const e = this.live();
    const n = e.putText(JSON.stringify(meta ?? null));
    if (e.module._crdt_undo_set_meta(this.doc.handle, this.number, step, e.scratchPointer, n) !== 0) e.fail();
  }

  // Hears of steps added, undone and redone; answers the unsubscribe.
  on(listener: (event: UndoEvent) => void): () => void {
    this.live();
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    this.listeners.clear();
    const e = this.doc.engine;
    e.release(this.callback);
    if (this.clock !== 0) e.release(this.clock);
    if (!this.doc.isDestroyed && !e.isStopped) e.module._crdt_undo_destroy(this.doc.handle, this.number);
  }
}
