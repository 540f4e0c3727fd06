// The start of a board page: identity, host session, the board's room and record store, the
// room's first sync, then the case-file card put right. A start that is overtaken by a newer one
// (the board id changed) stops at its next step and changes nothing.
import { computed, ref, watch, type Ref } from 'vue';

import { refreshCaseFileCard } from '@/board/model/caseFileCard';
import { foldersApi, type Folder } from '@/host/foldersApi';
import { errorText } from '@/host/errors';
import { ensureIdentity } from '@/identity/identity';
import { useCrdtBoard } from '@/stores/crdtBoard';
import { useCrdtSession } from '@/stores/crdtSession';
import { useHostSession } from '@/stores/hostSession';
import { isCaseFileId } from '@/sync/rooms';

export type RuntimeStatus = 'idle' | 'starting' | 'ready' | 'error';
export const kRuntimeFallback = 'Failed to start board runtime';

// What the start reaches outside the page's stores (tests give their own).
export interface RuntimeDeps {
  listFolders(): Promise<Folder[]>;
  // Loads the host session; answers the board-sync address, or null when there is none.
  loadHost(): Promise<string | null>;
}

export function boardRuntime(boardId: Ref<string | null>, given: Partial<RuntimeDeps> = {}) {
  const status = ref<RuntimeStatus>('idle');
  const error = ref<string | null>(null);
  const session = useCrdtSession();
  const board = useCrdtBoard();
  const host = useHostSession();
  const deps: RuntimeDeps = {
    listFolders: () => foldersApi.getAll(host.session),
    async loadHost() {
      await host.load();
      const url = host.session?.wsUrl;
      return typeof url === 'string' && url !== '' ? url : null;
    },
    ...given,
  };
  let sequence = 0;
  // the address names no case file: no room is asked for
  const noSuchBoard = ref(false);

  async function refreshFolderMetadata(): Promise<void> {
    const id = boardId.value;
    if (!id || !board.doc) return;
    const folders = await deps.listFolders();
    const folder = folders.find((f) => f.id === id);
    // the board may have changed while the list came
    if (folder && board.boardId === id) refreshCaseFileCard(board, folder);
  }

  async function start(id: string | null): Promise<void> {
    const mine = ++sequence;
    const current = () => mine === sequence;
    if (!id) {
      status.value = 'idle';
      error.value = null;
      return;
    }
    status.value = 'starting';
    error.value = null;
    noSuchBoard.value = false;
    try {
      const who = session.identity ?? ensureIdentity();
      const url = await deps.loadHost();
      if (!current()) return;
      await session.initialize(id, who);
      if (!current()) return;
      board.initialize(session);
      if (!isCaseFileId(id)) {
        noSuchBoard.value = true;
        return;
      }
      if (url !== null) {
        const n = session.network;
        if (!(n.url === url && (n.status === 'connected' || n.status === 'connecting'))) session.connect({ url });
      }
      await session.whenSynced();
      if (!current()) return;
      if (session.network.officeClosed) {
        // the host serves another office now, most likely: ask it at once, so that the page says
        // so without waiting for the next look
        await host.refreshHealth();
        return;
      }
      await refreshFolderMetadata();
      if (!current()) return;
      status.value = 'ready';
    } catch (failure) {
      if (!current()) return;
      status.value = 'error';
      error.value = errorText(failure, kRuntimeFallback);
    }
  }

  const stop = watch(boardId, (id) => void start(id), { immediate: true });

  function dispose(): void {
    sequence++;
    stop();
  }

  // The board could not be opened and has nothing to show: its address names no case file, or
  // the host refused its room before it ever synced (it keeps trying, as the room does).
  const openFailed = computed(() => {
    if (noSuchBoard.value) return true;
    if (status.value !== 'starting') return false;
    return session.network.boardOpenFailed || session.network.officeClosed;
  });

  return { status, error, openFailed, refreshFolderMetadata, dispose };
}
