// Writing cards of the index of people: one transaction per card change, texts trimmed and cut
// as stored, contact lines as "line:" entries.
import { SharedMap, type Doc } from '@/engine';

import { CARDS_ROOT, ENTRY_PREFIXES, diffEntries, isStorable, readIndexCard, seedEntries, type ContactLine, type Entries, type Write } from './schema';

export const CARD_NAME_MAX = 60;
export const CARD_TEXT_MAX = 120;
const CARD_TEXTS = ['role', 'org', 'dept', 'note'] as const;

// Trimmed, then cut to `max` UTF-16 units.
const cut = (v: unknown, max: number) => (typeof v === 'string' ? v.trim().slice(0, max) : '');

export interface CardValues {
  name: string;
  role?: string;
  org?: string;
  dept?: string;
  note?: string;
  photoPath?: string;
  createdAt?: number;
  updatedAt?: number;
  lines?: Entries<Omit<ContactLine, 'id'> & { id?: string }>;
}

function apply(map: SharedMap, writes: Write[]): void {
  for (const [key, value] of writes) map.set(key, value as never);
}

// A new card; none without a name (after trimming). Answers its id.
export function createCard(doc: Doc, values: CardValues, now: number, origin: unknown = null): string | null {
  const name = cut(values.name, CARD_NAME_MAX);
  if (name === '') return null;
  const id = crypto.randomUUID();
  const time = (v: unknown) => (v !== undefined && isStorable(v) ? v : now);
  const writes: Write[] = [
    ['name', name],
    ...CARD_TEXTS.map((k): Write => [k, cut(values[k], CARD_TEXT_MAX)]),
    ['photoPath', typeof values.photoPath === 'string' ? values.photoPath : ''],
    ['createdAt', time(values.createdAt)],
    ['updatedAt', time(values.updatedAt)],
    ...seedEntries(ENTRY_PREFIXES.lines, values.lines ?? {}),
  ];
  doc.transact(() => apply(doc.getMap(CARDS_ROOT).setMap(id), writes), origin);
  return id;
}

// Every given field is written, changed or not, and "updatedAt" always; of the lines only
// those that differ (null for a line that is gone). Nothing for a card that does not exist.
export function updateCard(doc: Doc, id: string, changes: Partial<CardValues>, now: number, origin: unknown = null): void {
  const map = doc.getMap(CARDS_ROOT).get(id);
  if (!(map instanceof SharedMap)) return;
  const writes: Write[] = [];
  if (changes.lines !== undefined) {
    writes.push(...diffEntries(ENTRY_PREFIXES.lines, readIndexCard(id, map.toJSON(), now).lines, changes.lines));
  }
  if (typeof changes.name === 'string') writes.push(['name', cut(changes.name, CARD_NAME_MAX)]);
  if (typeof changes.photoPath === 'string') writes.push(['photoPath', changes.photoPath]);
  for (const k of CARD_TEXTS) if (typeof changes[k] === 'string') writes.push([k, cut(changes[k], CARD_TEXT_MAX)]);
  writes.push(['updatedAt', now]);
  doc.transact(() => apply(map, writes), origin);
}

export function deleteCard(doc: Doc, id: string, origin: unknown = null): void {
  const cards = doc.getMap(CARDS_ROOT);
  if (cards.has(id)) doc.transact(() => cards.delete(id), origin);
}
