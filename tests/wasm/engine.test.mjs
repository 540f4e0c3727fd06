// Loads the engine's WebAssembly build under node and checks it against the native test vectors.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {pathToFileURL} from 'node:url';

const modulePath = process.argv[2];
const wasmPath = modulePath.replace(/\.mjs$/, '.wasm');
const {default: createEngine} = await import(pathToFileURL(path.resolve(modulePath)).href);
const engine = await createEngine({wasmBinary: fs.readFileSync(wasmPath)});

function withBytes(bytes, fn) {
  const ptr = engine._malloc(Math.max(bytes.length, 1));
  engine.HEAPU8.set(bytes, ptr);
  try {
    return fn(ptr, bytes.length);
  } finally {
    engine._free(ptr);
  }
}

const varUints = [
  [[0x00], 0],
  [[0x7f], 127],
  [[0x80, 0x01], 128],
  [[0xac, 0x02], 300],
  [[0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f], 2 ** 53 - 1],
  [[0x80, 0x80], -1],
];
for (const [bytes, expected] of varUints) {
  assert.equal(withBytes(bytes, (p, n) => engine._crdt_read_var_uint(p, n)), expected, `${bytes}`);
}
console.log('1 passed, 0 failed');
