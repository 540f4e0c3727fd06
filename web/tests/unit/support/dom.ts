// A document object model for the tests of editors and components, installed after the engine
// is loaded (the engine reads its module from the file system only where there is no window).
import { afterAll, beforeAll } from 'vitest';
import { GlobalRegistrator } from '@happy-dom/global-registrator';
import { loadEngine, type Engine } from '@/engine';

/** Loads the engine, then installs the DOM for the file's tests; answers the engine. */
export function useDom(): () => Engine {
  let engine: Engine | null = null;
  beforeAll(async () => {
    engine = await loadEngine();
    GlobalRegistrator.register({ url: 'http://localhost/' });
  });
  afterAll(async () => {
    await GlobalRegistrator.unregister();
  });
  return () => {
    if (!engine) throw new Error('the engine is not loaded yet');
    return engine;
  };
}
