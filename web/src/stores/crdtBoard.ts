// Store "crdtBoard": the open board's document as plain lists and maps of read records and
// threads, kept in step by observers, and every operation that writes records, sub-entries and
// threads, each in one transaction with the store's own origin, which the board's undo manager
// tracks. Moves to the front (origin "z-order"), writes the client makes by itself (untracked),
// a peer's changes and the text typed inside a note stay outside the undo steps.
import { defineStore } from 'pinia';
import { computed, ref, shallowReactive, shallowRef } from 'vue';

import { SharedMap, UndoManager, type Doc, type SharedArray, type TransactionInfo, type XmlFragment } from '@/engine';
import { mirrorSharedMap } from '@/sync/mirrorSharedMap';
import { isFlatKind, patchRecord, readRecord, seedRecord, type RecordSeed } from '@/board/model/registry';
import { useCrdtSession } from './crdtSession';
import {
  CONNECTIONS_ROOT,
  isStorable,
  noteFragmentName,
  OBJECTS_ROOT,
  readConnection,
  stackRecords,
  THREAD_STYLES,
  Z_ORDER_ROOT,
  type BoardRecord,
  type Connection,
  type Stored,
  type Write,
} from '@/board/model/schema';

export const NOT_INITIALIZED = 'CRDT board not initialized';
export const SESSION_NOT_READY = 'CRDT session is not ready';
export const Z_ORDER_ORIGIN = 'z-order';
export const UNDO_CAPTURE_MS = 500;

// What the store binds to: the board room's document and its case-file id.
export interface BoardSource {
  doc: Doc | null;
  boardId: string | null;
  isReady?: boolean;
}

export interface BindOptions {
  // The clock of "createdAt"/"updatedAt" and of the undo steps (tests set it).
  now?: () => number;
}

export type RecordValues = RecordSeed & { id?: string };

export interface ConnectionValues {
  id?: string;
  sourceObjectId: string;
  sourcePinId: string;
  targetObjectId: string;
  targetPinId: string;
  style?: string;
}

export type ObjectAddListener = (id: string, transaction: TransactionInfo) => void;

// Entry fields of records and what their entries are.
type EntryField = 'pins' | 'votes' | 'items' | 'slots' | 'claims';

const millis = (v: unknown) => (v instanceof Date ? v.getTime() : v);

export const useCrdtBoard = defineStore('crdtBoard', () => {
  const boardId = ref<string | null>(null);
  const objects = shallowRef<BoardRecord[]>([]);
  const objectsById = shallowReactive(new Map<string, BoardRecord>());
  const connections = shallowRef<Connection[]>([]);
  const connectionsById = shallowReactive(new Map<string, Connection>());
  const zOrder = shallowRef<string[]>([]);
  const doc = shallowRef<Doc | null>(null);
  const yObjects = shallowRef<SharedMap | null>(null);
  const undoManager = shallowRef<UndoManager | null>(null);

  const orderedObjects = computed(() => stackRecords(objects.value, zOrder.value, isFlatKind));

  // Marks the store's own transactions (the undo manager tracks only these), and the
  // client's own writes that no user here asked for (tracked by nothing).
  const origin = { name: 'crdtBoard' };
  const untrackedOrigin = { name: 'crdtBoard untracked' };

  let now: () => number = Date.now;
  let stops: (() => void)[] = [];
  const addListeners = new Set<ObjectAddListener>();

  function bound(): { doc: Doc; objects: SharedMap; connections: SharedMap; zOrder: SharedArray } {
    const d = doc.value;
    if (!d) throw new Error(NOT_INITIALIZED);
    return { doc: d, objects: d.getMap(OBJECTS_ROOT), connections: d.getMap(CONNECTIONS_ROOT), zOrder: d.getArray(Z_ORDER_ROOT) };
  }

  // The ids of "zOrder" while a store transaction runs: read from the document once, then kept
  // in step by the store's own writes, so that many records written in one transaction do not
  // each read the whole array again. Only the store writes "zOrder".
  let depth = 0;
  let orderInTransaction: string[] | null = null;
  function order(): string[] {
    orderInTransaction ??= bound()
      .zOrder.toArray()
      .map((v) => (typeof v === 'string' ? v : ''));
    return orderInTransaction;
  }

  // A write asked for while the document's observers run (a note grown to fit a peer's text)
  // waits for them and runs after, in a transaction of its own: then it answers undefined, and
  // what it needs of the store is read when it runs.
  function write<T>(fn: () => T, by: unknown = origin): T | undefined {
    const d = bound().doc;
    return d.transact(() => {
      depth++;
      try {
        return fn();
      } finally {
        if (--depth === 0) orderInTransaction = null;
      }
    }, by);
  }

  function apply(map: SharedMap, writes: Write[]): void {
    for (const [key, value] of writes) map.set(key, value as never);
  }

  // ---- binding

  // Binds the store to a document; `initialize` does it with the board room's.
  function bind(source: Doc, id: string, options: BindOptions = {}): void {
    if (doc.value === source && boardId.value === id) return;
    destroy();
    now = options.now ?? Date.now;
    doc.value = source;
    boardId.value = id;
    const root = source.getMap(OBJECTS_ROOT);
    const threads = source.getMap(CONNECTIONS_ROOT);
    const order = source.getArray(Z_ORDER_ROOT);
    yObjects.value = root;

    stops.push(
      mirrorSharedMap(
        root,
        { plain: (key, json, kind) => (kind === 'Map' ? readRecord(key, json as Record<string, unknown>, now()) : undefined) },
        { byId: objectsById, list: objects },
        (key, transaction) => {
          for (const listener of [...addListeners]) listener(key, transaction);
        },
      ),
      mirrorSharedMap(
        threads,
        { plain: (key, json, kind) => (kind === 'Map' ? readConnection(key, json as Record<string, unknown>, now()) : undefined) },
        { byId: connectionsById, list: connections },
      ),
    );
    const copyOrder = () => {
      zOrder.value = order.toArray().filter((v): v is string => typeof v === 'string');
    };
    copyOrder();
    stops.push(order.observe(copyOrder));
    undoManager.value = new UndoManager([root, threads, order], {
      trackedOrigins: [origin],
      captureTimeout: UNDO_CAPTURE_MS,
      now: () => now(),
    });
  }

  // The board room's store of the same pinia.
  const session = useCrdtSession();

  // Binds to the board room held by "crdtSession" (or the given source).
  function initialize(source: BoardSource = session): void {
    if (!source.doc || !source.boardId || source.isReady === false) throw new Error(SESSION_NOT_READY);
    bind(source.doc, source.boardId);
  }

  function destroy(): void {
    for (const stop of stops) stop();
    stops = [];
    undoManager.value?.destroy();
    undoManager.value = null;
    doc.value = null;
    yObjects.value = null;
    boardId.value = null;
    objectsById.clear();
    connectionsById.clear();
    objects.value = [];
    connections.value = [];
    zOrder.value = [];
  }

  // ---- records

  // The record as the store reads it, or a fresh read of its map; null when there is none.
  function currentRecord(id: string): BoardRecord | null {
    const map = bound().objects.get(id);
    if (!(map instanceof SharedMap)) return null;
    return objectsById.get(id) ?? readRecord(id, map.toJSON(), now());
  }

  function createObject(values: RecordValues): string {
    const b = bound();
    const id = values.id ?? crypto.randomUUID();
    const t = now();
    write(() => {
      const ids = order();
      const writes = seedRecord({ ...values, zIndex: values.zIndex ?? ids.length }, t);
      if (values.type === 'text') b.doc.getXmlFragment(noteFragmentName(id));
      apply(b.objects.setMap(id), writes);
      if (!ids.includes(id)) {
        b.zOrder.push([id]);
        ids.push(id);
      }
    });
    return id;
  }

  function updateObjects(changes: readonly (readonly [string, Record<string, unknown>])[]): void {
    const b = bound();
    const t = now();
    const all: [SharedMap, Write[]][] = [];
    for (const [id, change] of changes) {
      const record = currentRecord(id);
      if (!record) continue;
      const writes = patchRecord(record, change, t);
      if (writes.length > 0) all.push([b.objects.get(id) as SharedMap, writes]);
    }
    if (all.length === 0) return;
    write(() => {
      for (const [map, writes] of all) apply(map, writes);
    });
  }

  function updateObject(id: string, changes: Record<string, unknown>): void {
    updateObjects([[id, changes]]);
  }

  // The threads whose stored ends match, read from the document (not the lists), so that
  // threads rewired earlier in the same transaction count as they are now.
  function threadsWhere(test: (thread: Stored) => boolean): string[] {
    const all = bound().connections.toJSON() as Record<string, unknown>;
    return Object.entries(all)
      .filter(([, t]) => typeof t === 'object' && t !== null && test(t as Stored))
      .map(([id]) => id);
  }

  function deleteObject(id: string): void {
    const b = bound();
    write(() => {
      for (const thread of threadsWhere((t) => t.sourceObjectId === id || t.targetObjectId === id)) b.connections.delete(thread);
      if (b.objects.has(id)) b.objects.delete(id);
      const ids = order();
      const at = ids.indexOf(id);
      if (at >= 0) {
        b.zOrder.delete(at);
        ids.splice(at, 1);
      }
    });
  }

  function deleteObjects(ids: readonly string[]): void {
    write(() => ids.forEach(deleteObject));
  }

  // Outside the undo steps: the order of the last id is where it is drawn.
  function bringObjectToFront(id: string): void {
    if (!doc.value) return;
    const b = bound();
    write(() => {
      const ids = order();
      const at = ids.lastIndexOf(id);
      if (at < 0 || at === ids.length - 1) return;
      b.zOrder.delete(at);
      b.zOrder.push([id]);
      ids.splice(at, 1);
      ids.push(id);
    }, Z_ORDER_ORIGIN);
  }

  function deleteMapPin(recordId: string, pinId: string): void {
    const b = bound();
    const record = currentRecord(recordId);
    if (!record || record.type !== 'pinMap') return;
    const pins = { ...record.pins };
    delete pins[pinId];
    write(() => {
      for (const thread of threadsWhere((t) => t.sourcePinId === pinId || t.targetPinId === pinId)) b.connections.delete(thread);
      apply(b.objects.get(recordId) as SharedMap, patchRecord(record, { pins }, now()));
    });
  }

  // ---- threads

  function createConnection(values: ConnectionValues): string {
    const b = bound();
    const id = values.id ?? crypto.randomUUID();
    const t = now();
    const text = (v: unknown, d: string) => (v !== undefined && isStorable(v) ? v : d);
    write(() => {
      const map = b.connections.setMap(id);
      apply(map, [
        ['sourceObjectId', text(values.sourceObjectId, '')],
        ['sourcePinId', text(values.sourcePinId, '')],
        ['targetObjectId', text(values.targetObjectId, '')],
        ['targetPinId', text(values.targetPinId, '')],
        ['style', text(values.style, THREAD_STYLES[0])],
        ['createdAt', t],
        ['updatedAt', t],
      ]);
    });
    return id;
  }

  // Every given key is written, changed or not (but "id" and "createdAt").
  function updateConnection(id: string, changes: Record<string, unknown>): void {
    const b = bound();
    const map = b.connections.get(id);
    if (!(map instanceof SharedMap)) return;
    const writes: Write[] = [];
    for (const [key, raw] of Object.entries(changes)) {
      const value = millis(raw);
      if (key === 'id' || key === 'createdAt' || value === undefined || !isStorable(value)) continue;
      writes.push([key, value]);
    }
    write(() => apply(map, [...writes, ['updatedAt', now()]]));
  }

  function deleteConnection(id: string): void {
    const b = bound();
    if (!b.connections.has(id)) return;
    write(() => b.connections.delete(id));
  }

  // ---- the rest

  function getNoteFragment(id: string): XmlFragment {
    return bound().doc.getXmlFragment(noteFragmentName(id));
  }

  // Runs fn in one transaction of the store; the store's writes inside join it.
  function transact<T>(fn: () => T): T | undefined {
    return write(fn);
  }

  // Runs fn in one transaction that no undo step takes: for writes the client makes by
  // itself, not for a user's action here (refreshing the case-file card, a picture's natural
  // size, a height fitted to text a peer changed). The store's writes inside join it.
  function untracked<T>(fn: () => T): T | undefined {
    return write(fn, untrackedOrigin);
  }

  function onObjectAdd(listener: ObjectAddListener): () => void {
    addListeners.add(listener);
    return () => {
      addListeners.delete(listener);
    };
  }

  function undoStack(): UndoManager {
    bound();
    return undoManager.value!;
  }
  const undo = () => undoStack().undo();
  const redo = () => undoStack().redo();
  // The next tracked change starts a new undo step.
  const stopCapturing = () => undoStack().stopCapturing();

  // Writes for one record: its changes, and one sub-entry at a time (exactly one entry key).
  function recordPatcher(id: string) {
    return {
      patch: (changes: Record<string, unknown>) => updateObject(id, changes),
      setEntry(field: EntryField, entryId: string, value: unknown | null) {
        const record = objectsById.get(id) ?? currentRecord(id);
        if (!record) return;
        const next: Record<string, unknown> = { ...(record[field] ?? {}) };
        if (value === null) delete next[entryId];
        else next[entryId] = value;
        updateObject(id, { [field]: next });
      },
    };
  }

  return {
    boardId,
    objects,
    objectsById,
    connections,
    connectionsById,
    zOrder,
    doc,
    yObjects,
    undoManager,
    orderedObjects,
    bind,
    initialize,
    destroy,
    createObject,
    updateObject,
    updateObjects,
    deleteObject,
    deleteObjects,
    bringObjectToFront,
    deleteMapPin,
    createConnection,
    updateConnection,
    deleteConnection,
    getNoteFragment,
    transact,
    untracked,
    onObjectAdd,
    undo,
    redo,
    stopCapturing,
    recordPatcher,
  };
});
