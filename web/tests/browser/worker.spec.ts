// The offline worker against the real host: a page at the loopback address (a secure context)
// gets it, pages and seen media load with the host stopped, media reach the host once, and an
// updated worker takes over only when asked. Each test has a host and a copy of the bundle of its
// own, since the tests stop hosts and change the worker.
import { cpSync, mkdtempSync, rmSync, appendFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, expect, test, type Browser, type BrowserContext, type Page } from '@playwright/test';
import { chromiumPath } from '../../playwright.config';
import { installFakeDesktop } from './support/fakeDesktop';
import { kDeadline, RunningHost, webRoot } from './support/host';

let bundle: string;
test.beforeEach(() => {
  bundle = mkdtempSync(join(tmpdir(), 'pavlet-worker-web-'));
  cpSync(webRoot, bundle, { recursive: true });
});
test.afterEach(() => rmSync(bundle, { recursive: true, force: true }));

async function startHost(): Promise<RunningHost> {
  return RunningHost.start({ webRoot: bundle, requestLog: true });
}

/** A new profile's page, its worker registered and in control (a reload after the first visit). */
async function controlledPage(browser: Browser, host: RunningHost, path = '/folders'): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext({ serviceWorkers: 'allow' });
  const page = await context.newPage();
  await page.goto(host.url(path));
  await expect(page.locator('html')).toHaveAttribute('data-offline-worker', 'registered', kDeadline);
  await page.evaluate(async () => void (await navigator.serviceWorker.ready));
  await page.reload();
  await expect.poll(() => page.evaluate(() => navigator.serviceWorker.controller !== null), kDeadline).toBe(true);
  return { context, page };
}

/** A stored media file of a new case file: its address on the host. */
async function uploadMedia(page: Page, host: RunningHost, caseFile: string, text: string): Promise<string> {
  const reply = await page.request.post(host.url(`/api/folders/${caseFile}/media`), {
    multipart: { file: { name: `${text}.txt`, mimeType: 'text/plain', buffer: Buffer.from(text) } },
  });
  expect(reply.ok(), await reply.text()).toBe(true);
  const media = (await reply.json()) as { id: string; kind: string };
  return `/media/folders/${caseFile}/${media.kind}/${media.id}`;
}

async function newCaseFile(page: Page, host: RunningHost): Promise<string> {
  const reply = await page.request.post(host.url('/api/folders'), { data: { name: 'Evidence', color: '#c5d4be' } });
  expect(reply.ok()).toBe(true);
  return ((await reply.json()) as { id: string }).id;
}

/** The page's own fetch, through its worker: the status and the body's text, or "failed". */
function fetchInPage(page: Page, path: string, headers: Record<string, string> = {}): Promise<{ status: number; text: string } | 'failed'> {
  return page.evaluate(
    async ([p, h]) => {
      try {
        const reply = await fetch(p, { headers: h });
        return { status: reply.status, text: await reply.text() };
      } catch {
        return 'failed' as const;
      }
    },
    [path, headers] as const,
  );
}

const getsOf = (host: RunningHost, target: string) => host.requests().filter((r) => r.method === 'GET' && r.target === target);

test('the worker controls a page after a reload, and the client is installable', async () => {
  const host = await startHost();
  // installability is judged for an ordinary profile only, not for a private one
  const profile = mkdtempSync(join(tmpdir(), 'pavlet-worker-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    args: ['--disable-gpu', '--no-first-run'],
    serviceWorkers: 'allow',
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(host.url('/folders'));
    await expect(page.locator('html')).toHaveAttribute('data-offline-worker', 'registered', kDeadline);
    await page.evaluate(async () => void (await navigator.serviceWorker.ready));
    await page.reload();
    await expect.poll(() => page.evaluate(() => navigator.serviceWorker.controller !== null), kDeadline).toBe(true);
    const cdp = await context.newCDPSession(page);
    const { installabilityErrors } = (await cdp.send('Page.getInstallabilityErrors')) as { installabilityErrors: unknown[] };
    expect(installabilityErrors).toEqual([]);
    // a board's address is answered with the precached start document, the office API is not
    const board = await page.goto(host.url('/board/abc123'));
    expect(board?.fromServiceWorker()).toBe(true);
    expect(await board?.text()).toContain('<div id="app"></div>');
    const session = await page.goto(host.url('/api/session'));
    expect(await session?.json()).toMatchObject({ officeId: host.office.officeId });
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
    await host.stop();
  }
});

test('with the host stopped, the pages, seen media and figures load and the session fails', async ({ browser }) => {
  const host = await startHost();
  let stopped = false;
  try {
    const { context, page } = await controlledPage(browser, host);
    const caseFile = await newCaseFile(page, host);
    const media = await uploadMedia(page, host, caseFile, 'minutes of the meeting');
    expect(await fetchInPage(page, media)).toEqual({ status: 200, text: 'minutes of the meeting' });
    // the chapter's figure loads once it is in view
    await page.goto(host.url('/manual/the-board#fig-2-1'));
    const figure = page.locator('#fig-2-1 img');
    await expect.poll(() => figure.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth), kDeadline).toBe(1284);
    const figureUrl = new URL((await figure.getAttribute('src'))!, host.url('/')).pathname;

    await host.stop();
    stopped = true;
    // only the worker's caches may answer now, not the browser's HTTP cache
    await (await context.newCDPSession(page)).send('Network.clearBrowserCache');
    expect(await fetchInPage(page, '/api/session')).toBe('failed');
    for (const [path, shown] of [
      ['/folders', page.getByRole('heading', { name: 'Cabinet' })],
      ['/manual/the-board', page.locator('article.manual-chapter[data-slug="the-board"]')],
      [`/board/${caseFile}`, page.locator('.board-toolbar')],
    ] as const) {
      const reply = await page.goto(host.url(path));
      expect(reply?.fromServiceWorker(), path).toBe(true);
      await expect(shown, path).toBeVisible(kDeadline);
    }
    expect(await fetchInPage(page, media)).toEqual({ status: 200, text: 'minutes of the meeting' });
    const again = await fetchInPage(page, figureUrl);
    expect(again !== 'failed' && again.status).toBe(200);
    await context.close();
  } finally {
    if (!stopped) await host.stop();
  }
});

test('a media file reaches the host once; a later range is cut from the stored file', async ({ browser }) => {
  const host = await startHost();
  try {
    const { context, page } = await controlledPage(browser, host);
    const caseFile = await newCaseFile(page, host);
    const media = await uploadMedia(page, host, caseFile, 'abcdefghij');
    // the browser's own HTTP cache keeps media for a year: empty it before each request, so
    // that only the worker's cache can spare the host
    const cdp = await context.newCDPSession(page);
    const emptyHttpCache = () => cdp.send('Network.clearBrowserCache');
    expect(await fetchInPage(page, media)).toEqual({ status: 200, text: 'abcdefghij' });
    await emptyHttpCache();
    expect(await fetchInPage(page, media)).toEqual({ status: 200, text: 'abcdefghij' });
    await emptyHttpCache();
    expect(await fetchInPage(page, media, { Range: 'bytes=2-5' })).toEqual({ status: 206, text: 'cdef' });
    expect(getsOf(host, media)).toHaveLength(1);
    // once the client has deleted the cache (as it does when the host moved to another office),
    // the next request goes to the host again
    await page.evaluate(() => caches.delete('pavlet-media'));
    await emptyHttpCache();
    expect(await fetchInPage(page, media)).toEqual({ status: 200, text: 'abcdefghij' });
    expect(getsOf(host, media)).toHaveLength(2);
    // the office API is never stored
    await fetchInPage(page, '/api/folders');
    await fetchInPage(page, '/api/folders');
    expect(getsOf(host, '/api/folders').length).toBeGreaterThanOrEqual(2);
    await context.close();
  } finally {
    await host.stop();
  }
});

test('the 501st media file stored evicts the least recently used one', async ({ browser }) => {
  test.setTimeout(240_000);
  const host = await startHost();
  try {
    const { context, page } = await controlledPage(browser, host);
    const caseFile = await newCaseFile(page, host);
    const media: string[] = [];
    for (let batch = 0; batch < 501; batch += 25) {
      const texts = Array.from({ length: Math.min(25, 501 - batch) }, (_, i) => `note ${batch + i}`);
      media.push(...(await Promise.all(texts.map((t) => uploadMedia(page, host, caseFile, t)))));
    }
    const keys = () =>
      page.evaluate(async () => (await (await caches.open('pavlet-media')).keys()).map((r) => new URL(r.url).pathname));
    // one at a time, so that each is used later than the one before
    await page.evaluate(async (paths) => {
      for (const p of paths) {
        await (await fetch(p)).text();
        await new Promise((done) => setTimeout(done, 2));
      }
    }, media.slice(0, 500));
    await expect.poll(async () => (await keys()).length, kDeadline).toBe(500);
    // the first is used again, so the second is now the least recently used
    expect(await fetchInPage(page, media[0]!)).toEqual({ status: 200, text: 'note 0' });
    await page.evaluate(() => new Promise((done) => setTimeout(done, 5)));
    expect(await fetchInPage(page, media[500]!)).toEqual({ status: 200, text: 'note 500' });
    await expect.poll(async () => (await keys()).includes(media[1]!), kDeadline).toBe(false);
    const left = await keys();
    expect(left).toHaveLength(500);
    expect(left).toContain(media[0]);
    expect(left).toContain(media[500]);
    expect(getsOf(host, media[0]!)).toHaveLength(1);
    await context.close();
  } finally {
    await host.stop();
  }
});

test('a new worker waits, and takes over with a reload when a page sends "SKIP_WAITING"', async ({ browser }) => {
  const host = await startHost();
  try {
    const { context, page } = await controlledPage(browser, host);
    // a new bundle: another worker file
    appendFileSync(join(bundle, 'sw.js'), '\n// the next build\n');
    await page.evaluate(async () => (await navigator.serviceWorker.getRegistration())!.update());
    await expect
      .poll(() => page.evaluate(async () => (await navigator.serviceWorker.getRegistration())?.waiting?.state ?? null), kDeadline)
      .toBe('installed');
    // the client itself never sends it: a page started afresh leaves the new worker waiting
    await page.reload();
    await expect(page.locator('html')).toHaveAttribute('data-offline-worker', 'registered', kDeadline);
    expect(await page.evaluate(async () => (await navigator.serviceWorker.getRegistration())?.waiting?.state ?? null)).toBe('installed');
    await page.evaluate(() => Object.assign(window, { __beforeTakeOver: true }));
    await Promise.all([
      page.waitForEvent('load', kDeadline),
      page.evaluate(async () => (await navigator.serviceWorker.getRegistration())!.waiting!.postMessage({ type: 'SKIP_WAITING' })),
    ]);
    await expect.poll(() => page.evaluate(() => '__beforeTakeOver' in window), kDeadline).toBe(false);
    expect(await page.evaluate(async () => (await navigator.serviceWorker.getRegistration())!.waiting)).toBeNull();
    await context.close();
  } finally {
    await host.stop();
  }
});

test('no worker over plain HTTP under a LAN name, nor in the desktop window', async ({ browser }) => {
  const host = await startHost();
  const lan = await chromium.launch({
    executablePath: chromiumPath,
    args: ['--disable-gpu', '--no-first-run', `--host-resolver-rules=MAP pavlet.test 127.0.0.1`],
  });
  try {
    const page = await lan.newPage();
    await page.goto(host.url('/folders', 'pavlet.test'));
    await expect(page.getByRole('heading', { name: 'Cabinet' })).toBeVisible(kDeadline);
    await expect(page.locator('html')).toHaveAttribute('data-offline-worker', 'off');
    expect(await page.evaluate(() => window.isSecureContext)).toBe(false);

    const desktop = await (await browser.newContext({ serviceWorkers: 'allow' })).newPage();
    await installFakeDesktop(desktop, { openId: 'officeaaaa', officeChanges: 'answer' });
    await desktop.goto(host.url('/folders'));
    await expect(desktop.getByRole('heading', { name: 'Cabinet' })).toBeVisible(kDeadline);
    await expect(desktop.locator('html')).toHaveAttribute('data-offline-worker', 'off');
    expect(await desktop.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length)).toBe(0);
    expect(getsOf(host, '/sw.js')).toEqual([]);
    await desktop.context().close();
  } finally {
    await lan.close();
    await host.stop();
  }
});
