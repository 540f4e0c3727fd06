// Store "cardIndex": the office's index of people, held open while anybody uses it (a holder
// count), mirrored from the index room's "cards" map. The room is joined without presence of
// its own: the connection publishes an empty state, nothing else.
import { defineStore } from 'pinia';
import { computed, getCurrentInstance, markRaw, onMounted, onUnmounted, ref, shallowRef } from 'vue';
import type { SharedMap, Value } from '@/engine';
import type { CardValues, createCard as writeCardFn } from '@/board/model/indexCards';
import { CARDS_ROOT, readIndexCard, type ContactLine, type IndexCard } from '@/board/model/schema';
import { wsUrlOrNull } from '@/host/session';
import { sessionOrNull } from '@/stores/hostSession';
import { mirrorSharedMap } from '@/sync/mirrorSharedMap';
import type { RoomConnection } from '@/sync/roomConnection';
import { indexRoomName } from '@/sync/rooms';
import { connectionOptions } from '@/sync/connectionOptions';

export type { ContactLine, IndexCard };

export type IndexStatus = 'idle' | 'connecting' | 'connected' | 'disconnected' | 'closed';

// The engine and what writes cards are fetched when the index is first connected, not with every
// page; until then there is no card to read or write.
let loaded: { SharedMap: typeof SharedMap; writeCard: typeof writeCardFn } | null = null;

// A card as this client reads it; a value that is no map is no card.
const readCard = (id: string, value: Value): IndexCard | undefined =>
  loaded && value instanceof loaded.SharedMap ? readIndexCard(id, value.toJSON()) : undefined;

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

export const useCardIndex = defineStore('cardIndex', () => {
  const cards = ref(new Map<string, IndexCard>());
  const cardList = shallowRef<IndexCard[]>([]);
  const connection = shallowRef<RoomConnection | null>(null);
  const ownStatus = ref<IndexStatus | null>('idle');
  let holders = 0;
  let stopMirror: (() => void) | null = null;
  let generation = 0;

  const status = computed<IndexStatus>(() => {
    if (ownStatus.value !== null) return ownStatus.value;
    const network = connection.value?.network;
    if (!network) return 'idle';
    return network.officeClosed ? 'closed' : network.status;
  });
  const isOffline = computed(() => status.value === 'disconnected' || status.value === 'closed');
  const canWrite = computed(() => status.value === 'connected' && connection.value?.network.synced === true);
  const orderedCards = computed(() =>
    [...cardList.value].sort((a, b) => collator.compare(a.name, b.name) || a.createdAt - b.createdAt),
  );
  const cardCount = computed(() => cardList.value.length);

  async function connect(): Promise<void> {
    holders++;
    if (connection.value) return;
    const mine = ++generation;
    ownStatus.value = 'connecting';
    const [{ loadEngine, SharedMap }, { roomConnection }, { createCard: writeCard }] = await Promise.all([
      import('@/engine'),
      import('@/sync/roomConnection'),
      import('@/board/model/indexCards'),
    ]);
    loaded = { SharedMap, writeCard };
    const engine = await loadEngine();
    if (mine !== generation) return;
    const held = markRaw(roomConnection(engine, indexRoomName(), false, connectionOptions()));
    connection.value = held;
    const byId = new Map<string, IndexCard>();
    stopMirror = mirrorSharedMap(held.doc.getMap(CARDS_ROOT), readCard, {
      byId,
      list: {
        set value(list: IndexCard[]) {
          cardList.value = list;
          cards.value = new Map(byId);
        },
        get value() {
          return cardList.value;
        },
      },
    });
    const url = wsUrlOrNull(await sessionOrNull());
    if (mine !== generation) return;
    if (url === null) {
      ownStatus.value = 'disconnected';
      return;
    }
    ownStatus.value = null;
    held.connect(url);
  }

  function teardown(): void {
    generation++;
    stopMirror?.();
    stopMirror = null;
    connection.value?.destroy();
    connection.value = null;
    cards.value = new Map();
    cardList.value = [];
    ownStatus.value = 'idle';
  }

  function release(): void {
    if (holders === 0) return;
    holders--;
    if (holders === 0) teardown();
  }

  /** A new card; null when the name is blank or there is no index connection. */
  function createCard(name: string, fields: Omit<CardValues, 'name'> = {}): string | null {
    const doc = connection.value?.doc;
    return doc && loaded ? loaded.writeCard(doc, { ...fields, name }, Date.now()) : null;
  }

  function holderCount(): number {
    return holders;
  }

  return {
    cards,
    orderedCards,
    cardCount,
    status,
    isOffline,
    canWrite,
    connection,
    connect,
    release,
    createCard,
    holderCount,
    destroy: () => {
      holders = 0;
      teardown();
    },
  };
});

/**
 * The index connection for one user: `acquire` holds it once (a second call does nothing),
 * `release` lets it go once; with whileMounted it is held while the component is mounted, and
 * it is always let go when the component unmounts.
 */
export function useIndexConnection(options: { whileMounted?: boolean } = {}) {
  const store = useCardIndex();
  let held = false;
  const acquire = () => {
    if (held) return;
    held = true;
    void store.connect();
  };
  const release = () => {
    if (!held) return;
    held = false;
    store.release();
  };
  if (getCurrentInstance()) {
    if (options.whileMounted) onMounted(acquire);
    onUnmounted(release);
  }
  return { acquire, release, store };
}
