// Writing cards of the index of people: one transaction per card change, texts trimmed and cut
// as stored, contact lines as "line:" entries.
import { SharedMap, type Doc } from '@/engine';

import { CARDS_ROOT, ENTRY_PREFIXES, diffEntries, isStorable, readIndexCard, seedEntries, type ContactLine, type Entries, type IndexCard, type Write } from './schema';

export { orderCards } from './schema';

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
// those that differ (null for a line that is gone). The lines are compared with the card as it
// stands, or with `baseLines` when given: an editor passes the lines it opened with, so that a
// line another device added meanwhile is neither removed nor written again. Nothing for a card
// that does not exist.
export function updateCard(
  doc: Doc,
  id: string,
  changes: Partial<CardValues>,
  now: number,
  origin: unknown = null,
  baseLines?: Entries<ContactLine>,
): void {
  const map = doc.getMap(CARDS_ROOT).get(id);
  if (!(map instanceof SharedMap)) return;
  const writes: Write[] = [];
  if (changes.lines !== undefined) {
    const base = baseLines ?? readIndexCard(id, map.toJSON(), now).lines;
    writes.push(...diffEntries(ENTRY_PREFIXES.lines, base, changes.lines));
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

// ---- the card editor's save

// What the card editor works on: a copy of the card as it opened.
export type CardDraft = Pick<IndexCard, 'name' | 'role' | 'org' | 'dept' | 'note' | 'photoPath' | 'lines'>;

export function draftOf(card: CardDraft): CardDraft {
  const lines: Entries<ContactLine> = {};
  for (const [id, line] of Object.entries(card.lines)) lines[id] = { ...line };
  const { name, role, org, dept, note, photoPath } = card;
  return { name, role, org, dept, note, photoPath, lines };
}

// A saved draft keeps no contact line whose value is blank.
export function withoutBlankLines(draft: CardDraft): CardDraft {
  return { ...draft, lines: Object.fromEntries(Object.entries(draft.lines).filter(([, l]) => l.value.trim() !== '')) };
}

// What an editor's save writes: the fields whose stored form differs from the card as the
// editor opened it, and the lines with that opening copy as the base of their comparison. A
// field or a line that somebody else changed meanwhile, and this editor did not, stays theirs.
export function cardEdits(opening: CardDraft, saved: CardDraft): { changes: Partial<CardValues>; baseLines: Entries<ContactLine> } {
  const changes: Partial<CardValues> = {};
  if (cut(saved.name, CARD_NAME_MAX) !== cut(opening.name, CARD_NAME_MAX)) changes.name = saved.name;
  for (const k of CARD_TEXTS) if (cut(saved[k], CARD_TEXT_MAX) !== cut(opening[k], CARD_TEXT_MAX)) changes[k] = saved[k];
  if (saved.photoPath !== opening.photoPath) changes.photoPath = saved.photoPath;
  changes.lines = saved.lines;
  return { changes, baseLines: opening.lines };
}

// ---- the order of cards and lines

// The contact lines in order: by "createdAt", then by id.
export function orderedLines(lines: Entries<ContactLine>): ContactLine[] {
  return Object.values(lines).sort((a, b) => a.createdAt - b.createdAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}
