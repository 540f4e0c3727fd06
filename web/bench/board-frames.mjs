// Frame times of the board view in Debian's chromium against the real host, for boards of 200,
// 1,000 and 3,000 records with a third as many threads:
//   - drag one: one record dragged by the mouse across 60 moves;
//   - drag 50: fifty selected records dragged together;
//   - pan: 60 wheel pans;
//   - pinch: 60 trackpad pinch steps (wheel with Ctrl, small deltas);
//   - open: a new page from the start of navigation to the room's sync and to the first frame
//     with every record drawn, on the page's clock;
//   - typing: 40 keys typed one by one into a note open in its editor, while a second page shows
//     the same board: from each key down to the first animation frame after the editor holds the
//     character (local), and after the other page's note shows it (remote), on the pages' shared
//     wall clock (time origin + performance.now()).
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

// The times at which the text of the element `selector` (looked up anew, as editors come and go)
// reached each length, taken at the first animation frame after the change.
function watchText(page, selector) {
  return page.evaluate((sel) => {
    window.__textTimes = [];
    const seen = new Set();
    const look = () => {
      const length = document.querySelector(sel)?.textContent?.length ?? 0;
      if (seen.has(length)) return;
      seen.add(length);
      requestAnimationFrame((t) => window.__textTimes.push({ length, at: performance.timeOrigin + t }));
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, selector);
}

async function typing(id, n) {
  const keys = 40;
  const [writer, reader] = [await openPage(id), await openPage(id)];
  for (const page of [writer, reader]) {
    await page.waitForFunction((count) => document.querySelectorAll('[data-record-id]').length >= count, n, { timeout: 120_000 });
    await page.evaluate(() => window.__pavletTest.canvas.setViewport({ x: 0, y: 0, zoom: 1 }));
  }
  const body = writer.locator('[data-record-id="r2"] [data-card-body]');
  await body.click();
  await body.dblclick();
  await writer.waitForSelector('[data-record-id="r2"] [data-note-editor]:focus', { timeout: 60_000 });
  await watchText(writer, '[data-record-id="r2"] [data-note-editor]');
  await watchText(reader, '[data-record-id="r2"] [data-note-viewer]');
  await writer.evaluate(() => {
    window.__keyTimes = [];
    window.addEventListener('keydown', () => window.__keyTimes.push(performance.timeOrigin + performance.now()), true);
  });
  for (let i = 0; i < keys; i++) {
    await writer.keyboard.press(String.fromCharCode(97 + (i % 26)));
    await reader.waitForFunction((length) => window.__textTimes.some((t) => t.length >= length), i + 1, { timeout: 60_000 });
  }
  const pressed = await writer.evaluate(() => window.__keyTimes);
  const delays = async (page) => {
    const times = await page.evaluate(() => window.__textTimes);
    return pressed.map((at, i) => Math.min(...times.filter((t) => t.length >= i + 1).map((t) => t.at)) - at);
  };
  const [local, remote] = [await delays(writer), await delays(reader)];
  await writer.context().close();
  await reader.context().close();
  const summary = (v) => ({ p50: percentile(v, 50, 1), p95: percentile(v, 95, 1), max: percentile(v, 100, 1) });
  return { keys, localMs: summary(local), remoteMs: summary(remote) };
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

  result.typing = await typing(id, n);
  console.log(JSON.stringify(result));
}

await browser.close();
await host.stop();
