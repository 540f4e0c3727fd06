// The client as the desktop window runs it: the window shell's page interface is faked in the
// page, the host servers are real.
import { expect, test } from '@playwright/test';
import { emitHostEvent, installFakeDesktop, isListening, recordedCalls, setFullscreen } from './support/fakeDesktop';
import { useHost } from './support/host';

const host = useHost();

test.describe('the start page in the desktop window', () => {
  for (const [openId, landing] of [
    [null, '/offices'],
    ['officeaaaa', '/folders'],
  ] as const) {
    test(`with ${openId === null ? 'no office' : 'an office'} open lands on ${landing}`, async ({ page }) => {
      await installFakeDesktop(page, { openId, officeChanges: 'answer' });
      await page.goto(host().url('/'));
      await expect(page).toHaveURL(host().url(landing));
      const commands = (await recordedCalls(page)).map((c) => c.command);
      expect(commands).toContain('get_host_session');
      expect(commands).toContain('list_offices');
    });
  }
});

test('two office requests in a row ask about the later one', async ({ page }) => {
  await installFakeDesktop(page, { openId: 'officeaaaa', officeChanges: 'answer' });
  await page.goto(host().url('/folders'));
  await expect(page.getByRole('heading', { name: 'Cabinet' })).toBeVisible();
  await expect.poll(() => isListening(page, 'pavlet://office-requested')).toBe(true);
  await emitHostEvent(page, 'pavlet://office-requested', '/srv/offices/first');
  await emitHostEvent(page, 'pavlet://office-requested', '/srv/offices/later');
  const dialog = page.getByRole('dialog', { name: 'Open a different office?' });
  await expect(dialog).toContainText('A second Pavlet was started on /srv/offices/later.');
  await expect(dialog).toContainText('Opening it closes');
  await dialog.getByRole('button', { name: 'Stay here' }).click();
  await expect(dialog).toHaveCount(0);
  expect((await recordedCalls(page)).map((c) => c.command)).not.toContain('open_office_at');
});

test('a second "Open it" while a switch is under way is ignored', async ({ page }) => {
  await installFakeDesktop(page, { openId: 'officeaaaa', officeChanges: 'hang' });
  await page.goto(host().url('/folders'));
  await expect.poll(() => isListening(page, 'pavlet://office-requested')).toBe(true);
  const dialog = page.getByRole('dialog', { name: 'Open a different office?' });
  for (const path of ['/srv/offices/one', '/srv/offices/two']) {
    await emitHostEvent(page, 'pavlet://office-requested', path);
    await dialog.getByRole('button', { name: 'Open it' }).click();
    await expect(dialog).toHaveCount(0);
  }
  const opens = (await recordedCalls(page)).filter((c) => c.command === 'open_office_at');
  expect(opens).toEqual([{ command: 'open_office_at', args: { path: '/srv/offices/one' } }]);
});

test('an accepted request opens the office and loads the page anew at "/"', async ({ page }) => {
  await installFakeDesktop(page, { openId: 'officeaaaa', officeChanges: 'answer' });
  await page.goto(host().url('/cards'));
  await expect.poll(() => isListening(page, 'pavlet://office-requested')).toBe(true);
  await emitHostEvent(page, 'pavlet://office-requested', '/srv/offices/next');
  const open = page.getByRole('button', { name: 'Open it' });
  await expect(open).toBeVisible();
  // counted from here: the router's own first history entry of "/cards/" may land late on a
  // busy machine
  const loads: string[] = [];
  page.on('framenavigated', (f) => void (f === page.mainFrame() && loads.push(f.url())));
  await open.click();
  await expect(page).toHaveURL(host().url('/folders'));
  expect(loads[0]).toBe(host().url('/'));
});

test('the desktop window on Linux draws its own title bar, and none in full screen', async ({ page }) => {
  await installFakeDesktop(page, { openId: 'officeaaaa', officeChanges: 'answer' });
  await page.goto(host().url('/folders'));
  const bar = page.locator('.window-chrome');
  await expect(bar).toBeVisible();
  await expect(page.locator('[data-app-chrome="linux"]')).toHaveCount(1);
  expect(await bar.evaluate((el) => el.getBoundingClientRect().height)).toBe(32);
  await expect(bar.getByRole('button')).toHaveText(['Minimize', 'Maximize', 'Close']);
  await bar.getByRole('button', { name: 'Maximize' }).click();
  await expect(bar.getByRole('button', { name: 'Restore' })).toBeVisible();
  await setFullscreen(page, true);
  await expect(bar).toHaveCount(0);
  await expect(page.locator('[data-app-chrome]')).toHaveCount(0);
  await setFullscreen(page, false);
  await expect(bar).toBeVisible();
});

test('the title bar stays above an open dialog', async ({ page }) => {
  await installFakeDesktop(page, { openId: 'officeaaaa', officeChanges: 'answer' });
  await page.goto(host().url('/folders'));
  await page.getByRole('button', { name: 'Connect' }).click();
  await expect(page.getByRole('dialog', { name: 'Share with the LAN' })).toBeVisible();
  const onTop = await page.evaluate(() => {
    const close = document.querySelector('.window-chrome__btn--close')!.getBoundingClientRect();
    const el = document.elementFromPoint(close.x + close.width / 2, close.y + close.height / 2);
    return el?.closest('.window-chrome') !== null;
  });
  expect(onTop).toBe(true);
});
