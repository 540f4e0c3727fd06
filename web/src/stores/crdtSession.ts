// Store "crdtSession": the one board room the page works in, the local participant, and the other
// participants as their presence shows them.
//
//   const session = useCrdtSession();
//   await session.initialize(caseFileId, ensureIdentity());
//   session.connect({ url: wsUrl });
//   await session.whenSynced();
//   session.doc  // the board document (null until initialized)
import { defineStore } from 'pinia';
import { computed, markRaw, ref, shallowRef, watch } from 'vue';
import type { Doc, Presence } from '@/engine';
import { errorText } from '@/host/errors';
import { participantColor } from '@/identity/colors';
import type { Identity } from '@/identity/identity';
import { normalizePeerState, frameThrottle, type PeerDrag, type PeerResize, type PeerSelection, type Point } from '@/sync/peerState';
import { connectionOptions } from '@/sync/connectionOptions';
import { initialNetworkState, type RoomNetworkState } from '@/sync/networkState';
import type { RoomConnection } from '@/sync/roomConnection';
import { boardRoomName } from '@/sync/rooms';

export type CrdtSessionStatus = 'idle' | 'starting' | 'ready' | 'error';

export interface RemoteUser {
  clientId: number;
  id: string | null;
  name: string | null;
  color: string | null;
  pointer: Point | null;
  selection: PeerSelection | null;
  drag: PeerDrag | null;
  resize: PeerResize | null;
}

export const kInitializeFallback = 'Failed to initialize CRDT session';
export const kNotInitialized = 'CRDT session not initialized';

/** Asks before the page is closed or reloaded while `pending` says so; gives back the remover. */
function leaveGuard(pending: () => boolean): () => void {
  const target = (globalThis as { window?: Window }).window;
  if (!target || typeof target.addEventListener !== 'function') return () => undefined;
  const ask = (event: BeforeUnloadEvent) => {
    if (!pending()) return;
    event.preventDefault();
    event.returnValue = '';
  };
  target.addEventListener('beforeunload', ask);
  return () => target.removeEventListener('beforeunload', ask);
}

export const useCrdtSession = defineStore('crdtSession', () => {
  const status = ref<CrdtSessionStatus>('idle');
  const error = ref<string | null>(null);
  const boardId = ref<string | null>(null);
  const identity = ref<Identity | null>(null);
  const remoteUsers = ref<RemoteUser[]>([]);
  const connection = shallowRef<RoomConnection | null>(null);
  const idleNetwork = initialNetworkState();

  const doc = computed<Doc | null>(() => connection.value?.doc ?? null);
  const docId = computed<string | null>(() => connection.value?.name ?? null);
  const awareness = computed<Presence | null>(() => connection.value?.awareness ?? null);
  const network = computed<RoomNetworkState>(() => connection.value?.network ?? idleNetwork);
  const isReady = computed(() => status.value === 'ready');

  // Whether this page changed the document while the room was not synced: those changes exist
  // only here until the next sync carries them.
  const unsyncedChanges = ref(false);
  let stopFollowing: (() => void)[] = [];
  let generation = 0;

  const setField = (field: string, value: unknown) => {
    connection.value?.awareness?.setLocalField(field, value);
  };
  const pointer = frameThrottle<Point>((v) => setField('pointer', v));
  const drag = frameThrottle<PeerDrag>((v) => setField('drag', v));
  const resize = frameThrottle<PeerResize>((v) => setField('resize', v));

  function refreshRemoteUsers(): void {
    const presence = connection.value?.awareness;
    if (!presence) {
      remoteUsers.value = [];
      return;
    }
    const own = identity.value?.userId ?? null;
    const list: RemoteUser[] = [];
    for (const [clientId, state] of presence.getStates()) {
      if (clientId === presence.clientID) continue;
      const peer = normalizePeerState(state);
      // the own user id: this tab, or another tab of this browser in the same office
      if (peer.user && own !== null && peer.user.id === own) continue;
      list.push({
        clientId,
        id: peer.user?.id ?? null,
        name: peer.user?.name ?? null,
        color: peer.user ? participantColor(peer.user.id, peer.user.color) : null,
        pointer: peer.pointer ?? null,
        selection: peer.selection ?? null,
        drag: peer.drag ?? null,
        resize: peer.resize ?? null,
      });
    }
    remoteUsers.value = list;
  }

  function setIdentity(next: Identity): void {
    const color = participantColor(next.userId, next.color);
    identity.value = { ...next, color };
    connection.value?.awareness?.setLocalField('user', { id: next.userId, name: next.userName, color });
    refreshRemoteUsers();
  }

  async function initialize(caseFileId: string, who: Identity): Promise<void> {
    if (connection.value && boardId.value === caseFileId) {
      setIdentity(who);
      return;
    }
    destroy();
    const mine = ++generation;
    status.value = 'starting';
    boardId.value = caseFileId;
    identity.value = who;
    try {
      // the engine is fetched when the first room opens, not with every page
      const [{ loadEngine }, { roomConnection }] = await Promise.all([import('@/engine'), import('@/sync/roomConnection')]);
      const engine = await loadEngine();
      if (mine !== generation) return;
      const held = markRaw(roomConnection(engine, boardRoomName(caseFileId), true, connectionOptions()));
      connection.value = held;
      stopFollowing = [
        held.awareness!.on('change', () => refreshRemoteUsers()),
        held.doc.onUpdate(
          () => {
            if (!held.network.synced) unsyncedChanges.value = true;
          },
          { localOnly: true },
        ),
        watch(
          () => held.network.synced,
          (synced) => {
            if (synced) unsyncedChanges.value = false;
          },
        ),
        leaveGuard(() => unsyncedChanges.value),
      ];
      setIdentity(who);
      refreshRemoteUsers();
      status.value = 'ready';
    } catch (failure) {
      if (mine !== generation) return;
      status.value = 'error';
      error.value = errorText(failure, kInitializeFallback);
      throw failure;
    }
  }

  function connect(options: { url: string }): void {
    const held = connection.value;
    if (!held) throw new Error(kNotInitialized);
    held.connect(options.url);
    if (identity.value) setIdentity(identity.value);
  }

  function setLocalPointer(point: Point | null): void {
    if (point === null) pointer.clear();
    else pointer.set(point);
  }
  function setLocalDrag(value: PeerDrag | null): void {
    if (value === null) drag.clear();
    else drag.set(value);
  }
  function setLocalResize(value: PeerResize | null): void {
    if (value === null) resize.clear();
    else resize.set(value);
  }
  function setLocalSelection(ids: string[]): void {
    setField('selection', { objects: [...ids] });
  }

  function whenSynced(): Promise<void> {
    return connection.value ? connection.value.whenSynced() : Promise.resolve();
  }

  function disconnect(): void {
    connection.value?.disconnect();
  }

  function destroy(): void {
    generation++;
    for (const stop of stopFollowing.splice(0)) stop();
    unsyncedChanges.value = false;
    const held = connection.value;
    connection.value = null;
    held?.destroy();
    status.value = 'idle';
    error.value = null;
    boardId.value = null;
    identity.value = null;
    remoteUsers.value = [];
  }

  return {
    status,
    error,
    boardId,
    identity,
    remoteUsers,
    doc,
    docId,
    awareness,
    network,
    isReady,
    unsyncedChanges,
    initialize,
    connect,
    setIdentity,
    setLocalPointer,
    setLocalSelection,
    setLocalDrag,
    setLocalResize,
    whenSynced,
    disconnect,
    destroy,
  };
});

export type CrdtSessionStore = ReturnType<typeof useCrdtSession>;
