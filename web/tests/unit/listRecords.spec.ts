// The rules of polls, to-do lists and sign-up sheets, and the case-file card's summary of its
// board: pure functions over read records.
import { describe, expect, it } from 'vitest';

import { boardSummary, lastTouched, threadsText } from '@/board/model/caseFileCard';
import {
  applySignupForm,
  canPost,
  copyForm,
  doneText,
  nameOnSlot,
  newItem,
  newRow,
  orderedItems,
  pollTally,
  seatClaims,
  shareText,
  signupForm,
  startingOptions,
  takenText,
  toggledItem,
  toggleOption,
  viewForOptions,
  voteButton,
} from '@/board/model/listRecords';
import { readRecord } from '@/board/model/registry';
import type { BoardRecord, RecordKind, SignupClaim, SignupSlot } from '@/board/model/schema';

describe('polls', () => {
  it('counts each option by the votes that include it, its share rounded of all votes', () => {
    const votes = {
      u1: { clientId: 'u1', selectedOptions: [0] },
      u2: { clientId: 'u2', selectedOptions: [0, 1] },
      u3: { clientId: 'u3', selectedOptions: [2] },
    };
    const t = pollTally(['A', 'B', 'C', 'D'], votes);
    expect(t.counts.map((c, i) => shareText(c, t.shares[i]!))).toEqual(['2 (67%)', '1 (33%)', '1 (33%)', '0 (0%)']);
    expect(t.total).toBe(3);
    expect(pollTally(['A', 'B'], {})).toEqual({ counts: [0, 0], shares: [0, 0], total: 0 });
  });

  it('reads stored votes against the options it has: an index past them is not counted', () => {
    const record = readRecord('p', { type: 'poll', options: ['Yes', 'No'], 'vote:u1': { selectedOptions: [1, 5] }, 'vote:u2': { selectedOptions: [7] } });
    expect(pollTally(record.options!, record.votes!)).toEqual({ counts: [0, 1], shares: [0, 100], total: 1 });
  });

  it.each<['single' | 'multi', number[], number, number[]]>([
    ['single', [1], 2, [2]],
    ['single', [], 0, [0]],
    ['multi', [1], 2, [1, 2]],
    ['multi', [1, 2], 2, [1]],
    ['multi', [], 0, [0]],
  ])('a %s poll with %j selected, clicked on %d, selects %j', (mode, selection, index, after) => {
    expect(toggleOption(mode, selection, index)).toEqual(after);
  });

  it.each<[number[], number[] | null, string | null]>([
    [[0], null, 'Vote'],
    [[], null, null],
    [[1], [0], 'Update Vote'],
    [[1, 0], [0, 1], 'See Results'],
    [[], [0], 'See Results'],
  ])('with %j selected and the vote %j the button reads %j', (selection, mine, button) => {
    expect(voteButton(selection, mine)).toBe(button);
  });

  it('starts with the options that are not blank, as typed, and needs two of them', () => {
    expect(startingOptions(['Yes', '  ', 'No '])).toEqual(['Yes', 'No ']);
    expect(startingOptions(['Yes', ''])).toBeNull();
  });

  it.each([
    ['editing', 1, 'editing'],
    ['editing', 2, 'voting'],
    ['voting', 1, 'editing'],
    ['voting', 3, 'voting'],
    ['results', 0, 'results'],
    ['results', 2, 'results'],
  ] as const)('from %s with %d options the view becomes %s', (view, n, next) => {
    expect(viewForOptions(view, n)).toBe(next);
  });
});

describe('to-do lists', () => {
  it('lists items by creation then id, adds trimmed items, and counts what is done', () => {
    const items = {
      b: { id: 'b', text: 'B', done: true, createdAt: 2 },
      a: { id: 'a', text: 'A', done: false, createdAt: 2 },
      c: { id: 'c', text: 'C', done: false, createdAt: 1 },
    };
    expect(orderedItems(items).map((i) => i.id)).toEqual(['c', 'a', 'b']);
    expect(doneText(orderedItems(items))).toBe('1 of 3 done');
    expect(newItem('  Paint  ', 5, 'n')).toEqual({ id: 'n', text: 'Paint', done: false, createdAt: 5 });
    expect(newItem('   ', 5)).toBeNull();
  });

  it.each([
    ['ticked by a named participant carries the name', false, 'Ada', { done: true, checkedBy: 'Ada' }],
    ['ticked without a name of their own carries none', false, null, { done: true }],
    ['unticked loses the name', true, 'Bea', { done: false }],
  ])('an item %s', (_what, done, checker, after) => {
    const item = done ? { id: 'i', text: 'T', done: true, createdAt: 1, checkedBy: 'Ada' } : { id: 'i', text: 'T', done: false, createdAt: 1 };
    expect(toggledItem(item, checker)).toEqual({ id: 'i', text: 'T', createdAt: 1, ...after });
  });
});

describe('sign-up sheets', () => {
  const slot = (id: string, places: number, createdAt = 1, label = id): SignupSlot => ({ id, label, when: '', places, createdAt });
  const claim = (id: string, slotId: string, at: number, name = id): SignupClaim => ({ id, slotId, name, at, by: '' });

  it('seats the earliest claims of a slot and keeps the rest as reserves', () => {
    const [seated] = seatClaims({ s: slot('s', 2) }, { c5: claim('c5', 's', 5), c3: claim('c3', 's', 3), c9: claim('c9', 's', 9) });
    expect(seated!.seated.map((c) => c.at)).toEqual([3, 5]);
    expect(seated!.reserves.map((c) => c.at)).toEqual([9]);
    expect(seated!.open).toBe(0);
    // two claims at the same moment: the lower id is seated
    const [tie] = seatClaims({ s: slot('s', 1) }, { b: claim('b', 's', 4), a: claim('a', 's', 4) });
    expect([tie!.seated[0]!.id, tie!.reserves[0]!.id]).toEqual(['a', 'b']);
    const rows = seatClaims({ late: slot('late', 3, 9), early: slot('early', 1, 2) }, { x: claim('x', 'late', 1) });
    expect(rows.map((r) => [r.slot.id, r.open])).toEqual([
      ['early', 1],
      ['late', 2],
    ]);
    expect(takenText(rows)).toBe('1 of 4 places taken');
    expect(takenText(seatClaims({ s: slot('s', 1) }, {}))).toBe('0 of 1 place taken');
  });

  it('knows a name on a slot, letter case and spaces aside', () => {
    const [s] = seatClaims({ s: slot('s', 1) }, { a: claim('a', 's', 1, 'Alex'), b: claim('b', 's', 2, 'Bo') });
    expect(['alex', ' BO ', 'Al', ''].map((n) => nameOnSlot(n, s!))).toEqual([true, true, false, false]);
  });

  function sheet(slots: SignupSlot[], claims: SignupClaim[], heading = 'Fair'): BoardRecord {
    return {
      ...readRecord('sheet', { type: 'signup' }),
      heading,
      slots: Object.fromEntries(slots.map((s) => [s.id, s])),
      claims: Object.fromEntries(claims.map((c) => [c.id, c])),
    };
  }

  it('posts a form as one patch: struck slots go with their claims, existing slots take only what changed, new rows follow in order', () => {
    const record = sheet([slot('tea', 2, 1, 'Tea tent'), slot('gate', 1, 2, 'Gate'), slot('bar', 3, 3, 'Bar')], [claim('c1', 'gate', 1), claim('c2', 'gate', 2), claim('c3', 'tea', 3)]);
    const snapshot = signupForm(record);
    const form = copyForm(snapshot);
    const [tea, gate, bar] = form.rows as [typeof form.rows[0], typeof form.rows[0], typeof form.rows[0]];
    tea.label = '   '; // an emptied job keeps the old one
    tea.places = 30;
    gate.struck = true;
    bar.when = '  10:00 to 12:00, after the speeches ';
    form.rows.push({ ...newRow('n1'), label: ' Litter pick ', places: 0 }, { ...newRow('n2'), label: '' }, { ...newRow('n3'), label: 'Stalls' });
    // meanwhile someone renamed the bar; this form did not touch the job
    record.slots!.bar!.label = 'Bar and grill';
    const patch = applySignupForm(record, form, snapshot, 100);
    expect(patch.heading).toBe('Fair');
    expect(patch.slots).toEqual({
      tea: { id: 'tea', label: 'Tea tent', when: '', places: 24, createdAt: 1 },
      bar: { id: 'bar', label: 'Bar and grill', when: '10:00 to 12:00, after th', places: 3, createdAt: 3 },
      n1: { id: 'n1', label: 'Litter pick', when: '', places: 1, createdAt: 100 },
      n3: { id: 'n3', label: 'Stalls', when: '', places: 1, createdAt: 101 },
    });
    expect(Object.keys(patch.claims!)).toEqual(['c3']);

    // nothing struck: no claims in the patch; a changed heading is trimmed
    const again = copyForm(snapshot);
    again.heading = '  Summer fair ';
    expect(applySignupForm(record, again, snapshot, 100)).toEqual({ heading: 'Summer fair', slots: record.slots });
  });

  it('opens the form of an empty sheet with one new row, and posts only with a slot left', () => {
    const empty = signupForm(sheet([], [], ''), 'r1');
    expect(empty).toEqual({ heading: '', rows: [{ id: 'r1', label: '', when: '', places: 1, struck: false, isNew: true }] });
    expect(canPost(empty)).toBe(false);
    empty.rows[0]!.label = 'Job';
    expect(canPost(empty)).toBe(true);
    const full = signupForm(sheet([slot('a', 1), slot('b', 1)], []));
    for (const r of full.rows) r.struck = true;
    expect(canPost(full)).toBe(false);
    full.rows.push(newRow());
    expect(canPost(full)).toBe(false);
  });
});

describe("the case-file card's summary", () => {
  const records = (kinds: RecordKind[]) => kinds.map((type, i) => ({ type, updatedAt: new Date(1000 + i) }));

  it.each<[RecordKind[], string]>([
    [['text', 'poll', 'text', 'folder', 'text'], '3 notes · 1 poll'],
    [['contactCard', 'image', 'event', 'todo', 'todo', 'label'], '1 label · 1 photo · 2 lists · 1 notice · 1 person'],
    [['folder'], 'empty folder'],
    [[], 'empty folder'],
    [['folderLink', 'folderLink', 'signup'], '1 sign-up sheet · 2 linked files'],
  ])('%j reads %j', (kinds, text) => {
    expect(boardSummary(records(kinds))).toBe(text);
  });

  it('says its threads and when the board was last touched, its own card aside', () => {
    expect([threadsText(1), threadsText(0), threadsText(4)]).toEqual(['1 thread', '0 threads', '4 threads']);
    expect(lastTouched([...records(['text', 'poll']), { type: 'folder', updatedAt: new Date(9999) }])).toEqual(new Date(1001));
    expect(lastTouched(records(['folder']))).toBeNull();
  });
});
