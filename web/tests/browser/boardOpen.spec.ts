// A board address that leads nowhere, through the real host: a well-formed id that no case file
// has (the host closes every attempt with "board-open-failed") and an id no case file can have.
// The page says "Board could not be opened" on the status chip and on the cork, with the way back
// to the cabinet, instead of "Starting…" for ever; the first keeps trying and draws the board as
// usual once a case file of that id exists. Runs the e2e build.
import { expect, test } from '@playwright/test';
import { ada, e2eWebRoot, kDeadline, pageAs, useHost } from './support/host';

const host = useHost({ webRoot: e2eWebRoot });

const kNotOpened = 'Board could not be opened';

test('a board address that leads nowhere says so, keeps trying, and draws the board once it can be opened', async ({ browser }, testInfo) => {
  const id = 'lateboard1';
  const page = await pageAs(browser, host().office.officeId, ada, { viewport: { width: 1200, height: 800 } });
  await page.goto(host().url(`/board/${id}`));
  await expect(page.locator('[data-board-view]')).toHaveCount(1, kDeadline);
  const shown = Date.now();
  await expect(page.locator('.runtime-chip')).toHaveAttribute('data-status', 'board-error', kDeadline);
  await expect(page.locator('[data-board-open-failed]')).toContainText(kNotOpened, kDeadline);
  testInfo.annotations.push({ type: 'shown after', description: `${Date.now() - shown} ms` });
  await expect(page.locator('[data-board-view]')).toHaveAttribute('data-board-status', 'starting');

  // a case file of that id appears; a later attempt opens its board and the page draws it
  const reply = await page.request.post(host().url('/api/folders/seeded'), {
    // an empty board: an update of no changes
    multipart: {
      meta: JSON.stringify({ id, name: 'Came late', color: '#c5d4be' }),
      update: { name: 'update', mimeType: 'application/octet-stream', buffer: Buffer.from([0, 0]) },
    },
  });
  expect(reply.ok()).toBe(true);
  await expect(page.locator('[data-board-view]')).toHaveAttribute('data-board-status', 'ready', kDeadline);
  await expect(page.locator('[data-board-open-failed]')).toHaveCount(0);
  await expect(page.locator('.runtime-chip')).toHaveAttribute('data-status', 'synced', kDeadline);
  await expect(page.locator(`[data-record-id="folder-${id}"]`)).toContainText('Came late', kDeadline);
  await page.context().close();
});

test('an address that names no case file says so at once, and leads back to the cabinet', async ({ browser }, testInfo) => {
  const page = await pageAs(browser, host().office.officeId, ada, { viewport: { width: 390, height: 844 } });
  await page.goto(host().url('/board/No-Such-Case'));
  await expect(page.locator('[data-board-view]')).toHaveCount(1, kDeadline);
  const shown = Date.now();
  await expect(page.locator('.runtime-chip')).toHaveAttribute('data-status', 'board-error', kDeadline);
  const line = page.locator('[data-board-open-failed]');
  await expect(line).toContainText(kNotOpened, kDeadline);
  testInfo.annotations.push({ type: 'shown after', description: `${Date.now() - shown} ms` });
  // the office is open: nothing says otherwise
  await expect(page.getByText('This office is closed')).toHaveCount(0);
  await line.getByRole('link', { name: 'Back to the cabinet' }).click();
  await expect(page).toHaveURL(/\/folders$/, kDeadline);
  await page.context().close();
});
