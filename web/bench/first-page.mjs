// Time from the start of navigation to "/" until the first page (the cabinet) is drawn, in
// Debian's chromium against the real host servers. Cold: a new browser context (empty cache)
// per run; warm: a reload in the same context. Prints one JSON line.
//
//   node bench/first-page.mjs [runs]     (after a native build and `vite build`)
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from '@playwright/test';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const launcher = process.env.PAVLET_HOST_LAUNCHER ?? resolve(webDir, '../build/tests/host_launcher');
const runs = Number(process.argv[2] ?? 20);

const scratch = mkdtempSync(join(tmpdir(), 'pavlet-bench-'));
const host = spawn(launcher, ['--web-root', resolve(webDir, 'dist'), '--data-dir', scratch, '--office', join(scratch, 'office')], {
  stdio: ['pipe', 'pipe', 'ignore'],
});
const ready = await new Promise((done) => createInterface({ input: host.stdout }).once('line', (l) => done(JSON.parse(l))));
const url = `http://127.0.0.1:${ready.httpPort}/`;

// the moment the cabinet's heading is in the document, on the page's own clock
const watch = () => {
  new MutationObserver((_, observer) => {
    if ([...document.querySelectorAll('h1')].some((h) => h.textContent === 'Cabinet')) {
      window.__firstPage = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
};

const browser = await chromium.launch({
  executablePath: process.env.PAVLET_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

async function measure(page, load) {
  await load();
  await page.waitForFunction(() => window.__firstPage !== undefined, null, { timeout: 60_000 });
  return page.evaluate(() => window.__firstPage);
}

const cold = [];
const warm = [];
for (let i = 0; i < runs; i++) {
  const context = await browser.newContext();
  await context.addInitScript(watch);
  const page = await context.newPage();
  cold.push(await measure(page, () => page.goto(url)));
  warm.push(await measure(page, () => page.reload()));
  await context.close();
}
await browser.close();
host.kill('SIGTERM');
await new Promise((done) => host.once('exit', done));
rmSync(scratch, { recursive: true, force: true });

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return Math.round(s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]);
};
console.log(
  JSON.stringify({ runs, coldMs: { p50: pct(cold, 50), p95: pct(cold, 95) }, warmMs: { p50: pct(warm, 50), p95: pct(warm, 95) } }),
);
