// Store "office": the register of offices as the desktop window sees it, and the operations that
// open, switch and create offices. After a successful change of the open office the page loads
// "/" anew, so every page starts over with the new office's session.

import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { isDesktop, pickDirectory } from '@/host/desktop';
import { errorText } from '@/host/errors';
import { officeApi, type LocationReport, type OfficeListEntry, type OfficeListing } from '@/host/officeApi';
import { useHostSession, type LoadStatus } from './hostSession';

/**
 * Where a warning of the last open (the office is open but the register could not record it)
 * waits for the page that loads after it: the open reloads the window, and the user must still
 * be told that the next start will not find this office.
 */
export const kOfficeNoticeKey = 'pavlet.officeNotice';

function takeStoredNotice(): string | null {
  try {
    const text = globalThis.sessionStorage.getItem(kOfficeNoticeKey);
    if (text !== null) globalThis.sessionStorage.removeItem(kOfficeNoticeKey);
    return text;
  } catch {
    return null;
  }
}

function storeNotice(text: string): void {
  try {
    globalThis.sessionStorage.setItem(kOfficeNoticeKey, text);
  } catch {
    // without storage the warning is lost with the page; the open itself stands
  }
}

/** Loads "/" as a new page; replaceable so that tests can watch it. */
export const pageLoader = {
  loadRoot: (): void => {
    window.location.assign('/');
  },
};

export const useOffice = defineStore('office', () => {
  const status = ref<LoadStatus>('idle');
  const error = ref<string | null>(null);
  const offices = ref<OfficeListEntry[]>([]);
  const openId = ref<string | null>(null);
  const switching = ref(false);
  const requestedPath = ref<string | null>(null);
  /** The warning the last open answered, shown once by the offices screen. */
  const notice = ref<string | null>(takeStoredNotice());

  const open = computed(() => offices.value.find((o) => o.id === openId.value) ?? null);

  function fail(failure: unknown): void {
    error.value = errorText(failure, 'The office operation failed.');
  }

  /** Reads the register. After a failed operation the list is read again keeping its message. */
  async function readList(keepError: boolean): Promise<void> {
    if (!isDesktop()) {
      status.value = 'ready';
      return;
    }
    status.value = 'loading';
    if (!keepError) error.value = null;
    try {
      const listing: OfficeListing = await officeApi.list();
      offices.value = Array.isArray(listing?.offices) ? listing.offices : [];
      openId.value = typeof listing?.openId === 'string' && listing.openId !== '' ? listing.openId : null;
      status.value = 'ready';
    } catch (failure) {
      status.value = 'error';
      fail(failure);
    }
  }

  const refresh = () => readList(false);

  function reloadIntoOpenOffice(): void {
    pageLoader.loadRoot();
  }

  /** One open, switch or create at a time; later requests are dropped while one runs. */
  async function changeOpenOffice(operation: () => Promise<unknown>): Promise<void> {
    if (switching.value) return;
    switching.value = true;
    error.value = null;
    let answer: unknown;
    try {
      answer = await operation();
    } catch (failure) {
      fail(failure);
      switching.value = false;
      await readList(true);
      return;
    }
    const warning = (answer as { warning?: unknown } | null)?.warning;
    if (typeof warning === 'string' && warning !== '') storeNotice(warning);
    // `switching` stays set until the page is gone
    reloadIntoOpenOffice();
  }

  const switchTo = (id: string) => changeOpenOffice(() => officeApi.switchTo(id));
  const openAt = (path: string) => changeOpenOffice(() => officeApi.openAt(path));
  const create = (parentDir: string, name: string) => changeOpenOffice(() => officeApi.create(parentDir, name));

  async function locateAndOpen(): Promise<void> {
    let path: string | null;
    try {
      path = await pickDirectory('Locate an office');
    } catch (failure) {
      fail(failure);
      return;
    }
    if (path !== null) await openAt(path);
  }

  async function inspect(parentDir: string, name: string): Promise<LocationReport | null> {
    try {
      return await officeApi.inspect(parentDir, name);
    } catch (failure) {
      fail(failure);
      return null;
    }
  }

  async function changeEntry(operation: () => Promise<unknown>, reloadSessionFor?: string): Promise<void> {
    error.value = null;
    try {
      await operation();
    } catch (failure) {
      fail(failure);
      return;
    }
    await refresh();
    if (reloadSessionFor !== undefined && reloadSessionFor === openId.value) {
      try {
        await useHostSession().load();
      } catch {
        // the session store keeps its own error for the pages to show
      }
    }
  }

  const rename = (id: string, name: string) => changeEntry(() => officeApi.rename(id, name));
  const forget = (id: string) => changeEntry(() => officeApi.forget(id));
  const setShade = (id: string, shade: string | null) => changeEntry(() => officeApi.setShade(id, shade), id);
  const setCabinet = (id: string, cabinet: string | null) => changeEntry(() => officeApi.setCabinet(id, cabinet), id);

  function dismissNotice(): void {
    notice.value = null;
  }

  function noteRequest(path: string): void {
    requestedPath.value = path;
  }

  function dismissRequest(): void {
    requestedPath.value = null;
  }

  async function acceptRequest(): Promise<void> {
    const path = requestedPath.value;
    requestedPath.value = null;
    if (path !== null) await openAt(path);
  }

  return {
    status,
    error,
    offices,
    openId,
    switching,
    requestedPath,
    notice,
    dismissNotice,
    open,
    refresh,
    switchTo,
    openAt,
    create,
    locateAndOpen,
    inspect,
    rename,
    forget,
    setShade,
    setCabinet,
    noteRequest,
    dismissRequest,
    acceptRequest,
    reloadIntoOpenOffice,
  };
});
