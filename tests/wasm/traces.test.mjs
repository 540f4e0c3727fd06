// Recorded editing traces replayed through the WebAssembly build, as the browser's editor would
// drive it: positions in UTF-16 units, one transaction per recorded transaction, an update
// observer on the document and a second document that takes every update. Both must end with
// exactly the recorded text. The traces sit next to the repository (../shared/data/
// editing-traces) or where PAVLET_TRACES_DIR says; without them the test is skipped (exit 77), and
// fails under CI=true.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

import {loadEngine, runner} from './engine.mjs';

const dir = process.env.PAVLET_TRACES_DIR ||
    path.join(process.env.PAVLET_SOURCE_DIR || '.', '..', 'shared', 'data', 'editing-traces');
if (!fs.existsSync(dir)) {
  // Under CI a skip would hide that the check never ran.
  if (process.env.CI === 'true') {
    console.log(`no editing traces at ${dir} (CI=true)`);
    process.exit(1);
  }
  console.log(`no editing traces at ${dir}: skipped`);
  process.exit(77);
}

const api = await loadEngine(process.argv[2]);
const {engine} = api;
const {check, finish} = runner();

// Code point positions to UTF-16 units: the identity unless the text holds characters above
// U+FFFF, whose widths are then followed.
function toUtf16(trace) {
  const astral = /[\u{10000}-\u{10FFFF}]/u;
  if (!trace.txns.some((t) => t.patches.some((p) => astral.test(p[2])))) return trace.txns;
  let widths = [];  // per code point of the current text
  const unitsBefore = (cp) => widths.slice(0, cp).reduce((a, w) => a + w, 0);
  return trace.txns.map((t) => ({
    patches: t.patches.map(([pos, del, text]) => {
      const from = unitsBefore(pos);
      const to = unitsBefore(pos + del);
      const added = [...text].map((c) => c.length);
      widths = [...widths.slice(0, pos), ...added, ...widths.slice(pos + del)];
      return [from, to - from, text];
    }),
  }));
}

function replay(name) {
  const trace = JSON.parse(zlib.gunzipSync(fs.readFileSync(path.join(dir, `${name}.json.gz`))));
  const txns = toUtf16(trace);
  const doc = api.handle(engine._crdt_doc_new(1, 1, 0, 0, 0));
  const follower = api.handle(engine._crdt_doc_new(2, 1, 0, 0, 0));
  let updates = 0;
  const onUpdate = api.callback((bytes) => {
    updates++;
    api.withBytes(bytes, (p, n) => api.ok(engine._crdt_doc_apply_update(follower, p, n, NaN)));
  });
  api.handle(engine._crdt_doc_observe_update(doc, onUpdate));
  const text = api.withBytes('text', (p, n) => api.handle(engine._crdt_root(doc, p, n, 2)));
  const started = Date.now();
  if (trace.startContent) {
    api.withBytes(trace.startContent, (p, n) =>
      api.ok(engine._crdt_text_insert(doc, text, 0, p, n, 0, 0)));
  }
  for (const txn of txns) {
    api.ok(engine._crdt_transact_begin(doc, NaN));
    for (const [pos, del, inserted] of txn.patches) {
      if (del > 0) api.ok(engine._crdt_text_delete(doc, text, pos, del));
      if (inserted.length > 0) {
        api.withBytes(inserted, (p, n) => api.ok(engine._crdt_text_insert(doc, text, pos, p, n, 0, 0)));
      }
    }
    api.ok(engine._crdt_transact_commit(doc));
  }
  const elapsed = Date.now() - started;
  const final = api.outText((o, l) => engine._crdt_text_to_string(doc, text, o, l));
  const followerText = api.withBytes('text', (p, n) => engine._crdt_root(follower, p, n, 2));
  const copied = api.outText((o, l) => engine._crdt_text_to_string(follower, followerText, o, l));
  console.log(`${name}: ${txns.length} transactions, ${updates} updates, ${elapsed} ms`);
  assert.equal(final, trace.endContent);
  assert.equal(copied, trace.endContent);
  api.ok(engine._crdt_doc_destroy(doc));
  api.ok(engine._crdt_doc_destroy(follower));
}

for (const name of ['sveltecomponent', 'rustcode', 'automerge-paper']) check(name, () => replay(name));
finish();
