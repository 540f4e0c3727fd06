// Media on the board between two browsers through the real host: a picture chosen through the
// spawn menu copies with a filling rule and becomes one record that both screens show from the
// host, sized once from the picture; files dropped or pasted on one page become records on both,
// cascaded; a refused upload says why on its ghost and leaves nothing; stored addresses that are
// not the host's media load nothing. Runs the e2e build, whose test handle reaches the stores.
import { expect, test, type Browser, type Page } from '@playwright/test';
import { callsOf, installFakeDesktop, setAnswers } from './support/fakeDesktop';
import { ada, bea, e2eWebRoot, kDeadline, newCaseFile, pageAs, useHost, type Participant } from './support/host';
import { openBoard as openBoardAs } from './support/board';

const host = useHost({ webRoot: e2eWebRoot });

interface StoredRecord {
  id: string;
  type: string;
  x: number;
  y: number;
  width: number;
  height: number;
  filePath?: string;
  fileName?: string;
  mime?: string;
  size?: number;
  aspectRatio?: number;
  originalWidth?: number;
}
interface Handle {
  board: {
    objectsById: Map<string, StoredRecord>;
    connections: { sourceObjectId: string; targetObjectId: string; targetPinId: string }[];
    createObject(values: Record<string, unknown>): string;
    createConnection(values: Record<string, unknown>): string;
    stopCapturing(): void;
  };
  canvas: { setViewport(v: { x: number; y: number; zoom: number }): void };
  uploadSettings: { timeoutMs: number };
}
type TestWindow = Window & { __pavletTest: Handle };

async function openBoard(browser: Browser, caseFile: string, who: Participant): Promise<Page> {
  const page = await openBoardAs(host(), browser, caseFile, who);
  await page.evaluate(() => (window as unknown as TestWindow).__pavletTest.canvas.setViewport({ x: 0, y: 0, zoom: 1 }));
  return page;
}

/** The records of one kind as the page's store reads them. */
function recordsOf(page: Page, type: string): Promise<StoredRecord[]> {
  return page.evaluate(
    (t) =>
      [...(window as unknown as TestWindow).__pavletTest.board.objectsById.values()]
        .filter((r) => r.type === t)
        .map((r) => ({ ...r }))
        .sort((a, b) => a.x - b.x),
    type,
  );
}

/**
 * A picture made by the page's canvas: a JPEG (or PNG) of the given size whose noise keeps it
 * large enough for a throttled upload to take a while.
 */
async function picture(page: Page, width: number, height: number, type = 'image/jpeg'): Promise<Buffer> {
  const base64 = await page.evaluate(
    async ([w, h, t]) => {
      const canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext('2d')!;
      const image = g.createImageData(w, h);
      let seed = 7;
      for (let i = 0; i < image.data.length; i++) {
        seed = (seed * 1103515245 + 12345) & 0x7fffffff;
        image.data[i] = i % 4 === 3 ? 255 : seed & 0xff;
      }
      g.putImageData(image, 0, 0);
      const blob = await new Promise<Blob>((done) => canvas.toBlob((b) => done(b!), t, 0.9));
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let text = '';
      for (const b of bytes) text += String.fromCharCode(b);
      return btoa(text);
    },
    [width, height, type] as const,
  );
  return Buffer.from(base64, 'base64');
}

/** Opens the spawn menu on empty cork at a page point and chooses `kind`, answering its file dialog. */
async function spawnWithFile(page: Page, at: { x: number; y: number }, kind: string, file: { name: string; mimeType: string; buffer: Buffer }): Promise<void> {
  await page.mouse.click(at.x, at.y, { button: 'right' });
  const entry = page.locator(`[data-spawn-menu] [data-spawn-kind="${kind}"]`);
  await expect(entry).toBeVisible();
  const chooser = page.waitForEvent('filechooser');
  await entry.click();
  await (await chooser).setFiles(file);
}

test('a picture chosen through the spawn menu copies with a filling rule, then both screens show one record from the host, sized once', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Harbour');
  const [a, b] = await Promise.all([openBoard(browser, caseFile, ada), openBoard(browser, caseFile, bea)]);
  const jpeg = await picture(a, 1600, 1200);

  // the menu names its file kinds with "…" and stays open when the dialog is closed without a file
  await a.mouse.click(300, 300, { button: 'right' });
  await expect(a.locator('[data-spawn-kind="image"]')).toHaveText(/Image…|image…/i);
  const cancelled = a.waitForEvent('filechooser');
  await a.locator('[data-spawn-kind="image"]').click();
  await (await cancelled).setFiles([]);
  await expect(a.locator('[data-spawn-menu]')).toBeVisible();
  await a.keyboard.press('Escape');
  await expect(a.locator('[data-spawn-menu]')).toHaveCount(0);

  // a slow link: the ghost's rule fills while the bytes go
  const cdp = await a.context().newCDPSession(a);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: Math.max(64 * 1024, jpeg.length / 4) });
  await spawnWithFile(a, { x: 300, y: 300 }, 'image', { name: 'dock.jpg', mimeType: 'image/jpeg', buffer: jpeg });
  const ghost = a.locator('[data-transit-state="copying"]');
  await expect(ghost).toContainText('Copying dock.jpg');
  await expect
    .poll(async () => parseFloat((await a.locator('[data-transit-fill]').getAttribute('style').catch(() => null))?.match(/width:\s*([\d.]+)%/)?.[1] ?? '0'), kDeadline)
    .toBeGreaterThan(0);
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });

  for (const page of [a, b]) {
    await expect.poll(async () => (await recordsOf(page, 'image')).map((r) => [r.width, r.height, r.originalWidth]), kDeadline).toEqual([[300, 273, 1600]]);
    const [record] = await recordsOf(page, 'image');
    expect(record!.filePath).toMatch(new RegExp(`^/media/folders/${caseFile}/images/[0-9a-z]+$`));
    expect(record!.aspectRatio).toBeCloseTo(4 / 3, 9);
    // the picture loads from the host's board copy on both screens
    const img = page.locator(`[data-record-id="${record!.id}"] img`);
    await expect(img).toHaveAttribute('src', record!.filePath!);
    await expect.poll(() => img.evaluate((el: HTMLImageElement) => el.naturalWidth), kDeadline).toBeGreaterThan(0);
  }
  await expect(a.locator('[data-transit-state]')).toHaveCount(0);
  await b.screenshot({ path: test.info().outputPath('picture-on-the-other-screen.png') });
  // the size nobody set is no undo step: undo takes the picture away whole
  await a.locator('[data-board-view]').focus();
  await a.keyboard.press('Control+z');
  for (const page of [a, b]) await expect.poll(() => recordsOf(page, 'image'), kDeadline).toEqual([]);
  await Promise.all([a.context().close(), b.context().close()]);
});

/** Drops files on the board at a page point, as a drag from the desktop would. */
async function dropFiles(page: Page, at: { x: number; y: number }, files: { name: string; type: string; base64: string }[]): Promise<void> {
  await page.evaluate(
    ([x, y, list]) => {
      const data = new DataTransfer();
      for (const f of list) data.items.add(new File([Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))], f.name, { type: f.type }));
      const target = document.elementFromPoint(x, y)!;
      for (const type of ['dragenter', 'dragover', 'drop']) {
        target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, dataTransfer: data }));
      }
    },
    [at.x, at.y, files] as const,
  );
}

test('three files dropped at once on one screen become three records on both, 24 px apart; a pasted file lands under the pointer, not while a field has focus', async ({
  browser,
}) => {
  const caseFile = await newCaseFile(browser, host(), 'Docks');
  const [a, b] = await Promise.all([openBoard(browser, caseFile, ada), openBoard(browser, caseFile, bea)]);
  const png = (await picture(a, 40, 30, 'image/png')).toString('base64');
  const text = Buffer.from('minutes of the meeting\n').toString('base64');
  await dropFiles(a, { x: 200, y: 200 }, [
    { name: 'one.png', type: 'image/png', base64: png },
    { name: 'minutes.txt', type: 'text/plain', base64: text },
    { name: 'bundle.zip', type: 'application/zip', base64: text },
  ]);
  for (const page of [a, b]) {
    await expect
      .poll(async () => [...(await recordsOf(page, 'image')), ...(await recordsOf(page, 'document'))].map((r) => [r.type, r.x, r.y, r.fileName ?? null]), kDeadline)
      .toEqual([
        ['image', 200, 200, null],
        ['document', 220, 220, 'minutes.txt'],
        ['document', 240, 240, 'bundle.zip'],
      ]);
  }
  // 24 px apart, snapped to the 20 px grid: 200, 224 → 220, 248 → 240
  const docs = await recordsOf(b, 'document');
  expect(docs.map((d) => [d.mime, d.size])).toEqual([
    ['text/plain', 23],
    ['application/zip', 23],
  ]);

  // a paste: under the last pointer position over the board
  await a.mouse.move(600, 400);
  const paste = (page: Page) =>
    page.evaluate((f) => {
      const data = new DataTransfer();
      data.items.add(new File([Uint8Array.from(atob(f), (c) => c.charCodeAt(0))], 'pasted.png', { type: 'image/png' }));
      document.activeElement?.dispatchEvent(new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: data }));
    }, png);
  // a field that edits text keeps its paste
  await a.evaluate(() => {
    const field = document.createElement('input');
    field.id = 'field';
    document.body.append(field);
    field.focus();
  });
  await paste(a);
  await a.evaluate(() => document.getElementById('field')!.remove());
  await a.locator('[data-board-view]').focus();
  await paste(a);
  for (const page of [a, b]) await expect.poll(async () => (await recordsOf(page, 'image')).map((r) => [r.x, r.y]), kDeadline).toEqual([[200, 200], [600, 400]]);
  await Promise.all([a.context().close(), b.context().close()]);
});

test('a refused upload says why on its ghost, goes on a press, and leaves nothing on either screen', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Refusals');
  const [a, b] = await Promise.all([openBoard(browser, caseFile, ada), openBoard(browser, caseFile, bea)]);
  const png = await picture(a, 40, 30, 'image/png');
  const cases: [string, (route: import('@playwright/test').Route) => Promise<void>, string][] = [
    ['413', (r) => r.fulfill({ status: 413, body: '' }), 'File is too large (max 100 MB)'],
    ['507', (r) => r.fulfill({ status: 507, body: '' }), 'The host disk is nearly full: upload refused'],
    ['418', (r) => r.fulfill({ status: 418, body: '' }), 'The host refused the upload (418)'],
    ['an abort', (r) => r.abort(), 'The host did not answer'],
    // a stall: no answer within the (shortened) time-out
    ['a stall', () => new Promise<void>(() => undefined), 'The host took too long to answer'],
  ];
  await a.evaluate(() => ((window as unknown as TestWindow).__pavletTest.uploadSettings.timeoutMs = 1500));
  for (const [name, answer, message] of cases) {
    await test.step(name, async () => {
      await a.route('**/api/folders/*/media', answer);
      await spawnWithFile(a, { x: 300, y: 300 }, 'image', { name: 'one.png', mimeType: 'image/png', buffer: png });
      const refused = a.locator('[data-transit-state="refused"]');
      await expect(refused).toHaveText(message, kDeadline);
      if (name === '413') await a.screenshot({ path: test.info().outputPath('refused-ghost.png') });
      await refused.dispatchEvent('pointerdown');
      await expect(a.locator('[data-transit-state]')).toHaveCount(0);
      await a.unroute('**/api/folders/*/media');
    });
  }
  // a picture chosen as a document is refused before anything is sent
  await a.mouse.click(300, 300, { button: 'right' });
  const chooser = a.waitForEvent('filechooser');
  await a.locator('[data-spawn-kind="document"]').click();
  await (await chooser).setFiles({ name: 'one.png', mimeType: 'image/png', buffer: png });
  await expect(a.locator('[data-transit-state="refused"]')).toHaveText('That file is a picture. Put it up with ADD IMAGE.');
  for (const page of [a, b]) {
    expect(await recordsOf(page, 'image')).toEqual([]);
    expect(await recordsOf(page, 'document')).toEqual([]);
  }
  await Promise.all([a.context().close(), b.context().close()]);
});

/** A file stored in the case file's media through the upload route; answers its media URL. */
async function upload(page: Page, caseFile: string, name: string, mimeType: string, body: string): Promise<string> {
  const reply = await page.request.post(host().url(`/api/folders/${caseFile}/media`), { multipart: { file: { name, mimeType, buffer: Buffer.from(body) } } });
  expect(reply.ok()).toBe(true);
  const { id, kind } = (await reply.json()) as { id: string; kind: string };
  return `/media/folders/${caseFile}/${kind}/${id}`;
}

const kPdf = '%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n';

test('a document that a browser shows opens in a new tab without an opener; another downloads under its name', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Papers');
  const a = await openBoard(browser, caseFile, ada);
  const pdf = await upload(a, caseFile, 'report.final.PDF', 'application/pdf', kPdf);
  const zip = await upload(a, caseFile, 'bundle.zip', 'application/zip', 'PK\u0005\u0006' + '\0'.repeat(18));
  await a.evaluate(
    ([p, z]) => {
      const { board } = (window as unknown as TestWindow).__pavletTest;
      board.createObject({ id: 'pdf', type: 'document', x: 100, y: 100, filePath: p, fileName: 'report.final.PDF', mime: 'application/pdf', size: 180 });
      board.createObject({ id: 'zip', type: 'document', x: 400, y: 100, filePath: z, fileName: 'bundle.zip', mime: 'application/zip', size: 22 });
    },
    [pdf, zip] as const,
  );
  const pdfLink = a.locator('[data-record-id="pdf"] [data-document-link]');
  await expect(pdfLink).toHaveText('Open');
  await expect(a.locator('[data-record-id="pdf"]')).toContainText('PDF');
  const popup = a.waitForEvent('popup');
  await pdfLink.click();
  const tab = await popup;
  await tab.waitForLoadState();
  expect(await tab.evaluate(() => window.opener)).toBeNull();
  expect(new URL(tab.url()).pathname).toBe(pdf);
  expect(new URL(tab.url()).searchParams.get('original')).toBe('1');

  const zipLink = a.locator('[data-record-id="zip"] [data-document-link]');
  await expect(zipLink).toHaveText('Save');
  const download = a.waitForEvent('download');
  await zipLink.click();
  expect((await download).suggestedFilename()).toBe('bundle.zip');
  await a.context().close();
});

test('records whose stored address is not the host\'s media load nothing from anywhere else', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Strangers');
  const [a, b] = await Promise.all([openBoard(browser, caseFile, ada), openBoard(browser, caseFile, bea)]);
  const outside: string[] = [];
  const own = new URL(host().url('/')).origin;
  // the client's own pictures (the pin, the cork: "/board/…", the bundle's "/assets/…") may come
  // whenever a record is drawn; any other picture, or anything from elsewhere, came from a stored
  // address
  const ownPictures = /^\/(board|assets)\/[^/]+$/;
  b.on('request', (r) => {
    const url = new URL(r.url());
    const picture = r.resourceType() === 'image' && !url.pathname.startsWith('/media/') && !ownPictures.test(url.pathname);
    if (url.origin !== own || picture) outside.push(r.url());
  });
  const values = ['https://example.invalid/x.png', 'file:///etc/passwd', 'data:image/png;base64,iVBORw0KGgo=', '/media/../etc/passwd', '/etc/passwd', 'http://127.0.0.1:9/media/folders/a/images/b'];
  await a.evaluate(
    (list) => {
      const { board } = (window as unknown as TestWindow).__pavletTest;
      list.forEach((v, i) => {
        const kind = ['image', 'video', 'pinMap', 'document'][i % 4]!;
        board.createObject({ id: `r${i}`, type: kind, x: 100 + 300 * (i % 3), y: 100 + 300 * Math.floor(i / 3), filePath: v, fileName: 'x.pdf' });
      });
    },
    values,
  );
  await expect(b.locator('[data-media-empty]')).toHaveCount(values.filter((_, i) => i % 4 !== 3).length, kDeadline);
  // the documents among them have no link to follow
  await expect(b.locator('[data-document-link][aria-disabled="true"]')).toHaveCount(values.filter((_, i) => i % 4 === 3).length);
  await expect(b.locator('img, video')).toHaveCount(0);
  expect(outside).toEqual([]);
  await Promise.all([a.context().close(), b.context().close()]);
});

/** The pins of a map and the threads tied to them, as a page's store reads them. */
function pinsAndThreads(page: Page, mapId: string): Promise<{ pins: [number, number][]; threads: string[] }> {
  return page.evaluate((id) => {
    const { board } = (window as unknown as TestWindow).__pavletTest;
    const map = board.objectsById.get(id) as unknown as { pins?: Record<string, { x: number; y: number; createdAt: number }> };
    const pins = Object.values(map?.pins ?? {})
      .sort((a, b) => a.createdAt - b.createdAt)
      .map((p) => [Math.round(p.x * 100) / 100, Math.round(p.y * 100) / 100] as [number, number]);
    const threads = board.connections.filter((t) => t.targetObjectId === id).map((t) => `${t.sourceObjectId}>${Object.keys(map?.pins ?? {}).indexOf(t.targetPinId) >= 0 ? 'pin' : t.targetPinId}`);
    return { pins, threads: threads.sort() };
  }, mapId);
}

test('pins dropped on one screen show on the other; pulling a pin takes its two threads, and one undo brings all three back on both', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Map room');
  const [a, b] = await Promise.all([openBoard(browser, caseFile, ada), openBoard(browser, caseFile, bea)]);
  await a.evaluate(() => {
    const { board } = (window as unknown as TestWindow).__pavletTest;
    board.createObject({ id: 'm', type: 'pinMap', x: 100, y: 100, width: 600, height: 400, rotation: 0 });
    board.createObject({ id: 'l1', type: 'label', x: 800, y: 60, width: 320, height: 80, rotation: 0 });
    board.createObject({ id: 'l2', type: 'label', x: 800, y: 400, width: 320, height: 80, rotation: 0 });
  });
  const map = a.locator('[data-record-id="m"]');
  await expect(map).toBeVisible(kDeadline);
  // a click selects the map; its tool tab starts pin dropping
  await a.locator('[data-record-id="m"] [data-pin-mat]').click();
  await a.locator('[data-pin-drop-toggle]').click();
  await expect(a.locator('[data-pin-dropping="true"]')).toHaveCount(1);
  const mat = (await a.locator('[data-pin-mat="m"]').boundingBox())!;
  const at = (fx: number, fy: number) => ({ x: mat.x + fx * mat.width, y: mat.y + fy * mat.height });
  for (const [fx, fy] of [
    [0.25, 0.5],
    [0.5, 0.25],
    [0.995, 0.995],
  ] as const) {
    const p = at(fx, fy);
    await a.mouse.click(p.x, p.y);
  }
  // shares of the mat, to two places
  const dropped = [
    [0.25, 0.5],
    [0.5, 0.25],
    [1, 1],
  ];
  for (const page of [a, b]) await expect.poll(async () => (await pinsAndThreads(page, 'm')).pins, kDeadline).toEqual(dropped);
  await expect(b.locator('[data-record-id="m"] [data-map-pin]')).toHaveCount(3);

  // two threads to the first pin, written by the other page
  await b.evaluate(() => {
    const { board } = (window as unknown as TestWindow).__pavletTest;
    const map = board.objectsById.get('m') as unknown as { pins: Record<string, { id: string; createdAt: number }> };
    const first = Object.values(map.pins).sort((x, y) => x.createdAt - y.createdAt)[0]!.id;
    for (const source of ['l1', 'l2']) board.createConnection({ sourceObjectId: source, sourcePinId: `${source}-pin-top-left`, targetObjectId: 'm', targetPinId: first });
  });
  for (const page of [a, b]) await expect.poll(async () => (await pinsAndThreads(page, 'm')).threads, kDeadline).toEqual(['l1>pin', 'l2>pin']);
  await expect(a.locator('[data-thread]')).not.toHaveCount(0);
  await a.evaluate(() => (window as unknown as TestWindow).__pavletTest.board.stopCapturing());

  // pulling the pin while dropping takes its threads with it, on both screens
  const first = at(0.25, 0.5);
  await a.mouse.click(first.x, first.y);
  for (const page of [a, b]) {
    await expect.poll(() => pinsAndThreads(page, 'm'), kDeadline).toEqual({ pins: dropped.slice(1), threads: [] });
  }
  await a.locator('[data-board-view]').focus();
  await a.keyboard.press('Control+z');
  for (const page of [a, b]) {
    await expect.poll(() => pinsAndThreads(page, 'm'), kDeadline).toEqual({ pins: dropped, threads: ['l1>pin', 'l2>pin'] });
  }
  await Promise.all([a.context().close(), b.context().close()]);
});

test('in the desktop window a chosen picture is copied by the host from its path, a document is saved through the save dialog, and a backup goes through the bridge; a browser cannot back up', async ({
  browser,
}) => {
  const caseFile = await newCaseFile(browser, host(), 'Desk');
  const officeId = host().office.officeId;
  const desk = await pageAs(browser, officeId, ada, { viewport: { width: 1200, height: 800 } });
  await installFakeDesktop(desk, {
    openId: officeId,
    officeChanges: 'answer',
    answers: {
      'plugin:dialog|open': { value: '/home/ada/Pictures/dock.jpg' },
      import_media: { value: { id: 'm1', kind: 'images', fileName: 'dock.jpg', mime: 'image/jpeg', size: 2048 } },
      'plugin:dialog|save': { value: '/home/ada/bundle.zip' },
      save_media_copy: { value: null },
    },
  });
  await desk.goto(host().url(`/board/${caseFile}`));
  await expect(desk.locator('[data-board-view]')).toHaveAttribute('data-board-status', 'ready', kDeadline);
  await desk.evaluate(() => (window as unknown as TestWindow).__pavletTest.canvas.setViewport({ x: 0, y: 0, zoom: 1 }));

  // the picture: the dialog's path goes to the host, which answers the stored file
  await desk.mouse.click(300, 300, { button: 'right' });
  await desk.locator('[data-spawn-kind="image"]').click();
  await expect.poll(async () => (await recordsOf(desk, 'image')).map((r) => r.filePath), kDeadline).toEqual([`/media/folders/${caseFile}/images/m1`]);
  expect((await callsOf(desk, 'import_media')).map((c) => c.args)).toEqual([{ folderId: caseFile, filePath: '/home/ada/Pictures/dock.jpg' }]);

  // a document that is no page: "Save" asks where, then the host copies it there
  await desk.evaluate((cf) => {
    (window as unknown as TestWindow).__pavletTest.board.createObject({
      id: 'zip',
      type: 'document',
      x: 700,
      y: 100,
      filePath: `/media/folders/${cf}/files/z1`,
      fileName: 'bundle.zip',
      mime: 'application/zip',
      size: 22,
    });
  }, caseFile);
  await desk.locator('[data-record-id="zip"] [data-document-link]').click();
  await expect.poll(async () => (await callsOf(desk, 'save_media_copy')).map((c) => c.args), kDeadline).toEqual([
    { mediaPath: `/media/folders/${caseFile}/files/z1`, destination: '/home/ada/bundle.zip' },
  ]);
  expect((await callsOf(desk, 'plugin:dialog|save')).map((c) => (c.args.options as { title?: string; defaultPath?: string } | undefined) ?? c.args)).toMatchObject([
    { title: 'Save a copy', defaultPath: 'bundle.zip' },
  ]);

  // a backup of everything into the folder the dialog picked
  await setAnswers(desk, {
    'plugin:dialog|open': { value: '/home/ada/Backups' },
    backup_all_folders: { value: { targetDir: '/home/ada/Backups', exported: [{ id: caseFile }], skipped: [], indexPath: '/home/ada/Backups/index.md' } },
  });
  await desk.locator('[data-backup-chip]').click();
  await desk.getByRole('button', { name: 'Back up everything' }).click();
  await expect.poll(async () => (await callsOf(desk, 'backup_all_folders')).map((c) => c.args), kDeadline).toEqual([{ format: 'markdown', targetDir: '/home/ada/Backups' }]);
  await expect(desk.locator('[data-backup-age]')).toBeVisible();
  await desk.context().close();

  const web = await openBoard(browser, caseFile, bea);
  await web.locator('[data-backup-chip]').click();
  await web.getByRole('button', { name: 'Back up everything' }).click();
  await expect(web.locator('[data-backup-error]')).toHaveText('Export is only available in the desktop app.');
  await web.context().close();
});

/** A short clip recorded by the page from a canvas (WebM), as bytes. */
async function clip(page: Page, width: number, height: number): Promise<Buffer> {
  const base64 = await page.evaluate(
    async ([w, h]) => {
      const canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext('2d')!;
      const stream = canvas.captureStream(25);
      const recorder = new MediaRecorder(stream, { mimeType: 'video/webm' });
      const chunks: Blob[] = [];
      recorder.ondataavailable = (e) => chunks.push(e.data);
      const stopped = new Promise((done) => (recorder.onstop = done));
      recorder.start();
      for (let i = 0; i < 12; i++) {
        g.fillStyle = `hsl(${i * 30}, 60%, 50%)`;
        g.fillRect(0, 0, w, h);
        await new Promise((done) => setTimeout(done, 40));
      }
      recorder.stop();
      await stopped;
      const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer());
      let text = '';
      for (const b of bytes) text += String.fromCharCode(b);
      return btoa(text);
    },
    [width, height] as const,
  );
  return Buffer.from(base64, 'base64');
}

test('a clip dropped on one screen shows on both, sized once from its metadata; playing it on one screen writes nothing', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Footage');
  const [a, b] = await Promise.all([openBoard(browser, caseFile, ada), openBoard(browser, caseFile, bea)]);
  const webm = (await clip(a, 320, 240)).toString('base64');
  await dropFiles(a, { x: 200, y: 200 }, [{ name: 'quay.webm', type: 'video/webm', base64: webm }]);
  // (400 - 16) / (4 / 3) + 28 + 8 on its screen frame
  for (const page of [a, b]) {
    await expect.poll(async () => (await recordsOf(page, 'video')).map((r) => [r.width, r.height, r.originalWidth]), kDeadline).toEqual([[400, 324, 320]]);
  }
  const [record] = await recordsOf(b, 'video');
  expect(record!.filePath).toMatch(new RegExp(`^/media/folders/${caseFile}/videos/[0-9a-z]+$`));
  const writes = () => b.evaluate(() => JSON.stringify([...(window as unknown as TestWindow).__pavletTest.board.objectsById.values()]));
  const before = await writes();
  await a.locator(`[data-record-id="${record!.id}"] button[title="Play"]`).click();
  await expect(a.locator(`[data-record-id="${record!.id}"] button[title="Pause"]`)).toBeAttached(kDeadline);
  await expect.poll(() => a.locator(`[data-record-id="${record!.id}"] video`).evaluate((v: HTMLVideoElement) => v.currentTime), kDeadline).toBeGreaterThan(0);
  // the other screen's record is as it was: playing is the page's own
  expect(await writes()).toBe(before);
  await expect(b.locator(`[data-record-id="${record!.id}"] button[title="Play"]`)).toBeVisible();
  await Promise.all([a.context().close(), b.context().close()]);
});

/** One finger from `from` to `to` in steps, through the DevTools protocol's touch input. */
async function stroke(page: Page, from: { x: number; y: number }, to: { x: number; y: number }): Promise<void> {
  const cdp = await page.context().newCDPSession(page);
  const at = (p: { x: number; y: number }) => [{ x: p.x, y: p.y, id: 1 }];
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(from) });
  for (let i = 1; i <= 8; i++) {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at({ x: from.x + ((to.x - from.x) * i) / 8, y: from.y + ((to.y - from.y) * i) / 8 }) });
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}

test('a thread drawn by a finger and lifted on a pin map ties to the pin under it, and lifted outside its pins stores nothing', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Strokes');
  const a = await openBoardAs(host(), browser, caseFile, ada, { hasTouch: true, isMobile: false });
  await a.evaluate(() => (window as unknown as TestWindow).__pavletTest.canvas.setViewport({ x: 0, y: 0, zoom: 1 }));
  const b = await openBoard(browser, caseFile, bea);
  await a.evaluate(() => {
    const { board } = (window as unknown as TestWindow).__pavletTest;
    board.createObject({ id: 'l', type: 'label', x: 60, y: 300, width: 320, height: 80, rotation: 0 });
    board.createObject({ id: 'm', type: 'pinMap', x: 500, y: 100, width: 500, height: 400, rotation: 0 });
    (board as unknown as { recordPatcher(id: string): { setEntry(k: string, id: string, v: unknown): void } })
      .recordPatcher('m')
      .setEntry('pins', 'p1', { id: 'p1', x: 0.75, y: 0.75, color: '#c5d4be', createdAt: 1 });
  });
  const pin = a.locator('[data-pin="l-pin-top-right"]');
  const mapPin = a.locator('[data-record-id="m"] [data-map-pin]');
  await expect(mapPin).toBeVisible(kDeadline);
  const centre = async (l: typeof pin) => {
    const box = (await l.boundingBox())!;
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  };
  const mat = (await a.locator('[data-pin-mat="m"]').boundingBox())!;

  // lifted on the map's picture, away from its pin
  await stroke(a, await centre(pin), { x: mat.x + mat.width * 0.25, y: mat.y + mat.height * 0.25 });
  await expect.poll(() => a.evaluate(() => (window as unknown as TestWindow).__pavletTest.board.connections.length)).toBe(0);
  await expect(a.locator('[data-spawn-menu]')).toHaveCount(0);

  // lifted on the pin
  await stroke(a, await centre(pin), await centre(mapPin));
  for (const page of [a, b]) {
    await expect
      .poll(() => page.evaluate(() => (window as unknown as TestWindow).__pavletTest.board.connections.map((t) => [t.sourceObjectId, t.targetObjectId, t.targetPinId])), kDeadline)
      .toEqual([['l', 'm', 'p1']]);
  }
  await Promise.all([a.context().close(), b.context().close()]);
});

test('a caption written on one screen shows under the picture on the other; a document\'s label too', async ({ browser }) => {
  const caseFile = await newCaseFile(browser, host(), 'Captions');
  const [a, b] = await Promise.all([openBoard(browser, caseFile, ada), openBoard(browser, caseFile, bea)]);
  await a.evaluate(() => {
    const { board } = (window as unknown as TestWindow).__pavletTest;
    board.createObject({ id: 'pic', type: 'image', x: 100, y: 100, width: 300, height: 273, rotation: 0 });
    board.createObject({ id: 'doc', type: 'document', x: 600, y: 100, rotation: 0, fileName: 'minutes.txt', mime: 'text/plain', size: 1500 });
  });
  // a picture's caption: shown while selected, edited in place
  await a.locator('[data-record-id="pic"] [data-media-empty]').click();
  const caption = a.locator('[data-record-id="pic"] [data-media-caption]');
  await expect(caption).toHaveText('Add a caption…');
  await caption.click();
  await a.keyboard.type('North quay, before the storm');
  await a.keyboard.press('Enter');
  await expect(b.locator('[data-record-id="pic"] [data-media-caption]')).toHaveText('North quay, before the storm', kDeadline);
  // a document's label, by a double click
  await expect(b.locator('[data-record-id="doc"]')).toContainText('TXT');
  await expect(b.locator('[data-record-id="doc"]')).toContainText('1.5 KB');
  await a.locator('[data-record-id="doc"] .document-object__label').dblclick();
  await a.keyboard.type('Minutes');
  await a.keyboard.press('Enter');
  await expect(b.locator('[data-record-id="doc"] .document-object__label')).toHaveText('Minutes', kDeadline);
  await Promise.all([a.context().close(), b.context().close()]);
});
