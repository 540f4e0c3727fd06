// Store "folders": the office's case files, newest first, and the counts the host keeps of their
// boards, read and changed through the office API. Every page that shows them refreshes them when
// it opens; a change made here takes the host's answer into the list at once.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';

import { normalizeEventType, normalizeRepeat, type EventRepeat, type EventType } from '@/board/model/schema';
import { errorText } from '@/host/errors';
import { foldersApi, type Folder, type FolderChanges, type NewFolder, type SeededFolderRequest } from '@/host/foldersApi';
import { ensureSession } from './hostSession';

// The session each call is made with; a session that cannot be read fails the call with its own
// reason ("Failed to load session (503)"), which the cabinet then shows, and nothing is sent.
const callSession = async () => (await ensureSession()).session;

export type FoldersStatus = 'idle' | 'loading' | 'ready' | 'error';
export const kFoldersFallback = 'Failed to load folders';

export interface FolderStatsEvent {
  date: string;
  repeat: EventRepeat;
  eventType: EventType;
}

/** The host's counts of one board, with the counts older hosts leave out read as 0. */
export interface FolderStats {
  objectCount?: number;
  noteCount?: number;
  mediaCount?: number;
  pinMapCount: number;
  pollCount?: number;
  todoCount?: number;
  linkCount?: number;
  eventCount?: number;
  contactCount: number;
  signupCount?: number;
  documentCount?: number;
  connectionCount?: number;
  lastUpdatedAt?: number;
  events: FolderStatsEvent[];
  [count: string]: unknown;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function normalizeStats(raw: unknown): FolderStats {
  const r = isRecord(raw) ? raw : {};
  const events = Array.isArray(r.events) ? r.events.filter(isRecord) : [];
  return {
    ...r,
    pinMapCount: typeof r.pinMapCount === 'number' ? r.pinMapCount : 0,
    contactCount: typeof r.contactCount === 'number' ? r.contactCount : 0,
    events: events.map((e) => ({
      date: typeof e.date === 'string' ? e.date : '',
      repeat: normalizeRepeat(e.repeat),
      eventType: normalizeEventType(e.eventType),
    })),
  };
}

/** Newest first; case files of the same moment keep the order they had. */
export function newestFirst(list: readonly Folder[]): Folder[] {
  return [...list].sort((a, b) => b.createdAt - a.createdAt);
}

export const useFolders = defineStore('folders', () => {
  const status = ref<FoldersStatus>('idle');
  const error = ref<string | null>(null);
  const folders = shallowRef<Folder[]>([]);
  const stats = shallowRef<Record<string, FolderStats>>({});
  const isReady = computed(() => status.value === 'ready');

  let loading: Promise<void> | null = null;

  async function load(): Promise<void> {
    status.value = 'loading';
    error.value = null;
    try {
      const list = await foldersApi.getAll(await callSession());
      folders.value = newestFirst(list);
      status.value = 'ready';
    } catch (failure) {
      status.value = 'error';
      error.value = errorText(failure, kFoldersFallback);
    }
  }

  /** Loads the list; while a load runs no second one starts, and the caller waits for the running one. */
  function refresh(): Promise<void> {
    loading ??= load().finally(() => {
      loading = null;
    });
    return loading;
  }

  /** Loads the counts; a failure keeps the counts there were. */
  async function refreshStats(): Promise<void> {
    try {
      const raw = await foldersApi.getStats(await callSession());
      stats.value = Object.fromEntries(Object.entries(raw).map(([id, s]) => [id, normalizeStats(s)]));
    } catch {
      // the counts shown stay as they were
    }
  }

  function insert(folder: Folder): Folder {
    folders.value = newestFirst([...folders.value.filter((f) => f.id !== folder.id), folder]);
    return folder;
  }

  async function createFolder(name: string, color: string): Promise<Folder> {
    const made: NewFolder = { name, color };
    return insert(await foldersApi.create(await callSession(), made));
  }

  async function createSeeded(request: SeededFolderRequest): Promise<Folder> {
    return insert(await foldersApi.createSeeded(await callSession(), request));
  }

  async function updateFolder(id: string, changes: FolderChanges): Promise<Folder> {
    const changed = await foldersApi.update(await callSession(), id, changes);
    const at = folders.value.findIndex((f) => f.id === id);
    const next = [...folders.value];
    if (at >= 0) next[at] = changed;
    else next.push(changed);
    folders.value = newestFirst(next);
    return changed;
  }

  /** Removes the case file on the host, and from the list once the host agreed. */
  async function deleteFolder(id: string): Promise<void> {
    await foldersApi.remove(await callSession(), id);
    folders.value = folders.value.filter((f) => f.id !== id);
  }

  return { status, error, folders, stats, isReady, refresh, refreshStats, insert, createFolder, createSeeded, updateFolder, deleteFolder };
});

export type FoldersStore = ReturnType<typeof useFolders>;
