// How one field of a record is read, seeded and patched. Every kind's fields are built from
// these shapes; seeds store what the creator gives, and normalising happens on every read.
import {
  diffEntries,
  isNumber,
  isObject,
  isStorable,
  isText,
  LEGACY_FONT_STACKS,
  mergeVotes,
  plainEntries,
  readEntries,
  sameValue,
  seedEntries,
  voteEntries,
  type Entries,
  type Stored,
  type Write,
} from './schema';

export interface FieldSpec {
  // The field's name in a read record (the stored key, but for sub-entries).
  readonly key: string;
  // Sub-entries, written one key per entry.
  readonly entries?: boolean;
  // The read value from the record's stored keys.
  read(stored: Stored): unknown;
  // The writes that seed a new record, from the creator's value (undefined: none given).
  seed(given: unknown, stored: Stored): Write[];
  // The writes that change the field from its read value to `next`.
  patch(current: unknown, next: unknown): Write[];
}

// A given seed value that can be stored; a value JSON cannot carry counts as not given.
const given = (v: unknown) => v !== undefined && isStorable(v);

function scalar(key: string, read: (v: unknown) => unknown, fallback: unknown): FieldSpec {
  return {
    key,
    read: (stored) => read(stored[key]),
    seed: (v) => [[key, given(v) ? v : fallback]],
    patch: (current, next) => (sameValue(current, next) ? [] : [[key, next]]),
  };
}

export const textField = (key: string, d: string) => scalar(key, (v) => (isText(v) ? v : d), d);
export const numberField = (key: string, d: number) => scalar(key, (v) => (isNumber(v) ? v : d), d);
export const booleanField = (key: string, d: boolean) => scalar(key, (v) => (typeof v === 'boolean' ? v : d), d);
export const choiceField = (key: string, list: readonly string[], d: string) =>
  scalar(key, (v) => (list.includes(v as string) ? v : d), d);
export const fontStackField = (key: string, d: string) =>
  scalar(key, (v) => (isText(v) && !LEGACY_FONT_STACKS.includes(v) ? v : d), d);
export const computedField = (key: string, read: (v: unknown) => unknown, d: unknown) => scalar(key, read, d);

// A text that is written only once it has a value.
export function optionalTextField(key: string): FieldSpec {
  return {
    key,
    read: (stored) => (isText(stored[key]) ? stored[key] : undefined),
    seed: (v) => (given(v) ? [[key, v]] : []),
    patch: (current, next) => (sameValue(current, next) ? [] : [[key, next]]),
  };
}

// The media URL of a record; older records kept it only in "content".
export function filePathField(key = 'filePath'): FieldSpec {
  const fromContent = (stored: Stored) => (isText(stored.content) ? stored.content : '');
  return {
    key,
    read: (stored) => (isText(stored[key]) ? stored[key] : fromContent(stored)),
    seed: (v, stored) => [[key, given(v) ? v : fromContent(stored)]],
    patch: (current, next) => (sameValue(current, next) ? [] : [[key, next]]),
  };
}

// Sub-entries under a prefix, each a whole plain object under its own key.
export function entriesField<T>(key: string, prefix: string, reader: (id: string, v: unknown) => T | null): FieldSpec {
  return {
    key,
    entries: true,
    read: (stored) => readEntries(stored, prefix, reader),
    seed: (v) => seedEntries(prefix, v),
    patch: (current, next) => diffEntries(prefix, (current ?? {}) as Entries<unknown>, next, plainEntries),
  };
}

// Votes of a poll: legacy "votes" plus "vote:" keys; new votes go under "vote:".
export function votesField(optionCount: (stored: Stored) => number): FieldSpec {
  return {
    key: 'votes',
    entries: true,
    read: (stored) => mergeVotes(stored, optionCount(stored)),
    seed: (v) => [['votes', given(v) && (isObject(v) || Array.isArray(v)) ? v : {}]],
    patch: (current, next) => diffEntries('vote:', (current ?? {}) as Entries<unknown>, next, voteEntries),
  };
}
