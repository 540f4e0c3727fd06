// The boundary to the engine's WebAssembly module: inputs are written into one scratch buffer of
// the module's heap, outputs are copied out of the buffers the module hands back, and every heap
// view is read again after each call (any call that allocates may grow the memory and so replace
// the heap). Observer calls come back through one callback registry. The inputs of a call are
// read by the module before any commit runs observers, so an observer may use the scratch buffer
// for calls of its own.
import createModule, { type EngineModule } from './wasm/pavlet-crdt.mjs';

import { Origins } from './origins';

// Raised by every call after the module aborted (its memory exhausted): nothing can run in it
// any more, and the page has to load anew.
export class EngineStoppedError extends Error {
  constructor(cause: string) {
    super(`the document engine stopped (${cause}); reload the page`);
    this.name = 'EngineStoppedError';
  }
}

export type EmitHandler = (pointer: number, length: number, origin: number, local: boolean) => void;

const SHORT_TEXT = 64;
const encoder = new TextEncoder();
const decoder = new TextDecoder();

export class Engine {
  readonly module: EngineModule;
  readonly origins = new Origins();
  private stopped: string | null = null;
  private scratch = 0;
  private scratchSize = 0;
  // Eight bytes: the pointer and the length a function hands its output back through.
  private readonly outs: number;
  private readonly handlers = new Map<number, EmitHandler>();
  private readonly clocks = new Map<number, () => number>();
  private nextCallback = 1;

  constructor(module: EngineModule) {
    this.module = module;
    module.onAbort = (what) => {
      this.stopped = String(what || 'aborted');
    };
    module.crdtEmit = (callback, pointer, length, origin, local) => {
      const handler = this.handlers.get(callback);
      if (handler) handler(pointer, length, origin, local);
    };
    module.crdtNow = (callback) => {
      const clock = this.clocks.get(callback);
      return clock ? clock() : Date.now();
    };
    this.outs = module._malloc(8);
    this.grow(4096);
  }

  get isStopped(): boolean {
    return this.stopped !== null;
  }

  // Throws when the engine cannot be used any more.
  check(): void {
    if (this.stopped !== null) throw new EngineStoppedError(this.stopped);
  }

  // Runs a call; an abort inside it comes out as the engine's stop.
  guard<T>(call: () => T): T {
    this.check();
    try {
      return call();
    } catch (error) {
      if (this.stopped !== null) throw new EngineStoppedError(this.stopped);
      throw error;
    }
  }

  // ---- inputs

  get scratchPointer(): number {
    return this.scratch;
  }

  private grow(size: number): void {
    if (size <= this.scratchSize) return;
    if (this.scratch !== 0) this.module._free(this.scratch);
    const next = Math.max(size, this.scratchSize * 2);
    const pointer = this.module._malloc(next);
    if (pointer === 0) {
      this.scratch = 0;
      this.scratchSize = 0;
      throw new Error('the document engine is out of memory');
    }
    this.scratch = pointer;
    this.scratchSize = next;
  }

  // Writes the UTF-8 of `text` at `offset` bytes into the scratch buffer; answers its length.
  putText(text: string, offset = 0): number {
    const n = text.length;
    this.grow(offset + n * 3);
    const heap = this.module.HEAPU8;
    let at = this.scratch + offset;
    if (n > SHORT_TEXT) {
      return encoder.encodeInto(text, heap.subarray(at, this.scratch + this.scratchSize)).written;
    }
    const start = at;
    for (let i = 0; i < n; i++) {
      let c = text.charCodeAt(i);
      if (c < 0x80) {
        heap[at++] = c;
        continue;
      }
      if (c < 0x800) {
        heap[at++] = 0xc0 | (c >> 6);
        heap[at++] = 0x80 | (c & 63);
        continue;
      }
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < n) {
        const low = text.charCodeAt(i + 1);
        if (low >= 0xdc00 && low <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
          i++;
          heap[at++] = 0xf0 | (c >> 18);
          heap[at++] = 0x80 | ((c >> 12) & 63);
          heap[at++] = 0x80 | ((c >> 6) & 63);
          heap[at++] = 0x80 | (c & 63);
          continue;
        }
      }
      if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;  // a lone surrogate
      heap[at++] = 0xe0 | (c >> 12);
      heap[at++] = 0x80 | ((c >> 6) & 63);
      heap[at++] = 0x80 | (c & 63);
    }
    return at - start;
  }

  putBytes(bytes: Uint8Array, offset = 0): number {
    this.grow(offset + bytes.length);
    this.module.HEAPU8.set(bytes, this.scratch + offset);
    return bytes.length;
  }

  // ---- outputs

  // The out-parameter pointers to pass to a function that hands its output back.
  get out(): number {
    return this.outs;
  }
  get outLength(): number {
    return this.outs + 4;
  }

  // The bytes handed back by the last call (copied, then freed in the module).
  takeBytes(): Uint8Array {
    const words = this.module.HEAPU32;
    const pointer = words[this.outs >> 2]!;
    const length = words[(this.outs >> 2) + 1]!;
    const bytes = this.module.HEAPU8.slice(pointer, pointer + length);
    this.module._free(pointer);
    return bytes;
  }

  takeText(): string {
    const words = this.module.HEAPU32;
    const pointer = words[this.outs >> 2]!;
    const length = words[(this.outs >> 2) + 1]!;
    const text = this.readText(pointer, length);
    this.module._free(pointer);
    return text;
  }

  takeJson<T = unknown>(): T {
    return JSON.parse(this.takeText()) as T;
  }

  readText(pointer: number, length: number): string {
    const heap = this.module.HEAPU8;
    if (length > SHORT_TEXT) return decoder.decode(heap.subarray(pointer, pointer + length));
    let text = '';
    const end = pointer + length;
    for (let at = pointer; at < end; ) {
      const b = heap[at++]!;
      if (b < 0x80) {
        text += String.fromCharCode(b);
      } else {
        // Anything longer than one byte: the decoder is exact about ill-formed input.
        return text + decoder.decode(heap.subarray(at - 1, end));
      }
    }
    return text;
  }

  // Throws the engine's error text of the call that just failed.
  fail(): never {
    this.check();
    const pointer = this.module._crdt_error_message();
    const heap = this.module.HEAPU8;
    let end = pointer;
    while (heap[end] !== 0) end++;
    throw new Error(decoder.decode(heap.subarray(pointer, end)));
  }

  // ---- callbacks from the module

  callback(handler: EmitHandler): number {
    const id = this.nextCallback++;
    this.handlers.set(id, handler);
    return id;
  }
  clock(now: () => number): number {
    const id = this.nextCallback++;
    this.clocks.set(id, now);
    return id;
  }
  release(callback: number): void {
    this.handlers.delete(callback);
    this.clocks.delete(callback);
  }
}

function inNode(): boolean {
  return typeof window === 'undefined' && typeof process !== 'undefined' && !!process.versions?.node;
}

// A new engine: a module instance of its own. The page uses loadEngine's shared one.
export async function createEngine(): Promise<Engine> {
  let wasmBinary: Uint8Array | undefined;
  if (inNode()) {
    // Node fetches no files by URL: the bytes are read beside this module. (The name is not a
    // literal, so that the page's build does not try to bundle node's file system.)
    const fsModule = 'node:fs';
    const fs = (await import(/* @vite-ignore */ fsModule)) as typeof import('node:fs');
    wasmBinary = fs.readFileSync(new URL('./wasm/pavlet-crdt.wasm', import.meta.url));
  }
  return new Engine(await createModule(wasmBinary ? { wasmBinary } : {}));
}

let shared: Promise<Engine> | null = null;

// The engine of the page (or of a node process): made on first use, then the same.
export function loadEngine(): Promise<Engine> {
  shared ??= createEngine();
  return shared;
}
