// Loads the engine's WebAssembly build under node and checks it against the native test vectors.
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

function withBytes(bytes, fn) {
  const ptr = engine._malloc(Math.max(bytes.length, 1));
  engine.HEAPU8.set(bytes, ptr);
  try {
    return fn(ptr, bytes.length);
  } finally {
    engine._free(ptr);
  }
}

// Calls one of the value conversions: (in, len, &out, &out_len) -> status. The heap views are
// read only after the call, since an allocation inside it may have grown (and so replaced) them.
function convert(fn, input) {
  const bytes = typeof input === 'string' ? new TextEncoder().encode(input) : Uint8Array.from(input);
  return withBytes(bytes, (ptr, len) => {
    const outs = engine._malloc(8);
    try {
      const status = fn(ptr, len, outs, outs + 4);
      const outPtr = engine.HEAPU32[outs >> 2];
      const outLen = engine.HEAPU32[(outs >> 2) + 1];
      const out = engine.HEAPU8.slice(outPtr, outPtr + outLen);
      engine._free(outPtr);
      return {status, out};
    } finally {
      engine._free(outs);
    }
  });
}

const text = (bytes) => new TextDecoder().decode(bytes);
const fromJson = (json) => convert(engine._crdt_value_from_json, json);
const toJson = (bytes) => convert(engine._crdt_value_to_json, bytes);
const toText = (bytes) => convert(engine._crdt_value_to_text, bytes);
const reencode = (bytes) => convert(engine._crdt_update_reencode, bytes);

// A Number in the binary value form's binary64 encoding.
function f64(x) {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, x);
  return [123, ...new Uint8Array(view.buffer)];
}

check('var uints', () => {
  const cases = [
    [[0x00], 0],
    [[0x7f], 127],
    [[0x80, 0x01], 128],
    [[0xac, 0x02], 300],
    [[0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f], 2 ** 53 - 1],
    [[0x80, 0x80], -1],
  ];
  for (const [bytes, expected] of cases) {
    assert.equal(withBytes(bytes, (p, n) => engine._crdt_read_var_uint(p, n)), expected, `${bytes}`);
  }
});

check('JSON text to binary value form', () => {
  const cases = [
    ['5', [125, 0x05]],
    ['-5', [125, 0x45]],
    ['64', [125, 0x80, 0x01]],
    ['-64', [125, 0xc0, 0x01]],
    ['9007199254740992.0', [124, 0x5a, 0x00, 0x00, 0x00]],  // 2^53 fits binary32
    ['0.5', [124, 0x3f, 0x00, 0x00, 0x00]],
    ['0.1', [123, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a]],
    ['-0', [125, 0x00]],
    ['{}', [118, 0x00]],
    ['[]', [117, 0x00]],
    ['9007199254740993', [122, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01]],
    ['-9007199254740993', [122, 0xff, 0xdf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]],
    ['{"a":1,"a":2}', [118, 1, 1, 0x61, 125, 2]],
    [' [true, false,\nnull, "\\u00e9"] ', [117, 4, 120, 121, 126, 119, 2, 0xc3, 0xa9]],
  ];
  for (const [json, bytes] of cases) {
    const {status, out} = fromJson(json);
    assert.equal(status, 0, json);
    assert.deepEqual([...out], bytes, json);
  }
});

check('binary value form to JSON text', () => {
  const cases = [
    [f64(NaN), 'null'],
    [[124, 0x7f, 0x80, 0x00, 0x00], 'null'],  // infinity
    [[127], 'null'],  // undefined
    [f64(-0), '0'],
    [[116, 3, 0, 1, 255], '[0,1,255]'],
    [[116, 0], '[]'],
    [[119, 3, 0x01, 0x2f, 0x22], '"\\u0001/\\""'],
    [f64(2 ** 63), '9.223372036854776e+18'],
    [f64(-(2 ** 63)), '-9223372036854775808'],
    [f64(1e20), '1e+20'],
    [f64(0.00001), '0.00001'],
    [f64(0.000001), '1e-6'],
    [f64(1.5e300), '1.5e+300'],
    [[118, 2, 1, 0x62, 117, 1, 126, 1, 0x61, 120], '{"b":[null],"a":true}'],
  ];
  for (const [bytes, json] of cases) {
    const {status, out} = toJson(bytes);
    assert.equal(status, 0, json);
    assert.equal(text(out), json);
  }
});

check('text form', () => {
  const cases = [
    [[116, 3, 0, 1, 255], '0x0001ff'],
    [f64(NaN), 'NaN'],
    [[124, 0x7f, 0x80, 0x00, 0x00], 'inf'],
    [[124, 0xff, 0x80, 0x00, 0x00], '-inf'],
    [f64(-0), '-0'],
    [[125, 1], '1'],
    [[124, 0x3f, 0xc0, 0x00, 0x00], '1.5'],
    [f64(1e21), '1000000000000000000000'],
    [f64(1e-7), '0.0000001'],
    [[127], 'undefined'],
    [[117, 2, 125, 1, 119, 1, 0x61], '[1, a]'],
    [[118, 1, 1, 0x6b, 126], '{k: null}'],
  ];
  for (const [bytes, expected] of cases) {
    const {status, out} = toText(bytes);
    assert.equal(status, 0, expected);
    assert.equal(text(out), expected);
  }
});

check('JSON errors carry their message and place', () => {
  const cases = [
    ['[1, 2] x', 'trailing characters at line 1 column 8'],
    ['[1,]', 'trailing comma at line 1 column 4'],
    ['', 'EOF while parsing a value at line 1 column 0'],
    ['{"a" 1}', 'expected `:` at line 1 column 6'],
    ['"\\ud800\\u0041"', 'lone leading surrogate in hex escape at line 1 column 13'],
    ['1e400', 'number out of range at line 1 column 5'],
    ['9223372036854775808', 'Value 9223372036854775808 out of range for i64 at line 1 column 19'],
    ['[\n  1,\n  ]', 'trailing comma at line 3 column 3'],
    ['['.repeat(128) + ']'.repeat(128), 'recursion limit exceeded at line 1 column 128'],
  ];
  for (const [json, message] of cases) {
    const {status, out} = fromJson(json);
    assert.equal(status, 1, json);
    assert.equal(text(out), `JSON parsing error: ${message}`);
  }
  assert.equal(fromJson('['.repeat(127) + ']'.repeat(127)).status, 0);
});

check('binary read errors', () => {
  const cases = [
    [[], 'while trying to read more data (expected: 1 bytes), an unexpected end of buffer was reached'],
    [[115], 'while reading, an unexpected value was found'],
    [[122, 1, 2], 'while trying to read more data (expected: 8 bytes), an unexpected end of buffer was reached'],
    // A count the input cannot hold fails as such, before anything is reserved for it.
    [[117, 0xff, 0xff, 0xff, 0xff, 0x0f, 126],
     'while trying to read more data (expected: 4294967295 bytes), an unexpected end of buffer was reached'],
    [[125, ...new Array(11).fill(0x80)], 'failed to decode variable length integer'],
    [[...new Array(128).fill(0).flatMap(() => [117, 1]), 126], 'recursion limit exceeded'],
    [[125, 5, 0], '1 bytes left after the value'],
  ];
  for (const [bytes, message] of cases) {
    const {status, out} = toJson(bytes);
    assert.equal(status, 1, message);
    assert.equal(text(out), message);
  }
});

check('JSON survives the binary form', () => {
  const json = '{"text":"line\\nbreak \\"q\\" \\u0001 \u20ac","n":[0.1,-1e-7,1.5e+300,-3,9007199254740993],' +
      '"deep":{"":[false,null]}}';
  const binary = fromJson(json);
  assert.equal(binary.status, 0);
  const back = toJson(binary.out);
  assert.equal(back.status, 0);
  assert.equal(text(back.out), json);
});

check('updates decode and encode', () => {
  const ascii = (s) => [...new TextEncoder().encode(s)];
  const maxClient = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f];  // 2^53 - 1
  const cases = [
    ['empty', [0, 0], [0, 0]],
    ['text under a root with a deletion',
     [1, 1, 1, 0, 4, 1, 1, ...ascii('t'), 5, ...ascii('hello'), 1, 1, 1, 1, 2],
     [1, 1, 1, 0, 4, 1, 1, ...ascii('t'), 5, ...ascii('hello'), 1, 1, 1, 1, 2]],
    ['the largest client id', [1, 1, ...maxClient, 3, 0, 2, 0], [1, 1, ...maxClient, 3, 0, 2, 0]],
    // The second group goes back over the first: the item starting first keeps [4, 6), the
    // other is cut to "gh" with the unit before the cut as its origin.
    ['overlapping groups',
     [2, 1, 5, 4, 4, 1, 1, ...ascii('t'), 4, ...ascii('efgh'),
      1, 5, 0, 4, 1, 1, ...ascii('t'), 6, ...ascii('abcdEF'), 0],
     [1, 2, 5, 0, 4, 1, 1, ...ascii('t'), 6, ...ascii('abcdEF'), 0x84, 5, 5, 2, ...ascii('gh'), 0]],
  ];
  for (const [name, input, expected] of cases) {
    const {status, out} = reencode(input);
    assert.equal(status, 0, name);
    assert.deepEqual([...out], expected, name);
  }
  const errors = [
    [[], 'while trying to read more data (expected: 1 bytes), an unexpected end of buffer was reached'],
    [[1, 1, 1, 0, 0x80, 2, 0], 'while reading, an unexpected value was found'],
    // A GC range that would end past clock 2^32 - 1.
    [[1, 1, 1, 0xff, 0xff, 0xff, 0xff, 0x0f, 0, 1, 0], 'while reading, an unexpected value was found'],
  ];
  for (const [bytes, message] of errors) {
    const {status, out} = reencode(bytes);
    assert.equal(status, 1, message);
    assert.equal(text(out), message);
  }
});

console.log(`${passed} passed, ${failed} failed`);
if (failed !== 0) process.exit(1);
