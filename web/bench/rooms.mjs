// Board rooms between browsers through the real host servers, in Debian's chromium on loopback:
//   - update latency: page A writes one small map entry, page B sees it (the two pages share the
//     machine's clock); p50 and p95 over the runs;
//   - open to synced: a new page loads a board of about 1 MiB, from the start of navigation to
//     the room's first sync, on the page's own clock.
// Prints one JSON line.
//
//   node bench/rooms.mjs [edits] [opens]   (after a native build and
//                                           `npx vite build --mode e2e --outDir dist-e2e`)
import { launchChromium, percentile, startHost } from './browserHost.mjs';

const edits = Number(process.argv[2] ?? 100);
const opens = Number(process.argv[3] ?? 10);

const host = await startHost('dist-e2e');
const base = host.base;
const folders = await (await fetch(`${base}/api/folders`)).json();
const board = `${base}/board/${folders[0].id}`;

const browser = await launchChromium();
const synced = (page) => page.waitForFunction(() => window.__pavletTest?.session.network.synced === true, null, { timeout: 120_000, polling: 5 });

async function openPage() {
  const page = await (await browser.newContext()).newPage();
  await page.goto(board);
  await synced(page);
  return page;
}

const a = await openPage();
const b = await openPage();
// B notes when each key arrives, on the shared wall clock
await b.evaluate(() => {
  window.__seen = new Map();
  const map = window.__pavletTest.session.doc.getMap('latency');
  map.observe((event) => {
    const at = performance.timeOrigin + performance.now();
    for (const key of event.keys.keys()) window.__seen.set(key, at);
  });
});
const latencies = [];
for (let i = 0; i < edits; i++) {
  const sent = await a.evaluate((key) => {
    const at = performance.timeOrigin + performance.now();
    window.__pavletTest.session.doc.getMap('latency').set(key, 'x');
    return at;
  }, `k${i}`);
  await b.waitForFunction((key) => window.__seen.has(key), `k${i}`, { timeout: 60_000, polling: 'raf' });
  latencies.push((await b.evaluate((key) => window.__seen.get(key), `k${i}`)) - sent);
}

// about 1 MiB of board: 1,024 records of 1 KiB each
await a.evaluate(() => {
  const doc = window.__pavletTest.session.doc;
  const objects = doc.getMap('objects');
  doc.transact(() => {
    for (let i = 0; i < 1024; i++) objects.setMap(`r${i}`).set('content', 'y'.repeat(1024));
  });
});
await b.waitForFunction(() => window.__pavletTest.session.doc.getMap('objects').size >= 1024, null, { timeout: 120_000 });
const boardBytes = await a.evaluate(() => window.__pavletTest.session.doc.encodeStateAsUpdate().length);
const openToSynced = [];
for (let i = 0; i < opens; i++) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(board);
  await synced(page);
  openToSynced.push(await page.evaluate(() => performance.now()));
  await context.close();
}
await browser.close();
await host.stop();

const pct = (xs, p) => percentile(xs, p, 1);
console.log(
  JSON.stringify({
    edits,
    latencyMs: { p50: pct(latencies, 50), p95: pct(latencies, 95) },
    boardBytes,
    opens,
    openToSyncedMs: { p50: pct(openToSynced, 50), p95: pct(openToSynced, 95) },
  }),
);
