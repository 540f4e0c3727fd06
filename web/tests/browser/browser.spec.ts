// The web client in a browser on the LAN, against the real host servers.
import jsQR from 'jsqr';
import { expect, test, type Page } from '@playwright/test';
import { useHost } from './support/host';

const host = useHost();

/** Every request the page makes, as addresses. */
function recordRequests(page: Page): string[] {
  const seen: string[] = [];
  page.on('request', (r) => seen.push(r.url()));
  return seen;
}

test('the start page forwards a browser to the cabinet without any desktop command', async ({ page }) => {
  const requests = recordRequests(page);
  await page.goto(host().url('/'));
  await expect(page).toHaveURL(host().url('/folders'));
  await expect(page.getByRole('heading', { name: 'Cabinet' })).toBeVisible();
  // the bridge module is loaded on first use only, and a browser never uses it
  expect(requests.filter((u) => u.includes('desktopImpl'))).toEqual([]);
  expect(await page.evaluate(() => '__PAVLET_DESKTOP__' in window)).toBe(false);
});

for (const hostName of ['127.0.0.1', 'localhost']) {
  test(`API calls follow the page's host name when it is loaded as ${hostName}`, async ({ page }) => {
    const requests = recordRequests(page);
    await page.goto(host().url('/folders', hostName));
    // the host's default case file is listed by name
    await expect(page.locator('[data-folder-names] li')).not.toHaveCount(0);
    const api = requests.filter((u) => u.includes('/api/'));
    expect(api.length).toBeGreaterThan(1);
    for (const u of api) expect(new URL(u).host).toBe(`${hostName}:${host().office.httpPort}`);
  });
}

test('a session route that keeps failing leaves its message on a page that still draws', async ({ page }) => {
  let asked = 0;
  await page.route('**/api/session', (route) => {
    asked++;
    return route.fulfill({ status: 503, body: '' });
  });
  await page.goto(host().url('/folders'));
  // the start-up read gives up after 20 attempts; the cabinet's own read of the office API base
  // tries again as many times, then its status line says why it has no case files
  await expect(page.getByRole('main').getByRole('status').last()).toHaveText('Failed to load session (503)', { timeout: 60_000 });
  await expect(page.locator('.page-frame__session-error')).toHaveText('Failed to load session (503)');
  await expect(page.getByRole('heading', { name: 'Cabinet' })).toBeVisible();
  expect(asked).toBe(40);
});

test('an address that names no page shows the 404 page, and its button goes back to the board', async ({ page }) => {
  const reply = await page.goto(host().url('/no/such/page'));
  // the host answers the start document with 404; the client draws its own page for it
  expect(reply?.status()).toBe(404);
  await expect(page.getByRole('heading', { name: "This page isn't on the board" })).toBeVisible();
  await expect(page.getByText('The address matches no page here.')).toBeVisible();
  await page.getByRole('button', { name: 'Back to the board' }).click();
  await expect(page).toHaveURL(host().url('/folders'));
});

test('every start document of a static route is answered 200', async ({ request }) => {
  for (const path of ['/', '/folders', '/cards', '/offices', '/manual', '/manual/print', '/manual/the-board', '/manual/colophon', '/200.html', '/404.html']) {
    const reply = await request.get(host().url(path));
    expect(reply.status(), path).toBe(200);
    expect(await reply.text(), path).toContain('<div id="app"></div>');
  }
  for (const path of ['/manifest.webmanifest', '/assets/fonts/caveat/OFL.txt', '/assets/fonts/courier-prime/OFL.txt']) {
    expect((await request.get(host().url(path))).status(), path).toBe(200);
  }
});

test('a board address loads the client, which draws the board from the address', async ({ page }) => {
  await page.goto(host().url('/board/abc123'));
  await expect(page.getByRole('heading', { name: 'Board' })).toBeVisible();
});

test('a browser gets no title bar of the client', async ({ page }) => {
  await page.goto(host().url('/folders'));
  await expect(page.getByRole('heading', { name: 'Cabinet' })).toBeVisible();
  await expect(page.locator('.window-chrome')).toHaveCount(0);
  await expect(page.locator('[data-app-chrome]')).toHaveCount(0);
  const height = await page.evaluate(() =>
    getComputedStyle(document.querySelector('.app-root')!).getPropertyValue('--app-titlebar-height').trim(),
  );
  expect(height).toBe('0px');
});

/** The pixels of a PNG as RGBA, decoded by the page's own image decoder. */
async function pixels(page: Page, png: Buffer): Promise<{ data: Uint8ClampedArray; width: number; height: number }> {
  const { data, width, height } = await page.evaluate(async (b64) => {
    const blob = await (await fetch(`data:image/png;base64,${b64}`)).blob();
    const bitmap = await createImageBitmap(blob);
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext('2d')!;
    ctx.drawImage(bitmap, 0, 0);
    return {
      data: Array.from(ctx.getImageData(0, 0, bitmap.width, bitmap.height).data),
      width: bitmap.width,
      height: bitmap.height,
    };
  }, png.toString('base64'));
  return { data: Uint8ClampedArray.from(data), width, height };
}

test('the connect dialog shows a QR code that reads back as its address', async ({ page }) => {
  await page.goto(host().url('/folders'));
  await page.getByRole('button', { name: 'Connect' }).click();
  const dialog = page.getByRole('dialog', { name: 'Share with the LAN' });
  await expect(dialog).toBeVisible();
  await expect(dialog.getByText('Scan to join')).toBeVisible();
  await expect(dialog.getByText(`:${host().office.httpPort}`, { exact: true })).toBeVisible();
  const shown = (await dialog.locator('.host-connect__qr .mono').textContent())!.trim();
  expect(shown).toMatch(new RegExp(`^http://[0-9.]+:${host().office.httpPort}$`));
  const picture = await pixels(page, await dialog.locator('[data-qr-address]').screenshot());
  expect(jsQR(picture.data, picture.width, picture.height)?.data).toBe(shown);
  // the list is led by the announced name and the QR address is one of its rows
  const rows = await dialog.locator('.host-connect__addresses .mono').allTextContents();
  expect(rows[0]).toBe(`http://pavlet.local:${host().office.httpPort}`);
  expect(rows).toContain(shown);
});

test('the connect dialog keeps Tab inside itself and closes on Escape', async ({ page }) => {
  await page.goto(host().url('/folders'));
  const chip = page.getByRole('button', { name: 'Connect' });
  await chip.click();
  const dialog = page.getByRole('dialog', { name: 'Share with the LAN' });
  await expect(dialog.getByText('Scan to join')).toBeVisible();
  const buttons = dialog.getByRole('button');
  const count = await buttons.count();
  // from the panel itself, Shift+Tab goes to the last button; Tab from the last to the first
  await expect(dialog).toBeFocused();
  await page.keyboard.press('Shift+Tab');
  await expect(buttons.nth(count - 1)).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(buttons.nth(0)).toBeFocused();
  await page.keyboard.press('Shift+Tab');
  await expect(buttons.nth(count - 1)).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
  // the focus goes back to what had it before
  await expect(chip).toBeFocused();
});

test('Copy puts the address on the clipboard through the old copy command where the page has no clipboard interface', async ({
  page,
  context,
}) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  // plain-HTTP pages from a LAN address have no clipboard interface; keep one only for the test
  await page.addInitScript(() => {
    const clipboard = navigator.clipboard;
    Object.defineProperty(window, '__testClipboard', { value: clipboard });
    Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
  });
  await page.goto(host().url('/folders'));
  await page.getByRole('button', { name: 'Connect' }).click();
  const dialog = page.getByRole('dialog', { name: 'Share with the LAN' });
  const first = dialog.locator('.host-connect__addresses li').first();
  const address = (await first.locator('.mono').textContent())!.trim();
  await first.getByRole('button', { name: 'Copy' }).click();
  await expect(first.getByRole('button')).toHaveText('Copied');
  const copied = await page.evaluate(() => (window as unknown as { __testClipboard: Clipboard }).__testClipboard.readText());
  expect(copied).toBe(address);
  // after a moment the button reads "Copy" again
  await expect(first.getByRole('button')).toHaveText('Copy');
});

test.describe('on a touch device', () => {
  test.use({ hasTouch: true, isMobile: true, viewport: { width: 390, height: 740 } });

  test('the full-screen chip takes the browser chrome off and puts it back', async ({ page }) => {
    await page.goto(host().url('/folders'));
    const chip = page.getByRole('button', { name: 'Full screen' });
    await expect(chip).toHaveAttribute('data-state', 'windowed');
    await expect(chip).toHaveAttribute('title', 'Take the browser chrome off the screen');
    await chip.click();
    const leave = page.getByRole('button', { name: 'Leave full screen' });
    await expect(leave).toHaveAttribute('data-state', 'full');
    await expect(leave).toHaveAttribute('title', 'Put the browser chrome back');
    await leave.click();
    await expect(page.getByRole('button', { name: 'Full screen' })).toHaveAttribute('data-state', 'windowed');
  });
});

test('no full-screen chip on a device with a fine pointer', async ({ page }) => {
  await page.goto(host().url('/folders'));
  await expect(page.getByRole('heading', { name: 'Cabinet' })).toBeVisible();
  await expect(page.locator('.full-screen-chip')).toHaveCount(0);
});
