// The page's engine against the host's: a board written through the TypeScript API is read by
// the host's engine (support/hostEngine), edits the host makes are read here, and presence
// updates go both ways. Without the native tool these tests fail.
import fs from 'node:fs';

import { beforeAll, describe, expect, it } from 'vitest';

import { Doc, Presence, loadEngine, type Engine, type SharedMap, type XmlElement, type XmlText } from '@/engine';

import { base64, bytesOf, host, hostTool as tool } from './support/hostEngine';

const READ = { objects: 'map', connections: 'map', zOrder: 'array', 'note:r1': 'xml', title: 'text' };

let engine: Engine;
beforeAll(async () => {
  expect(fs.existsSync(tool), `the host's engine tool is missing at ${tool}: build it (cmake --build build --target crdt_crosscheck)`).toBe(true);
  engine = await loadEngine();
});

// A board with every value kind, nesting, threads, a stacking order and a note with marks.
function writeBoard(doc: Doc): void {
  const store = {};
  doc.transact(() => {
    const r = doc.getMap('objects').setMap('r1');
    r.set('type', 'poll');
    r.set('x', -12.75);
    r.set('width', 260);
    r.set('heading', 'Lunch? é😀');
    r.set('done', true);
    r.set('none', null);
    r.set('options', ['soup', 'salad', 3, false, null, { nested: [1, [2]] }]);
    r.set('vote:u1', { clientId: 'u1', selectedOptions: [0, 1] });
    r.set('createdAt', 1733400000123);
    r.setMap('style').set('tint', '#c8d4c0');
    const list = r.setArray('list');
    list.push(['a', 1]);
    list.insertMap(1).set('k', { deep: true });
    const t = doc.getMap('connections').setMap('t1');
    t.set('sourceObjectId', 'r1');
    t.set('targetObjectId', 'r2');
    t.set('style', 'twine');
    doc.getArray('zOrder').push(['r1', 'r2']);
    doc.getText('title').insert(0, 'Board ✓');
  }, store);
  const note = doc.getXmlFragment('note:r1');
  doc.transact(() => {
    const h = note.insertElement(0, 'heading');
    h.setAttribute('level', 2);
    h.insertText(0).insert(0, 'Plan');
    const p = note.insertElement(1, 'paragraph');
    const run = p.insertText(0);
    run.insert(0, 'buy milk and bread');
    run.format(4, 4, { bold: true });
    run.format(9, 3, { italic: true, bold: true });
    run.insert(18, ' here', { link: { href: '/media/x', target: '_blank' } });
    run.insertEmbed(23, { image: 'p.png' }, {});
    const list = note.insertElement(2, 'orderedList');
    list.setAttribute('start', 3);
    list.insertElement(0, 'listItem').insertElement(0, 'paragraph').insertText(0).insert(0, 'ünïcode 😀');
  });
  // A later edit inside a record and a deletion, as a board goes on.
  (doc.getMap('objects').get('r1') as SharedMap).set('x', 40);
  doc.getArray('zOrder').delete(1);
}

function viewOf(doc: Doc) {
  const note = doc.getXmlFragment('note:r1');
  return {
    objects: doc.getMap('objects').toJSON(),
    connections: doc.getMap('connections').toJSON(),
    zOrder: doc.getArray('zOrder').toJSON(),
    'note:r1': { text: note.toString(), tree: note.readTree() },
    title: doc.getText('title').toString(),
  };
}

describe('the page and the host read the same documents', () => {
  it('a board written through the TypeScript API reads the same natively', () => {
    const doc = new Doc(engine, { clientID: 11 });
    writeBoard(doc);
    const answer = host({ read: READ, update: base64(doc.encodeStateAsUpdate()) });
    expect(answer.roots).toEqual(viewOf(doc));
  });

  it('edits the host makes read the same here, merged with the page\'s own', () => {
    const doc = new Doc(engine, { clientID: 11 });
    writeBoard(doc);
    const answer = host({
      client: 22,
      read: READ,
      update: base64(doc.encodeStateAsUpdate()),
      edits: [
        [
          { op: 'mapSetMap', at: ['objects'], key: 'r2' },
          { op: 'mapSet', at: ['objects', 'r2'], key: 'type', value: 'label' },
          { op: 'mapSet', at: ['objects', 'r2'], key: 'content', value: 'from the host ✓' },
          { op: 'arrayInsert', at: ['zOrder'], index: 1, values: ['r2'] },
          { op: 'mapDelete', at: ['connections'], key: 't1' },
        ],
        [
          // Offsets in UTF-8 bytes, as the host counts: after "ünïcode " (10 bytes).
          { op: 'textInsert', at: ['note:r1', 2, 0, 0, 0], index: 10, text: 'big ', attributes: { bold: true } },
          { op: 'textFormat', at: ['note:r1', 1, 0], index: 0, length: 3, attributes: { underline: true } },
          { op: 'xmlInsertElement', at: ['note:r1'], index: 3, tag: 'paragraph' },
          { op: 'xmlSetAttribute', at: ['note:r1', 0], name: 'level', value: 3 },
          { op: 'mapSet', at: ['objects', 'r1', 'list', 1], key: 'k', value: 'host' },
        ],
      ],
    });
    // Meanwhile the page edits too; both sides end in the same state.
    (doc.getMap('objects').get('r1') as SharedMap).set('width', 300);
    const result = doc.applyUpdate(bytesOf(answer.update), 'host');
    expect(result).toEqual({ ok: true });
    const view = viewOf(doc);
    expect(view.objects).toMatchObject({ r2: { type: 'label', content: 'from the host ✓' }, r1: { width: 300, list: ['a', { k: 'host' }, 1] } });
    expect(view.connections).toEqual({});
    expect(view.zOrder).toEqual(['r1', 'r2']);
    expect(view['note:r1'].text).toBe(
      '<heading level="3">Plan</heading>' +
        '<paragraph><underline>buy</underline> <bold>milk</bold> <bold><italic>and</italic></bold> bread' +
        '<link href="/media/x" target="_blank"> here</link>{image: p.png}</paragraph>' +
        '<orderedList start="3"><listItem><paragraph>ünïcode <bold>big </bold>😀</paragraph></listItem></orderedList>' +
        '<paragraph></paragraph>',
    );
    // And the host reads the merged document as the page does.
    expect(host({ read: READ, update: base64(doc.encodeStateAsUpdate()) }).roots).toEqual(view);
  });
});

describe('presence between the page and the host', () => {
  it('an update the page encodes is taken by the host, and one the host encodes by the page', () => {
    const page = new Presence(new Doc(engine, { clientID: 31 }), { timers: null });
    page.setLocalState({ user: { id: 'u1', name: 'Ana ✓', color: '#aa0000' }, pointer: { x: 1.5, y: -2 }, cursor: null });
    const hostUser = { user: { id: 'h', name: 'Host', color: '#00aa00' } };
    const answer = host({ presence: { own: 40, apply: [base64(page.encode([31]))], set: hostUser, encode: [31, 40] } });
    expect(answer.presence!.states).toEqual({ '31': page.getLocalState(), '40': hostUser });
    expect(answer.presence!.clocks).toEqual({ '31': page.getMeta(31)!.clock, '40': 0 });
    expect(page.apply(bytesOf(answer.presence!.encoded))).toEqual({ ok: true });
    expect(page.getStates().get(40)).toEqual(hostUser);
    expect(page.getMeta(40)!.clock).toBe(0);
  });

  it('a removal of the page\'s state by the host is answered by the page announcing itself again', () => {
    const page = new Presence(new Doc(engine, { clientID: 31 }), { timers: null });
    page.setLocalState({ a: 1 });
    const first = base64(page.encode([31]));
    // The host drops the page (its connection ended) and tells the others so.
    const removal = host({ presence: { own: 40, apply: [first], remove: [31], encode: [31] } }).presence!.encoded;
    const sent: number[][] = [];
    page.on('update', (change) => sent.push(change.updated));
    expect(page.apply(bytesOf(removal))).toEqual({ ok: true });
    expect(page.getLocalState()).toEqual({ a: 1 });
    expect(sent).toEqual([[31]]);
    const again = base64(page.encode([31]));
    const back = host({ presence: { own: 40, apply: [first, removal, again], encode: [31] } }).presence!;
    expect(back.states).toEqual({ '31': { a: 1 } });
    expect(back.clocks['31']).toBe(page.getMeta(31)!.clock);
  });
  it('XML text marks round-trip: a note the host wrote keeps its runs here', () => {
    const answer = host({
      read: { 'note:n': 'xml' },
      edits: [[
        { op: 'xmlInsertElement', at: ['note:n'], index: 0, tag: 'paragraph' },
        { op: 'xmlInsertText', at: ['note:n', 0], index: 0 },
        { op: 'textInsert', at: ['note:n', 0, 0], index: 0, text: 'plain bold', attributes: {} },
        { op: 'textFormat', at: ['note:n', 0, 0], index: 6, length: 4, attributes: { bold: true } },
      ]],
    });
    const doc = new Doc(engine);
    doc.applyUpdate(bytesOf(answer.update));
    const run = (doc.getXmlFragment('note:n').get(0) as XmlElement).get(0) as XmlText;
    expect(run.toDelta()).toEqual([{ insert: 'plain ' }, { insert: 'bold', attributes: { bold: true } }]);
  });
});
