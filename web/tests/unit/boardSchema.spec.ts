// Reading boards and the index as stored: defaults, legacy forms, normalisers, sub-entries,
// votes, the stacking order, the registry and the pins. Pure functions over stored values.
import { describe, expect, it } from 'vitest';

import { nearestSide, pinPoint, recordCenter, rotationJitter, sidePinPoint } from '@/board/model/pins';
import {
  addTipOf,
  hasSinglePin,
  isFlatKind,
  kindPins,
  kindTallies,
  patchRecord,
  readRecord,
  recordKinds,
  seedRecord,
  spawnableKinds,
} from '@/board/model/registry';
import {
  clampPlaces,
  diffEntries,
  HANDWRITING_STACK,
  mergeVotes,
  normalizeEventType,
  normalizeLineKind,
  normalizeRepeat,
  normalizeThreadStyle,
  readConnection,
  readEntries,
  readIndexCard,
  readMapPin,
  readSignupSlot,
  RECORD_KINDS,
  seedEntries,
  stackRecords,
  TYPEWRITER_STACK,
  voteEntries,
  type BoardRecord,
} from '@/board/model/schema';
import { formatDate, isValidTime, parseDate } from '@/lib/dates';

const NOW = 1_765_000_000_000;
const read = (stored: Record<string, unknown>, id = 'r1') => readRecord(id, stored, NOW);

describe('readRecord', () => {
  it('reads an unknown type as a text note with its stored place and the note defaults', () => {
    const r = read({ type: 'sticky', x: 40, y: 60, width: 333, height: 111, fontSize: 'big' });
    expect(r).toMatchObject({ type: 'text', x: 40, y: 60, width: 333, height: 111, fontSize: 19, fontFamily: HANDWRITING_STACK });
    expect(r).toMatchObject({ textColor: '#1f2937', frameStyle: 'sticky', autoResize: true, heading: undefined });
  });

  it('reads missing or mistyped common keys as their defaults, times as the time of reading', () => {
    const r = read({ type: 'label', x: 'left', y: null, rotation: NaN, scaleX: '2', content: 7 });
    expect(r).toMatchObject({ x: 0, y: 0, width: 320, height: 80, content: '', rotation: 0, scaleX: 1, scaleY: 1, zIndex: 0 });
    expect(r.createdAt).toEqual(new Date(NOW));
    expect(read({ updatedAt: 1.5e12 + 0.25 }).updatedAt.getTime()).toBe(1.5e12);
  });

  it.each([
    ['document', { width: 500, height: 20 }, 224, 164],
    ['contactCard', { width: 10, height: 900 }, 150, 176],
    ['image', { width: 500, height: 20 }, 500, 20],
    ['pinMap', {}, 768, 576],
  ])('a %s stored at %j reads %d by %d', (type, size, width, height) => {
    expect(read({ type, ...size })).toMatchObject({ width, height });
  });

  it.each([
    // kind, stored, field, read
    ['text', { fontSize: 14 }, 'fontSize', 19],
    ['text', { fontSize: 15 }, 'fontSize', 15],
    ['label', { fontSize: 14 }, 'fontSize', 14],
    ['label', { fontFamily: 'Inter, system-ui, sans-serif' }, 'fontFamily', TYPEWRITER_STACK],
    ['text', { fontFamily: "'Prestige 12 Pitch', 'Nimbus Mono PS', 'Courier New', monospace" }, 'fontFamily', HANDWRITING_STACK],
    ['text', { fontFamily: 'Georgia, serif' }, 'fontFamily', 'Georgia, serif'],
    ['text', { frameStyle: 'screen' }, 'frameStyle', 'sticky'],
    ['image', { frameStyle: 'evidence' }, 'frameStyle', 'evidence'],
    ['video', { frameStyle: 'polaroid' }, 'frameStyle', 'screen'],
    ['event', { eventType: 'work' }, 'eventType', 'workshop'],
    ['event', { eventType: 'open' }, 'eventType', 'deadline'],
    ['event', { eventType: 'party' }, 'eventType', 'gathering'],
    ['event', { date: '2025-02-30' }, 'date', ''],
    ['event', { date: '2025-2-3' }, 'date', ''],
    ['event', { date: '2024-02-29' }, 'date', '2024-02-29'],
    ['event', { date: '0099-01-01' }, 'date', ''],
    ['event', { time: '24:00' }, 'time', ''],
    ['event', { time: '9:30' }, 'time', ''],
    ['event', { time: '23:59' }, 'time', '23:59'],
    ['event', { repeat: 'daily' }, 'repeat', 'none'],
    ['document', { size: -5 }, 'size', 0],
    ['poll', { options: ['a', 3, null, 'b'] }, 'options', ['a', 'b']],
    ['poll', {}, 'heading', 'New Poll'],
    ['todo', {}, 'heading', 'To-Do'],
    ['folderLink', {}, 'color', '#c8d4c0'],
    ['video', {}, 'volume', 1],
  ])('a %s stored with %j reads %s as %j', (type, stored, field, expected) => {
    expect((read({ type, ...stored }) as unknown as Record<string, unknown>)[field]).toEqual(expected);
  });

  it('takes a missing file path from the content, and an empty content from the file path', () => {
    expect(read({ type: 'image', content: '/media/folders/a/images/x' })).toMatchObject({ filePath: '/media/folders/a/images/x' });
    expect(read({ type: 'image', content: '', filePath: '/media/folders/a/images/y' })).toMatchObject({ content: '/media/folders/a/images/y' });
    expect(read({ type: 'document', filePath: '/f' })).toMatchObject({ content: '/f', filePath: '/f' });
    expect(read({ type: 'label', filePath: '/f' }).content).toBe('');
  });

  it('reads sub-entries by id and leaves out those the entry rules refuse', () => {
    const r = read({
      type: 'signup',
      'slot:s1': { id: 's1', label: 'Bake', places: 2.5 },
      'slot:s2': null,
      'slot:': { label: 'no id' },
      'claim:c1': { slotId: 's1', name: '  Ann ', at: 5 },
      'claim:c2': { slotId: 's2', name: 'Bob' },
      'claim:c3': { slotId: 's1', name: '   ' },
    });
    expect(r.slots).toEqual({ s1: { id: 's1', label: 'Bake', when: '', places: 3, createdAt: 0 } });
    expect(r.claims).toEqual({ c1: { id: 'c1', slotId: 's1', name: 'Ann', at: 5, by: '' } });
  });
});

describe('entry readers', () => {
  it.each([
    [{ x: 1.2, y: 0.5 }, null],
    [{ x: 1, y: 0 }, { id: 'p', x: 1, y: 0, color: '#c8d4c0', createdAt: 0 }],
    [{ x: '0.5', y: 0.5 }, null],
    ['pin', null],
  ])('a pin stored as %j reads %j', (stored, expected) => {
    expect(readMapPin('p', stored)).toEqual(expected);
  });

  it.each([
    [0, 1],
    [30, 24],
    [2.5, 3],
    [1.4999, 1],
    ['3', 1],
    [Infinity, 1],
    [-7, 1],
  ])('places %j read %d', (places, expected) => {
    expect(clampPlaces(places)).toBe(expected);
    expect(readSignupSlot('s', { label: 'x', places })?.places).toBe(expected);
  });

  it('reads a to-do item done only when stored true, its ticker only while done', () => {
    const r = read({
      type: 'todo',
      'item:a': { text: 'milk', done: 'yes', checkedBy: 'Ann' },
      'item:b': { text: 'eggs', done: true, checkedBy: 'Ann', createdAt: 3 },
      'item:c': { text: 'flour', done: true, checkedBy: '' },
      'item:d': { done: true },
    });
    expect(r.items).toEqual({
      a: { id: 'a', text: 'milk', done: false, createdAt: 0 },
      b: { id: 'b', text: 'eggs', done: true, createdAt: 3, checkedBy: 'Ann' },
      c: { id: 'c', text: 'flour', done: true, createdAt: 0 },
    });
  });

  it('reads index cards with normalised contact lines', () => {
    const card = readIndexCard('k', { name: 'Ann', org: 5, 'line:l1': { kind: 'fax', value: '123' }, 'line:l2': { kind: 'email' } }, NOW);
    expect(card).toEqual({
      id: 'k',
      name: 'Ann',
      role: '',
      org: '',
      dept: '',
      note: '',
      photoPath: '',
      lines: { l1: { id: 'l1', kind: 'other', value: '123', createdAt: 0 } },
      createdAt: NOW,
      updatedAt: NOW,
    });
  });

  it('reads a thread with its defaults and a normalised style', () => {
    expect(readConnection('t', { sourceObjectId: 'a', style: 'purple', createdAt: 5 }, NOW)).toEqual({
      id: 't',
      sourceObjectId: 'a',
      targetObjectId: '',
      sourcePinId: '',
      targetPinId: '',
      style: 'red',
      createdAt: new Date(5),
      updatedAt: new Date(NOW),
    });
  });
});

describe('normalisers and dates', () => {
  it.each([
    [normalizeEventType, ['meeting', 'work', 'open', 'Meeting', undefined], ['meeting', 'workshop', 'deadline', 'gathering', 'gathering']],
    [normalizeRepeat, ['weekly', 'yearly', 'daily', null], ['weekly', 'yearly', 'none', 'none']],
    [normalizeLineKind, ['signal', 'fax', 3], ['signal', 'other', 'other']],
    [normalizeThreadStyle, ['chalk', 'dashed', 'blue', {}], ['chalk', 'dashed', 'red', 'red']],
  ] as [(v: unknown) => string, unknown[], string[]][])('%o', (fn, inputs, outputs) => {
    expect(inputs.map(fn)).toEqual(outputs);
  });

  it('reads real calendar days only and writes years padded to four digits', () => {
    expect(parseDate('2024-02-29')).toEqual({ year: 2024, month: 1, day: 29 });
    expect(['2023-02-29', '2024-13-01', '2024-00-10', '0000-01-01', '0050-06-15', ' 2024-01-01', 20240101].map(parseDate)).toEqual(
      Array(7).fill(null),
    );
    expect(parseDate('0100-03-01')).toEqual({ year: 100, month: 2, day: 1 });
    const d = new Date(2024, 0, 5);
    d.setFullYear(812);
    expect(formatDate(d)).toBe('0812-01-05');
    expect(['00:00', '23:59', '24:00', '12:60', '9:30', '09:30 '].map(isValidTime)).toEqual([true, true, false, false, false, false]);
  });
});

describe('votes', () => {
  const poll = { type: 'poll', options: ['soup', 'salad'] };

  it.each([
    ['a legacy array vote, repeats and out-of-range indexes dropped', { votes: [{ clientId: 'u1', selectedOptions: [1, 1, 5] }] }, { u1: [1] }],
    ['a legacy object of votes', { votes: { a: { clientId: 'u1', selectedOptions: [0] }, b: { clientId: '', selectedOptions: [0] } } }, { u1: [0] }],
    ['a legacy vote withdrawn by null', { votes: [{ clientId: 'u1', selectedOptions: [1] }], 'vote:u1': null }, {}],
    [
      'a current vote beside a legacy one, its id from the key',
      { votes: [{ clientId: 'u1', selectedOptions: [1] }], 'vote:u2': { clientId: 'zz', selectedOptions: [0] } },
      { u1: [1], u2: [0] },
    ],
    ['a current vote replacing a legacy one', { votes: [{ clientId: 'u1', selectedOptions: [1] }], 'vote:u1': { selectedOptions: [0, 1] } }, { u1: [0, 1] }],
    ['a current vote with no valid index withdraws', { votes: [{ clientId: 'u1', selectedOptions: [1] }], 'vote:u1': { selectedOptions: [7] } }, {}],
    ['fractions and texts are no indexes', { 'vote:u1': { selectedOptions: [0.5, '1', 1] } }, { u1: [1] }],
    ['a new poll stores an empty object', { votes: {} }, {}],
  ])('%s', (_, stored, expected) => {
    const votes = mergeVotes({ ...poll, ...stored }, 2);
    expect(Object.fromEntries(Object.entries(votes).map(([id, v]) => [id, v.selectedOptions]))).toEqual(expected);
    for (const [id, v] of Object.entries(votes)) expect(v.clientId).toBe(id);
  });
});

describe('writing sub-entries', () => {
  const items = { a: { id: 'a', text: 'milk', done: false, createdAt: 1 }, b: { id: 'b', text: 'eggs', done: true, createdAt: 2, checkedBy: 'Ann' } };

  it.each([
    ['nothing changed', items, []],
    ['one entry changed, written whole', { ...items, a: { ...items.a, done: true } }, [['item:a', { ...items.a, done: true }]]],
    ['one entry removed', { a: items.a }, [['item:b', null]]],
    ['one entry added, its id set from the key', { ...items, c: { text: 'flour', done: false, createdAt: 3 } }, [['item:c', { id: 'c', text: 'flour', done: false, createdAt: 3 }]]],
    ['an entry JSON cannot carry is left out', { ...items, c: { text: 'x', createdAt: NaN } }, []],
    ['an undefined field is not stored', { ...items, a: { ...items.a, checkedBy: undefined } }, []],
  ])('%s', (_, next, writes) => {
    expect(diffEntries('item:', items, next)).toEqual(writes);
  });

  it('compares votes by their indexes and stores them under the voter', () => {
    const old = { u1: { clientId: 'u1', selectedOptions: [0, 1] } };
    expect(diffEntries('vote:', old, { u1: { clientId: 'u1', selectedOptions: [0, 1] } }, voteEntries)).toEqual([]);
    expect(diffEntries('vote:', old, { u1: { clientId: 'x', selectedOptions: [1, 0] } }, voteEntries)).toEqual([
      ['vote:u1', { clientId: 'u1', selectedOptions: [1, 0] }],
    ]);
    expect(diffEntries('vote:', old, { u2: { selectedOptions: [0] } }, voteEntries)).toEqual([['vote:u1', null]]);
  });

  it('seeds entries under their prefix and reads them back', () => {
    const writes = seedEntries('pin:', { p1: { x: 0.5, y: 0.25, color: '#c5d4be', createdAt: 9 } });
    expect(writes).toEqual([['pin:p1', { x: 0.5, y: 0.25, color: '#c5d4be', createdAt: 9, id: 'p1' }]]);
    expect(readEntries(Object.fromEntries(writes), 'pin:', readMapPin)).toEqual({ p1: { id: 'p1', x: 0.5, y: 0.25, color: '#c5d4be', createdAt: 9 } });
  });
});

describe('the stacking order', () => {
  const rec = (id: string, type: string, zIndex = 0) => ({ id, type, zIndex });
  const ids = (list: { id: string }[]) => list.map((r) => r.id);

  it.each([
    ['by zIndex when zOrder is empty, pin maps first whatever their zIndex', [rec('a', 'text', 2), rec('b', 'text', 0), rec('m', 'pinMap', 5), rec('c', 'text', 1)], [], ['m', 'b', 'c', 'a']],
    ['equal zIndex keeps reading order', [rec('a', 'text', 1), rec('b', 'label', 1)], [], ['a', 'b']],
    ['by zOrder, deleted ids skipped, missing records last, pin maps first', [rec('a', 'text'), rec('b', 'text'), rec('m', 'pinMap'), rec('c', 'text')], ['c', 'gone', 'm', 'a'], ['m', 'c', 'a', 'b']],
    ['an id twice is drawn once at its last place', [rec('a', 'text'), rec('b', 'text'), rec('c', 'text')], ['a', 'b', 'c', 'a'], ['b', 'c', 'a']],
  ])('%s', (_, records, zOrder, expected) => {
    expect(ids(stackRecords(records, zOrder, isFlatKind))).toEqual(expected);
  });
});

describe('the registry', () => {
  it('holds the thirteen kinds in registry order with their table values', () => {
    expect(Object.keys(recordKinds)).toEqual([...RECORD_KINDS]);
    const row = (k: keyof typeof recordKinds) => {
      const s = recordKinds[k];
      return [s.label, s.icon, s.flat, s.rigid, s.spawnable, s.pick ?? '', addTipOf(k), kindTallies[k]?.join('/') ?? '', `${s.box.width}x${s.box.height}`, s.fixedSize];
    };
    expect(RECORD_KINDS.map(row)).toEqual([
      ['text note', 'note', false, false, true, '', 'Add text note', 'note/notes', '200x150', false],
      ['label', 'label', false, false, true, '', 'Add label', 'label/labels', '320x80', false],
      ['image', 'image', false, false, true, 'image', 'Add image', 'photo/photos', '300x200', false],
      ['video', 'video', false, true, true, 'video', 'Add video', 'clip/clips', '400x225', false],
      ['folder', 'folder', false, true, false, '', 'Add folder', '', '280x190', false],
      ['pin map', 'pinMap', true, true, true, 'image', 'Add pin map', 'map/maps', '768x576', false],
      ['document', 'document', false, false, true, 'document', 'Add document', 'document/documents', '224x164', true],
      ['poll', 'poll', false, false, true, '', 'Add poll', 'poll/polls', '260x200', false],
      ['to-do list', 'todo', false, false, true, '', 'Add to-do list', 'list/lists', '260x220', false],
      ['sign-up sheet', 'signup', false, true, true, '', 'Add sign-up sheet', 'sign-up sheet/sign-up sheets', '320x152', false],
      ['event', 'event', false, false, true, '', 'Add event', 'notice/notices', '300x280', false],
      ['board link', 'folderLink', false, true, true, 'folder', 'Link another board', 'linked file/linked files', '240x160', false],
      ['contact card', 'contactCard', false, true, true, 'contact', 'Place a contact card', 'person/people', '150x176', true],
    ]);
    expect(spawnableKinds).not.toContain('folder');
    expect(RECORD_KINDS.filter(hasSinglePin)).toEqual(['folder', 'signup', 'folderLink', 'contactCard']);
  });

  it('seeds a new record with every common key and the kind fields, storing what the creator gives', () => {
    const writes = seedRecord({ type: 'poll', x: 10, heading: '  Lunch? ', votes: undefined, options: [NaN] }, NOW);
    expect(writes.map(([k]) => k)).toEqual(
      ['type', 'x', 'y', 'width', 'height', 'content', 'rotation', 'scaleX', 'scaleY', 'zIndex', 'createdAt', 'updatedAt', 'heading', 'options', 'mode', 'votes'],
    );
    expect(Object.fromEntries(writes)).toMatchObject({ x: 10, y: 0, width: 260, createdAt: NOW, heading: '  Lunch? ', options: [], mode: 'single', votes: {} });
    const media = Object.fromEntries(seedRecord({ type: 'image', content: '/media/folders/a/images/x', x: Infinity }, NOW));
    expect(media).toMatchObject({ x: 0, filePath: '/media/folders/a/images/x', originalWidth: 0, frameStyle: 'polaroid' });
    expect(media).not.toHaveProperty('caption');
  });

  it.each([
    ['a poll with votes patched with options and heading writes the heading', { type: 'poll', options: ['a'], 'vote:u': { selectedOptions: [0] } }, { options: ['a', 'b'], heading: 'Q', mode: 'multi' }, ['heading', 'updatedAt']],
    ['a poll without votes takes new options', { type: 'poll', options: ['a'] }, { options: ['a', 'b'] }, ['options', 'updatedAt']],
    ['a document keeps its file', { type: 'document', fileName: 'a.pdf' }, { fileName: 'b.pdf', size: 3, filePath: '/x' }, []],
    ['type, id and times are never patched', { type: 'text' }, { type: 'label', id: 'z', createdAt: new Date(1), updatedAt: 5 }, []],
    ['keys of another kind are not written', { type: 'label' }, { heading: 'x', frameStyle: 'card' }, []],
    ['current values write nothing', { type: 'label', x: 5, content: 'hi' }, { x: 5, content: 'hi', fontSize: 26 }, []],
    ['values JSON cannot carry write nothing', { type: 'label' }, { x: NaN, y: Infinity, width: undefined, content: () => 1 }, []],
    ['a date is written as milliseconds', { type: 'text' }, { x: new Date(7) }, ['x', 'updatedAt']],
  ] as [string, Record<string, unknown>, Record<string, unknown>, string[]][])('%s', (_, stored, changes, keys) => {
    const writes = patchRecord(read(stored), changes, NOW + 1);
    expect(writes.map(([k]) => k)).toEqual(keys);
    if (keys.includes('x')) expect(writes[0]![1]).toBe(7);
    if (keys.length > 0) expect(writes.at(-1)).toEqual(['updatedAt', NOW + 1]);
  });
});

describe('pins', () => {
  const record = (over: Partial<BoardRecord>): BoardRecord => ({ ...read({ type: 'label' }), ...over });

  it('puts side pins by the kind layout, scaled in x, fixed in y, with the container offset', () => {
    const note = record({ type: 'text', x: 100, y: 50, width: 200, height: 150, scaleX: 2 });
    expect(kindPins.text.containerXOffset).toBe(-12);
    // local x = -12 + 0.08 * (400 + 24)
    expect(sidePinPoint(note, 'left').x).toBeCloseTo(100 - 12 + 0.08 * 424);
    expect(sidePinPoint(note, 'left').y).toBe(62);
    expect(sidePinPoint(record({ type: 'label', width: 300 }), 'right')).toEqual({ x: 264, y: 12 });
  });

  it('turns pins with the record about its top-left corner; the centre stays unrotated', () => {
    const r = record({ type: 'label', x: 10, y: 20, width: 100, height: 40, rotation: 90 });
    const p = sidePinPoint(r, 'left');
    expect(p.x).toBeCloseTo(10 - 12);
    expect(p.y).toBeCloseTo(20 + 12);
    expect(recordCenter(r)).toEqual({ x: 60, y: 40 });
  });

  it('finds map pins by id and side pins by their ending', () => {
    const map = record({ type: 'pinMap', x: 0, y: 0, width: 200, height: 100, pins: { p: { id: 'p', x: 0.5, y: 0.5, color: '', createdAt: 0 } } });
    expect(pinPoint(map, 'p')).toEqual({ x: 100, y: 50 });
    expect(pinPoint(map, 'gone')).toBeNull();
    expect(pinPoint(map, 'x-pin-top-left')).toBeNull();
    expect(pinPoint(record({ width: 100 }), 'r1-pin-top-right')).toEqual({ x: 88, y: 12 });
  });

  it('chooses the nearer side, the left one on a tie', () => {
    const r = record({ type: 'label', x: 0, y: 0, width: 100 });
    expect(nearestSide(r, { x: -50, y: 0 })).toBe('left');
    expect(nearestSide(r, { x: 500, y: 0 })).toBe('right');
    expect(nearestSide(r, { x: 50, y: 300 })).toBe('left');
  });

  it('tilts by at most 1.5 degrees in two decimals, the same for one id', () => {
    const tilts = Array.from({ length: 200 }, (_, i) => rotationJitter(`id-${i}`));
    expect(tilts.every((t) => Math.abs(t) <= 1.5 && Math.abs(Math.round(t * 100) - t * 100) < 1e-9)).toBe(true);
    expect(new Set(tilts).size).toBeGreaterThan(50);
    // fnv1a32("abc") = 440920331; 331 / 999 * 2 - 1 = -0.3373..., times 1.5
    expect(rotationJitter('abc')).toBe(-0.51);
  });
});
