// Store "hostSession": the host session this page works with, read once before the first page
// is shown and re-read lightly every 8 s by the office guard.

import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { invokeCommand, isDesktop } from '@/host/desktop';
import { errorText, withRetries } from '@/host/errors';
import { setOfficeScope } from '@/host/scopedStorage';
import { answeredOfficeId, isRecord, kUnreadableSession, normaliseSession, type HostSession } from '@/host/session';

export type LoadStatus = 'idle' | 'loading' | 'ready' | 'error';

export const kMediaCache = 'pavlet-media';
export const kSessionRequestLimitMs = 10_000;
export const kDesktopAttempts = { attempts: 60, delayMs: 250, fallback: 'Host servers not ready' };
export const kBrowserAttempts = { attempts: 20, delayMs: 150, fallback: 'Failed to load host session' };

/** One read of the session, without retries; answers the host's record as it came. */
export async function loadSessionOnce(): Promise<Record<string, unknown>> {
  let answer: unknown;
  if (isDesktop()) {
    answer = await invokeCommand('get_host_session');
  } else {
    const reply = await fetch('/api/session', {
      cache: 'no-store',
      signal: AbortSignal.timeout(kSessionRequestLimitMs),
    });
    if (!reply.ok) throw new Error(`Failed to load session (${reply.status})`);
    answer = await reply.json();
  }
  if (!isRecord(answer)) throw new Error(kUnreadableSession);
  return answer;
}

/** The offline worker's media cache belongs to one office; a failure to delete it is ignored. */
export async function clearMediaCache(): Promise<void> {
  const storage = (globalThis as { caches?: CacheStorage }).caches;
  if (!storage) return;
  try {
    await storage.delete(kMediaCache);
  } catch {
    // nothing to do: the worker's own limits shrink the cache in time
  }
}

export const useHostSession = defineStore('hostSession', () => {
  const status = ref<LoadStatus>('idle');
  const error = ref<string | null>(null);
  const session = ref<HostSession | null>(null);
  const officeClosed = ref(false);

  const isReady = computed(() => status.value === 'ready' && session.value !== null);
  const officeId = computed(() => session.value?.officeId || null);
  const officeName = computed(() => session.value?.officeName ?? null);
  const officeShade = computed(() => session.value?.officeShade ?? null);
  const officeCabinet = computed(() => session.value?.officeCabinet ?? null);

  let inFlight: Promise<HostSession> | null = null;

  /**
   * Compares an office id the host answered with the office this page shows. Another office
   * closes the page for good (false); otherwise the office scope follows the id.
   */
  function noteOffice(id: string | null | undefined): boolean {
    const next = id ? id : null;
    const held = session.value?.officeId || null;
    if (held !== null && next !== null && next !== held) {
      officeClosed.value = true;
      void clearMediaCache();
      return false;
    }
    if (setOfficeScope(next) && held !== null) void clearMediaCache();
    return true;
  }

  /** One read with the retries of this setting; the session becomes the answer. */
  async function readSession(): Promise<HostSession> {
    status.value = 'loading';
    error.value = null;
    try {
      const tries = isDesktop() ? kDesktopAttempts : kBrowserAttempts;
      const answer = await withRetries(loadSessionOnce, tries.attempts, tries.delayMs, tries.fallback);
      noteOffice(answeredOfficeId(answer));
      session.value = normaliseSession(answer);
      status.value = 'ready';
      return session.value;
    } catch (failure) {
      status.value = 'error';
      error.value = errorText(failure, 'Failed to load host session');
      throw failure;
    }
  }

  /** Reads the session; concurrent callers share the read under way. */
  function load(): Promise<HostSession> {
    if (!inFlight) {
      inFlight = readSession().finally(() => {
        inFlight = null;
      });
    }
    return inFlight;
  }

  /**
   * A light re-read: only the flags that change while an office stays open are taken over; the
   * ports and addresses stay as first read. A failure changes nothing.
   */
  async function refreshHealth(): Promise<void> {
    if (!session.value) return;
    let answer: Record<string, unknown>;
    try {
      answer = await loadSessionOnce();
    } catch {
      return;
    }
    if (!noteOffice(answeredOfficeId(answer)) || !session.value) return;
    const fresh = normaliseSession(answer);
    session.value = {
      ...session.value,
      persistenceDegraded: fresh.persistenceDegraded,
      officeName: typeof answer.officeName === 'string' ? answer.officeName : session.value.officeName,
      officeShade: fresh.officeShade,
      officeCabinet: fresh.officeCabinet,
    };
  }

  return {
    status,
    error,
    session,
    officeClosed,
    isReady,
    officeId,
    officeName,
    officeShade,
    officeCabinet,
    load,
    readSession,
    refreshHealth,
    noteOffice,
  };
});

export type HostSessionStore = ReturnType<typeof useHostSession>;

/** The session store, loaded first when it is not ready; fails as `load` fails. */
export async function ensureSession(): Promise<HostSessionStore> {
  const store = useHostSession();
  if (!store.isReady) await store.load();
  return store;
}

/** The session, loaded first when it is not ready; null when it cannot be read. */
export async function sessionOrNull(): Promise<HostSession | null> {
  try {
    return (await ensureSession()).session;
  } catch {
    return null;
  }
}
