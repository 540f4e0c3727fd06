// The sync message functions of the WebAssembly build: the wire bytes every peer speaks, frames
// of several messages, and what a malformed frame reports.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const modulePath = process.argv[2];
const wasmPath = modulePath.replace(/\.mjs$/, '.wasm');
const {default: createEngine} = await import(pathToFileURL(path.resolve(modulePath)).href);
const engine = await createEngine({wasmBinary: fs.readFileSync(wasmPath)});

let passed = 0;
let failed = 0;
function check(name, fn) {
  try {
    fn();
    passed++;
  } catch (err) {
    failed++;
    console.error(`FAIL ${name}: ${err.message}`);
  }
}

function copyIn(bytes) {
  const ptr = engine._malloc(Math.max(bytes.length, 1));
  engine.HEAPU8.set(bytes, ptr);
  return ptr;
}

// Calls fn(...inputs as (ptr, len) pairs, &out, &out_len) and returns {status, out}. Heap views
// are read only after the call: an allocation inside it may have replaced them.
function call(fn, ...inputs) {
  const ptrs = inputs.map(copyIn);
  const outs = engine._malloc(8);
  try {
    const args = inputs.flatMap((bytes, i) => [ptrs[i], bytes.length]);
    const status = fn(...args, outs, outs + 4);
    const outPtr = engine.HEAPU32[outs >> 2];
    const outLen = engine.HEAPU32[(outs >> 2) + 1];
    const out = engine.HEAPU8.slice(outPtr, outPtr + outLen);
    engine._free(outPtr);
    return {status, out};
  } finally {
    engine._free(outs);
    ptrs.forEach((p) => engine._free(p));
  }
}

const utf8 = (s) => new TextEncoder().encode(s);
const text = (bytes) => new TextDecoder().decode(bytes);
const encode = (description, payload = []) =>
  call(engine._crdt_encode_sync_message, utf8(JSON.stringify(description)), Uint8Array.from(payload));
const decode = (frame) => {
  const {status, out} = call(engine._crdt_decode_sync_frame, Uint8Array.from(frame));
  return {status, result: JSON.parse(text(out))};
};

const update200 = Array.from({length: 200}, (_, i) => (i * 7) & 0xff);

check('wire bytes of every kind', () => {
  const cases = [
    [{type: 'syncStep1', stateVector: []}, [], [0, 0, 1, 0]],
    [{type: 'syncStep1', stateVector: [[5, 300]]}, [], [0, 0, 4, 1, 5, 0xac, 2]],
    [{type: 'syncStep2'}, [0, 0], [0, 1, 2, 0, 0]],
    [{type: 'update'}, update200, [0, 2, 0xc8, 1, ...update200]],
    [{type: 'awareness', states: []}, [], [1, 1, 0]],
    [{type: 'awareness', states: [[7, 2, '{}']]}, [], [1, 6, 1, 7, 2, 2, 0x7b, 0x7d]],
    [{type: 'auth', reason: null}, [], [2, 1]],
    [{type: 'auth', reason: 'no'}, [], [2, 0, 2, 0x6e, 0x6f]],
    [{type: 'awarenessQuery'}, [], [3]],
    [{type: 'custom', tag: 9}, [1, 2], [9, 2, 1, 2]],
  ];
  for (const [description, payload, bytes] of cases) {
    const {status, out} = encode(description, payload);
    assert.equal(status, 0, JSON.stringify(description));
    assert.deepEqual([...out], bytes, JSON.stringify(description));
  }
});

check('a frame of several messages, payloads named by place', () => {
  const frame = [0, 0, 4, 1, 5, 0xac, 2, 0, 2, 0xc8, 1, ...update200, 1, 6, 1, 7,
                 2, 2, 0x7b, 0x7d, 3, 2, 0, 2, 0x6e, 0x6f, 9, 2, 1, 2];
  const {status, result} = decode(frame);
  assert.equal(status, 0);
  assert.deepEqual(result, {
    messages: [
      {type: 'syncStep1', stateVector: [[5, 300]]},
      {type: 'update', offset: 11, length: 200},
      {type: 'awareness', states: [[7, 2, '{}']]},
      {type: 'awarenessQuery'},
      {type: 'auth', reason: 'no'},
      {type: 'custom', tag: 9, offset: 227, length: 2},
    ],
    cutShort: false,
  });
  assert.deepEqual(frame.slice(11, 211), update200);
});

check('53-bit clients survive both ways', () => {
  const top = 2 ** 53 - 1;
  const {status, out} = encode({type: 'awareness', states: [[top, 4294967295, 'null']]});
  assert.equal(status, 0);
  assert.deepEqual(decode(out).result.messages, [{type: 'awareness', states: [[top, 4294967295, 'null']]}]);
});

check('a frame cut short keeps the messages before it', () => {
  const {status, result} = decode([3, 0, 2, 0xc8, 1, 0xaa]);
  assert.equal(status, 0);
  assert.deepEqual(result, {messages: [{type: 'awarenessQuery'}], cutShort: true});
});

check('a malformed frame names its fault', () => {
  const cases = [
    [[3, 0, 3], 'while reading, an unexpected value was found'],
    [[0x80, 2], 'failed to decode variable length integer'],
  ];
  for (const [frame, error] of cases) {
    const {status, result} = decode(frame);
    assert.equal(status, 1);
    assert.equal(result.error, error);
  }
  assert.deepEqual(decode([3, 0, 3]).result.messages, [{type: 'awarenessQuery'}]);
});

check('descriptions that cannot be encoded are refused', () => {
  const cases = [
    [{type: 'custom', tag: 3}, 'tag must be 4 to 255'],
    [{type: 'syncStep1', stateVector: [[2 ** 53, 1]]}, 'stateVector must list [client, clock] pairs'],
    [{type: 'syncStep1', stateVector: [[1, 2 ** 32]]}, 'stateVector must list [client, clock] pairs'],
    [{type: 'awareness', states: [[1, 1, {}]]}, 'states must list [client, clock, text] rows'],
    [{type: 'ping'}, 'unknown message type: ping'],
    [{}, 'a message needs a type'],
  ];
  for (const [description, error] of cases) {
    const {status, out} = encode(description);
    assert.equal(status, 1, JSON.stringify(description));
    assert.equal(text(out), error);
  }
});

console.log(`${passed} passed, ${failed} failed`);
if (failed !== 0) process.exit(1);
