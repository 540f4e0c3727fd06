// The rules of the records that many people change at once: a poll's counts and selections, a
// to-do list's items, and a sign-up sheet's seating and its form. Every vote, item, slot and
// claim is an entry of its own, so what people do at the same moment never overwrites another's.
import { clampPlaces, type BoardRecord, type Entries, type PollVote, type SignupClaim, type SignupSlot, type TodoItem } from './schema';

const byCreatedThenId = <E extends { createdAt: number; id: string }>(a: E, b: E) =>
  a.createdAt - b.createdAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

// ---- polls

export const POLL_HEADING = 'New Poll';

export interface PollTally {
  // per option: how many votes include it, and its share of all votes in whole per cent
  counts: number[];
  shares: number[];
  total: number;
}

export function pollTally(options: readonly string[], votes: Entries<PollVote>): PollTally {
  const all = Object.values(votes);
  const counts = options.map((_, i) => all.filter((v) => v.selectedOptions.includes(i)).length);
  const total = all.length;
  return { counts, shares: counts.map((c) => (total === 0 ? 0 : Math.round((c / total) * 100))), total };
}

export const shareText = (count: number, share: number) => `${count} (${share}%)`;
export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

// A click on an option: one choice replaces the selection, several toggle it.
export function toggleOption(mode: 'single' | 'multi', selection: readonly number[], index: number): number[] {
  if (mode === 'single') return [index];
  return selection.includes(index) ? selection.filter((i) => i !== index) : [...selection, index];
}

export const sameSelection = (a: readonly number[], b: readonly number[]) => a.length === b.length && a.every((i) => b.includes(i));

// What the button under the options offers: a vote (first or changed), the results, or nothing.
export function voteButton(selection: readonly number[], mine: readonly number[] | null): 'Vote' | 'Update Vote' | 'See Results' | null {
  if (selection.length > 0 && !(mine && sameSelection(selection, mine))) return mine ? 'Update Vote' : 'Vote';
  return mine ? 'See Results' : null;
}

// The options a poll starts with: the texts that are not blank, as typed; none with fewer than two.
export function startingOptions(texts: readonly string[]): string[] | null {
  const kept = texts.filter((t) => t.trim() !== '');
  return kept.length >= 2 ? kept : null;
}

export type PollView = 'editing' | 'voting' | 'results';

// The view after the options changed (here or elsewhere): too few options send the poll back to
// editing (but not out of its results); enough of them end the editing.
export function viewForOptions(view: PollView, optionCount: number): PollView {
  if (optionCount < 2) return view === 'results' ? view : 'editing';
  return view === 'editing' ? 'voting' : view;
}

// ---- to-do lists

export const TODO_HEADING = 'To-Do';

export const orderedItems = (items: Entries<TodoItem>): TodoItem[] => Object.values(items).sort(byCreatedThenId);

export function newItem(text: string, now: number, id: string = crypto.randomUUID()): TodoItem | null {
  const trimmed = text.trim();
  return trimmed === '' ? null : { id, text: trimmed, done: false, createdAt: now };
}

// An item ticked or unticked, whole: ticking writes who ticked it when they have a name of
// their own (`checker`, null for none); unticking takes the name away.
export function toggledItem(item: TodoItem, checker: string | null): TodoItem {
  const { checkedBy: _gone, ...rest } = item;
  if (item.done) return { ...rest, done: false };
  return checker ? { ...rest, done: true, checkedBy: checker } : { ...rest, done: true };
}

export function doneText(items: readonly TodoItem[]): string {
  return `${items.filter((i) => i.done).length} of ${items.length} done`;
}

// ---- sign-up sheets

export const JOB_MAX = 40;
export const WHEN_MAX = 24;
export const SIGNER_MAX = 40;

export const orderedSlots = (slots: Entries<SignupSlot>): SignupSlot[] => Object.values(slots).sort(byCreatedThenId);

export interface SeatedSlot {
  slot: SignupSlot;
  seated: SignupClaim[];
  reserves: SignupClaim[];
  open: number;
}

// Each slot in order with its claims by when they were written (then id): the first of them
// take the places, the rest wait as reserves. Lowering the places moves people to the reserves
// with no write at all; striking a seated name moves the first reserve up.
export function seatClaims(slots: Entries<SignupSlot>, claims: Entries<SignupClaim>): SeatedSlot[] {
  const all = Object.values(claims);
  return orderedSlots(slots).map((slot) => {
    const mine = all.filter((c) => c.slotId === slot.id).sort((a, b) => a.at - b.at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    const seated = mine.slice(0, slot.places);
    return { slot, seated, reserves: mine.slice(slot.places), open: slot.places - seated.length };
  });
}

export interface SignupRow {
  id: string;
  label: string;
  when: string;
  places: number;
  struck: boolean;
  isNew: boolean;
}
export interface SignupForm {
  heading: string;
  rows: SignupRow[];
}

export const newRow = (id: string = crypto.randomUUID()): SignupRow => ({ id, label: '', when: '', places: 1, struck: false, isNew: true });

// The form of a sheet as it stands: one row per slot, or one new empty row for a sheet without.
export function signupForm(record: Pick<BoardRecord, 'heading' | 'slots'>, newId?: string): SignupForm {
  const rows = orderedSlots(record.slots ?? {}).map((s): SignupRow => ({ id: s.id, label: s.label, when: s.when, places: s.places, struck: false, isNew: false }));
  return { heading: record.heading ?? '', rows: rows.length > 0 ? rows : [newRow(newId)] };
}

export const copyForm = (form: SignupForm): SignupForm => ({ heading: form.heading, rows: form.rows.map((r) => ({ ...r })) });

// Posting needs a slot left: an existing one not struck, or a new row with a job.
export const canPost = (form: SignupForm) => form.rows.some((r) => !r.struck && (!r.isNew || r.label.trim() !== ''));

/**
 * The one patch that posts a sheet's form. A struck slot goes with its claims; an existing slot
 * takes only what this form changed since it was opened (an emptied job keeps the old one), so
 * that a concurrent change to another field of it stays; new rows with a job become slots in
 * row order.
 */
export function applySignupForm(
  record: Pick<BoardRecord, 'heading' | 'slots' | 'claims'>,
  form: SignupForm,
  snapshot: SignupForm,
  now: number,
): { heading: string; slots: Entries<SignupSlot>; claims?: Entries<SignupClaim> } {
  const struck = new Set(form.rows.filter((r) => r.struck).map((r) => r.id));
  const slots: Entries<SignupSlot> = {};
  for (const [id, slot] of Object.entries(record.slots ?? {})) if (!struck.has(id)) slots[id] = { ...slot };
  const allClaims = record.claims ?? {};
  const claims = Object.fromEntries(Object.entries(allClaims).filter(([, c]) => !struck.has(c.slotId)));
  const before = new Map(snapshot.rows.map((r) => [r.id, r]));
  let added = 0;
  for (const row of form.rows) {
    if (row.struck) continue;
    const label = row.label.trim().slice(0, JOB_MAX);
    const when = row.when.trim().slice(0, WHEN_MAX);
    const places = clampPlaces(row.places);
    const slot = slots[row.id];
    if (!row.isNew) {
      const old = before.get(row.id);
      if (!slot || !old) continue;
      if (label !== '' && label !== old.label.trim().slice(0, JOB_MAX)) slot.label = label;
      if (when !== old.when.trim().slice(0, WHEN_MAX)) slot.when = when;
      if (places !== clampPlaces(old.places)) slot.places = places;
    } else if (label !== '') {
      slots[row.id] = { id: row.id, label, when, places, createdAt: now + added++ };
    }
  }
  const heading = form.heading === snapshot.heading ? (record.heading ?? '') : form.heading.trim();
  const patch: { heading: string; slots: Entries<SignupSlot>; claims?: Entries<SignupClaim> } = { heading, slots };
  if (Object.keys(claims).length !== Object.keys(allClaims).length) patch.claims = claims;
  return patch;
}

// Whether a name is already on a slot (seated or waiting), trimmed, letter case aside.
export function nameOnSlot(name: string, slot: SeatedSlot): boolean {
  const wanted = name.trim().toLocaleLowerCase();
  return wanted !== '' && [...slot.seated, ...slot.reserves].some((c) => c.name.trim().toLocaleLowerCase() === wanted);
}

export function newClaim(slotId: string, name: string, at: number, by: string, contactId: string | null, id: string = crypto.randomUUID()): SignupClaim {
  const claim: SignupClaim = { id, slotId, name: name.trim().slice(0, SIGNER_MAX), at, by };
  if (contactId) claim.contactId = contactId;
  return claim;
}

export function takenText(seated: readonly SeatedSlot[]): string {
  const taken = seated.reduce((n, s) => n + s.seated.length, 0);
  const places = seated.reduce((n, s) => n + s.slot.places, 0);
  return `${taken} of ${places} place${places === 1 ? '' : 's'} taken`;
}
