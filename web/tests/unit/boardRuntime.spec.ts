// The start of a board page: the case-file card put right once the room is there, the status it
// reports, failures as text, a start overtaken by a newer one changing nothing, and a board that
// cannot be opened said so while it is tried again.
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises } from '@vue/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, ref } from 'vue';

import { loadEngine } from '@/engine';
import type { Folder } from '@/host/foldersApi';
import { boardRuntime } from '@/board/view/boardRuntime';
import { useCrdtBoard } from '@/stores/crdtBoard';
import { useHostSession } from '@/stores/hostSession';
import { setRoomConnectionOptions } from '@/sync/connectionOptions';
import { FakeHost, SocketLog } from './support/fakeRoom';

const folder = (id: string, name: string): Folder => ({ id, name, color: '#aabbcc', createdAt: 0, archived: false, isTemplate: false });

// A promise the test settles by hand.
function later<T>() {
  let settle!: (v: T) => void;
  let fail!: (e: unknown) => void;
  const promise = new Promise<T>((ok, no) => {
    settle = ok;
    fail = no;
  });
  return { promise, settle, fail };
}

async function until(test: () => boolean): Promise<void> {
  const deadline = Date.now() + 10_000;
  while (!test()) {
    if (Date.now() > deadline) throw new Error('the state never came');
    await new Promise((r) => setTimeout(r, 5));
  }
}

beforeEach(() => {
  setActivePinia(createPinia());
});

describe('board runtime', () => {
  it('puts the card right and reports ready; without an id it is idle', async () => {
    const id = ref<string | null>(null);
    const runtime = boardRuntime(id, { loadHost: async () => null, listFolders: async () => [folder('other', 'x'), folder('f1', 'Harbour')] });
    expect(runtime.status.value).toBe('idle');
    id.value = 'f1';
    await until(() => runtime.status.value === 'ready');
    const card = useCrdtBoard().objectsById.get('folder-f1')!;
    expect(card).toMatchObject({ type: 'folder', x: 120, y: 360, width: 280, height: 190, name: 'Harbour', color: '#aabbcc' });
    // the card is the client's own doing: nothing to undo
    expect(useCrdtBoard().undoManager!.canUndo()).toBe(false);
    runtime.dispose();
  });

  it('a start overtaken by a newer one writes nothing and leaves the newer status', async () => {
    const id = ref<string | null>('f1');
    const first = later<Folder[]>();
    const lists = [first.promise, Promise.resolve([folder('f2', 'Second')])];
    const runtime = boardRuntime(id, { loadHost: async () => null, listFolders: () => lists.shift()! });
    await until(() => useCrdtBoard().boardId === 'f1');
    id.value = 'f2';
    await until(() => runtime.status.value === 'ready');
    first.settle([folder('f1', 'First')]);
    await nextTick();
    // the overtaken start runs on as far as it goes: every reaction to the settled list is done
    await flushPromises();
    const board = useCrdtBoard();
    expect(board.boardId).toBe('f2');
    expect([...board.objectsById.keys()]).toEqual(['folder-f2']);
    expect(runtime.status.value).toBe('ready');
    runtime.dispose();
  });

  it('a failure is reported as text', async () => {
    const runtime = boardRuntime(ref('f3'), { loadHost: async () => null, listFolders: () => Promise.reject(new Error('GET "/api/folders" failed (500)')) });
    await until(() => runtime.status.value === 'error');
    expect(runtime.error.value).toBe('GET "/api/folders" failed (500)');
    runtime.dispose();
  });
});

describe('a board that cannot be opened', () => {
  // the room's sockets go to a small protocol host that can refuse them as the board server does
  async function withHost() {
    const engine = await loadEngine();
    const log = new SocketLog(engine);
    log.host = new FakeHost(engine);
    setRoomConnectionOptions({ createSocket: log.create });
    return { log, host: log.host, reset: () => setRoomConnectionOptions({}) };
  }

  it('an address that names no case file asks for no room and says so at once', async () => {
    const { log, reset } = await withHost();
    try {
      for (const id of ['No-Such-Case', 'a'.repeat(65), 'board/../x']) {
        const runtime = boardRuntime(ref(id), { loadHost: async () => 'ws://host', listFolders: async () => [] });
        await until(() => runtime.openFailed.value);
        expect(runtime.status.value).toBe('starting');
        runtime.dispose();
      }
      expect(log.sockets).toHaveLength(0);
    } finally {
      reset();
    }
  });

  it('a room refused for a closed office asks the host about its office at once, and says the board could not be opened', async () => {
    const { log, host, reset } = await withHost();
    try {
      host.refuse = { code: 4401, reason: 'office-closed' };
      const asked = vi.spyOn(useHostSession(), 'refreshHealth').mockResolvedValue(undefined);
      const runtime = boardRuntime(ref('f8'), { loadHost: async () => 'ws://host', listFolders: async () => [] });
      await until(() => asked.mock.calls.length > 0);
      expect(runtime.openFailed.value).toBe(true);
      expect(runtime.status.value).toBe('starting');
      expect(log.sockets).toHaveLength(1);
      runtime.dispose();
    } finally {
      reset();
    }
  });

  it('a room the host refuses before it ever synced is reported, tried again, and the board opens when it syncs', async () => {
    const { log, host, reset } = await withHost();
    try {
      host.refuse = { code: 4500, reason: 'board-open-failed' };
      const runtime = boardRuntime(ref('f9'), { loadHost: async () => 'ws://host', listFolders: async () => [folder('f9', 'Late')] });
      await until(() => runtime.openFailed.value);
      expect(runtime.status.value).toBe('starting');
      // it keeps trying; a later attempt syncs and the board opens as usual
      await until(() => log.sockets.length >= 2);
      host.refuse = null;
      await until(() => runtime.status.value === 'ready');
      expect(runtime.openFailed.value).toBe(false);
      expect(useCrdtBoard().objectsById.has('folder-f9')).toBe(true);
      runtime.dispose();
    } finally {
      reset();
    }
  });
});
