// A file of almost 100 MiB uploaded to a case file's media on loopback, against the real host:
//   - by curl -F to the upload route, and
//   - from Debian's chromium through the board's spawn menu ("Document…", the file chooser given
//     the file on disk): the request itself (its start to the end of the answer, as the browser
//     times it), and from the chooser's answer until the record is on the board;
// with the page's script heap (used size, sampled every 100 ms through the DevTools protocol)
// before and at its highest during the upload. The file is 4 KiB short of 100 MiB so that the
// whole request, the form's part headers included, stays within the host's limit.
// Prints one JSON line; medians over the runs.
//
//   node bench/media-upload.mjs [runs] [webRoot]   (after a native build and
//                                                  `npx vite build --mode e2e --outDir dist-e2e`)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchChromium, percentile, startHost } from './browserHost.mjs';

const runs = Number(process.argv[2] ?? 3);
const webRoot = process.argv[3] ?? 'dist-e2e';
const kBytes = 100 * 1024 * 1024 - 4096;
const kMiB = 1024 * 1024;

const scratch = mkdtempSync(join(tmpdir(), 'pavlet-upload-bench-'));
const file = join(scratch, 'bundle.zip');
{
  // bytes that do not compress, made once
  const block = Buffer.alloc(kMiB);
  let seed = 12345;
  for (let i = 0; i < block.length; i++) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    block[i] = seed >>> 24;
  }
  const whole = Buffer.alloc(kBytes);
  for (let at = 0; at < kBytes; at += kMiB) block.copy(whole, at, 0, Math.min(kMiB, kBytes - at));
  writeFileSync(file, whole);
}

const host = await startHost(webRoot);
const browser = await launchChromium();

async function newBoard(name) {
  const reply = await fetch(`${host.base}/api/folders`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ name, color: '#c5d4be' }),
  });
  return (await reply.json()).id;
}

function curlSeconds(board) {
  const out = execFileSync('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code} %{time_total}', '-F', `file=@${file};type=application/zip`, `${host.base}/api/folders/${board}/media`], {
    encoding: 'utf8',
  });
  const [status, seconds] = out.trim().split(' ');
  if (status !== '200' && status !== '201') throw new Error(`curl: status ${status}`);
  return Number(seconds);
}

async function pageRun(board) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  await page.goto(`${host.base}/board/${board}`);
  await page.waitForFunction(() => document.querySelector('[data-board-view]')?.getAttribute('data-board-status') === 'ready', null, { timeout: 120_000 });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const heap = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'JSHeapUsedSize').value;
  await cdp.send('HeapProfiler.collectGarbage');
  const before = await heap();
  let highest = before;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      highest = Math.max(highest, await heap());
      await new Promise((done) => setTimeout(done, 100));
    }
  })();

  await page.mouse.click(300, 300, { button: 'right' });
  const chooser = page.waitForEvent('filechooser');
  await page.locator('[data-spawn-kind="document"]').click();
  const finished = page.waitForEvent('requestfinished', { predicate: (r) => r.method() === 'POST' && r.url().endsWith('/media'), timeout: 600_000 });
  const started = performance.now();
  await (await chooser).setFiles(file);
  await page.waitForFunction(() => [...window.__pavletTest.board.objectsById.values()].some((r) => r.type === 'document' && r.filePath), null, {
    timeout: 600_000,
    polling: 50,
  });
  const seconds = (performance.now() - started) / 1000;
  // the request alone: from its start to the end of the host's answer
  const transferSeconds = (await finished).timing().responseEnd / 1000;
  sampling = false;
  await sampler;
  await context.close();
  return { seconds, transferSeconds, heapGrowthMiB: (highest - before) / kMiB };
}

const curl = [];
const page = [];
try {
  for (let i = 0; i < runs; i++) {
    const board = await newBoard(`Upload ${i}`);
    curl.push(curlSeconds(board));
    page.push(await pageRun(board));
  }
} finally {
  await browser.close();
  await host.stop();
  rmSync(scratch, { recursive: true, force: true });
}

const mib = kBytes / kMiB;
const curlMiBs = mib / percentile(curl, 50, 3);
const pageMiBs = mib / percentile(page.map((p) => p.transferSeconds), 50, 3);
const recordMiBs = mib / percentile(page.map((p) => p.seconds), 50, 3);
console.log(
  JSON.stringify({
    bench: 'media_upload',
    bytes: kBytes,
    runs,
    curl_mib_per_s: Math.round(curlMiBs * 10) / 10,
    page_mib_per_s: Math.round(pageMiBs * 10) / 10,
    page_to_curl: Math.round((pageMiBs / curlMiBs) * 100) / 100,
    // from the chooser's answer to the record on the board
    page_until_record_mib_per_s: Math.round(recordMiBs * 10) / 10,
    page_heap_growth_mib_max: Math.round(Math.max(...page.map((p) => p.heapGrowthMiB)) * 10) / 10,
  }),
);
