// What the production build makes a browser fetch before a page is ready, in gzip bytes of the
// files it requested (counted from the bundle on disk, so the figure does not depend on how the
// host compresses): the cabinet stays small and does without the engine, a board stays within its
// share of script and of the engine's WebAssembly. Sizes only; how fast is a benchmark's business.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { expect, test, type Page } from '@playwright/test';
import { ada, kDeadline, newCaseFile, pageAs, useHost, webRoot } from './support/host';

const host = useHost();

const kKB = 1024;

interface Fetched {
  scripts: { path: string; gzip: number; engine: boolean }[];
  wasm: { path: string; gzip: number }[];
}

/** Every script and WebAssembly file of the bundle the page requested so far (the list grows). */
function watchFetches(page: Page): Fetched {
  const fetched: Fetched = { scripts: [], wasm: [] };
  const seen = new Set<string>();
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    if (seen.has(path) || !/\.(m?js|wasm)$/.test(path)) return;
    seen.add(path);
    const bytes = readFileSync(join(webRoot, path));
    const gzip = gzipSync(bytes).length;
    // the engine's module is the one that loads its WebAssembly
    if (path.endsWith('.wasm')) fetched.wasm.push({ path, gzip });
    else fetched.scripts.push({ path, gzip, engine: /pavlet-crdt[^"'`]*\.wasm/.test(bytes.toString('utf8')) });
  });
  return fetched;
}

const total = (files: { gzip: number }[]) => files.reduce((sum, f) => sum + f.gzip, 0);

test('the cabinet is ready on at most 150 KB of script, none of it the engine', async ({ browser }) => {
  await newCaseFile(browser, host(), 'Budget');
  const page = await pageAs(browser, host().office.officeId, ada);
  const fetched = watchFetches(page);
  await page.goto(host().url('/folders'));
  await expect(page.locator('[data-folder-names]')).toContainText('Budget', kDeadline);
  const report = JSON.stringify(fetched, null, 1);
  expect(fetched.scripts.filter((s) => s.engine), report).toEqual([]);
  expect(fetched.wasm, report).toEqual([]);
  expect(total(fetched.scripts), report).toBeLessThanOrEqual(150 * kKB);
  await page.context().close();
});

test('a board is ready on at most 350 KB of script and 300 KB of the engine\'s WebAssembly', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Budget board');
  const page = await pageAs(browser, host().office.officeId, ada);
  const fetched = watchFetches(page);
  await page.goto(host().url(`/board/${caseFile}`));
  await expect(page.locator('.runtime-chip')).toHaveAttribute('data-status', 'synced', kDeadline);
  const report = JSON.stringify(fetched, null, 1);
  expect(fetched.wasm, report).toHaveLength(1);
  expect(total(fetched.wasm), report).toBeLessThanOrEqual(300 * kKB);
  expect(total(fetched.scripts), report).toBeLessThanOrEqual(350 * kKB);
  await page.context().close();
});
