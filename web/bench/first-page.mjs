// Time to interactive of the first page a browser opens, in Debian's chromium against the real
// host on loopback, without throttling: from the start of navigation to the route's readiness
// mark ("pavlet-ready:" + route, src/lib/readiness.ts) followed by 500 ms free of long tasks,
// on the page's own clock. Routes: "/folders" with 20 case files, a board of 200 records and 60
// threads (to "Synced" and drawn), "/manual/the-board". Cold: a new browser context each run
// (empty caches, no worker); worker: a context whose offline worker was installed by an earlier
// visit, each run a new page in it. Median of 5 runs each (`node bench/first-page.mjs [runs]`).
// Prints one JSON line per route and mode, with the budget it is held to.
//
// The office is filled through the e2e build's test handle, then the host serves the production
// build (`dist`) on that office: run after a native build, `vite build` and
// `vite build --mode e2e --outDir dist-e2e`.
import { launchChromium, startHost } from './browserHost.mjs';

const runs = Number(process.argv[2] ?? 5);
const kQuietMs = 500;

// --- the office: 20 case files, one of them a board of 200 records and 60 threads
const seeding = await startHost('dist-e2e');
const browser = await launchChromium();
let boardId = null;
for (let i = 0; i < 20; i++) {
  const reply = await fetch(`${seeding.base}/api/folders`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name: `Case file ${i + 1}`, color: '#c5d4be' }),
  });
  boardId ??= (await reply.json()).id;
}
{
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${seeding.base}/board/${boardId}`);
  await page.waitForSelector('[data-board-status="ready"]', { timeout: 120_000 });
  await page.evaluate(() => {
    const { board } = window.__pavletTest;
    board.transact(() => {
      for (let i = 0; i < 200; i++) {
        board.createObject({ id: `r${i}`, type: i % 2 ? 'label' : 'text', x: 40 + (i % 20) * 360, y: 40 + Math.floor(i / 20) * 260 });
      }
      for (let i = 0; i < 60; i++) {
        const a = i * 3;
        board.createConnection({ sourceObjectId: `r${a}`, sourcePinId: `r${a}-pin-top-right`, targetObjectId: `r${a + 1}`, targetPinId: `r${a + 1}-pin-top-left` });
      }
    });
  });
  await page.waitForFunction(() => window.__pavletTest.session.network.synced === true, null, { timeout: 60_000 });
  await page.context().close();
}
// the host writes every board's snapshot when it stops
await seeding.stop({ keep: true });
const host = await startHost('dist', { scratch: seeding.scratch });

// --- time to interactive on the page's clock
const watchLongTasks = () => {
  window.__longTaskEnds = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTaskEnds.push(e.startTime + e.duration);
  }).observe({ type: 'longtask', buffered: true });
};

async function timeToInteractive(page, route) {
  const name = `pavlet-ready:${route}`;
  await page.waitForFunction((n) => performance.getEntriesByName(n, 'mark').length > 0, name, { timeout: 60_000 });
  // quiet: no long task has ended within the last 500 ms
  await page.waitForFunction(
    ([n, quiet]) => {
      const mark = performance.getEntriesByName(n, 'mark')[0].startTime;
      const last = Math.max(mark, ...window.__longTaskEnds);
      return performance.now() - last >= quiet;
    },
    [name, kQuietMs],
    { timeout: 60_000, polling: 50 },
  );
  return page.evaluate((n) => {
    const mark = performance.getEntriesByName(n, 'mark')[0].startTime;
    return Math.max(mark, ...window.__longTaskEnds.filter((end) => end > mark));
  }, name);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const routes = [
  { route: 'folders', path: '/folders', budgetMs: 800 },
  { route: 'board', path: `/board/${boardId}`, budgetMs: 1500 },
  { route: 'manual', path: '/manual/the-board', budgetMs: 600 },
];

const viewport = { width: 1440, height: 900 };
for (const { route, path, budgetMs } of routes) {
  const cold = [];
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ viewport, serviceWorkers: 'block' });
    await context.addInitScript(watchLongTasks);
    const page = await context.newPage();
    await page.goto(host.base + path);
    cold.push(await timeToInteractive(page, route));
    // a board that came up without its records would be no measure of one
    if (route === 'board') {
      const drawn = await page.locator('[data-record-id]').count();
      if (drawn < 200) throw new Error(`the board drew ${drawn} records, not the 200 stored`);
    }
    await context.close();
  }
  // the worker installed by a first visit, then each run a new page the worker answers
  const context = await browser.newContext({ viewport, serviceWorkers: 'allow' });
  await context.addInitScript(watchLongTasks);
  const first = await context.newPage();
  await first.goto(`${host.base}/folders`);
  await first.evaluate(async () => void (await navigator.serviceWorker.ready));
  await first.close();
  const warm = [];
  for (let i = 0; i < runs; i++) {
    const page = await context.newPage();
    await page.goto(host.base + path);
    warm.push(await timeToInteractive(page, route));
    await page.close();
  }
  await context.close();
  for (const [mode, xs] of [['cold', cold], ['worker', warm]]) {
    const ms = Math.round(median(xs));
    console.log(JSON.stringify({ bench: 'web_time_to_interactive', route, mode, runs, medianMs: ms, budgetMs, withinBudget: ms <= budgetMs }));
  }
}

await browser.close();
await host.stop();
