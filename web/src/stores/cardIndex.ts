// Store "cardIndex": the office's index of people, held open while anybody uses it (a holder
// count), mirrored from the index room's "cards" map. The room is joined without presence of
// its own: the connection publishes an empty state, nothing else.
import { defineStore } from 'pinia';
import { computed, getCurrentInstance, markRaw, onMounted, onUnmounted, ref, shallowRef } from 'vue';
import { loadEngine, SharedMap, type Value } from '@/engine';
import { wsUrlOrNull } from '@/stores/hostSession';
import { mirrorSharedMap } from '@/sync/mirrorSharedMap';
import { roomConnection, type RoomConnection } from '@/sync/roomConnection';
import { indexRoomName } from '@/sync/rooms';
import { connectionOptions } from '@/sync/connectionOptions';

export interface ContactLine {
  id: string;
  kind: string;
  value: string;
  createdAt: number;
}

export interface IndexCard {
  id: string;
  name: string;
  role: string;
  org: string;
  dept: string;
  note: string;
  photoPath: string;
  lines: Record<string, ContactLine>;
  createdAt: number;
  updatedAt: number;
}

export type IndexStatus = 'idle' | 'connecting' | 'connected' | 'disconnected' | 'closed';

export const kLineKinds = ['phone', 'signal', 'email', 'address', 'handle', 'other'] as const;
export const kNameLimit = 60;
export const kFieldLimit = 120;

const text = (v: Value | undefined) => (typeof v === 'string' ? v : '');
const time = (v: Value | undefined, now: number) => (typeof v === 'number' && Number.isFinite(v) ? v : now);

// A contact line counts only when it is an object with a text "value".
function readLine(value: Value | undefined): ContactLine | undefined {
  const plain = (value instanceof SharedMap ? value.toJSON() : value) as Record<string, unknown> | null | undefined;
  if (!plain || typeof plain !== 'object' || Array.isArray(plain) || typeof plain.value !== 'string') return undefined;
  const kind = (kLineKinds as readonly unknown[]).includes(plain.kind) ? (plain.kind as string) : 'other';
  return { id: typeof plain.id === 'string' ? plain.id : '', kind, value: plain.value, createdAt: typeof plain.createdAt === 'number' ? plain.createdAt : 0 };
}

/** A card as this client reads it; a value that is no map is no card. */
export function readIndexCard(id: string, value: Value): IndexCard | undefined {
  if (!(value instanceof SharedMap)) return undefined;
  const now = Date.now();
  const lines: Record<string, ContactLine> = {};
  for (const [key, entry] of value.entries()) {
    if (!key.startsWith('line:')) continue;
    const line = readLine(entry);
    if (line) lines[key.slice(5)] = { ...line, id: line.id || key.slice(5) };
  }
  return {
    id,
    name: text(value.get('name')),
    role: text(value.get('role')),
    org: text(value.get('org')),
    dept: text(value.get('dept')),
    note: text(value.get('note')),
    photoPath: text(value.get('photoPath')),
    lines,
    createdAt: time(value.get('createdAt'), now),
    updatedAt: time(value.get('updatedAt'), now),
  };
}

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
    const engine = await loadEngine();
    if (mine !== generation) return;
    const held = markRaw(roomConnection(engine, indexRoomName(), false, connectionOptions()));
    connection.value = held;
    const byId = new Map<string, IndexCard>();
    stopMirror = mirrorSharedMap(held.doc.getMap('cards'), readIndexCard, {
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
    const url = await wsUrlOrNull();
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
  function createCard(name: string, fields: Partial<Omit<IndexCard, 'id' | 'lines' | 'name'>> = {}): string | null {
    const doc = connection.value?.doc;
    const trimmed = name.trim().slice(0, kNameLimit);
    if (!doc || !trimmed) return null;
    const id = crypto.randomUUID();
    const now = Date.now();
    const limited = (v: string | undefined) => (v ?? '').trim().slice(0, kFieldLimit);
    doc.transact(() => {
      const card = doc.getMap('cards').setMap(id);
      card.set('name', trimmed);
      card.set('role', limited(fields.role));
      card.set('org', limited(fields.org));
      card.set('dept', limited(fields.dept));
      card.set('note', limited(fields.note));
      card.set('photoPath', fields.photoPath ?? '');
      card.set('createdAt', fields.createdAt ?? now);
      card.set('updatedAt', fields.updatedAt ?? now);
    });
    return id;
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
