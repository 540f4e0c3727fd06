// Store "cardIndex": the office's index of people, held open while anybody uses it (a holder
// count), mirrored from the index room's "cards" map. The room is joined without presence of
// its own: the connection publishes an empty state, nothing else.
import { defineStore } from 'pinia';
import { computed, getCurrentInstance, markRaw, onMounted, onUnmounted, ref, shallowRef } from 'vue';
import type { SharedMap, Value } from '@/engine';
import type {
  createCard as writeCardFn,
  deleteCard as removeCardFn,
  updateCard as writeUpdateFn,
  CardValues,
} from '@/board/model/indexCards';
import { CARDS_ROOT, orderCards, readIndexCard, type ContactLine, type Entries, type IndexCard } from '@/board/model/schema';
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
let loaded: {
  SharedMap: typeof SharedMap;
  writeCard: typeof writeCardFn;
  writeUpdate: typeof writeUpdateFn;
  removeCard: typeof removeCardFn;
} | null = null;

// A card as this client reads it; a value that is no map is no card.
const readCard = (id: string, value: Value): IndexCard | undefined =>
  loaded && value instanceof loaded.SharedMap ? readIndexCard(id, value.toJSON()) : undefined;

export const useCardIndex = defineStore('cardIndex', () => {
  const cards = ref(new Map<string, IndexCard>());
  const cardList = shallowRef<IndexCard[]>([]);
  const connection = shallowRef<RoomConnection | null>(null);
  const ownStatus = ref<IndexStatus | null>('idle');
  let holders = 0;
  let stopMirror: (() => void) | null = null;
  let generation = 0;
  // the connect under way, which a wait for the first sync waits for first
  let opening: Promise<void> | null = null;

  const status = computed<IndexStatus>(() => {
    if (ownStatus.value !== null) return ownStatus.value;
    const network = connection.value?.network;
    if (!network) return 'idle';
    return network.officeClosed ? 'closed' : network.status;
  });
  const isOffline = computed(() => status.value === 'disconnected' || status.value === 'closed');
  const synced = computed(() => connection.value?.network.synced === true);
  const canWrite = computed(() => status.value === 'connected' && synced.value);
  const orderedCards = computed(() => orderCards(cardList.value));
  const cardCount = computed(() => cardList.value.length);

  function connect(): Promise<void> {
    holders++;
    if (connection.value) return Promise.resolve();
    if (opening) return opening;
    const started = open().finally(() => {
      if (opening === started) opening = null;
    });
    opening = started;
    return started;
  }

  async function open(): Promise<void> {
    const mine = ++generation;
    ownStatus.value = 'connecting';
    const [{ loadEngine, SharedMap }, { roomConnection }, { createCard: writeCard, updateCard: writeUpdate, deleteCard: removeCard }] = await Promise.all([
      import('@/engine'),
      import('@/sync/roomConnection'),
      import('@/board/model/indexCards'),
    ]);
    loaded = { SharedMap, writeCard, writeUpdate, removeCard };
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
    opening = null;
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

  /** Resolves once the index has synced; at once when nothing is connected or can be. */
  async function whenSynced(): Promise<void> {
    if (opening) await opening;
    await connection.value?.whenSynced();
  }

  /** A new card; null when the name is blank or there is no index connection. */
  function createCard(name: string, fields: Omit<CardValues, 'name'> = {}): string | null {
    const doc = connection.value?.doc;
    return doc && loaded ? loaded.writeCard(doc, { ...fields, name }, Date.now()) : null;
  }

  /**
   * Writes the given fields of a card (texts normalised) and "updatedAt"; of the lines only
   * what differs from the card, or from `baseLines` when the caller gives the lines it started
   * from. Nothing for an unknown card.
   */
  function updateCard(id: string, changes: Partial<CardValues>, baseLines?: Entries<ContactLine>): void {
    const doc = connection.value?.doc;
    if (!doc || !loaded) return;
    const { name, role, org, dept, note, photoPath, lines } = changes;
    loaded.writeUpdate(doc, id, { name, role, org, dept, note, photoPath, lines }, Date.now(), null, baseLines);
  }

  function deleteCard(id: string): void {
    const doc = connection.value?.doc;
    if (doc && loaded) loaded.removeCard(doc, id);
  }

  function currentLines(cardId: string): Entries<ContactLine> | null {
    const doc = connection.value?.doc;
    const map = doc?.getMap(CARDS_ROOT).get(cardId);
    if (!loaded || !(map instanceof loaded.SharedMap)) return null;
    return cards.value.get(cardId)?.lines ?? readIndexCard(cardId, map.toJSON()).lines;
  }

  /** Adds or replaces one contact line of a card. */
  function setLine(cardId: string, line: ContactLine): void {
    const lines = currentLines(cardId);
    if (lines) updateCard(cardId, { lines: { ...lines, [line.id]: line } });
  }

  function deleteLine(cardId: string, lineId: string): void {
    const lines = currentLines(cardId);
    if (!lines || !Object.hasOwn(lines, lineId)) return;
    const rest = { ...lines };
    delete rest[lineId];
    updateCard(cardId, { lines: rest });
  }

  /** The first card (in the index's order) of that name, trimmed, letter case aside. */
  function findByName(name: string): IndexCard | null {
    const wanted = name.trim().toLocaleLowerCase();
    if (wanted === '') return null;
    return orderedCards.value.find((c) => c.name.trim().toLocaleLowerCase() === wanted) ?? null;
  }

  function holderCount(): number {
    return holders;
  }

  return {
    cards,
    orderedCards,
    cardCount,
    status,
    synced,
    isOffline,
    canWrite,
    connection,
    connect,
    release,
    whenSynced,
    createCard,
    updateCard,
    deleteCard,
    setLine,
    deleteLine,
    findByName,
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
