// The board and index schema between the page and the host. A board written through the record
// store (every kind, every sub-entry prefix, threads, a note with marks, legacy votes) and an
// index written through the card writers decode in the host's engine to the committed fixture,
// which the host's own readers (statistics) also read in the native tests; and records the host
// writes in the legacy forms read here as the schema says.
//
// PAVLET_WRITE_FIXTURES=1 writes the fixture anew instead of comparing with it.
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

import { createPinia } from 'pinia';
import { beforeAll, describe, expect, it } from 'vitest';

import { Doc, loadEngine, type Engine } from '@/engine';
import { createCard, updateCard } from '@/board/model/indexCards';
import { placeRecord } from '@/board/model/place';
import { HANDWRITING_STACK, TYPEWRITER_STACK, readIndexCard, type Stored } from '@/board/model/schema';
import { useCrdtBoard } from '@/stores/crdtBoard';

import { base64, bytesOf, host, hostTool } from './support/hostEngine';

const FIXTURE = fileURLToPath(new URL('./fixtures/board-schema.json', import.meta.url));
const T0 = 1_765_000_000_000;
const BOARD_READ = { objects: 'map', connections: 'map', zOrder: 'array', 'note:note1': 'xml' };
const INDEX_READ = { cards: 'map' };

let engine: Engine;
beforeAll(async () => {
  expect(fs.existsSync(hostTool), `the host's engine tool is missing at ${hostTool}`).toBe(true);
  engine = await loadEngine();
});

// Every kind, as the client writes it, with fixed ids and times.
function writeBoard(): Doc {
  const doc = new Doc(engine, { guid: 'office:o/board:case1', clientID: 7 });
  const store = useCrdtBoard(createPinia());
  let now = T0;
  store.bind(doc, 'case1', { now: () => now++ });
  store.createObject({ id: 'folder-case1', type: 'folder', x: 120, y: 360, width: 280, height: 190, folderId: 'case1', name: 'Harbour', color: '#c8d4c0' });
  placeRecord(store, { id: 'note1', type: 'text', x: 500, y: 40 });
  placeRecord(store, { id: 'label1', type: 'label', x: 800, y: 40, content: 'Suspects' });
  const media = (kind: string, id: string) => `/media/folders/case1/${kind}/${id}`;
  placeRecord(store, { id: 'img1', type: 'image', x: 0, y: 600, content: media('images', 'p1') });
  placeRecord(store, { id: 'vid1', type: 'video', x: 400, y: 600, content: media('videos', 'v1') });
  placeRecord(store, { id: 'map1', type: 'pinMap', x: 900, y: 600, content: media('images', 'm1') });
  placeRecord(store, { id: 'doc1', type: 'document', x: 0, y: 900, content: media('files', 'f1'), file: { fileName: 'report.pdf', mime: 'application/pdf', size: 12345 } });
  store.createObject({ id: 'poll1', type: 'poll', x: 300, y: 900, heading: 'Lunch?', options: ['soup', 'salad'], votes: [{ clientId: 'u9', selectedOptions: [1] }] });
  store.createObject({ id: 'todo1', type: 'todo', x: 600, y: 900, items: { i1: { text: 'call the harbour master', done: false, createdAt: T0 } } });
  store.createObject({ id: 'sign1', type: 'signup', x: 900, y: 900, heading: 'Watch', slots: { s1: { label: 'Night', when: 'Fri', places: 2, createdAt: T0 } } });
  store.createObject({ id: 'ev1', type: 'event', x: 0, y: 1300, heading: 'Hearing', eventType: 'meeting', date: '2025-03-14', time: '18:30', repeat: 'weekly', content: 'Room 4' });
  placeRecord(store, { id: 'link1', type: 'folderLink', x: 300, y: 1300, caseFile: { id: 'case2', name: 'Docks', color: '#dcc4c4' } });
  placeRecord(store, { id: 'card1', type: 'contactCard', x: 600, y: 1300, card: { id: 'k1', name: 'Ann', role: 'Clerk', photoPath: '/media/index/images/a1' } });

  const at = (id: string) => store.recordPatcher(id);
  at('map1').setEntry('pins', 'p1', { x: 0.25, y: 0.5, color: '#c5d4be', createdAt: T0 });
  at('poll1').setEntry('votes', 'u1', { clientId: 'u1', selectedOptions: [0] });
  at('todo1').setEntry('items', 'i2', { text: 'file the photos', done: true, checkedBy: 'Ann', createdAt: T0 + 1 });
  at('sign1').setEntry('claims', 'c1', { slotId: 's1', name: 'Bo', at: T0, by: 'u1' });
  store.updateObject('img1', { caption: 'The pier', originalWidth: 1600, originalHeight: 1200, aspectRatio: 1.25, height: 273 });
  store.createConnection({ id: 't1', sourceObjectId: 'note1', sourcePinId: 'note1-pin-top-right', targetObjectId: 'label1', targetPinId: 'label1-pin-top-left' });
  store.createConnection({ id: 't2', sourceObjectId: 'map1', sourcePinId: 'p1', targetObjectId: 'img1', targetPinId: 'img1-pin-top-right', style: 'twine' });
  store.createConnection({ id: 't3', sourceObjectId: 'poll1', sourcePinId: 'poll1-pin-top-right', targetObjectId: 'ev1', targetPinId: 'ev1-pin-top-left', style: 'dashed' });
  store.bringObjectToFront('label1');

  const note = store.getNoteFragment('note1');
  doc.transact(() => {
    const h = note.insertElement(0, 'heading');
    h.setAttribute('level', 2);
    h.insertText(0).insert(0, 'Leads');
    const run = note.insertElement(1, 'paragraph').insertText(0);
    run.insert(0, 'Ask the ferry crew ');
    run.insert(19, 'today', { bold: true, italic: true });
    run.insert(24, ' (log)', { link: { href: 'https://example.org/log', target: '_blank', rel: null, class: null, title: null } });
    const list = note.insertElement(2, 'bulletList');
    list.insertElement(0, 'listItem').insertElement(0, 'paragraph').insertText(0).insert(0, 'tides ✓');
  });
  return doc;
}

function writeIndex(): Doc {
  const doc = new Doc(engine, { guid: 'office:o/index', clientID: 8 });
  const id = createCard(
    doc,
    { name: '  Ann Example  ', role: 'Clerk', org: 'Harbour Office', note: 'x'.repeat(130), lines: { l1: { kind: 'phone', value: '555 0100', createdAt: T0 } } },
    T0,
  )!;
  updateCard(doc, id, { dept: ' Records ', lines: { l1: { kind: 'phone', value: '555 0100', createdAt: T0 }, l2: { kind: 'email', value: 'ann@example.org', createdAt: T0 + 1 } } }, T0 + 5);
  // The card's id is random: the fixture keeps it under a fixed name.
  return doc;
}

interface Fixture {
  // The update as hexadecimal text, for the native tests.
  board: { roots: Record<string, unknown>; updateHex: string };
  index: { cards: unknown[] };
}

describe('the schema as the host reads it', () => {
  it('a board written by the store and an index written by the card writers decode to the committed fixture', () => {
    const board = host({ read: BOARD_READ, update: base64(writeBoard().encodeStateAsUpdate()) });
    const index = host({ read: INDEX_READ, update: base64(writeIndex().encodeStateAsUpdate()) });
    const cards = Object.values(index.roots.cards as Record<string, unknown>);
    const fresh: Fixture = { board: { roots: board.roots, updateHex: Buffer.from(board.update, 'base64').toString('hex') }, index: { cards } };
    if (process.env.PAVLET_WRITE_FIXTURES === '1') fs.writeFileSync(FIXTURE, `${JSON.stringify(fresh, null, 2)}\n`);
    const committed = JSON.parse(fs.readFileSync(FIXTURE, 'utf8')) as Fixture;
    expect(fresh.board.roots).toEqual(committed.board.roots);
    expect(fresh.index).toEqual(committed.index);
    // The committed update (what the native tests read) holds the same board.
    expect(host({ read: BOARD_READ, update: Buffer.from(committed.board.updateHex, 'hex').toString('base64') }).roots).toEqual(committed.board.roots);
  });

  it('reads here a board the host wrote in the legacy forms as the schema says', () => {
    const set = (at: string[], key: string, value: unknown) => ({ op: 'mapSet', at, key, value });
    const record = (id: string, fields: Record<string, unknown>) => [
      { op: 'mapSetMap', at: ['objects'], key: id },
      ...Object.entries(fields).map(([k, v]) => set(['objects', id], k, v)),
    ];
    const answer = host({
      client: 22,
      read: BOARD_READ,
      edits: [
        [
          ...record('st', { type: 'sticky', x: 40, y: 60, width: 333, height: 111 }),
          ...record('tx', { type: 'text', fontSize: 14, fontFamily: "'Prestige 12 Pitch', 'Nimbus Mono PS', 'Courier New', monospace" }),
          ...record('lb', { type: 'label', fontSize: 14, fontFamily: 'Inter, system-ui, sans-serif' }),
          ...record('ev', { type: 'event', eventType: 'work', date: '2025-02-30', time: '9:30', repeat: 'daily' }),
          ...record('ev2', { type: 'event', eventType: 'open', date: '0042-01-01', time: '07:05' }),
          ...record('pl', { type: 'poll', options: ['a', 'b', 7], votes: { x: { clientId: 'u1', selectedOptions: [1, 1, 5] } }, 'vote:u2': { clientId: 'zz', selectedOptions: [0] } }),
          ...record('pl2', { type: 'poll', options: ['a', 'b'], votes: [{ clientId: 'u1', selectedOptions: [1] }], 'vote:u1': null }),
          ...record('im', { type: 'image', content: '/media/folders/c/images/x' }),
          ...record('dc', { type: 'document', width: 500, size: -3, filePath: '/media/folders/c/files/f', content: '' }),
          ...record('sg', { type: 'signup', 'slot:s1': { id: 's1', label: 'Night', places: 30 }, 'slot:s2': { id: 's2', label: 'Day', places: '3' }, 'claim:c1': { id: 'c1', slotId: 'gone', name: 'Bo' } }),
          ...record('pm', { type: 'pinMap', 'pin:p1': { id: 'p1', x: 1.2, y: 0 }, 'pin:p2': { id: 'p2', x: 0.5, y: 0.5 } }),
          ...record('td', { type: 'todo', 'item:i1': { id: 'i1', text: 'a', done: 'yes' } }),
          set(['objects'], 'plain', { type: 'label' }),
          { op: 'mapSetMap', at: ['connections'], key: 'th' },
          set(['connections', 'th'], 'style', 'purple'),
          { op: 'arrayInsert', at: ['zOrder'], index: 0, values: ['tx', 'lb', 'tx'] },
        ],
      ],
    });
    const doc = new Doc(engine, { clientID: 9 });
    expect(doc.applyUpdate(bytesOf(answer.update))).toEqual({ ok: true });
    const store = useCrdtBoard(createPinia());
    store.bind(doc, 'c');
    const r = (id: string) => store.objectsById.get(id) as unknown as Stored;
    expect(store.objectsById.has('plain')).toBe(false);
    expect(r('st')).toMatchObject({ type: 'text', x: 40, y: 60, width: 333, height: 111, fontSize: 19 });
    expect(r('tx')).toMatchObject({ fontSize: 19, fontFamily: HANDWRITING_STACK });
    expect(r('lb')).toMatchObject({ fontSize: 14, fontFamily: TYPEWRITER_STACK });
    expect(r('ev')).toMatchObject({ eventType: 'workshop', date: '', time: '', repeat: 'none' });
    expect(r('ev2')).toMatchObject({ eventType: 'deadline', date: '', time: '07:05' });
    expect(r('pl')).toMatchObject({ options: ['a', 'b'], votes: { u1: { clientId: 'u1', selectedOptions: [1] }, u2: { clientId: 'u2', selectedOptions: [0] } } });
    expect(r('pl2').votes).toEqual({});
    expect(r('im')).toMatchObject({ filePath: '/media/folders/c/images/x', content: '/media/folders/c/images/x' });
    expect(r('dc')).toMatchObject({ width: 224, height: 164, size: 0, content: '/media/folders/c/files/f' });
    expect(r('sg')).toMatchObject({ slots: { s1: { places: 24 }, s2: { places: 1 } }, claims: {} });
    expect(Object.keys(r('pm').pins as object)).toEqual(['p2']);
    expect(r('pm').pins).toMatchObject({ p2: { color: '#c8d4c0', createdAt: 0 } });
    expect(r('td').items).toMatchObject({ i1: { done: false } });
    expect(store.connectionsById.get('th')).toMatchObject({ style: 'red', sourceObjectId: '' });
    expect(store.orderedObjects.slice(0, 3).map((o) => o.id)).toEqual(['pm', 'lb', 'tx']);
    // Reading rewrote nothing: the host reads back what it wrote.
    expect(host({ read: BOARD_READ, update: base64(doc.encodeStateAsUpdate()) }).roots).toEqual(answer.roots);
  });

  it('reads here an index card the host wrote', () => {
    const answer = host({
      client: 23,
      read: INDEX_READ,
      edits: [
        [
          { op: 'mapSetMap', at: ['cards'], key: 'k' },
          { op: 'mapSet', at: ['cards', 'k'], key: 'name', value: 'Ann' },
          { op: 'mapSet', at: ['cards', 'k'], key: 'line:l1', value: { id: 'l1', kind: 'fax', value: '1' } },
          { op: 'mapSet', at: ['cards', 'k'], key: 'line:l2', value: { id: 'l2', kind: 'email' } },
          { op: 'mapSet', at: ['cards', 'k'], key: 'createdAt', value: 5 },
        ],
      ],
    });
    const stored = (answer.roots.cards as Record<string, Stored>).k!;
    expect(readIndexCard('k', stored, T0)).toMatchObject({ name: 'Ann', role: '', createdAt: 5, updatedAt: T0, lines: { l1: { kind: 'other', value: '1', createdAt: 0 } } });
  });
});
