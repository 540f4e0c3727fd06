// The stored form of boards and of the index of people, and how it is read. The host reads the
// same documents (statistics, backup, seeding a case file), so every root, key, prefix and value
// form here is a storage format, legacy forms included. Reading never fails on content: a value
// that is missing, of the wrong type or out of range reads as its default.
import { isValidDate, isValidTime } from '@/lib/dates';

// ---- roots and identifiers

export const OBJECTS_ROOT = 'objects';
export const CONNECTIONS_ROOT = 'connections';
export const Z_ORDER_ROOT = 'zOrder';
export const CARDS_ROOT = 'cards';
export const NOTE_PREFIX = 'note:';

export const noteFragmentName = (recordId: string) => NOTE_PREFIX + recordId;
export const caseFileCardId = (folderId: string) => `folder-${folderId}`;

// ---- value vocabularies

export const RECORD_KINDS = [
  'text',
  'label',
  'image',
  'video',
  'folder',
  'pinMap',
  'document',
  'poll',
  'todo',
  'signup',
  'event',
  'folderLink',
  'contactCard',
] as const;
export type RecordKind = (typeof RECORD_KINDS)[number];

export const THREAD_STYLES = ['red', 'twine', 'chalk', 'dashed'] as const;
export type ThreadStyle = (typeof THREAD_STYLES)[number];

export const EVENT_TYPES = ['gathering', 'workshop', 'meeting', 'deadline'] as const;
export type EventType = (typeof EVENT_TYPES)[number];
export const EVENT_TYPE_LABELS: Record<EventType, string> = {
  gathering: 'Gathering',
  workshop: 'Workshop',
  meeting: 'Meeting',
  deadline: 'Deadline',
};
// Older clients wrote these words.
const LEGACY_EVENT_TYPES: Record<string, EventType> = { work: 'workshop', open: 'deadline' };

export const EVENT_REPEATS = ['none', 'weekly', 'monthly', 'yearly'] as const;
export type EventRepeat = (typeof EVENT_REPEATS)[number];
export const EVENT_REPEAT_LABELS: Record<EventRepeat, string> = {
  none: 'Once',
  weekly: 'Every week',
  monthly: 'Every month',
  yearly: 'Every year',
};

export const CONTACT_LINE_KINDS = ['phone', 'signal', 'email', 'address', 'handle', 'other'] as const;
export type ContactLineKind = (typeof CONTACT_LINE_KINDS)[number];
export const CONTACT_LINE_LABELS: Record<ContactLineKind, string> = {
  phone: 'Phone',
  signal: 'Signal',
  email: 'Email',
  address: 'Address',
  handle: 'Handle',
  other: 'Other',
};

export const HANDWRITING_STACK =
  "'Caveat', 'Feltpen', 'Linotype Feltpen', 'Segoe Print', 'Bradley Hand', Chilanka, TSCu_Comic, casual, cursive";
export const TYPEWRITER_STACK = "'Courier Prime', 'Prestige 12 Pitch', 'Nimbus Mono PS', 'Courier New', monospace";
// Stacks of older clients: each reads as the kind's own default stack.
export const LEGACY_FONT_STACKS: readonly string[] = [
  'Inter, system-ui, sans-serif',
  "'Feltpen', 'Linotype Feltpen', 'Segoe Print', 'Bradley Hand', Chilanka, TSCu_Comic, casual, cursive",
  "'Prestige 12 Pitch', 'Nimbus Mono PS', 'Courier New', monospace",
];

export const DEFAULT_INK = '#1f2937';
export const DEFAULT_SWATCH = '#c8d4c0';

// ---- sub-entries

export const ENTRY_PREFIXES = {
  pins: 'pin:',
  votes: 'vote:',
  items: 'item:',
  slots: 'slot:',
  claims: 'claim:',
  lines: 'line:',
} as const;

export interface MapPin {
  id: string;
  x: number;
  y: number;
  color: string;
  createdAt: number;
}
export interface PollVote {
  clientId: string;
  selectedOptions: number[];
}
export interface TodoItem {
  id: string;
  text: string;
  done: boolean;
  createdAt: number;
  checkedBy?: string;
}
export interface SignupSlot {
  id: string;
  label: string;
  when: string;
  places: number;
  createdAt: number;
}
export interface SignupClaim {
  id: string;
  slotId: string;
  name: string;
  at: number;
  by: string;
  contactId?: string;
}
export interface ContactLine {
  id: string;
  kind: ContactLineKind;
  value: string;
  createdAt: number;
}

export type Entries<T> = Record<string, T>;

// ---- read records

export interface BoardRecord {
  id: string;
  type: RecordKind;
  x: number;
  y: number;
  width: number;
  height: number;
  content: string;
  rotation: number;
  scaleX: number;
  scaleY: number;
  zIndex: number;
  createdAt: Date;
  updatedAt: Date;
  // The kind's fields, as read (only those of the record's kind are present).
  fontSize?: number;
  fontFamily?: string;
  textColor?: string;
  frameStyle?: string;
  autoResize?: boolean;
  heading?: string;
  filePath?: string;
  originalWidth?: number;
  originalHeight?: number;
  aspectRatio?: number;
  caption?: string;
  duration?: number;
  thumbnailPath?: string;
  isPlaying?: boolean;
  currentTime?: number;
  volume?: number;
  pins?: Entries<MapPin>;
  fileName?: string;
  mime?: string;
  size?: number;
  options?: string[];
  mode?: 'single' | 'multi';
  votes?: Entries<PollVote>;
  items?: Entries<TodoItem>;
  slots?: Entries<SignupSlot>;
  claims?: Entries<SignupClaim>;
  eventType?: EventType;
  date?: string;
  time?: string;
  repeat?: EventRepeat;
  folderId?: string;
  name?: string;
  color?: string;
  contactId?: string;
  role?: string;
  photoPath?: string;
}

export interface Connection {
  id: string;
  sourceObjectId: string;
  targetObjectId: string;
  sourcePinId: string;
  targetPinId: string;
  style: ThreadStyle;
  createdAt: Date;
  updatedAt: Date;
}

export interface IndexCard {
  id: string;
  name: string;
  role: string;
  org: string;
  dept: string;
  note: string;
  photoPath: string;
  lines: Entries<ContactLine>;
  createdAt: number;
  updatedAt: number;
}

// What a stored record or card is read from: its map's plain view.
export type Stored = Record<string, unknown>;

// ---- value tests

export const isText = (v: unknown): v is string => typeof v === 'string';
// A number is any number but NaN (JSON cannot hold the infinities, so none arrive).
export const isNumber = (v: unknown): v is number => typeof v === 'number' && !Number.isNaN(v);
export const isObject = (v: unknown): v is Stored => typeof v === 'object' && v !== null && !Array.isArray(v);

export const textOr = (v: unknown, d: string): string => (isText(v) ? v : d);
export const numberOr = (v: unknown, d: number): number => (isNumber(v) ? v : d);

// ---- normalisers

export function normalizeEventType(value: unknown): EventType {
  if ((EVENT_TYPES as readonly unknown[]).includes(value)) return value as EventType;
  return (isText(value) && Object.hasOwn(LEGACY_EVENT_TYPES, value) ? LEGACY_EVENT_TYPES[value] : undefined) ?? 'gathering';
}

export function normalizeRepeat(value: unknown): EventRepeat {
  return (EVENT_REPEATS as readonly unknown[]).includes(value) ? (value as EventRepeat) : 'none';
}

export function normalizeLineKind(value: unknown): ContactLineKind {
  return (CONTACT_LINE_KINDS as readonly unknown[]).includes(value) ? (value as ContactLineKind) : 'other';
}

export function normalizeThreadStyle(value: unknown): ThreadStyle {
  return (THREAD_STYLES as readonly unknown[]).includes(value) ? (value as ThreadStyle) : 'red';
}

// Places of a sign-up slot: a finite number rounded (halves up) into 1..24, anything else 1.
export function clampPlaces(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 1;
  return Math.min(24, Math.max(1, Math.floor(value + 0.5)));
}

// An event's date or time as stored, or empty text when it is not a real day or clock time.
export const readEventDate = (value: unknown): string => (isValidDate(value) ? value : '');
export const readEventTime = (value: unknown): string => (isValidTime(value) ? value : '');

// ---- entry readers: the entry, or null when the stored value does not make one

export function readMapPin(id: string, v: unknown): MapPin | null {
  if (!isObject(v)) return null;
  const inside = (n: unknown): n is number => isNumber(n) && n >= 0 && n <= 1;
  if (!inside(v.x) || !inside(v.y)) return null;
  return { id, x: v.x, y: v.y, color: textOr(v.color, DEFAULT_SWATCH), createdAt: numberOr(v.createdAt, 0) };
}

export function readTodoItem(id: string, v: unknown): TodoItem | null {
  if (!isObject(v) || !isText(v.text)) return null;
  const done = v.done === true;
  const item: TodoItem = { id, text: v.text, done, createdAt: numberOr(v.createdAt, 0) };
  if (done && isText(v.checkedBy) && v.checkedBy !== '') item.checkedBy = v.checkedBy;
  return item;
}

export function readSignupSlot(id: string, v: unknown): SignupSlot | null {
  if (!isObject(v) || !isText(v.label)) return null;
  return { id, label: v.label, when: textOr(v.when, ''), places: clampPlaces(v.places), createdAt: numberOr(v.createdAt, 0) };
}

export function readSignupClaim(id: string, v: unknown): SignupClaim | null {
  if (!isObject(v) || !isText(v.slotId) || v.slotId === '' || !isText(v.name)) return null;
  const name = v.name.trim();
  if (name === '') return null;
  const claim: SignupClaim = { id, slotId: v.slotId, name, at: numberOr(v.at, 0), by: textOr(v.by, '') };
  if (isText(v.contactId) && v.contactId !== '') claim.contactId = v.contactId;
  return claim;
}

export function readContactLine(id: string, v: unknown): ContactLine | null {
  if (!isObject(v) || !isText(v.value)) return null;
  return { id, kind: normalizeLineKind(v.kind), value: v.value, createdAt: numberOr(v.createdAt, 0) };
}

// ---- sub-entries: reading, merging votes, writing

// Every entry under `prefix` (an id of at least one character), by id; null or a value the
// reader refuses leaves the entry out. The keys' order carries no meaning.
export function readEntries<T>(stored: Stored, prefix: string, reader: (id: string, value: unknown) => T | null): Entries<T> {
  const out: Entries<T> = {};
  for (const key of Object.keys(stored)) {
    if (key.length <= prefix.length || !key.startsWith(prefix)) continue;
    const id = key.slice(prefix.length);
    const entry = reader(id, stored[key]);
    if (entry !== null) out[id] = entry;
  }
  return out;
}

// Option indexes that stand for options: whole numbers below n, each once, first seen first.
export function sanitizeSelection(value: unknown, n: number): number[] {
  if (!Array.isArray(value)) return [];
  const out: number[] = [];
  for (const i of value) {
    if (Number.isInteger(i) && i >= 0 && i < n && !out.includes(i)) out.push(i);
  }
  return out;
}

// The votes of a poll with `optionCount` options: the legacy "votes" field (an array of
// votes, or an object of them) overlaid by the "vote:" keys; a "vote:" key that holds no valid
// vote withdraws that voter, legacy vote included.
export function mergeVotes(stored: Stored, optionCount: number): Entries<PollVote> {
  const votes = new Map<string, PollVote>();
  const legacy = stored.votes;
  const legacyList = Array.isArray(legacy) ? legacy : isObject(legacy) ? Object.values(legacy) : [];
  for (const v of legacyList) {
    if (!isObject(v) || !isText(v.clientId) || v.clientId === '') continue;
    const selectedOptions = sanitizeSelection(v.selectedOptions, optionCount);
    if (selectedOptions.length > 0) votes.set(v.clientId, { clientId: v.clientId, selectedOptions });
  }
  const prefix = ENTRY_PREFIXES.votes;
  for (const key of Object.keys(stored)) {
    if (key.length <= prefix.length || !key.startsWith(prefix)) continue;
    const id = key.slice(prefix.length);
    const v = stored[key];
    const selectedOptions = isObject(v) ? sanitizeSelection(v.selectedOptions, optionCount) : [];
    if (selectedOptions.length > 0) votes.set(id, { clientId: id, selectedOptions });
    else votes.delete(id);
  }
  return Object.fromEntries(votes);
}

// A plain value that JSON carries as it is: no NaN, no infinities, no undefined, no functions,
// no class instances. Anything else is never written.
export function isStorable(value: unknown): boolean {
  switch (typeof value) {
    case 'string':
    case 'boolean':
      return true;
    case 'number':
      return Number.isFinite(value);
    case 'object': {
      if (value === null) return true;
      if (Array.isArray(value)) return value.every(isStorable);
      const proto = Object.getPrototypeOf(value);
      if (proto !== Object.prototype && proto !== null) return false;
      return Object.values(value).every(isStorable);
    }
    default:
      return false;
  }
}

// Plain values equal key by key and element by element.
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    return a.length === bb.length && a.every((x, i) => sameValue(x, bb[i]));
  }
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.hasOwn(b, k) && sameValue((a as Stored)[k], (b as Stored)[k]));
}

// One key write of a record's map; null removes a sub-entry (its key stays).
export type Write = [key: string, value: unknown];

// The stored form of an entry: its fields with "id" set to its key, without undefined fields.
function storedEntry(id: string, entry: unknown): Stored | null {
  if (!isObject(entry)) return null;
  const out: Stored = {};
  for (const [k, v] of Object.entries(entry)) if (v !== undefined) out[k] = v;
  out.id = id;
  return out;
}

// The writes of a new record's sub-entries: each under prefix + its id.
export function seedEntries(prefix: string, entries: unknown): Write[] {
  if (!isObject(entries)) return [];
  const writes: Write[] = [];
  for (const [id, entry] of Object.entries(entries)) {
    const stored = storedEntry(id, entry);
    if (stored !== null && isStorable(stored)) writes.push([prefix + id, stored]);
  }
  return writes;
}

export interface EntryForm {
  // The stored form of a new entry under `id`, or null when it is not written.
  store(id: string, entry: unknown): Stored | null;
  // Whether an old entry (as read) equals a stored form.
  equal(old: unknown, stored: Stored): boolean;
}

export const plainEntries: EntryForm = {
  store: storedEntry,
  equal: (old, stored) => sameValue(old, stored),
};

export const voteEntries: EntryForm = {
  store(id, entry) {
    if (!isObject(entry) || !isText(entry.clientId)) return null;
    return { clientId: id, selectedOptions: Array.isArray(entry.selectedOptions) ? [...entry.selectedOptions] : [] };
  },
  equal(old, stored) {
    return isObject(old) && sameValue(old.selectedOptions, stored.selectedOptions);
  },
};

// The writes from one set of entries to another: every new or changed entry whole, and null
// for every entry that is gone.
export function diffEntries(prefix: string, oldEntries: Entries<unknown>, next: unknown, form: EntryForm = plainEntries): Write[] {
  const writes: Write[] = [];
  const nextEntries = isObject(next) ? next : {};
  for (const [id, entry] of Object.entries(nextEntries)) {
    const stored = form.store(id, entry);
    if (stored === null || !isStorable(stored)) continue;
    if (Object.hasOwn(oldEntries, id) && form.equal(oldEntries[id], stored)) continue;
    writes.push([prefix + id, stored]);
  }
  for (const id of Object.keys(oldEntries)) {
    if (!Object.hasOwn(nextEntries, id)) writes.push([prefix + id, null]);
  }
  return writes;
}

// ---- threads and cards

export function readConnection(id: string, stored: Stored, now: number = Date.now()): Connection {
  return {
    id,
    sourceObjectId: textOr(stored.sourceObjectId, ''),
    targetObjectId: textOr(stored.targetObjectId, ''),
    sourcePinId: textOr(stored.sourcePinId, ''),
    targetPinId: textOr(stored.targetPinId, ''),
    style: normalizeThreadStyle(stored.style),
    createdAt: new Date(numberOr(stored.createdAt, now)),
    updatedAt: new Date(numberOr(stored.updatedAt, now)),
  };
}

export function readIndexCard(id: string, stored: Stored, now: number = Date.now()): IndexCard {
  return {
    id,
    name: textOr(stored.name, ''),
    role: textOr(stored.role, ''),
    org: textOr(stored.org, ''),
    dept: textOr(stored.dept, ''),
    note: textOr(stored.note, ''),
    photoPath: textOr(stored.photoPath, ''),
    lines: readEntries(stored, ENTRY_PREFIXES.lines, readContactLine),
    createdAt: numberOr(stored.createdAt, now),
    updatedAt: numberOr(stored.updatedAt, now),
  };
}

// ---- stacking order

// Records back to front: by "zOrder" when it names any (an id standing twice counts at its last
// place, the latest move to the front; ids without a record are skipped; records it misses
// follow in reading order), else by ascending "zIndex". Flat kinds go beneath everything else.
export function stackRecords<R extends { id: string; type: string; zIndex: number }>(
  records: readonly R[],
  zOrder: readonly string[],
  isFlat: (type: string) => boolean,
): R[] {
  let ordered: R[];
  if (zOrder.length === 0) {
    ordered = records.map((r, i) => [r, i] as const).sort((a, b) => a[0].zIndex - b[0].zIndex || a[1] - b[1]).map(([r]) => r);
  } else {
    const byId = new Map(records.map((r) => [r.id, r]));
    const last = new Map<string, number>();
    zOrder.forEach((id, i) => last.set(id, i));
    ordered = [];
    const placed = new Set<string>();
    zOrder.forEach((id, i) => {
      const record = byId.get(id);
      if (record && last.get(id) === i) {
        ordered.push(record);
        placed.add(id);
      }
    });
    for (const r of records) if (!placed.has(r.id)) ordered.push(r);
  }
  return [...ordered.filter((r) => isFlat(r.type)), ...ordered.filter((r) => !isFlat(r.type))];
}

const cardCollator = new Intl.Collator(undefined, { sensitivity: 'base' });

// By name in the device's language, letter case and accents aside, then oldest first.
export function orderCards<C extends { name: string; createdAt: number }>(cards: readonly C[]): C[] {
  return [...cards].sort((a, b) => cardCollator.compare(a.name, b.name) || a.createdAt - b.createdAt);
}
