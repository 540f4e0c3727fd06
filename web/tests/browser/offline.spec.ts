// Offline after a first visit, as a user meets it: a new browser profile at the host's loopback
// address visits the cabinet, a board and a chapter; with the host stopped those pages still
// load (from the offline worker) and say what they cannot reach, and a board left open keeps
// what is added to it until the host is back, when the other page sees it. The production build,
// as users get it: what the pages show is all the test reads.
import { expect, test, type Page } from '@playwright/test';
import { ada, bea, kDeadline, newCaseFile, pageAs, RunningHost } from './support/host';

const chip = (page: Page) => page.locator('.runtime-chip');

async function openBoard(page: Page, host: RunningHost, caseFile: string): Promise<void> {
  await page.goto(host.url(`/board/${caseFile}`));
  await expect(chip(page)).toHaveAttribute('data-status', 'synced', kDeadline);
}

test('pages seen once load with the host stopped, and a board edited meanwhile sends its edits when the host is back', async ({ browser }) => {
  test.setTimeout(240_000);
  const host = await RunningHost.start();
  try {
    const caseFile = await newCaseFile(browser, host, 'Tenants meeting');
    const a = await pageAs(browser, host.office.officeId, ada, { serviceWorkers: 'allow' });
    const b = await pageAs(browser, host.office.officeId, bea);

    // the first visit: the cabinet, whose start installs the worker, then a board and a chapter
    await a.goto(host.url('/folders'));
    await expect(a.locator('[data-folder-names]')).toContainText('Tenants meeting', kDeadline);
    await expect(a.locator('html')).toHaveAttribute('data-offline-worker', 'registered', kDeadline);
    await a.evaluate(async () => void (await navigator.serviceWorker.ready));
    await a.goto(host.url('/manual/the-board'));
    await expect(a.locator('article.manual-chapter[data-slug="the-board"]')).toBeVisible(kDeadline);
    await openBoard(a, host, caseFile);
    await openBoard(b, host, caseFile);

    const notes = (page: Page) => page.locator('[data-record-id] .text-note');
    await host.restart(async () => {
      // both boards notice that their room is gone
      for (const page of [a, b]) await expect(chip(page)).not.toHaveAttribute('data-status', 'synced', kDeadline);

      // Ada adds a note where she is, as she would online
      const box = (await a.viewportSize())!;
      await a.mouse.click(box.width - 240, box.height - 200, { button: 'right' });
      await a.locator('[data-spawn-menu]').getByRole('button', { name: 'text note' }).click();
      await expect(notes(a)).toHaveCount(1, kDeadline);
      await notes(a).locator('[data-card-body]').dblclick();
      await expect(a.locator('[data-note-editor]')).toBeFocused(kDeadline);
      await a.keyboard.type('Bring the rent receipts.');
      // leaving the editor by a press on the cork
      await a.mouse.click(box.width / 2, box.height - 40);
      await expect(a.locator('[data-note-editor]')).toHaveCount(0, kDeadline);
      await expect(notes(a).locator('[data-note-viewer]')).toHaveText('Bring the rent receipts.', kDeadline);
      expect(await notes(b).count()).toBe(0);
      await a.screenshot({ path: test.info().outputPath('offline-board-left-open.png') });

      // pages of the first visit load again in another tab of the same profile, from the worker
      const tab = await a.context().newPage();
      const cabinet = await tab.goto(host.url('/folders'));
      expect(cabinet?.fromServiceWorker()).toBe(true);
      await expect(tab.getByRole('heading', { name: 'Cabinet' })).toBeVisible(kDeadline);
      // the session read fails: the frame says so, and the cabinet lists nothing
      await expect(tab.locator('.page-frame__session-error')).toBeVisible(kDeadline);
      await expect(tab.locator('[data-folder-names]')).toHaveCount(0);
      await tab.screenshot({ path: test.info().outputPath('offline-cabinet.png') });
      const chapter = await tab.goto(host.url('/manual/the-board'));
      expect(chapter?.fromServiceWorker()).toBe(true);
      await expect(tab.getByRole('heading', { name: 'The Board', level: 1 })).toBeVisible(kDeadline);
      const board = await tab.goto(host.url(`/board/${caseFile}`));
      expect(board?.fromServiceWorker()).toBe(true);
      await expect(tab.locator('.board-toolbar')).toBeVisible(kDeadline);
      await expect(chip(tab)).toHaveAttribute('data-status', 'error', kDeadline);
      await tab.screenshot({ path: test.info().outputPath('offline-board.png') });
      await tab.close();
    });

    // the host is back where it was: Ada's room sends the note, Bea's room brings it
    for (const page of [a, b]) await expect(chip(page)).toHaveAttribute('data-status', 'synced', { timeout: 60_000 });
    await expect(notes(b).locator('[data-note-viewer]')).toHaveText('Bring the rent receipts.', kDeadline);
    // and the host keeps it: a page opened now reads it from the host
    const c = await pageAs(browser, host.office.officeId, bea);
    await openBoard(c, host, caseFile);
    await expect(notes(c).locator('[data-note-viewer]')).toHaveText('Bring the rent receipts.', kDeadline);
    for (const page of [a, b, c]) await page.context().close();
  } finally {
    await host.stop();
  }
});
