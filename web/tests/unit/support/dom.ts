// The engine for tests that run with a page's document (`@vitest-environment happy-dom`): there
// the engine's module asks the page for its WebAssembly file, which the test hands over from
// the file system.
import { beforeAll, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { loadEngine, type Engine } from '@/engine';

/** Loads the engine before the file's tests; answers the engine. */
export function useDom(): () => Engine {
  let engine: Engine | null = null;
  beforeAll(async () => {
    const bytes = readFileSync(resolve(process.cwd(), 'src/engine/wasm/pavlet-crdt.wasm'));
    const body = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    vi.stubGlobal('fetch', async () => ({ ok: true, status: 200, arrayBuffer: async () => body }));
    // no streaming compile: the answer above is no network response
    const streaming = WebAssembly.instantiateStreaming;
    (WebAssembly as { instantiateStreaming?: unknown }).instantiateStreaming = undefined;
    try {
      engine = await loadEngine();
    } finally {
      WebAssembly.instantiateStreaming = streaming;
      vi.unstubAllGlobals();
    }
  });
  return () => {
    if (!engine) throw new Error('the engine is not loaded yet');
    return engine;
  };
}
