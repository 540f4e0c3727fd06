// Time from the start of navigation to "/" until the first page (the cabinet) is drawn, in
// Debian's chromium against the real host servers. Cold: a new browser context (empty cache)
// per run; warm: a reload in the same context. Prints one JSON line.
//
//   node bench/first-page.mjs [runs]     (after a native build and `vite build`)
import { launchChromium, percentile, startHost } from './browserHost.mjs';

const runs = Number(process.argv[2] ?? 20);
const host = await startHost('dist');
const url = `${host.base}/`;

// the moment the cabinet's heading is in the document, on the page's own clock
const watch = () => {
  new MutationObserver((_, observer) => {
    if ([...document.querySelectorAll('h1')].some((h) => h.textContent === 'Cabinet')) {
      window.__firstPage = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
};

const browser = await launchChromium();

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
await host.stop();

const pct = (xs, p) => percentile(xs, p);
console.log(
  JSON.stringify({ runs, coldMs: { p50: pct(cold, 50), p95: pct(cold, 95) }, warmMs: { p50: pct(warm, 50), p95: pct(warm, 95) } }),
);
