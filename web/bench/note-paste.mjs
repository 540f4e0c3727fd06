// A megabyte pasted into a text note, in Debian's chromium against the real host servers:
//   - the paste: how long the page's paste handler blocks (the event's dispatch), until the next
//     frame is drawn after it, until the whole text is in the note, and the longest the page was
//     busy at a stretch meanwhile (long tasks);
//   - the note's height afterwards (the client's bound);
//   - opening the board afterwards: from the start of navigation to the board drawn with the
//     note (status "ready", the note's box in the page, one frame later), on the page's clock;
//     and the same for a board whose note is short, for comparison.
// Prints one JSON line; medians over the runs.
//
//   node bench/note-paste.mjs [pastes] [opens] [webRoot]   (after a native build and
//                                                          `npx vite build --mode e2e --outDir dist-e2e`)
import { launchChromium, percentile, startHost } from './browserHost.mjs';

const pastes = Number(process.argv[2] ?? 3);
const opens = Number(process.argv[3] ?? 5);
const webRoot = process.argv[4] ?? 'dist-e2e';

const host = await startHost(webRoot);
const browser = await launchChromium();
const ready = (page) =>
  page.waitForFunction(() => document.querySelector('[data-board-view]')?.getAttribute('data-board-status') === 'ready', null, {
    timeout: 120_000,
  });

async function newBoard(name) {
  const reply = await fetch(`${host.base}/api/folders`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name, color: '#c5d4be' }),
  });
  return (await reply.json()).id;
}

async function openPage(board) {
  const page = await (await browser.newContext({ viewport: { width: 1200, height: 800 } })).newPage();
  await page.goto(`${host.base}/board/${board}`);
  await ready(page);
  return page;
}

const handler = [];
const frame = [];
const whole = [];
const longest = [];
const heights = [];
const openMs = [];
let board = '';
for (let run = 0; run < pastes; run++) {
  board = await newBoard(`Paste ${run}`);
  const page = await openPage(board);
  await page.evaluate(() => {
    const { board: store } = window.__pavletTest;
    store.createObject({ id: 'long-note', type: 'text', x: 100, y: 100, width: 260, height: 150, rotation: 0 });
  });
  await page.locator('[data-record-id="long-note"] .text-note').dblclick();
  await page.waitForSelector('[data-record-id="long-note"] [data-note-editor]');
  const timing = await page.evaluate(
    () =>
      new Promise((done) => {
        // the longest the page was busy at a stretch until the whole text was in
        let longest = 0;
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) longest = Math.max(longest, e.duration);
        }).observe({ type: 'longtask' });
        const line = 'The harbour log for the night shift, every ship that came in and every ship that went. '.padEnd(99, '.');
        const text = Array.from({ length: 10_100 }, (_, i) => `${i} ${line}`.slice(0, 99)).join('\n');
        const data = new DataTransfer();
        data.setData('text/plain', text);
        const editor = document.querySelector('[data-note-editor]');
        const start = performance.now();
        editor.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
        const handled = performance.now() - start;
        // the next frame that is drawn after it, and the whole text in the note
        requestAnimationFrame(() =>
          setTimeout(() => {
            const framed = performance.now() - start;
            const whole = () => {
              const f = window.__pavletTest.session.doc.getXmlFragment('note:long-note');
              if (f.length >= 10_100) done({ handled, framed, all: performance.now() - start, longest, bytes: text.length });
              else setTimeout(whole, 20);
            };
            whole();
          }),
        );
      }),
  );
  handler.push(timing.handled);
  frame.push(timing.framed);
  whole.push(timing.all);
  longest.push(timing.longest);
  await page.waitForFunction(() => window.__pavletTest.board.objectsById.get('long-note')?.height >= 4000 || false, null, { timeout: 120_000 }).catch(() => undefined);
  heights.push(await page.evaluate(() => window.__pavletTest.board.objectsById.get('long-note')?.height ?? null));
  // the host has the whole note before the board is opened anew
  const other = await openPage(board);
  await other.waitForFunction(
    (bytes) => {
      const f = window.__pavletTest.session.doc.getXmlFragment('note:long-note');
      return f.length >= 10_000 && f.toString().length >= bytes;
    },
    timing.bytes,
    { timeout: 120_000 },
  );
  await other.context().close();
  await page.context().close();
}

// the same opening of a board with a short note, for comparison on the same machine
const plain = await newBoard('Short note');
{
  const page = await openPage(plain);
  await page.evaluate(() => window.__pavletTest.board.createObject({ id: 'long-note', type: 'text', x: 100, y: 100, width: 260, height: 150 }));
  await page.waitForFunction(() => window.__pavletTest.session.doc.getMap('objects').has('long-note'));
  await page.context().close();
}
const plainMs = [];
for (let i = 0; i < opens; i++) {
  for (const [id, times] of [
    [board, openMs],
    [plain, plainMs],
  ]) {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    await page.goto(`${host.base}/board/${id}`);
    await ready(page);
    await page.waitForSelector('[data-record-id="long-note"] [data-note-viewer]', { state: 'attached', timeout: 120_000 });
    times.push(await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(() => done(performance.now()))))));
    await context.close();
  }
}
await browser.close();
await host.stop();

const med = (xs) => percentile(xs, 50, 1);
console.log(
  JSON.stringify({
    webRoot,
    pastes,
    pasteHandlerMs: { median: med(handler), max: Math.round(Math.max(...handler)) },
    pasteToNextFrameMs: { median: med(frame), max: Math.round(Math.max(...frame)) },
    pasteToAllInMs: { median: med(whole), max: Math.round(Math.max(...whole)) },
    longestTaskMs: { median: med(longest), max: Math.round(Math.max(...longest)) },
    noteHeight: heights,
    opens,
    openToDrawnMs: { median: med(openMs), max: Math.round(Math.max(...openMs)) },
    shortNoteOpenToDrawnMs: { median: med(plainMs), max: Math.round(Math.max(...plainMs)) },
  }),
);
