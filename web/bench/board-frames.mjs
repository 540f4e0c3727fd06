// Frame times of the board view in Debian's chromium against the real host, for boards of 200,
// 1,000 and 3,000 records with a third as many threads:
//   - drag one: one record dragged by the mouse across 60 moves;
//   - drag 50: fifty selected records dragged together;
//   - pan: 60 wheel pans;
//   - pinch: 60 trackpad pinch steps (wheel with Ctrl, small deltas);
//   - open: a new page from the start of navigation to the room's sync and to the first frame
//     with every record drawn, on the page's clock.
// Frame times are the gaps between animation frames while each action runs (p50, p95, max, ms).
// Prints one JSON line per board size.
//
//   node bench/board-frames.mjs [sizes...]   (after a native build and
//                                             `npx vite build --mode e2e --outDir dist-e2e`)
import { launchChromium, percentile, startHost } from './browserHost.mjs';

const sizes = process.argv.length > 2 ? process.argv.slice(2).map(Number) : [200, 1000, 3000];
const host = await startHost('dist-e2e');
const browser = await launchChromium();
const ready = (page) => page.waitForSelector('[data-board-status="ready"]', { timeout: 120_000 });

async function newBoard(name) {
  const reply = await fetch(`${host.base}/api/folders`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ name, color: '#c5d4be' }) });
  return (await reply.json()).id;
}

async function openPage(id) {
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  await page.goto(`${host.base}/board/${id}`);
  await ready(page);
  return page;
}

// Records on a grid (60 per row), every third one tied to the next.
async function seed(page, n) {
  await page.evaluate((count) => {
    const { board } = window.__pavletTest;
    board.transact(() => {
      for (let i = 0; i < count; i++) {
        board.createObject({ id: `r${i}`, type: i % 2 ? 'label' : 'text', x: 40 + (i % 60) * 360, y: 40 + Math.floor(i / 60) * 260 });
      }
      for (let i = 0; i + 1 < count; i += 3) {
        board.createConnection({ sourceObjectId: `r${i}`, sourcePinId: `r${i}-pin-top-right`, targetObjectId: `r${i + 1}`, targetPinId: `r${i + 1}-pin-top-left` });
      }
    });
  }, n);
}

async function frames(page, action) {
  await page.evaluate(() => {
    window.__frames = [];
    let last = null;
    const tick = (t) => {
      if (last !== null) window.__frames.push(t - last);
      last = t;
      if (window.__frames) window.__frameLoop = requestAnimationFrame(tick);
    };
    window.__frameLoop = requestAnimationFrame(tick);
  });
  await action();
  const gaps = await page.evaluate(() => {
    cancelAnimationFrame(window.__frameLoop);
    const f = window.__frames;
    window.__frames = null;
    return f;
  });
  return { p50: percentile(gaps, 50, 1), p95: percentile(gaps, 95, 1), max: percentile(gaps, 100, 1), frames: gaps.length };
}

async function dragFrom(page, x, y, dx, dy) {
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= 60; i++) await page.mouse.move(x + (dx * i) / 60, y + (dy * i) / 60);
  await page.mouse.up();
}

for (const n of sizes) {
  const id = await newBoard(`Bench ${n}`);
  const page = await openPage(id);
  await seed(page, n);
  await page.evaluate(() => window.__pavletTest.canvas.setViewport({ x: 0, y: 0, zoom: 1 }));
  await page.waitForFunction((count) => document.querySelectorAll('[data-record-id]').length >= count, n, { timeout: 120_000 });
  const result = { records: n, threads: Math.ceil(n / 3) };

  result.dragOne = await frames(page, () => dragFrom(page, 140, 140, 300, 200));
  await page.evaluate(() => {
    const ids = Array.from({ length: 50 }, (_, i) => `r${i + 1}`);
    window.__pavletTest.canvas.selectMany(ids);
    window.__pavletTest.canvas.setViewport({ x: 0, y: 0, zoom: 1 });
  });
  const box = await page.locator('[data-record-id="r1"]').boundingBox();
  result.dragFifty = await frames(page, () => dragFrom(page, box.x + box.width / 2, box.y + box.height / 2, 200, 150));
  await page.mouse.move(700, 450);
  result.pan = await frames(page, async () => {
    for (let i = 0; i < 60; i++) await page.mouse.wheel(15, 10);
  });
  result.pinch = await frames(page, async () => {
    await page.keyboard.down('Control');
    for (let i = 0; i < 60; i++) await page.mouse.wheel(0, i < 30 ? 4 : -4);
    await page.keyboard.up('Control');
  });
  await page.context().close();

  // a fresh page opens the seeded board
  const fresh = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  await fresh.addInitScript((count) => {
    const check = () => {
      const t = window.__pavletTest;
      if (t && t.session.network.synced && window.__synced === undefined) window.__synced = performance.now();
      if (document.querySelectorAll('[data-record-id]').length >= count) {
        window.__drawn = performance.now();
        return;
      }
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  }, n);
  await fresh.goto(`${host.base}/board/${id}`);
  await fresh.waitForFunction(() => window.__drawn !== undefined, null, { timeout: 120_000 });
  result.open = await fresh.evaluate(() => ({ syncedMs: Math.round(window.__synced ?? -1), firstFullFrameMs: Math.round(window.__drawn) }));
  await fresh.context().close();
  console.log(JSON.stringify(result));
}

await browser.close();
await host.stop();
