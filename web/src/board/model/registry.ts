// The registry of record kinds: what the rest of the client knows about each kind (its name,
// icon, box, pins, stacking and tilt, whether users place it, and the fields through which its
// records are read, seeded and patched), and the readers and writers built on it.
import {
  booleanField,
  choiceField,
  computedField,
  entriesField,
  filePathField,
  fontStackField,
  numberField,
  optionalTextField,
  textField,
  votesField,
  type FieldSpec,
} from './fields';
import { drawNoteAtBound } from './noteHeight';
import {
  DEFAULT_INK,
  DEFAULT_SWATCH,
  ENTRY_PREFIXES,
  EVENT_REPEATS,
  HANDWRITING_STACK,
  isNumber,
  isStorable,
  isText,
  normalizeEventType,
  numberOr,
  readEventDate,
  readEventTime,
  readMapPin,
  readSignupClaim,
  readSignupSlot,
  readTodoItem,
  RECORD_KINDS,
  sameValue,
  textOr,
  TYPEWRITER_STACK,
  type BoardRecord,
  type RecordKind,
  type Stored,
  type Write,
} from './schema';

export interface PinAnchor {
  // Fraction of the usable width, and board units below the top edge (not scaled).
  relativeX: number;
  fixedY: number;
}
export interface PinLayout {
  left: PinAnchor;
  right: PinAnchor;
  // Board units by which the usable width is inset on both sides (negative widens it).
  containerXOffset?: number;
}
export type Pick = 'image' | 'video' | 'document' | 'folder' | 'contact';
export interface Box {
  width: number;
  height: number;
}

export interface RecordKindSpec {
  label: string;
  icon: string;
  flat: boolean;
  rigid: boolean;
  pins?: PinLayout;
  spawnable: boolean;
  pick?: Pick;
  addTip?: string;
  tally?: readonly [singular: string, plural: string];
  box: Box;
  fixedSize: boolean;
  takesPins: boolean;
  fields: readonly FieldSpec[];
  readonly?: readonly string[];
  // May refuse a patch of one key of a record.
  guard?: (record: BoardRecord, key: string) => boolean;
  // A last step on each read record.
  finish?: (record: BoardRecord) => void;
}

export const DEFAULT_PINS: PinLayout = { left: { relativeX: 0.12, fixedY: 12 }, right: { relativeX: 0.88, fixedY: 12 } };
const NOTE_PINS: PinLayout = { left: { relativeX: 0.08, fixedY: 12 }, right: { relativeX: 0.92, fixedY: 12 }, containerXOffset: -12 };
const both = (relativeX: number, fixedY: number): PinLayout => ({ left: { relativeX, fixedY }, right: { relativeX, fixedY } });

// ---- kind fields

const TEXT_FONT_SIZE = 19;
// Notes of older clients stored 14, which now reads as the default size.
const LEGACY_NOTE_FONT_SIZE = 14;

const mediaFields = (): FieldSpec[] => [
  filePathField(),
  numberField('originalWidth', 0),
  numberField('originalHeight', 0),
  numberField('aspectRatio', 0),
];
const caseFileFields = (): FieldSpec[] => [textField('folderId', ''), textField('name', ''), textField('color', DEFAULT_SWATCH)];
const optionsOf = (v: unknown): string[] => (Array.isArray(v) ? v.filter(isText) : []);

// The media URL fills an empty "content" of media and document records.
const contentFromFilePath = (r: BoardRecord) => {
  if (r.content === '') r.content = r.filePath ?? '';
};

const kinds: Record<RecordKind, RecordKindSpec> = {
  text: {
    label: 'text note',
    icon: 'note',
    flat: false,
    rigid: false,
    pins: NOTE_PINS,
    spawnable: true,
    tally: ['note', 'notes'],
    box: { width: 200, height: 150 },
    fixedSize: false,
    takesPins: false,
    fields: [
      computedField('fontSize', (v) => (isNumber(v) && v !== LEGACY_NOTE_FONT_SIZE ? v : TEXT_FONT_SIZE), TEXT_FONT_SIZE),
      fontStackField('fontFamily', HANDWRITING_STACK),
      textField('textColor', DEFAULT_INK),
      choiceField('frameStyle', ['sticky', 'card', 'evidence', 'polaroid'], 'sticky'),
      booleanField('autoResize', true),
      optionalTextField('heading'),
    ],
    finish: drawNoteAtBound,
  },
  label: {
    label: 'label',
    icon: 'label',
    flat: false,
    rigid: false,
    spawnable: true,
    tally: ['label', 'labels'],
    box: { width: 320, height: 80 },
    fixedSize: false,
    takesPins: false,
    fields: [numberField('fontSize', 26), fontStackField('fontFamily', TYPEWRITER_STACK), textField('textColor', DEFAULT_INK)],
  },
  image: {
    label: 'image',
    icon: 'image',
    flat: false,
    rigid: false,
    spawnable: true,
    pick: 'image',
    tally: ['photo', 'photos'],
    box: { width: 300, height: 200 },
    fixedSize: false,
    takesPins: false,
    fields: [...mediaFields(), choiceField('frameStyle', ['none', 'polaroid', 'evidence'], 'polaroid'), optionalTextField('caption')],
    finish: contentFromFilePath,
  },
  video: {
    label: 'video',
    icon: 'video',
    flat: false,
    rigid: true,
    spawnable: true,
    pick: 'video',
    tally: ['clip', 'clips'],
    box: { width: 400, height: 225 },
    fixedSize: false,
    takesPins: false,
    fields: [
      ...mediaFields(),
      numberField('duration', 0),
      optionalTextField('thumbnailPath'),
      booleanField('isPlaying', false),
      numberField('currentTime', 0),
      numberField('volume', 1),
      choiceField('frameStyle', ['screen', 'evidence'], 'screen'),
      optionalTextField('caption'),
    ],
    finish: contentFromFilePath,
  },
  folder: {
    label: 'folder',
    icon: 'folder',
    flat: false,
    rigid: true,
    pins: both(0.893, 38),
    spawnable: false,
    box: { width: 280, height: 190 },
    fixedSize: false,
    takesPins: false,
    fields: caseFileFields(),
  },
  pinMap: {
    label: 'pin map',
    icon: 'pinMap',
    flat: true,
    rigid: true,
    spawnable: true,
    pick: 'image',
    tally: ['map', 'maps'],
    box: { width: 768, height: 576 },
    fixedSize: false,
    takesPins: true,
    fields: [...mediaFields(), textField('heading', ''), entriesField('pins', ENTRY_PREFIXES.pins, readMapPin)],
    finish: contentFromFilePath,
  },
  document: {
    label: 'document',
    icon: 'document',
    flat: false,
    rigid: false,
    pins: { left: { relativeX: 0.12, fixedY: 34 }, right: { relativeX: 0.88, fixedY: 34 } },
    spawnable: true,
    pick: 'document',
    tally: ['document', 'documents'],
    box: { width: 224, height: 164 },
    fixedSize: true,
    takesPins: false,
    fields: [
      filePathField(),
      textField('fileName', ''),
      textField('mime', ''),
      computedField('size', (v) => Math.max(0, numberOr(v, 0)), 0),
      textField('heading', ''),
    ],
    readonly: ['filePath', 'fileName', 'mime', 'size'],
    finish: contentFromFilePath,
  },
  poll: {
    label: 'poll',
    icon: 'poll',
    flat: false,
    rigid: false,
    pins: NOTE_PINS,
    spawnable: true,
    tally: ['poll', 'polls'],
    box: { width: 260, height: 200 },
    fixedSize: false,
    takesPins: false,
    fields: [
      textField('heading', 'New Poll'),
      computedField('options', optionsOf, []),
      choiceField('mode', ['single', 'multi'], 'single'),
      votesField((stored) => optionsOf(stored.options).length),
    ],
    // Once anybody voted, the options and the mode stay as they are.
    guard: (record, key) => !((key === 'options' || key === 'mode') && Object.keys(record.votes ?? {}).length > 0),
  },
  todo: {
    label: 'to-do list',
    icon: 'todo',
    flat: false,
    rigid: false,
    pins: NOTE_PINS,
    spawnable: true,
    tally: ['list', 'lists'],
    box: { width: 260, height: 220 },
    fixedSize: false,
    takesPins: false,
    fields: [textField('heading', 'To-Do'), entriesField('items', ENTRY_PREFIXES.items, readTodoItem)],
  },
  signup: {
    label: 'sign-up sheet',
    icon: 'signup',
    flat: false,
    rigid: true,
    pins: both(0.5, 14),
    spawnable: true,
    tally: ['sign-up sheet', 'sign-up sheets'],
    box: { width: 320, height: 152 },
    fixedSize: false,
    takesPins: false,
    fields: [
      textField('heading', ''),
      entriesField('slots', ENTRY_PREFIXES.slots, readSignupSlot),
      entriesField('claims', ENTRY_PREFIXES.claims, readSignupClaim),
    ],
    // Claims of a slot that is gone are not shown.
    finish: (r) => {
      const slots = r.slots ?? {};
      r.claims = Object.fromEntries(Object.entries(r.claims ?? {}).filter(([, c]) => Object.hasOwn(slots, c.slotId)));
    },
  },
  event: {
    label: 'event',
    icon: 'event',
    flat: false,
    rigid: false,
    pins: { left: { relativeX: 0.1, fixedY: 12 }, right: { relativeX: 0.9, fixedY: 12 } },
    spawnable: true,
    tally: ['notice', 'notices'],
    box: { width: 300, height: 280 },
    fixedSize: false,
    takesPins: false,
    fields: [
      textField('heading', ''),
      computedField('eventType', normalizeEventType, 'gathering'),
      computedField('date', readEventDate, ''),
      computedField('time', readEventTime, ''),
      choiceField('repeat', EVENT_REPEATS, 'none'),
    ],
  },
  folderLink: {
    label: 'board link',
    icon: 'folderLink',
    flat: false,
    rigid: true,
    pins: both(0.875, 38),
    spawnable: true,
    pick: 'folder',
    addTip: 'Link another board',
    tally: ['linked file', 'linked files'],
    box: { width: 240, height: 160 },
    fixedSize: false,
    takesPins: false,
    fields: caseFileFields(),
  },
  contactCard: {
    label: 'contact card',
    icon: 'contactCard',
    flat: false,
    rigid: true,
    pins: both(0.5, 14),
    spawnable: true,
    pick: 'contact',
    addTip: 'Place a contact card',
    tally: ['person', 'people'],
    box: { width: 150, height: 176 },
    fixedSize: true,
    takesPins: false,
    fields: [textField('contactId', ''), textField('name', ''), textField('role', ''), textField('photoPath', '')],
  },
};

// The registry in its order, which is the order of kinds wherever they are listed.
export const recordKinds: Readonly<Record<RecordKind, RecordKindSpec>> = Object.fromEntries(
  RECORD_KINDS.map((kind) => [kind, kinds[kind]]),
) as Record<RecordKind, RecordKindSpec>;

// ---- derived look-ups

export const isRecordKind = (text: unknown): text is RecordKind => (RECORD_KINDS as readonly unknown[]).includes(text);
export const kindLabels = Object.fromEntries(RECORD_KINDS.map((k) => [k, kinds[k].label])) as Record<RecordKind, string>;
export const kindIcons = Object.fromEntries(RECORD_KINDS.map((k) => [k, kinds[k].icon])) as Record<RecordKind, string>;
export const flatKinds: ReadonlySet<RecordKind> = new Set(RECORD_KINDS.filter((k) => kinds[k].flat));
export const rigidKinds: ReadonlySet<RecordKind> = new Set(RECORD_KINDS.filter((k) => kinds[k].rigid));
export const spawnableKinds: readonly RecordKind[] = RECORD_KINDS.filter((k) => kinds[k].spawnable);
export const kindPins = Object.fromEntries(RECORD_KINDS.map((k) => [k, kinds[k].pins ?? DEFAULT_PINS])) as Record<RecordKind, PinLayout>;
export const kindTallies = Object.fromEntries(
  RECORD_KINDS.flatMap((k) => (kinds[k].tally ? [[k, kinds[k].tally]] : [])),
) as Partial<Record<RecordKind, readonly [string, string]>>;
export const kindPicks = Object.fromEntries(
  RECORD_KINDS.flatMap((k) => (kinds[k].pick ? [[k, kinds[k].pick]] : [])),
) as Partial<Record<RecordKind, Pick>>;
export const addTipOf = (kind: RecordKind) => kinds[kind].addTip ?? `Add ${kinds[kind].label}`;
export const boxOf = (kind: RecordKind): Box => ({ ...kinds[kind].box });
export const isFlatKind = (type: string) => flatKinds.has(type as RecordKind);
// A kind that takes pins holds map pins: placing one starts pin dropping on it, and threads tie to
// its map pins, two of which may be the two ends of one thread.
export const takesPins = (type: string) => kinds[type as RecordKind]?.takesPins === true;

// Whether a kind shows one pin: both anchors at the same place.
export function hasSinglePin(kind: RecordKind): boolean {
  const { left, right } = kindPins[kind];
  return left.relativeX === right.relativeX && left.fixedY === right.fixedY;
}

// ---- reading a record

const COMMON_NUMBERS = { x: 0, y: 0, rotation: 0, scaleX: 1, scaleY: 1, zIndex: 0 } as const;

// A record from its stored keys. A "type" naming no kind reads as a text note (and is never
// rewritten); fixed-size kinds read their box whatever is stored.
export function readRecord(id: string, stored: Stored, now: number = Date.now()): BoardRecord {
  const type: RecordKind = isRecordKind(stored.type) ? stored.type : 'text';
  const spec = kinds[type];
  const record: BoardRecord = {
    id,
    type,
    x: numberOr(stored.x, COMMON_NUMBERS.x),
    y: numberOr(stored.y, COMMON_NUMBERS.y),
    width: spec.fixedSize ? spec.box.width : numberOr(stored.width, spec.box.width),
    height: spec.fixedSize ? spec.box.height : numberOr(stored.height, spec.box.height),
    content: textOr(stored.content, ''),
    rotation: numberOr(stored.rotation, COMMON_NUMBERS.rotation),
    scaleX: numberOr(stored.scaleX, COMMON_NUMBERS.scaleX),
    scaleY: numberOr(stored.scaleY, COMMON_NUMBERS.scaleY),
    zIndex: numberOr(stored.zIndex, COMMON_NUMBERS.zIndex),
    createdAt: new Date(numberOr(stored.createdAt, now)),
    updatedAt: new Date(numberOr(stored.updatedAt, now)),
  };
  const fields = record as unknown as Record<string, unknown>;
  for (const field of spec.fields) fields[field.key] = field.read(stored);
  spec.finish?.(record);
  return record;
}

// ---- seeding a new record

export interface RecordSeed {
  type: RecordKind;
  x?: number;
  y?: number;
  width?: number;
  height?: number;
  content?: string;
  rotation?: number;
  scaleX?: number;
  scaleY?: number;
  zIndex?: number;
  createdAt?: number | Date;
  updatedAt?: number | Date;
  [field: string]: unknown;
}

const millis = (v: unknown) => (v instanceof Date ? v.getTime() : v);
const storableOr = (v: unknown, d: unknown) => {
  const m = millis(v);
  return m !== undefined && isStorable(m) ? m : d;
};

// The keys of a new record in order: "type", the common keys (given or their default), then
// every field of the kind from what the creator gives. A value JSON cannot carry is not
// given.
export function seedRecord(seed: RecordSeed, now: number): Write[] {
  const spec = kinds[seed.type];
  const writes: Write[] = [
    ['type', seed.type],
    ['x', storableOr(seed.x, 0)],
    ['y', storableOr(seed.y, 0)],
    ['width', storableOr(seed.width, spec.box.width)],
    ['height', storableOr(seed.height, spec.box.height)],
    ['content', storableOr(seed.content, '')],
    ['rotation', storableOr(seed.rotation, 0)],
    ['scaleX', storableOr(seed.scaleX, 1)],
    ['scaleY', storableOr(seed.scaleY, 1)],
    ['zIndex', storableOr(seed.zIndex, 0)],
    ['createdAt', storableOr(seed.createdAt, now)],
    ['updatedAt', storableOr(seed.updatedAt, now)],
  ];
  const stored = Object.fromEntries(writes) as Stored;
  for (const field of spec.fields) writes.push(...field.seed(millis(seed[field.key]), stored));
  return writes;
}

// ---- patching a record

const COMMON_KEYS = new Set(['x', 'y', 'width', 'height', 'content', 'rotation', 'scaleX', 'scaleY', 'zIndex']);

// The writes that change a record as read to the given values: only what differs, then
// "updatedAt"; none when nothing differs. "type", "id", "createdAt", "updatedAt", read-only
// keys, keys of other kinds and keys the kind's guard refuses are never written; neither is a
// value JSON cannot carry. Dates are written as milliseconds.
export function patchRecord(record: BoardRecord, changes: Record<string, unknown>, now: number): Write[] {
  const spec = kinds[record.type];
  const current = record as unknown as Record<string, unknown>;
  const writes: Write[] = [];
  for (const [key, raw] of Object.entries(changes)) {
    const value = millis(raw);
    if (value === undefined) continue;
    if (COMMON_KEYS.has(key)) {
      if (isStorable(value) && !sameValue(current[key], value)) writes.push([key, value]);
      continue;
    }
    const field = spec.fields.find((f) => f.key === key);
    if (!field || spec.readonly?.includes(key) || (spec.guard && !spec.guard(record, key))) continue;
    // Sub-entries are checked one by one: an entry that cannot be stored is left out.
    if (!field.entries && !isStorable(value)) continue;
    writes.push(...field.patch(current[key], value));
  }
  if (writes.length > 0) writes.push(['updatedAt', now]);
  return writes;
}
