// Opening a board on a phone, in Debian's chromium against the real host: a board of 200 records
// and 66 threads (written by the record store of the e2e build, then served by a host with the
// production build), opened in a fresh phone-sized page (390 × 844, touch) with the processor
// slowed 4 times (`Emulation.setCPUThrottlingRate`) and 20 ms added to every request
// (`Network.emulateNetworkConditions`), and once more without either. Per run, on the page's own
// clock from the start of navigation:
//   - syncedMs: the status chip says "Synced";
//   - firstDrawnMs: the first record is drawn;
//   - allDrawnMs: every record of the board is drawn;
//   - doneMs: drawn and "Synced" (the later of allDrawnMs and syncedMs);
//   - longestTaskMs: the longest task (long-task observer) until every record is drawn.
// Prints one JSON line per profile: the medians over the runs, and every run.
//
//   node bench/board-open-phone.mjs [runs] [records] [threads]
//       (after a native build, `vite build` and `vite build --mode e2e --outDir dist-e2e`)
// PAVLET_PROFILE=FILE.cpuprofile writes a processor profile of the last throttled run (open it in
// Chromium's DevTools, Performance panel), and PAVLET_TRACE=FILE.json with it a trace of that run
// (the renderer's tasks: scripts, style, layout, paint); PAVLET_BENCH_WEB_ROOT serves other
// production builds than dist: folders of web/, separated by commas, each served by a host of its
// own on a copy of the same office, their runs taken in turn (so that a build before and after a
// change meet the same moments of a busy machine), one JSON line per build and profile.
import { cpSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, percentile, startHost } from './browserHost.mjs';

const runs = Number(process.argv[2] ?? 5);
const records = Number(process.argv[3] ?? 200);
const threads = Number(process.argv[4] ?? 66);
const profilePath = process.env.PAVLET_PROFILE;
const tracePath = process.env.PAVLET_TRACE;
const webRoots = (process.env.PAVLET_BENCH_WEB_ROOT ?? 'dist').split(',');

const scratch = mkdtempSync(join(tmpdir(), 'pavlet-bench-phone-'));
const browser = await launchChromium();

// The board is written through the e2e build's handle, as the record store writes it.
const writer = await startHost('dist-e2e', { scratch });
const folder = await (
  await fetch(`${writer.base}/api/folders`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ name: 'Phone', color: '#c5d4be' }) })
).json();
{
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${writer.base}/board/${folder.id}`);
  await page.waitForSelector('[data-board-status="ready"]', { timeout: 120_000 });
  await page.evaluate(
    ([count, ties]) => {
      const { board } = window.__pavletTest;
      board.transact(() => {
        for (let i = 0; i < count; i++) {
          board.createObject({ id: `r${i}`, type: i % 2 ? 'label' : 'text', x: 40 + (i % 20) * 360, y: 40 + Math.floor(i / 20) * 260, content: `Record ${i}` });
        }
        for (let t = 0; t < ties; t++) {
          const i = 3 * t;
          board.createConnection({ sourceObjectId: `r${i}`, sourcePinId: `r${i}-pin-top-right`, targetObjectId: `r${i + 1}`, targetPinId: `r${i + 1}-pin-top-left` });
        }
      });
    },
    [records, threads],
  );
  // the host has every change once a second page sees them all
  const check = await (await browser.newContext()).newPage();
  await check.goto(`${writer.base}/board/${folder.id}`);
  await check.waitForFunction(
    ([count, ties]) => {
      const t = window.__pavletTest;
      return t?.session.network.synced && t.board.objects.length >= count && t.board.connections.length >= ties;
    },
    [records, threads],
    { timeout: 120_000 },
  );
  await check.context().close();
  await page.context().close();
}
await writer.stop();

const hosts = [];
for (const [i, webRoot] of webRoots.entries()) {
  const copy = `${scratch}-${i}`;
  cpSync(scratch, copy, { recursive: true });
  hosts.push({ webRoot, copy, host: await startHost(webRoot, { scratch: copy }) });
}

// Runs in the page from its first script: notes the moments above on the page's clock.
function watch(total) {
  const longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  const seen = {};
  const tick = () => {
    const now = performance.now();
    if (seen.synced === undefined && document.querySelector('.runtime-chip[data-status="synced"]')) seen.synced = now;
    const count = document.querySelectorAll('[data-record-id]').length;
    if (seen.firstDrawn === undefined && count > 0) seen.firstDrawn = now;
    if (seen.allDrawn === undefined && count >= total) seen.allDrawn = now;
    if (seen.allDrawn !== undefined && seen.synced !== undefined) {
      const done = Math.max(seen.allDrawn, seen.synced);
      window.__open = {
        doneMs: done,
        syncedMs: seen.synced,
        firstDrawnMs: seen.firstDrawn,
        allDrawnMs: seen.allDrawn,
        longestTaskMs: Math.max(0, ...longTasks.filter((t) => t.start < done).map((t) => t.duration)),
      };
      return;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

async function openOnce(url, throttled, profile) {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  if (throttled) {
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 20, downloadThroughput: -1, uploadThroughput: -1 });
  }
  // the page's renderer is the board's own before the profiler starts (a first navigation from
  // the blank page changes process, and a profile taken before it holds nothing)
  if (profile) await page.goto(new URL('/robots.txt', url).href);
  if (profile) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  await page.addInitScript(watch, records + 1);
  if (profile && tracePath) await browser.startTracing(page, { path: tracePath, categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink.user_timing', 'loading'] });
  await page.goto(url);
  await page.waitForFunction(() => window.__open !== undefined, null, { timeout: 120_000, polling: 50 });
  const result = await page.evaluate(() => window.__open);
  if (profile && tracePath) await browser.stopTracing();
  if (profile) writeFileSync(profile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
  await context.close();
  return result;
}

for (const throttled of [true, false]) {
  const all = hosts.map(() => []);
  for (let i = 0; i < runs; i++) {
    for (const [h, { host }] of hosts.entries()) {
      const profile = throttled && i === runs - 1 && h === hosts.length - 1 ? profilePath : undefined;
      all[h].push(await openOnce(`${host.base}/board/${folder.id}`, throttled, profile));
    }
  }
  for (const [h, { webRoot }] of hosts.entries()) {
    const each = all[h];
    const median = (key) => percentile(each.map((r) => r[key]), 50);
    console.log(
      JSON.stringify({
        bench: 'board-open-phone',
        build: webRoot,
        profile: throttled ? 'cpu x4, +20 ms' : 'unthrottled',
        records,
        threads,
        runs,
        doneMs: median('doneMs'),
        syncedMs: median('syncedMs'),
        firstDrawnMs: median('firstDrawnMs'),
        allDrawnMs: median('allDrawnMs'),
        longestTaskMs: median('longestTaskMs'),
        longestTaskMaxMs: Math.round(Math.max(...each.map((r) => r.longestTaskMs))),
        each: each.map((r) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, Math.round(v)]))),
      }),
    );
  }
}

await browser.close();
for (const { host, copy } of hosts) {
  await host.stop();
  rmSync(copy, { recursive: true, force: true });
}
rmSync(scratch, { recursive: true, force: true });
