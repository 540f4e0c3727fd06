// The editing interface of the WebAssembly build (crdt/wasm/editing.h): documents, transactions
// with origins, every shared type, events as JSON, reading from inside an observer, and the
// failures a caller can cause.
import assert from 'node:assert/strict';

import {loadEngine, runner} from './engine.mjs';

const api = await loadEngine(process.argv[2]);
const {engine} = api;
const {check, finish} = runner();

const UTF16 = 1;
const newDoc = (client, unit = UTF16) => api.handle(engine._crdt_doc_new(client, unit, 0, 0, 0));
const root = (doc, name, kind) =>
  api.withBytes(name, (p, n) => api.handle(engine._crdt_root(doc, p, n, kind)));
const KIND = {Array: 0, Map: 1, Text: 2, XmlElement: 3, XmlFragment: 4, XmlText: 6};

const mapSet = (doc, map, key, value) =>
  api.withAll([key, JSON.stringify(value)], (k, kn, v, vn) =>
    api.ok(engine._crdt_map_set(doc, map, k, kn, v, vn)));
const mapSetType = (doc, map, key, kind, tag = '') =>
  api.withAll([key, tag], (k, kn, t, tn) =>
    api.handle(engine._crdt_map_set_type(doc, map, k, kn, kind, t, tn)));
const mapGet = (doc, map, key) =>
  api.withBytes(key, (k, kn) => api.outJson((o, l) => engine._crdt_map_get(doc, map, k, kn, o, l)));
const toJson = (doc, type) => api.outText((o, l) => engine._crdt_type_to_json(doc, type, o, l));
const textInsert = (doc, text, index, chunk, attributes) =>
  api.withAll([chunk, attributes === undefined ? null : JSON.stringify(attributes)],
              (c, cn, a, an) => engine._crdt_text_insert(doc, text, index, c, cn, a, an));
const textFormat = (doc, text, index, len, attributes) =>
  api.withBytes(JSON.stringify(attributes), (a, an) =>
    engine._crdt_text_format(doc, text, index, len, a, an));
const textDelta = (doc, text) => api.outJson((o, l) => engine._crdt_text_to_delta(doc, text, o, l));
const textString = (doc, text) => api.outText((o, l) => engine._crdt_text_to_string(doc, text, o, l));
const stateVector = (doc) => api.out((o, l) => engine._crdt_doc_state_vector(doc, o, l));
const updateSince = (doc, sv) =>
  api.withBytes(sv, (p, n) => api.out((o, l) => engine._crdt_doc_encode_update_since(doc, p, n, o, l)));
const apply = (doc, update, origin = NaN) =>
  api.withBytes(update, (p, n) => api.ok(engine._crdt_doc_apply_update(doc, p, n, origin)));
const sync = (a, b) => {
  const toB = updateSince(a, stateVector(b));
  const toA = updateSince(b, stateVector(a));
  apply(b, toB);
  apply(a, toA);
};
const observe = (doc, type, deep) => {
  const calls = [];
  const id = api.callback((bytes) => calls.push(JSON.parse(api.decode(bytes))));
  api.handle(engine._crdt_observe(doc, type, deep ? 1 : 0, id));
  return calls;
};

check('maps hold plain values and nested types, and say what changed', () => {
  const doc = newDoc(11);
  const objects = root(doc, 'objects', KIND.Map);
  const calls = observe(doc, objects, true);
  api.ok(engine._crdt_transact_begin(doc, 42));
  const record = mapSetType(doc, objects, 'r1', KIND.Map);
  mapSet(doc, record, 'type', 'text');
  mapSet(doc, record, 'pos', {x: 1, y: [2, 3]});
  api.ok(engine._crdt_transact_commit(doc));
  assert.deepEqual(mapGet(doc, objects, 'r1'), {t: 'Map', h: record});
  assert.deepEqual(mapGet(doc, record, 'pos'), {v: {x: 1, y: [2, 3]}});
  assert.equal(mapGet(doc, record, 'nothing'), null);
  assert.deepEqual(JSON.parse(toJson(doc, objects)), {r1: {type: 'text', pos: {x: 1, y: [2, 3]}}});
  assert.deepEqual(calls, [{origin: 42, local: true,
                            events: [{target: objects, path: [], keys: {r1: {action: 'add'}}}]}]);

  mapSet(doc, record, 'type', 'label');
  api.withBytes('pos', (k, kn) => api.ok(engine._crdt_map_delete(doc, record, k, kn)));
  assert.deepEqual(calls[1].events[0].keys, {type: {action: 'update', oldValue: {v: 'text'}}});
  assert.deepEqual(calls[2], {
    origin: null, local: true,
    events: [{target: record, path: ['r1'], keys: {pos: {action: 'delete', oldValue: {v: {x: 1, y: [2, 3]}}}}}],
  });
  assert.equal(engine._crdt_map_size(doc, record), 1);
  assert.equal(api.withBytes('type', (k, kn) => engine._crdt_map_has(doc, record, k, kn)), 1);
  assert.deepEqual(api.outJson((o, l) => engine._crdt_map_entries(doc, record, o, l)),
                   [['type', {v: 'label'}]]);
});

check('arrays insert, push, delete and hold nested types', () => {
  const doc = newDoc(12);
  const order = root(doc, 'zOrder', KIND.Array);
  const calls = observe(doc, order, false);
  api.withBytes(JSON.stringify(['a', 'b', 'c']), (p, n) => api.ok(engine._crdt_array_push(doc, order, p, n)));
  api.withBytes(JSON.stringify([1, 2]), (p, n) => api.ok(engine._crdt_array_insert(doc, order, 1, p, n)));
  api.ok(engine._crdt_array_delete(doc, order, 3, 1));
  const nested = api.withBytes('', (t, tn) => api.handle(engine._crdt_array_insert_type(doc, order, 0, KIND.Text, t, tn)));
  assert.equal(textInsert(doc, nested, 0, 'hi'), 0);
  assert.deepEqual(JSON.parse(toJson(doc, order)), ['hi', 'a', 1, 2, 'c']);
  assert.equal(engine._crdt_array_length(doc, order), 5);
  assert.deepEqual(api.outJson((o, l) => engine._crdt_array_get(doc, order, 2, o, l)), {v: 1});
  assert.deepEqual(api.outJson((o, l) => engine._crdt_array_values(doc, order, o, l))[0], {t: 'Text', h: nested});
  assert.deepEqual(calls.map((c) => c.events[0].delta), [
    [{insert: [{v: 'a'}, {v: 'b'}, {v: 'c'}]}],
    [{retain: 1}, {insert: [{v: 1}, {v: 2}]}],
    [{retain: 3}, {delete: 1}],
    [{insert: [{t: 'Text', h: nested}]}],
  ]);
  assert.equal(engine._crdt_array_delete(doc, order, 4, 2), 1);
  assert.equal(api.error(), 'the range of 2 from 4 reaches beyond the length 5');
});

check('texts count UTF-16 units, format, embed and apply deltas', () => {
  const doc = newDoc(13);
  const text = root(doc, 'text', KIND.Text);
  const calls = observe(doc, text, false);
  assert.equal(textInsert(doc, text, 0, 'Grüße 😀 bye'), 0);
  assert.equal(engine._crdt_text_length(doc, text), 12);  // the face counts two units
  assert.equal(textInsert(doc, text, 7, 'x'), 1);
  assert.equal(api.error(), 'index 7 falls inside a character');
  assert.equal(textFormat(doc, text, 0, 5, {bold: true}), 0);
  assert.equal(textInsert(doc, text, 8, '!', {}), 0);  // after the face, no attributes
  api.withAll([JSON.stringify({src: 'a.png'}), null], (v, vn, a, an) =>
    api.ok(engine._crdt_text_insert_embed(doc, text, 0, v, vn, a, an)));
  assert.deepEqual(textDelta(doc, text), [
    {insert: {v: {src: 'a.png'}}},
    {insert: 'Grüße', attributes: {bold: true}},
    {insert: ' 😀! bye'},
  ]);
  assert.deepEqual(calls[1].events[0].delta, [{retain: 5, attributes: {bold: true}}]);
  api.withBytes(JSON.stringify([{retain: 1}, {retain: 5, attributes: {bold: null, italic: true}},
                                {delete: 3}, {insert: '-', attributes: {}}]),
                (p, n) => api.ok(engine._crdt_text_apply_delta(doc, text, p, n)));
  assert.equal(textString(doc, text), 'Grüße-! bye');
  assert.deepEqual(calls.at(-1).events[0].delta, [
    {retain: 1}, {retain: 5, attributes: {bold: null, italic: true}}, {delete: 3}, {insert: '-'},
  ]);
  // A delta that reaches into the middle of a character or beyond the end is refused whole: its
  // first steps are not applied either, and no event tells of a change.
  assert.equal(textInsert(doc, text, 12, '😀'), 0);
  const before = textDelta(doc, text);
  const heard = calls.length;
  for (const [delta, error] of [
    [[{insert: 'x'}, {retain: 3, attributes: {bold: true}}, {delete: 100}],
     'the range of 100 from 3 reaches beyond the length 14'],
    [[{delete: 1}, {insert: 'x'}, {retain: 11}, {delete: 1}], 'index 13 falls inside a character'],
  ]) {
    assert.equal(api.withBytes(JSON.stringify(delta),
                               (p, n) => engine._crdt_text_apply_delta(doc, text, p, n)), 1);
    assert.equal(api.error(), error);
    assert.deepEqual(textDelta(doc, text), before);
  }
  assert.equal(calls.length, heard);
});

check('a note body of XML elements and texts', () => {
  const doc = newDoc(14);
  const note = root(doc, 'note:n1', KIND.XmlFragment);
  const calls = observe(doc, note, true);
  api.ok(engine._crdt_transact_begin(doc, 7));
  const heading = api.withBytes('heading', (t, tn) => api.handle(engine._crdt_xml_insert_element(doc, note, 0, t, tn)));
  api.withAll(['level', '2'], (k, kn, v, vn) => api.ok(engine._crdt_xml_set_attribute(doc, heading, k, kn, v, vn)));
  const title = api.handle(engine._crdt_xml_insert_text(doc, heading, 0));
  assert.equal(textInsert(doc, title, 0, 'Plan'), 0);
  const para = api.withBytes('paragraph', (t, tn) => api.handle(engine._crdt_xml_insert_element(doc, note, 1, t, tn)));
  const run = api.handle(engine._crdt_xml_insert_text(doc, para, 0));
  assert.equal(textInsert(doc, run, 0, 'Go now'), 0);
  assert.equal(textFormat(doc, run, 3, 3, {bold: true, link: {href: '/b'}}), 0);
  api.ok(engine._crdt_transact_commit(doc));
  assert.equal(api.outText((o, l) => engine._crdt_xml_to_string(doc, note, o, l)),
               '<heading level="2">Plan</heading><paragraph>Go <bold><link href="/b">now</link></bold></paragraph>');
  assert.deepEqual(api.outJson((o, l) => engine._crdt_xml_children(doc, note, o, l)),
                   [{t: 'XmlElement', h: heading, tag: 'heading'}, {t: 'XmlElement', h: para, tag: 'paragraph'}]);
  assert.deepEqual(api.outJson((o, l) => engine._crdt_xml_attributes(doc, heading, o, l)), {level: 2});
  assert.equal(calls[0].origin, 7);

  // A later change inside the paragraph reaches the note's deep observer with its path; typed at
  // the end of the marked run, it carries the run's marks.
  assert.equal(textInsert(doc, run, 6, '!'), 0);
  assert.deepEqual(calls[1].events, [{target: run, path: [1, 0], delta: [
    {retain: 6}, {insert: '!', attributes: {bold: true, link: {href: '/b'}}}]}]);
  api.ok(engine._crdt_xml_delete(doc, note, 0, 1));
  assert.equal(engine._crdt_xml_length(doc, note), 1);
  // The deleted heading's handle no longer resolves once it is collected.
  assert.equal(engine._crdt_type_kind(doc, heading), -1);
});

check('replicas converge through state vectors and updates; remote events are not local', () => {
  const a = newDoc(21);
  const b = newDoc(22, 0);  // counts bytes: units differ, content does not
  const ta = root(a, 'text', KIND.Text);
  const tb = root(b, 'text', KIND.Text);
  const calls = observe(b, tb, false);
  assert.equal(textInsert(a, ta, 0, 'é'), 0);
  sync(a, b);
  assert.equal(textInsert(a, ta, 1, 'a'), 0);
  assert.equal(textInsert(b, tb, 2, 'b'), 0);  // after é: two bytes in b
  sync(a, b);
  assert.equal(textString(a, ta), textString(b, tb));
  assert.ok(['éab', 'éba'].includes(textString(a, ta)));
  assert.deepEqual(api.decode(stateVector(a)).length, api.decode(stateVector(b)).length);
  assert.equal(calls[0].local, false);
  assert.deepEqual(calls[0].events[0].delta, [{insert: 'é'}]);
});

check('observers may read but not change the document', () => {
  const doc = newDoc(31);
  const map = root(doc, 'm', KIND.Map);
  let seen = null;
  let refused = null;
  const id = api.callback(() => {
    seen = mapGet(doc, map, 'k');
    refused = api.withAll(['k2', '1'], (k, kn, v, vn) => engine._crdt_map_set(doc, map, k, kn, v, vn));
  });
  api.handle(engine._crdt_observe(doc, map, 0, id));
  mapSet(doc, map, 'k', 5);
  assert.deepEqual(seen, {v: 5});
  assert.equal(refused, 1);
  assert.equal(mapGet(doc, map, 'k2'), null);
  // Update observers hear the origin of the transaction.
  const origins = [];
  api.handle(engine._crdt_doc_observe_update(doc, api.callback((bytes, origin, local) => origins.push([origin, local]))));
  api.ok(engine._crdt_transact_begin(doc, 3.5));
  mapSet(doc, map, 'k', 6);
  api.ok(engine._crdt_transact_commit(doc));
  assert.deepEqual(origins, [[3.5, true]]);
});

check('failures name their cause', () => {
  const doc = newDoc(41);
  const text = root(doc, 't', KIND.Text);
  const map = root(doc, 'm', KIND.Map);
  const cases = [
    [() => engine._crdt_text_delete(doc, 99, 0, 1), 'no shared type 99'],
    [() => engine._crdt_text_delete(123456, text, 0, 1), 'no document 123456'],
    [() => engine._crdt_text_delete(doc, map, 0, 1), 'shared type 2 is a Map, not a text'],
    [() => api.withBytes('{"a":', (p, n) => engine._crdt_map_set(doc, map, p, 1, p, n)),
     'JSON parsing error: EOF while parsing a value at line 1 column 5'],
    [() => engine._crdt_transact_commit(doc), 'no transaction is open'],
    [() => api.withBytes('\x05\x01', (p, n) => engine._crdt_doc_apply_update(doc, p, n, NaN)),
     'while trying to read more data (expected: 1 bytes), an unexpected end of buffer was reached'],
  ];
  for (const [call, message] of cases) {
    assert.equal(call(), 1, message);
    assert.equal(api.error(), message);
  }
  assert.equal(engine._crdt_doc_new(2 ** 53, 1, 0, 0, 0), 0);
  assert.equal(api.error(), 'a client id is a whole number below 2^53');
});

finish();
