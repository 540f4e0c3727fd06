// Store "mediaTransit": media files on their way to the host that become records once stored. A
// transit is placed (given a board point) before or after its file is stored; the record is made
// only when it has both, on the board it was meant for. A failed one keeps its reason until it
// is dismissed: in the status line while unplaced, on its ghost once placed.
import { defineStore } from 'pinia';
import { computed, shallowRef } from 'vue';

import { placeRecord, type Tie } from '@/board/model/place';
import type { RecordKind } from '@/board/model/schema';
import { useBoardUi } from './boardUi';
import { useCrdtBoard } from './crdtBoard';

export interface Point {
  x: number;
  y: number;
}

export interface StoredFile {
  fileName: string;
  mime: string;
  size: number;
}

export interface Transit {
  id: string;
  boardId: string;
  type: RecordKind;
  fileName: string;
  /** Share of the file sent, 0 to 1; null when unknown or finished. */
  progress: number | null;
  at: Point | null;
  filePath: string | null;
  file: StoredFile | null;
  error: string | null;
  tie: Tie | null;
}

export type CopyOutcome =
  | { success: true; filePath: string; fileName?: string; mime?: string; size?: number }
  | { success: false; error?: string };

/** Makes the record of a settled transit; the board view's own placing once it is shown. */
export type TransitPlacer = (values: { type: RecordKind; x: number; y: number; content: string; file: StoredFile }, tie: Tie | null) => string;

export const kCopyFailed = 'The copy failed';

export const useMediaTransit = defineStore('mediaTransit', () => {
  const ui = useBoardUi();
  const board = useCrdtBoard();
  const transits = shallowRef<Transit[]>([]);
  let placer: TransitPlacer | null = null;

  const byId = computed(() => new Map(transits.value.map((t) => [t.id, t])));
  const placed = computed(() => transits.value.filter((t) => t.at !== null));
  const copying = computed(() => transits.value.filter((t) => t.filePath === null && t.error === null));
  const unplacedError = computed(() => transits.value.find((t) => t.error !== null && t.at === null)?.error ?? null);

  function change(id: string, changes: Partial<Transit>): void {
    transits.value = transits.value.map((t) => (t.id === id ? { ...t, ...changes } : t));
  }

  /** The board view's placing (selects the record, starts pin dropping); the store's own without it. */
  function usePlacer(fn: TransitPlacer | null): void {
    placer = fn;
  }

  function add(boardId: string, type: RecordKind, fileName: string, at: Point | null, tie: Tie | null, error: string | null): string {
    const id = crypto.randomUUID();
    const transit: Transit = { id, boardId, type, fileName, progress: null, at: at ? { ...at } : null, filePath: null, file: null, error, tie };
    // the sweep goes first: a transit refused at once and not placed is neither copying nor
    // pending, and would be swept before its reason was ever shown
    sweep();
    transits.value = [...transits.value, transit];
    return id;
  }

  function begin(boardId: string, type: RecordKind, fileName: string, at: Point | null, tie: Tie | null): string {
    return add(boardId, type, fileName, at, tie, null);
  }

  /** A transit that failed at once (a file refused before it was sent). */
  function refuse(boardId: string, type: RecordKind, fileName: string, at: Point | null, tie: Tie | null, message: string): string {
    return add(boardId, type, fileName, at, tie, message);
  }

  function report(id: string, fraction: number): void {
    const t = byId.value.get(id);
    if (!t || t.filePath !== null || t.error !== null) return;
    change(id, { progress: Math.min(1, Math.max(0, fraction)) });
  }

  function place(id: string, at: Point): void {
    if (!byId.value.has(id)) return;
    change(id, { at: { ...at } });
    settle();
  }

  function land(id: string, outcome: CopyOutcome): void {
    const t = byId.value.get(id);
    if (!t) return;
    if (t.at === null && ui.pendingTransitId !== id) {
      // placing was given up while the file went over: nothing is made of it
      remove(id);
      return;
    }
    if (outcome.success) {
      change(id, {
        progress: null,
        filePath: outcome.filePath,
        file: { fileName: outcome.fileName || t.fileName, mime: outcome.mime ?? '', size: outcome.size ?? 0 },
      });
      settle();
      return;
    }
    change(id, { progress: null, error: outcome.error || kCopyFailed });
    if (t.at === null && ui.pendingTransitId === id) ui.cancelCreateObject();
  }

  /** Makes the record of every transit that has both its place and its stored file. */
  function settle(): void {
    for (const t of transits.value) {
      if (t.at === null || t.filePath === null || t.file === null) continue;
      remove(t.id);
      // a file stored for a board that was left meanwhile stays on the host, and makes nothing here
      if (board.boardId !== t.boardId || !board.doc) continue;
      const values = { type: t.type, x: t.at.x, y: t.at.y, content: t.filePath, file: t.file };
      if (placer) placer(values, t.tie);
      else placeRecord(board, values, t.tie);
    }
  }

  function remove(id: string): void {
    transits.value = transits.value.filter((t) => t.id !== id);
  }

  /** Keeps the transits that are placed, still copying, or waiting to be placed. */
  function sweep(): void {
    transits.value = transits.value.filter((t) => t.at !== null || (t.filePath === null && t.error === null) || ui.pendingTransitId === t.id);
  }

  function dismissErrors(): void {
    transits.value = transits.value.filter((t) => t.error === null);
    sweep();
  }

  return { transits, byId, placed, copying, unplacedError, usePlacer, begin, refuse, report, place, land, settle, remove, sweep, dismissErrors };
});

export type MediaTransitStore = ReturnType<typeof useMediaTransit>;
