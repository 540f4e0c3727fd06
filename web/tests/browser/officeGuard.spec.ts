// A page that outlives its office: the host switches to another office under it.
import { expect, test } from '@playwright/test';
import { useHost } from './support/host';

// the open page must still reach the host after the switch, so the host keeps its HTTP port
const host = useHost({ stablePort: true });

test('a switch of the host covers the page above its dialog, clears the media cache and loads again', async ({ page }) => {
  const first = host().office;
  await page.goto(host().url('/folders'));
  await expect(page.getByRole('heading', { name: 'Cabinet' })).toBeVisible();
  await page.evaluate(async () => {
    const cache = await caches.open('pavlet-media');
    await cache.put('/media/folders/a/images/b', new Response('picture'));
  });
  await page.getByRole('button', { name: 'Connect' }).click();
  await expect(page.getByRole('dialog', { name: 'Share with the LAN' })).toBeVisible();

  const second = await host().switchTo(host().newOfficeDir('office-2'));
  expect(second.officeId).not.toBe(first.officeId);
  expect(second.httpPort).toBe(first.httpPort);

  // the guard re-reads the session every 8 s
  const overlay = page.getByRole('alertdialog', { name: 'This office is closed' });
  await expect(overlay).toBeVisible({ timeout: 40_000 });
  const topmost = await page.evaluate(() => {
    const el = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
    return el?.closest('.office-guard') !== null;
  });
  expect(topmost).toBe(true);
  await expect.poll(() => page.evaluate(() => caches.has('pavlet-media'))).toBe(false);

  // the host going back to the first office does not lift the overlay
  await host().switchTo(first.officeDir);
  await expect(overlay).toBeVisible();
  const sessionReads: string[] = [];
  page.on('request', (r) => void (r.url().includes('/api/session') && sessionReads.push(r.url())));

  await overlay.getByRole('button', { name: 'Load again' }).click();
  await expect(page).toHaveURL(host().url('/folders'));
  await expect(page.getByRole('heading', { name: 'Cabinet' })).toBeVisible();
  await expect(overlay).toHaveCount(0);
  // the new page read the session of the office the host serves now
  expect(sessionReads.length).toBeGreaterThan(0);
});
