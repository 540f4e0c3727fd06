// Loads the engine's WebAssembly build under node (the path of pavlet-crdt.mjs is the first
// argument) and wraps the few conventions of its C interface that every test needs: texts and
// bytes in, malloc'd buffers out, error texts, and the callback registry of Module.crdtEmit.
import fs from 'node:fs';
import path from 'node:path';
import {pathToFileURL} from 'node:url';

export async function loadEngine(modulePath) {
  const wasmPath = modulePath.replace(/\.mjs$/, '.wasm');
  const {default: createEngine} = await import(pathToFileURL(path.resolve(modulePath)).href);
  const engine = await createEngine({wasmBinary: fs.readFileSync(wasmPath)});
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const callbacks = new Map();
  let nextCallback = 1;
  engine.crdtEmit = (callback, pointer, length, origin, local) => {
    // The heap may be replaced by any allocation: copy the bytes before anything else.
    const bytes = engine.HEAPU8.slice(pointer, pointer + length);
    const fn = callbacks.get(callback);
    if (fn) fn(bytes, Number.isNaN(origin) ? null : origin, local);
  };

  const api = {
    engine,
    error: () => engine.UTF8ToString(engine._crdt_error_message()),
    // Calls fn(pointer, length) with the bytes (or a string's UTF-8) in the heap.
    withBytes(data, fn) {
      const bytes = typeof data === 'string' ? encoder.encode(data) : data;
      const pointer = engine._malloc(Math.max(bytes.length, 1));
      engine.HEAPU8.set(bytes, pointer);
      try {
        return fn(pointer, bytes.length);
      } finally {
        engine._free(pointer);
      }
    },
    // Several inputs at once: fn(p1, n1, p2, n2, ...); null passes (0, 0).
    withAll(inputs, fn) {
      const pointers = [];
      const args = [];
      for (const data of inputs) {
        if (data === null || data === undefined) {
          args.push(0, 0);
          continue;
        }
        const bytes = typeof data === 'string' ? encoder.encode(data) : data;
        const pointer = engine._malloc(Math.max(bytes.length, 1));
        engine.HEAPU8.set(bytes, pointer);
        pointers.push(pointer);
        args.push(pointer, bytes.length);
      }
      try {
        return fn(...args);
      } finally {
        pointers.forEach((p) => engine._free(p));
      }
    },
    // fn(outPointer, outLengthPointer) -> status; the handed-out bytes, or an Error on failure.
    out(fn) {
      const outs = engine._malloc(8);
      engine.HEAPU32[outs >> 2] = 0;
      engine.HEAPU32[(outs >> 2) + 1] = 0;
      try {
        const status = fn(outs, outs + 4);
        if (status !== 0) throw new Error(api.error());
        const pointer = engine.HEAPU32[outs >> 2];
        const length = engine.HEAPU32[(outs >> 2) + 1];
        const bytes = engine.HEAPU8.slice(pointer, pointer + length);
        engine._free(pointer);
        return bytes;
      } finally {
        engine._free(outs);
      }
    },
    outText: (fn) => decoder.decode(api.out(fn)),
    outJson: (fn) => JSON.parse(decoder.decode(api.out(fn))),
    ok(status) {
      if (status !== 0) throw new Error(api.error());
    },
    handle(h) {
      if (h === 0) throw new Error(api.error());
      return h;
    },
    callback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    decode: (bytes) => decoder.decode(bytes),
  };
  return api;
}

// A small test runner: each check runs, failures are counted and named.
export function runner() {
  let passed = 0;
  let failed = 0;
  return {
    check(name, fn) {
      try {
        fn();
        passed++;
      } catch (err) {
        failed++;
        console.error(`FAIL ${name}: ${err.stack || err.message}`);
      }
    },
    finish() {
      console.log(`${passed} passed, ${failed} failed`);
      if (failed !== 0) process.exit(1);
    },
  };
}
