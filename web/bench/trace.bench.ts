// The page's engine measured (npm run bench in web/; not a test). The same work for every
// contender, one recorded editing trace (automerge-paper, from ../shared/data/editing-traces or
// PAVLET_TRACES_DIR):
//   replay  one transaction per recorded transaction, each one's update exported as bytes;
//   check   the final text equals the trace's end;
//   save    the whole document as bytes;
//   load    a new replica from those bytes (median of 5);
//   merge   a second replica that takes every transaction's update in turn.
// Each JavaScript contender does the work twice in one process and the second run counts (the
// first compiles: V8 tiers JavaScript and WebAssembly up as they run); the first run's replay
// time is shown as "cold".
// Contenders: the engine through this client's TypeScript API, the engine natively
// (build/bench/text_trace, the same work in C++, run from here), and two independent CRDT
// libraries from npm for comparison (json-joy's JSON CRDT string, loro-crdt's text).
// Then: the module's sizes and its load time in node, and the undo of a step that deleted 1,000
// records. Prints a table and one JSON line.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

import { Model } from 'json-joy/lib/json-crdt/index.js';
import { Patch } from 'json-joy/lib/json-crdt-patch/index.js';
import { LoroDoc } from 'loro-crdt';

import { Doc, UndoManager, createEngine, type Engine } from '../src/engine/index.ts';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const traces = process.env.PAVLET_TRACES_DIR ?? path.resolve(repo, '../shared/data/editing-traces');
const traceName = process.env.PAVLET_TRACE ?? 'automerge-paper';

interface Trace {
  startContent: string;
  endContent: string;
  txns: { patches: [number, number, string][] }[];
}

const trace = JSON.parse(zlib.gunzipSync(fs.readFileSync(path.join(traces, `${traceName}.json.gz`))).toString()) as Trace;

// Positions in code points (the trace's) to UTF-16 units: the identity unless a text holds
// characters above U+FFFF.
function utf16Txns(t: Trace): Trace['txns'] {
  const astral = /[\u{10000}-\u{10FFFF}]/u;
  if (!astral.test(t.endContent) && !t.txns.some((x) => x.patches.some((p) => astral.test(p[2])))) return t.txns;
  let widths: number[] = [];
  const unitsBefore = (cp: number) => widths.slice(0, cp).reduce((a, w) => a + w, 0);
  return t.txns.map((x) => ({
    patches: x.patches.map(([pos, del, text]) => {
      const from = unitsBefore(pos);
      const to = unitsBefore(pos + del);
      widths = [...widths.slice(0, pos), ...[...text].map((c) => c.length), ...widths.slice(pos + del)];
      return [from, to - from, text] as [number, number, string];
    }),
  }));
}
const txns16 = utf16Txns(trace);

interface Result {
  name: string;
  replay_ms: number;
  replay_cold_ms?: number;
  ok: boolean;
  update_bytes: number;
  doc_bytes: number;
  load_ms: number;
  merge_ms: number | null;
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)]!;
}

function timed<T>(fn: () => T): [T, number] {
  const start = performance.now();
  const value = fn();
  return [value, performance.now() - start];
}

function ours(engine: Engine): Result {
  const doc = new Doc(engine, { clientID: 1 });
  const updates: Uint8Array[] = [];
  let updateBytes = 0;
  doc.onUpdate((u) => {
    updates.push(u);
    updateBytes += u.length;
  });
  const text = doc.getText('text');
  const [, replay] = timed(() => {
    if (trace.startContent) text.insert(0, trace.startContent);
    for (const txn of txns16) {
      doc.transact(() => {
        for (const [pos, del, ins] of txn.patches) {
          if (del > 0) text.delete(pos, del);
          if (ins.length > 0) text.insert(pos, ins);
        }
      });
    }
  });
  const ok = text.toString() === trace.endContent;
  const saved = doc.encodeStateAsUpdate();
  const loads = [0, 1, 2, 3, 4].map(() => {
    const copy = new Doc(engine, { clientID: 2 });
    const [, ms] = timed(() => copy.applyUpdate(saved));
    const same = copy.getText('text').toString() === trace.endContent;
    copy.destroy();
    if (!same) throw new Error('our loaded copy differs');
    return ms;
  });
  const receiver = new Doc(engine, { clientID: 3 });
  const [, merge] = timed(() => {
    for (const u of updates) receiver.applyUpdate(u);
  });
  const merged = receiver.getText('text').toString() === trace.endContent;
  receiver.destroy();
  doc.destroy();
  return { name: 'engine (TypeScript API, wasm)', replay_ms: replay, ok: ok && merged, update_bytes: updateBytes, doc_bytes: saved.length, load_ms: median(loads), merge_ms: merge };
}

function native(): Result | string {
  const binary = process.env.PAVLET_TEXT_TRACE ?? path.join(repo, 'build/bench/text_trace');
  if (!fs.existsSync(binary)) return `no ${binary}: cmake --build build --target text_trace`;
  const out = JSON.parse(execFileSync(binary, [path.join(traces, `${traceName}.json.gz`), '--utf16'], { encoding: 'utf8' })) as {
    ok: boolean;
    replay_ms: number;
    update_bytes: number;
    doc_bytes: number;
    load_ms: number;
  };
  return { name: 'engine (native C++)', replay_ms: out.replay_ms, ok: out.ok, update_bytes: out.update_bytes, doc_bytes: out.doc_bytes, load_ms: out.load_ms, merge_ms: null };
}

function jsonJoy(): Result {
  const model = Model.create(undefined, 100000);
  model.api.set('');
  const patches: Uint8Array[] = [model.api.flush().toBinary()];
  let updateBytes = patches[0]!.length;
  const str = model.api.str([]);
  const [, replay] = timed(() => {
    if (trace.startContent) str.ins(0, trace.startContent);
    for (const txn of txns16) {
      for (const [pos, del, ins] of txn.patches) {
        if (del > 0) str.del(pos, del);
        if (ins.length > 0) str.ins(pos, ins);
      }
      const bytes = model.api.flush().toBinary();
      patches.push(bytes);
      updateBytes += bytes.length;
    }
  });
  const ok = model.view() === trace.endContent;
  const saved = model.toBinary();
  const loads = [0, 1, 2, 3, 4].map(() => {
    const [copy, ms] = timed(() => Model.fromBinary(saved));
    if (copy.view() !== trace.endContent) throw new Error('json-joy: the loaded copy differs');
    return ms;
  });
  const receiver = Model.create(undefined, 200000);
  const [, merge] = timed(() => {
    for (const p of patches) receiver.applyPatch(Patch.fromBinary(p));
  });
  return { name: 'json-joy (JSON CRDT str)', replay_ms: replay, ok: ok && receiver.view() === trace.endContent, update_bytes: updateBytes, doc_bytes: saved.length, load_ms: median(loads), merge_ms: merge };
}

function loro(): Result {
  const doc = new LoroDoc();
  doc.setPeerId(1n);
  const text = doc.getText('text');
  const updates: Uint8Array[] = [];
  let updateBytes = 0;
  doc.subscribeLocalUpdates((u) => {
    updates.push(u);
    updateBytes += u.length;
  });
  const [, replay] = timed(() => {
    if (trace.startContent) text.insert(0, trace.startContent);
    // Loro counts Unicode code points, as the trace does.
    for (const txn of trace.txns) {
      for (const [pos, del, ins] of txn.patches) {
        if (del > 0) text.delete(pos, del);
        if (ins.length > 0) text.insert(pos, ins);
      }
      doc.commit();
    }
  });
  const ok = text.toString() === trace.endContent;
  const saved = doc.export({ mode: 'snapshot' });
  const loads = [0, 1, 2, 3, 4].map(() => {
    const [copy, ms] = timed(() => LoroDoc.fromSnapshot(saved));
    if (copy.getText('text').toString() !== trace.endContent) throw new Error('loro: the loaded copy differs');
    return ms;
  });
  const receiver = new LoroDoc();
  receiver.setPeerId(2n);
  const [, merge] = timed(() => {
    for (const u of updates) receiver.import(u);
  });
  return { name: 'loro-crdt (text)', replay_ms: replay, ok: ok && receiver.getText('text').toString() === trace.endContent, update_bytes: updateBytes, doc_bytes: saved.length, load_ms: median(loads), merge_ms: merge };
}

async function moduleFacts() {
  const dir = path.join(here, '../src/engine/wasm');
  const wasm = fs.readFileSync(path.join(dir, 'pavlet-crdt.wasm'));
  const glue = fs.readFileSync(path.join(dir, 'pavlet-crdt.mjs'));
  const loads: number[] = [];
  for (let i = 0; i < 10; i++) {
    const start = performance.now();
    await createEngine();
    loads.push(performance.now() - start);
  }
  return {
    wasm_bytes: wasm.length,
    wasm_gzip_bytes: zlib.gzipSync(wasm, { level: 9 }).length,
    glue_bytes: glue.length,
    glue_gzip_bytes: zlib.gzipSync(glue, { level: 9 }).length,
    node_load_ms_median: median(loads),
  };
}

// Undo of one step that deleted 1,000 records (each a map of ten keys), median of 5.
function undoThousand(engine: Engine): number {
  const store = {};
  const times: number[] = [];
  for (let round = 0; round < 5; round++) {
    const doc = new Doc(engine, { clientID: 1 });
    const objects = doc.getMap('objects');
    const zOrder = doc.getArray('zOrder');
    const undo = new UndoManager([objects, zOrder, doc.getMap('connections')], { trackedOrigins: [store] });
    doc.transact(() => {
      for (let i = 0; i < 1000; i++) {
        const r = objects.setMap(`r${i}`);
        for (const [k, v] of Object.entries({ type: 'label', x: i, y: i * 2, width: 320, height: 80, content: `record ${i}`, rotation: 0, scaleX: 1, scaleY: 1, zIndex: i })) {
          r.set(k, v);
        }
        zOrder.push([`r${i}`]);
      }
    });
    doc.transact(() => {
      for (let i = 0; i < 1000; i++) objects.delete(`r${i}`);
      zOrder.delete(0, 1000);
    }, store);
    const [changed, ms] = timed(() => undo.undo());
    if (!changed || objects.size !== 1000 || zOrder.length !== 1000) throw new Error('the undo did not bring the records back');
    times.push(ms);
    undo.destroy();
    doc.destroy();
  }
  return median(times);
}

function twice(run: () => Result): Result {
  const cold = run();
  const warm = run();
  return { ...warm, ok: cold.ok && warm.ok, replay_cold_ms: cold.replay_ms };
}

const engine = await createEngine();
const results: (Result | string)[] = [twice(() => ours(engine)), native(), twice(jsonJoy), twice(loro)];
const facts = await moduleFacts();
const undoMs = undoThousand(engine);

const rows = results.filter((r): r is Result => typeof r !== 'string');
const fmt = (x: number | null) => (x === null ? '-' : x.toFixed(1));
console.log(`trace ${traceName}: ${trace.txns.length} transactions, ${trace.endContent.length} characters`);
console.log(['contender', 'ok', 'replay ms', '(cold)', 'updates B', 'doc B', 'load ms', 'merge ms'].join('\t'));
for (const r of rows) {
  console.log([r.name, r.ok, fmt(r.replay_ms), fmt(r.replay_cold_ms ?? null), r.update_bytes, r.doc_bytes, fmt(r.load_ms), fmt(r.merge_ms)].join('\t'));
}
for (const r of results) if (typeof r === 'string') console.log(`skipped: ${r}`);
const ts = rows[0]!;
const nat = rows.find((r) => r.name.includes('native'));
if (nat) console.log(`TypeScript API / native replay: ${(ts.replay_ms / nat.replay_ms).toFixed(2)}x (target <= 3x)`);
console.log(`module: wasm ${facts.wasm_bytes} B (${facts.wasm_gzip_bytes} B gzip), glue ${facts.glue_bytes} B (${facts.glue_gzip_bytes} B gzip), load in node ${fmt(facts.node_load_ms_median)} ms (median of 10)`);
console.log(`undo of a step that deleted 1,000 records: ${fmt(undoMs)} ms (median of 5)`);
console.log(JSON.stringify({ trace: traceName, results: rows, module: facts, undo_1000_records_ms: undoMs }));
if (rows.some((r) => !r.ok)) process.exit(1);
